// The composer's attachments for a send into a cloud conversation: uploaded
// once (with progress and cancel in the window's upload table) and handed to
// the conversation as the cloud's attachment records.
import { cloudSessionStore } from "../cloud/sessionStore";
import type { LivePhotoFiles, OutgoingAttachment } from "../media/uploadPreparation";
import type { PreparedAttachment } from "../envelopes/records";
import { peopleClient } from "../people/peopleStores";
import type { RowAttachment } from "../transcript/types";
import { type AttachmentTables, prepareForCloud } from "./windowUploads";

/** A composer row attachment as the upload preparation takes it. */
export function outgoingOf(a: RowAttachment, index: number): OutgoingAttachment {
  const out: OutgoingAttachment = {
    id: a.localPath ? `${a.name}-${a.localPath}` : `${a.name}-${index}`,
    name: a.name,
    kind: a.kind,
    path: a.localPath ?? null,
  };
  if (a.attachmentId) out.attachmentId = a.attachmentId;
  if (a.subtype === "sticker") out.subtype = "sticker";
  if (a.mimeType) out.mimeType = a.mimeType;
  if (typeof a.sizeBytes === "number") out.sizeBytes = a.sizeBytes;
  if (a.widthPixels && a.heightPixels) {
    out.widthPixels = a.widthPixels;
    out.heightPixels = a.heightPixels;
  }
  if (a.previewUrl) out.previewUrl = a.previewUrl;
  // A Live Photo's motion files go up beside its still.
  const live = (a as { livePhotoFiles?: Partial<LivePhotoFiles> | null }).livePhotoFiles;
  if (live?.videoPath && live.playbackPath)
    out.livePhotoFiles = {
      videoPath: live.videoPath,
      playbackPath: live.playbackPath,
      ...(live.previewPath ? { previewPath: live.previewPath } : {}),
    };
  return out;
}

/** Uploads the composer's attachments for the signed-in account of this window. */
export async function prepareComposerAttachments(
  tables: AttachmentTables,
  attachments: readonly RowAttachment[],
): Promise<PreparedAttachment[]> {
  const stored = await cloudSessionStore.load().catch(() => null);
  if (!stored) throw new Error("Not signed in.");
  return prepareForCloud(tables, peopleClient(), stored.token, attachments.map(outgoingOf), stored.accountId);
}

/**
 * Starts the cloud upload of a local file before its send (a video under review): the send's
 * preparation finds the same upload in the window's table and waits for it instead of starting anew.
 */
export async function startComposerUpload(
  path: string,
  contentType: string | null,
  deps: {
    uploads: Pick<AttachmentTables["uploads"], "upload">;
    session?: () => Promise<{ accountId: string } | null>;
  },
): Promise<void> {
  const stored = await (deps.session ?? (() => cloudSessionStore.load()))().catch(() => null);
  if (!stored) return;
  // A failed early upload is forgotten by the table; the send tries again and reports it.
  await deps.uploads.upload(path, contentType, stored.accountId).then(
    () => undefined,
    () => undefined,
  );
}
