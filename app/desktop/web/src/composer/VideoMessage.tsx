// The composer's video messages: the camera recorder and the review of a
// recorded or chosen MP4, which may be sent once it plays and has a poster.
import { useEffect, useRef, useState } from "react";
import {
  cameraErrorText,
  elapsedText,
  videoPoster,
  VideoRecording,
  type CameraDeps,
  type RecordedVideo,
} from "./videoMessage";
import { useEscapeLayer } from "../shared/escape";

export interface ReviewedVideo {
  name: string;
  path: string;
  sizeBytes?: number;
  // Where the review's player finds it (a blob address).
  url: string;
  // Recorded here: "Retake" records again.
  recorded: boolean;
}

type RecorderState =
  | { kind: "starting" }
  | { kind: "recording"; recording: VideoRecording }
  | { kind: "preparing" }
  | { kind: "failed"; text: string };

export function VideoRecorderPanel({
  camera,
  onRecorded,
  onClose,
}: {
  camera: () => CameraDeps;
  onRecorded: (video: RecordedVideo) => void;
  onClose: () => void;
}) {
  const [state, setState] = useState<RecorderState>({ kind: "starting" });
  const [elapsed, setElapsed] = useState(0);
  const [attempt, setAttempt] = useState(0);
  const preview = useRef<HTMLVideoElement>(null);
  const current = useRef<VideoRecording | null>(null);
  // Each attempt's results are dropped once a newer one (or the closing) began.
  const generation = useRef(0);

  useEffect(() => {
    const mine = (generation.current += 1);
    let recording: VideoRecording | null = null;
    setState({ kind: "starting" });
    setElapsed(0);
    void (async () => {
      try {
        const deps = camera();
        recording = await VideoRecording.open(deps);
        if (mine !== generation.current) return void recording.cancel();
        await recording.start();
        if (mine !== generation.current) return void recording.cancel();
        current.current = recording;
        recording.onLimit = () => void stop();
        setState({ kind: "recording", recording });
      } catch (error) {
        if (mine === generation.current) setState({ kind: "failed", text: cameraErrorText(error) });
        void recording?.cancel();
      }
    })();
    return () => {
      generation.current += 1;
      void recording?.cancel();
      current.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [attempt]);

  useEffect(() => {
    if (state.kind !== "recording") return;
    if (preview.current) preview.current.srcObject = state.recording.stream;
    const tick = setInterval(() => setElapsed(Date.now() - state.recording.startedAt), 250);
    return () => clearInterval(tick);
  }, [state]);

  const stop = async () => {
    const recording = current.current;
    if (!recording) return;
    current.current = null;
    const mine = generation.current;
    setState({ kind: "preparing" });
    try {
      const video = await recording.stop();
      if (mine === generation.current) onRecorded(video);
    } catch (error) {
      if (mine === generation.current) setState({ kind: "failed", text: cameraErrorText(error) });
    }
  };

  return (
    <div className="tamsu-video-recorder" role="dialog" aria-label="Record video">
      {state.kind === "starting" && <p>Starting camera…</p>}
      {state.kind === "preparing" && <p>Preparing video…</p>}
      {state.kind === "failed" && (
        <>
          <p role="alert">{state.text}</p>
          <button type="button" onClick={() => setAttempt(attempt + 1)}>
            Try again
          </button>
        </>
      )}
      {state.kind === "recording" && (
        <>
          <video ref={preview} aria-label="Live camera preview" autoPlay muted playsInline />
          <p aria-live="polite">{elapsedText(elapsed)}</p>
          <button type="button" onClick={() => void stop()}>
            Stop
          </button>
        </>
      )}
      <button type="button" onClick={onClose}>
        Cancel
      </button>
    </div>
  );
}

export function VideoReviewDialog({
  video,
  onSend,
  onRetake,
  onCancel,
  poster = videoPoster,
}: {
  video: ReviewedVideo;
  onSend: (posterUrl: string) => void;
  onRetake?: () => void;
  onCancel: () => void;
  poster?: (url: string, signal: AbortSignal) => Promise<string>;
}) {
  const [playable, setPlayable] = useState(false);
  const [broken, setBroken] = useState(false);
  const [posterUrl, setPosterUrl] = useState<string | null>(null);
  const [posterError, setPosterError] = useState<string | null>(null);
  useEffect(() => {
    const stop = new AbortController();
    setPosterUrl(null);
    setPosterError(null);
    poster(video.url, stop.signal).then(setPosterUrl, (error) => {
      if (!stop.signal.aborted) setPosterError(error instanceof Error ? error.message : "Video poster could not load.");
    });
    return () => stop.abort();
  }, [video.url, poster]);
  useEscapeLayer(onCancel);
  const ready = playable && !broken && posterUrl !== null;
  return (
    <div className="tamsu-video-review" role="dialog" aria-modal="true" aria-label={`Review ${video.name}`}>
      <h2>Send a video file</h2>
      <button type="button" aria-label="Close video review" onClick={onCancel}>
        ×
      </button>
      <video src={video.url} controls playsInline onCanPlay={() => setPlayable(true)} onError={() => setBroken(true)} />
      {broken ? (
        <p role="alert">This video could not be played. Choose another MP4 file.</p>
      ) : !playable ? (
        <p>Preparing video preview</p>
      ) : posterError ? (
        <p role="alert">{posterError}</p>
      ) : !posterUrl ? (
        <p>Preparing video poster…</p>
      ) : null}
      {onRetake && (
        <button type="button" onClick={onRetake}>
          Retake
        </button>
      )}
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
      <button type="button" disabled={!ready} onClick={() => posterUrl && onSend(posterUrl)}>
        Send video
      </button>
    </div>
  );
}
