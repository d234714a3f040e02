// How the attachments of a transcript row are grouped, named, sized and
// labelled: the collage of images, video cards and file chips.
import type { RowAttachment } from "../transcript/types";
import { visibleText } from "../shared/visibleText";
import { formatLabel, isGenericImageName } from "./attachmentRules";

export const INLINE_IMAGE_LIMIT = 10 * 1024 * 1024;
const ARCHIVES = /\.(?:zip|7z|rar|tar|gz|tgz|bz2|xz)$/i;
export const PREVIEW_URL_LIMIT = 360000;
const DATA_IMAGE = /^data:image\/(?:png|jpeg|webp|gif)[;,]/i;

/** The attachment of a row as this view reads it (the row record plus its cloud and Live Photo parts). */
export interface ViewAttachment extends RowAttachment {
  previewAttachmentId?: string;
  livePhoto?: { video?: LivePart | null; playback?: LivePart | null } | null;
  livePhotoFiles?: { videoPath?: string; playbackPath?: string; previewPath?: string } | null;
}

export interface LivePart {
  attachmentId: string;
  name?: string;
  mimeType?: string;
  sizeBytes?: number;
}

/** A preview URL the interface shows: a small PNG, JPEG, WebP or GIF data URL, or http(s) off the storage host. */
export function isUsablePreviewUrl(url: string | null | undefined, storageHost: string | null = null): boolean {
  if (!url) return false;
  if (url.startsWith("data:")) return DATA_IMAGE.test(url) && url.length <= PREVIEW_URL_LIMIT;
  try {
    const parsed = new URL(url);
    if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return false;
    return !storageHost || parsed.hostname.toLowerCase() !== storageHost.toLowerCase();
  } catch {
    return false;
  }
}

export function isShownAsImage(a: ViewAttachment): boolean {
  if (a.kind !== "image" || ARCHIVES.test(a.name ?? "")) return false;
  if (a.sizeBytes === undefined || a.sizeBytes === null || a.sizeBytes <= INLINE_IMAGE_LIMIT) return true;
  return !!a.previewAttachmentId || isUsablePreviewUrl(a.previewUrl);
}

export function isVideoAttachment(a: { mimeType?: string | null; name?: string | null }): boolean {
  const type = (a.mimeType ?? "").trim().toLowerCase();
  if (type === "video/mp4") return true;
  return (!type || type === "application/octet-stream") && /\.mp4$/i.test(a.name ?? "");
}

export function attachmentGroups(list: readonly ViewAttachment[]): {
  images: ViewAttachment[];
  videos: ViewAttachment[];
  files: ViewAttachment[];
} {
  const images: ViewAttachment[] = [];
  const videos: ViewAttachment[] = [];
  const files: ViewAttachment[] = [];
  for (const a of list) {
    if (isVideoAttachment(a)) videos.push(a);
    else if (isShownAsImage(a)) images.push(a);
    else files.push(a);
  }
  return { images, videos, files };
}

export function displayName(a: { name?: string | null; kind?: string }): string {
  const name = visibleText(a.name ?? "").trim();
  if (!name) return a.kind === "image" ? "Image attachment" : "Attachment";
  if (a.kind === "image" && isGenericImageName(name)) return "Image attachment";
  return name;
}

export function sizeLabel(bytes: number | null | undefined): string | null {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return null;
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = value < 10 ? (Math.round(value * 10) / 10).toFixed(1).replace(/\.0$/, "") : String(Math.round(value));
  return `${text} ${units[unit]}`;
}

export type FileFamily =
  "pdf" | "doc" | "sheet" | "slides" | "code" | "archive" | "image" | "video" | "audio" | "design" | "generic";

const FAMILIES: Record<Exclude<FileFamily, "generic">, string> = {
  pdf: "pdf",
  doc: "doc docx txt md markdown rtf pages odt",
  sheet: "xls xlsx csv tsv numbers ods",
  slides: "ppt pptx key odp",
  code: "json xml yaml yml js jsx ts tsx py rb go rs java c cc cpp h hpp cs swift kt php sh bash zsh sql html htm css scss less toml ini env lock ipynb",
  archive: "zip rar 7z tar gz tgz bz2 xz lz lzma zst",
  image: "png jpg jpeg gif webp heic heif bmp tif tiff svg avif ico",
  video: "mp4 mov m4v mkv webm avi wmv flv mpeg mpg 3gp",
  audio: "mp3 wav m4a aac flac ogg oga opus aiff wma",
  design: "fig sketch psd ai xd indd afdesign afphoto blend",
};
const BY_EXTENSION = new Map<string, FileFamily>();
for (const [family, list] of Object.entries(FAMILIES))
  for (const ext of list.split(" ")) BY_EXTENSION.set(ext, family as FileFamily);

