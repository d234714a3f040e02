// Turning the local attachments of a message into the attachment records of
// its cloud envelope: one after another, each uploaded with its preview (a
// poster for videos, a still and two motion files for Live Photos).
import { isUsablePreviewUrl, isVideoAttachment } from "./rules";
import type { LivePhotoPart, PreparedAttachment } from "../envelopes/records";

export interface LivePhotoFiles {
  videoPath: string;
  playbackPath: string;
  previewPath?: string;
}

export interface OutgoingAttachment {
  id: string;
  name: string;
  kind: "image" | "file";
  path?: string | null;
  attachmentId?: string | null;
  subtype?: "sticker" | null;
  mimeType?: string | null;
  sizeBytes?: number | null;
  widthPixels?: number | null;
  heightPixels?: number | null;
  previewUrl?: string | null;
  livePhoto?: { video: LivePhotoPart; playback: LivePhotoPart } | null;
  livePhotoFiles?: LivePhotoFiles | null;
}

export interface UploadResult {
  attachmentId: string;
  sizeBytes: number | null;
}

export interface PreparationDeps {
  desktop: boolean;
  /** The shared upload of a local file (desktop shell). */
  uploadPath?: (path: string, contentType: string | null, expectedAccountId: string | null) => Promise<UploadResult>;
  /** Initiate and upload of bytes (outside the shell). */
  uploadBytes?: (bytes: Uint8Array, contentType: string | null) => Promise<UploadResult>;
  readFile: (path: string) => Promise<Uint8Array>;
  /** A usable preview data URL made from image bytes, or null. */
  makePreview?: (bytes: Uint8Array, mimeType: string | null) => Promise<string | null>;
  setPreview?: (attachmentId: string, previewUrl: string) => Promise<void>;
  rememberPath: (attachmentId: string, path: string, name: string) => Promise<void>;
  cachePreview: (attachmentId: string, previewUrl: string) => Promise<void>;
  groups: LivePhotoGroups;
}

export const LIVE_MOTION_LIMIT = 268435456;

export class PreparationError extends Error {}

/** Live Photo upload groups under their still's path, each with a cancellation flag. */
export class LivePhotoGroups {
  private groups = new Map<string, { parts: string[]; cancelled: boolean; listeners: Set<() => void> }>();

  register(stillPath: string, parts: string[]) {
    this.groups.set(stillPath, { parts, cancelled: false, listeners: new Set() });
  }

  /** Marks the group cancelled and returns its part paths (none without a group). */
  cancel(stillPath: string): string[] {
    const group = this.groups.get(stillPath);
    if (!group) return [];
    group.cancelled = true;
    for (const l of group.listeners) l();
    return group.parts;
  }

  cancelled(stillPath: string): boolean {
    return this.groups.get(stillPath)?.cancelled === true;
  }

  release(stillPath: string) {
    this.groups.get(stillPath)?.listeners.clear();
    this.groups.delete(stillPath);
  }
}

const fail = (message: string): never => {
  throw new PreparationError(message);
};

