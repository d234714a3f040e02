// A window's transcription runs and saved-transcript marks, wired to the
// back end's speech recognition and the cloud message of each voice message.
import { transcribeVoice } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { cachedAttachmentPath, downloadAttachment } from "../cloud/attachments";
import { cloudSessionStore } from "../cloud/sessionStore";
import { readVoiceMessage } from "../envelopes/records";
import { peopleClient } from "../people/peopleStores";
import { Signal } from "../shared/store";
import { SavedMarks, saveTranscript, TranscriptionRuns, type PersistTarget, type VoiceRef } from "./transcription";

export const VOICE_FILE_NAME = "Voice message.m4a";
const token = async () => (await cloudSessionStore.load().catch(() => null))?.token ?? null;

export async function voiceFile(v: VoiceRef): Promise<string> {
  if (v.localPath) return v.localPath;
  if (!v.mediaId || v.mediaId.startsWith("pending:")) throw new Error("Voice message audio is unavailable.");
  const t = await token();
  if (!t) throw new Error("Sign in to transcribe this voice message.");
  return (
    (await cachedAttachmentPath(v.mediaId, VOICE_FILE_NAME)) ??
    (await downloadAttachment(t, v.mediaId, VOICE_FILE_NAME))
  );
}

async function reread(t: string, target: PersistTarget): Promise<{ voice: VoiceRef; version: number } | null> {
  const client = peopleClient();
  const pick = (messages: unknown[]) => {
    for (const raw of messages) {
      const m = raw as Record<string, unknown>;
      if (m?.id !== target.messageId) continue;
      const content = (m.content ?? {}) as Record<string, unknown>;
      const voice = readVoiceMessage(content.voiceMessage ?? content.voice);
      return voice ? { voice, version: typeof m.version === "number" ? m.version : 0 } : null;
    }
    return null;
  };
  const thread = (await client.thread(t, target.conversationId, target.messageId).catch(() => null)) as {
    messages?: unknown[];
  } | null;
  return pick(thread?.messages ?? []) ?? pick(await client.chatHistory(t, target.conversationId, 100));
}

export interface WindowVoice {
  readonly runs: TranscriptionRuns;
  /** The messages whose transcript this window saved. */
  readonly saved: SavedMarks;
  /** Which voice message (or the recording's preview) began to play: one plays at a time. */
  readonly plays: Signal<[id: string]>;
}

export function createWindowVoice(): WindowVoice {
  const saved = new SavedMarks();
  const runs = new TranscriptionRuns({
    audioPath: voiceFile,
    transcribe: (path) => transcribeVoice(path),
    desktop: isDesktopShell,
    save: (target, v, outcome, attempts) =>
      saveTranscript(target, v, outcome, attempts, {
        token,
        update: (t, c, m, body) => peopleClient().updateTranscription(t, c, m, body),
        reread,
        marks: saved,
      }),
  });
  return { runs, saved, plays: new Signal<[id: string]>() };
}

declare module "../window/windowState" {
  interface WindowState {
    /** Voice message transcriptions running here and the transcripts saved here. */
    readonly voice: WindowVoice;
  }
}
