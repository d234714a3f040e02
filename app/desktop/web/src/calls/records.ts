// Call records as the cloud sends them, how versions of one call merge, the
// per-session record keeping, and the texts of the call surfaces.
import { readCallEntry, type CallEntry, type CallKind } from "../transcript/callEntries";
import { visibleText } from "../shared/visibleText";

export type CallState = "ringing" | "active" | "ended";
export type CallPhase = "idle" | "preparing" | "connecting" | "ringing" | "connected" | "reconnecting" | "failed";

export interface CallParticipant {
  accountId: string;
  displayName: string | null;
  avatarUrl: string | null;
  state: string;
  joinedAt: string | null;
  leftAt: string | null;
}

export interface CallRecord {
  id: string;
  revision: number;
  conversationId: string;
  kind: CallKind;
  state: CallState;
  createdByAccountId: string;
  createdAt: string;
  answeredAt: string | null;
  endedAt: string | null;
  participants: CallParticipant[];
}

const text = (v: unknown) => (typeof v === "string" && v.trim() ? v : null);

export class CallParseError extends Error {}

// Parses a cloud call object; throws with the missing field named.
export function parseCallRecord(value: unknown): CallRecord {
  const o = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const id = text(o.id);
  if (!id) throw new CallParseError("Calling returned an invalid call id.");
  const conversationId = text(o.conversation_id);
  if (!conversationId) throw new CallParseError("Calling returned an invalid conversation id.");
  const createdBy = text(o.created_by_account_id);
  if (!createdBy) throw new CallParseError("Calling returned an invalid caller id.");
  const createdAt = text(o.created_at);
  if (!createdAt) throw new CallParseError("Calling returned an invalid creation time.");
  const kind = o.kind;
  if (kind !== "voice" && kind !== "video" && kind !== "meeting")
    throw new CallParseError("Calling returned an invalid kind.");
  let state = o.state;
  if (state !== "ringing" && state !== "active" && state !== "ended")
    throw new CallParseError("Calling returned an invalid state.");
  const endedAt = text(o.ended_at);
  if (endedAt) state = "ended";
  const revision = typeof o.revision === "number" && Number.isInteger(o.revision) && o.revision > 0 ? o.revision : 0;
  const participants: CallParticipant[] = [];
  for (const p of Array.isArray(o.participants) ? o.participants : []) {
    const r = (p ?? {}) as Record<string, unknown>;
    const accountId = text(r.account_id);
    if (!accountId) continue;
    participants.push({
      accountId,
      displayName: text(r.display_name),
      avatarUrl: text(r.avatar_url),
      state: text(r.state) ?? "invited",
      joinedAt: text(r.joined_at),
      leftAt: text(r.left_at),
    });
  }
  return {
    id,
    revision,
    conversationId,
    kind,
    state: state as CallState,
    createdByAccountId: createdBy,
    createdAt,
    answeredAt: text(o.answered_at),
    endedAt,
    participants,
  };
}

export function tryParseCall(value: unknown): CallRecord | null {
  try {
    return parseCallRecord(value);
  } catch {
    return null;
  }
}

export function mergeCall(old: CallRecord | null | undefined, next: CallRecord): CallRecord {
  if (!old) return next;
  if (old.state === "ended") return old;
  if (next.state === "ended" || next.revision >= old.revision) return next;
  return old;
}

// Record keeping of one account: session id → call, and the call ids known to have ended.
export class CallBook {
  calls = new Map<string, CallRecord>();
  ended = new Set<string>();
  updates = 0;

  apply(
    call: CallRecord,
    sessionId: string | null,
    currentCall?: { call: CallRecord; sessionId: string } | null,
  ): void {
    this.updates += 1;
    if (call.state === "ended") {
      this.ended.add(call.id);
      const next = new Map(this.calls);
      for (const [sid, c] of next) if (c.id === call.id) next.delete(sid);
      this.calls = next;
      return;
    }
    if (this.ended.has(call.id)) return;
    const sid = sessionId ?? (currentCall && currentCall.call.id === call.id ? currentCall.sessionId : null);
    if (!sid) return;
    const next = new Map(this.calls);
    const existing = next.get(sid);
    next.set(sid, existing && existing.id === call.id ? mergeCall(existing, call) : call);
    this.calls = next;
  }

