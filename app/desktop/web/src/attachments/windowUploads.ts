// A window's attachment tables (its one upload table and Live Photo groups,
// the previews and sizes it remembers, the composer's videos), and the
// preparation of a message's attachments for a cloud send on top of them:
// what a cloud or group send calls before it writes its envelope.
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
import type { ViewAttachment } from "../media/rules";
import { BoundedMap, type Size } from "./memory";
import { ComposerVideos } from "./playableVideo";
import { UploadProgressTable } from "./uploadProgress";

/** The image a right click last landed on, for the media section of the message menu that opens next. */
export interface MediaMenuTarget {
  image: ViewAttachment;
  images: readonly ViewAttachment[];
  address: string | null;
}

/** What a window remembers of its attachments; all but the menu's target belong to its cloud account. */
export class AttachmentTables {
  readonly livePhotos = new LivePhotoGroups();
  readonly uploads = new UploadProgressTable({
    invoke: invokeDesktopCommand,
    listen: listenDesktopEvent,
    newId: randomUuid,
    now: () => Date.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    groups: this.livePhotos,
  });
  // Previews of what this window sent, so its own tiles draw without asking the cloud.
  readonly sentPreviews = new BoundedMap<string>(256);
  // Picture and poster sizes, so rows keep their height when drawn again.
  readonly imageSizes = new BoundedMap<Size>(512);
  readonly videoSizes = new BoundedMap<Size>(128);
  readonly composerVideos = new ComposerVideos();
  menuTarget: MediaMenuTarget | null = null;

  /** The cloud account changed: nothing of the old one is kept. */
  forgetAccount(): void {
    this.sentPreviews.clear();
    this.uploads.clear();
    this.imageSizes.clear();
    this.videoSizes.clear();
    this.composerVideos.forget();
  }
}

/** The preparation's facilities in this window for a signed-in token. */
export function preparationDeps(tables: AttachmentTables, client: CloudApiClient, token: string): PreparationDeps {
  const desktop = isDesktopShell();
  return {
    desktop,
    uploadPath: desktop ? (path, contentType, account) => tables.uploads.upload(path, contentType, account) : undefined,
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
      tables.sentPreviews.set(`preview:${attachmentId}`, previewUrl);
    },
    groups: tables.livePhotos,
  };
}

/** The envelope records of a message's attachments for a cloud send of the expected account. */
export function prepareForCloud(
  tables: AttachmentTables,
  client: CloudApiClient,
  token: string,
  attachments: readonly OutgoingAttachment[],
  expectedAccountId: string | null,
): Promise<PreparedAttachment[]> {
  return prepareMessageAttachments(attachments, expectedAccountId, preparationDeps(tables, client, token));
}
