// The attachments of a human bubble: images as one collage, each video as a
// card, every other file as a chip, with the delivery state drawn over them.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent as ReactMouseEvent } from "react";
import { ControlsVisibility } from "./videoControls";
import { sampleTone, type TextTone } from "./textTone";
import { stillFrame, useMediaActive } from "./mediaActivity";
import { captureFrame } from "./videoPoster";
import { localPlayable, type PlayableDeps } from "./playableVideo";
import { cachedAttachmentPath, downloadReceived } from "../cloud/attachments";
import { hasLiveParts } from "./livePhoto";
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { randomUuid } from "../shared/stableId";
import { whenIdle } from "../shared/whenIdle";
import { mediaPreviewOpener } from "./mediaOpener";
import { chipUploadState, deliveryState, isActivePhase, keyIndex, ringCancels, uploadPercent, type UploadProgressSource } from "./delivery";
import { cancelUpload, defaultFileActionDeps, downloadFile, downloadLabels, downloadOffered, obtainFile, openFile, revealFile, saveFileAs, type CancellableUploads } from "./fileActions";
import { windowTileSources } from "./tileSource";
import { rememberedImageSize, rememberImageSize, videoKey, videoSizes } from "./memory";
import { cloudSessionStore } from "../cloud/sessionStore";
import { INLINE_IMAGE_LIMIT, isGif, attachmentGroups, boxed, chipBadge, collageSpan, COLLAPSED_STACK, disclosureLabel, displayName, fileFamily, isUsablePreviewUrl, singleImageBox, sizeLabel, splitName, type ViewAttachment } from "./rules";
import { peopleClient } from "../people/peopleStores";
import { sentPreviews, windowUploads } from "./windowUploads";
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

const noSubscribe = () => () => {};
const sessionToken = () => cloudSessionStore.load().then((s) => s?.token ?? null, () => null);
const stopUpload = (path: string, uploads: CancellableUploads) => (uploads.cancel ? uploads.cancel(path) : cancelUpload(path, uploads));
const deps = () => defaultFileActionDeps(peopleClient());
const windowPlayableDeps: PlayableDeps = {
  get desktop() {
    return isDesktopShell();
  },
  cachedPath: (attachmentId, name) => cachedAttachmentPath(attachmentId, name),
  readFile: async (path) => new Uint8Array(await desktopCommand<number[]>("desktop_chat_read_attachment", { path })),
  toUrl: (bytes, mimeType) => URL.createObjectURL(new Blob([bytes as BlobPart], { type: mimeType })),
};

function useProgress(source: UploadProgressSource | null | undefined, path: string | undefined) {
  return useSyncExternalStore(source?.subscribe ?? noSubscribe, () => (source && path ? source.get(path) : null));
}

/** The image a right click last landed on, for the media section of the message menu that opens next. */
export let mediaMenuTarget: { image: ViewAttachment; images: readonly ViewAttachment[]; address: string | null } | null = null;

/**
 * Opens the media preview window on the selected attachment. The picture it starts from stays in the preview
 * cache until the window closes; then the focus goes back to `returnTo`.
 */
export function openPreviewWindow(gallery: readonly ViewAttachment[], selected: ViewAttachment, address: string | null, media?: { url: string; time: number }, returnTo?: HTMLElement | null): Promise<void> {
  const requestId = randomUuid();
  const index = Math.max(0, gallery.findIndex((a) => a === selected || (a.attachmentId && a.attachmentId === selected.attachmentId) || (a.localPath && a.localPath === selected.localPath)));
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
    initialPreviewUrl: address,
    ...(media ? { initialMediaUrl: media.url, initialMediaTime: media.time } : {}),
  };
  const held = windowTileSources(peopleClient()).hold(selected);
  return mediaPreviewOpener().open(payload, selected.name, () => focusTile(returnTo, selected), held);
}

const tileKey = (a: ViewAttachment) => a.attachmentId ?? a.localPath ?? undefined;

// The row may have been drawn anew while the window was open: then the same picture's new tile takes the focus.
function focusTile(tile: HTMLElement | null | undefined, a: ViewAttachment) {
  const key = tileKey(a);
  const now = tile?.isConnected ? tile : key ? document.querySelector<HTMLElement>(`button.tamsu-tile[data-attachment-key="${CSS.escape(key)}"]`) : null;
  now?.focus();
}