  // The active-calls list replaces the map when nothing newer arrived; false when it holds what the map held.
  reconcile(active: Array<{ call: CallRecord; sessionId: string }>, knownSessions: ReadonlySet<string>): boolean {
    const next = new Map<string, CallRecord>();
    for (const { call, sessionId } of active) {
      if (!knownSessions.has(sessionId) || call.state === "ended" || this.ended.has(call.id)) continue;
      next.set(sessionId, call);
    }
    const same =
      next.size === this.calls.size &&
      [...next].every(([sessionId, call]) => JSON.stringify(call) === JSON.stringify(this.calls.get(sessionId)));
    if (same) return false;
    this.calls = next;
    return true;
  }

  isLive(callId: string): boolean {
    if (this.ended.has(callId)) return false;
    for (const c of this.calls.values()) if (c.id === callId) return true;
    return false;
  }

  clear() {
    this.calls = new Map();
    this.ended = new Set();
  }
}

export function incomingCall(
  calls: Iterable<[string, CallRecord]>,
  accountId: string,
  detachedCallId: string | null,
): { call: CallRecord; sessionId: string } | null {
  for (const [sessionId, call] of calls) {
    if (
      call.id === detachedCallId ||
      call.kind === "meeting" ||
      call.state !== "ringing" ||
      call.answeredAt ||
      call.endedAt
    )
      continue;
    if (call.createdByAccountId === accountId) continue;
    if (call.participants.some((p) => p.accountId === accountId && p.state === "invited")) return { call, sessionId };
  }
  return null;
}

export function handoffCall(
  calls: Iterable<[string, CallRecord]>,
  accountId: string,
  detachedCallId: string | null,
): { call: CallRecord; sessionId: string } | null {
  for (const [sessionId, call] of calls) {
    if (call.id === detachedCallId) continue;
    if (
      call.createdByAccountId === accountId ||
      call.participants.some((p) => p.accountId === accountId && p.state === "joined")
    )
      return { call, sessionId };
  }
  return null;
}

export function permissionText(error: unknown): string {
  const name = (error as { name?: string } | null)?.name ?? "";
  if (name === "NotAllowedError" || name === "PermissionDeniedError")
    return "Allow Tamsu to use your microphone and camera in the system settings, then try again.";
  if (name === "NotFoundError" || name === "DevicesNotFoundError")
    return "Tamsu could not find the microphone or camera needed for this call.";
  const message = (error as { message?: string } | null)?.message;
  return message?.trim() ? message : "Tamsu could not access your microphone or camera.";
}

export function signallingText(reason: string | null | undefined): string {
  if (reason === "WebSocket" || reason === "ServiceNotFound" || reason === "NotAllowed")
    return "Call signaling failed. Check the server connection and try again.";
  if (reason === "Timeout" || reason === "ServerUnreachable")
    return "Call media could not establish an ICE or TURN connection.";
  return "Call signaling or media transport failed. Check your connection and try again.";
}

export function callNotice(error: string, phase: CallPhase): { title: string; text: string } {
  const e = error.toLowerCase();
  if (e.includes("permission") || e.includes("notallowed") || e.includes("denied") || e.includes("allow tamsu"))
    return {
      title: "Microphone or camera unavailable",
      text: "Allow Tamsu access in the system settings, then try again.",
    };
  if (e.includes("system settings") || e.includes("switch the"))
    return { title: "Check your call devices", text: error };
  if (e.includes("could not find") || e.includes("notfound"))
    return { title: "Microphone or camera unavailable", text: error };
  if (e.includes("publication") || e.includes("subscribed")) return { title: "Call media unavailable", text: error };
  if (phase === "failed" || ["connection", "transport", "websocket", "signal", "pc "].some((w) => e.includes(w)))
    return { title: "Connection lost", text: "Your call is still open. Check your network, then try again." };
  return {
    title: "Call needs attention",
    text: "Tamsu could not continue this action. Try again or choose another device.",
  };
}

