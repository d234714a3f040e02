// The motion of a Live Photo for its player: the local playback file, else
// the cached copy of its playback part, else the cloud's playback address.
import type { LivePart } from "../media/rules";

export interface LivePhotoSource {
  livePhoto?: { video?: LivePart | null; playback?: LivePart | null } | null;
  livePhotoFiles?: { videoPath?: string; playbackPath?: string; previewPath?: string } | null;
}

export interface MotionDeps {
  cachedPath: (attachmentId: string, name: string | null) => Promise<string | null>;
  readFile: (path: string) => Promise<Uint8Array>;
  toUrl: (bytes: Uint8Array, mimeType: string) => string;
  session: () => Promise<{ token: string } | null>;
  playbackAddress: (token: string, attachmentId: string) => Promise<string>;
}

export const SIGN_IN = "Sign in to play this Live Photo.";

export const hasLiveParts = (a: LivePhotoSource) =>
  !!(a.livePhoto?.video?.attachmentId || a.livePhoto?.playback?.attachmentId || a.livePhotoFiles?.playbackPath);

export async function livePhotoMotion(a: LivePhotoSource, deps: MotionDeps): Promise<string> {
  const local = a.livePhotoFiles?.playbackPath;
  const part = a.livePhoto?.playback ?? null;
  const mimeType = part?.mimeType || "video/mp4";
  if (local) {
    try {
      return deps.toUrl(await deps.readFile(local), mimeType);
    } catch {
      // the cloud copy below
    }
  }
  if (part?.attachmentId) {
    const cached = await deps.cachedPath(part.attachmentId, part.name ?? null).catch(() => null);
    if (cached) {
      try {
        return deps.toUrl(await deps.readFile(cached), mimeType);
      } catch {
        // the cloud address below
      }
    }
    const session = await deps.session();
    if (!session?.token) throw new Error(SIGN_IN);
    return deps.playbackAddress(session.token, part.attachmentId);
  }
  throw new Error("This Live Photo cannot be played.");
}
