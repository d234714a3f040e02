// The composer's voice recorder: the native recording with its level samples,
// the stop that makes the voice attachment, the trim range and the trim
// applied on sending. One sample is read at a time; a minute ends by itself.
import { Signal, type Readable } from "../shared/store";

export const MAX_RECORDING_MS = 60000;
export const SAMPLE_MS = 100;
export const MIN_TRIM_SPAN_MS = 250;
export const TRIM_APPLY_MS = 50;
const MAX_SAMPLES = 48;
const FLOOR = 0.08;

export interface RecordedVoice {
  id: string;
  name: string;
  path: string;
  mimeType: "audio/mp4";
  formatLabel: "M4A";
  sizeBytes: number;
  durationMs: number;
  waveformSamples: number[];
}

export type RecorderPhase = "idle" | "starting" | "recording" | "stopping" | "review" | "failed" | "sending";

export interface RecorderState {
  phase: RecorderPhase;
  elapsedMs: number;
  // The live levels while recording (the last 48 are shown).
  levels: number[];
  voice: RecordedVoice | null;
  trim: { startMs: number; endMs: number } | null;
  error: string | null;
}

export interface RecorderDeps {
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  now: () => number;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

const errorText = (e: unknown, fallback: string) =>
  e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : fallback;

/** At most 48 samples: the maxima of equal slices, each at least 0.08. */
export function compressWaveform(levels: readonly number[]): number[] {
  if (levels.length <= MAX_SAMPLES) return levels.map((v) => Math.min(1, Math.max(FLOOR, v)));
  return Array.from({ length: MAX_SAMPLES }, (_, i) => {
    const start = Math.floor((i * levels.length) / MAX_SAMPLES);
    const end = Math.max(start + 1, Math.floor(((i + 1) * levels.length) / MAX_SAMPLES));
    let max = 0;
    for (let k = start; k < end; k += 1) max = Math.max(max, levels[k]);
    return Math.min(1, Math.max(FLOOR, max));
  });
}

/** The range kept within the recording: start at most duration − 250 ms, end at least start + 250 ms. */
export function clampTrim(
  range: { startMs: number; endMs: number },
  durationMs: number,
): { startMs: number; endMs: number } {
  const startMs = Math.max(0, Math.min(Math.round(range.startMs), durationMs - MIN_TRIM_SPAN_MS));
  const endMs = Math.min(durationMs, Math.max(Math.round(range.endMs), startMs + MIN_TRIM_SPAN_MS));
  return { startMs, endMs };
}

/** The samples of the kept range. */
export function cutWaveform(
  samples: readonly number[],
  durationMs: number,
  range: { startMs: number; endMs: number },
): number[] {
  if (!samples.length || durationMs <= 0) return [...samples];
  const from = Math.floor((range.startMs / durationMs) * samples.length);
  const to = Math.max(from + 1, Math.ceil((range.endMs / durationMs) * samples.length));
  return samples.slice(from, to);
}

export const needsTrim = (range: { startMs: number; endMs: number }, durationMs: number) =>
  range.startMs > TRIM_APPLY_MS || durationMs - range.endMs > TRIM_APPLY_MS;

export class VoiceRecorder implements Readable<RecorderState> {
  private state: RecorderState = { phase: "idle", elapsedMs: 0, levels: [], voice: null, trim: null, error: null };
  private readonly changed = new Signal();
  private timer: unknown = null;
  private sampling = false;
  private startedAt = 0;
  private generation = 0;

  constructor(private readonly deps: RecorderDeps) {}

  snapshot = (): RecorderState => this.state;

  readonly getSnapshot = this.snapshot;

  readonly subscribe = this.changed.subscribe;

  private set(patch: Partial<RecorderState>) {
    this.state = { ...this.state, ...patch };
    this.changed.notify();
  }

  async start(): Promise<void> {
    if (this.state.phase === "starting" || this.state.phase === "recording") return;
    const generation = ++this.generation;
    this.set({ phase: "starting", elapsedMs: 0, levels: [], voice: null, trim: null, error: null });
    try {
      await this.deps.invoke("desktop_voice_record_start");
    } catch (error) {
      if (generation === this.generation)
        this.set({ phase: "failed", error: errorText(error, "Allow Tamsu to use the microphone and try again.") });
      return;
    }
    if (generation !== this.generation) return;
    this.startedAt = this.deps.now();
    this.set({ phase: "recording" });
    this.schedule(generation);
  }

  private schedule(generation: number) {
    this.timer = this.deps.setTimer(() => void this.sample(generation), SAMPLE_MS);
  }

  private async sample(generation: number) {
    if (generation !== this.generation || this.state.phase !== "recording" || this.sampling) return;
    const elapsed = this.deps.now() - this.startedAt;
    if (elapsed >= MAX_RECORDING_MS) {
      await this.stop();
      return;
    }
    this.sampling = true;
    try {
      const sample = await this.deps.invoke<{ durationMs?: number; level?: number } | null>(
        "desktop_voice_record_sample",
      );
      if (generation !== this.generation || this.state.phase !== "recording") return;
      const level =
        typeof sample?.level === "number" && Number.isFinite(sample.level) ? Math.min(1, Math.max(0, sample.level)) : 0;
      this.set({
        levels: [...this.state.levels, level],
        elapsedMs: Math.min(MAX_RECORDING_MS, typeof sample?.durationMs === "number" ? sample.durationMs : elapsed),
      });
    } catch {
      // a missed sample leaves a gap in the waveform only
    } finally {
      this.sampling = false;
    }
    if (generation === this.generation && this.state.phase === "recording") this.schedule(generation);
  }

