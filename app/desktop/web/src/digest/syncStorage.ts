// Per-account sync state that outlives the page: preferences, the baseline
// of the last agreement and this installation's id. Storage failures fall
// back to defaults and skipped writes.
import type { SyncBaseline } from "./syncPlan";

export interface CalendarSyncPreferences {
  excludedCalendarIds: string[];
  targetCalendarId: string | null;
  outbound: boolean;
}

export const SYNC_PREFERENCES_EVENT = "tamsu:digest-calendar-sync-preferences";

const PREFERENCES_KEY = "tamsu.digest.calendarSync.preferences:";
const BASELINE_KEY = "tamsu.digest.calendarSync.baseline:";
const INSTALLATION_KEY = "tamsu.digest.calendarSync.installation:";

function readJson(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function writeText(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage full or unavailable: the value lives for this run only.
  }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === "object" && !Array.isArray(value);
}

export function readSyncPreferences(accountId: string): CalendarSyncPreferences {
  const raw = readJson(PREFERENCES_KEY + accountId);
  const stored = isPlainObject(raw) ? raw : {};
  const excluded = stored.excludedCalendarIds;
  return {
    excludedCalendarIds: Array.isArray(excluded) && excluded.every((id) => typeof id === "string") ? excluded : [],
    targetCalendarId: typeof stored.targetCalendarId === "string" ? stored.targetCalendarId : null,
    outbound: typeof stored.outbound === "boolean" ? stored.outbound : true,
  };
}

export function requestCalendarSync(accountId: string) {
  window.dispatchEvent(new CustomEvent(SYNC_PREFERENCES_EVENT, { detail: { accountId } }));
}

export function writeSyncPreferences(accountId: string, preferences: CalendarSyncPreferences) {
  writeText(PREFERENCES_KEY + accountId, JSON.stringify(preferences));
  requestCalendarSync(accountId);
}

export function readSyncBaseline(accountId: string): SyncBaseline {
  const raw = readJson(BASELINE_KEY + accountId);
  return isPlainObject(raw) ? (raw as SyncBaseline) : {};
}

export function writeSyncBaseline(accountId: string, baseline: SyncBaseline) {
  writeText(BASELINE_KEY + accountId, JSON.stringify(baseline));
}

// Same for every window: a memo of the installation ids in the page's storage.
const installations = new Map<string, string>();

function randomId(): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  } catch {
    // Fall through to the time-based id.
  }
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export function installationIdFor(accountId: string): string {
  const key = INSTALLATION_KEY + accountId;
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(key);
  } catch {
    stored = null;
  }
  if (stored) return stored;
  const known = installations.get(accountId);
  if (known) return known;
  const id = randomId();
  installations.set(accountId, id);
  writeText(key, id);
  return id;
}
