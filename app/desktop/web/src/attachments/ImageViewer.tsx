// The image viewer of the media preview window: the picture at the
// window's zoom, previous and next, the zoom group; a press outside the
// picture and the controls closes it.
import { useEffect, useRef, useState } from "react";
import { hasLiveParts, type LivePhotoSource } from "./livePhoto";
import { LivePhotoPlayer } from "./LivePhotoPlayer";
import type { ViewAttachment } from "../media/rules";
import { ViewerMenu } from "./ViewerMenu";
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
  // The shown attachment, for the right-click menu.
  media?: ViewAttachment | null;
}

function useViewerMenu(media: ViewAttachment | null | undefined) {
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  const open = media
    ? (e: React.MouseEvent) => {
        e.preventDefault();
        setAt({ x: e.clientX, y: e.clientY });
      }
    : undefined;
  const menu = media && at ? <ViewerMenu media={media} at={at} onClose={() => setAt(null)} /> : null;
  return { open, menu };
}

export function ImageViewer({
  name,
  address,
  opening,
  position,
  zoom,
  onZoom,
  onMove,
  onClose,
  onDecoded,
  livePhoto,
  media,
}: ImageViewerProps) {
  const viewerMenu = useViewerMenu(media);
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
        if (!(e.target as Element).closest("img, video, button, [role=group], [role=menu]")) onClose();
      }}
    >
      <div className="tamsu-viewer-drag" data-window-drag-region="true" />
      {address ? (
        <img
          src={address}
          alt={label}
          style={{ transform: `scale(${zoom})` }}
          onLoad={onDecoded}
          onError={onDecoded}
          onContextMenu={viewerMenu.open}
        />
      ) : (
        <p className="tamsu-viewer-empty" ref={() => onDecoded?.()}>
          {opening ? "Opening image…" : "Image preview unavailable"}
        </p>
      )}
      {viewerMenu.menu}
      {address && livePhoto && hasLiveParts(livePhoto) && (
        <LivePhotoPlayer key={address} photo={livePhoto} zoom={zoom} controls={liveControls} />
      )}
      {position.index > 0 && (
        <button type="button" className="tamsu-viewer-prev" aria-label="Previous image" onClick={() => onMove(-1)}>
          ‹
        </button>
      )}
      {position.index < position.count - 1 && (
        <button type="button" className="tamsu-viewer-next" aria-label="Next image" onClick={() => onMove(1)}>
          ›
        </button>
      )}
      <div className="tamsu-viewer-bar">
        {position.count > 1 && (
          <span className="tamsu-viewer-position">
            Image {position.index + 1} of {position.count}
          </span>
        )}
        <span ref={setLiveControls} className="tamsu-viewer-live" />
        <div role="group" aria-label="Image zoom">
          <button type="button" aria-label="Zoom out" title="Zoom out (Ctrl+−)" onClick={() => onZoom("out")}>
            −
          </button>
          <button
            type="button"
            aria-label={`Reset zoom, currently ${percent}%`}
            title="Actual size (Ctrl+0)"
            onClick={() => onZoom(1)}
          >
            {percent}%
          </button>
          <button type="button" aria-label="Zoom in" title="Zoom in (Ctrl++)" onClick={() => onZoom("in")}>
            +
          </button>
        </div>
      </div>
    </div>
  );
}

export function VideoViewer({
  name,
  address,
  startAt,
  onClose,
  onReady,
  media,
}: {
  name: string | null | undefined;
  address: string | null;
  startAt?: number | null;
  onClose: () => void;
  onReady?: () => void;
  media?: ViewAttachment | null;
}) {
  const label = name?.trim() || "Attached video";
  const viewerMenu = useViewerMenu(media);
  return (
    <div
      role="dialog"
      aria-label={`Video preview: ${label}`}
      aria-description="Video preview in a separate window. Press Escape to close."
      className="tamsu-image-viewer"
      onPointerDown={(e) => {
        if (!(e.target as Element).closest("video, [role=menu]")) onClose();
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
          onContextMenu={viewerMenu.open}
        />
      ) : (
        <p className="tamsu-viewer-empty" ref={() => onReady?.()}>
          Video preview unavailable
        </p>
      )}
      {viewerMenu.menu}
    </div>
  );
}
