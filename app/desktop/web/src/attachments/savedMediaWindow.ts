// The saved stickers and GIFs in this window: the cloud routes, the upload
// and download of their files, image decoding and WebP encoding in the page,
// and the notice that tells open pickers the list changed.
import { byteList, desktopCommand } from "../bridge/commands";
import { cloudSessionStore } from "../cloud/sessionStore";
import { type AttachmentTables, prepareForCloud } from "./windowUploads";
import { peopleClient } from "../people/peopleStores";
import { scaledSize } from "../media/previewImage";
import type { RowAttachment } from "../transcript/types";
import type { SavedMediaItem } from "../media/savedMedia";
import type { Signal } from "../shared/store";
import { addSavedMedia, type AddMediaDeps, type DecodedImage } from "../media/savedMediaAdd";
import type { SavedMediaPorts } from "../media/SavedMediaPanel";
import { deleteSavedMedia, syncLibrary, type LibrarySyncDeps, type SavedMediaSession } from "../media/savedMediaSync";

const storeFile = async (name: string, bytes: Uint8Array) =>
  (await desktopCommand<{ path: string }>("desktop_chat_store_attachment", { name, data: byteList(bytes) })).path;

export const readLocalFile = async (path: string) =>
  new Uint8Array(await desktopCommand<number[]>("desktop_chat_read_attachment", { path }));

export function windowLibraryDeps(tables: AttachmentTables): LibrarySyncDeps {
  const client = peopleClient();
  return {
    storage: localStorage,
    list: (token) => client.expressiveMedia(token),
    save: (token, item) => client.saveExpressiveMedia(token, item),
    remove: (token, id) => client.deleteExpressiveMedia(token, id),
    upload: async (session, item) => {
      const [prepared] = await prepareForCloud(
        tables,
        client,
        session.token,
        [
          {
            id: item.id,
            name: item.name,
            kind: "image",
            path: item.path,
            mimeType: item.mimeType,
            sizeBytes: item.sizeBytes,
            widthPixels: item.width,
            heightPixels: item.height,
          },
        ],
        session.accountId,
      );
      if (!prepared?.attachmentId) throw new Error("Could not synchronize this saved media.");
      return prepared.attachmentId;
    },
    fetch: async (token, item) =>
      storeFile(
        item.name,
        new Uint8Array(await (await client.attachmentContent(token, item.attachmentId, false)).arrayBuffer()),
      ),
    now: () => Date.now(),
  };
}

export async function windowSavedMediaSession(): Promise<SavedMediaSession | null> {
  const session = await cloudSessionStore.load().catch(() => null);
  return session?.token && session.accountId ? { token: session.token, accountId: session.accountId } : null;
}

/** Starts the account's library sync; open pickers hear when it is done. */
export function startLibrarySync(
  tables: AttachmentTables,
  accountId: string | null,
  changed: Signal<[accountId: string | null]>,
): Promise<void> {
  return windowSavedMediaSession()
    .then((session) =>
      session && (!accountId || session.accountId === accountId)
        ? syncLibrary(session, windowLibraryDeps(tables))
        : undefined,
    )
    .catch((error) => console.warn("[saved-media] sync failed", error instanceof Error ? error.message : error))
    .finally(() => changed.notify(accountId));
}

async function decodeInPage(bytes: Uint8Array, mimeType: string): Promise<DecodedImage> {
  const bitmap = await createImageBitmap(new Blob([bytes as BlobPart], { type: mimeType }), {
    imageOrientation: "from-image",
  });
  const canvas = typeof document !== "undefined" ? document.createElement("canvas") : null;
  const surface = canvas?.getContext("2d") ? canvas : null;
  return {
    width: bitmap.width,
    height: bitmap.height,
    encode: surface
      ? async (side, quality) => {
          const size = scaledSize(bitmap.width, bitmap.height, side);
          surface.width = size.width;
          surface.height = size.height;
          const context = surface.getContext("2d")!;
          context.clearRect(0, 0, size.width, size.height);
          context.drawImage(bitmap, 0, 0, size.width, size.height);
          const blob = await new Promise<Blob | null>((resolve) => surface.toBlob(resolve, "image/webp", quality));
          return blob
            ? { bytes: new Uint8Array(await blob.arrayBuffer()), mimeType: blob.type || "image/webp", ...size }
            : null;
        }
      : null,
    close: () => bitmap.close(),
  };
}

export const windowAddDeps = (): AddMediaDeps => ({
  decode: typeof createImageBitmap === "function" ? decodeInPage : null,
  storeFile,
  storage: localStorage,
  now: () => Date.now(),
});

/** The picker's saved-media ports for an account; `send` hands the item to the composer's send. */
export function windowSavedMediaPorts(
  tables: AttachmentTables,
  accountId: string | null,
  send: (item: SavedMediaItem) => Promise<void>,
  changed: Signal<[accountId: string | null]>,
): SavedMediaPorts {
  return {
    accountId,
    storage: localStorage,
    readFile: readLocalFile,
    add: async (file, kind) =>
      addSavedMedia(
        { name: file.name, mimeType: file.type || null, bytes: new Uint8Array(await file.arrayBuffer()) },
        kind,
        accountId,
        windowAddDeps(),
      ),
    remove: async (item) => {
      await deleteSavedMedia(item, accountId, await windowSavedMediaSession(), windowLibraryDeps(tables));
    },
    sync: () => void startLibrarySync(tables, accountId, changed),
    send,
  };
}

/** A saved item as the attachment of a message of its own. */
export function savedMediaAttachment(item: SavedMediaItem): RowAttachment {
  const out: RowAttachment = { kind: "image", name: item.name, localPath: item.path, mimeType: item.mimeType };
  if (item.kind === "sticker") out.subtype = "sticker";
  if (typeof item.sizeBytes === "number") out.sizeBytes = item.sizeBytes;
  if (item.width && item.height) {
    out.widthPixels = item.width;
    out.heightPixels = item.height;
  }
  return out;
}
