// The transcript's list: the rows in view and around it, drawn again on each scroll step and measured row while
// the page around it (header, pins, composer) stays as it was; each row is drawn again only when what it shows did.
import { memo, useMemo, type ReactNode, type RefObject } from "react";
import { canFork, rowKey } from "../messageActions/actionsStore";
import { isTurnActive } from "../transcript/turns";
import type { RowEdit, TranscriptRow, TurnView } from "../transcript/types";
import type { ChatConversation } from "../chats/conversation";
import type { BackgroundSessionTarget } from "./BackgroundSessions";
import { DiscussionLine, EmptyTranscript, ReactionChips } from "./ConversationParts";
import { ForkBoundary, RowForks, type ForkLinks } from "./forkLinks";
import { quotedRowIndex, quotedRowOf, type DiscussionSummary } from "./messageJump";
import { separatorLabel } from "./transcriptLayout";
import { TranscriptRowView, type ContactRequestOffer } from "./TranscriptRowView";
import type { useRowSelection } from "./useTranscriptRows";
import { useTranscriptListDraw, type TranscriptListHandle } from "./useTranscriptScroll";

/** What a row does, the same functions from draw to draw (each absent while the page has no such action). */
export interface RowCalls {
  onStop?: () => void;
  onStopAgentRequest?: (conversationId: string, requestId: string) => Promise<void>;
  onRetry?: (row: TranscriptRow) => Promise<void>;
  onUndoEdit?: (edit: RowEdit) => Promise<void>;
  onOpenFile?: (path: string, edit?: RowEdit) => void;
  onOpenAuthentication?: () => void;
  onOpenBackgroundSession?: (session: BackgroundSessionTarget) => void;
  onNavigate: (ids: string[]) => void;
  openMenu?: (row: TranscriptRow, x: number, y: number) => void;
  press: (row: TranscriptRow) => void;
  enter: (row: TranscriptRow) => void;
  toggleSelected?: (row: TranscriptRow) => void;
  react?: (row: TranscriptRow, value: string) => void;
  fork?: (row: TranscriptRow) => void;
  openDiscussion?: (row: TranscriptRow) => void;
}

/** What every row is drawn with; the page hands the same object while none of it changed. */
export interface RowShared {
  viewerId: string;
  contactRequest: ContactRequestOffer | null | undefined;
  sessionIds: readonly string[];
  forks: ForkLinks | null | undefined;
  // The row sliding in, taken once its animation ended.
  entering: RefObject<{ id: string; ms: number } | null>;
  calls: RowCalls;
}

interface RowItemProps {
  row: TranscriptRow;
  index: number;
  start: number;
  measure: (node: Element | null) => void;
  grouped: boolean;
  separator: string | null;
  active: boolean;
  selecting: boolean;
  selectable: boolean;
  selected: boolean;
  quoted: TranscriptRow | null;
  enterMs: number | null;
  highlighted: boolean;
  discussion: DiscussionSummary | undefined;
  discussionUnread: boolean;
  forkable: boolean;
  boundary: boolean;
  shared: RowShared;
}

