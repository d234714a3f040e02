// Video messages: recording MP4 from the camera into a native recording file
// (handed over every second), the texts of its failures, and the poster
// image taken from a video before it may be sent.

export const VIDEO_LIMIT_MS = 60_000;
export const VIDEO_BITS = 1_600_000;
export const AUDIO_BITS = 64_000;
export const POSTER_TIMEOUT_MS = 5_000;
const POSTER_WIDTH = 480;
const POSTER_QUALITY = 0.68;

export const VIDEO_ERRORS = {
  unsupported: "Video recording is not available on this computer. Attach an MP4 file instead.",
  noMp4: "This computer cannot record MP4 video in Tamsu. Attach an MP4 file instead.",
  denied: "Allow Tamsu to use the camera and microphone in your system settings, then try again.",
  noDevice: "Tamsu could not find an available camera and microphone on this computer.",
  busy: "The camera or microphone is already in use. Finish the current call or recording and try again.",
  recorderFailed: "The camera stopped before the video could be saved. Try again.",
  empty: "The camera stopped before the video could be saved.",
  other: "Tamsu could not record this video. Try again.",
} as const;

export class VideoMessageError extends Error {}

/** The sentence for a failure of the camera or its recorder. */
export function cameraErrorText(error: unknown): string {
  if (error instanceof VideoMessageError) return error.message;
  const name = error && typeof error === "object" ? String((error as { name?: unknown }).name ?? "") : "";
  switch (name) {
    case "NotAllowedError":
    case "SecurityError":
    case "PermissionDeniedError":
      return VIDEO_ERRORS.denied;
    case "NotFoundError":
    case "OverconstrainedError":
    case "DevicesNotFoundError":
      return VIDEO_ERRORS.noDevice;
    case "NotReadableError":
    case "TrackStartError":
    case "AbortError":
      return VIDEO_ERRORS.busy;
    default:
      return VIDEO_ERRORS.other;
  }
}

const two = (n: number) => String(n).padStart(2, "0");

/** "Video YYYY-MM-DD HH.MM.SS.mp4" in UTC. */
export function videoFileName(at: Date): string {
  return `Video ${at.getUTCFullYear()}-${two(at.getUTCMonth() + 1)}-${two(at.getUTCDate())} ${two(at.getUTCHours())}.${two(at.getUTCMinutes())}.${two(at.getUTCSeconds())}.mp4`;
}

/** "<m:ss> / 1:00". */
export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.min(VIDEO_LIMIT_MS, Math.floor(ms)) / 1000) | 0;
  return `${Math.floor(seconds / 60)}:${two(seconds % 60)} / 1:00`;
}

/** The MP4 type the recorder takes (H.264 and AAC first), or null when it records no MP4. */
export function recordingType(isTypeSupported: (type: string) => boolean): string | null {
  for (const type of ["video/mp4;codecs=avc1.42E01E,mp4a.40.2", "video/mp4"]) if (isTypeSupported(type)) return type;
  return null;
}

/** Where the poster frame is taken: min(0.5 s, half the duration) for videos longer than 0.1 s, else the start. */
export const posterTime = (durationSeconds: number) =>
  Number.isFinite(durationSeconds) && durationSeconds > 0.1 ? Math.min(0.5, durationSeconds / 2) : 0;

