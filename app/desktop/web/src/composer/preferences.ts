// Small per-user state the workspace keeps in local storage; unreadable values fall back to defaults and storage
// failures are ignored.
import { DRAFT_LOCAL_CHAT } from "../chats/conversation";

export const DRAFTS_KEY = "tamsu.composerDrafts.v1";
// The composer's attachments by conversation key; the earlier key held one list for the whole window.
export const ATTACHMENTS_KEY = "tamsu.chatComposerAttachments.v2";
const WINDOW_ATTACHMENTS_KEY = "tamsu.chatComposerAttachments.v1";
// Where a list of the earlier key goes: it names no conversation, so the window's new own chat, which
// reaches nobody else, takes it.
const UNATTRIBUTED_KEY = DRAFT_LOCAL_CHAT;
export const QUEUE_KEY = "tamsu.desktop.queuedDesktopMessages.v1";

const DRAFT_MAX_AGE_MS = 720 * 60 * 60 * 1000;
const DRAFTS_PER_SCOPE = 200;
export const DRAFT_WRITE_DELAY_MS = 300;

export interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function browserStore(): Store | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

function readJson(store: Store | null, key: string): unknown {
  try {
    const raw = store?.getItem(key);
    return raw ? JSON.parse(raw) : null;
  } catch {
    return null;
  }
}

function write(store: Store | null, key: string, value: unknown | null): void {
  try {
    if (value === null) store?.removeItem(key);
    else store?.setItem(key, JSON.stringify(value));
  } catch {
    // Storage may be full or refused; the in-memory state stays.
  }
}

export type DraftScope = "chat" | "project";

export interface DraftEntry {
  text: string;
  updatedAt: number;
}

export type Drafts = Record<DraftScope, Record<string, DraftEntry>>;

function cleanScope(raw: unknown, nowMs: number): Record<string, DraftEntry> {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return {};
  const entries = Object.entries(raw as Record<string, unknown>)
    .map(([key, value]) => [key, value as Partial<DraftEntry>] as const)
    .filter(
      ([, value]) =>
        value &&
        typeof value.text === "string" &&
        value.text !== "" &&
        typeof value.updatedAt === "number" &&
        Number.isFinite(value.updatedAt) &&
        nowMs - value.updatedAt <= DRAFT_MAX_AGE_MS,
    )
    .sort((a, b) => (b[1].updatedAt as number) - (a[1].updatedAt as number))
    .slice(0, DRAFTS_PER_SCOPE);
  return Object.fromEntries(
    entries.map(([key, value]) => [key, { text: value.text as string, updatedAt: value.updatedAt as number }]),
  );
}

export function readDrafts(store: Store | null, nowMs: number): Drafts {
  const raw = readJson(store, DRAFTS_KEY) as Record<string, unknown> | null;
  return { chat: cleanScope(raw?.chat, nowMs), project: cleanScope(raw?.project, nowMs) };
}

export function writeDrafts(store: Store | null, drafts: Drafts, nowMs: number): void {
  const cleaned: Drafts = { chat: cleanScope(drafts.chat, nowMs), project: cleanScope(drafts.project, nowMs) };
  const empty = Object.keys(cleaned.chat).length === 0 && Object.keys(cleaned.project).length === 0;
  write(store, DRAFTS_KEY, empty ? null : cleaned);
}

export function setDraft(drafts: Drafts, scope: DraftScope, key: string, text: string, nowMs: number): Drafts {
  const next = { ...drafts[scope] };
  if (text) next[key] = { text, updatedAt: nowMs };
  else delete next[key];
  return { ...drafts, [scope]: next };
}

/** Writes drafts at most once per 300 ms, the last value winning. */
export class DraftWriter {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pending: Drafts | null = null;

  constructor(
    private readonly store: Store | null,
    private readonly now: () => number = Date.now,
  ) {}

  schedule(drafts: Drafts): void {
    this.pending = drafts;
    if (this.timer) return;
    this.timer = setTimeout(() => this.flush(), DRAFT_WRITE_DELAY_MS);
  }

  flush(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.pending) writeDrafts(this.store, this.pending, this.now());
    this.pending = null;
  }
}

export interface StoredAttachment {
  id: string;
  name: string;
  path: string;
  kind: "image" | "file";
  formatLabel?: string;
  mimeType?: string;
  sizeBytes?: number;
  widthPixels?: number;
  heightPixels?: number;
  subtype?: "sticker" | null;
  livePhotoFiles?: unknown;
  previewUrl?: string;
}

export type ComposerAttachments = Record<string, StoredAttachment[]>;

/** The composer's attachments of every conversation that has some, by conversation key. */
export function readComposerAttachments(store: Store | null): ComposerAttachments {
  const raw = readJson(store, ATTACHMENTS_KEY) as { byConversation?: unknown } | null;
  const out: ComposerAttachments = {};
  if (raw && typeof raw.byConversation === "object" && raw.byConversation && !Array.isArray(raw.byConversation)) {
    for (const [key, list] of Object.entries(raw.byConversation as Record<string, unknown>)) {
      const kept = validAttachments(list);
      if (key && kept.length) out[key] = kept;
    }
  }
  const earlier = validAttachments(readJson(store, WINDOW_ATTACHMENTS_KEY));
  if (earlier.length) {
    out[UNATTRIBUTED_KEY] = [
      ...(out[UNATTRIBUTED_KEY] ?? []),
      ...earlier.filter((a) => !out[UNATTRIBUTED_KEY]?.some((b) => b.id === a.id)),
    ];
    writeComposerAttachments(store, out);
  }
  return out;
}

function validAttachments(raw: unknown): StoredAttachment[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (item): item is StoredAttachment =>
      item &&
      typeof item === "object" &&
      typeof item.id === "string" &&
      item.id !== "" &&
      typeof item.name === "string" &&
      item.name !== "" &&
      typeof item.path === "string" &&
      item.path !== "" &&
      (item.kind === "image" || item.kind === "file"),
  );
}

export function writeComposerAttachments(store: Store | null, attachments: ComposerAttachments): void {
  const kept = Object.fromEntries(Object.entries(attachments).filter(([, list]) => list.length > 0));
  write(store, ATTACHMENTS_KEY, Object.keys(kept).length ? { byConversation: kept } : null);
  write(store, WINDOW_ATTACHMENTS_KEY, null);
}

export function readQueues<T>(store: Store | null): Record<string, T[]> {
  const raw = readJson(store, QUEUE_KEY);
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return {};
  const out: Record<string, T[]> = {};
  for (const [session, list] of Object.entries(raw as Record<string, unknown>)) {
    if (Array.isArray(list) && list.length) out[session] = list as T[];
  }
  return out;
}

export function writeQueues<T>(store: Store | null, queues: Record<string, T[]>): void {
  const kept = Object.fromEntries(Object.entries(queues).filter(([, list]) => list.length > 0));
  write(store, QUEUE_KEY, Object.keys(kept).length ? kept : null);
}
