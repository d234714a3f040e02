// Transcription runs of voice messages: one per message in a window (found
// by any of its keys), run strictly one after another, their outcome saved
// back onto cloud messages, and the texts of the transcript panel.
import { usableTranscript, type VoiceMessage } from "../envelopes/records";
import { Signal, type Readable } from "../shared/store";

export type RunStatus = "running" | "ready" | "failed" | "unavailable";

export interface RunOutcome {
  status: RunStatus;
  transcript?: string;
  language?: string;
  error?: string;
}

export interface Run {
  key: string;
  status: RunStatus;
  outcome: RunOutcome | null;
  attempts: number;
  reveal: boolean;
  done: Promise<RunOutcome>;
}

export interface VoiceRef extends Pick<VoiceMessage, "mediaId" | "transcript" | "transcription"> {
  localPath?: string | null;
}

export interface PersistTarget {
  conversationId: string;
  messageId: string;
  messageVersion: number;
}

/** Where a row's transcript is saved: only when its cloud conversation, message id and version are all known. */
export function persistTargetOf(row: {
  cloudConversationId?: string;
  cloudMessageId?: string;
  cloudMessageVersion?: number;
}): PersistTarget | null {
  const version = row.cloudMessageVersion;
  if (!row.cloudConversationId || !row.cloudMessageId || typeof version !== "number" || !Number.isFinite(version))
    return null;
  return { conversationId: row.cloudConversationId, messageId: row.cloudMessageId, messageVersion: version };
}

export const MAX_ATTEMPTS = 3;
export const TRANSCRIPT_LIMIT = 20000;

export function voiceKeys(v: VoiceRef): string[] {
  const keys: string[] = [];
  if (v.mediaId && !v.mediaId.startsWith("pending:")) keys.push(`media:${v.mediaId}`);
  if (v.localPath) keys.push(`path:${v.localPath}`);
  return keys;
}

export interface TranscriptionDeps {
  /** The audio file of a message (local path, else the cached or downloaded cloud file). */
  audioPath: (v: VoiceRef) => Promise<string>;
  transcribe: (path: string) => Promise<{ transcript: string; locale: string }>;
  save?: (target: PersistTarget, v: VoiceRef, outcome: RunOutcome, attempts: number) => Promise<void>;
  desktop: () => boolean;
}

const UNAVAILABLE = /allow tamsu|unavailable|does not support|only on macos/i;

export class TranscriptionRuns implements Readable<number> {
  private runs = new Map<string, Run>();
  private aliases = new Map<string, string>();
  private chain: Promise<unknown> = Promise.resolve();
  private readonly changed = new Signal();

  constructor(
    private deps: TranscriptionDeps,
    private keepFinished = 256,
  ) {}

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = this.changed.getSnapshot;

  private notify() {
    this.changed.notify();
  }

  find(v: VoiceRef): Run | null {
    for (const key of voiceKeys(v)) {
      const run = this.runs.get(this.aliases.get(key) ?? key);
      if (run) return run;
    }
    return null;
  }

  hideReveal(v: VoiceRef) {
    const run = this.find(v);
    if (run?.reveal) {
      run.reveal = false;
      this.trim();
      this.notify();
    }
  }

  /** Starts or joins the run of a message; saves the outcome of cloud messages. */
  transcribe(v: VoiceRef, target: PersistTarget | null, retry = false): Promise<RunOutcome> {
    const keys = voiceKeys(v);
    if (keys.length === 0) return Promise.resolve({ status: "failed", error: "Voice message audio is unavailable." });
    const existing = this.find(v);
    if (existing) {
      for (const k of keys) if (k !== existing.key) this.aliases.set(k, existing.key);
      existing.reveal = true;
      const mayRetry =
        retry && existing.status !== "running" && existing.status !== "ready" && existing.attempts < MAX_ATTEMPTS;
      if (!mayRetry) {
        this.notify();
        return existing.done;
      }
    }
    const key = existing?.key ?? keys[0];
    for (const k of keys) if (k !== key) this.aliases.set(k, key);
    const run: Run = {
      key,
      status: "running",
      outcome: null,
      attempts: (existing?.attempts ?? 0) + 1,
      reveal: true,
      done: Promise.resolve({ status: "running" }),
    };
    this.runs.delete(key);
    this.runs.set(key, run);
    run.done = this.execute(v, run, target);
    this.notify();
    return run.done;
  }

