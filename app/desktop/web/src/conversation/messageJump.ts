// Jumping to a message of the transcript (a pin, a quoted message): the row is found by any id it
// is known by; while it is not loaded yet, older pages are read until it is found or none are left.
import { readMessageAction } from "../envelopes/records";
import type { TranscriptRow } from "../transcript/types";
import { rowIds } from "../chats/pins";

export const MESSAGE_NOT_FOUND = "Could not find that message in this chat.";

export function indexOfMessage(rows: readonly TranscriptRow[], ids: readonly string[]): number {
  const wanted = new Set(ids.filter(Boolean));
  if (!wanted.size) return -1;
  return rows.findIndex((row) => rowIds(row).some((id) => wanted.has(id)));
}

export type JumpStep = { kind: "found"; index: number } | { kind: "load" } | { kind: "missing" };

/**
 * The next step of a jump. `stalled` is true when the last page read for it added no messages (a
 * read that failed): the search ends there rather than asking for the same page for ever. A page
 * whose messages are all hidden adds no row but moves the cursor, so the search goes on past it.
 */
export function jumpStep(
  rows: readonly TranscriptRow[],
  ids: readonly string[],
  older: { hasOlder: boolean; canLoad: boolean; stalled: boolean },
): JumpStep {
  const index = indexOfMessage(rows, ids);
  if (index >= 0) return { kind: "found", index };
  return older.hasOlder && older.canLoad && !older.stalled ? { kind: "load" } : { kind: "missing" };
}

export interface ReplySummary {
  text: string;
  // The ids to jump to; null when the quoted message lives in another conversation.
  ids: string[] | null;
}

export const ORIGINAL_UNAVAILABLE = "Original message unavailable";

const preview = (text: string, attachments: number) =>
  text.replace(/\s+/g, " ").trim() ||
  (attachments === 1 ? "[Attachment]" : attachments > 1 ? `[${attachments} attachments]` : "");

/** The ids a row's quote or forward names its source by: the source's own, then the row it was matched to. */
function quotedIds(row: TranscriptRow): string[] {
  const action = readMessageAction(row.messageAction);
  if (!action || action.kind === "thread") return [];
  return [action.source.sourceMessageId, row.replyToMessageId].filter((id): id is string => Boolean(id));
}

/**
 * The rows of the transcript by every id they are known by, for the rows' quotes to find their sources in;
 * null when no row quotes or forwards anything.
 */
export function quotedRowIndex(rows: readonly TranscriptRow[]): Map<string, TranscriptRow> | null {
  if (!rows.some((row) => quotedIds(row).length > 0)) return null;
  const out = new Map<string, TranscriptRow>();
  for (const row of rows) for (const id of rowIds(row)) if (!out.has(id)) out.set(id, row);
  return out;
}

/** The row a row quotes or forwards, when the transcript holds it. */
export function quotedRowOf(
  row: TranscriptRow,
  index: ReadonlyMap<string, TranscriptRow> | null,
): TranscriptRow | null {
  if (!index) return null;
  for (const id of quotedIds(row)) {
    const found = index.get(id);
    if (found && found !== row) return found;
  }
  return null;
}

/**
 * "<sender>: <preview>" of the message a row answers or quotes: its source message, else the quote or
 * forward it carries (a discussion reply names its root elsewhere). What another person's quote says of its
 * source is theirs to say: its sender and text are those of the quoted row found by id (`quoted`), and a
 * source not held here reads "Original message unavailable". The user's own quotes and forwards were written
 * here and keep their record.
 */
export function replySummary(
  row: TranscriptRow,
  sessionIds: readonly string[],
  quoted: TranscriptRow | null = null,
): ReplySummary | null {
  const source = row.sourceMessage ?? row.turn?.sourceMessage ?? null;
  if (source?.messageId && source.senderLabel) {
    return {
      text: `${source.senderLabel}: ${preview(source.text ?? "", source.attachmentCount ?? 0)}`,
      ids: [source.messageId],
    };
  }
  const action = readMessageAction(row.messageAction);
  if (!action || action.kind === "thread") return null;
  const here = sessionIds.includes(action.source.sourceSessionId);
  const ids = here ? [action.source.sourceMessageId] : null;
  if (quoted) {
    const text = quoted.turn?.assistantText || quoted.text || "";
    return {
      text: `${quoted.sender}: ${preview(text, quoted.attachments?.length ?? 0)}`,
      ids: [quoted.id ?? action.source.sourceMessageId],
    };
  }
  if (!row.isOwnMessage) return { text: ORIGINAL_UNAVAILABLE, ids };
  return {
    text: `${action.source.senderLabel}: ${preview(action.source.textPreview, action.source.attachmentCount)}`,
    ids,
  };
}

export interface DiscussionSummary {
  count: number;
  // The last reply in transcript order, the one "jump to latest reply" opens.
  latestId: string;
  // Each reply's conversation sequence and whether it is the viewer's own (for the unread rule).
  replies: { sequence: number; own: boolean }[];
}

/** Per root row id: the discussion replies among the rows (rows that carry a discussion action for it). */
export function discussionSummaries(rows: readonly TranscriptRow[]): Map<string, DiscussionSummary> {
  const out = new Map<string, DiscussionSummary>();
  // Most transcripts hold no reply: they need no index of their rows' ids.
  const replies = rows.filter(
    (row) => row.id && (row.messageAction as { kind?: unknown } | null | undefined)?.kind === "thread",
  );
  if (replies.length === 0) return out;
  const rootOf = new Map<string, string>();
  for (const row of rows) if (row.id) for (const id of rowIds(row)) if (!rootOf.has(id)) rootOf.set(id, row.id);
  for (const row of replies) {
    const action = readMessageAction(row.messageAction);
    if (action?.kind !== "thread" || !row.id) continue;
    const root = rootOf.get(action.source.sourceMessageId);
    if (!root || root === row.id) continue;
    const summary = out.get(root) ?? { count: 0, latestId: row.id, replies: [] };
    summary.count += 1;
    summary.latestId = row.id;
    summary.replies.push({
      sequence: row.conversationSequence ?? 0,
      own: Boolean(row.isOwnMessage || row.role === "user"),
    });
    out.set(root, summary);
  }
  return out;
}

export const discussionLabel = (count: number, unread: boolean) =>
  `Open discussion with ${count} ${count === 1 ? "message" : "messages"}${unread ? ", unread messages" : ""}`;
export const replyCountText = (count: number) => `${count} ${count === 1 ? "reply" : "replies"}`;
