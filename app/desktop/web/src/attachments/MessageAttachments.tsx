// The attachments of a human bubble: images as one collage, each video as a
// card, every other file as a chip, with the delivery state drawn over them.
// What the views share is in tileMedia, a video's playback in videoPlayback, a file chip's state in fileChip.
import { useCallback, useEffect, useRef, useState } from "react";
import { sampleTone, type TextTone } from "./textTone";
import { stillFrame, useMediaActive } from "./mediaActivity";
import { hasLiveParts } from "./livePhoto";
import { isDesktopShell } from "../bridge/desktop";
import { whenIdle } from "../shared/whenIdle";
import { keyIndex, type UploadProgressSource } from "./delivery";
import {
  downloadFile,
  downloadLabels,
  downloadOffered,
  obtainFile,
  openFile,
  type CancellableUploads,
} from "./fileActions";
import { rememberedImageSize, rememberImageSize } from "./memory";
import {
  INLINE_IMAGE_LIMIT,
  isGif,
  attachmentGroups,
  collageSpan,
  COLLAPSED_STACK,
  disclosureLabel,
  displayName,
  singleImageBox,
  sizeLabel,
  type ViewAttachment,
} from "../media/rules";
import { DeliveryOverlay } from "./DeliveryOverlay";
import { FileChip } from "./FileChip";
import { useWindowState } from "../window/windowState";
import {
  deps,
  openPreviewWindow,
  stopUpload,
  tileKey,
  useProgress,
  useReceivedDownloads,
  useTileAddress,
} from "./tileMedia";
import { VideoCard } from "./VideoCard";
import { CROSS_ORIGIN, isAssetAddress } from "./tileSource";
import "./attachments.css";

export interface AttachmentsProps {
  attachments: readonly ViewAttachment[];
  own: boolean;
  chip?: string | null;
  time?: string;
  progress?: UploadProgressSource | null;
  uploads?: CancellableUploads | null;
  gallery?: readonly ViewAttachment[];
  onRetry?: () => void;
  // The retry of the message runs.
  retrying?: boolean;
  // The row is one sticker (its image is drawn without a button).
  stickerMessage?: boolean;
}

/**
 * "Open <name> with local app", in the desktop shell once the file is on this computer; a program or
 * launcher is shown in its folder instead of being run.
 */
export function OpenWithLocalApp({
  a,
  path,
  menu = false,
}: {
  a: ViewAttachment;
  path: string | null | undefined;
  menu?: boolean;
}) {
  const [error, setError] = useState<string | null>(null);
  if (!isDesktopShell() || !path) return null;
  const label = `Open ${displayName(a)} with local app`;
  return (
    <>
      <button
        type="button"
        role={menu ? "menuitem" : undefined}
        aria-label={label}
        title={menu ? undefined : label}
        onClick={() =>
          void openFile(a, path, deps()).then(
            () => setError(null),
            (e) => setError(e instanceof Error && e.message ? e.message : "Unable to open attachment"),
          )
        }
      >
        {menu ? label : "↗"}
      </button>
      {error && <span role="alert">{error}</span>}
    </>
  );
}

function DownloadIcon({ a }: { a: ViewAttachment }) {
  const [downloaded, setDownloaded] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (!downloadOffered(a, isDesktopShell())) return null;
  const label = downloadLabels(a, downloaded, "icon");
  return (
    <>
      <button
        type="button"
        aria-label={label}
        title={label}
        onClick={() =>
          void downloadFile(a, deps()).then(
            (path) => path && setDownloaded(path),
            (e) => setError(e instanceof Error ? e.message : "Unable to download attachment"),
          )
        }
      >
        ↓
      </button>
      <OpenWithLocalApp a={a} path={a.localPath ?? downloaded} />
      {error && <span role="alert">{error}</span>}
    </>
  );
}

