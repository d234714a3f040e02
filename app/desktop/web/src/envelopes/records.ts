// The records carried inside envelopes: message actions, attachments and
// voice messages. Invalid records read as null and are dropped.
import { isObj, str, trimmed, wholeAtLeast, type Obj } from "./codec";
import { readMentions, type Mention } from "./mentions";

export interface MessageAction {
  schemaVersion: 1;
  kind: "quote" | "forward" | "thread";
  source: {
    sourceSessionId: string;
    sourceMessageId: string;
    senderLabel: string;
    sourceMessageKind: string | null;
    textPreview: string;
    attachmentCount: number;
    createdAtMs: number | null;
    timeLabel: string | null;
    mentions: Mention[];
  };
}

export function readMessageAction(value: unknown): MessageAction | null {
  if (!isObj(value) || value.schemaVersion !== 1) return null;
  const kind = value.kind;
  if (kind !== "quote" && kind !== "forward" && kind !== "thread") return null;
  const s = value.source;
  if (!isObj(s)) return null;
  const sourceSessionId = trimmed(s.sourceSessionId);
  const sourceMessageId = trimmed(s.sourceMessageId);
  const senderLabel = trimmed(s.senderLabel);
  if (!sourceSessionId || !sourceMessageId || !senderLabel) return null;
  return {
    schemaVersion: 1,
    kind,
    source: {
      sourceSessionId,
      sourceMessageId,
      senderLabel,
      sourceMessageKind: str(s.sourceMessageKind),
      textPreview: (str(s.textPreview) ?? "").trim(),
      attachmentCount: wholeAtLeast(s.attachmentCount, 0) ?? 0,
      createdAtMs: typeof s.createdAtMs === "number" && Number.isInteger(s.createdAtMs) ? s.createdAtMs : null,
      timeLabel: str(s.timeLabel),
      mentions: readMentions(s.mentions),
    },
  };
}

export interface LivePhotoPart {
  attachmentId: string;
  name: string;
  mimeType: string;
  sizeBytes: number;
}

/** An attachment uploaded to the cloud, as a message that carries it names it. */
export interface PreparedAttachment {
  attachmentId: string;
  livePhoto?: { video: LivePhotoPart; playback: LivePhotoPart };
  name: string;
  kind: "image" | "file";
  subtype?: "sticker";
  mimeType: string | null;
  sizeBytes: number | null;
  widthPixels?: number;
  heightPixels?: number;
}

export interface EnvelopeAttachment {
  attachmentId: string;
  name: string;
  kind: "image" | "file";
  subtype?: "sticker";
  mimeType: string | null;
  sizeBytes: number | null;
  widthPixels?: number;
  heightPixels?: number;
  livePhoto?: { video: LivePhotoPart; playback: LivePhotoPart };
  downloadUrl: string | null;
  previewUrl: string | null;
}

function livePart(value: unknown, mimeType: string): LivePhotoPart | null {
  if (!isObj(value)) return null;
  const attachmentId = trimmed(value.attachmentId);
  const name = trimmed(value.name);
  const size = wholeAtLeast(value.sizeBytes, 1);
  if (!attachmentId || !name || value.mimeType !== mimeType || size === null || size > 268435456) return null;
  return { attachmentId, name, mimeType, sizeBytes: size };
}

const dimension = (v: unknown) =>
  typeof v === "number" && Number.isSafeInteger(v) && v >= 1 && v <= 100000 ? v : null;

export function readAttachment(value: unknown): EnvelopeAttachment | null {
  if (!isObj(value)) return null;
  const attachmentId = trimmed(value.attachmentId);
  const name = trimmed(value.name);
  const kind = value.kind;
  if (!attachmentId || !name || (kind !== "image" && kind !== "file")) return null;
  const out: EnvelopeAttachment = {
    attachmentId,
    name,
    kind,
    mimeType: str(value.mimeType),
    sizeBytes: typeof value.sizeBytes === "number" && value.sizeBytes >= 0 ? value.sizeBytes : null,
    downloadUrl: str(value.downloadUrl),
    previewUrl: str(value.previewUrl),
  };
  if (kind === "image" && value.subtype === "sticker") out.subtype = "sticker";
  const w = dimension(value.widthPixels);
  const h = dimension(value.heightPixels);
  if (w !== null && h !== null) {
    out.widthPixels = w;
    out.heightPixels = h;
  }
  if (isObj(value.livePhoto)) {
    const video = livePart(value.livePhoto.video, "video/quicktime");
    const playback = livePart(value.livePhoto.playback, "video/mp4");
    if (video && playback && video.attachmentId !== playback.attachmentId) out.livePhoto = { video, playback };
  }
  return out;
}

