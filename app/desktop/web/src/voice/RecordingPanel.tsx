// The composer's voice recording panel: the live waveform while recording,
// then the review with playback of the kept range, trimming, discard and send.
import { useEffect, useMemo, useRef, useState } from "react";
import { MIN_AUDIO_BYTES, RECORDING_BARS, REVIEW_BARS, barHeight, timeText, waveformBars } from "./waveform";
import { PreviewPlayback } from "./previewPlayback";
import { liveLevels, recorderStatus, type RecordedVoice, type VoiceRecorder } from "./recorder";
import { useStore } from "../shared/store";
import "./voice.css";
import { useWindowState } from "../window/windowState";

type Command = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;

function Bars({ values, playedFraction = 0 }: { values: number[]; playedFraction?: number }) {
  return (
    <div className="tamsu-waveform" aria-hidden="true">
      {values.map((v, i) => (
        <span
          key={i}
          className={i / values.length < playedFraction ? "tamsu-bar-played" : undefined}
          style={{ height: `${barHeight(v)}%` }}
        />
      ))}
    </div>
  );
}

/** The recording's audio must be a readable file of at least 1024 bytes. */
async function checkAudio(command: Command, path: string): Promise<void> {
  const bytes = await command<ArrayLike<number> | null>("desktop_chat_read_attachment", { path });
  if (!bytes || bytes.length < MIN_AUDIO_BYTES) throw new Error("Voice message audio is unavailable.");
}

export function RecordingPanel({
  recorder,
  command,
  onSend,
}: {
  recorder: VoiceRecorder;
  command: Command;
  onSend: (voice: RecordedVoice) => Promise<void>;
}) {
  const state = useStore(recorder);
  const [trimming, setTrimming] = useState(false);
  const [audioError, setAudioError] = useState<string | null>(null);
  const voice = state.voice;
  const range = state.trim ?? { startMs: 0, endMs: voice?.durationMs ?? 0 };
  const { plays } = useWindowState().voice;
  const player = useMemo(
    () => (voice ? new PreviewPlayback(voice.path, range, command, plays) : null),
    [voice?.id, command, plays],
  ); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => player?.dispose(), [player]);
  useEffect(() => player?.update(voice!.path, range), [player, voice, range.startMs, range.endMs]); // eslint-disable-line react-hooks/exhaustive-deps
  const playback = useStore(player);
  const checked = useRef<string | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => panel.current?.focus(), []);

  const recording = state.phase === "recording" || state.phase === "starting" || state.phase === "stopping";
  const status = recorderStatus(state);
  const failedStart = state.phase === "failed" && !voice;
  const canSend = (recording || !!voice) && state.phase !== "sending";

  const play = async () => {
    if (!player || !voice) return;
    if (playback?.playing) return player.pause();
    try {
      if (checked.current !== voice.path) await checkAudio(command, voice.path);
      checked.current = voice.path;
      setAudioError(null);
      await player.play();
    } catch (error) {
      setAudioError(error instanceof Error && error.message ? error.message : "Unable to play this voice message.");
    }
  };

  const values = recording
    ? waveformBars(liveLevels(state.levels), RECORDING_BARS)
    : waveformBars(voice?.waveformSamples ?? [], REVIEW_BARS);
  const time = recording ? timeText(state.elapsedMs) : timeText(range.endMs - range.startMs);
  const error = audioError ?? playback?.error ?? state.error;

  return (
    <div
      ref={panel}
      tabIndex={-1}
      className="tamsu-recording-panel"
      role="group"
      aria-label="Voice recording"
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        event.preventDefault();
        event.stopPropagation();
        if (trimming) setTrimming(false);
        else void recorder.discard();
      }}
    >
      <button
        type="button"
        aria-label={recording ? "Cancel voice recording" : voice ? "Delete voice recording" : "Dismiss voice recording"}
        title={recording ? "Cancel voice recording" : "Discard recording"}
        onClick={() => void recorder.discard()}
      >
        ×
      </button>
      {voice && !recording && (
        <button
          type="button"
          aria-label={playback?.playing ? "Pause voice recording preview" : "Play voice recording preview"}
          onClick={() => void play()}
        >
          {playback?.playing ? "❚❚" : "▶"}
        </button>
      )}
      <Bars values={values} playedFraction={player && !recording ? player.fraction() : 0} />
      {voice && !recording && (
        <input
          type="range"
          aria-label="Voice recording preview position"
          min={0}
          max={1}
          step={0.01}
          value={player ? player.fraction() : 0}
          onChange={(event) => void player?.seek(Number(event.target.value))}
        />
      )}
      <span className="tamsu-voice-time">{time}</span>
      <span className="tamsu-recording-status" role="status" title={error ?? undefined}>
        {status}
      </span>
      {audioError && <span className="tamsu-muted">{audioError}</span>}
      {voice && !recording && (
        <button
          type="button"
          aria-label="Trim voice recording"
          title="Trim recording"
          aria-expanded={trimming}
          onClick={() => setTrimming(!trimming)}
        >
          ✂
        </button>
      )}
      {trimming && voice && (
        <div role="group" aria-label="Trim voice recording range">
          <label>
            Start {timeText(range.startMs)}
            <input
              type="range"
              aria-label="Trim voice message start"
              min={0}
              max={voice.durationMs}
              step={50}
              value={range.startMs}
              onChange={(event) => recorder.setTrim({ startMs: Number(event.target.value), endMs: range.endMs })}
            />
          </label>
          <label>
            End {timeText(range.endMs)}
            <input
              type="range"
              aria-label="Trim voice message end"
              min={0}
              max={voice.durationMs}
              step={50}
              value={range.endMs}
              onChange={(event) => recorder.setTrim({ startMs: range.startMs, endMs: Number(event.target.value) })}
            />
          </label>
          <button type="button" onClick={() => setTrimming(false)}>
            Done
          </button>
        </div>
      )}
      {failedStart && (
        <button
          type="button"
          aria-label="Record voice message again"
          title="Try recording again"
          onClick={() => void recorder.start()}
        >
          ↻
        </button>
      )}
      <button
        type="button"
        className="tamsu-send"
        aria-label={recording ? "Stop and send voice message" : "Send voice message"}
        title={recording ? "Stop and send" : "Send voice message"}
        disabled={!canSend}
        onClick={() => void recorder.send(onSend)}
      >
        Send
      </button>
    </div>
  );
}