function Overlay({ progress, chip, time, noun, onRetry, retrying, onCancel, knownSize }: { progress: ReturnType<typeof useProgress>; chip?: string | null; time?: string; noun: "image" | "video"; onRetry?: () => void; retrying?: boolean; onCancel?: () => void; knownSize?: number }) {
  const state = deliveryState(progress, chip, noun);
  if (!state) return null;
  if (state.kind === "uploading") {
    const percent = uploadPercent(progress, knownSize);
    const sizes = progress?.totalBytes ? `${sizeLabel(progress.uploadedBytes) ?? ""} / ${sizeLabel(progress.totalBytes) ?? ""}` : null;
    const ring = (
      <span className="tamsu-ring" data-percent={percent ?? ""} style={{ ["--percent" as string]: `${percent ?? 0}` }} aria-hidden="true" />
    );
    return (
      <div className="tamsu-delivery tamsu-delivery-uploading" role="status" aria-label={[state.label, percent !== null ? `${percent}%` : null, sizes].filter(Boolean).join(", ")}>
        {ringCancels(progress, noun) && onCancel ? (
          <button type="button" className="tamsu-ring-button" aria-label={`Cancel ${noun} upload`} onClick={onCancel}>
            {ring}
          </button>
        ) : (
          ring
        )}
        {sizes && <span className="tamsu-sizes">{sizes}</span>}
      </div>
    );
  }
  if (state.kind === "delivering") return <div className="tamsu-delivery" role="status" aria-label={state.label}><span className="tamsu-spinner" aria-hidden="true" />Delivering…</div>;
  if (state.kind === "failed" || state.kind === "partial") {
    const word = state.kind === "failed" ? "Failed" : "Partial";
    return onRetry ? (
      <button type="button" className="tamsu-delivery tamsu-delivery-failed" aria-label={retrying ? `Retrying ${noun}` : `Retry sending ${noun}`} title={state.error} disabled={retrying} onClick={onRetry}>
        {retrying ? "Retrying…" : `${word} · Retry`}
      </button>
    ) : (
      <div className="tamsu-delivery tamsu-delivery-failed" role="status" title={state.error}>{state.kind === "failed" ? (state.error === "Sending cancelled" ? "Sending cancelled" : "Failed") : "Partially delivered"}</div>
    );
  }
  return (
    <div className="tamsu-delivery" role="status" aria-label={state.label}>
      {time} <span aria-hidden="true">{state.checks === 2 ? "✓✓" : "✓"}</span>
    </div>
  );
}

// The tile's picture: a usable preview address at once, else what the window's sources find while the tile is drawn.
// Loads run only while the tile's media is active; leaving stops them.
function useTileAddress(a: ViewAttachment, active = true) {
  const direct = isUsablePreviewUrl(a.previewUrl) ? a.previewUrl! : null;
  const [found, setFound] = useState<{ key: string; url: string | null } | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const key = `${a.attachmentId ?? ""}:${a.previewAttachmentId ?? ""}:${a.localPath ?? ""}`;
  const sources = a.attachmentId || a.localPath ? windowTileSources(peopleClient()) : null;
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
  return { address: shown, loading, fail: () => setFailed(address) };
}

/**
 * "Open <name> with local app", in the desktop shell once the file is on this computer; a program or
 * launcher is shown in its folder instead of being run.
 */
export function OpenWithLocalApp({ a, path, menu = false }: { a: ViewAttachment; path: string | null | undefined; menu?: boolean }) {
  const [error, setError] = useState<string | null>(null);
  if (!isDesktopShell() || !path) return null;
  const label = `Open ${displayName(a)} with local app`;
  return (
    <>
      <button type="button" role={menu ? "menuitem" : undefined} aria-label={label} title={menu ? undefined : label} onClick={() => void openFile(a, path, deps()).then(() => setError(null), (e) => setError(e instanceof Error && e.message ? e.message : "Unable to open attachment"))}>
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
      <button type="button" aria-label={label} title={label} onClick={() => void downloadFile(a, deps()).then((path) => path && setDownloaded(path), (e) => setError(e instanceof Error ? e.message : "Unable to download attachment"))}>↓</button>
      <OpenWithLocalApp a={a} path={a.localPath ?? downloaded} />
      {error && <span role="alert">{error}</span>}
    </>
  );
}