export function fileFamily(
  name: string,
  mimeType: string | null | undefined,
  kind: "image" | "file" = "file",
): FileFamily {
  const ext = /\.([^./]+)$/.exec(name)?.[1]?.toLowerCase();
  const known = ext ? BY_EXTENSION.get(ext) : undefined;
  if (known) return known;
  const type = (mimeType ?? "").toLowerCase();
  if (type === "application/pdf") return "pdf";
  if (type.startsWith("image/")) return "image";
  if (type.startsWith("video/")) return "video";
  if (type.startsWith("audio/")) return "audio";
  if (type.includes("spreadsheet") || type === "text/csv") return "sheet";
  if (type.includes("presentation")) return "slides";
  if (type.includes("zip") || type.includes("compressed") || type.includes("tar")) return "archive";
  if (type.includes("json") || type.includes("xml") || type.includes("yaml")) return "code";
  if (type.startsWith("text/")) return "doc";
  return kind === "image" ? "image" : "generic";
}

export function chipBadge(name: string, mimeType?: string | null): string {
  return formatLabel(name, mimeType).toUpperCase().slice(0, 4) || "FILE";
}

/** The name split at its last "." so a long base can be shortened while the extension stays. */
export function splitName(name: string): { base: string; extension: string } {
  const at = name.lastIndexOf(".");
  return at > 0 ? { base: name.slice(0, at), extension: name.slice(at) } : { base: name, extension: "" };
}

/**
 * Files that would run as programs when opened: never opened, only shown in
 * their folder. Scripts, launchers, AppImages, packages that install code,
 * and anything the file system marks executable.
 */
const RUNNABLE =
  /\.(?:desktop|sh|bash|zsh|fish|csh|ksh|command|tool|run|bin|appimage|flatpakref|flatpak|snap|deb|rpm|py|pyw|pl|rb|php|js|mjs|cjs|jar|exe|msi|bat|cmd|com|scr|ps1|vbs|wsf|lnk|apk|app|pkg|dmg|elf|so|out)$/i;

export function isRunnableFile(name: string | null | undefined, executable = false): boolean {
  return executable || RUNNABLE.test((name ?? "").trim());
}

// Collage cells by the number of images shown and the index.
export function collageSpan(count: number, index: number, knownSize = false): { columns: number; rows: number } | null {
  if (count <= 1) return knownSize ? null : { columns: 6, rows: 3 };
  if (count === 2) return { columns: 3, rows: 3 };
  if (count === 3) return index === 0 ? { columns: 6, rows: 2 } : { columns: 3, rows: 2 };
  if (count === 4) return { columns: 3, rows: 2 };
  if (count === 6) return { columns: 2, rows: 2 };
  return index < 2 ? { columns: 3, rows: 2 } : { columns: 2, rows: 2 };
}

export const COLLAPSED_STACK = 3;

export function disclosureLabel(count: number, expanded: boolean): string {
  return expanded ? "Collapse" : `Expand ${count}`;
}

/** A width and height boxed in a frame, keeping the aspect ratio; sizes outside 1 to 100000 are unknown. */
export function boxed(
  width: number | null | undefined,
  height: number | null | undefined,
  maxWidth: number,
  maxHeight: number,
): { width: number; height: number } | null {
  const valid = (v: number | null | undefined): v is number =>
    typeof v === "number" && Number.isFinite(v) && v >= 1 && v <= 100000;
  if (!valid(width) || !valid(height)) return null;
  const scale = Math.min(1, maxWidth / width, maxHeight / height);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export const isGif = (a: { name?: string | null; mimeType?: string | null }) =>
  (a.mimeType ?? "").toLowerCase() === "image/gif" || /\.gif$/i.test(a.name ?? "");

/** `remembered`: the natural size this window saw for the image's address or preview, used when the record has none. */
export function singleImageBox(
  a: ViewAttachment,
  remembered: { width: number; height: number } | null = null,
): { width: number; height: number } | null {
  const small = a.subtype === "sticker" || isGif(a);
  const [width, height] = [a.widthPixels, a.heightPixels];
  const known = width && height && width >= 1 && height >= 1 && width <= 100000 && height <= 100000;
  return boxed(
    known ? width : remembered?.width,
    known ? height : remembered?.height,
    small ? 180 : 464,
    small ? 180 : 320,
  );
}
