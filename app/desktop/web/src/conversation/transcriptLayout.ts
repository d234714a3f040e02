// How the conversation page lays out its rows: separators, plan cards, queued messages and size estimates.
import { attachmentGroups, isGif, singleImageBox } from "../media/rules";
import { storedRowIdOf } from "../transcript/turns";
import type { TranscriptRow, TurnView } from "../transcript/types";

const THIRTY_MINUTES = 30 * 60 * 1000;

// The local day last asked about, from its first millisecond to the next day's: the rows of a transcript come
// mostly many to a day, so their days are told without a date made per row.
// Same for every window: a memo of the local day last asked about.
let day = { start: NaN, end: NaN };

function dayStart(ms: number): number {
  if (ms >= day.start && ms < day.end) return day.start;
  const date = new Date(ms);
  day = {
    start: new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime(),
    end: new Date(date.getFullYear(), date.getMonth(), date.getDate() + 1).getTime(),
  };
  return day.start;
}

function sameDay(a: number, b: number): boolean {
  return dayStart(a) === dayStart(b);
}

/** Indexes of the rows that get a time separator above them. */
export function separatorIndexes(rows: TranscriptRow[]): Set<number> {
  const out = new Set<number>();
  let anchor: number | null = null;
  rows.forEach((row, index) => {
    if (row.role === "action" || row.role === "edit") return;
    const at = row.timestampMs;
    if (typeof at !== "number" || !Number.isFinite(at)) return;
    if (anchor !== null && at < anchor) return;
    if (anchor === null || !sameDay(anchor, at) || at - anchor >= THIRTY_MINUTES) out.add(index);
    anchor = at;
  });
  return out;
}

// Formatters by locale and form, each made once: a label is asked for every separator in view on each draw of
// the list.
// Same for every window: formatters by locale and form.
const formatters = new Map<string, Intl.DateTimeFormat | Intl.RelativeTimeFormat>();

function formatter<T extends Intl.DateTimeFormat | Intl.RelativeTimeFormat>(key: string, make: () => T): T {
  let known = formatters.get(key);
  if (!known) formatters.set(key, (known = make()));
  return known as T;
}