  private async execute(v: VoiceRef, run: Run, target: PersistTarget | null): Promise<RunOutcome> {
    const turn = this.chain.then(() => this.once(v));
    this.chain = turn.catch(() => {});
    const outcome = await turn;
    run.status = outcome.status;
    run.outcome = outcome;
    this.trim();
    this.notify();
    if (target && this.deps.save && v.mediaId && !v.mediaId.startsWith("pending:")) {
      await this.deps.save(target, v, outcome, attemptsOf(v, run, true)).catch(() => {});
    }
    return outcome;
  }

  private async once(v: VoiceRef): Promise<RunOutcome> {
    try {
      const path = await this.deps.audioPath(v);
      const { transcript, locale } = await this.deps.transcribe(path);
      if (transcript.length > TRANSCRIPT_LIMIT) throw new Error("The transcript exceeds the message limit.");
      if (!transcript.trim()) throw new Error("No recognizable speech was found in this recording.");
      return { status: "ready", transcript, language: locale };
    } catch (error) {
      const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
      return {
        status: UNAVAILABLE.test(message) ? "unavailable" : "failed",
        error: message || "Unable to transcribe this voice message.",
      };
    }
  }

  private trim() {
    const finished = [...this.runs.values()].filter((r) => r.status !== "running" && !r.reveal);
    for (const r of finished.slice(0, Math.max(0, finished.length - this.keepFinished))) {
      this.runs.delete(r.key);
      for (const [alias, key] of this.aliases) if (key === r.key) this.aliases.delete(alias);
    }
  }
}

function attemptsOf(v: VoiceRef, run: Run | null, persisted: boolean): number {
  const runAttempts = run?.attempts ?? 0;
  return persisted ? Math.max(v.transcription?.attempts ?? 0, runAttempts) : runAttempts;
}

export type PanelStatus = "ready" | "running" | "failed" | "idle" | "unavailable";

export interface TranscriptView {
  status: PanelStatus;
  transcript: string | null;
  attempts: number;
  possible: boolean;
  note: string | null;
  retry: boolean;
  toggle: string;
  reveal: boolean;
}

export function failureNote(error: string | undefined): string {
  const e = error ?? "";
  if (/Allow Tamsu/.test(e) && /Speech Recognition/.test(e)) return "Allow Speech Recognition in system settings.";
  if (/No speech|No recognizable speech/.test(e)) return "No speech detected.";
  if (e.includes("exceeds the message limit")) return "This recording is too long to transcribe.";
  if (e.includes("Sign in")) return "Sign in to transcribe this message.";
  return "Could not transcribe this recording.";
}

/** What the player shows of a message's transcript. */
export function transcriptView(
  v: VoiceRef,
  run: Run | null,
  hasPersistTarget: boolean,
  desktop: boolean,
): TranscriptView {
  const usable = v.transcription ? usableTranscript(v as VoiceMessage) : null;
  const transcript = usable ?? (run?.status === "ready" ? (run.outcome?.transcript ?? null) : null);
  const attempts = attemptsOf(v, run, hasPersistTarget);
  const keys = voiceKeys(v).length > 0;
  const possible = desktop && keys && attempts < MAX_ATTEMPTS;
  const status: PanelStatus = transcript
    ? "ready"
    : run?.status === "running"
      ? "running"
      : run && run.status !== "ready" && run.outcome
        ? run.status === "unavailable"
          ? "unavailable"
          : "failed"
        : possible
          ? "idle"
          : "unavailable";
  let note: string | null = null;
  if (status === "failed") note = failureNote(run?.outcome?.error);
  if (status === "unavailable") {
    if (run?.status === "unavailable")
      note =
        failureNote(run.outcome?.error) === "Allow Speech Recognition in system settings."
          ? "Allow Speech Recognition in system settings."
          : "Transcription isn’t available on this device.";
    else
      note =
        !desktop || !keys
          ? "Transcription isn’t available on this device."
          : "Transcript unavailable. The retry limit was reached.";
  }
  const reveal = run?.reveal ?? false;
  const toggle =
    status === "running"
      ? "Transcribing…"
      : reveal
        ? "Hide transcript"
        : status === "idle"
          ? "Transcribe"
          : status === "ready"
            ? "Show transcript"
            : status === "failed"
              ? "Transcription failed"
              : "Transcript unavailable";
  return { status, transcript, attempts, possible, note, retry: status === "failed" && possible, toggle, reveal };
}

