// The pieces of the Chats page's transcript and header: the session title, a queued message, the loading row, the
// discussion line and reaction chips under a message, and the registered transcript wrappers around the page.
import { visibleText } from "../shared/visibleText";
import { useContext, useState, type ReactNode } from "react";
import { EmptyTranscriptContext, transcriptWrappers } from "../window/conversationPieces";
import type { QueuedMessage } from "../composer/queue";
import { EmojiGlyph } from "../emoji/EmojiGlyph";
import { usePickerData } from "../emoji/pickerData";
import type { TranscriptRow } from "../transcript/types";
import { displayName, type ChatConversation } from "../chats/conversation";
import { discussionLabel, replyCountText, type DiscussionSummary } from "./messageJump";

/** Under a message with discussion replies: "Discussion · <n>" opens the discussion; the count line jumps to the latest reply. */
export function DiscussionLine({
  summary,
  unread,
  onOpen,
  onLatest,
}: {
  summary: DiscussionSummary;
  unread: boolean;
  onOpen?: () => void;
  onLatest: () => void;
}) {
  const text = replyCountText(summary.count);
  return (
    <div className="tamsu-discussion-summary">
      {onOpen ? (
        <button
          type="button"
          className={unread ? "tamsu-discussion-unread" : undefined}
          aria-label={discussionLabel(summary.count, unread)}
          onClick={onOpen}
        >
          Discussion · {summary.count}
        </button>
      ) : null}
      <button type="button" aria-label={`${text}; jump to latest reply`} onClick={onLatest}>
        {text}
      </button>
    </div>
  );
}

export function Title({
  conversation,
  onRename,
  canRename,
}: {
  conversation: ChatConversation;
  onRename: (title: string) => void;
  canRename: boolean;
}) {
  const name = displayName(conversation);
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(name);
  const commit = () => {
    setEditing(false);
    const next = value.trim();
    if (!next || next === name) return;
    onRename(next);
  };
  if (editing) {
    return (
      <input
        aria-label="Session name"
        autoFocus
        value={value}
        onChange={(event) => setValue(event.target.value)}
        onBlur={commit}
        onKeyDown={(event) => {
          if (event.key === "Enter") event.currentTarget.blur();
          if (event.key === "Escape") {
            event.preventDefault();
            setValue(name);
            setEditing(false);
          }
        }}
      />
    );
  }
  return (
    <h2
      tabIndex={canRename ? 0 : undefined}
      title={canRename ? "Double-click to rename session" : undefined}
      aria-label={canRename ? `Rename session ${name}` : undefined}
      onDoubleClick={() => canRename && (setValue(name), setEditing(true))}
      onKeyDown={(event) => {
        if (canRename && (event.key === "Enter" || event.key === " ")) {
          event.preventDefault();
          setValue(name);
          setEditing(true);
        }
      }}
    >
      # {visibleText(name) || "Untitled session"}
    </h2>
  );
}

export function QueuedBubble({
  message,
  compressing,
  onCancel,
  onEdit,
}: {
  message: QueuedMessage;
  compressing: boolean;
  onCancel: () => void;
  onEdit: () => void;
}) {
  const short = message.text.slice(0, 48);
  return (
    <div className="tamsu-queued" role="group" aria-label="Queued message actions">
      <span className="tamsu-chip">{compressing ? "Queued during compression" : "Queued next"}</span>
      <time>{message.time}</time>
      <p>{message.text}</p>
      {message.attachments.length > 0 && (
        <p>
          {message.attachments.length} {message.attachments.length === 1 ? "attachment" : "attachments"} waiting
        </p>
      )}
      <button type="button" title="Edit queued message" aria-label={`Edit queued message: ${short}`} onClick={onEdit}>
        Edit
      </button>
      <button
        type="button"
        title="Cancel queued message"
        aria-label={`Cancel queued message: ${short}`}
        onClick={onCancel}
      >
        Cancel
      </button>
    </div>
  );
}

/** The loading row: shapes of an image, an agent answer and text and link lines instead of rows. */
export function TranscriptSkeleton() {
  return (
    <div className="tamsu-transcript tamsu-skeleton" role="status" aria-label="Loading messages" aria-busy="true">
      <div className="tamsu-skeleton-row tamsu-skeleton-own">
        <span className="tamsu-skeleton-image" />
      </div>
      <div className="tamsu-skeleton-row tamsu-skeleton-agent">
        <span className="tamsu-skeleton-avatar" />
        <span className="tamsu-skeleton-line" style={{ width: "72%" }} />
        <span className="tamsu-skeleton-line" style={{ width: "54%" }} />
      </div>
      <div className="tamsu-skeleton-row">
        <span className="tamsu-skeleton-line" style={{ width: "40%" }} />
        <span className="tamsu-skeleton-link" />
      </div>
    </div>
  );
}

/** The reactions a message got, each with how many gave it; the viewer's own is marked and toggles. */
export function ReactionChips({
  row,
  viewerId,
  onToggle,
}: {
  row: TranscriptRow;
  viewerId: string;
  onToggle?: (value: string) => void;
}) {
  const account = viewerId.startsWith("human:") ? viewerId.slice("human:".length) : viewerId;
  const shown = (row.reactions ?? []).filter((reaction) => reaction.accountIds.length > 0);
  // A reaction the emoji data knows is drawn as that emoji (a sticker-style one as its picture, named by its name).
  const emoji = usePickerData(shown.length > 0);
  if (!shown.length) return null;
  return (
    <div role="group" aria-label="Message reactions" className="tamsu-reaction-chips">
      {shown.map((reaction) => {
        const item = emoji?.index.lookupReaction(reaction.value) ?? null;
        return (
          <button
            key={reaction.value}
            type="button"
            aria-label={`${item?.source === "blob" ? item.name : reaction.value} reaction, ${reaction.accountIds.length} people`}
            aria-pressed={reaction.accountIds.includes(account)}
            disabled={!onToggle}
            onClick={() => onToggle?.(reaction.value)}
          >
            {item ? <EmojiGlyph item={item} index={emoji!.index} /> : reaction.value} {reaction.accountIds.length}
          </button>
        );
      })}
    </div>
  );
}

// What a transcript wrapper shows while the transcript has no rows.
export function EmptyTranscript() {
  return <>{useContext(EmptyTranscriptContext)}</>;
}

// The page inside every registered transcript wrapper, the first outermost.
export function wrapTranscript(conversation: ChatConversation, page: ReactNode) {
  return (
    <>
      {transcriptWrappers().reduceRight<ReactNode>(
        (inner, { key, component: Wrapper }) => (
          <Wrapper key={key} conversation={conversation}>
            {inner}
          </Wrapper>
        ),
        page,
      )}
    </>
  );
}
