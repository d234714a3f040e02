// The media preview window: the attachments of one message, the selected
// one shown large, zoom keys for images, Escape closes.
import { useCallback, useEffect, useRef, useState } from "react";
import "./windowComposition";
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell, listenDesktopEvent } from "../bridge/desktop";
import { emitToAll, quietly, windowOp } from "../bridge/window";
import { resolveTheme, storedThemeMode, systemPrefersDark } from "../window/theme";
import { ImageViewer, VideoViewer } from "../attachments/ImageViewer";
import type { LivePhotoSource } from "../attachments/livePhoto";
import type { ViewAttachment } from "../media/rules";
import { mediaRequestKey } from "../attachments/mediaRequest";
import { useEscapeLayer } from "../shared/escape";

export interface MediaAttachment {
  attachmentId?: string | null;
  name?: string | null;
  mimeType?: string | null;
  previewUrl?: string | null;
  playbackUrl?: string | null;
  livePhoto?: LivePhotoSource["livePhoto"];
  livePhotoFiles?: LivePhotoSource["livePhotoFiles"];
}

export interface MediaPreviewRequest {
  requestId: string;
  attachments: MediaAttachment[];
  selectedIndex: number;
  theme?: "light" | "dark";
  initialPreviewUrl?: string | null;
  initialMediaUrl?: string | null;
  initialMediaTime?: number | null;
}

declare global {
  interface Window {
    __TAMSU_ATTACHMENT_MEDIA_PAYLOAD__?: MediaPreviewRequest;
    __TAMSU_ATTACHMENT_MEDIA_NATIVE_MATERIAL__?: boolean;
  }
}

const ZOOM_STEP = 0.25;

export function isVideo(a: MediaAttachment | undefined): boolean {
  if (!a) return false;
  const type = (a.mimeType ?? "").toLowerCase();
  if (type === "video/mp4") return true;
  return (!type || type === "application/octet-stream") && /\.mp4$/i.test(a.name ?? "");
}

export function clampZoom(z: number): number {
  return Math.min(4, Math.max(0.25, z));
}

function readStored(id: string): MediaPreviewRequest | null {
  const global = window.__TAMSU_ATTACHMENT_MEDIA_PAYLOAD__;
  if (global && global.requestId === id) return global;
  try {
    const text = localStorage.getItem(mediaRequestKey(id));
    const value = text ? (JSON.parse(text) as MediaPreviewRequest) : null;
    return value && value.requestId === id ? value : null;
  } catch {
    return null;
  }
}

export function MediaPreviewView({ requestId }: { requestId: string }) {
  const [request, setRequest] = useState<MediaPreviewRequest | null>(() => (requestId ? readStored(requestId) : null));
  const [index, setIndex] = useState(() => request?.selectedIndex ?? 0);
  const [zoom, setZoom] = useState(1);
  const revealed = useRef(false);

  useEffect(() => {
    const root = document.documentElement;
    root.classList.add("app-attachment-media-window-root");
    document.body.classList.add("app-attachment-media-window-root");
    if (window.__TAMSU_ATTACHMENT_MEDIA_NATIVE_MATERIAL__)
      root.setAttribute("data-attachment-media-native-material", "true");
    return () => {
      try {
        localStorage.removeItem(mediaRequestKey(requestId));
      } catch {
        // ignored
      }
    };
  }, [requestId]);

  useEffect(() => {
    if (!requestId) return;
    const stop = listenDesktopEvent<MediaPreviewRequest>("tamsu://attachment-media-state", (payload) => {
      if (!payload || payload.requestId !== requestId) return;
      setRequest(payload);
      setIndex(Math.max(0, Math.min(payload.selectedIndex ?? 0, (payload.attachments?.length ?? 1) - 1)));
      setZoom(1);
    });
    if (!request) void emitToAll("tamsu://attachment-media-ready", { requestId }).catch(() => {});
    return stop;
    // only once per request id
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requestId]);

  const theme = request?.theme ?? resolveTheme(storedThemeMode(), systemPrefersDark());
  useEffect(() => {
    document.documentElement.setAttribute("data-attachment-media-theme", theme);
    document.documentElement.style.colorScheme = theme;
    if (isDesktopShell()) void quietly(() => windowOp("set_theme", { value: theme }));
  }, [theme]);

  const reveal = useCallback(() => {
    if (revealed.current || !isDesktopShell()) return;
    revealed.current = true;
    desktopCommand("desktop_reveal_media_preview_window", { requestId }).catch(() => {
      revealed.current = false;
    });
  }, [requestId]);

  const attachments = request?.attachments ?? [];
  const selected = attachments[Math.max(0, Math.min(index, attachments.length - 1))];
  const video = isVideo(selected);

  // Escape closes the window, after a context menu open in it.
  useEscapeLayer(() => void quietly(() => windowOp("close")));
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!selected || video) return;
      const mod = e.metaKey || e.ctrlKey;
      if (mod && (e.key === "+" || e.key === "=" || e.code === "Equal")) setZoom((z) => clampZoom(z + ZOOM_STEP));
      else if (mod && (e.key === "-" || e.key === "_" || e.code === "Minus")) setZoom((z) => clampZoom(z - ZOOM_STEP));
      else if (mod && (e.key === "0" || e.code === "Digit0")) setZoom(1);
      else if (e.key === "ArrowLeft" && index > 0) {
        setIndex(index - 1);
        setZoom(1);
      } else if (e.key === "ArrowRight" && index < attachments.length - 1) {
        setIndex(index + 1);
        setZoom(1);
      } else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [selected, video, index, attachments.length]);

  if (!requestId) return <div className="app-attachment-media-empty">This media preview is no longer available.</div>;
  if (!request || !selected) return <div className="app-attachment-media-empty">Opening media…</div>;
  const first = index === request.selectedIndex;
  const mediaUrl = (first ? request.initialMediaUrl : null) ?? selected.playbackUrl ?? null;
  const previewUrl = (first ? request.initialPreviewUrl : null) ?? selected.previewUrl ?? null;
  const close = () => void quietly(() => windowOp("close"));
  // What the right-click menu acts on.
  const viewed: ViewAttachment = {
    kind: video ? "file" : "image",
    name: selected.name ?? (video ? "Video" : "Image"),
    ...(selected.attachmentId ? { attachmentId: selected.attachmentId } : {}),
    ...(selected.mimeType ? { mimeType: selected.mimeType } : {}),
    ...(previewUrl ? { previewUrl } : {}),
  };
  return (
    <div className="app-attachment-media-view" data-zoom={zoom}>
      {video ? (
        <VideoViewer
          name={selected.name}
          address={mediaUrl}
          startAt={first ? request.initialMediaTime : null}
          onClose={close}
          onReady={reveal}
          media={viewed}
        />
      ) : (
        <ImageViewer
          name={selected.name}
          address={previewUrl}
          position={{ index, count: attachments.length }}
          zoom={zoom}
          onZoom={(z) =>
            setZoom((current) =>
              z === "in" ? clampZoom(current + ZOOM_STEP) : z === "out" ? clampZoom(current - ZOOM_STEP) : 1,
            )
          }
          onMove={(step) => {
            setIndex(Math.max(0, Math.min(attachments.length - 1, index + step)));
            setZoom(1);
          }}
          onClose={close}
          onDecoded={reveal}
          livePhoto={selected.livePhoto || selected.livePhotoFiles ? selected : null}
          media={viewed}
        />
      )}
    </div>
  );
}