export function phaseStatus(phase: CallPhase, connectedAtMs: number | null, nowMs: number): string {
  const base =
    phase === "preparing"
      ? "Checking microphone and camera…"
      : phase === "connecting"
        ? "Connecting…"
        : phase === "ringing"
          ? "Ringing…"
          : phase === "reconnecting"
            ? "Reconnecting…"
            : phase === "failed"
              ? "Disconnected"
              : phase === "connected"
                ? "Connected"
                : "Starting call…";
  if (phase === "connected" && connectedAtMs !== null) return `${base} · ${formatDuration(nowMs - connectedAtMs)}`;
  return base;
}

export function formatDuration(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

// Only JPEG data URLs below 200000 characters are taken as thumbnails.
export function acceptThumbnail(value: unknown): string | null {
  return typeof value === "string" && value.startsWith("data:image/jpeg;base64,") && value.length < 200000
    ? value
    : null;
}

// The media grant is used only for wss, or ws to the loopback host.
export function allowedMediaUrl(url: string): boolean {
  try {
    const u = new URL(url);
    if (u.protocol === "wss:") return true;
    return u.protocol === "ws:" && (u.hostname === "127.0.0.1" || u.hostname === "localhost" || u.hostname === "[::1]");
  } catch {
    return false;
  }
}

/** The cloud's snake_case form of a record, as windows hand calls to each other. */
export function callToWire(call: CallRecord): Record<string, unknown> {
  return {
    id: call.id,
    revision: call.revision,
    conversation_id: call.conversationId,
    kind: call.kind,
    state: call.state,
    created_by_account_id: call.createdByAccountId,
    created_at: call.createdAt,
    answered_at: call.answeredAt,
    ended_at: call.endedAt,
    participants: call.participants.map((p) => ({
      account_id: p.accountId,
      display_name: p.displayName,
      avatar_url: p.avatarUrl,
      state: p.state,
      joined_at: p.joinedAt,
      left_at: p.leftAt,
    })),
  };
}

/** The first of these names another account chose that shows anything, as a call shows it: without the
 * characters that reorder or hide text; else "Tamsu user". */
export function callNameShown(...names: Array<string | null | undefined>): string {
  for (const name of names) {
    const shown = visibleText(name ?? "").trim();
    if (shown) return shown;
  }
  return "Tamsu user";
}

export function otherParticipant(call: CallRecord, accountId: string | null): CallParticipant | null {
  return call.participants.find((p) => p.accountId !== accountId) ?? null;
}

const ENTRY_KIND: Record<CallKind, string> = { voice: "Voice call", video: "Video call", meeting: "Video chat" };

/** The centred notice of a call entry in the transcript. */
export function callEntryText(entry: CallEntry): string {
  const kind = ENTRY_KIND[entry.kind];
  switch (entry.outcome) {
    case "ringing":
      return `${kind} started`;
    case "completed":
      return entry.durationSeconds !== null ? `${kind} · ${formatDuration(entry.durationSeconds * 1000)}` : kind;
    case "canceled":
      return `Canceled ${kind.toLowerCase()}`;
    case "missed":
      return `Missed ${kind.toLowerCase()}`;
    default:
      return `${kind} ended`;
  }
}

/** The call entry of a transcript row, read from its message kind when the row has none yet. */
export function rowCallEntry(row: {
  messageKind?: string;
  callEntry?: CallEntry;
  text: string;
  isOwnMessage?: boolean;
}): CallEntry | null {
  return row.callEntry ?? (row.messageKind ? readCallEntry(row.messageKind, null, row.text, !!row.isOwnMessage) : null);
}

/** Rows without the start entries of calls that also have an end entry. */
export function withoutEndedCallStarts<
  T extends { messageKind?: string; callEntry?: CallEntry; text: string; isOwnMessage?: boolean },
>(rows: T[]): T[] {
  const ended = new Set<string>();
  for (const row of rows) {
    const entry = rowCallEntry(row);
    if (entry?.event === "ended") ended.add(entry.callId);
  }
  if (!ended.size) return rows;
  return rows.filter((row) => {
    const entry = rowCallEntry(row);
    return !(entry?.event === "started" && ended.has(entry.callId));
  });
}
