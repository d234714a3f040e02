// The discussion panel beside the transcript: the root message, its replies
// with the "New replies" divider, live replies, the read cursor and a composer
// of its own; its left edge resizes it between 304 and 640 px.
import { useEffect, useRef, useState } from "react";
import type { DiscussionController, ThreadReply } from "./discussion";
import { READ_CURSOR_MS } from "./discussion";
import { DISCUSSION_WIDTH } from "./menu";
import { useStore } from "../shared/store";

export interface DiscussionPanelProps {
  controller: DiscussionController;
  viewerAccountId: string | null;
  nameOf: (accountId: string) => string;
  onClose: () => void;
}

function Reply({ reply, name, own }: { reply: ThreadReply; name: string; own: boolean }) {
  return (
    <div
      className={own ? "discussion-reply discussion-own" : "discussion-reply"}
      data-sequence={reply.sequence}
      data-other={own ? undefined : "1"}
    >
      <span className="discussion-sender">{name}</span>
      <p>{reply.text}</p>
    </div>
  );
}

export function DiscussionPanel({ controller, viewerAccountId, nameOf, onClose }: DiscussionPanelProps) {
  const state = useStore(controller);
  const [draft, setDraft] = useState("");
  const list = useRef<HTMLDivElement>(null);
  const drag = useRef<{ x: number; width: number } | null>(null);

  // Read cursor: the highest sequence of another's reply whose bottom is in view, while the window is seen.
  useEffect(() => {
    if (!state.target) return;
    const timer = setInterval(() => {
      if (document.hidden || !document.hasFocus() || !list.current) return;
      const box = list.current.getBoundingClientRect();
      let highest = 0;
      for (const el of list.current.querySelectorAll<HTMLElement>("[data-other][data-sequence]")) {
        const bottom = el.getBoundingClientRect().bottom;
        if (bottom <= box.bottom && bottom >= box.top) highest = Math.max(highest, Number(el.dataset.sequence) || 0);
      }
      controller.markSeen(highest);
    }, READ_CURSOR_MS);
    return () => clearInterval(timer);
  }, [controller, state.target]);

  useEffect(() => {
    if (!state.showId || !list.current) return;
    list.current.querySelector(`[data-reply-id="${CSS.escape(state.showId)}"]`)?.scrollIntoView({ block: "nearest" });
  }, [state.showId]);

  if (!state.target) return null;
  const count = state.replies.length;
  const send = async () => {
    const text = draft;
    if (!text.trim()) return;
    setDraft("");
    const sent = await controller.send(text);
    // a failed send gives the text back unless the draft changed meanwhile
    if (!sent) setDraft((current) => (current === "" ? text : current));
  };
  const name = (accountId: string) => (viewerAccountId && accountId === viewerAccountId ? "You" : nameOf(accountId));
  return (
    <aside className="discussion-panel" aria-label="Message discussion" style={{ width: state.width }}>
      <div
        className="discussion-resize"
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize discussion panel"
        aria-valuemin={DISCUSSION_WIDTH.min}
        aria-valuemax={DISCUSSION_WIDTH.max}
        aria-valuenow={state.width}
        tabIndex={0}
        onKeyDown={(event) => {
          if (controller.resizeByKey(event.key)) event.preventDefault();
        }}
        onPointerDown={(event) => {
          drag.current = { x: event.clientX, width: state.width };
          event.currentTarget.setPointerCapture?.(event.pointerId);
        }}
        onPointerMove={(event) => {
          if (drag.current) controller.resize(drag.current.width + (drag.current.x - event.clientX));
        }}
        onPointerUp={() => {
          drag.current = null;
        }}
      />
      <header>
        <div>
          <h3>Discussion</h3>
          <p>{count === 1 ? "1 message" : `${count} messages`}</p>
        </div>
        <button type="button" aria-label="Close discussion" onClick={onClose}>
          ×
        </button>
      </header>
      <div className="discussion-list" ref={list}>
        <div className="discussion-root" data-reply-id={state.root?.id ?? state.target.rootMessageId}>
          <span className="discussion-sender">
            {state.root ? name(state.root.senderAccountId) : state.target.rootSender}
          </span>
          <p>{state.root?.text ?? state.target.rootText}</p>
        </div>
        {state.loading ? <p className="discussion-muted">Loading…</p> : null}
        {state.error ? (
          <p className="discussion-error" role="alert">
            {state.error}{" "}
            <button type="button" onClick={() => controller.retry()}>
              Retry
            </button>
          </p>
        ) : null}
        {state.replies.map((reply) => (
          <div key={reply.id} data-reply-id={reply.id}>
            {reply.id === state.firstUnreadMessageId ? (
              <div className="discussion-divider" role="separator">
                New replies
              </div>
            ) : null}
            <Reply
              reply={reply}
              name={name(reply.senderAccountId)}
              own={!!viewerAccountId && reply.senderAccountId === viewerAccountId}
            />
          </div>
        ))}
        {state.nextAfterSequence !== null ? (
          <button type="button" onClick={() => void controller.loadMore()}>
            Load more replies
          </button>
        ) : null}
      </div>
      <form
        className="discussion-composer"
        onSubmit={(event) => {
          event.preventDefault();
          void send();
        }}
      >
        <textarea
          aria-label="Add to discussion…"
          placeholder="Add to discussion…"
          value={draft}
          rows={2}
          onChange={(event) => setDraft(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              void send();
            }
          }}
        />
        <button type="submit" disabled={state.sending || !draft.trim()}>
          Send
        </button>
      </form>
    </aside>
  );
}