export function readAttachments(value: unknown): EnvelopeAttachment[] {
  return Array.isArray(value) ? value.map(readAttachment).filter((a): a is EnvelopeAttachment => a !== null) : [];
}

export type TranscriptionStatus = "pending" | "ready" | "failed" | "unavailable";

export interface VoiceMessage {
  mediaId: string | null;
  mimeType: string;
  durationMs: number;
  waveformSamples: number[];
  transcript: string;
  transcription: {
    status: TranscriptionStatus;
    sourceVersion: string;
    engine: "apple-speech-v1" | "legacy";
    attempts: number;
    language?: string;
  } | null;
}

function readTranscription(value: unknown): VoiceMessage["transcription"] {
  if (!isObj(value)) return null;
  const status = value.status;
  if (status !== "pending" && status !== "ready" && status !== "failed" && status !== "unavailable") return null;
  const sourceVersion = str(value.sourceVersion);
  if (!sourceVersion || !/^[A-Za-z0-9:_-]{1,128}$/.test(sourceVersion)) return null;
  if (value.engine !== "apple-speech-v1" && value.engine !== "legacy") return null;
  const attempts = value.attempts;
  if (typeof attempts !== "number" || !Number.isInteger(attempts) || attempts < 0 || attempts > 3) return null;
  const out: NonNullable<VoiceMessage["transcription"]> = { status, sourceVersion, engine: value.engine, attempts };
  if (value.language !== undefined) {
    const language = str(value.language);
    if (!language || !/^[A-Za-z0-9_-]{1,64}$/.test(language)) return null;
    out.language = language;
  }
  return out;
}

export function readVoiceMessage(value: unknown): VoiceMessage | null {
  if (!isObj(value)) return null;
  const mimeType = trimmed(value.mimeType);
  const duration = typeof value.durationMs === "number" ? Math.round(value.durationMs) : 0;
  if (!mimeType || !(duration > 0)) return null;
  const samples = Array.isArray(value.waveformSamples) ? value.waveformSamples : [];
  const transcription = readTranscription(value.transcription);
  return {
    mediaId: str(value.mediaId),
    mimeType,
    durationMs: duration,
    waveformSamples: samples
      .filter((n): n is number => typeof n === "number" && Number.isFinite(n))
      .slice(0, 96)
      .map((n) => Math.min(1, Math.max(0, n))),
    transcript: transcription ? (str(value.transcript) ?? "") : "",
    transcription,
  };
}

const STATUS_TEXT: Record<TranscriptionStatus, string> = {
  pending: "Transcription pending.",
  failed: "Transcription failed.",
  unavailable: "Transcript unavailable for this recording.",
  ready: "Transcript ready.",
};

export function usableTranscript(voice: VoiceMessage): string | null {
  const t = voice.transcription;
  if (t?.status !== "ready") return null;
  if (voice.mediaId && !voice.mediaId.startsWith("pending:") && t.sourceVersion !== voice.mediaId) return null;
  const text = voice.transcript.trim();
  return text && text !== "Transcription unavailable." ? voice.transcript : null;
}

// What an agent receives of a voice message.
export function voiceForAgent(voice: VoiceMessage): string {
  const transcript = usableTranscript(voice);
  if (transcript !== null) {
    return `[Voice transcript; audio was not provided. Tone, speaker identity, and background sounds are unknown.]\n${transcript}`;
  }
  const status = voice.transcription?.status ?? "unavailable";
  return `[Voice message: ${STATUS_TEXT[status]} No spoken content or audio was provided to the agent.]`;
}

export type { Obj };
