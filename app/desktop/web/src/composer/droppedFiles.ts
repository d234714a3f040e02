// Files pasted into or dropped on the composer: checked against the limits,
// renamed when they are generic screenshots, stored as local attachment
// files, and given a preview when they are images of at most 25 MiB.
import { byteList, streamAttachment } from "../bridge/commands";
import type { RowAttachment } from "../transcript/types";
import type { StoredAttachment } from "./preferences";
import {
  attachmentRefusal,
  defaultAttachmentName,
  formatLabel,
  pastedImageName,
  PREVIEW_IMAGE_BYTES,
} from "../media/attachmentRules";

type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

/** The file as the composer reads it (a browser File fits). */
export interface IncomingFile {
  name: string;
  type: string;
  size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export interface IntakeDeps {
  invoke: Invoke;
  now: () => Date;
  /** A usable preview data URL of image bytes, or null. */
  makePreview: (bytes: Uint8Array, mimeType: string | null) => Promise<string | null>;
  /** The natural size of image bytes, or null. */
  imageSize?: (bytes: Uint8Array, mimeType: string | null) => Promise<{ width: number; height: number } | null>;
  /** Above this size a file goes to the back end in slices (8 MiB, slices of 1 MiB). */
  oneMessageBytes?: number;
  sliceBytes?: number;
}

interface StoredRecord {
  path: string;
  name?: string;
  sizeBytes?: number;
  mimeType?: string;
  widthPixels?: number;
  heightPixels?: number;
}

// Larger files go to the back end as a stream of slices instead of one message.
const ONE_MESSAGE_BYTES = 8 * 1024 * 1024;

async function store(deps: IntakeDeps, name: string, bytes: Uint8Array): Promise<StoredRecord> {
  const { invoke } = deps;
  if (bytes.length <= (deps.oneMessageBytes ?? ONE_MESSAGE_BYTES))
    return invoke<StoredRecord>("desktop_chat_store_attachment", { name, data: byteList(bytes) });
  return streamAttachment<StoredRecord>(name, bytes, invoke, deps.sliceBytes);
}

export class IntakeError extends Error {}

/**
 * Stores the files in order; the first refused or failed file stops the
 * rest and its sentence is the error (files stored before it are returned
 * on the error's `stored`).
 */
export async function storeIncomingFiles(
  files: readonly IncomingFile[],
  deps: IntakeDeps,
): Promise<StoredAttachment[]> {
  const out: StoredAttachment[] = [];
  for (const file of files) {
    const mimeType = file.type || undefined;
    const image = (mimeType ?? "").startsWith("image/");
    const refusal = attachmentRefusal(file.size, image, false);
    if (refusal) throw Object.assign(new IntakeError(refusal), { stored: out });
    const given = file.name?.trim() || defaultAttachmentName(image);
    const renamed = image ? pastedImageName(given, deps.now()) : null;
    const name = renamed?.stored ?? given;
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const record = await store(deps, name, bytes);
      const preview =
        image && bytes.length <= PREVIEW_IMAGE_BYTES
          ? await deps.makePreview(bytes, mimeType ?? null).catch(() => null)
          : null;
      const size =
        image && !(record.widthPixels && record.heightPixels) && deps.imageSize
          ? await deps.imageSize(bytes, mimeType ?? null).catch(() => null)
          : null;
      const storedName = record.name || name;
      out.push({
        id: `${storedName}-${record.path}`,
        name: storedName,
        path: record.path,
        kind: image ? "image" : "file",
        formatLabel: formatLabel(storedName, record.mimeType ?? mimeType),
        mimeType: record.mimeType ?? mimeType,
        sizeBytes: record.sizeBytes ?? bytes.length,
        widthPixels: record.widthPixels ?? size?.width,
        heightPixels: record.heightPixels ?? size?.height,
        subtype: null,
        ...(preview ? { previewUrl: preview } : {}),
      });
    } catch (error) {
      const message =
        error instanceof Error && error.message
          ? error.message
          : typeof error === "string" && error
            ? error
            : "Unable to attach file";
      throw Object.assign(new IntakeError(message), { stored: out });
    }
  }
  return out;
}

/** Local paths named by pasted text or a dropped URI list: every line a "file://" address (else none, and the text is text). */
export function localPathsOf(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    if (line.startsWith("file://")) {
      try {
        const url = new URL(line);
        if (url.host && url.host !== "localhost") continue;
        out.push(decodeURIComponent(url.pathname));
      } catch {}
    } else return [];
  }
  return out;
}

/** Natural size of image bytes through the page's decoder. */
export async function decodedImageSize(
  bytes: Uint8Array,
  mimeType: string | null,
): Promise<{ width: number; height: number } | null> {
  if (typeof createImageBitmap !== "function") return null;
  const bitmap = await createImageBitmap(
    new Blob([bytes as BlobPart], { type: mimeType ?? "application/octet-stream" }),
  );
  const size = { width: bitmap.width, height: bitmap.height };
  bitmap.close();
  return size;
}

/** The row record of a composer attachment, as the sent message shows it. */
export function rowAttachmentOf(a: StoredAttachment): RowAttachment {
  const out: RowAttachment = { kind: a.kind, name: a.name, localPath: a.path };
  if (a.subtype === "sticker") out.subtype = "sticker";
  if (a.formatLabel) out.formatLabel = a.formatLabel;
  if (a.mimeType) out.mimeType = a.mimeType;
  if (typeof a.sizeBytes === "number") out.sizeBytes = a.sizeBytes;
  if (a.widthPixels && a.heightPixels) {
    out.widthPixels = a.widthPixels;
    out.heightPixels = a.heightPixels;
  }
  if (a.previewUrl) out.previewUrl = a.previewUrl;
  return out;
}
