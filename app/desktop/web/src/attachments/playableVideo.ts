// Where a video card finds a copy it can play without the cloud: the blob
// address the composer's review played (kept for the video it sent, by its
// local path), else, in the desktop shell, the local file or the cached copy
// of its attachment, read into a blob address of its own.
import type { ViewAttachment } from "../media/rules";

const COMPOSER_LIMIT = 16;

export interface BlobPort {
  revoke: (url: string) => void;
}

const blobPort: BlobPort = { revoke: (u) => URL.revokeObjectURL(u) };

/** The blob addresses the composer's review played, by the local path of the video sent; a window's own. */
export class ComposerVideos {
  private readonly urls = new Map<string, string>();

  /** Keeps the review's blob address of a sent video; the oldest goes once there are more than 16. */
  keep(path: string, url: string, port: BlobPort = blobPort) {
    const earlier = this.urls.get(path);
    if (earlier && earlier !== url) port.revoke(earlier);
    this.urls.delete(path);
    this.urls.set(path, url);
    while (this.urls.size > COMPOSER_LIMIT) {
      const [oldest, address] = this.urls.entries().next().value as [string, string];
      this.urls.delete(oldest);
      port.revoke(address);
    }
  }

  url(path: string | null | undefined): string | null {
    return path ? (this.urls.get(path) ?? null) : null;
  }

  forget(port: BlobPort = blobPort) {
    for (const url of this.urls.values()) port.revoke(url);
    this.urls.clear();
  }
}

export interface PlayableDeps {
  desktop: boolean;
  composer: ComposerVideos;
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
  const composer = deps.composer.url(a.localPath);
  if (composer) return { url: composer, owned: false };
  if (!deps.desktop) return null;
  const path =
    a.localPath || (a.attachmentId ? await deps.cachedPath(a.attachmentId, a.name ?? null).catch(() => null) : null);
  if (!path) return null;
  const bytes = await deps.readFile(path);
  return { url: deps.toUrl(bytes, a.mimeType || "video/mp4"), owned: true };
}