/** A long transcript (over 320 characters or more than 5 lines) is cut to its first 300 characters. */
export function shortTranscript(text: string): { text: string; cut: boolean } {
  if (text.length <= 320 && text.split("\n").length <= 5) return { text, cut: false };
  return { text: `${text.slice(0, 300).trim()}…`, cut: true };
}

export interface SaveDeps {
  token: () => Promise<string | null>;
  update: (token: string, conversationId: string, messageId: string, body: Record<string, unknown>) => Promise<unknown>;
  /** The message as it is now: its voice record and version, from its thread page or the latest history. */
  reread: (token: string, target: PersistTarget) => Promise<{ voice: VoiceRef; version: number } | null>;
  marks: SavedMarks;
}

export class SavedMarks implements Readable<number> {
  private ids: string[] = [];
  private readonly changed = new Signal();
  readonly getSnapshot = this.changed.getSnapshot;
  constructor(private limit = 512) {}
  add(id: string) {
    this.ids = [...this.ids.filter((x) => x !== id), id].slice(-this.limit);
    this.changed.notify();
  }
  has(id: string) {
    return this.ids.includes(id);
  }
  readonly subscribe = this.changed.subscribe;
}

// Same for every window: a cloud message takes one save at a time.
const savesRunning = new Map<string, Promise<void>>();

/** Saves a run's outcome onto the cloud message; a version conflict rereads and retries once. */
export function saveTranscript(
  target: PersistTarget,
  v: VoiceRef,
  outcome: RunOutcome,
  attempts: number,
  deps: SaveDeps,
): Promise<void> {
  const key = `${target.conversationId}\n${target.messageId}`;
  const running = savesRunning.get(key);
  if (running) return running;
  const work = (async () => {
    if (attempts >= MAX_ATTEMPTS || !v.mediaId) return;
    const token = await deps.token();
    if (!token) throw new Error("Sign in to save this transcript.");
    const body = (version: number, priorAttempts: number) => ({
      expected_version: version,
      media_id: v.mediaId,
      transcript: outcome.status === "ready" ? (outcome.transcript ?? "") : "",
      transcription: {
        status: outcome.status,
        sourceVersion: v.mediaId,
        engine: "apple-speech-v1",
        attempts: Math.min(MAX_ATTEMPTS, priorAttempts + 1),
        ...(outcome.status === "ready" && outcome.language ? { language: outcome.language } : {}),
      },
    });
    try {
      await deps.update(token, target.conversationId, target.messageId, body(target.messageVersion, attempts));
    } catch (error) {
      if ((error as { status?: number })?.status !== 409) return;
      const now = await deps.reread(token, target).catch(() => null);
      if (!now || now.voice.mediaId !== v.mediaId || now.version < 1) return;
      const theirs = now.voice.transcription?.attempts ?? 0;
      if ((now.voice.transcription && usableTranscript(now.voice as VoiceMessage)) || theirs >= MAX_ATTEMPTS) return;
      await deps.update(token, target.conversationId, target.messageId, body(now.version, theirs)).catch(() => {});
    }
    deps.marks.add(target.messageId);
  })().finally(() => savesRunning.delete(key));
  savesRunning.set(key, work);
  return work;
}
