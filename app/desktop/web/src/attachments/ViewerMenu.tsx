// The small menu of the media preview window: a right click on the image or
// video offers saving it to the saved media and the download control; a
// press outside closes it.
import { useEffect, useState } from "react";
import { peopleClient } from "../people/peopleStores";
import { defaultFileActionDeps, downloadFile, downloadLabels, downloadOffered } from "./fileActions";
import { SaveMediaItem } from "./MediaMenuSection";
import { OpenWithLocalApp } from "./MessageAttachments";
import type { ViewAttachment } from "../media/rules";
import { isDesktopShell } from "../bridge/desktop";
import { useEscapeLayer } from "../shared/escape";

export function ViewerMenu({
  media,
  at,
  onClose,
}: {
  media: ViewAttachment;
  at: { x: number; y: number };
  onClose: () => void;
}) {
  const [downloaded, setDownloaded] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    const press = (e: PointerEvent) => {
      if (!(e.target as Element | null)?.closest?.(".tamsu-viewer-menu")) onClose();
    };
    window.addEventListener("pointerdown", press, true);
    return () => window.removeEventListener("pointerdown", press, true);
  }, [onClose]);
  useEscapeLayer(onClose);
  return (
    <div
      className="tamsu-viewer-menu"
      role="menu"
      aria-label="Media actions"
      style={{ position: "fixed", left: at.x, top: at.y }}
    >
      <SaveMediaItem image={media} stickerMessage={media.subtype === "sticker"} close={onClose} />
      {downloadOffered(media, isDesktopShell()) && (
        <button
          type="button"
          role="menuitem"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            setNote(null);
            downloadFile(media, defaultFileActionDeps(peopleClient()))
              .then((path) => {
                if (path) setDownloaded(path);
                setNote(path ? "Downloaded" : null);
              })
              .catch((e) => setNote(e instanceof Error && e.message ? e.message : "Unable to download attachment"))
              .finally(() => setBusy(false));
          }}
        >
          {busy ? "Downloading…" : downloadLabels(media, downloaded, "menu")}
        </button>
      )}
      <OpenWithLocalApp a={media} path={media.localPath ?? downloaded} menu />
      {note && <p role="status">{note}</p>}
    </div>
  );
}
