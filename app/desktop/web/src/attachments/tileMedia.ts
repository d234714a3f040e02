// What the attachment views of a bubble share: the file actions' ports, an upload's progress and cancel, the
// picture of a tile (loaded while the tile is active and held while shown), the image a right click pressed, the
// media preview window, and the fetch of received files.
import { useEffect, useRef, useState } from "react";
import { downloadReceived } from "../cloud/attachments";
import { randomUuid } from "../shared/stableId";
import { createMediaPreviewOpener, type PreviewWindowOpener } from "./mediaOpener";
import type { UploadProgressSource } from "./delivery";
import { cancelUpload, defaultFileActionDeps, type CancellableUploads } from "./fileActions";
import { createTileSources, isAssetAddress, type TileSources } from "./tileSource";
import { cloudSessionStore } from "../cloud/sessionStore";
import { isUsablePreviewUrl, type ViewAttachment } from "../media/rules";
import { peopleClient } from "../people/peopleStores";
import { useStore } from "../shared/store";
import { useWindowState } from "../window/windowState";
import { AttachmentTables } from "./windowUploads";

const sessionToken = () =>
  cloudSessionStore.load().then(
    (s) => s?.token ?? null,
    () => null,
  );
export const stopUpload = (path: string, uploads: CancellableUploads) =>
  uploads.cancel ? uploads.cancel(path) : cancelUpload(path, uploads);
export const deps = () => defaultFileActionDeps(peopleClient());

export function useProgress(source: UploadProgressSource | null | undefined, path: string | undefined) {
  return useStore(source, () => (source && path ? source.get(path) : null));
}

/** A window's attachment tables, its pictures of tiles (loaded and held) and its media preview window. */
export interface WindowMedia {
  readonly tables: AttachmentTables;
  readonly tiles: TileSources;
  readonly preview: PreviewWindowOpener;
}

export function createWindowMedia(): WindowMedia {
  const tables = new AttachmentTables();
  return { tables, tiles: createTileSources(peopleClient(), tables), preview: createMediaPreviewOpener() };
}

/**
 * Opens the media preview window on the selected attachment. The picture it starts from stays in the preview
 * cache until the window closes; then the focus goes back to `returnTo`.
 */
export function openPreviewWindow(
  media: WindowMedia,
  gallery: readonly ViewAttachment[],
  selected: ViewAttachment,
  address: string | null,
  playing?: { url: string; time: number },
  returnTo?: HTMLElement | null,
): Promise<void> {
  // The window starts from the address the hold keeps: the tile may still draw a blob its picture has just moved
  // away from, which goes once the tile draws the copy, before the window may have read it.
  const held = media.tiles.hold(selected);
  const requestId = randomUuid();
  const index = Math.max(
    0,
    gallery.findIndex(
      (a) =>
        a === selected ||
        (a.attachmentId && a.attachmentId === selected.attachmentId) ||
        (a.localPath && a.localPath === selected.localPath),
    ),
  );
  const payload = {
    requestId,
    attachments: gallery.map((a) => ({
      attachmentId: a.attachmentId ?? null,
      name: a.name ?? null,
      mimeType: a.mimeType ?? null,
      previewUrl: a.previewUrl ?? null,
      ...(a.livePhoto ? { livePhoto: a.livePhoto } : {}),
      ...(a.livePhotoFiles ? { livePhotoFiles: a.livePhotoFiles } : {}),
    })),
    selectedIndex: index,
    initialPreviewUrl: held?.url ?? address,
    ...(playing ? { initialMediaUrl: playing.url, initialMediaTime: playing.time } : {}),
  };
  return media.preview.open(payload, selected.name, () => focusTile(returnTo, selected), held);
}

export const tileKey = (a: ViewAttachment) => a.attachmentId ?? a.localPath ?? undefined;

// The row may have been drawn anew while the window was open: then the same picture's new tile takes the focus.
function focusTile(tile: HTMLElement | null | undefined, a: ViewAttachment) {
  const key = tileKey(a);
  const now = tile?.isConnected
    ? tile
    : key
      ? document.querySelector<HTMLElement>(`button.tamsu-tile[data-attachment-key="${CSS.escape(key)}"]`)
      : null;
  now?.focus();
}

// The tile's picture: a usable preview address at once, else what the window's sources find while the tile is drawn.
// Loads run only while the tile's media is active; leaving stops them.
export function useTileAddress(a: ViewAttachment, active = true) {
  const direct = isUsablePreviewUrl(a.previewUrl) ? a.previewUrl! : null;
  const [found, setFound] = useState<{ key: string; url: string | null } | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [, redraw] = useState(0);
  const key = `${a.attachmentId ?? ""}:${a.previewAttachmentId ?? ""}:${a.localPath ?? ""}`;
  const { tiles } = useWindowState().media;
  const sources = a.attachmentId || a.localPath ? tiles : null;
  const known = direct ?? sources?.known(a) ?? null;
  useEffect(() => {
    if (known || !sources || !active) return;
    const controller = new AbortController();
    void sources.load(a, controller.signal).then((url) => {
      if (!controller.signal.aborted) setFound({ key, url });
    });
    return () => controller.abort();
    // The attachment's ids and whether the tile is active decide what is loaded.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, known, active]);
  const address = known ?? (found?.key === key ? found.url : null);
  const loading = !known && !!sources && found?.key !== key;
  const shown = address && address !== failed ? address : null;
  // The cached picture stays in the window's preview cache while the tile shows it.
  useEffect(() => {
    const lease = shown ? sources?.hold(a) : null;
    return () => lease?.release();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown]);
  // A picture moved to another address (its blob to the attachment cache's copy) is drawn from there, also when it
  // moved between this drawing and now.
  useEffect(() => {
    if (!shown || !sources) return;
    const stop = sources.watch(shown, () => redraw((n) => n + 1));
    const now = sources.known(a);
    if (now && now !== shown) redraw((n) => n + 1);
    return stop;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown, sources]);
  // A copy of the attachment cache that cannot be drawn (pruned since) is found again, once: downloaded when it is gone.
  const retried = useRef<string | null>(null);
  const fail = () => {
    if (address && isAssetAddress(address) && sources && retried.current !== address) {
      retried.current = address;
      setFound(null);
      sources.undrawable(a, address);
      return;
    }
    setFailed(address);
  };
  return { address: shown, loading, fail };
}

/** Received files without a copy here are fetched to this device once their ids are known. */
export function useReceivedDownloads(attachments: readonly ViewAttachment[], own: boolean) {
  const received = own ? [] : attachments.filter((a) => a.attachmentId && !a.localPath);
  useEffect(() => {
    for (const a of received) void downloadReceived(a, sessionToken);
    // The received files' ids decide what is fetched.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [received.map((a) => a.attachmentId).join("\n")]);
}

declare module "../window/windowState" {
  interface WindowState {
    /** The pictures of attachment tiles and the media preview window. */
    readonly media: WindowMedia;
  }
}