function dataUrlOf(bytes: Uint8Array, type: string): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:${type};base64,${btoa(binary)}`;
}

async function prepareOne(
  a: OutgoingAttachment,
  expectedAccountId: string | null,
  deps: PreparationDeps,
): Promise<PreparedAttachment> {
  const path = a.path!;
  const live = a.livePhotoFiles ?? null;
  if (deps.desktop && live) deps.groups.register(path, [live.videoPath, live.playbackPath]);
  try {
    const mimeType = a.mimeType?.trim() || null;
    const kind = a.kind === "image" ? "image" : "file";
    const video = isVideoAttachment(a);
    let preview = (kind === "image" || video) && isUsablePreviewUrl(a.previewUrl) ? a.previewUrl! : null;
    if (live && !preview && live.previewPath) {
      try {
        preview = dataUrlOf(await deps.readFile(live.previewPath), "image/jpeg");
      } catch {
        preview = null;
      }
    }
    if (a.livePhoto && !live) fail("The original Live Photo resources are unavailable. Download them before sending.");
    if (live && (!preview?.startsWith("data:") || !deps.setPreview))
      fail("This Live Photo could not prepare its still preview. Try attaching it again.");
    if (video && !preview) fail("This video could not prepare a poster. Choose another MP4 file.");

    let uploaded: UploadResult;
    if (deps.desktop && deps.uploadPath) {
      uploaded = await deps.uploadPath(path, mimeType, expectedAccountId);
    } else if (deps.uploadBytes) {
      const bytes = await deps.readFile(path);
      if (kind === "image" && !preview && deps.makePreview)
        preview = await deps.makePreview(bytes, mimeType).catch(() => null);
      uploaded = await deps.uploadBytes(bytes, mimeType);
    } else {
      return fail("Attachment upload is unavailable.");
    }
    await deps.rememberPath(uploaded.attachmentId, path, a.name).catch(() => {});

    if (preview) {
      if (video || live) {
        if (!deps.setPreview) fail("This video poster could not be stored. Try again.");
        await deps.setPreview!(uploaded.attachmentId, preview);
        await deps.cachePreview(uploaded.attachmentId, preview);
      } else if (deps.setPreview) {
        await deps.setPreview(uploaded.attachmentId, preview).catch(() => {});
      }
    }

    let livePhoto: PreparedAttachment["livePhoto"];
    if (live) {
      const motion = async (file: string, name: string, type: string): Promise<LivePhotoPart> => {
        if (deps.groups.cancelled(path)) fail("Live Photo upload cancelled.");
        const result =
          deps.desktop && deps.uploadPath
            ? await deps.uploadPath(file, type, expectedAccountId)
            : await deps.uploadBytes!(await deps.readFile(file), type);
        const size = result.sizeBytes ?? 0;
        if (!(size > 0) || size > LIVE_MOTION_LIMIT) fail("Live Photo motion must be 256 MiB or smaller.");
        await deps.rememberPath(result.attachmentId, file, name).catch(() => {});
        return { attachmentId: result.attachmentId, name, mimeType: type, sizeBytes: size };
      };
      const videoPart = await motion(live.videoPath, "Live.mov", "video/quicktime");
      const playbackPart = await motion(live.playbackPath, "Live.mp4", "video/mp4");
      livePhoto = { video: videoPart, playback: playbackPart };
    }
    if (deps.groups.cancelled(path)) fail("Live Photo upload cancelled.");

    const out: PreparedAttachment = {
      attachmentId: uploaded.attachmentId,
      name: a.name,
      kind,
      mimeType,
      sizeBytes: a.sizeBytes ?? uploaded.sizeBytes ?? null,
    };
    if (livePhoto) out.livePhoto = livePhoto;
    if (a.subtype === "sticker" && kind === "image") out.subtype = "sticker";
    if (a.widthPixels && a.heightPixels) {
      out.widthPixels = a.widthPixels;
      out.heightPixels = a.heightPixels;
    }
    return out;
  } finally {
    deps.groups.release(path);
  }
}

/** The prepared records of a message's attachments, in order; the first failure stops and fails the send. */
export async function prepareMessageAttachments(
  list: readonly OutgoingAttachment[],
  expectedAccountId: string | null,
  deps: PreparationDeps,
): Promise<PreparedAttachment[]> {
  const out: PreparedAttachment[] = [];
  for (const a of list) {
    if (a.attachmentId) {
      const passed: PreparedAttachment = {
        attachmentId: a.attachmentId,
        name: a.name,
        kind: a.kind,
        mimeType: a.mimeType ?? null,
        sizeBytes: a.sizeBytes ?? null,
      };
      if (a.livePhoto) passed.livePhoto = a.livePhoto;
      if (a.subtype === "sticker") passed.subtype = "sticker";
      if (a.widthPixels && a.heightPixels) {
        passed.widthPixels = a.widthPixels;
        passed.heightPixels = a.heightPixels;
      }
      out.push(passed);
      continue;
    }
    if (!a.path?.trim()) fail("A local message attachment is unavailable.");
    if (!(deps.desktop ? deps.uploadPath : deps.uploadBytes)) fail("Attachment upload is unavailable.");
    out.push(await prepareOne({ ...a, path: a.path!.trim() }, expectedAccountId, deps));
  }
  return out;
}

/** The attachments of a stored local message (its content's `attachments`) as composer attachments. */
export function readStoredAttachments(value: unknown): OutgoingAttachment[] {
  if (!Array.isArray(value)) return [];
  return value.map((raw, index): OutgoingAttachment => {
    if (!raw || typeof raw !== "object" || Array.isArray(raw))
      return { id: `missing-${index}`, path: null, name: "Unavailable attachment", kind: "file" };
    const r = raw as Record<string, unknown>;
    const str = (v: unknown) => (typeof v === "string" ? v : null);
    const out: OutgoingAttachment = {
      id: `local-attachment-${index}`,
      path: str(r.localPath)?.trim() || null,
      attachmentId: str(r.attachmentId),
      name: str(r.name)?.trim() || "Attachment",
      kind: r.kind === "image" ? "image" : "file",
    };
    if (r.subtype === "sticker") out.subtype = "sticker";
    const dim = (v: unknown) => (typeof v === "number" && Number.isSafeInteger(v) && v >= 1 && v <= 100000 ? v : null);
    if (dim(r.widthPixels) && dim(r.heightPixels)) {
      out.widthPixels = r.widthPixels as number;
      out.heightPixels = r.heightPixels as number;
    }
    if (typeof r.mimeType === "string") out.mimeType = r.mimeType;
    if (typeof r.sizeBytes === "number" && Number.isFinite(r.sizeBytes)) out.sizeBytes = r.sizeBytes;
    if (typeof r.previewUrl === "string") out.previewUrl = r.previewUrl;
    const files = r.livePhotoFiles as Record<string, unknown> | undefined;
    if (
      files &&
      typeof files.videoPath === "string" &&
      typeof files.playbackPath === "string" &&
      files.videoPath &&
      files.playbackPath
    ) {
      out.livePhotoFiles = {
        videoPath: files.videoPath,
        playbackPath: files.playbackPath,
        ...(typeof files.previewPath === "string" ? { previewPath: files.previewPath } : {}),
      };
    }
    const live = r.livePhoto as Record<string, Record<string, unknown>> | undefined;
    const part = (p: Record<string, unknown> | undefined, type: string): LivePhotoPart | null =>
      p &&
      typeof p.attachmentId === "string" &&
      typeof p.name === "string" &&
      p.mimeType === type &&
      typeof p.sizeBytes === "number" &&
      p.sizeBytes >= 1 &&
      p.sizeBytes <= LIVE_MOTION_LIMIT
        ? { attachmentId: p.attachmentId, name: p.name, mimeType: type, sizeBytes: p.sizeBytes }
        : null;
    if (live && typeof live === "object") {
      const v = part(live.video, "video/quicktime");
      const pb = part(live.playback, "video/mp4");
      if (v && pb) out.livePhoto = { video: v, playback: pb };
    }
    return out;
  });
}
