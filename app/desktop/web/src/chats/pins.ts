// Pinned messages of a conversation: one shared pin ("for everyone") and one
// private pin ("only for you") for sessions the cloud holds, one private pin
// kept in memory for local sessions; the bar's entries, the pin dialog's
// choice and the activity rows merged into the transcript.
//
// The cloud's pin record is { sessionId, sharedMessageId, privateMessageId,
// updatedAt } (as the chat bootstrap's session pins carry it); a history event
// is { id (a positive integer, the paging cursor), sessionId, messageId,
// scope "shared" | "private", action "pinned" | "unpinned", actorAccountId,
// createdAt }.
import type { TranscriptRow } from "../transcript/types";
import { timeLabel } from "../transcript/wording";
import { stableOperationId } from "../shared/stableId";
import { Signal, type Readable } from "../shared/store";

export type PinScope = "shared" | "private";

export interface PinState {
  shared: string | null;
  private: string | null;
}

export interface PinEvent {
  id: string;
  messageId: string | null;
  scope: PinScope;
  action: "pinned" | "unpinned";
  actorAccountId: string | null;
  createdAtMs: number;
}

export interface PinEntry {
  messageId: string;
  scope: PinScope;
  label: string;
  row: TranscriptRow | null;
}

export const scopeText = (scope: PinScope) => (scope === "shared" ? "for everyone" : "only for you");
export const pinBarLabel = (count: number) => `${count} pinned ${count === 1 ? "message" : "messages"}`;

/** The ids a row is known by. */
export function rowIds(row: TranscriptRow): string[] {
  return [row.id, row.entryId, row.clientMessageId, row.cloudMessageId, ...(row.replyAliasIds ?? [])].filter(
    (id): id is string => Boolean(id),
  );
}

export function findPinnedRow(rows: readonly TranscriptRow[], messageId: string): TranscriptRow | null {
  return rows.find((row) => rowIds(row).includes(messageId)) ?? null;
}

/** "<sender>: <preview>" (the sender only when it is not the viewer); an unknown message reads "Pinned message". */
export function pinLabel(row: TranscriptRow | null): string {
  if (!row) return "Pinned message";
  const text = (row.turn?.assistantText || row.text || row.detail || "").replace(/\s+/g, " ").trim();
  const attachments = row.attachments ?? [];
  const preview =
    text ||
    (attachments.length === 1
      ? attachments[0].kind === "image"
        ? "Photo"
        : attachments[0].name || "Attachment"
      : attachments.length > 1
        ? `${attachments.length} attachments`
        : "Message");
  return row.isOwnMessage || !row.sender ? preview : `${row.sender}: ${preview}`;
}

export function pinEntries(state: PinState, rows: readonly TranscriptRow[]): PinEntry[] {
  const out: PinEntry[] = [];
  for (const scope of ["shared", "private"] as const) {
    const id = state[scope];
    if (!id) continue;
    const row = findPinnedRow(rows, id);
    out.push({ messageId: id, scope, label: pinLabel(row), row });
  }
  return out;
}

/**
 * What pinning a row pins: its cloud message id where the cloud keeps the pins, else its row id.
 * A row of the viewer's own send still under way has no cloud id yet: the pin waits for its client id.
 */
export function pinTarget(
  row: TranscriptRow,
  cloudCapable: boolean,
): { messageId: string } | { clientMessageId: string } | null {
  if (row.cloudMessageId) return { messageId: row.cloudMessageId };
  const sending =
    row.isOwnMessage &&
    row.clientMessageId &&
    (row.statusChips ?? []).some((chip) => chip === "sending" || chip === "failed");
  if (cloudCapable && sending) return { clientMessageId: row.clientMessageId! };
  const id = row.id || row.entryId || "";
  return id ? { messageId: id } : null;
}

/** The cloud ids of the rows pins wait for, once their sends are delivered. */
export function deliveredIds(waiting: readonly string[], rows: readonly TranscriptRow[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const clientId of waiting) {
    const row = rows.find(
      (r) =>
        r.cloudMessageId &&
        r.clientMessageId &&
        (r.clientMessageId === clientId || r.clientMessageId === stableOperationId(clientId)),
    );
    if (row) out.set(clientId, row.cloudMessageId!);
  }
  return out;
}

/** The scope a row is pinned under, or null. */
export function pinnedScopeOf(state: PinState, row: TranscriptRow): PinScope | null {
  const ids = rowIds(row);
  if (state.shared && ids.includes(state.shared)) return "shared";
  if (state.private && ids.includes(state.private)) return "private";
  return null;
}

/**
 * The change a confirmed dialog makes, or null when the choice changes nothing: a pin takes the
 * checkbox (shared when checked); an unpin the dialog's scope, else the scope whose pin matches.
 */
