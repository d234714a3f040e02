// Native playback of one voice message: the back end plays the file, the
// player advances its position locally every 50 ms from the answer's time
// and stops by its own clock at the duration. One message plays per window:
// each says on the window's `plays` when it starts, and the others stop.
import type { desktopCommand } from "../bridge/commands";
import { Signal, type Readable } from "../shared/store";

interface Sample {
  currentMs?: number;
}

export interface PlaybackState {
  playing: boolean;
  positionMs: number;
  error: string | null;
}

const message = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : typeof error === "string" && error ? error : fallback;

export class NativePlayback implements Readable<PlaybackState> {
  private state: PlaybackState = { playing: false, positionMs: 0, error: null };
  private timer: ReturnType<typeof setInterval> | null = null;
  private anchor = { at: 0, position: 0 };
  private readonly changed = new Signal<[PlaybackState]>();
  private readonly stopFollowing: () => void;

  constructor(
    readonly id: string,
    private path: string,
    private durationMs: number,
    private command: typeof desktopCommand,
    private plays: Signal<[id: string]>,
    private now: () => number = () => performance.now(),
  ) {
    this.stopFollowing = plays.subscribe(this.onOtherPlay);
  }

  readonly getSnapshot = (): PlaybackState => this.state;

  readonly subscribe = this.changed.subscribe;

  private set(next: Partial<PlaybackState>) {
    this.state = { ...this.state, ...next };
    this.changed.notify(this.state);
  }

  private onOtherPlay = (id: string) => {
    if (id === this.id) return;
    if (!this.state.playing && this.state.positionMs === 0) return;
    this.halt();
    this.set({ playing: false, positionMs: 0 });
    void this.command("desktop_voice_stop", { path: this.path }).catch(() => {});
  };

  private halt() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  private advance() {
    const position = this.anchor.position + (this.now() - this.anchor.at);
    if (position >= this.durationMs) {
      this.halt();
      this.set({ playing: false, positionMs: 0 });
      void this.command("desktop_voice_stop", { path: this.path }).catch(() => {});
      return;
    }
    this.set({ positionMs: position });
  }

  private run(from: number) {
    this.anchor = { at: this.now(), position: from };
    this.halt();
    this.timer = setInterval(() => this.advance(), 50);
  }

  private failed(error: unknown) {
    this.halt();
    this.set({ playing: false, positionMs: 0, error: message(error, "Unable to play this voice message.") });
  }

  async play() {
    this.plays.notify(this.id);
    try {
      const sample = await this.command<Sample>("desktop_voice_play", { path: this.path });
      const position = typeof sample?.currentMs === "number" ? sample.currentMs : this.state.positionMs;
      this.set({ playing: true, positionMs: position, error: null });
      this.run(position);
    } catch (error) {
      this.failed(error);
    }
  }

  async pause() {
    const local = this.state.positionMs;
    this.halt();
    try {
      const sample = await this.command<Sample>("desktop_voice_pause", { path: this.path });
      const reported = typeof sample?.currentMs === "number" && sample.currentMs > 0 ? sample.currentMs : local;
      this.set({ playing: false, positionMs: reported });
    } catch (error) {
      this.failed(error);
    }
  }

  async seek(fraction: number) {
    const positionMs = Math.round(Math.min(1, Math.max(0, fraction)) * this.durationMs);
    try {
      const sample = await this.command<Sample>("desktop_voice_seek", { path: this.path, positionMs });
      const position = typeof sample?.currentMs === "number" ? sample.currentMs : positionMs;
      this.set({ positionMs: position });
      if (this.state.playing) this.run(position);
    } catch (error) {
      this.failed(error);
    }
  }

  dispose() {
    this.halt();
    this.stopFollowing();
    void this.command("desktop_voice_stop", { path: this.path }).catch(() => {});
  }
}

/** The audio of a player: a local file of at least 1024 bytes, else the cached or downloaded cloud copy. */
export interface AudioDeps {
  desktop: boolean;
  readFile: (path: string) => Promise<Uint8Array>;
  token: () => Promise<string | null>;
  cloudFile: (token: string, mediaId: string) => Promise<string>;
  cloudBytes: (token: string, mediaId: string, signal: AbortSignal) => Promise<Uint8Array>;
  blobUrl: (bytes: Uint8Array) => string;
}

export type AudioSource = { kind: "path"; path: string } | { kind: "blob"; url: string };

const UNAVAILABLE = "Voice message audio is unavailable.";

export async function voiceAudio(
  v: { localPath?: string | null; mediaId?: string | null },
  deps: AudioDeps,
): Promise<AudioSource> {
  if (v.localPath) {
    try {
      const bytes = await deps.readFile(v.localPath);
      if (bytes.length >= 1024)
        return deps.desktop ? { kind: "path", path: v.localPath } : { kind: "blob", url: deps.blobUrl(bytes) };
    } catch {
      // falls through to the cloud copy
    }
  }
  const token = await deps.token();
  if (!token) throw new Error("Sign in to play this voice message.");
  if (!v.mediaId || v.mediaId.startsWith("pending:")) throw new Error(UNAVAILABLE);
  if (deps.desktop) {
    const path = await deps.cloudFile(token, v.mediaId);
    const bytes = await deps.readFile(path);
    if (bytes.length < 1024) throw new Error(UNAVAILABLE);
    return { kind: "path", path };
  }
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 10000);
  try {
    const bytes = await deps.cloudBytes(token, v.mediaId, controller.signal);
    if (bytes.length < 1024) throw new Error(UNAVAILABLE);
    return { kind: "blob", url: deps.blobUrl(bytes) };
  } finally {
    clearTimeout(timer);
  }
}
