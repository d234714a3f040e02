// The image editor's limits, crop box arithmetic and output format.

export const EDITOR_MAX_BYTES = 67108864;
export const EDITOR_MAX_PIXELS = 40_000_000;
export const MIN_CROP_SIDE = 0.12;

export const TOO_LARGE = "This image is too large to edit in Tamsu.";
export const TOO_MANY_PIXELS = "This image has too many pixels to edit safely in Tamsu.";
export const NO_SURFACE = "Tamsu could not open the image editor.";
export const UNREADABLE = "Tamsu could not read this image.";
export const OPEN_FAILED = "Tamsu could not open this image.";
export const ENCODE_FAILED = "Tamsu could not create the edited image.";
export const FINISH_FAILED = "Tamsu could not finish editing this image. Try again.";
export const ROTATE_FAILED = "Tamsu could not rotate this image.";

export const sizeRefusal = (bytes: number | null | undefined) =>
  typeof bytes === "number" && bytes > EDITOR_MAX_BYTES ? TOO_LARGE : null;
export const pixelRefusal = (width: number, height: number) =>
  width * height > EDITOR_MAX_PIXELS ? TOO_MANY_PIXELS : null;

export interface CropBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const WHOLE: CropBox = { x: 0, y: 0, width: 1, height: 1 };
export const INSET: CropBox = { x: 0.06, y: 0.06, width: 0.88, height: 0.88 };

export const isWhole = (b: CropBox) => b.width >= 0.999 && b.height >= 0.999;

/** The box when crop mode starts: an uncropped image starts inset by 6 % on each side. */
export const cropStart = (b: CropBox) => (isWhole(b) ? { ...INSET } : b);

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function moveBox(b: CropBox, dx: number, dy: number): CropBox {
  return { ...b, x: clamp(b.x + dx, 0, 1 - b.width), y: clamp(b.y + dy, 0, 1 - b.height) };
}

export type Handle = "n" | "s" | "e" | "w" | "ne" | "nw" | "se" | "sw";

/** Moves the named edges by the deltas, keeping each side at least 0.12 and within the image. */
export function resizeBox(b: CropBox, handle: Handle, dx: number, dy: number): CropBox {
  let left = b.x;
  let top = b.y;
  let right = b.x + b.width;
  let bottom = b.y + b.height;
  if (handle.includes("w")) left = clamp(left + dx, 0, right - MIN_CROP_SIDE);
  if (handle.includes("e")) right = clamp(right + dx, left + MIN_CROP_SIDE, 1);
  if (handle.includes("n")) top = clamp(top + dy, 0, bottom - MIN_CROP_SIDE);
  if (handle.includes("s")) bottom = clamp(bottom + dy, top + MIN_CROP_SIDE, 1);
  return { x: left, y: top, width: right - left, height: bottom - top };
}

/** An arrow key in crop mode: moves by 0.01 (0.05 with Alt); with Shift resizes by the bottom-right corner. */
export function keyStep(b: CropBox, key: string, shift: boolean, alt: boolean): CropBox | null {
  const step = alt ? 0.05 : 0.01;
  const d: Record<string, [number, number]> = {
    ArrowLeft: [-step, 0],
    ArrowRight: [step, 0],
    ArrowUp: [0, -step],
    ArrowDown: [0, step],
  };
  const delta = d[key];
  if (!delta) return null;
  return shift ? resizeBox(b, "se", delta[0], delta[1]) : moveBox(b, delta[0], delta[1]);
}

/** The box in pixels: near edges rounded, sides the rounded far edge minus the rounded near edge, at least 1. */
export function cropPixels(
  b: CropBox,
  width: number,
  height: number,
): { x: number; y: number; width: number; height: number } {
  const x = Math.round(b.x * width);
  const y = Math.round(b.y * height);
  return {
    x,
    y,
    width: Math.max(1, Math.round((b.x + b.width) * width) - x),
    height: Math.max(1, Math.round((b.y + b.height) * height) - y),
  };
}

export const strokeWidth = (w: number, h: number) => Math.max(3, Math.min(w, h) * 0.006);
export const boxLineWidth = (w: number, h: number) => Math.max(2, Math.min(w, h) * 0.002);
export const handleRadius = (w: number, h: number) => Math.max(6, Math.min(w, h) * 0.008);
export const STROKE_COLOUR = "#ff3b30";
export const HANDLE_REACH_PX = 18;

/** The output type and name of an edited image: JPEG, PNG or WebP as the source, else PNG. */
export function editedOutput(name: string, mimeType: string | null | undefined): { mimeType: string; name: string } {
  const type = (mimeType ?? "").toLowerCase();
  const byName = /\.(jpe?g|png|webp)$/i.exec(name)?.[1]?.toLowerCase();
  const out =
    type === "image/jpeg" || (!type && (byName === "jpg" || byName === "jpeg"))
      ? "image/jpeg"
      : type === "image/webp" || (!type && byName === "webp")
        ? "image/webp"
        : "image/png";
  const ext = out === "image/jpeg" ? ["jpg", "jpeg"] : out === "image/webp" ? ["webp"] : ["png"];
  const match = /^(.*?)(?:\.([^.]*))?$/.exec(name.trim())!;
  const base = (match[2] !== undefined ? match[1] : name.trim()).trim();
  const current = match[2]?.toLowerCase();
  if (current && ext.includes(current) && base) return { mimeType: out, name: name.trim() };
  return { mimeType: out, name: `${base || "Edited image"}.${ext[0]}` };
}

/** Rotating a quarter turn clockwise swaps the sides and resets the crop box. */
export function rotated(width: number, height: number): { width: number; height: number; box: CropBox } {
  return { width: height, height: width, box: { ...WHOLE } };
}
