// The tone of the time and ticks drawn over an image: the bottom-right corner
// of the picture is sampled and its light decides dark or light text.
export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type TextTone = "dark" | "light";

/** The sampled corner of a tile: at least 64 × 28 px and 40 % × 18 % of it, within the drawn picture, or null when too little of it is picture. */
export function toneRegion(tile: { width: number; height: number }, drawn: Box): Box | null {
  const width = Math.min(tile.width, Math.max(64, tile.width * 0.4));
  const height = Math.min(tile.height, Math.max(28, tile.height * 0.18));
  const corner = { x: tile.width - width, y: tile.height - height, width, height };
  const x = Math.max(corner.x, drawn.x);
  const y = Math.max(corner.y, drawn.y);
  const right = Math.min(corner.x + corner.width, drawn.x + drawn.width);
  const bottom = Math.min(corner.y + corner.height, drawn.y + drawn.height);
  if (right <= x || bottom <= y) return null;
  const kept = { x, y, width: right - x, height: bottom - y };
  return kept.width * kept.height >= (corner.width * corner.height) / 2 ? kept : null;
}

/** The sample's size: the region scaled to at most 48 × 24 px. */
export function sampleSize(region: Box): { width: number; height: number } {
  const scale = Math.min(1, 48 / region.width, 24 / region.height);
  return {
    width: Math.max(1, Math.round(region.width * scale)),
    height: Math.max(1, Math.round(region.height * scale)),
  };
}

const linear = (c: number) => {
  const v = c / 255;
  return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
};

/** Alpha-weighted relative luminance of the pixels with alpha above 0.02: from 0.179 dark text, below light; null without such pixels. */
export function toneOf(rgba: ArrayLike<number>): TextTone | null {
  let sum = 0;
  let weight = 0;
  for (let i = 0; i + 3 < rgba.length; i += 4) {
    const alpha = rgba[i + 3] / 255;
    if (alpha <= 0.02) continue;
    sum += alpha * (0.2126 * linear(rgba[i]) + 0.7152 * linear(rgba[i + 1]) + 0.0722 * linear(rgba[i + 2]));
    weight += alpha;
  }
  if (weight === 0) return null;
  return sum / weight >= 0.179 ? "dark" : "light";
}

/** Samples a loaded image drawn with object-fit: cover in its tile; null keeps the adaptive style. */
export function sampleTone(image: HTMLImageElement): TextTone | null {
  try {
    const tile = { width: image.clientWidth, height: image.clientHeight };
    const natural = { width: image.naturalWidth, height: image.naturalHeight };
    if (!tile.width || !tile.height || !natural.width || !natural.height) return null;
    const scale = Math.max(tile.width / natural.width, tile.height / natural.height);
    const drawn = {
      x: (tile.width - natural.width * scale) / 2,
      y: (tile.height - natural.height * scale) / 2,
      width: natural.width * scale,
      height: natural.height * scale,
    };
    const region = toneRegion(tile, drawn);
    if (!region) return null;
    const size = sampleSize(region);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) return null;
    context.drawImage(
      image,
      (region.x - drawn.x) / scale,
      (region.y - drawn.y) / scale,
      region.width / scale,
      region.height / scale,
      0,
      0,
      size.width,
      size.height,
    );
    return toneOf(context.getImageData(0, 0, size.width, size.height).data);
  } catch {
    return null;
  }
}
