// The group outbox as data: entries with their recipients by state, the
// retry ladder, the merge of two stored copies and the derived delivery
// status. Everything here is pure; the store in outbox.ts persists it.

export type Json = Record<string, unknown>;

export interface PendingAttachment {
  id: string;
  path: string;
  name: string;
  kind: "image" | "file";
  subtype?: "sticker";
  formatLabel?: string | null;
  mimeType?: string | null;
  previewUrl?: string | null;
  sizeBytes?: number | null;
  widthPixels?: number | null;
  heightPixels?: number | null;
  livePhotoFiles?: Json | null;
}

export interface OutboxEntry {
  canonicalMessageId: string;
  sessionId: string;
  envelope: string;
  awaitingCanonicalAck: boolean;
  trackCanonicalDelivery: boolean;
  attachments: Json[];
  pendingAttachments: PendingAttachment[];
  payloadVersion: number;
  deliveryGeneration: number;
  clientCreatedAt: string;
  pendingRecipientIds: string[];
  deliveredRecipientIds: string[];
  exhaustedRecipientIds: string[];
  attemptsByRecipientId: Record<string, number>;
  nextAttemptAtMs: number;
}

export interface OutboxState {
  version: 1;
  entries: OutboxEntry[];
  completedCanonicalMessageIds: string[];
}

export const MAX_ATTEMPTS = 6;
export const COMPLETED_LIMIT = 1000;
// The end-to-end bundle climbs the same ladder fifty times faster, so that a
// window flow sees an entry fail six times in about a second. The mode is
// fixed when a bundle is built: the release bundle holds only its own ladder.
const LADDER = import.meta.env.MODE === "e2e" ? [20, 40, 100, 300, 600] : [1000, 2000, 5000, 15000, 30000];

export const emptyOutboxState = (): OutboxState => ({ version: 1, entries: [], completedCanonicalMessageIds: [] });

// The wait after a recipient's n-th failed attempt (n at least 1).
export function retryDelayMs(attempts: number): number {
  return LADDER[Math.min(Math.max(attempts, 1), LADDER.length) - 1];
}

const text = (v: unknown): string => (typeof v === "string" ? v.trim() : "");
const whole = (v: unknown, fallback = 0) =>
  typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.trunc(v) : fallback;

function ids(value: unknown): string[] {
  const out: string[] = [];
  if (!Array.isArray(value)) return out;
  for (const v of value) {
    const id = text(v);
    if (id && !out.includes(id)) out.push(id);
  }
  return out;
}

function readPending(value: unknown, index: number): PendingAttachment | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Json;
  const path = text(v.path);
  const kind = v.kind === "image" || v.kind === "file" ? v.kind : null;
  if (!path || !kind) return null;
  const preview = typeof v.previewUrl === "string" && /^data:image\//i.test(v.previewUrl) ? v.previewUrl : null;
  const out: PendingAttachment = {
    id: text(v.id) || `pending-attachment:${index}:${path}`,
    path,
    name: text(v.name) || path.split("/").pop() || path,
    kind,
    formatLabel: typeof v.formatLabel === "string" ? v.formatLabel : null,
    mimeType: typeof v.mimeType === "string" ? v.mimeType : null,
    previewUrl: preview,
    sizeBytes: typeof v.sizeBytes === "number" && v.sizeBytes >= 0 ? v.sizeBytes : null,
    widthPixels: typeof v.widthPixels === "number" ? v.widthPixels : null,
    heightPixels: typeof v.heightPixels === "number" ? v.heightPixels : null,
    livePhotoFiles: v.livePhotoFiles && typeof v.livePhotoFiles === "object" ? (v.livePhotoFiles as Json) : null,
  };
  if (kind === "image" && v.subtype === "sticker") out.subtype = "sticker";
  return out;
}

// Recipient lists made disjoint (delivered over exhausted over pending) and
// the acknowledgement flag kept only where it can hold.
function settle(entry: OutboxEntry): OutboxEntry {
  const delivered = entry.deliveredRecipientIds;
  const exhausted = entry.exhaustedRecipientIds.filter((id) => !delivered.includes(id));
  const pending = entry.pendingRecipientIds.filter((id) => !delivered.includes(id) && !exhausted.includes(id));
  const attempts: Record<string, number> = {};
  for (const [id, n] of Object.entries(entry.attemptsByRecipientId)) {
    if (pending.includes(id) || exhausted.includes(id)) attempts[id] = Math.min(MAX_ATTEMPTS, whole(n));
  }
  const awaiting = entry.awaitingCanonicalAck && pending.length === 0 && exhausted.length === 0 && delivered.length > 0;
  return {
    ...entry,
    pendingRecipientIds: pending,
    exhaustedRecipientIds: exhausted,
    attemptsByRecipientId: attempts,
    awaitingCanonicalAck: awaiting,
  };
}