function ImageTile({
  a,
  span,
  onOpen,
  decorative,
  images,
  sticker: stickerRow = false,
  onTone,
}: {
  a: ViewAttachment;
  span: { columns: number; rows: number } | null;
  onOpen?: (address: string | null, tile: HTMLElement) => void;
  decorative?: boolean;
  images?: readonly ViewAttachment[];
  sticker?: boolean;
  onTone?: (tone: TextTone | null) => void;
}) {
  const [active, watch] = useMediaActive();
  // A picture taken out of the page lets go of its address: WebKit keeps the decoded pixels of a removed image for as
  // long as its element lives, until a collection, though no row shows it any more. Only once it is out of the
  // document: a development build lets go of the ref and takes it again on the element it keeps.
  const drawn = useCallback(
    (image: HTMLImageElement | null) => {
      const stop = watch(image);
      return () => {
        stop?.();
        queueMicrotask(() => {
          if (image && !image.isConnected) image.removeAttribute("src");
        });
      };
    },
    [watch],
  );
  const { address, loading, fail } = useTileAddress(a, active);
  const { tiles, tables } = useWindowState().media;
  const gif = isGif(a);
  const [still, setStill] = useState<{ of: string; url: string } | null>(null);
  const toneSample = useRef<(() => void) | null>(null);
  useEffect(() => () => toneSample.current?.(), []);
  // Rows keep their height when drawn again: the size seen at an earlier load stands in for a missing one.
  const box = span ? null : singleImageBox(a, rememberedImageSize(tables.imageSizes, address, a.previewAttachmentId));
  const style = span
    ? { gridColumn: `span ${span.columns}`, gridRow: `span ${span.rows}` }
    : box
      ? { width: box.width, height: box.height }
      : undefined;
  const name = displayName(a);
  const sticker = a.subtype === "sticker" || stickerRow;
  if (loading) {
    return (
      <div
        ref={watch}
        className="tamsu-tile tamsu-tile-loading"
        style={style}
        role="status"
        aria-label="Loading attached image"
        aria-hidden={decorative || undefined}
      >
        <span className="tamsu-spinner" aria-hidden="true" />
      </div>
    );
  }
  if (!address) {
    return (
      <div
        ref={watch}
        className="tamsu-tile tamsu-tile-unavailable"
        style={style}
        aria-hidden={decorative || undefined}
      >
        <span>{name}</span>
        <span>Preview unavailable</span>
        {!decorative && <DownloadIcon a={a} />}
      </div>
    );
  }
  const image = (
    <>
      <img
        ref={drawn}
        // A file drawn through the asset scheme is read as the page's own (its text tone, a GIF's still frame). Set
        // before the address: WebKit asks for the picture as the address is set, in the mode it has then.
        crossOrigin={isAssetAddress(address) ? CROSS_ORIGIN : undefined}
        src={gif && !active && still?.of === address ? still.url : address}
        alt={sticker ? `Sticker ${name}` : name}
        onError={fail}
        draggable={false}
        onLoad={(e) => {
          const image = e.currentTarget;
          if (image.naturalWidth && image.naturalHeight) {
            rememberImageSize(tables.imageSizes, address, a.previewAttachmentId, {
              width: image.naturalWidth,
              height: image.naturalHeight,
            });
            if (address) tiles.sized(a, address, image.naturalWidth, image.naturalHeight);
          }
          // The first load of a GIF leaves its still frame for the times it is out of view.
          if (gif && still?.of !== address && image.src === address) {
            const url = stillFrame(image);
            if (url) setStill({ of: address, url });
          }
          // Reading the picture's pixels decodes it at once: that waits until the frames that show the rows are drawn.
          toneSample.current?.();
          toneSample.current = onTone ? whenIdle(() => onTone(sampleTone(image))) : null;
        }}
      />
      {!decorative && hasLiveParts(a) && <span className="tamsu-tile-badge">Live Photo</span>}
    </>
  );
  const original = !decorative && !sticker && (a.sizeBytes ?? 0) > INLINE_IMAGE_LIMIT ? <OpenOriginal a={a} /> : null;
  if (decorative)
    return (
      <div className="tamsu-tile" style={style} aria-hidden="true">
        {image}
      </div>
    );
  if (sticker || !onOpen)
    return (
      <div
        className="tamsu-tile"
        style={style}
        title={sticker ? `${name} · Right-click for message actions` : undefined}
      >
        {image}
        {original}
      </div>
    );
  // The message menu opens on the bubble; it asks which image was pressed.
  const target = () => {
    tables.menuTarget = { image: a, images: images ?? [a], address };
  };
  const button = (
    <button
      type="button"
      className="tamsu-tile"
      style={original ? undefined : style}
      aria-label={`Open ${name}`}
      data-attachment-key={tileKey(a)}
      onClick={(event) => onOpen(address, event.currentTarget)}
      onContextMenu={target}
    >
      {image}
    </button>
  );
  return original ? (
    <div className="tamsu-tile-frame" style={style}>
      {button}
      {original}
    </div>
  ) : (
    button
  );
}

