// The cloud copy of an account's saved stickers and GIFs: one run at a time
// per account (a run asked for meanwhile runs once more afterwards). A run
// drops local items whose cloud item is gone, uploads the local items the
// cloud lacks and fetches the cloud items this device does not hold; a
// single item that fails is skipped. Deleting goes to the cloud first.
import { readLibrary, writeLibrary, type SavedMediaItem } from "./savedMedia";

type Json = Record<string, unknown>;

export interface CloudSavedMedia {
  id: string;
  kind: "sticker" | "gif";
  name: string;
  mimeType: string;
  attachmentId: string;
  sizeBytes: number | null;
  width: number | null;
  height: number | null;
  createdAtMs: number | null;
}

export interface SavedMediaSession {
  token: string;
  accountId: string;
}

export interface LibrarySyncDeps {
  storage: Parameters<typeof readLibrary>[0];
  list: (token: string) => Promise<unknown[]>;
  save: (token: string, item: Json) => Promise<unknown>;
  remove: (token: string, cloudItemId: string) => Promise<void>;
  // The item's file as a cloud attachment of the account; resolves to its attachment id.
  upload: (session: SavedMediaSession, item: SavedMediaItem) => Promise<string>;
  // A cloud item's file kept on this device; resolves to its local path.
  fetch: (token: string, item: CloudSavedMedia) => Promise<string>;
  now: () => number;
  warn?: (message: string, cause: unknown) => void;
}

const text = (v: unknown) => (typeof v === "string" && v.trim() ? v : null);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function readCloudSavedMedia(raw: unknown): CloudSavedMedia | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Json;
  const kind = r.kind === "sticker" || r.kind === "gif" ? r.kind : null;
  const id = text(r.id) ?? text(r.itemId);
  const name = text(r.name);
  const attachmentId = text(r.attachmentId);
  if (!kind || !id || !name || !attachmentId) return null;
  const created = text(r.createdAt);
  return {
    id,
    kind,
    name,
    mimeType: text(r.mimeType) ?? (kind === "gif" ? "image/gif" : "image/png"),
    attachmentId,
    sizeBytes: num(r.sizeBytes),
    width: num(r.width),
    height: num(r.height),
    createdAtMs: num(r.createdAtMs) ?? (created && Number.isFinite(Date.parse(created)) ? Date.parse(created) : null),
  };
}

/** Applies one change to the stored list as it is now (an item added meanwhile stays). */
function change(deps: LibrarySyncDeps, accountId: string, edit: (items: SavedMediaItem[]) => SavedMediaItem[]) {
  writeLibrary(deps.storage, accountId, edit(readLibrary(deps.storage, accountId)));
}

async function runOnce(session: SavedMediaSession, deps: LibrarySyncDeps): Promise<void> {
  const warn = deps.warn ?? ((message, cause) => console.warn(message, cause instanceof Error ? cause.message : cause));
  const cloud = (await deps.list(session.token))
    .map(readCloudSavedMedia)
    .filter((i): i is CloudSavedMedia => i !== null);
  const cloudIds = new Set(cloud.map((i) => i.id));
  change(deps, session.accountId, (items) => items.filter((i) => !i.cloudItemId || cloudIds.has(i.cloudItemId)));
  for (const item of readLibrary(deps.storage, session.accountId).filter((i) => !i.cloudItemId)) {
    try {
      const attachmentId = await deps.upload(session, item);
      const saved = readCloudSavedMedia(
        await deps.save(session.token, {
          attachmentId,
          kind: item.kind,
          name: item.name,
          mimeType: item.mimeType,
          sizeBytes: item.sizeBytes,
          width: item.width,
          height: item.height,
        }),
      );
      if (!saved) throw new Error("Could not synchronize this saved media.");
      cloudIds.add(saved.id);
      change(deps, session.accountId, (items) =>
        items.map((i) => (i.id === item.id ? { ...i, cloudItemId: saved.id, attachmentId } : i)),
      );
    } catch (error) {
      warn("[saved-media] upload failed", error);
    }
  }
  const held = new Set(readLibrary(deps.storage, session.accountId).map((i) => i.cloudItemId));
  for (const item of cloud.filter((i) => !held.has(i.id))) {
    try {
      const path = await deps.fetch(session.token, item);
      const local: SavedMediaItem = {
        id: `${item.kind}:${path}`,
        kind: item.kind,
        name: item.name,
        path,
        mimeType: item.mimeType,
        sizeBytes: item.sizeBytes,
        createdAtMs: item.createdAtMs ?? deps.now(),
        width: item.width,
        height: item.height,
        cloudItemId: item.id,
        attachmentId: item.attachmentId,
      };
      change(deps, session.accountId, (items) =>
        items.some((i) => i.cloudItemId === item.id) ? items : [...items.filter((i) => i.path !== path), local],
      );
    } catch (error) {
      warn("[saved-media] download failed", error);
    }
  }
}

// Same for every window: the library is the account's in the page's storage: one run of it at a time.
const runs = new Map<string, { running: Promise<void>; again: boolean }>();

/** Synchronises the account's library; resolves when no run of it is left. */
export function syncLibrary(session: SavedMediaSession, deps: LibrarySyncDeps): Promise<void> {
  const current = runs.get(session.accountId);
  if (current) {
    current.again = true;
    return current.running;
  }
  const entry = { running: Promise.resolve(), again: false };
  entry.running = (async () => {
    try {
      do {
        entry.again = false;
        await runOnce(session, deps);
      } while (entry.again);
    } finally {
      runs.delete(session.accountId);
    }
  })();
  runs.set(session.accountId, entry);
  return entry.running;
}

/** Deletes an item: in the cloud first when it has a copy there, then here. */
export async function deleteSavedMedia(
  item: SavedMediaItem,
  accountId: string | null,
  session: SavedMediaSession | null,
  deps: Pick<LibrarySyncDeps, "storage" | "remove">,
): Promise<SavedMediaItem[]> {
  if (item.cloudItemId) {
    if (!session?.token || (accountId && session.accountId !== accountId))
      throw new Error("Sign in again before deleting this saved media.");
    try {
      await deps.remove(session.token, item.cloudItemId);
    } catch {
      throw new Error("Unable to delete that media.");
    }
  }
  const next = readLibrary(deps.storage, accountId).filter((i) => i.id !== item.id);
  writeLibrary(deps.storage, accountId, next);
  return next;
}