function ImageTile({ a, span, onOpen, decorative, images, sticker: stickerRow = false, onTone }: { a: ViewAttachment; span: { columns: number; rows: number } | null; onOpen?: (address: string | null, tile: HTMLElement) => void; decorative?: boolean; images?: readonly ViewAttachment[]; sticker?: boolean; onTone?: (tone: TextTone | null) => void }) {
  const [active, watch] = useMediaActive();
  const { address, loading, fail } = useTileAddress(a, active);
  const gif = isGif(a);
  const [still, setStill] = useState<{ of: string; url: string } | null>(null);
  const toneSample = useRef<(() => void) | null>(null);
  useEffect(() => () => toneSample.current?.(), []);
  // Rows keep their height when drawn again: the size seen at an earlier load stands in for a missing one.
  const box = span ? null : singleImageBox(a, rememberedImageSize(address, a.previewAttachmentId));
  const style = span ? { gridColumn: `span ${span.columns}`, gridRow: `span ${span.rows}` } : box ? { width: box.width, height: box.height } : undefined;
  const name = displayName(a);
  const sticker = a.subtype === "sticker" || stickerRow;
  if (loading) {
    return (
      <div ref={watch} className="tamsu-tile tamsu-tile-loading" style={style} role="status" aria-label="Loading attached image" aria-hidden={decorative || undefined}>
        <span className="tamsu-spinner" aria-hidden="true" />
      </div>
    );
  }
  if (!address) {
    return (
      <div ref={watch} className="tamsu-tile tamsu-tile-unavailable" style={style} aria-hidden={decorative || undefined}>
        <span>{name}</span>
        <span>Preview unavailable</span>
        {!decorative && <DownloadIcon a={a} />}
      </div>
    );
  }
  const image = (
    <>
      <img
        ref={watch}
        src={gif && !active && still?.of === address ? still.url : address}
        alt={sticker ? `Sticker ${name}` : name}
        onError={fail}
        draggable={false}
        onLoad={(e) => {
          const image = e.currentTarget;
          if (image.naturalWidth && image.naturalHeight) rememberImageSize(address, a.previewAttachmentId, { width: image.naturalWidth, height: image.naturalHeight });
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
  if (decorative) return <div className="tamsu-tile" style={style} aria-hidden="true">{image}</div>;
  if (sticker || !onOpen) return <div className="tamsu-tile" style={style} title={sticker ? `${name} · Right-click for message actions` : undefined}>{image}{original}</div>;
  // The message menu opens on the bubble; it asks which image was pressed.
  const target = () => (mediaMenuTarget = { image: a, images: images ?? [a], address });
  const button = (
    <button type="button" className="tamsu-tile" style={original ? undefined : style} aria-label={`Open ${name}`} data-attachment-key={tileKey(a)} onClick={(event) => onOpen(address, event.currentTarget)} onContextMenu={target}>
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
      <button type="button" className="tamsu-tile-badge tamsu-open-original" disabled={busy} onClick={() => void open()}>
        Open original {sizeLabel(a.sizeBytes)}
      </button>
      {error && <span role="alert">{error}</span>}
    </>
  );
}

function Collage({ images, own, chip, time, progress, uploads, gallery, onRetry, retrying, stickerMessage }: AttachmentsProps & { images: ViewAttachment[] }) {
  const [expanded, setExpanded] = useState(false);
  const collapsed = images.length > 1 && !expanded;
  const shown = collapsed ? images.slice(0, COLLAPSED_STACK) : images;
  const key = shown[keyIndex(shown.length, collapsed)];
  const progressOfKey = useProgress(progress, key?.localPath);
  const [tone, setTone] = useState<TextTone | null>(null);
  const [error, setError] = useState<string | null>(null);
  const open = (a: ViewAttachment) => (address: string | null, tile: HTMLElement) => {
    if (collapsed) return setExpanded(true);
    openPreviewWindow(gallery?.length ? gallery : images, a, address, undefined, tile).catch((e) => setError(e instanceof Error ? e.message : "Unable to open the preview."));
  };
  const disclosure = images.length > 1 && (
    <button type="button" className="tamsu-disclosure" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
      {disclosureLabel(images.length, expanded)}
    </button>
  );
  return (
    <div className="tamsu-collage-block">
      {own && disclosure}
      <div className={`tamsu-collage${collapsed ? " tamsu-collage-stack" : ""}`} data-count={shown.length} data-text-tone={tone ?? undefined}>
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
        <Overlay progress={progressOfKey} chip={chip} time={time} noun="image" onRetry={onRetry} retrying={retrying} knownSize={key?.sizeBytes} onCancel={uploads && key?.localPath ? () => void stopUpload(key.localPath!, uploads) : undefined} />
      </div>
      {!own && disclosure}
      {error && <p role="alert">{error}</p>}
    </div>
  );
}

function VideoCard({ a, chip, time, progress, uploads, onRetry, retrying }: { a: ViewAttachment } & Omit<AttachmentsProps, "attachments" | "own">) {
  const p = useProgress(progress, a.localPath);
  const busy = deliveryState(p, chip, "video");
  const hidePlay = busy?.kind === "uploading" || busy?.kind === "delivering";
  const [active, watch] = useMediaActive();
  const tilePoster = useTileAddress(a, active);
  const key = videoKey(a);
  const [frame, setFrame] = useState<string | null>(() => sentPreviews.get(`video-poster:${key}`) ?? null);
  const poster = tilePoster.address || tilePoster.loading || !frame ? tilePoster : { ...tilePoster, address: frame };
  useEffect(() => {
    // Without any poster, a playable copy on this device gives one of its frames while the card is in view.
    if (tilePoster.address || tilePoster.loading || frame || !active) return;
    const controller = new AbortController();
    let owned: string | null = null;
    void (async () => {
      const source = await localPlayable(a, windowPlayableDeps);
      if (!source) return;
      if (source.owned) owned = source.url;
      if (controller.signal.aborted) return;
      const made = await captureFrame(source.url, controller.signal);
      videoSizes.set(key, { width: made.width, height: made.height });
      sentPreviews.set(`video-poster:${key}`, made.url);
      setFrame(made.url);
    })()
      .catch(() => undefined)
      .finally(() => owned && URL.revokeObjectURL(owned));
    return () => controller.abort();
    // The card's identity and whether it is in view decide the attempt.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, active, tilePoster.address, tilePoster.loading, frame]);
  const [size, setSize] = useState(() => videoSizes.get(key) ?? null);
  const [playing, setPlaying] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const player = useRef<HTMLVideoElement>(null);
  const controls = useMemo(() => new ControlsVisibility(), []);
  useEffect(() => () => controls.dispose(), [controls]);
  const controlsShown = useSyncExternalStore(controls.subscribe, controls.visible);
  const box = boxed(size?.width, size?.height, 464, 320);
  const name = displayName(a);
  // The address being played, whether it is a copy on this device, and one this card must release.
  const source = useRef<{ local: boolean; owned: string | null }>({ local: false, owned: null });
  const resumeAt = useRef(0);
  const release = () => {
    if (source.current.owned) URL.revokeObjectURL(source.current.owned);
    source.current = { local: false, owned: null };
  };
  useEffect(() => release, []);
  const play = async (cloudOnly = false) => {
    setError(null);
    setStarting(true);
    try {
      const local = cloudOnly ? null : await localPlayable(a, windowPlayableDeps).catch(() => null);
      release();
      if (local) {
        source.current = { local: true, owned: local.owned ? local.url : null };
        setPlaying(local.url);
        return;
      }
      const session = await cloudSessionStore.load().catch(() => null);
      if (!session?.token) throw new Error("Sign in to play this video.");
      if (!a.attachmentId) throw new Error("Unable to load this video.");
      setPlaying(await peopleClient().attachmentPlayback(session.token, a.attachmentId));
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Unable to load this video.");
    } finally {
      setStarting(false);
    }
  };
  // Out of view the video is paused and unloaded; it starts again where it was unless it had ended.
  useEffect(() => {
    if (active || !playing) return;
    const video = player.current;
    resumeAt.current = video && !video.ended ? video.currentTime : 0;
    video?.pause();
    setPlaying(null);
    release();
  }, [active, playing]);
  return (
    <div ref={watch} className="tamsu-video-card" style={box ? { width: box.width, height: box.height, maxWidth: "min(100%, 70vw)" } : { width: 244, height: 154 }}>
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
            onLoadedMetadata={(e) => {
              if (resumeAt.current > 0) e.currentTarget.currentTime = resumeAt.current;
              resumeAt.current = 0;
            }}
            onEnded={() => (resumeAt.current = 0)}
            onError={() => {
              setPlaying(null);
              // A copy on this device that will not play gives way to the cloud's.
              if (source.current.local && a.attachmentId) void play(true);
              else setError("Unable to load this video.");
            }}
          />
          <button
            type="button"
            className="tamsu-video-window"
            aria-label={`Open ${name} in a separate window`}
            title="Open in separate window"
            onClick={() => {
              const video = player.current;
              const wasPlaying = !!video && !video.paused;
              video?.pause();
              openPreviewWindow([a], a, poster.address, { url: playing, time: video?.currentTime ?? 0 }).catch(() => {
                if (wasPlaying) void video?.play().catch(() => undefined);
              });
            }}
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
            onLoad={(e) => {
              const next = { width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight };
              videoSizes.set(key, next);
              setSize(next);
            }}
          />
        )
      )}
      {!hidePlay && !playing && !error && (
        <button type="button" aria-label={starting ? "Preparing video preview" : `Play ${name}`} className="tamsu-play" disabled={starting} onClick={() => void play()}>▶</button>
      )}
      {error && (
        <button type="button" className="tamsu-play" aria-label={`Retry loading ${name}`} title={error} onClick={() => void play()}>↻</button>
      )}
      {error && <p role="alert" className="tamsu-chip-error">{error}</p>}
      <Overlay progress={p} chip={chip} time={time} noun="video" onRetry={onRetry} retrying={retrying} knownSize={a.sizeBytes} onCancel={uploads && a.localPath ? () => void stopUpload(a.localPath!, uploads) : undefined} />
    </div>
  );
}

function FileMenu({ a, at, onClose, onDownloaded }: { a: ViewAttachment; at: { x: number; y: number }; onClose: () => void; onDownloaded: (path: string) => void }) {
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    const press = (e: PointerEvent) => {
      if (!(e.target as Element | null)?.closest?.(".tamsu-file-menu")) onClose();
    };
    window.addEventListener("keydown", key);
    window.addEventListener("pointerdown", press);
    return () => {
      window.removeEventListener("keydown", key);
      window.removeEventListener("pointerdown", press);
    };
  }, [onClose]);
  const run = (work: () => Promise<unknown>) => () => void work().catch((e) => setNote(e instanceof Error ? e.message : String(e)));
  return (
    <div className="tamsu-file-menu" role="menu" style={{ left: at.x, top: at.y }}>
      <button type="button" role="menuitem" onClick={run(async () => {
        await revealFile(a, deps());
        onClose();
      })}>Show in folder</button>
      <button type="button" role="menuitem" onClick={run(async () => {
        const saved = await saveFileAs(a, deps());
        if (saved) onDownloaded(saved);
        onClose();
      })}>Save As…</button>
      <button type="button" role="menuitem" onClick={run(async () => {
        try {
          await navigator.clipboard.writeText(a.name ?? "");
        } catch {
          throw new Error("Unable to copy");
        }
        setNote("Copied");
        setTimeout(onClose, 600);
      })}>Copy Filename</button>
      {note && <p role="status">{note}</p>}
    </div>
  );
}

