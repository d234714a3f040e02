// The voice player at the top of a bubble: play and pause (one message at a
// time), the waveform with the played part, the position slider, the time,
// and the transcript that can be made, revealed and hidden.
import { useEffect, useRef, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { cachedAttachmentPath, downloadAttachment } from "../cloud/attachments";
import { cloudSessionStore } from "../cloud/sessionStore";
import { peopleClient } from "../people/peopleStores";
import type { RowVoiceMessage } from "../transcript/types";
import { NativePlayback, voiceAudio, type AudioSource } from "./playback";
import { shortTranscript, transcriptView, type PersistTarget } from "./transcription";
import { barHeight, PLAYER_BARS, timeText, waveformBars } from "./waveform";
import { useWindowState } from "../window/windowState";
import { VOICE_FILE_NAME } from "./windowRuns";
import { useStore } from "../shared/store";
import "./voice.css";

// Same for every window: a count that only makes each player's id unique in the page.
let nextPlayer = 1;

async function audioSource(v: RowVoiceMessage): Promise<AudioSource> {
  const desktop = isDesktopShell();
  return voiceAudio(v, {
    desktop,
    readFile: async (path) => new Uint8Array(await desktopCommand<number[]>("desktop_chat_read_attachment", { path })),
    token: async () => (await cloudSessionStore.load().catch(() => null))?.token ?? null,
    cloudFile: async (token, mediaId) =>
      (await cachedAttachmentPath(mediaId, VOICE_FILE_NAME)) ?? downloadAttachment(token, mediaId, VOICE_FILE_NAME),
    cloudBytes: async (token, mediaId, signal) =>
      new Uint8Array(await (await peopleClient().attachmentContent(token, mediaId, false, signal)).arrayBuffer()),
    blobUrl: (bytes) => URL.createObjectURL(new Blob([bytes as BlobPart], { type: "audio/mp4" })),
  });
}

export function VoicePlayer({ voice, target }: { voice: RowVoiceMessage; target?: PersistTarget | null }) {
  const id = useRef(`voice-${nextPlayer++}`).current;
  const [source, setSource] = useState<AudioSource | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [audioPlaying, setPlaying] = useState(false);
  const [audioPosition, setPosition] = useState(0);
  const [showAll, setShowAll] = useState(false);
  const native = useRef<NativePlayback | null>(null);
  // The native playback, once made, is what the player shows (its audio element is the other kind's).
  const [nativePlayback, setNativePlayback] = useState<NativePlayback | null>(null);
  const nativeState = useStore(nativePlayback);
  const playing = nativeState ? nativeState.playing : audioPlaying;
  const position = nativeState ? nativeState.positionMs : audioPosition;
  const nativeError = nativeState?.error ?? null;
  useEffect(() => {
    if (nativeError) setError(nativeError);
  }, [nativeError]);
  const audio = useRef<HTMLAudioElement | null>(null);
  const { chatSync, voice: voiceRuns } = useWindowState();
  const { runs: transcriptionRuns, saved: savedMarks, plays } = voiceRuns;
  useStore(transcriptionRuns, () => transcriptionRuns.find(voice)?.status ?? "");
  const run = transcriptionRuns.find(voice);
  const view = transcriptView(voice, run, !!target, isDesktopShell());
  useStore(transcriptionRuns, () => `${run?.reveal}`);
  // Once this window saved the message's transcript, the message is read again, with the transcript it now carries.
  const messageId = target?.messageId ?? null;
  const saved = useStore(savedMarks, () => !!messageId && savedMarks.has(messageId));
  useEffect(() => {
    if (saved) void chatSync.session()?.controller.request("diff");
  }, [saved, chatSync]);

  useEffect(
    () =>
      plays.subscribe((other) => {
        if (other === id || !audio.current) return;
        audio.current.pause();
        audio.current.currentTime = 0;
        setPlaying(false);
        setPosition(0);
      }),
    [id, plays],
  );
  useEffect(() => () => void (source?.kind === "blob" && URL.revokeObjectURL(source.url)), [source]);
  // The native playback lives as long as the player.
  useEffect(
    () => () => {
      native.current?.dispose();
      native.current = null;
    },
    [],
  );

  const ensure = async (): Promise<AudioSource | null> => {
    if (source) return source;
    setLoading(true);
    setError(null);
    try {
      const found = await audioSource(voice);
      setSource(found);
      if (found.kind === "path") {
        const p = new NativePlayback(id, found.path, voice.durationMs, desktopCommand, plays);
        native.current = p;
        setNativePlayback(p);
      }
      return found;
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Unable to play this voice message.");
      return null;
    } finally {
      setLoading(false);
    }
  };

  const toggle = async () => {
    if (playing) {
      if (native.current) await native.current.pause();
      else audio.current?.pause();
      return;
    }
    const found = await ensure();
    if (!found) return;
    if (found.kind === "path") await native.current?.play();
    else {
      plays.notify(id);
      void audio.current?.play().catch(() => setError("Unable to play this voice message."));
    }
  };

  const seek = async (fraction: number) => {
    if (native.current) await native.current.seek(fraction);
    else if (audio.current) {
      audio.current.currentTime = (fraction * voice.durationMs) / 1000;
      setPosition(fraction * voice.durationMs);
    }
  };

  const bars = waveformBars(voice.waveformSamples, PLAYER_BARS);
  const played = voice.durationMs > 0 ? position / voice.durationMs : 0;
  const transcript = view.transcript
    ? showAll
      ? { text: view.transcript, cut: true }
      : shortTranscript(view.transcript)
    : null;
  return (
    <div className="tamsu-voice" data-playing={playing || undefined}>
      <button
        type="button"
        className="tamsu-voice-play"
        aria-label={playing ? "Pause voice message" : "Play voice message"}
        title={error ?? undefined}
        onClick={() => void toggle()}
      >
        {loading ? <span className="tamsu-spinner" aria-hidden="true" /> : playing ? "❚❚" : "▶"}
      </button>
      <div className="tamsu-voice-wave" aria-hidden="true">
        {bars.map((b, i) => (
          <span
            key={i}
            className={i / bars.length < played ? "played" : undefined}
            style={{ height: `${barHeight(b)}%` }}
          />
        ))}
      </div>
      <input
        type="range"
        className="tamsu-voice-slider"
        aria-label="Voice message position"
        min={0}
        max={1}
        step={0.01}
        value={played}
        aria-valuetext={`${timeText(position)} of ${timeText(voice.durationMs)}`}
        onChange={(e) => void seek(Number(e.target.value))}
      />
      <span className="tamsu-voice-time">
        {error ? "Unavailable" : timeText(playing ? position : voice.durationMs)}
      </span>
      {source?.kind === "blob" && (
        <audio
          ref={audio}
          src={source.url}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime * 1000)}
          onEnded={() => {
            setPlaying(false);
            setPosition(0);
          }}
          onError={() => setError("Unable to play this voice message.")}
        />
      )}
      {(view.possible || view.status !== "unavailable" || view.note) && (
        <button
          type="button"
          className="tamsu-voice-transcribe"
          aria-label={view.toggle}
          title={view.toggle}
          disabled={view.status === "unavailable" && !view.reveal}
          onClick={() => {
            if (view.reveal) transcriptionRuns.hideReveal(voice);
            else void transcriptionRuns.transcribe(voice, target ?? null, false);
          }}
        >
          {view.toggle}
        </button>
      )}
      {view.reveal && (
        <div className="tamsu-voice-transcript" data-copy-surface="message">
          {transcript ? (
            <>
              <p>{transcript.text}</p>
              {(transcript.cut || showAll) && (
                <button type="button" onClick={() => setShowAll(!showAll)}>
                  {showAll ? "Show less" : "Show full transcript"}
                </button>
              )}
            </>
          ) : view.status === "running" || view.status === "idle" ? (
            <p>
              <span className="tamsu-spinner" aria-hidden="true" /> Transcribing…
            </p>
          ) : (
            <>
              <p>{view.note}</p>
              {view.retry && (
                <button type="button" onClick={() => void transcriptionRuns.transcribe(voice, target ?? null, true)}>
                  Try again
                </button>
              )}
            </>
          )}
        </div>
      )}
      {!view.reveal && view.status === "unavailable" && view.note && <p className="tamsu-voice-note">{view.note}</p>}
    </div>
  );
}
