// The image viewer of the media preview window: the picture at the
// window's zoom, previous and next, the zoom group; a press outside the
// picture and the controls closes it.
import { useEffect, useRef, useState } from "react";
import { hasLiveParts, type LivePhotoSource } from "./livePhoto";
import { LivePhotoPlayer } from "./LivePhotoPlayer";
import "./attachments.css";

export interface ImageViewerProps {
  name: string | null | undefined;
  address: string | null;
  opening?: boolean;
  position: { index: number; count: number };
  zoom: number;
  onZoom: (zoom: number | "in" | "out") => void;
  onMove: (step: -1 | 1) => void;
  onClose: () => void;
  onDecoded?: () => void;
  // The Live Photo parts of the image, when it has them.
  livePhoto?: LivePhotoSource | null;
}

export function ImageViewer({ name, address, opening, position, zoom, onZoom, onMove, onClose, onDecoded, livePhoto }: ImageViewerProps) {
  const root = useRef<HTMLDivElement>(null);
  const [liveControls, setLiveControls] = useState<HTMLElement | null>(null);
  useEffect(() => root.current?.focus(), []);
  const percent = Math.round(zoom * 100);
  const label = name?.trim() || "Attached image";
  return (
    <div
      ref={root}
      role="dialog"
      tabIndex={-1}
      aria-label={`Image preview: ${label}`}
      aria-description="Image preview in a separate window. Press Escape to close. Use the left and right arrow keys to move between images."
      className="tamsu-image-viewer"
      onPointerDown={(e) => {
        if (!(e.target as Element).closest("img, video, button, [role=group]")) onClose();
      }}
    >
      <div className="tamsu-viewer-drag" data-window-drag-region="true" />
      {address ? (
        <img src={address} alt={label} style={{ transform: `scale(${zoom})` }} onLoad={onDecoded} onError={onDecoded} />
      ) : (
        <p className="tamsu-viewer-empty" ref={() => onDecoded?.()}>{opening ? "Opening image…" : "Image preview unavailable"}</p>
      )}
      {address && livePhoto && hasLiveParts(livePhoto) && <LivePhotoPlayer key={address} photo={livePhoto} zoom={zoom} controls={liveControls} />}
      {position.index > 0 && (
        <button type="button" className="tamsu-viewer-prev" aria-label="Previous image" onClick={() => onMove(-1)}>‹</button>
      )}
      {position.index < position.count - 1 && (
        <button type="button" className="tamsu-viewer-next" aria-label="Next image" onClick={() => onMove(1)}>›</button>
      )}
      <div className="tamsu-viewer-bar">
        {position.count > 1 && <span className="tamsu-viewer-position">Image {position.index + 1} of {position.count}</span>}
        <span ref={setLiveControls} className="tamsu-viewer-live" />
        <div role="group" aria-label="Image zoom">
          <button type="button" aria-label="Zoom out" title="Zoom out (Ctrl+−)" onClick={() => onZoom("out")}>−</button>
          <button type="button" aria-label={`Reset zoom, currently ${percent}%`} title="Actual size (Ctrl+0)" onClick={() => onZoom(1)}>{percent}%</button>
          <button type="button" aria-label="Zoom in" title="Zoom in (Ctrl++)" onClick={() => onZoom("in")}>+</button>
        </div>
      </div>
    </div>
  );
}

export function VideoViewer({ name, address, startAt, onClose, onReady }: { name: string | null | undefined; address: string | null; startAt?: number | null; onClose: () => void; onReady?: () => void }) {
  const label = name?.trim() || "Attached video";
  return (
    <div
      role="dialog"
      aria-label={`Video preview: ${label}`}
      aria-description="Video preview in a separate window. Press Escape to close."
      className="tamsu-image-viewer"
      onPointerDown={(e) => {
        if (!(e.target as Element).closest("video")) onClose();
      }}
    >
      {address ? (
        <video
          src={address}
          controls
          autoPlay
          playsInline
          preload="auto"
          controlsList="nofullscreen"
          onLoadedMetadata={(e) => {
            if (startAt && startAt > 0) e.currentTarget.currentTime = startAt;
            onReady?.();
          }}
          onError={onReady}
        />
      ) : (
        <p className="tamsu-viewer-empty" ref={() => onReady?.()}>Video preview unavailable</p>
      )}
    </div>
  );
}