// A row where it stands, measured by the list; selecting, a press and a drag over it select it.
const RowItem = memo(function RowItem(props: RowItemProps) {
  const { row, selectable, selected, shared, discussion } = props;
  const { calls, forks } = shared;
  const who = `message from ${row.sender || "Unknown sender"} at ${row.time || "unknown time"}`;
  return (
    <div
      data-index={props.index}
      data-message-key={rowKey(row) || undefined}
      ref={props.measure}
      className={
        props.selecting
          ? selected
            ? "message-row-selectable message-row-selected"
            : "message-row-selectable"
          : undefined
      }
      aria-selected={props.selecting ? selected : undefined}
      style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${props.start}px)` }}
      onContextMenu={
        calls.openMenu
          ? (event) => {
              event.preventDefault();
              calls.openMenu?.(row, event.clientX, event.clientY);
            }
          : undefined
      }
      title={selectable ? `Drag to select ${who}` : undefined}
      onPointerDown={
        selectable
          ? (event) => {
              if (event.button > 0) return;
              calls.press(row);
            }
          : undefined
      }
      onPointerEnter={selectable ? () => calls.enter(row) : undefined}
    >
      {selectable ? (
        <button
          type="button"
          className="message-select-control"
          aria-pressed={selected}
          aria-label={`${selected ? "Deselect" : "Select"} ${who}`}
          onPointerDown={(event) => event.stopPropagation()}
          onClick={() => calls.toggleSelected?.(row)}
        />
      ) : null}
      <div
        className={
          [props.enterMs !== null ? "tamsu-row-enter" : "", props.highlighted ? "tamsu-row-highlight" : ""]
            .filter(Boolean)
            .join(" ") || undefined
        }
        style={props.enterMs !== null ? { animationDuration: `${props.enterMs}ms` } : undefined}
        onAnimationEnd={() => {
          if (shared.entering.current?.id === row.id) shared.entering.current = null;
        }}
      >
        <TranscriptRowView
          row={row}
          grouped={props.grouped}
          separator={props.separator}
          viewerId={shared.viewerId}
          onStop={props.active ? calls.onStop : undefined}
          onStopAgentRequest={calls.onStopAgentRequest}
          onRetry={calls.onRetry}
          onUndoEdit={calls.onUndoEdit}
          onOpenFile={calls.onOpenFile}
          onOpenAuthentication={calls.onOpenAuthentication}
          contactRequest={shared.contactRequest}
          sessionIds={shared.sessionIds}
          quoted={props.quoted}
          onNavigate={calls.onNavigate}
          onOpenBackgroundSession={calls.onOpenBackgroundSession}
        />
      </div>
      {row.reactions?.length ? (
        <ReactionChips
          row={row}
          viewerId={shared.viewerId}
          onToggle={calls.react ? (value) => calls.react?.(row, value) : undefined}
        />
      ) : null}
      {discussion ? (
        <DiscussionLine
          summary={discussion}
          unread={props.discussionUnread}
          onOpen={calls.openDiscussion ? () => calls.openDiscussion?.(row) : undefined}
          onLatest={() => calls.onNavigate([discussion.latestId])}
        />
      ) : null}
      {forks && row.role === "owned-agent" && row.turn ? (
        <RowForks row={row} links={forks} onFork={props.forkable && calls.fork ? () => calls.fork?.(row) : null} />
      ) : null}
      {props.boundary && forks ? <ForkBoundary links={forks} /> : null}
    </div>
  );
});

export interface TranscriptListProps {
  list: TranscriptListHandle;
  rows: TranscriptRow[];
  liveTurn: TurnView | null;
  conversation: ChatConversation;
  // Rows that open with a time separator.
  separators: ReadonlySet<number>;
  discussions: ReadonlyMap<string, DiscussionSummary>;
  discussionUnreadOf: (row: TranscriptRow, summary: DiscussionSummary) => boolean;
  selection: ReturnType<typeof useRowSelection>;
  highlighted: string | null;
  // The row the fork source's boundary follows (-1 for none).
  boundary: number;
  shared: RowShared;
  // Shown in place of rows while there are none (and nothing queued).
  empty: boolean;
  // What follows the rows (the live status and the queued messages), as the page drew it.
  after: ReactNode;
}

export function TranscriptList(props: TranscriptListProps) {
  const { list, rows, liveTurn, separators, selection, shared } = props;
  const virtualizer = useTranscriptListDraw(list, rows);
  const quotes = useMemo(() => quotedRowIndex(rows), [rows]);
  const now = Date.now();
  const entering = shared.entering.current;
  return (
    <div
      ref={list.scroller}
      className="tamsu-transcript"
      role="log"
      aria-label="Conversation messages"
      tabIndex={0}
      onScroll={list.onScroll}
      onWheel={(event) => list.onWheel(event.deltaY)}
    >
      {props.empty ? <EmptyTranscript /> : null}
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index];
          const previous = rows[item.index - 1];
          const separated = separators.has(item.index);
          const discussion = row.id ? props.discussions.get(row.id) : undefined;
          const selectable = selection.selectable(row);
          return (
            <RowItem
              key={item.key}
              row={row}
              index={item.index}
              start={item.start}
              measure={virtualizer.measureElement}
              grouped={Boolean(
                previous && !row.turn && previous.role === row.role && previous.sender === row.sender && !separated,
              )}
              separator={separated && typeof row.timestampMs === "number" ? separatorLabel(row.timestampMs, now) : null}
              active={Boolean(row.turn && liveTurn && row.turn.id === liveTurn.id && isTurnActive(liveTurn))}
              selecting={selection.selecting}
              selectable={selectable}
              selected={selection.selecting && selection.isSelected(row)}
              quoted={quotedRowOf(row, quotes)}
              enterMs={entering && entering.id === row.id ? (entering.ms ?? 220) : null}
              highlighted={Boolean(props.highlighted && props.highlighted === row.id)}
              discussion={discussion}
              discussionUnread={discussion ? props.discussionUnreadOf(row, discussion) : false}
              forkable={Boolean(shared.forks && shared.calls.fork && canFork(row, props.conversation))}
              boundary={item.index === props.boundary}
              shared={shared}
            />
          );
        })}
      </div>
      {props.after}
    </div>
  );
}
