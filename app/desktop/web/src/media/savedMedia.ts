// The saved stickers and GIFs of an account in local storage: read with
// the one-time copy of an older list, validated, newest first; an item with
// the same path replaces the earlier one.
export interface SavedMediaItem {
  id: string;
  kind: "sticker" | "gif";
  name: string;
  path: string;
  mimeType: string;
  sizeBytes: number | null;
  createdAtMs: number;
  width: number | null;
  height: number | null;
  cloudItemId: string | null;
  attachmentId: string | null;
}

export const LIBRARY_KEY = "tamsu.expressiveMediaLibrary.v1";
export const MIGRATED_KEY = "tamsu.expressiveMediaLibrary.migratedAccount.v1";

type Store = Pick<Storage, "getItem" | "setItem"> & { key?: (i: number) => string | null; length?: number };

export const libraryKey = (accountId: string | null) =>
  accountId ? `${LIBRARY_KEY}.${encodeURIComponent(accountId)}` : LIBRARY_KEY;

const text = (v: unknown) => (typeof v === "string" && v ? v : null);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

function readItem(raw: unknown): SavedMediaItem | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  const kind = r.kind === "sticker" || r.kind === "gif" ? r.kind : null;
  const id = text(r.id);
  const name = text(r.name);
  const path = text(r.path);
  const mimeType = text(r.mimeType);
  if (!kind || !id || !name || !path || !mimeType) return null;
  return {
    id,
    kind,
    name,
    path,
    mimeType,
    sizeBytes: num(r.sizeBytes),
    createdAtMs: num(r.createdAtMs) ?? 0,
    width: num(r.width),
    height: num(r.height),
    cloudItemId: text(r.cloudItemId),
    attachmentId: text(r.attachmentId),
  };
}

function readList(store: Store, key: string): SavedMediaItem[] | null {
  let raw: unknown;
  try {
    const value = store.getItem(key);
    if (value === null) return null;
    raw = JSON.parse(value);
  } catch {
    return [];
  }
  return Array.isArray(raw) ? raw.map(readItem).filter((i): i is SavedMediaItem => i !== null) : [];
}

/** The account's list, newest first; the first account to read it takes over an older bare list once. */
export function readLibrary(store: Store, accountId: string | null): SavedMediaItem[] {
  let list = readList(store, libraryKey(accountId));
  if (list === null && accountId && !store.getItem(MIGRATED_KEY)) {
    const bare = readList(store, LIBRARY_KEY);
    if (bare?.length) {
      list = bare;
      writeLibrary(store, accountId, bare);
    }
    try {
      store.setItem(MIGRATED_KEY, accountId);
    } catch {
      // the copy is tried again next time
    }
  }
  return [...(list ?? [])].sort((a, b) => b.createdAtMs - a.createdAtMs);
}

export function writeLibrary(store: Store, accountId: string | null, items: readonly SavedMediaItem[]) {
  try {
    store.setItem(libraryKey(accountId), JSON.stringify(items));
  } catch {
    // a full storage keeps the earlier list
  }
}

/** Puts the item first; an item with the same path goes. */
export function addToLibrary(store: Store, accountId: string | null, item: SavedMediaItem): SavedMediaItem[] {
  const next = [item, ...readLibrary(store, accountId).filter((i) => i.path !== item.path)];
  writeLibrary(store, accountId, next);
  return next;
}

/** Whether an image is one of the saved stickers or GIFs of any account here (same name and type, any case, and size). */
export function matchesSavedMedia(
  store: Store,
  a: { name?: string | null; mimeType?: string | null; sizeBytes?: number | null },
): boolean {
  if (!a.name || !a.mimeType || typeof a.sizeBytes !== "number") return false;
  const keys: string[] = [];
  const count = store.length ?? 0;
  for (let i = 0; i < count; i += 1) {
    const key = store.key?.(i);
    if (key && (key === LIBRARY_KEY || key.startsWith(`${LIBRARY_KEY}.`))) keys.push(key);
  }
  const name = a.name.toLowerCase();
  const type = a.mimeType.toLowerCase();
  return keys.some((key) =>
    (readList(store, key) ?? []).some(
      (i) => i.name.toLowerCase() === name && i.mimeType.toLowerCase() === type && i.sizeBytes === a.sizeBytes,
    ),
  );
}
