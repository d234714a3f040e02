// The "Ask Agent" side chat: a private chat with the own agent beside the
// conversation, which sees a reference to the current chat with every send.
// Its state is in sideChatStore; the split beside the conversation in useSideChatSplit.
import React, { useEffect, useRef, useState, type ReactNode } from "react";
import { registerConversationHeaderPiece, type ConversationPieceProps } from "../window/conversationPieces";
import { isDesktopShell } from "../bridge/desktop";
import { TranscriptRowView } from "./TranscriptRowView";
import { liveTurnRow } from "../transcript/turns";
import type { TranscriptRow } from "../transcript/types";
import { displayName, type ChatConversation } from "../chats/conversation";
import { shownThreadRows, type ThreadParticipant } from "../details/agentThread";
import { HISTORY_FAILED, memberChoices, type SideChatState, type SideChatStore } from "../messageActions/sideChatStore";
import { useSplit } from "./useSideChatSplit";
import { useStore } from "../shared/store";
import { useWindowState } from "../window/windowState";
import { viewOnDemand } from "../shared/onDemand";
import { CHAT_DETAIL_TABS, type DetailTab } from "../details/tabs";

const SessionDetails = viewOnDemand(
  async () => (await import("../details/SessionDetails")).SessionDetails,
  <div className="session-details" />,
);

function AskAgentButton({ conversation }: ConversationPieceProps) {
  const store = useStore(useWindowState().sideChat);
  if (!isDesktopShell() || !store || conversation.id.startsWith("draft:")) return null;
  const suggestion = store.suggestionFor(conversation);
  const title = suggestion ? `Ask Agent with ${displayName(suggestion) || "New chat"}` : "Ask Agent in a new session";
  return (
    <button type="button" title={title} onClick={() => void store.open(conversation)}>
      Ask Agent
    </button>
  );
}

registerConversationHeaderPiece("ask-agent", AskAgentButton);

