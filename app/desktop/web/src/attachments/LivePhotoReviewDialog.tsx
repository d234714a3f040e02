// The review of a Live Photo before it is sent: the still, its motion and
// sound through the Live Photo player, and "Done".
import { useEffect, useRef, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { LivePhotoPlayer } from "./LivePhotoPlayer";
import type { LivePhotoSource } from "./livePhoto";
import { trapFocus } from "../people/ContactCard";
import "../media/media.css";
import { useEscapeLayer } from "../shared/escape";

export interface ReviewedLivePhoto {
  name: string;
  previewUrl?: string;
  livePhotoFiles?: LivePhotoSource["livePhotoFiles"];
}

async function localStill(path: string, read: (path: string) => Promise<Uint8Array>): Promise<string> {
  return URL.createObjectURL(new Blob([(await read(path)) as BlobPart], { type: "image/jpeg" }));
}

const readFile = async (path: string) =>
  new Uint8Array(await desktopCommand<number[]>("desktop_chat_read_attachment", { path }));

export function LivePhotoReviewDialog({
  photo,
  onClose,
  read = readFile,
}: {
  photo: ReviewedLivePhoto;
  onClose: () => void;
  read?: (path: string) => Promise<Uint8Array>;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEscapeLayer(onClose);
  const [still, setStill] = useState<string | null>(photo.previewUrl ?? null);
  const [controls, setControls] = useState<HTMLElement | null>(null);
  useEffect(() => box.current?.querySelector<HTMLElement>("button")?.focus(), []);
  useEffect(() => {
    const path = photo.livePhotoFiles?.previewPath;
    if (photo.previewUrl || !path) return;
    let url: string | null = null;
    void localStill(path, read).then(
      (made) => setStill((url = made)),
      () => undefined,
    );
    return () => void (url && URL.revokeObjectURL(url));
  }, [photo.previewUrl, photo.livePhotoFiles?.previewPath, read]);
  return (
    <div className="tamsu-modal-backdrop">
      <div
        ref={box}
        className="tamsu-live-review"
        role="dialog"
        aria-modal="true"
        aria-label="Review Live Photo before sending"
        onKeyDown={(event) => trapFocus(event, box.current)}
      >
        <header>
          <h3>Review Live Photo</h3>
          <button type="button" onClick={onClose}>
            Done
          </button>
        </header>
        <div className="tamsu-live-review-picture">
          {still ? <img src={still} alt={photo.name} /> : <span className="tamsu-spinner" aria-hidden="true" />}
          <LivePhotoPlayer photo={{ livePhotoFiles: photo.livePhotoFiles ?? null }} controls={controls} />
        </div>
        <footer>
          <p>
            <strong>Send as Live Photo</strong>
            <span>Original photo, motion and sound</span>
          </p>
          <div ref={setControls} className="tamsu-live-review-controls" />
        </footer>
      </div>
    </div>
  );
}
