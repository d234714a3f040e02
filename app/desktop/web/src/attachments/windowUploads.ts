// The window's one upload table and Live Photo groups, and the preparation of
// a message's attachments for a cloud send on top of them: what a cloud or
// group send calls before it writes its envelope.
import { desktopCommand } from "../bridge/commands";
import { invokeDesktopCommand, isDesktopShell, listenDesktopEvent } from "../bridge/desktop";
import type { CloudApiClient } from "../cloud/api";
import { makePreviewDataUrl } from "../media/previewImage";
import {
  LivePhotoGroups,
  prepareMessageAttachments,
  type OutgoingAttachment,
  type PreparationDeps,
} from "../media/uploadPreparation";
import type { PreparedAttachment } from "../envelopes/records";
import { randomUuid } from "../shared/stableId";
import { BoundedMap } from "./memory";
import { UploadProgressTable } from "./uploadProgress";

export const livePhotoGroups = new LivePhotoGroups();

export const windowUploads = new UploadProgressTable({
  invoke: invokeDesktopCommand,
  listen: listenDesktopEvent,
  newId: randomUuid,
  now: () => Date.now(),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  groups: livePhotoGroups,
});

// Previews of what this window sent, so its own tiles draw without asking the cloud.
export const sentPreviews = new BoundedMap<string>(256);

/** The preparation's facilities in this window for a signed-in token. */
export function preparationDeps(client: CloudApiClient, token: string): PreparationDeps {
  const desktop = isDesktopShell();
  return {
    desktop,
    uploadPath: desktop ? (path, contentType, account) => windowUploads.upload(path, contentType, account) : undefined,
    uploadBytes: async (bytes, contentType) => {
      const attachmentId = await client.initiateAttachment(token);
      await client.uploadAttachment(token, attachmentId, bytes, contentType ?? undefined);
      return { attachmentId, sizeBytes: bytes.length };
    },
    readFile: async (path) => new Uint8Array(await desktopCommand<number[]>("desktop_chat_read_attachment", { path })),
    makePreview: makePreviewDataUrl,
    setPreview: (attachmentId, previewUrl) => client.setAttachmentPreview(token, attachmentId, previewUrl),
    rememberPath: async (attachmentId, path, name) => {
      if (desktop) await desktopCommand("desktop_chat_cache_cloud_attachment_path", { attachmentId, name, path });
    },
    cachePreview: async (attachmentId, previewUrl) => {
      sentPreviews.set(`preview:${attachmentId}`, previewUrl);
    },
    groups: livePhotoGroups,
  };
}

/** The envelope records of a message's attachments for a cloud send of the expected account. */
export function prepareForCloud(
  client: CloudApiClient,
  token: string,
  attachments: readonly OutgoingAttachment[],
  expectedAccountId: string | null,
): Promise<PreparedAttachment[]> {
  return prepareMessageAttachments(attachments, expectedAccountId, preparationDeps(client, token));
}