export function readOutboxEntry(value: unknown): OutboxEntry | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Json;
  const canonicalMessageId = text(v.canonicalMessageId);
  const sessionId = text(v.sessionId);
  const envelope = typeof v.envelope === "string" ? v.envelope : "";
  if (!canonicalMessageId || !sessionId || !envelope) return null;
  const pendingRecipientIds = ids(v.pendingRecipientIds);
  const deliveredRecipientIds = ids(v.deliveredRecipientIds);
  const exhaustedRecipientIds = ids(v.exhaustedRecipientIds);
  if (pendingRecipientIds.length + deliveredRecipientIds.length + exhaustedRecipientIds.length === 0) return null;
  const attempts: Record<string, number> = {};
  if (v.attemptsByRecipientId && typeof v.attemptsByRecipientId === "object") {
    for (const [id, n] of Object.entries(v.attemptsByRecipientId as Json)) attempts[id] = whole(n);
  }
  const pendingAttachments = Array.isArray(v.pendingAttachments)
    ? v.pendingAttachments.map(readPending).filter((p): p is PendingAttachment => p !== null)
    : [];
  return settle({
    canonicalMessageId,
    sessionId,
    envelope,
    awaitingCanonicalAck: v.awaitingCanonicalAck === true,
    trackCanonicalDelivery: v.trackCanonicalDelivery !== false,
    attachments: Array.isArray(v.attachments)
      ? (v.attachments.filter((a) => a && typeof a === "object") as Json[])
      : [],
    pendingAttachments,
    payloadVersion: whole(v.payloadVersion, 1),
    deliveryGeneration: whole(v.deliveryGeneration, 0),
    clientCreatedAt: typeof v.clientCreatedAt === "string" ? v.clientCreatedAt : new Date(0).toISOString(),
    pendingRecipientIds,
    deliveredRecipientIds,
    exhaustedRecipientIds,
    attemptsByRecipientId: attempts,
    nextAttemptAtMs: whole(v.nextAttemptAtMs),
  });
}

export function readOutboxState(value: unknown): OutboxState {
  if (!value || typeof value !== "object") return emptyOutboxState();
  const v = value as Json;
  const completed = ids(v.completedCanonicalMessageIds);
  const done = new Set(completed);
  const entries: OutboxEntry[] = [];
  const taken = new Set<string>();
  for (const raw of Array.isArray(v.entries) ? v.entries : []) {
    const e = readOutboxEntry(raw);
    if (!e || done.has(e.canonicalMessageId) || taken.has(e.canonicalMessageId)) continue;
    taken.add(e.canonicalMessageId);
    entries.push(e);
  }
  return { version: 1, entries, completedCanonicalMessageIds: trimCompleted(completed, taken) };
}

// The last `COMPLETED_LIMIT` ids, forgetting the oldest first but keeping
// ids that still name an entry somewhere (so it cannot come back).
export function trimCompleted(completed: string[], withEntries: Set<string>): string[] {
  if (completed.length <= COMPLETED_LIMIT) return completed;
  let excess = completed.length - COMPLETED_LIMIT;
  const drop = new Set<number>();
  for (let i = 0; i < completed.length && excess > 0; i += 1) {
    if (!withEntries.has(completed[i])) {
      drop.add(i);
      excess -= 1;
    }
  }
  for (let i = 0; i < completed.length && excess > 0; i += 1) {
    if (!drop.has(i)) {
      drop.add(i);
      excess -= 1;
    }
  }
  return completed.filter((_, i) => !drop.has(i));
}

export type DeliveryStatus = {
  status: "failed" | "delivered" | "sending";
  deliveryState: "failed" | "partial" | "delivered" | "sending";
  deliveredRecipientIds: string[];
  pendingRecipientIds: string[];
  exhaustedRecipientIds: string[];
};

export function deliveryStatus(e: OutboxEntry): DeliveryStatus {
  const delivered = e.deliveredRecipientIds.length > 0;
  const pending = e.pendingRecipientIds.length > 0;
  const exhausted = e.exhaustedRecipientIds.length > 0;
  const status = !delivered && !pending && exhausted ? "failed" : delivered ? "delivered" : "sending";
  const deliveryState =
    status === "failed" ? "failed" : delivered ? (pending || exhausted ? "partial" : "delivered") : "sending";
  return {
    status,
    deliveryState,
    deliveredRecipientIds: [...e.deliveredRecipientIds],
    pendingRecipientIds: [...e.pendingRecipientIds],
    exhaustedRecipientIds: [...e.exhaustedRecipientIds],
  };
}

export const allRecipients = (e: OutboxEntry) => [
  ...e.deliveredRecipientIds,
  ...e.exhaustedRecipientIds,
  ...e.pendingRecipientIds,
];