export function confirmedChange(
  state: PinState,
  dialog: { messageId: string; unpin: boolean; scope: PinScope | null },
  pinForEveryone: boolean,
): { messageId: string | null; scope: PinScope } | null {
  if (dialog.unpin) {
    const scope =
      dialog.scope ??
      (state.shared === dialog.messageId ? "shared" : state.private === dialog.messageId ? "private" : null);
    if (!scope || !state[scope]) return null;
    return { messageId: null, scope };
  }
  const scope: PinScope = pinForEveryone ? "shared" : "private";
  return state[scope] === dialog.messageId ? null : { messageId: dialog.messageId, scope };
}

/** Activity rows: the viewer is "You", others by name, else "Someone"; private events only for their actor. */
export function pinActivityRows(
  events: readonly PinEvent[],
  viewerAccountId: string | null,
  nameOf: (accountId: string) => string | null,
): TranscriptRow[] {
  const out: TranscriptRow[] = [];
  for (const event of events) {
    const mine = Boolean(viewerAccountId && event.actorAccountId === viewerAccountId);
    if (event.scope === "private" && !mine && event.actorAccountId !== null) continue;
    const actor =
      mine || event.actorAccountId === null
        ? "You"
        : (event.actorAccountId && nameOf(event.actorAccountId)) || "Someone";
    out.push({
      id: event.id.startsWith("local-pin:") ? event.id : `pin-activity:${event.id}`,
      role: "system",
      sender: "",
      text: `${actor} ${event.action} a message`,
      time: timeLabel(event.createdAtMs),
      timestampMs: event.createdAtMs,
      messageKind: "pin-activity",
    });
  }
  return out;
}

/** Activity rows merged into the transcript by time (then id); the transcript's own order stands. */
export function withPinActivity(rows: TranscriptRow[], activity: readonly TranscriptRow[]): TranscriptRow[] {
  if (!activity.length) return rows;
  const time = (row: TranscriptRow) => row.timestampMs ?? 0;
  const pending = [...activity].sort((a, b) => time(a) - time(b) || (a.id ?? "").localeCompare(b.id ?? ""));
  const out: TranscriptRow[] = [];
  for (const row of rows) {
    while (pending.length && time(pending[0]) < time(row)) out.push(pending.shift()!);
    out.push(row);
  }
  return [...out, ...pending];
}

export function readPinRecord(value: unknown): PinState {
  const pin = value && typeof value === "object" ? (value as Record<string, unknown>) : {};
  const text = (v: unknown) => (typeof v === "string" && v.trim() ? v : null);
  return { shared: text(pin.sharedMessageId), private: text(pin.privateMessageId) };
}

export function readPinEvent(value: unknown): PinEvent | null {
  if (!value || typeof value !== "object") return null;
  const e = value as Record<string, unknown>;
  const id = typeof e.id === "number" || typeof e.id === "string" ? String(e.id) : "";
  const scope = e.scope === "shared" || e.scope === "private" ? e.scope : null;
  const action = e.action === "pinned" || e.action === "unpinned" ? e.action : null;
  const at = typeof e.createdAt === "string" ? Date.parse(e.createdAt) : NaN;
  if (!id || !scope || !action || Number.isNaN(at)) return null;
  return {
    id,
    messageId: typeof e.messageId === "string" ? e.messageId : null,
    scope,
    action,
    actorAccountId: typeof e.actorAccountId === "string" ? e.actorAccountId : null,
    createdAtMs: at,
  };
}

export interface PinCloud {
  accountId: () => string | null;
  token: () => Promise<string | null>;
  load: (token: string, sessionId: string) => Promise<unknown>;
  history: (token: string, sessionId: string) => Promise<unknown[]>;
  update: (token: string, sessionId: string, messageId: string | null, scope: PinScope) => Promise<unknown>;
}

export interface PinsSnapshot {
  state: PinState;
  events: PinEvent[];
  error: string | null;
}

/**
 * The pins of one conversation. With a cloud port (a cloud-capable session) changes go to the
 * cloud and its answer replaces the state; without one, one private pin lives in memory.
 */
export class PinsController implements Readable<PinsSnapshot> {
  private snapshot: PinsSnapshot = { state: { shared: null, private: null }, events: [], error: null };
  private readonly changed = new Signal();
  // Raised by every change: a read that began before one does not overwrite it.
  private revision = 0;
  // Pins waiting for their message's cloud id (scope → client id of the send): shown at once, sent once known.
  private waiting = new Map<PinScope, { clientId: string; previous: string | null }>();

  constructor(
    readonly sessionId: string,
    private readonly cloud: PinCloud | null,
    private readonly deps: { now: () => number; uuid: () => string } = {
      now: () => Date.now(),
      uuid: () => crypto.randomUUID(),
    },
  ) {}

  get cloudCapable() {
    return this.cloud !== null;
  }

