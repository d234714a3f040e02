// A request with a voice message runs once its transcription has a result,
// or at the latest 60 s after it was created or first seen here.
import { usableTranscript, type VoiceMessage } from "../envelopes/records";

export const VOICE_WAIT_MS = 60000;
// How soon a voice request waiting for its transcript is looked at again.
export const VOICE_RECHECK_MS = 500;

/** Whether the transcription of a voice message has a result (a usable transcript, or it failed or is unavailable). */
export function transcriptionSettled(voice: VoiceMessage | null): boolean {
  if (!voice) return true;
  if (usableTranscript(voice) !== null) return true;
  const status = voice.transcription?.status;
  return status === "ready" || status === "failed" || status === "unavailable";
}

export interface VoiceWaitDeps {
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

/**
 * Waits for the transcription of the request's voice message: `latest` reads the newest copy of it,
 * `sinceMs` is the earlier of the request's creation and the moment this device first saw it.
 * Resolves to the copy to run with.
 */
export async function waitForTranscription(
  latest: () => VoiceMessage | null,
  sinceMs: number,
  deps: VoiceWaitDeps,
  stopped: () => boolean = () => false,
): Promise<VoiceMessage | null> {
  for (;;) {
    const voice = latest();
    const left = sinceMs + VOICE_WAIT_MS - deps.now();
    if (transcriptionSettled(voice) || left <= 0 || stopped()) return voice;
    await deps.sleep(Math.min(VOICE_RECHECK_MS, left));
  }
}