// The outcome of one round of sends folded into the entry.
export function foldDeliveries(e: OutboxEntry, results: Map<string, boolean>, now: number): OutboxEntry {
  const delivered = [...e.deliveredRecipientIds];
  const exhausted = [...e.exhaustedRecipientIds];
  const pending: string[] = [];
  const attempts = { ...e.attemptsByRecipientId };
  for (const id of e.pendingRecipientIds) {
    const ok = results.get(id);
    if (ok === true) {
      delivered.push(id);
      delete attempts[id];
    } else if (ok === false) {
      attempts[id] = Math.min(MAX_ATTEMPTS, (attempts[id] ?? 0) + 1);
      if (attempts[id] >= MAX_ATTEMPTS) exhausted.push(id);
      else pending.push(id);
    } else {
      pending.push(id);
    }
  }
  const waits = pending.map((id) => retryDelayMs(attempts[id] ?? 1));
  return settle({
    ...e,
    deliveredRecipientIds: delivered,
    exhaustedRecipientIds: exhausted,
    pendingRecipientIds: pending,
    attemptsByRecipientId: attempts,
    awaitingCanonicalAck: pending.length === 0 && exhausted.length === 0 && delivered.length > 0,
    nextAttemptAtMs: waits.length ? now + Math.min(...waits) : 0,
  });
}

// A failed message retried by the user: everything not yet delivered starts
// over with a new delivery generation.
export function requeuedEntry(stored: OutboxEntry | null, fresh: OutboxEntry): OutboxEntry {
  if (!stored) return fresh;
  const recipients = allRecipients(fresh);
  const delivered = recipients.filter((id) => stored.deliveredRecipientIds.includes(id));
  return settle({
    ...fresh,
    deliveredRecipientIds: delivered,
    pendingRecipientIds: recipients.filter((id) => !delivered.includes(id)),
    exhaustedRecipientIds: [],
    attemptsByRecipientId: {},
    payloadVersion: Math.max(stored.payloadVersion, fresh.payloadVersion) + 1,
    deliveryGeneration: Math.max(stored.deliveryGeneration, fresh.deliveryGeneration) + 1,
    awaitingCanonicalAck: false,
    nextAttemptAtMs: 0,
  });
}

function mergeEntry(a: OutboxEntry, b: OutboxEntry): OutboxEntry {
  const payload =
    a.payloadVersion !== b.payloadVersion
      ? a.payloadVersion > b.payloadVersion
        ? a
        : b
      : a.pendingAttachments.length === 0 || b.pendingAttachments.length > 0
        ? a
        : b;
  const withPayload = {
    envelope: payload.envelope,
    attachments: payload.attachments,
    pendingAttachments: payload.pendingAttachments,
    payloadVersion: payload.payloadVersion,
  };
  if (a.deliveryGeneration !== b.deliveryGeneration) {
    const winner = a.deliveryGeneration > b.deliveryGeneration ? a : b;
    return settle({ ...winner, ...withPayload });
  }
  const union = (x: string[], y: string[]) => [...x, ...y.filter((id) => !x.includes(id))];
  const attempts: Record<string, number> = { ...a.attemptsByRecipientId };
  for (const [id, n] of Object.entries(b.attemptsByRecipientId)) attempts[id] = Math.max(attempts[id] ?? 0, n);
  return settle({
    ...a,
    ...withPayload,
    deliveredRecipientIds: union(a.deliveredRecipientIds, b.deliveredRecipientIds),
    exhaustedRecipientIds: union(a.exhaustedRecipientIds, b.exhaustedRecipientIds),
    pendingRecipientIds: union(a.pendingRecipientIds, b.pendingRecipientIds),
    attemptsByRecipientId: attempts,
    awaitingCanonicalAck: a.awaitingCanonicalAck || b.awaitingCanonicalAck,
    nextAttemptAtMs: Math.max(a.nextAttemptAtMs, b.nextAttemptAtMs),
  });
}

// Two stored copies (IndexedDB and the localStorage fallback) made one.
export function mergeOutboxStates(a: OutboxState, b: OutboxState): OutboxState {
  const completed = [
    ...a.completedCanonicalMessageIds,
    ...b.completedCanonicalMessageIds.filter((id) => !a.completedCanonicalMessageIds.includes(id)),
  ];
  const done = new Set(completed);
  const byId = new Map<string, OutboxEntry>();
  for (const e of [...a.entries, ...b.entries]) {
    const had = byId.get(e.canonicalMessageId);
    byId.set(e.canonicalMessageId, had ? mergeEntry(had, e) : e);
  }
  const named = new Set(byId.keys());
  return {
    version: 1,
    entries: [...byId.values()].filter((e) => !done.has(e.canonicalMessageId)),
    completedCanonicalMessageIds: trimCompleted(completed, named),
  };
}

export function isDue(e: OutboxEntry, now: number): boolean {
  return e.awaitingCanonicalAck || (e.pendingRecipientIds.length > 0 && e.nextAttemptAtMs <= now);
}

// When the outbox has work next: acknowledgements are retried each second.
export function nextWakeUpAtMs(state: OutboxState, now: number): number | null {
  let next: number | null = null;
  for (const e of state.entries) {
    const at = e.awaitingCanonicalAck ? now + 1000 : e.pendingRecipientIds.length > 0 ? e.nextAttemptAtMs : null;
    if (at !== null && (next === null || at < next)) next = at;
  }
  return next;
}