export function separatorLabel(ms: number, nowMs: number, locale?: string): string {
  const date = new Date(ms);
  const time = `${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
  const startOf = (value: Date) => new Date(value.getFullYear(), value.getMonth(), value.getDate()).getTime();
  const days = Math.round((startOf(new Date(nowMs)) - startOf(date)) / 86_400_000);
  if (days <= 0) return time;
  if (days === 1) {
    const word = formatter(
      `relative\u0000${locale ?? ""}`,
      () => new Intl.RelativeTimeFormat(locale, { numeric: "auto" }),
    ).format(-1, "day");
    return `${word[0].toUpperCase()}${word.slice(1)} ${time}`;
  }
  if (days <= 6)
    return `${formatter(`weekday\u0000${locale ?? ""}`, () => new Intl.DateTimeFormat(locale, { weekday: "long" })).format(date)} ${time}`;
  const sameYear = date.getFullYear() === new Date(nowMs).getFullYear();
  const day = formatter(
    `${sameYear ? "day" : "dated"}\u0000${locale ?? ""}`,
    () => new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", ...(sameYear ? {} : { year: "numeric" }) }),
  ).format(date);
  return `${day} ${time}`;
}

/** Rows that stand for queued messages are drawn as queued bubbles instead. */
export function withoutQueuedRows(rows: TranscriptRow[], queuedIds: Set<string>): TranscriptRow[] {
  if (queuedIds.size === 0 && !rows.some((row) => row.turn?.status === "queued" && !row.turn.completed)) return rows;
  return rows.filter((row) => {
    if (row.turn?.status === "queued" && !row.turn.completed) return false;
    const ids = [row.id, row.entryId, row.replyToMessageId, ...(row.replyAliasIds ?? [])];
    return !ids.some((id) => id && queuedIds.has(id));
  });
}

/** Of the rows carrying one plan card event only the last per view shows it, at the newest revision. */
export function dedupePlanCards(rows: TranscriptRow[]): TranscriptRow[] {
  const newest = new Map<string, NonNullable<TranscriptRow["planCard"]>>();
  const lastIndex = new Map<string, number>();
  let lastEvent: string | null = null;
  rows.forEach((row, index) => {
    const card = row.planCard;
    if (!card) return;
    const known = newest.get(card.eventId);
    if (!known || card.revision >= known.revision) newest.set(card.eventId, card);
    const view = card.view ?? (card.state === "polling" && card.options.length > 0 ? "vote" : "event");
    lastIndex.set(`${card.eventId}\0${view}`, index);
    lastEvent = card.eventId;
  });
  if (newest.size === 0) return rows;
  const out: TranscriptRow[] = [];
  rows.forEach((row, index) => {
    const card = row.planCard;
    if (!card) {
      out.push(row);
      return;
    }
    const view = card.view ?? (card.state === "polling" && card.options.length > 0 ? "vote" : "event");
    const latest = newest.get(card.eventId)!;
    const keep =
      lastIndex.get(`${card.eventId}\0${view}`) === index &&
      (latest.state !== "canceled" || lastEvent === card.eventId);
    if (keep) {
      out.push(latest === card ? row : { ...row, planCard: latest });
      return;
    }
    if (row.text || row.attachments?.length || row.messageKind === "voice") {
      const rest = { ...row };
      delete rest.planCard;
      out.push(rest);
    }
  });
  return out;
}

function textLines(text: string): number {
  let lines = 0;
  for (const line of text.split("\n")) {
    let width = 0;
    for (const char of line)
      width += /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6]/.test(
        char,
      )
        ? 2
        : 1;
    lines += Math.max(1, Math.ceil(width / 64));
  }
  return lines;
}

/** Height guess of a row before it is measured, near the drawn heights of its parts. */
export function estimateRowHeight(row: TranscriptRow, withSeparator: boolean): number {
  const text = row.turn ? row.turn.assistantText || row.text : row.text;
  // The bubble's padding and time line; a text line sits in its own margins.
  let height = text ? 52 + Math.min(1200, textLines(text) * 24) : 28;
  if (row.voiceMessage) height += 32;
  const { images, videos, files } = attachmentGroups(row.attachments ?? []);
  const parts: number[] = [];
  // One image stands in its own box; several start as a stack with its disclosure.
  if (images.length === 1)
    parts.push(singleImageBox(images[0])?.height ?? (images[0].subtype === "sticker" || isGif(images[0]) ? 180 : 64));
  else if (images.length > 1) parts.push(213);
  for (let i = 0; i < videos.length; i += 1) parts.push(240);
  for (let i = 0; i < files.length; i += 1) parts.push(29);
  if (parts.length) height += parts.reduce((sum, part) => sum + part, 0) + 6 * (parts.length - 1);
  if (withSeparator) height += 32;
  return height;
}

export const FOLLOW_KEEP_PX = 180;
export const FOLLOW_NOW_PX = 240;
export const AT_LATEST_PX = 140;
// The space between two rows: each row's margin above and below (`.tamsu-row`).
const ROW_GAP_PX = 12;

/** Whether a view this far from its end stands at the end: within 4 px, or within the space between two rows. */
export function atTail(distance: number): boolean {
  return distance <= Math.max(4, ROW_GAP_PX);
}

/** Whether the view sticks to its end after a layout change. */
export function shouldFollow(
  following: boolean,
  newestIsOwn: boolean,
  distanceBefore: number,
  distanceNow: number,
): boolean {
  if (!following) return false;
  return newestIsOwn || distanceBefore < FOLLOW_KEEP_PX || distanceNow < FOLLOW_NOW_PX;
}

export function stillFollowing(following: boolean, distanceNow: number): boolean {
  return following && distanceNow <= FOLLOW_NOW_PX;
}

export function goToLatestLabel(unread: number): string {
  if (unread <= 0) return "Go to latest message";
  return `Go to latest message, ${unread} new ${unread === 1 ? "message" : "messages"}`;
}

const LAYER_WORDS: Record<string, string> = {
  Observation: "Observation…",
  Planning: "Planning…",
  Operator: "Coordination…",
  Execution: "Execution…",
  Reflection: "Reflection…",
};

/** The waiting line of a live turn; `runningLayer` is the layer of its latest running tool. */
export function liveStatusLine(turn: TurnView, runningLayer: string | null): string {
  if (turn.pendingCollaborationAgentRequest?.requestId && !turn.completed) return "Waiting for agent response";
  switch (turn.status) {
    case "cancelling":
      return "Stopping…";
    case "retrying":
      return "Retrying…";
    case "compacting":
      return "Compressing conversation…";
    case "compacted":
      return "Conversation compressed. Continuing…";
    case "compaction_failed":
      return "Compression needs attention";
    case "typing":
      return "Typing…";
    case "writing":
      return "Replying…";
  }
  const message = turn.message.trim();
  if (message && message !== "Working…" && message !== "Running tool…") return message;
  if (runningLayer && LAYER_WORDS[runningLayer]) return LAYER_WORDS[runningLayer];
  return turn.status === "starting" ? "Starting…" : "Thinking…";
}

/**
 * The list keys of a conversation's rows. A turn's row keeps the key it was first drawn with (its turn id)
 * when the turn finishes and its stored entry takes its place, and a sent message's row the key it had while
 * being sent once the delivered message takes its place: under a new key the list drew a new row, which shut
 * what the user had opened in it, lost its measured height and, for each message sent, built the row again.
 */
export class TurnRowKeys {
  private readonly turnOf = new Map<string, string>();
  // A message being sent, by its client id: its row's key then.
  private readonly sentOf = new Map<string, string>();
  // Every key a later row may be given.
  private readonly given = new Set<string>();

  /** Notes the shown live turn; a finished one names the row of its stored entry. */
  note(turn: TurnView | null): void {
    const stored = turn ? storedRowIdOf(turn) : null;
    if (!stored) return;
    this.turnOf.set(stored, turn!.id);
    this.given.add(turn!.id);
  }

  /** One key per row, never two alike: a kept key goes to its later row only while no row has it as its own id. */
  keysOf(rows: readonly TranscriptRow[]): string[] {
    for (const row of rows) {
      const client = row.clientMessageId;
      if (row.id && client && !this.sentOf.has(client) && row.statusChips?.includes("sending")) {
        this.sentOf.set(client, row.id);
        this.given.add(row.id);
      }
    }
    const keys = rows.map((row, index) => row.id ?? `row-${index}`);
    // Without a key to hand on, each row is keyed by its own id.
    if (this.given.size === 0) return keys;
    const owned = new Set<string>();
    for (const row of rows) if (row.id && this.given.has(row.id)) owned.add(row.id);
    const used = new Set<string>();
    rows.forEach((row, index) => {
      const kept =
        (row.id ? this.turnOf.get(row.id) : undefined) ??
        (row.clientMessageId ? this.sentOf.get(row.clientMessageId) : undefined);
      if (!kept || owned.has(kept) || used.has(kept)) return;
      keys[index] = kept;
      used.add(kept);
    });
    return keys;
  }
}

/** The ids of rows that have slid in already: each row id moves at most once (the last 512 are kept). */
export class RowAppearances {
  private seen = new Set<string>();
  constructor(private readonly limit = 512) {}

  /** True the first time for an id, false ever after (until it is forgotten as one of the oldest). */
  take(id: string): boolean {
    if (this.seen.has(id)) return false;
    this.seen.add(id);
    if (this.seen.size > this.limit) this.seen.delete(this.seen.values().next().value as string);
    return true;
  }

  /** Counts an id as shown without moving it (the rows a conversation opens with). */
  know(id: string): void {
    if (!this.seen.has(id)) this.take(id);
  }
}

/** A new last row slides in when it is a live turn, a pin activity or a message being sent. */
export function slidesIn(row: TranscriptRow, liveTurnId: string | null): boolean {
  if (!row.id) return false;
  if (liveTurnId && row.id === liveTurnId) return true;
  if (row.id.startsWith("pin-activity:") || row.id.startsWith("local-pin:")) return true;
  return Boolean(row.isOwnMessage && row.statusChips?.includes("sending"));
}

/** The slide's length: the style's motion base (220 ms when unset), at most 280 ms; 100 ms (a fade) with reduced motion. */
export function slideMs(motionBase: string, reducedMotion: boolean): number {
  if (reducedMotion) return 100;
  const value = motionBase.trim();
  const parsed = /^(\d+(?:\.\d+)?)(ms|s)?$/.exec(value);
  const ms = parsed ? Number(parsed[1]) * (parsed[2] === "s" ? 1000 : 1) : 220;
  return Math.min(280, Number.isFinite(ms) && ms >= 0 ? ms : 220);
}
