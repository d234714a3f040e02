// A video of a bubble as a card: its poster with the play button, the player once it plays, and the delivery state.
import type { AttachmentsProps } from "./MessageAttachments";
import { DeliveryOverlay } from "./DeliveryOverlay";
import { deliveryState } from "./delivery";
import type { ViewAttachment } from "../media/rules";
import { stopUpload, useProgress } from "./tileMedia";
import { useVideoCard } from "./videoPlayback";

export function VideoCard({
  a,
  chip,
  time,
  progress,
  uploads,
  onRetry,
  retrying,
}: { a: ViewAttachment } & Omit<AttachmentsProps, "attachments" | "own">) {
  const p = useProgress(progress, a.localPath);
  const busy = deliveryState(p, chip, "video");
  const hidePlay = busy?.kind === "uploading" || busy?.kind === "delivering";
  const {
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
  } = useVideoCard(a);
  return (
    <div
      ref={watch}
      className="tamsu-video-card"
      style={box ? { width: box.width, height: box.height, maxWidth: "min(100%, 70vw)" } : { width: 244, height: 154 }}
    >
      {playing ? (
        <>
          <video
            ref={player}
            src={playing}
            poster={poster.address ?? undefined}
            controls={controlsShown}
            autoPlay
            playsInline
            controlsList="nofullscreen"
            onPointerMove={() => controls.poke()}
            onClick={() => controls.poke()}
            onPlay={() => controls.playing()}
            onPause={() => controls.pausedNow()}
            onLoadedMetadata={(e) => resume(e.currentTarget)}
            onEnded={ended}
            onError={failed}
          />
          <button
            type="button"
            className="tamsu-video-window"
            aria-label={`Open ${name} in a separate window`}
            title="Open in separate window"
            onClick={openInWindow}
          >
            ⧉
          </button>
        </>
      ) : (
        poster.address && (
          <img
            src={poster.address}
            alt=""
            draggable={false}
            onError={poster.fail}
            onLoad={(e) => posterLoaded(e.currentTarget)}
          />
        )
      )}
      {!hidePlay && !playing && !error && (
        <button
          type="button"
          aria-label={starting ? "Preparing video preview" : `Play ${name}`}
          className="tamsu-play"
          disabled={starting}
          onClick={() => void play()}
        >
          ▶
        </button>
      )}
      {error && (
        <button
          type="button"
          className="tamsu-play"
          aria-label={`Retry loading ${name}`}
          title={error}
          onClick={() => void play()}
        >
          ↻
        </button>
      )}
      {error && (
        <p role="alert" className="tamsu-chip-error">
          {error}
        </p>
      )}
      <DeliveryOverlay
        progress={p}
        chip={chip}
        time={time}
        noun="video"
        onRetry={onRetry}
        retrying={retrying}
        knownSize={a.sizeBytes}
        onCancel={uploads && a.localPath ? () => void stopUpload(a.localPath!, uploads) : undefined}
      />
    </div>
  );
}
