// A recording sent from the composer: to a local agent session with the
// transcript this device makes (the agent reads it), to a cloud chat as it is.
import type { RowVoiceMessage } from "../transcript/types";
import type { RecordedVoice } from "./recorder";

/** A recording sent to a local agent session: kept with its request while this device transcribes it. */
export function pendingVoiceOf(recorded: RecordedVoice, uuid: () => string): RowVoiceMessage {
  const mediaId = `pending:${uuid()}`;
  return {
    mediaId,
    localPath: recorded.path,
    mimeType: recorded.mimeType,
    durationMs: recorded.durationMs,
    waveformSamples: recorded.waveformSamples,
    transcript: "",
    transcription: { status: "pending", sourceVersion: mediaId, engine: "apple-speech-v1", attempts: 0 },
  };
}

/** The recording with the transcript made here, which the agent reads. */
export function withTranscript(voice: RowVoiceMessage, transcript: string, locale: string): RowVoiceMessage {
  return {
    ...voice,
    transcript,
    transcription: {
      status: "ready",
      sourceVersion: voice.mediaId ?? "",
      engine: "apple-speech-v1",
      attempts: 1,
      language: locale,
    },
  };
}

/** A recording sent into a cloud chat: no transcript yet (the recipients' devices may make one). */
export function untranscribedVoiceOf(recorded: RecordedVoice): RowVoiceMessage {
  return {
    mediaId: null,
    localPath: recorded.path,
    mimeType: recorded.mimeType,
    durationMs: recorded.durationMs,
    waveformSamples: recorded.waveformSamples,
    transcript: "",
    transcription: null,
  };
}