/** The poster's size: at most 480 px wide, the aspect kept. */
export function posterSize(width: number, height: number): { width: number; height: number } {
  if (!(width > 0 && height > 0)) return { width: 0, height: 0 };
  const scale = Math.min(1, POSTER_WIDTH / width);
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

export interface RecorderLike {
  state: string;
  start(timeslice: number): void;
  stop(): void;
  ondataavailable: ((event: { data: Blob }) => void) | null;
  onstop: (() => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export interface CameraDeps {
  getUserMedia?: (constraints: MediaStreamConstraints) => Promise<MediaStream>;
  isTypeSupported?: (type: string) => boolean;
  createRecorder: (
    stream: MediaStream,
    options: { mimeType: string; videoBitsPerSecond: number; audioBitsPerSecond: number },
  ) => RecorderLike;
  invoke: <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;
  now: () => Date;
  bytesOf: (blob: Blob) => Promise<number[]>;
  setTimer: (run: () => void, ms: number) => () => void;
}

export interface RecordedVideo {
  path: string;
  name: string;
  mimeType: string;
  sizeBytes: number;
  // The recording, for the review's player.
  blob: Blob;
}

/**
 * One camera recording. `open` asks for the camera; `start` records into a
 * native file, each second's data appended in order; `stop` (or the 60 s
 * limit) finishes the file; `cancel` drops it.
 */
export class VideoRecording {
  private recorder: RecorderLike | null = null;
  private streamId: string | null = null;
  private chain: Promise<void> = Promise.resolve();
  private failure: string | null = null;
  private parts: Blob[] = [];
  private bytes = 0;
  private stopTimer: (() => void) | null = null;
  private stopped: Promise<void> | null = null;
  private done = false;
  startedAt = 0;
  onLimit: (() => void) | null = null;

  private constructor(
    private readonly deps: CameraDeps,
    readonly stream: MediaStream,
    private readonly type: string,
  ) {}

  static async open(deps: CameraDeps): Promise<VideoRecording> {
    if (!deps.getUserMedia || !deps.isTypeSupported) throw new VideoMessageError(VIDEO_ERRORS.unsupported);
    const type = recordingType(deps.isTypeSupported);
    if (!type) throw new VideoMessageError(VIDEO_ERRORS.noMp4);
    let stream: MediaStream;
    try {
      stream = await deps.getUserMedia({
        video: { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { max: 30 } },
        audio: true,
      });
    } catch (error) {
      throw new VideoMessageError(cameraErrorText(error));
    }
    return new VideoRecording(deps, stream, type);
  }

  async start(): Promise<void> {
    const name = videoFileName(this.deps.now());
    this.streamId = await this.deps.invoke<string>("desktop_chat_attachment_stream_start", { name });
    const recorder = this.deps.createRecorder(this.stream, {
      mimeType: this.type,
      videoBitsPerSecond: VIDEO_BITS,
      audioBitsPerSecond: AUDIO_BITS,
    });
    this.recorder = recorder;
    recorder.ondataavailable = (event) => {
      if (!event.data || event.data.size === 0) return;
      this.parts.push(event.data);
      this.bytes += event.data.size;
      const blob = event.data;
      this.chain = this.chain.then(async () => {
        if (this.failure || !this.streamId) return;
        try {
          await this.deps.invoke("desktop_chat_attachment_stream_append", {
            streamId: this.streamId,
            data: await this.deps.bytesOf(blob),
          });
        } catch (error) {
          this.failure = error instanceof Error && error.message ? error.message : VIDEO_ERRORS.other;
        }
      });
    };
    recorder.onerror = () => {
      this.failure ??= VIDEO_ERRORS.recorderFailed;
    };
    this.stopped = new Promise((resolve) => {
      recorder.onstop = () => resolve();
    });
    recorder.start(1000);
    this.startedAt = this.deps.now().getTime();
    this.stopTimer = this.deps.setTimer(() => this.onLimit?.(), VIDEO_LIMIT_MS);
  }

  private release() {
    this.stopTimer?.();
    this.stopTimer = null;
    for (const track of this.stream.getTracks()) track.stop();
  }

  /** Ends the recording and finishes its file. */
  async stop(): Promise<RecordedVideo> {
    if (this.done) throw new VideoMessageError(VIDEO_ERRORS.other);
    this.done = true;
    const recorder = this.recorder;
    if (recorder && recorder.state !== "inactive") recorder.stop();
    await this.stopped;
    this.release();
    await this.chain;
    const streamId = this.streamId;
    const fail = async (text: string) => {
      if (streamId)
        await this.deps.invoke("desktop_chat_attachment_stream_cancel", { streamId }).catch(() => undefined);
      throw new VideoMessageError(text);
    };
    if (this.failure)
      return fail(this.failure === VIDEO_ERRORS.recorderFailed ? this.failure : VIDEO_ERRORS.recorderFailed);
    if (this.bytes === 0 || !streamId) return fail(VIDEO_ERRORS.empty);
    const record = await this.deps.invoke<{ path: string; name?: string; sizeBytes?: number }>(
      "desktop_chat_attachment_stream_finish",
      { streamId },
    );
    return {
      path: record.path,
      name: record.name || videoFileName(new Date(this.startedAt)),
      mimeType: "video/mp4",
      sizeBytes: record.sizeBytes ?? this.bytes,
      blob: new Blob(this.parts, { type: "video/mp4" }),
    };
  }

  /** Drops the recording and its file. */
  async cancel(): Promise<void> {
    if (this.done) return;
    this.done = true;
    const recorder = this.recorder;
    if (recorder) {
      recorder.ondataavailable = null;
      if (recorder.state !== "inactive") recorder.stop();
    }
    this.release();
    await this.chain;
    if (this.streamId)
      await this.deps
        .invoke("desktop_chat_attachment_stream_cancel", { streamId: this.streamId })
        .catch(() => undefined);
  }
}

/** The camera of this page, when it has one and records. */
export function browserCamera(invoke: CameraDeps["invoke"]): CameraDeps {
  const media = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
  const Recorder = typeof MediaRecorder !== "undefined" ? MediaRecorder : undefined;
  return {
    getUserMedia: media?.getUserMedia ? (constraints) => media.getUserMedia(constraints) : undefined,
    isTypeSupported: Recorder ? (type) => Recorder.isTypeSupported(type) : undefined,
    createRecorder: (stream, options) => new Recorder!(stream, options) as unknown as RecorderLike,
    invoke,
    now: () => new Date(),
    bytesOf: async (blob) => {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      const out = new Array<number>(bytes.length);
      for (let at = 0; at < bytes.length; at += 1) out[at] = bytes[at];
      return out;
    },
    setTimer: (run, ms) => {
      const timer = setTimeout(run, ms);
      return () => clearTimeout(timer);
    },
  };
}

/**
 * A JPEG poster (quality 0.68, at most 480 px wide) of the video at `url`, as a data address; fails
 * after 5 s, when the video cannot load, or when `signal` aborts.
 */
export function videoPoster(url: string, signal?: AbortSignal, timeoutMs = POSTER_TIMEOUT_MS): Promise<string> {
  return new Promise((resolve, reject) => {
    const video = document.createElement("video");
    let settled = false;
    const finish = (error: string | null, value?: string) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal?.removeEventListener("abort", aborted);
      video.removeAttribute("src");
      video.load?.();
      if (error) reject(new Error(error));
      else resolve(value!);
    };
    const aborted = () => finish("Video poster cancelled.");
    const timer = setTimeout(() => finish("Video poster timed out."), timeoutMs);
    if (signal?.aborted) return aborted();
    signal?.addEventListener("abort", aborted);
    video.muted = true;
    video.preload = "auto";
    video.onerror = () => finish("Video poster could not load.");
    video.onloadedmetadata = () => {
      const at = posterTime(video.duration);
      if (at > 0) video.currentTime = at;
      else video.onseeked?.(new Event("seeked"));
    };
    video.onseeked = () => {
      const size = posterSize(video.videoWidth, video.videoHeight);
      const canvas = document.createElement("canvas");
      canvas.width = size.width;
      canvas.height = size.height;
      const context = size.width ? canvas.getContext("2d") : null;
      if (!context) return finish("Video poster could not load.");
      context.drawImage(video, 0, 0, size.width, size.height);
      finish(null, canvas.toDataURL("image/jpeg", POSTER_QUALITY));
    };
    video.src = url;
  });
}
