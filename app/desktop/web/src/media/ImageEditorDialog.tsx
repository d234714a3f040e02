// The image editor the composer opens before sending: rotate a quarter turn,
// crop with a box of handles (pointer or arrow keys), draw red strokes, and
// "Done" stores the result as a new file under the same attachment id.
import {
  useCallback,
  useEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type PointerEvent as ReactPointerEvent,
} from "react";
import {
  boxLineWidth,
  cropPixels,
  cropStart,
  editedOutput,
  ENCODE_FAILED,
  FINISH_FAILED,
  handleRadius,
  HANDLE_REACH_PX,
  isWhole,
  keyStep,
  moveBox,
  NO_SURFACE,
  OPEN_FAILED,
  pixelRefusal,
  resizeBox,
  ROTATE_FAILED,
  rotated,
  sizeRefusal,
  STROKE_COLOUR,
  strokeWidth,
  UNREADABLE,
  WHOLE,
  type CropBox,
  type Handle,
} from "./editorRules";
import "./media.css";
import { useEscapeLayer } from "../shared/escape";

export interface EditableImage {
  id: string;
  name: string;
  path: string;
  mimeType?: string;
  sizeBytes?: number;
}

export interface EditedImage {
  path: string;
  name: string;
  mimeType: string;
  sizeBytes: number;
  widthPixels: number;
  heightPixels: number;
  bytes: Uint8Array;
}

export interface ImageEditorDeps {
  read: (path: string) => Promise<Uint8Array>;
  /** Stores the edited bytes as a new local attachment file; returns its path (and the stored name). */
  store: (name: string, bytes: Uint8Array) => Promise<{ path: string; name?: string }>;
}

const HANDLES: Array<[Handle, number, number]> = [
  ["nw", 0, 0],
  ["n", 0.5, 0],
  ["ne", 1, 0],
  ["e", 1, 0.5],
  ["se", 1, 1],
  ["s", 0.5, 1],
  ["sw", 0, 1],
  ["w", 0, 0.5],
];

class EditorFailure extends Error {}

function surface(width: number, height: number): { canvas: HTMLCanvasElement; g: CanvasRenderingContext2D } {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext("2d");
  if (!g) throw new EditorFailure(NO_SURFACE);
  return { canvas, g };
}

const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : typeof error === "string" && error ? error : fallback;

async function openImage(image: EditableImage, deps: ImageEditorDeps): Promise<HTMLCanvasElement> {
  const stated = sizeRefusal(image.sizeBytes);
  if (stated) throw new EditorFailure(stated);
  const bytes = await deps.read(image.path);
  const read = sizeRefusal(bytes.length);
  if (read) throw new EditorFailure(read);
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(
      new Blob([bytes as BlobPart], { type: image.mimeType || "application/octet-stream" }),
    );
  } catch {
    throw new EditorFailure(UNREADABLE);
  }
  try {
    const refusal = pixelRefusal(bitmap.width, bitmap.height);
    if (refusal) throw new EditorFailure(refusal);
    const { canvas, g } = surface(bitmap.width, bitmap.height);
    g.drawImage(bitmap, 0, 0);
    return canvas;
  } finally {
    bitmap.close();
  }
}

type Drag = { kind: "move" | "resize" | "draw"; handle?: Handle; last: { x: number; y: number } };

