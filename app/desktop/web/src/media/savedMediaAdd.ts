// A file added to My Stickers or My GIFs: its kind checked, GIFs kept whole
// under 2 MB so their animation survives, still stickers kept when small
// enough and otherwise re-encoded as WebP on a ladder of sizes and qualities.
import { addToLibrary, type SavedMediaItem } from "./savedMedia";

export const SAVED_MEDIA_LIMIT = 2097152;
export const STICKER_SOURCE_LIMIT = 32 * 1024 * 1024;
export const STICKER_SIDE = 512;
export const WEBP_LADDER: ReadonlyArray<readonly [number, number]> = [
  [512, 0.82],
  [448, 0.74],
  [384, 0.66],
  [320, 0.58],
  [256, 0.5],
];

export interface DecodedImage {
  width: number;
  height: number;
  // Null without a drawing surface in this page.
  encode:
    | ((
        longestSide: number,
        quality: number,
      ) => Promise<{ bytes: Uint8Array; mimeType: string; width: number; height: number } | null>)
    | null;
  close: () => void;
}

export interface PreparedMedia {
  bytes: Uint8Array;
  name: string;
  mimeType: string;
  width: number | null;
  height: number | null;
}

const STICKER_TYPES: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  webp: "image/webp",
  gif: "image/gif",
};

/** The image type of a file by its MIME type, else its extension; null when it is none of the saved-media kinds. */
export function savedMediaType(name: string, mimeType: string | null | undefined): string | null {
  const type = (mimeType ?? "").toLowerCase();
  if (Object.values(STICKER_TYPES).includes(type)) return type;
  if (type && type !== "application/octet-stream") return null;
  return STICKER_TYPES[/\.([a-z0-9]+)$/i.exec(name)?.[1]?.toLowerCase() ?? ""] ?? null;
}

/**
 * Checks and shapes a file for the list. `decode` is null where the page cannot draw
 * images; it rejects when the image cannot be read.
 */
export async function prepareSavedMedia(
  file: { name: string; mimeType: string | null; bytes: Uint8Array },
  kind: "sticker" | "gif",
  decode: ((bytes: Uint8Array, mimeType: string) => Promise<DecodedImage>) | null,
): Promise<PreparedMedia> {
  const type = savedMediaType(file.name, file.mimeType);
  if (kind === "gif" && type !== "image/gif") throw new Error("Choose a GIF file for My GIFs.");
  if (!type) throw new Error("Choose a PNG, JPEG, WebP, or GIF image for My Stickers.");
  const name = file.name.trim() || (type === "image/gif" ? "GIF.gif" : "Sticker.png");
  const size = file.bytes.length;
  if (type === "image/gif") {
    if (size > SAVED_MEDIA_LIMIT)
      throw new Error("Choose an animated GIF smaller than 2 MB so its animation can be preserved.");
    return { bytes: file.bytes, name, mimeType: type, width: null, height: null };
  }
  if (size > STICKER_SOURCE_LIMIT) throw new Error("Choose a sticker image smaller than 32 MB.");
  if (!decode) {
    if (size > SAVED_MEDIA_LIMIT)
      throw new Error("This sticker is larger than 2 MB and could not be compressed on this device.");
    return { bytes: file.bytes, name, mimeType: type, width: null, height: null };
  }
  let image: DecodedImage;
  try {
    image = await decode(file.bytes, type);
  } catch {
    throw new Error("This sticker image could not be read. Choose another file.");
  }
  try {
    if (Math.max(image.width, image.height) <= STICKER_SIDE && size <= SAVED_MEDIA_LIMIT)
      return { bytes: file.bytes, name, mimeType: type, width: image.width, height: image.height };
    if (!image.encode) throw new Error("This sticker could not be compressed on this device.");
    for (const [side, quality] of WEBP_LADDER) {
      const out = await image.encode(side, quality);
      if (out && out.bytes.length <= SAVED_MEDIA_LIMIT) {
        const base = name.replace(/\.[^.]*$/, "") || "Sticker";
        return {
          bytes: out.bytes,
          name: out.mimeType === "image/webp" ? `${base}.webp` : name,
          mimeType: out.mimeType,
          width: out.width,
          height: out.height,
        };
      }
    }
    throw new Error("This sticker could not be compressed below the 2 MB upload limit.");
  } finally {
    image.close();
  }
}

export interface AddMediaDeps {
  decode: Parameters<typeof prepareSavedMedia>[2];
  storeFile: (name: string, bytes: Uint8Array) => Promise<string>;
  storage: Parameters<typeof addToLibrary>[0];
  now: () => number;
}

/** Stores the file here and puts it first in the account's list. */
export async function addSavedMedia(
  file: { name: string; mimeType: string | null; bytes: Uint8Array },
  kind: "sticker" | "gif",
  accountId: string | null,
  deps: AddMediaDeps,
): Promise<SavedMediaItem> {
  const prepared = await prepareSavedMedia(file, kind, deps.decode);
  if (prepared.bytes.length > SAVED_MEDIA_LIMIT) throw new Error("Choose media smaller than 2 MB.");
  let path: string;
  try {
    path = await deps.storeFile(prepared.name, prepared.bytes);
  } catch {
    throw new Error("Unable to add that media.");
  }
  const item: SavedMediaItem = {
    id: `${kind}:${path}`,
    kind,
    name: prepared.name,
    path,
    mimeType: prepared.mimeType,
    sizeBytes: prepared.bytes.length,
    createdAtMs: deps.now(),
    width: prepared.width,
    height: prepared.height,
    cloudItemId: null,
    attachmentId: null,
  };
  addToLibrary(deps.storage, accountId, item);
  return item;
}
