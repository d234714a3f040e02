// A video card's playback: its poster (the tile's picture, else a frame of a playable copy on this device), its
// size, playing from this device's copy or the cloud's, the player's controls, pausing and unloading out of view,
// and the separate window.
import { useEffect, useMemo, useRef, useState } from "react";
import { ControlsVisibility } from "./videoControls";
import { useMediaActive } from "./mediaActivity";
import { captureFrame } from "./videoPoster";
import { type ComposerVideos, localPlayable, type PlayableDeps } from "./playableVideo";
import { cachedAttachmentPath } from "../cloud/attachments";
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { videoKey } from "./memory";
import { cloudSessionStore } from "../cloud/sessionStore";
import { boxed, displayName, type ViewAttachment } from "../media/rules";
import { peopleClient } from "../people/peopleStores";
import { openPreviewWindow, useTileAddress } from "./tileMedia";
import { useStore } from "../shared/store";
import { useWindowState } from "../window/windowState";

const windowPlayableDeps = (composer: ComposerVideos): PlayableDeps => ({
  desktop: isDesktopShell(),
  composer,
  cachedPath: (attachmentId, name) => cachedAttachmentPath(attachmentId, name),
  readFile: async (path) => new Uint8Array(await desktopCommand<number[]>("desktop_chat_read_attachment", { path })),
  toUrl: (bytes, mimeType) => URL.createObjectURL(new Blob([bytes as BlobPart], { type: mimeType })),
});

export function useVideoCard(a: ViewAttachment) {
  const [active, watch] = useMediaActive();
  const { media } = useWindowState();
  const { sentPreviews, videoSizes, composerVideos } = media.tables;
  const tilePoster = useTileAddress(a, active);
  const key = videoKey(a);
  const [frame, setFrame] = useState<string | null>(() => sentPreviews.get(`video-poster:${key}`) ?? null);
  const poster = tilePoster.address || tilePoster.loading || !frame ? tilePoster : { ...tilePoster, address: frame };
  useEffect(() => {
    // Without any poster, a playable copy on this device gives one of its frames while the card is in view.
    if (tilePoster.address || tilePoster.loading || frame || !active) return;
    const controller = new AbortController();
    let owned: string | null = null;
    void (async () => {
      const source = await localPlayable(a, windowPlayableDeps(composerVideos));
      if (!source) return;
      if (source.owned) owned = source.url;
      if (controller.signal.aborted) return;
      const made = await captureFrame(source.url, controller.signal);
      videoSizes.set(key, { width: made.width, height: made.height });
      sentPreviews.set(`video-poster:${key}`, made.url);
      setFrame(made.url);
    })()
      .catch(() => undefined)
      .finally(() => owned && URL.revokeObjectURL(owned));
    return () => controller.abort();
    // The card's identity and whether it is in view decide the attempt.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, active, tilePoster.address, tilePoster.loading, frame]);
  const [size, setSize] = useState(() => videoSizes.get(key) ?? null);
  const [playing, setPlaying] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const player = useRef<HTMLVideoElement>(null);
  const controls = useMemo(() => new ControlsVisibility(), []);
  useEffect(() => () => controls.dispose(), [controls]);
  const controlsShown = useStore(controls);
  const box = boxed(size?.width, size?.height, 464, 320);
  const name = displayName(a);
  // The address being played, whether it is a copy on this device, and one this card must release.
  const source = useRef<{ local: boolean; owned: string | null }>({ local: false, owned: null });
  const resumeAt = useRef(0);
  const release = () => {
    if (source.current.owned) URL.revokeObjectURL(source.current.owned);
    source.current = { local: false, owned: null };
  };
  useEffect(() => release, []);
  const play = async (cloudOnly = false) => {
    setError(null);
    setStarting(true);
    try {
      const local = cloudOnly ? null : await localPlayable(a, windowPlayableDeps(composerVideos)).catch(() => null);
      release();
      if (local) {
        source.current = { local: true, owned: local.owned ? local.url : null };
        setPlaying(local.url);
        return;
      }
      const session = await cloudSessionStore.load().catch(() => null);
      if (!session?.token) throw new Error("Sign in to play this video.");
      if (!a.attachmentId) throw new Error("Unable to load this video.");
      setPlaying(await peopleClient().attachmentPlayback(session.token, a.attachmentId));
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Unable to load this video.");
    } finally {
      setStarting(false);
    }
  };
  // Out of view the video is paused and unloaded; it starts again where it was unless it had ended.
  useEffect(() => {
    if (active || !playing) return;
    const video = player.current;
    resumeAt.current = video && !video.ended ? video.currentTime : 0;
    video?.pause();
    setPlaying(null);
    release();
  }, [active, playing]);
  const resume = (video: HTMLVideoElement) => {
    if (resumeAt.current > 0) video.currentTime = resumeAt.current;
    resumeAt.current = 0;
  };
  const ended = () => (resumeAt.current = 0);
  const failed = () => {
    setPlaying(null);
    // A copy on this device that will not play gives way to the cloud's.
    if (source.current.local && a.attachmentId) void play(true);
    else setError("Unable to load this video.");
  };
  const openInWindow = () => {
    const video = player.current;
    const wasPlaying = !!video && !video.paused;
    video?.pause();
    openPreviewWindow(media, [a], a, poster.address, { url: playing!, time: video?.currentTime ?? 0 }).catch(() => {
      if (wasPlaying) void video?.play().catch(() => undefined);
    });
  };
  const posterLoaded = (image: HTMLImageElement) => {
    const next = { width: image.naturalWidth, height: image.naturalHeight };
    videoSizes.set(key, next);
    setSize(next);
  };
  return {
    watch,
    poster,
    box,
    name,
    playing,
    error,
    starting,
    player,
    controls,
    controlsShown,
    play,
    resume,
    ended,
    failed,
    openInWindow,
    posterLoaded,
  };
}