export function ImageEditorDialog({
  image,
  deps,
  onClose,
  onSave,
}: {
  image: EditableImage;
  deps: ImageEditorDeps;
  onClose: () => void;
  onSave: (edited: EditedImage) => void;
}) {
  const view = useRef<HTMLCanvasElement>(null);
  const work = useRef<HTMLCanvasElement | null>(null);
  const drag = useRef<Drag | null>(null);
  const [state, setState] = useState<"opening" | "ready" | "failed">("opening");
  const [openError, setOpenError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [mode, setMode] = useState<"none" | "crop" | "draw">("none");
  const [box, setBox] = useState<CropBox>(WHOLE);
  const [applying, setApplying] = useState(false);
  const [, setVersion] = useState(0);

  useEffect(() => {
    let live = true;
    openImage(image, deps).then(
      (canvas) => {
        if (!live) return;
        work.current = canvas;
        setState("ready");
      },
      (failure) => {
        if (!live) return;
        setOpenError(failure instanceof EditorFailure ? failure.message : messageOf(failure, OPEN_FAILED));
        setState("failed");
      },
    );
    return () => {
      live = false;
    };
  }, [image, deps]);

  // Draws the working image, and in crop mode the darkened outside, the box, its thirds and handles.
  const paint = useCallback(() => {
    const source = work.current;
    const canvas = view.current;
    const g = canvas?.getContext("2d");
    if (!source || !canvas || !g) return;
    if (canvas.width !== source.width || canvas.height !== source.height) {
      canvas.width = source.width;
      canvas.height = source.height;
    }
    const { width: w, height: h } = source;
    g.clearRect(0, 0, w, h);
    g.drawImage(source, 0, 0);
    if (mode !== "crop") return;
    const px = { x: box.x * w, y: box.y * h, w: box.width * w, h: box.height * h };
    g.fillStyle = "rgba(0, 0, 0, 0.52)";
    g.fillRect(0, 0, w, px.y);
    g.fillRect(0, px.y + px.h, w, h - px.y - px.h);
    g.fillRect(0, px.y, px.x, px.h);
    g.fillRect(px.x + px.w, px.y, w - px.x - px.w, px.h);
    g.strokeStyle = "#ffffff";
    g.lineWidth = boxLineWidth(w, h);
    g.strokeRect(px.x, px.y, px.w, px.h);
    g.strokeStyle = "rgba(255, 255, 255, 0.5)";
    g.beginPath();
    for (const t of [1 / 3, 2 / 3]) {
      g.moveTo(px.x + px.w * t, px.y);
      g.lineTo(px.x + px.w * t, px.y + px.h);
      g.moveTo(px.x, px.y + px.h * t);
      g.lineTo(px.x + px.w, px.y + px.h * t);
    }
    g.stroke();
    g.fillStyle = "#ffffff";
    const r = handleRadius(w, h);
    for (const [, hx, hy] of HANDLES) {
      g.beginPath();
      g.arc(px.x + px.w * hx, px.y + px.h * hy, r, 0, Math.PI * 2);
      g.fill();
    }
  }, [mode, box]);
  useEffect(() => {
    if (state === "ready") paint();
  });

  useEscapeLayer(onClose);

  const fraction = (event: { clientX: number; clientY: number }) => {
    const rect = view.current!.getBoundingClientRect();
    return {
      x: (event.clientX - rect.left) / Math.max(1, rect.width),
      y: (event.clientY - rect.top) / Math.max(1, rect.height),
      rect,
    };
  };

  const onPointerDown = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    if (state !== "ready" || applying) return;
    const at = fraction(event);
    if (mode === "crop") {
      const near = HANDLES.find(([, hx, hy]) => {
        const sx = at.rect.left + (box.x + box.width * hx) * at.rect.width;
        const sy = at.rect.top + (box.y + box.height * hy) * at.rect.height;
        return Math.hypot(event.clientX - sx, event.clientY - sy) <= HANDLE_REACH_PX;
      });
      const inside = at.x >= box.x && at.x <= box.x + box.width && at.y >= box.y && at.y <= box.y + box.height;
      if (!near && !inside) return;
      drag.current = near ? { kind: "resize", handle: near[0], last: at } : { kind: "move", last: at };
    } else if (mode === "draw") {
      drag.current = { kind: "draw", last: at };
    } else return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };

  const onPointerMove = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    const current = drag.current;
    if (!current) return;
    const at = fraction(event);
    const dx = at.x - current.last.x;
    const dy = at.y - current.last.y;
    if (current.kind === "move") setBox((b) => moveBox(b, dx, dy));
    else if (current.kind === "resize") setBox((b) => resizeBox(b, current.handle!, dx, dy));
    else {
      const source = work.current!;
      const g = source.getContext("2d")!;
      g.strokeStyle = STROKE_COLOUR;
      g.lineWidth = strokeWidth(source.width, source.height);
      g.lineCap = "round";
      g.lineJoin = "round";
      g.beginPath();
      g.moveTo(current.last.x * source.width, current.last.y * source.height);
      g.lineTo(at.x * source.width, at.y * source.height);
      g.stroke();
      setVersion((v) => v + 1);
    }
    current.last = at;
  };

  const onKeyDown = (event: ReactKeyboardEvent<HTMLCanvasElement>) => {
    if (mode !== "crop") return;
    const next = keyStep(box, event.key, event.shiftKey, event.altKey);
    if (!next) return;
    event.preventDefault();
    setBox(next);
  };

  const rotate = () => {
    try {
      const source = work.current!;
      const turned = rotated(source.width, source.height);
      const { canvas, g } = surface(turned.width, turned.height);
      g.translate(turned.width, 0);
      g.rotate(Math.PI / 2);
      g.drawImage(source, 0, 0);
      work.current = canvas;
      setBox(turned.box);
      setMode("none");
      setError(null);
      setVersion((v) => v + 1);
    } catch {
      setError(ROTATE_FAILED);
    }
  };

  const done = async () => {
    setApplying(true);
    setError(null);
    setMode("none");
    try {
      let source = work.current!;
      if (!isWhole(box)) {
        const cut = cropPixels(box, source.width, source.height);
        const { canvas, g } = surface(cut.width, cut.height);
        g.drawImage(source, cut.x, cut.y, cut.width, cut.height, 0, 0, cut.width, cut.height);
        source = canvas;
        work.current = canvas;
      }
      setBox(WHOLE);
      const output = editedOutput(image.name, image.mimeType);
      const blob = await new Promise<Blob | null>((resolve) => source.toBlob(resolve, output.mimeType, 0.92));
      if (!blob) throw new EditorFailure(ENCODE_FAILED);
      const bytes = new Uint8Array(await blob.arrayBuffer());
      const stored = await deps.store(output.name, bytes);
      onSave({
        path: stored.path,
        name: stored.name || output.name,
        mimeType: output.mimeType,
        sizeBytes: bytes.length,
        widthPixels: source.width,
        heightPixels: source.height,
        bytes,
      });
      onClose();
    } catch (failure) {
      setError(messageOf(failure, FINISH_FAILED));
      setApplying(false);
    }
  };

  const usable = state === "ready" && !applying;
  return (
    <div className="tamsu-modal-backdrop">
      <div className="tamsu-image-editor" role="dialog" aria-modal="true" aria-label="Edit image">
        <header>
          <h2>Edit image</h2>
          <span className="tamsu-muted">{image.name}</span>
          <button type="button" aria-label="Close image editor" onClick={onClose}>
            ×
          </button>
        </header>
        <div className="tamsu-image-editor-stage">
          {state === "opening" && <p role="status">Opening image…</p>}
          {state === "failed" && <p role="alert">{openError}</p>}
          {state === "ready" && (
            <canvas
              ref={view}
              tabIndex={0}
              role="img"
              aria-label={mode === "crop" ? "Crop image" : "Image being edited"}
              aria-description={
                mode === "crop"
                  ? "Drag inside the crop area to move it or drag a corner to resize. Use arrow keys to move; hold Shift to resize."
                  : undefined
              }
              data-mode={mode}
              onPointerDown={onPointerDown}
              onPointerMove={onPointerMove}
              onPointerUp={() => (drag.current = null)}
              onPointerCancel={() => (drag.current = null)}
              onKeyDown={onKeyDown}
            />
          )}
        </div>
        <footer>
          <button type="button" aria-label="Rotate image clockwise" disabled={!usable} onClick={rotate}>
            Rotate
          </button>
          <button
            type="button"
            aria-label="Crop image"
            aria-pressed={mode === "crop"}
            disabled={!usable}
            onClick={() => {
              if (mode === "crop") return setMode("none");
              setBox(cropStart(box));
              setMode("crop");
            }}
          >
            Crop
          </button>
          <button
            type="button"
            aria-label="Draw on image"
            aria-pressed={mode === "draw"}
            disabled={!usable}
            onClick={() => setMode(mode === "draw" ? "none" : "draw")}
          >
            Draw
          </button>
          <button type="button" aria-label="Done editing image" disabled={!usable} onClick={() => void done()}>
            {applying ? "Applying…" : "Done"}
          </button>
          {error && <p role="alert">{error}</p>}
        </footer>
      </div>
    </div>
  );
}
