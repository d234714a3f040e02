// What this device has mirrored of its own-agent conversations, per account
// in local storage: the sync ledger, the sessions to recover, and the
// first-pass baseline with its cutoff.

export interface LedgerAttachment {
  attachmentId: string;
  name: string;
  kind: "image" | "file";
}

export interface LedgerEntry {
  cloudMessageId: string | null;
  syncedAtMs: number;
  skippedLocalBackfill?: true;
  uploadedAttachments?: LedgerAttachment[];
}

export type Ledger = Record<string, LedgerEntry>;

export const ledgerKey = (accountId: string) => `tamsu.cloud.selfAgentSync.chat:${accountId}`;
const LEGACY_LEDGER = (accountId: string) => `tamsu.cloud.selfAgentSync.v2:${accountId}`;
export const recoveryKey = (accountId: string) => `tamsu.cloud.selfAgentRecovery:${accountId}`;
const LEGACY_RECOVERY = (accountId: string) => `tamsu.cloud.selfAgentV2Recovery.v1:${accountId}`;
export const baselineKey = (accountId: string) => `tamsu.cloud.selfAgentForwardBaseline.v1:${accountId}`;
export const cutoffKey = (accountId: string) => `tamsu.cloud.selfAgentForwardCutoff.v1:${accountId}`;

export const ledgerKeys = {
  message: (localId: string) => localId,
  processing: (localId: string) => `processing:${localId}`,
  queuedCancelled: (localId: string) => `queued-cancelled:${localId}`,
  attachments: (localId: string) => `attachments:${localId}`,
  imageBackfill: (localId: string) => `image-backfill:${localId}`,
  agentIdentity: (sessionId: string) => `agent-identity:${sessionId}`,
};

function readAttachments(v: unknown): LedgerAttachment[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter(
      (a): a is LedgerAttachment =>
        !!a &&
        typeof a === "object" &&
        typeof a.attachmentId === "string" &&
        !!a.attachmentId &&
        typeof a.name === "string" &&
        (a.kind === "image" || a.kind === "file"),
    )
    .map((a) => ({ attachmentId: a.attachmentId, name: a.name, kind: a.kind }));
}

export function readLedgerEntry(v: unknown): LedgerEntry | null {
  if (!v || typeof v !== "object") return null;
  const e = v as Record<string, unknown>;
  if (typeof e.syncedAtMs !== "number" || !Number.isFinite(e.syncedAtMs)) return null;
  const cloudMessageId = typeof e.cloudMessageId === "string" && e.cloudMessageId ? e.cloudMessageId : null;
  const uploaded = readAttachments(e.uploadedAttachments);
  const skipped = e.skippedLocalBackfill === true;
  if (!cloudMessageId && !skipped && uploaded.length === 0) return null;
  const out: LedgerEntry = { cloudMessageId, syncedAtMs: e.syncedAtMs };
  if (skipped) out.skippedLocalBackfill = true;
  if (uploaded.length) out.uploadedAttachments = uploaded;
  return out;
}

function parse(raw: string | null): unknown {
  try {
    return raw ? JSON.parse(raw) : null;
  } catch {
    return null;
  }
}

function safeSet(key: string, value: string | null) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // the next pass rebuilds what is missing
  }
}

export function loadLedger(accountId: string): Ledger {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(ledgerKey(accountId));
    if (raw === null) {
      const legacy = localStorage.getItem(LEGACY_LEDGER(accountId));
      if (legacy !== null) {
        raw = legacy;
        localStorage.setItem(ledgerKey(accountId), legacy);
        localStorage.removeItem(LEGACY_LEDGER(accountId));
      }
    }
  } catch {
    return {};
  }
  const value = parse(raw);
  const out: Ledger = {};
  if (!value || typeof value !== "object" || Array.isArray(value)) return out;
  for (const [key, entry] of Object.entries(value)) {
    const e = readLedgerEntry(entry);
    if (e) out[key] = e;
  }
  return out;
}

export function saveLedger(accountId: string, ledger: Ledger) {
  safeSet(ledgerKey(accountId), JSON.stringify(ledger));
}

export function loadRecoverySet(accountId: string): string[] {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(recoveryKey(accountId));
    if (raw === null) {
      raw = localStorage.getItem(LEGACY_RECOVERY(accountId));
      if (raw !== null) localStorage.removeItem(LEGACY_RECOVERY(accountId));
    }
  } catch {
    return [];
  }
  const value = parse(raw);
  return Array.isArray(value)
    ? [...new Set(value.filter((x): x is string => typeof x === "string" && !!x))].sort()
    : [];
}

export function saveRecoverySet(accountId: string, ids: Iterable<string>) {
  const sorted = [...new Set(ids)].sort();
  safeSet(recoveryKey(accountId), sorted.length ? JSON.stringify(sorted) : null);
}

export function hasBaseline(accountId: string): boolean {
  try {
    return localStorage.getItem(baselineKey(accountId)) === "1";
  } catch {
    return false;
  }
}

export function markBaseline(accountId: string, nowMs: number) {
  safeSet(baselineKey(accountId), "1");
  safeSet(cutoffKey(accountId), String(nowMs));
}

// The cutoff, set to now when missing.
export function forwardCutoff(accountId: string, nowMs: number): number {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(cutoffKey(accountId));
  } catch {
    return nowMs;
  }
  const n = raw === null ? NaN : Number(raw);
  if (Number.isFinite(n)) return n;
  safeSet(cutoffKey(accountId), String(nowMs));
  return nowMs;
}