/** The badge of an image over 10 MiB shown through its preview: fetches the original and opens it with the local application. */
function OpenOriginal({ a }: { a: ViewAttachment }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const open = async () => {
    setBusy(true);
    setError(null);
    try {
      const path = await obtainFile(a, deps());
      if (!path) throw new Error("Unable to open original attachment");
      if (isDesktopShell()) await openFile(a, path, deps());
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Unable to open original attachment");
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <button
        type="button"
        className="tamsu-tile-badge tamsu-open-original"
        disabled={busy}
        onClick={() => void open()}
      >
        Open original {sizeLabel(a.sizeBytes)}
      </button>
      {error && <span role="alert">{error}</span>}
    </>
  );
}

function Collage({
  images,
  own,
  chip,
  time,
  progress,
  uploads,
  gallery,
  onRetry,
  retrying,
  stickerMessage,
}: AttachmentsProps & { images: ViewAttachment[] }) {
  const [expanded, setExpanded] = useState(false);
  const collapsed = images.length > 1 && !expanded;
  const shown = collapsed ? images.slice(0, COLLAPSED_STACK) : images;
  const key = shown[keyIndex(shown.length, collapsed)];
  const progressOfKey = useProgress(progress, key?.localPath);
  const [tone, setTone] = useState<TextTone | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { media } = useWindowState();
  const open = (a: ViewAttachment) => (address: string | null, tile: HTMLElement) => {
    if (collapsed) return setExpanded(true);
    openPreviewWindow(media, gallery?.length ? gallery : images, a, address, undefined, tile).catch((e) =>
      setError(e instanceof Error ? e.message : "Unable to open the preview."),
    );
  };
  const disclosure = images.length > 1 && (
    <button type="button" className="tamsu-disclosure" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
      {disclosureLabel(images.length, expanded)}
    </button>
  );
  return (
    <div className="tamsu-collage-block">
      {own && disclosure}
      <div
        className={`tamsu-collage${collapsed ? " tamsu-collage-stack" : ""}`}
        data-count={shown.length}
        data-text-tone={tone ?? undefined}
      >
        {shown.map((a, i) => (
          <ImageTile
            sticker={!!stickerMessage}
            onTone={a === key ? setTone : undefined}
            key={`${a.attachmentId ?? a.localPath ?? a.name}-${i}`}
            a={a}
            span={collapsed ? null : collageSpan(shown.length, i, !!singleImageBox(a))}
            decorative={collapsed && i > 0}
            images={gallery?.length ? gallery : images}
            onOpen={collapsed && i > 0 ? undefined : open(a)}
          />
        ))}
        <DeliveryOverlay
          progress={progressOfKey}
          chip={chip}
          time={time}
          noun="image"
          onRetry={onRetry}
          retrying={retrying}
          knownSize={key?.sizeBytes}
          onCancel={uploads && key?.localPath ? () => void stopUpload(key.localPath!, uploads) : undefined}
        />
      </div>
      {!own && disclosure}
      {error && <p role="alert">{error}</p>}
    </div>
  );
}

export function MessageAttachments(given: AttachmentsProps) {
  // The window's upload table unless the caller hands in its own (null: none).
  const { uploads } = useWindowState().media.tables;
  const props = {
    ...given,
    progress: given.progress === undefined ? uploads : given.progress,
    uploads: given.uploads === undefined ? uploads : given.uploads,
  };
  const { images, videos, files } = attachmentGroups(props.attachments);
  useReceivedDownloads(props.attachments, given.own);
  if (!images.length && !videos.length && !files.length) return null;
  const sending = ["sending", "pending", "pending_send"].includes(
    (props.chip ?? "")
      .trim()
      .toLowerCase()
      .replace(/[\s-]+/g, "_"),
  );
  return (
    <div className="tamsu-attachments">
      {images.length > 0 && <Collage {...props} images={images} />}
      {videos.map((a, i) => (
        <VideoCard
          key={`v${i}`}
          a={a}
          chip={props.chip}
          time={props.time}
          progress={props.progress}
          uploads={props.uploads}
          onRetry={props.onRetry}
          retrying={props.retrying}
        />
      ))}
      {files.map((a, i) => (
        <FileChip key={`f${i}`} a={a} sending={sending} progress={props.progress} uploads={props.uploads} />
      ))}
    </div>
  );
}