  /** Stops the recording into the voice attachment; a recording under a second is dropped without a word. */
  async stop(): Promise<RecordedVoice | null> {
    if (this.state.phase !== "recording") return this.state.voice;
    const generation = this.generation;
    this.deps.clearTimer(this.timer);
    this.set({ phase: "stopping" });
    try {
      const stopped = await this.deps.invoke<{ path: string; sizeBytes?: number; durationMs?: number }>(
        "desktop_voice_record_stop",
      );
      if (generation !== this.generation) return null;
      const rawDuration =
        typeof stopped?.durationMs === "number" ? stopped.durationMs : this.deps.now() - this.startedAt;
      if (!stopped?.path) throw new Error("Unable to save this voice message.");
      if (rawDuration < 1000) {
        this.set({ phase: "idle", levels: [], voice: null, trim: null, error: null });
        return null;
      }
      const durationMs = Math.min(MAX_RECORDING_MS, Math.max(1, Math.round(rawDuration)));
      const voice: RecordedVoice = {
        id: `voice:${stopped.path}`,
        name: "Voice message.m4a",
        path: stopped.path,
        mimeType: "audio/mp4",
        formatLabel: "M4A",
        sizeBytes: stopped.sizeBytes ?? 0,
        durationMs,
        waveformSamples: compressWaveform(this.state.levels),
      };
      this.set({ phase: "review", voice, trim: { startMs: 0, endMs: durationMs }, elapsedMs: durationMs });
      return voice;
    } catch (error) {
      if (generation === this.generation)
        this.set({ phase: "failed", error: errorText(error, "Unable to save this voice message.") });
      return null;
    }
  }

  setTrim(range: { startMs: number; endMs: number }) {
    const voice = this.state.voice;
    if (!voice) return;
    this.set({ trim: clampTrim(range, voice.durationMs) });
  }

  /** The recording as it will be sent: the trim applied when it cuts more than 50 ms at either end. */
  async prepared(): Promise<RecordedVoice | null> {
    const voice = this.state.voice;
    const trim = this.state.trim;
    if (!voice) return null;
    if (!trim || !needsTrim(trim, voice.durationMs)) return voice;
    let path: string;
    try {
      path = await this.deps.invoke<string>("desktop_voice_trim", {
        path: voice.path,
        startMs: trim.startMs,
        endMs: trim.endMs,
      });
    } catch (error) {
      this.set({ phase: "review", error: errorText(error, "Unable to trim this voice message.") });
      throw new Error(this.state.error ?? "Unable to trim this voice message.");
    }
    const durationMs = trim.endMs - trim.startMs;
    const trimmed: RecordedVoice = {
      ...voice,
      id: `voice:${path}`,
      path,
      durationMs,
      waveformSamples: cutWaveform(voice.waveformSamples, voice.durationMs, trim),
    };
    this.set({ voice: trimmed, trim: { startMs: 0, endMs: durationMs }, elapsedMs: durationMs, error: null });
    return trimmed;
  }

  /** Sends through `send`: while recording it stops first; a failed send keeps the recording. */
  async send(send: (voice: RecordedVoice) => Promise<void>): Promise<boolean> {
    if (this.state.phase === "sending") return false;
    if (this.state.phase === "recording") await this.stop();
    if (!this.state.voice) return false;
    let voice: RecordedVoice | null;
    try {
      voice = await this.prepared();
    } catch {
      return false;
    }
    if (!voice) return false;
    this.set({ phase: "sending", error: null });
    try {
      await send(voice);
    } catch (error) {
      this.set({
        phase: "review",
        error: errorText(error, "Could not send this voice message. Your recording is saved; try sending again."),
      });
      return false;
    }
    this.reset();
    return true;
  }

  /** Drops the recording; a running one is cancelled in the back end. */
  async discard(): Promise<void> {
    const running = this.state.phase === "recording" || this.state.phase === "starting";
    this.reset();
    if (running) await this.deps.invoke("desktop_voice_record_cancel").catch(() => undefined);
  }

  private reset() {
    this.generation += 1;
    this.deps.clearTimer(this.timer);
    this.timer = null;
    this.set({ phase: "idle", elapsedMs: 0, levels: [], voice: null, trim: null, error: null });
  }
}

/** The levels drawn while recording (the last 48, as 24 bars). */
export const liveLevels = (levels: readonly number[]) => levels.slice(-MAX_SAMPLES);

/** The panel's status line (the error, when there is one, is its title). */
export function recorderStatus(state: RecorderState): string {
  if (state.phase === "recording" || state.phase === "starting") return "Recording";
  const error = state.error;
  if (error) {
    if (/allow tamsu/i.test(error) && /microphone/i.test(error)) return "Allow microphone access in Settings";
    if (state.voice) return /trim/i.test(error) ? "Trim failed · recording saved" : "Send failed · recording saved";
    return "Could not start recording";
  }
  return "Ready to send";
}
