// Playback of the recording under review: only the kept range plays. A start
// outside the range begins at its start; reaching its end pauses and returns
// to the start. Native playback, advanced locally every 50 ms.
import { Signal, type Readable } from "../shared/store";

type Command = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;

export interface PreviewState {
  playing: boolean;
  positionMs: number;
  error: string | null;
}

const PREVIEW_ID = "voice-recording-preview";
const current = (v: unknown, fallback: number) =>
  v && typeof (v as { currentMs?: unknown }).currentMs === "number" ? (v as { currentMs: number }).currentMs : fallback;

export class PreviewPlayback implements Readable<PreviewState> {
  private state: PreviewState = { playing: false, positionMs: 0, error: null };
  private readonly changed = new Signal();
  private timer: ReturnType<typeof setInterval> | null = null;
  private anchor = { at: 0, position: 0 };

  private readonly stopFollowing: () => void;

  constructor(
    private path: string,
    private range: { startMs: number; endMs: number },
    private command: Command,
    private plays: Signal<[id: string]>,
    private now: () => number = () => performance.now(),
  ) {
    this.state = { ...this.state, positionMs: range.startMs };
    this.stopFollowing = plays.subscribe(this.onOtherPlay);
  }

  snapshot = () => this.state;

  readonly getSnapshot = this.snapshot;

  readonly subscribe = this.changed.subscribe;

  private set(patch: Partial<PreviewState>) {
    this.state = { ...this.state, ...patch };
    this.changed.notify();
  }

  private onOtherPlay = (id: string) => {
    if (id === PREVIEW_ID || !this.state.playing) return;
    void this.pause();
  };

  /** A new range (after trimming) or a new file (after applying the trim). */
  update(path: string, range: { startMs: number; endMs: number }) {
    const moved = path !== this.path;
    this.path = path;
    this.range = range;
    if (moved || this.state.positionMs < range.startMs || this.state.positionMs > range.endMs) {
      this.halt();
      this.set({ playing: false, positionMs: range.startMs });
    }
  }

  private halt() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  private tick() {
    const position = this.anchor.position + (this.now() - this.anchor.at);
    if (position >= this.range.endMs) {
      this.halt();
      this.set({ playing: false, positionMs: this.range.startMs });
      void this.command("desktop_voice_pause", { path: this.path })
        .then(() => this.command("desktop_voice_seek", { path: this.path, positionMs: this.range.startMs }))
        .catch(() => undefined);
      return;
    }
    this.set({ positionMs: position });
  }

  async play() {
    this.plays.notify(PREVIEW_ID);
    try {
      let from = this.state.positionMs;
      if (from < this.range.startMs || from >= this.range.endMs) from = this.range.startMs;
      from = current(await this.command("desktop_voice_seek", { path: this.path, positionMs: Math.round(from) }), from);
      from = current(await this.command("desktop_voice_play", { path: this.path }), from);
      this.anchor = { at: this.now(), position: from };
      this.set({ playing: true, positionMs: from, error: null });
      this.halt();
      this.timer = setInterval(() => this.tick(), 50);
    } catch (error) {
      this.halt();
      this.set({
        playing: false,
        positionMs: this.range.startMs,
        error: error instanceof Error && error.message ? error.message : "Unable to play this voice message.",
      });
    }
  }

  async pause() {
    const local = this.state.positionMs;
    this.halt();
    this.set({ playing: false });
    try {
      this.set({ positionMs: current(await this.command("desktop_voice_pause", { path: this.path }), local) || local });
    } catch {
      this.set({ positionMs: local });
    }
  }

  /** The slider's fraction of the kept range. */
  async seek(fraction: number) {
    const positionMs = Math.round(
      this.range.startMs + Math.min(1, Math.max(0, fraction)) * (this.range.endMs - this.range.startMs),
    );
    this.set({ positionMs });
    if (this.state.playing) this.anchor = { at: this.now(), position: positionMs };
    await this.command("desktop_voice_seek", { path: this.path, positionMs }).catch(() => undefined);
  }

  fraction(): number {
    const span = this.range.endMs - this.range.startMs;
    return span > 0 ? Math.min(1, Math.max(0, (this.state.positionMs - this.range.startMs) / span)) : 0;
  }

  dispose() {
    this.halt();
    this.stopFollowing();
    void this.command("desktop_voice_stop", { path: this.path }).catch(() => undefined);
  }
}
