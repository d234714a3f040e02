// The media section of the message menu, for the image of a message that was
// right-clicked: "Review" opens the media preview window at that image, and
// the download control in its menu form.
import { useState } from "react";
import type { TranscriptRow } from "../transcript/types";
import { peopleClient } from "../people/peopleStores";
import { byteList, desktopCommand } from "../bridge/commands";
import { cloudSessionStore } from "../cloud/sessionStore";
import { matchesSavedMedia } from "../media/savedMedia";
import { startLibrarySync } from "./savedMediaWindow";
import { defaultFileActionDeps, downloadFile, downloadLabels, savedMediaItem } from "./fileActions";
import { saveToLibrary, type SaveMediaDeps } from "./saveMedia";
import { OpenWithLocalApp } from "./MessageAttachments";
import { openPreviewWindow } from "./tileMedia";
import type { AttachmentTables, MediaMenuTarget } from "./windowUploads";
import { useWindowState } from "../window/windowState";
import type { Signal } from "../shared/store";
import { attachmentGroups, type ViewAttachment } from "../media/rules";

/** A row that is one sticker: its one image is marked so, the message is of kind sticker, or it is a saved sticker or GIF here. */
export function isStickerMessage(
  row: Pick<TranscriptRow, "attachments" | "messageKind">,
  storage: Parameters<typeof matchesSavedMedia>[0] | null = browserStorage(),
): boolean {
  const list = row.attachments ?? [];
  if (list.length !== 1 || list[0].kind !== "image") return false;
  return (
    list[0].subtype === "sticker" || row.messageKind === "sticker" || (!!storage && matchesSavedMedia(storage, list[0]))
  );
}

function browserStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** The image the section acts on: the right-clicked one when it belongs to the row, else the row's first image; none for stickers. */
export function mediaTargetOf(row: TranscriptRow, pressed: MediaMenuTarget | null): MediaMenuTarget | null {
  const { images } = attachmentGroups(row.attachments ?? []);
  if (!images.length) return null;
  if (isStickerMessage(row)) return null;
  return (
    (pressed && images.includes(pressed.image) ? pressed : null) ?? {
      image: images[0],
      images,
      address: images[0].previewUrl ?? null,
    }
  );
}

export function MediaMenuSection({ row, close }: { row: TranscriptRow; conversationId?: string; close: () => void }) {
  const [downloaded, setDownloaded] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const { media } = useWindowState();
  const sticker = isStickerMessage(row);
  if (sticker) return <SaveMediaItem image={(row.attachments ?? [])[0]} stickerMessage close={close} />;
  const target = mediaTargetOf(row, media.tables.menuTarget);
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
          void openPreviewWindow(media, images, image, address).catch(() => undefined);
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
      <OpenWithLocalApp a={image} path={image.localPath ?? downloaded} menu />
      <SaveMediaItem image={image} stickerMessage={false} close={close} />
      {note && <p role="status">{note}</p>}
      <hr />
    </div>
  );
}

export const windowSaveMediaDeps = (
  changed: Signal<[accountId: string | null]>,
  tables: AttachmentTables,
): SaveMediaDeps => ({
  session: () => cloudSessionStore.load().catch(() => null),
  readFile: async (path) => new Uint8Array(await desktopCommand<number[]>("desktop_chat_read_attachment", { path })),
  content: async (token, attachmentId) =>
    new Uint8Array(await (await peopleClient().attachmentContent(token, attachmentId, false)).arrayBuffer()),
  fetchAddress: async (url) => {
    const reply = await fetch(url);
    if (!reply.ok) throw new Error("Unable to download the original media.");
    return new Uint8Array(await reply.arrayBuffer());
  },
  storeFile: async (name, bytes) =>
    (await desktopCommand<{ path: string }>("desktop_chat_store_attachment", { name, data: byteList(bytes) })).path,
  storage: localStorage,
  startSync: (accountId) => void startLibrarySync(tables, accountId, changed),
  now: () => Date.now(),
});

/** The saved-media item of an image: "Add to My Stickers" / "My GIFs" ("Save to …" for a sticker). */
export function SaveMediaItem({
  image,
  stickerMessage,
  close,
  deps = windowSaveMediaDeps,
}: {
  image: ViewAttachment;
  stickerMessage: boolean;
  close: () => void;
  deps?: (changed: Signal<[accountId: string | null]>, tables: AttachmentTables) => SaveMediaDeps;
}) {
  const [busy, setBusy] = useState(false);
  const { notices, media } = useWindowState();
  const { savedMediaChanged } = notices;
  const [error, setError] = useState<string | null>(null);
  const offer = savedMediaItem(image, stickerMessage);
  if (!offer) return null;
  return (
    <>
      <button
        type="button"
        role="menuitem"
        disabled={busy}
        onClick={() => {
          setBusy(true);
          setError(null);
          saveToLibrary(image, stickerMessage, deps(savedMediaChanged, media.tables))
            .then(() => close())
            .catch((e) => setError(e instanceof Error && e.message ? e.message : "Unable to save this media."))
            .finally(() => setBusy(false));
        }}
      >
        {offer.label}
      </button>
      {error && <p role="alert">{error}</p>}
    </>
  );
}