function Controls({ store, state, allowNew }: { store: SideChatStore; state: SideChatState; allowNew: boolean }) {
  const [view, setView] = useState<"closed" | "options" | "switch">("closed");
  useEffect(() => setView("closed"), [state.sessionId]);
  const candidates = view === "switch" ? store.candidates() : [];
  return (
    <div className="side-chat-controls" role="group" aria-label="Side chat controls">
      <button
        type="button"
        aria-label="Side chat options"
        aria-expanded={view !== "closed"}
        onClick={() => setView(view === "closed" ? "options" : "closed")}
      >
        ⋯
      </button>
      {view === "options" ? (
        <div className="side-chat-menu" role="menu" aria-label="Side chat options">
          {allowNew ? (
            <button type="button" role="menuitem" disabled={state.creating} onClick={() => void store.newChat()}>
              New chat
            </button>
          ) : null}
          <button type="button" role="menuitem" onClick={() => setView("switch")}>
            Switch Chat
          </button>
          <button type="button" role="menuitem" onClick={() => store.close()}>
            Close side chat
          </button>
        </div>
      ) : null}
      {view === "switch" ? (
        <div className="side-chat-menu" role="menu" aria-label="Switch Chat">
          <button type="button" role="menuitem" onClick={() => setView("options")}>
            Back
          </button>
          {candidates.map(({ conversation, depth }) => {
            const main = conversation.id === state.sourceId;
            const current = conversation.id === state.sessionId;
            const hint = main ? "Open in main panel" : current ? "Current side chat" : "Switch side chat";
            return (
              <button
                key={conversation.id}
                type="button"
                role="menuitem"
                title={hint}
                aria-disabled={main || undefined}
                style={{ paddingInlineStart: 8 + depth * 12 }}
                onClick={() => (main || current ? undefined : store.switchTo(conversation.id))}
              >
                # {displayName(conversation) || "New chat"}
                {main ? (
                  <span className="side-chat-badge">Main</span>
                ) : current ? (
                  <span className="side-chat-badge">Current</span>
                ) : null}
              </button>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}

function ThreadPane({ store, state }: { store: SideChatStore; state: SideChatState }) {
  const threads = store.threads!;
  const follower = threads.follower;
  const view = useStore(follower);
  const thread = view.thread;
  const viewer = threads.accountId();
  const rows = thread ? shownThreadRows(thread, viewer, view.localTurn, follower.shownTurnIsLocal()) : [];
  const name = thread?.title || state.name;
  const owner = thread
    ? `${thread.agentName} · Owner · ${viewer && thread.ownerAccountId === viewer ? "You" : thread.ownerName || "Owner"}`
    : "Loading conversation…";
  const subtitle = state.shared && thread ? `Shared with chat members · ${owner}` : owner;
  const members = thread ? memberChoices(state.draft, thread.participants, viewer) : null;
  const send = () => void store.sendThread();
  const pick = (member: ThreadParticipant) =>
    store.setDraft(state.draft.replace(/@[\p{L}\p{N}]*$/u, `@${member.handle} `));
  const split = useSplit(store, name);
  return (
    <aside {...split.asideProps} aria-label={`Agent thread · ${name}`}>
      <div {...split.handleProps} />
      <header {...split.dragHeader}>
        <div>
          <strong>Agent thread · {name}</strong>
          <p>{subtitle}</p>
        </div>
        {follower.canStop() || follower.isStopping() ? (
          <button type="button" disabled={follower.isStopping()} onClick={() => void follower.stopThread()}>
            {follower.isStopping() ? "Stopping…" : "Stop"}
          </button>
        ) : null}
        <button type="button" aria-label="Close side chat" onClick={() => store.close()}>
          ×
        </button>
      </header>
      <div className="side-chat-transcript" role="log" aria-label="Side chat messages">
        {rows.length === 0 ? (
          <p>{thread ? "No messages in this side chat yet." : view.error ? null : "Loading conversation…"}</p>
        ) : null}
        {rows.map((row, i) => (
          <TranscriptRowView key={row.id ?? i} row={row} grouped={false} separator={null} viewerId="" />
        ))}
      </div>
      {[view.error, view.stopError, state.error].filter(Boolean).map((error) => (
        <p key={error} role="alert" className="side-chat-error">
          {error}
        </p>
      ))}
      <div className="tamsu-composer">
        {members?.length ? (
          <div className="side-chat-menu" role="listbox" aria-label="Members">
            {members.map((m) => (
              <button
                key={m.accountId + m.handle}
                type="button"
                role="option"
                aria-selected={false}
                onClick={() => pick(m)}
              >
                @{m.handle} <span>{m.name}</span>
              </button>
            ))}
          </div>
        ) : null}
        <textarea
          aria-label="Side chat message"
          placeholder={state.shared ? "Send a message; @mention the agent for a reply" : `Message ${name}`}
          value={state.draft}
          onChange={(e) => store.setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        <div className="tamsu-composer-controls">
          <span className="tamsu-muted">This session supports text messages.</span>
          <button type="button" aria-label={`Send to ${name}`} disabled={!state.draft.trim()} onClick={send}>
            Send
          </button>
        </div>
      </div>
    </aside>
  );
}

export interface SideChatPaneProps {
  store: SideChatStore;
  // The workspace's chats: a side chat that no desktop session backs shows its conversation's rows.
  conversations?: readonly ChatConversation[];
  // The routing controls of a side chat that is a cloud agent chat.
  routing?: (conversation: ChatConversation) => ReactNode;
  // The model controls of a side chat the runtime of this desktop runs.
  localModel?: (sessionId: string) => ReactNode;
}

export function SideChatPane({ store, conversations = [], routing, localModel }: SideChatPaneProps) {
  const state = useStore(store);
  const field = useRef<HTMLTextAreaElement>(null);
  const [, setTick] = useState(0);
  useEffect(() => {
    field.current?.focus();
    setTick((t) => t + 1);
  }, [state?.sessionId]);
  if (!state) return null;
  if (state.mode === "thread" && store.threads) return <ThreadPane store={store} state={state} />;
  const shown = state.runtime === false ? conversations.find((c) => c.id === state.sessionId) : undefined;
  const base = shown ? shown.messages : state.rows;
  const rows = state.live && !state.live.completed ? [...base, liveTurnRow(state.live, "Tamsu", Date.now())] : base;
  const routed =
    shown && shown.type === "owned-agent" && routing
      ? routing(shown)
      : state.runtime !== false && state.sessionId && !state.creating && localModel
        ? localModel(state.sessionId)
        : null;
  const conversation =
    shown ?? conversations.find((c) => c.id === state.sessionId || c.canonicalSessionId === state.sessionId) ?? null;
  return <AskPane store={store} state={state} rows={rows} routed={routed} field={field} conversation={conversation} />;
}

interface AskPaneProps {
  store: SideChatStore;
  state: SideChatState;
  rows: TranscriptRow[];
  routed: ReactNode;
  field: React.RefObject<HTMLTextAreaElement | null>;
  conversation: ChatConversation | null;
}

function AskPane({ store, state, rows, routed, field, conversation }: AskPaneProps) {
  const split = useSplit(store, state.name);
  // The side chat's own destination beside the main one's: its session's messages or detail pages.
  const [destination, setDestination] = useState<DetailTab>("Messages");
  useEffect(() => setDestination("Messages"), [state.sessionId]);
  const details: ChatConversation | null = state.sessionId
    ? (conversation ?? {
        id: state.sessionId,
        canonicalSessionId: state.sessionId,
        name: state.name,
        type: "owned-agent",
        directness: "Agent chat",
        participants: ["Me", state.name],
        messages: rows,
        unread: 0,
        desktopRuntimeBacked: state.runtime !== false,
        updatedAtMs: 0,
        updatedAtLabel: "",
      })
    : null;
  return (
    <aside {...split.asideProps} aria-label={`Ask Agent · ${state.name}`}>
      <div {...split.handleProps} />
      <header {...split.dragHeader}>
        <div>
          <strong>Ask Agent · {state.name}</strong>
          <p>Only you · Agent session</p>
        </div>
        <Controls store={store} state={state} allowNew />
        <button type="button" aria-label="Close side chat" onClick={() => store.close()}>
          ×
        </button>
      </header>
      <nav role="tablist" aria-label="Ask Agent destinations">
        {CHAT_DETAIL_TABS.map((tab) => (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={destination === tab}
            onClick={() => setDestination(tab)}
            onPointerEnter={SessionDetails.preload}
            onFocus={SessionDetails.preload}
          >
            {tab}
          </button>
        ))}
      </nav>
      {destination !== "Messages" && details ? (
        <SessionDetails
          tab={destination}
          conversation={details}
          rows={rows}
          liveTurn={state.live ?? null}
          baseRoot={null}
        />
      ) : null}
      <div
        className="side-chat-transcript"
        role="log"
        aria-label="Side chat messages"
        hidden={destination !== "Messages" && Boolean(details)}
      >
        {state.creating ? (
          <p>Starting session…</p>
        ) : rows.length === 0 && state.error !== HISTORY_FAILED ? (
          <p>No messages in this side chat yet.</p>
        ) : null}
        {rows.map((row, i) => (
          <TranscriptRowView key={row.id ?? i} row={row} grouped={false} separator={null} viewerId="" />
        ))}
      </div>
      {state.error ? (
        <p role="alert" className="side-chat-error">
          {state.error}
          {state.error === HISTORY_FAILED ? (
            <button type="button" onClick={() => store.retryHistory()}>
              Retry
            </button>
          ) : null}
        </p>
      ) : null}
      <div className="tamsu-composer">
        <textarea
          ref={field}
          aria-label="Side chat message"
          placeholder="Ask the agent…"
          value={state.draft}
          onChange={(e) => store.setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void store.send();
            }
          }}
        />
        <div className="tamsu-composer-controls">
          {routed}
          <button
            type="button"
            aria-label={`Send to ${state.name}`}
            disabled={!state.draft.trim() || state.creating || !state.sessionId}
            onClick={() => void store.send()}
          >
            Send
          </button>
        </div>
      </div>
    </aside>
  );
}