  viewerAccountId(): string | null {
    return this.cloud?.accountId() ?? null;
  }

  readonly subscribe = this.changed.subscribe;

  getSnapshot = () => this.snapshot;

  private set(patch: Partial<PinsSnapshot>) {
    this.snapshot = { ...this.snapshot, ...patch };
    this.changed.notify();
  }

  /** Reads the pin and its history; a failing history read leaves the pin without history. */
  async load(): Promise<void> {
    if (!this.cloud || !this.sessionId.trim()) return;
    const revision = this.revision;
    const token = await this.cloud.token().catch(() => null);
    if (!token) return;
    try {
      const state = readPinRecord(await this.cloud.load(token, this.sessionId));
      const events = await this.cloud.history(token, this.sessionId).then(
        (list) => list.map(readPinEvent).filter((e): e is PinEvent => e !== null),
        () => [] as PinEvent[],
      );
      if (revision !== this.revision) return;
      this.overlayWaiting(state);
      this.set({ state, events: events.sort((a, b) => a.createdAtMs - b.createdAtMs) });
    } catch {
      // No pin known: the bar stays empty.
    }
  }

  /** The client ids of the sends pins wait for. */
  waitingFor(): string[] {
    return [...new Set([...this.waiting.values()].map((w) => w.clientId))];
  }

  /**
   * Pins the row of a send still under way by its client id: the bar shows it at once (the row is
   * known by that id before and after delivery) and the cloud gets the pin once `delivered` names its id.
   */
  pinWhenDelivered(clientMessageId: string, scope: PinScope): void {
    this.revision += 1;
    const before = this.snapshot;
    this.waiting.set(scope, { clientId: clientMessageId, previous: before.state[scope] });
    this.set({
      state: { ...before.state, [scope]: clientMessageId },
      events: [...before.events, this.localEvent(clientMessageId, scope, "pinned")],
      error: null,
    });
  }

  /** The sends now delivered (client id → cloud id): the pins waiting for them go to the cloud. */
  async delivered(ids: ReadonlyMap<string, string>): Promise<void> {
    const sends: Promise<void>[] = [];
    for (const [scope, { clientId, previous }] of this.waiting) {
      const cloudId = ids.get(clientId);
      if (!cloudId) continue;
      // A refused pin goes back to what was pinned before it.
      sends.push(
        this.send(cloudId, scope, { ...this.snapshot, state: { ...this.snapshot.state, [scope]: previous } }, false),
      );
    }
    await Promise.all(sends);
  }

  private overlayWaiting(state: PinState) {
    for (const [scope, { clientId }] of this.waiting) state[scope] = clientId;
  }

  private localEvent(messageId: string | null, scope: PinScope, action: PinEvent["action"]): PinEvent {
    return {
      id: `local-pin:${this.deps.uuid()}`,
      messageId,
      scope,
      action,
      actorAccountId: this.cloud?.accountId() ?? null,
      createdAtMs: this.deps.now(),
    };
  }

  /** Pins (a message id) or unpins (null) under a scope; a failure restores the previous pins. */
  async change(messageId: string | null, scope: PinScope): Promise<void> {
    return this.send(messageId, scope, this.snapshot, true);
  }

  private async send(
    messageId: string | null,
    scope: PinScope,
    before: PinsSnapshot,
    withEvent: boolean,
  ): Promise<void> {
    this.revision += 1;
    this.waiting.delete(scope);
    const events = withEvent
      ? [...before.events, this.localEvent(messageId ?? before.state[scope], scope, messageId ? "pinned" : "unpinned")]
      : before.events;
    this.set({ state: { ...before.state, [scope]: messageId }, events, error: null });
    if (!this.cloud) return;
    try {
      const account = this.cloud.accountId();
      if (!account) throw new Error("Cloud account is not signed in.");
      if (!this.sessionId.trim()) throw new Error("Session id is required.");
      const token = await this.cloud.token();
      if (!token) throw new Error("Cloud session is not available.");
      const pin = await this.cloud.update(token, this.sessionId, messageId, scope);
      if (this.cloud.accountId() !== account) throw new Error("Cloud account changed.");
      const history = await this.cloud.history(token, this.sessionId).then(
        (list) =>
          list
            .map(readPinEvent)
            .filter((e): e is PinEvent => e !== null)
            .sort((a, b) => a.createdAtMs - b.createdAtMs),
        () => null,
      );
      const state = readPinRecord(pin);
      this.overlayWaiting(state);
      this.set({ state, events: history ?? this.snapshot.events });
    } catch (error) {
      const state = { ...before.state };
      this.overlayWaiting(state);
      this.set({
        state,
        events: before.events,
        error: error instanceof Error && error.message ? error.message : "Could not update pinned message.",
      });
    }
  }
}