function CancelUpload({ name, onCancel }: { name: string; onCancel: () => void }) {
  const [asking, setAsking] = useState(false);
  return (
    <>
      <button type="button" aria-label={`Cancel upload of ${name}`} title="Cancel upload" onClick={() => setAsking(true)}>×</button>
      {asking && (
        <div role="alertdialog" aria-label="Cancel upload?" className="tamsu-confirm">
          <p>Cancel upload?</p>
          <p>Uploaded parts will be discarded. You can retry this message later.</p>
          <button type="button" autoFocus onClick={() => setAsking(false)}>Keep uploading</button>
          <button type="button" onClick={() => {
            setAsking(false);
            onCancel();
          }}>Cancel upload</button>
        </div>
      )}
    </>
  );
}

function FileChip({ a, sending, progress, uploads }: { a: ViewAttachment; sending: boolean; progress?: UploadProgressSource | null; uploads?: CancellableUploads | null }) {
  const [downloaded, setDownloaded] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const p = useProgress(progress, a.localPath);
  const name = displayName(a);
  const { base, extension } = splitName(name);
  const desktop = isDesktopShell();
  const local = a.localPath ?? downloaded;
  const inert = !a.localPath && !a.attachmentId;
  const opens = desktop && !!local;
  const upload = sending || isActivePhase(p?.phase) ? chipUploadState(p, a.sizeBytes) : null;
  const click = async () => {
    if (inert || busy) return;
    setBusy(true);
    setError(null);
    try {
      if (opens) await openFile(a, local!, deps());
      else {
        const path = await downloadFile(a, deps());
        if (path) setDownloaded(path);
      }
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  const onContext = (e: ReactMouseEvent) => {
    e.preventDefault();
    if (!inert) setMenu({ x: e.clientX, y: e.clientY });
  };
  const label = opens ? `Open ${name}` : `Download ${name}`;
  return (
    <div className="tamsu-file-chip-wrap">
      <button type="button" className={`tamsu-file-chip tamsu-family-${fileFamily(name, a.mimeType, a.kind)}`} aria-label={label} title={`${label} · Right-click for file actions`} disabled={inert} onClick={() => void click()} onContextMenu={onContext}>
        <span className="tamsu-chip-badge">{chipBadge(name, a.mimeType)}</span>
        <span className="tamsu-chip-name"><span className="tamsu-chip-base">{base}</span>{extension}</span>
        <span className="tamsu-chip-meta" aria-label={upload?.label}>{upload ? upload.text : sizeLabel(a.sizeBytes) ?? ""}</span>
        <span className="tamsu-chip-end" aria-hidden="true">{busy ? "…" : downloaded ? "✓" : "↓"}</span>
      </button>
      {p && uploads && a.localPath && isActivePhase(p.phase) && !a.mimeType?.startsWith("video/") && <CancelUpload name={name} onCancel={() => void stopUpload(a.localPath!, uploads)} />}
      {menu && <FileMenu a={a} at={menu} onClose={() => setMenu(null)} onDownloaded={setDownloaded} />}
      {error && <p role="alert" className="tamsu-chip-error">{error}</p>}
      {!menu && downloaded && <span className="tamsu-visually-hidden">{downloadLabels(a, downloaded, "icon")}</span>}
    </div>
  );
}

export function MessageAttachments(given: AttachmentsProps) {
  // The window's upload table unless the caller hands in its own (null: none).
  const props = { ...given, progress: given.progress === undefined ? windowUploads : given.progress, uploads: given.uploads === undefined ? windowUploads : given.uploads };
  const { images, videos, files } = attachmentGroups(props.attachments);
  const received = given.own ? [] : props.attachments.filter((a) => a.attachmentId && !a.localPath);
  useEffect(() => {
    for (const a of received) void downloadReceived(a, sessionToken);
    // The received files' ids decide what is fetched.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [received.map((a) => a.attachmentId).join("\n")]);
  if (!images.length && !videos.length && !files.length) return null;
  const sending = ["sending", "pending", "pending_send"].includes((props.chip ?? "").trim().toLowerCase().replace(/[\s-]+/g, "_"));
  return (
    <div className="tamsu-attachments">
      {images.length > 0 && <Collage {...props} images={images} />}
      {videos.map((a, i) => (
        <VideoCard key={`v${i}`} a={a} chip={props.chip} time={props.time} progress={props.progress} uploads={props.uploads} onRetry={props.onRetry} retrying={props.retrying} />
      ))}
      {files.map((a, i) => (
        <FileChip key={`f${i}`} a={a} sending={sending} progress={props.progress} uploads={props.uploads} />
      ))}
    </div>
  );
}
