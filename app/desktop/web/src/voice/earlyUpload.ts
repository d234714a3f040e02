// In a cloud chat a voice recording goes up the moment it is stopped, so the send only waits for
// what is left of its upload (the send's preparation joins the same upload in the window's table).
// A recording that is discarded, or replaced by its trimmed copy, has its early upload cancelled.
import type { RecorderState } from "./recorder";

export interface EarlyUploadPorts {
  // Whether the conversation shown now keeps its messages in the cloud.
  cloudChat: () => boolean;
  start: (path: string) => void;
  cancel: (path: string) => void;
}

export function watchVoiceUploads(
  recorder: { snapshot: () => RecorderState; subscribe: (listener: () => void) => () => void },
  ports: EarlyUploadPorts,
): () => void {
  let uploading: string | null = null;
  let previous = recorder.snapshot();
  const seen = () => {
    const state = recorder.snapshot();
    const before = previous;
    previous = state;
    const path = state.voice?.path ?? null;
    if (path === (before.voice?.path ?? null)) return;
    // The recording left: sent (its upload is the message's now), else dropped.
    if (uploading && uploading !== path) {
      if (!(path === null && before.phase === "sending")) ports.cancel(uploading);
      uploading = null;
    }
    if (path && state.phase === "review" && ports.cloudChat()) {
      uploading = path;
      ports.start(path);
    }
  };
  return recorder.subscribe(seen);
}
