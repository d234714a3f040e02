// The Live Photo player over an image: "Play Live Photo" loads the motion
// once and draws it over the picture, at its size and zoom, from the start.
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { desktopCommand } from "../bridge/commands";
import { cachedAttachmentPath } from "../cloud/attachments";
import { cloudSessionStore } from "../cloud/sessionStore";
import { peopleClient } from "../people/peopleStores";
import { livePhotoMotion, SIGN_IN, type LivePhotoSource, type MotionDeps } from "./livePhoto";

const LIVE_UNAVAILABLE = "Live playback unavailable. Try again.";

export const windowMotionDeps = (): MotionDeps => ({
  cachedPath: cachedAttachmentPath,
  readFile: async (path) => new Uint8Array(await desktopCommand<number[]>("desktop_chat_read_attachment", { path })),
  toUrl: (bytes, mimeType) => URL.createObjectURL(new Blob([bytes as BlobPart], { type: mimeType })),
  session: () => cloudSessionStore.load().catch(() => null),
  playbackAddress: (token, attachmentId) => peopleClient().attachmentPlayback(token, attachmentId),
});

/** `controls`: the control area the button goes to, when the view has one. */
export function LivePhotoPlayer({
  photo,
  zoom = 1,
  deps = windowMotionDeps,
  controls = null,
}: {
  photo: LivePhotoSource;
  zoom?: number;
  deps?: () => MotionDeps;
  controls?: HTMLElement | null;
}) {
  const [playing, setPlaying] = useState(false);
  const [address, setAddress] = useState<string | null>(null);
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const video = useRef<HTMLVideoElement>(null);
  useEffect(() => () => void (address?.startsWith("blob:") && URL.revokeObjectURL(address)), [address]);
  const toggle = async () => {
    if (playing) {
      video.current?.pause();
      setPlaying(false);
      return;
    }
    setError(null);
    setPlaying(true);
    if (address) {
      if (video.current) {
        video.current.currentTime = 0;
        void video.current.play().catch(() => undefined);
      }
      return;
    }
    setWaiting(true);
    try {
      setAddress(await livePhotoMotion(photo, deps()));
    } catch (e) {
      setPlaying(false);
      setWaiting(false);
      setError(e instanceof Error && e.message === SIGN_IN ? SIGN_IN : LIVE_UNAVAILABLE);
    }
  };
  const button = (
    <>
      <button type="button" className="tamsu-live-button" aria-pressed={playing} onClick={() => void toggle()}>
        {playing ? "Stop Live Photo" : "Play Live Photo"}
      </button>
      {error && <p role="alert">{error}</p>}
    </>
  );
  return (
    <>
      {playing && address && (
        <video
          ref={video}
          className="tamsu-live-motion"
          src={address}
          autoPlay
          playsInline
          muted={false}
          style={{ transform: `scale(${zoom})` }}
          onWaiting={() => setWaiting(true)}
          onPlaying={() => setWaiting(false)}
          onEnded={() => setPlaying(false)}
          onError={() => (setPlaying(false), setWaiting(false), setError(LIVE_UNAVAILABLE))}
        />
      )}
      {playing && waiting && (
        <span className="tamsu-spinner tamsu-live-spinner" role="status" aria-label="Loading Live Photo" />
      )}
      {controls ? createPortal(button, controls) : button}
    </>
  );
}
