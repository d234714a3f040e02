// A recording sent from the composer to a local agent session: transcribed
// on the device first (the agent reads the transcript), then sent as the
// voice message of the request.
import type { RowVoiceMessage } from "../transcript/types";
import type { RecordedVoice } from "./recorder";

export async function voiceMessageOf(
  recorded: RecordedVoice,
  deps: { transcribe: (path: string) => Promise<{ transcript: string; locale: string }>; uuid: () => string },
): Promise<RowVoiceMessage> {
  const { transcript, locale } = await deps.transcribe(recorded.path);
  const mediaId = `pending:${deps.uuid()}`;
  return {
    mediaId,
    localPath: recorded.path,
    mimeType: recorded.mimeType,
    durationMs: recorded.durationMs,
    waveformSamples: recorded.waveformSamples,
    transcript,
    transcription: { status: "ready", sourceVersion: mediaId, engine: "apple-speech-v1", attempts: 1, language: locale },
  };
}

/** A recording sent into a cloud chat: no transcript yet (the recipients' devices may make one). */
export function untranscribedVoiceOf(recorded: RecordedVoice): RowVoiceMessage {
  return { mediaId: null, localPath: recorded.path, mimeType: recorded.mimeType, durationMs: recorded.durationMs, waveformSamples: recorded.waveformSamples, transcript: "", transcription: null };
}
