// The media section of the message menu, for the image of a message that was
// right-clicked: "Review" opens the media preview window at that image, and
// the download control in its menu form.
import { useState } from "react";
import type { TranscriptRow } from "../transcript/types";
import { peopleClient } from "../people/peopleStores";
import { defaultFileActionDeps, downloadFile, downloadLabels } from "./fileActions";
import { mediaMenuTarget, openPreviewWindow } from "./MessageAttachments";
import { attachmentGroups, type ViewAttachment } from "./rules";

/** The image the section acts on: the right-clicked one when it belongs to the row, else the row's first image; none for stickers. */
export function mediaTargetOf(row: TranscriptRow): { image: ViewAttachment; images: readonly ViewAttachment[]; address: string | null } | null {
  const { images } = attachmentGroups(row.attachments ?? []);
  if (!images.length) return null;
  if (row.attachments?.length === 1 && images[0].subtype === "sticker") return null;
  const pressed = mediaMenuTarget && images.includes(mediaMenuTarget.image) ? mediaMenuTarget : null;
  return pressed ?? { image: images[0], images, address: images[0].previewUrl ?? null };
}

export function MediaMenuSection({ row, close }: { row: TranscriptRow; conversationId?: string; close: () => void }) {
  const [downloaded, setDownloaded] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const target = mediaTargetOf(row);
  if (!target) return null;
  const { image, images, address } = target;
  const offersDownload = !!image.localPath || !!image.attachmentId;
  return (
    <div role="group" aria-label="Media">
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          close();
          void openPreviewWindow(images, image, address).catch(() => undefined);
        }}
      >
        Review
      </button>
      {offersDownload && (
        <button
          type="button"
          role="menuitem"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            setNote(null);
            downloadFile(image, defaultFileActionDeps(peopleClient()))
              .then((path) => {
                if (path) setDownloaded(path);
                setNote(path ? "Downloaded" : null);
              })
              .catch((error) => setNote(error instanceof Error ? error.message : "Unable to download attachment"))
              .finally(() => setBusy(false));
          }}
        >
          {busy ? "Downloading…" : downloadLabels(image, downloaded, "menu")}
        </button>
      )}
      {note && <p role="status">{note}</p>}
      <hr role="separator" />
    </div>
  );
}
