// "Add to My Stickers" / "Add to My GIFs" of an image: its bytes (the local
// file, else the cloud content, else its download or preview address) are
// kept as a local file and put first in the account's saved media, and the
// library's cloud sync starts.
import { addToLibrary, type readLibrary, type SavedMediaItem } from "../media/savedMedia";
import { savedMediaItem } from "./fileActions";
import type { ViewAttachment } from "../media/rules";

export interface SaveMediaDeps {
  session: () => Promise<{ token: string; accountId: string } | null>;
  readFile: (path: string) => Promise<Uint8Array>;
  content: (token: string, attachmentId: string) => Promise<Uint8Array>;
  fetchAddress: (url: string) => Promise<Uint8Array>;
  storeFile: (name: string, bytes: Uint8Array) => Promise<string>;
  storage: Parameters<typeof readLibrary>[0];
  // Starts the cloud sync of the account's library.
  startSync: (accountId: string) => void;
  now: () => number;
}

async function mediaBytes(a: ViewAttachment, token: string, deps: SaveMediaDeps): Promise<Uint8Array> {
  try {
    if (a.localPath) return await deps.readFile(a.localPath);
    if (a.attachmentId) return await deps.content(token, a.attachmentId);
    const address = a.downloadUrl || a.previewUrl;
    if (address) return await deps.fetchAddress(address);
  } catch {
    throw new Error("Unable to download the original media.");
  }
  throw new Error("The original media is not available.");
}

export async function saveToLibrary(
  a: ViewAttachment,
  stickerMessage: boolean,
  deps: SaveMediaDeps,
): Promise<SavedMediaItem> {
  const offer = savedMediaItem(a, stickerMessage);
  if (!offer) throw new Error("Unable to save this media.");
  try {
    const session = await deps.session();
    if (!session?.token || !session.accountId) throw new Error("Sign in to save this media.");
    const bytes = await mediaBytes(a, session.token, deps);
    const name = a.name?.trim() || (offer.list === "My GIFs" ? "GIF.gif" : "Sticker.png");
    const path = await deps.storeFile(name, bytes);
    const kind = offer.list === "My GIFs" ? "gif" : "sticker";
    const item: SavedMediaItem = {
      id: `${kind}:${path}`,
      kind,
      name,
      path,
      mimeType: a.mimeType || (kind === "gif" ? "image/gif" : "image/png"),
      sizeBytes: a.sizeBytes ?? bytes.length,
      createdAtMs: deps.now(),
      width: a.widthPixels ?? null,
      height: a.heightPixels ?? null,
      cloudItemId: null,
      attachmentId: a.attachmentId ?? null,
    };
    addToLibrary(deps.storage, session.accountId, item);
    deps.startSync(session.accountId);
    return item;
  } catch (error) {
    throw new Error(error instanceof Error && error.message ? error.message : "Unable to save this media.");
  }
}
