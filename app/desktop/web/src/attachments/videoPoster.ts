// A poster made from a playable video: the frame at min(0.5 s, half the
// duration) for videos longer than 0.1 s (else the first), as a JPEG at most
// 480 px wide; it gives up after 5 s.
export const POSTER_TIMEOUT_MS = 5000;
export const POSTER_WIDTH = 480;
export const POSTER_QUALITY = 0.68;

export const posterTime = (durationSeconds: number) =>
  Number.isFinite(durationSeconds) && durationSeconds > 0.1 ? Math.min(0.5, durationSeconds / 2) : 0;

export function posterSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, POSTER_WIDTH / Math.max(1, width));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

interface VideoLike extends EventTarget {
  src: string;
  muted: boolean;
  preload: string;
  currentTime: number;
  readonly duration: number;
  readonly videoWidth: number;
  readonly videoHeight: number;
  removeAttribute(name: string): void;
  load(): void;
}

export interface PosterDeps {
  createVideo: () => VideoLike;
  // Draws the frame and encodes it; null when the page cannot draw.
  encode: (video: VideoLike, width: number, height: number) => string | null;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

export const windowPosterDeps: PosterDeps = {
  createVideo: () => document.createElement("video"),
  encode: (video, width, height) => {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (!context) return null;
    context.drawImage(video as unknown as HTMLVideoElement, 0, 0, width, height);
    const url = canvas.toDataURL("image/jpeg", POSTER_QUALITY);
    return url.startsWith("data:image/jpeg") ? url : null;
  },
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function captureFrame(
  src: string,
  signal: AbortSignal,
  deps: PosterDeps = windowPosterDeps,
): Promise<{ url: string; width: number; height: number }> {
  return new Promise((resolve, reject) => {
    const video = deps.createVideo();
    let done = false;
    const finish = (error: string | null, result?: { url: string; width: number; height: number }) => {
      if (done) return;
      done = true;
      deps.clearTimer(timer);
      signal.removeEventListener("abort", onAbort);
      video.removeAttribute("src");
      video.load();
      if (error) reject(new Error(error));
      else resolve(result!);
    };
    const onAbort = () => finish("Video poster cancelled.");
    const timer = deps.setTimer(() => finish("Video poster timed out."), POSTER_TIMEOUT_MS);
    signal.addEventListener("abort", onAbort);
    video.addEventListener("error", () => finish("Video poster could not load."));
    video.addEventListener("loadedmetadata", () => {
      // Setting the time seeks even to where it already is, so "seeked" always follows.
      video.currentTime = posterTime(video.duration);
    });
    video.addEventListener("seeked", () => {
      const size = posterSize(video.videoWidth, video.videoHeight);
      const url = deps.encode(video, size.width, size.height);
      if (url) finish(null, { url, ...size });
      else finish("Video poster could not load.");
    });
    video.muted = true;
    video.preload = "auto";
    video.src = src;
    if (signal.aborted) onAbort();
  });
}
