// Where a video card finds a copy it can play without the cloud: the blob
// address the composer's review played (kept for the video it sent, by its
// local path), else, in the desktop shell, the local file or the cached copy
// of its attachment, read into a blob address of its own.
import type { ViewAttachment } from "../media/rules";

const COMPOSER_LIMIT = 16;
const composerVideos = new Map<string, string>();

export interface BlobPort {
  revoke: (url: string) => void;
}

/** Keeps the review's blob address of a sent video; the oldest goes once there are more than 16. */
export function keepComposerVideo(
  path: string,
  url: string,
  port: BlobPort = { revoke: (u) => URL.revokeObjectURL(u) },
) {
  const earlier = composerVideos.get(path);
  if (earlier && earlier !== url) port.revoke(earlier);
  composerVideos.delete(path);
  composerVideos.set(path, url);
  while (composerVideos.size > COMPOSER_LIMIT) {
    const [oldest, address] = composerVideos.entries().next().value as [string, string];
    composerVideos.delete(oldest);
    port.revoke(address);
  }
}

export const composerVideoUrl = (path: string | null | undefined) => (path ? (composerVideos.get(path) ?? null) : null);

export function forgetComposerVideos(port: BlobPort = { revoke: (u) => URL.revokeObjectURL(u) }) {
  for (const url of composerVideos.values()) port.revoke(url);
  composerVideos.clear();
}

export interface PlayableDeps {
  desktop: boolean;
  cachedPath: (attachmentId: string, name: string | null) => Promise<string | null>;
  readFile: (path: string) => Promise<Uint8Array>;
  toUrl: (bytes: Uint8Array, mimeType: string) => string;
}

/**
 * A playable address of the video on this device, or null when only the cloud has it.
 * `owned` says whether the caller must release the address when done with it.
 */
export async function localPlayable(
  a: ViewAttachment,
  deps: PlayableDeps,
): Promise<{ url: string; owned: boolean } | null> {
  const composer = composerVideoUrl(a.localPath);
  if (composer) return { url: composer, owned: false };
  if (!deps.desktop) return null;
  const path =
    a.localPath || (a.attachmentId ? await deps.cachedPath(a.attachmentId, a.name ?? null).catch(() => null) : null);
  if (!path) return null;
  const bytes = await deps.readFile(path);
  return { url: deps.toUrl(bytes, a.mimeType || "video/mp4"), owned: true };
}
