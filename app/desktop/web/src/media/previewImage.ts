// Preview images made in the page: the picture turned upright from its
// metadata, scaled so its longer side is at most 960 px and encoded at
// quality 0.72 (else 640 px at 0.58), WebP before JPEG, as a usable data URL.
import { PREVIEW_URL_LIMIT } from "./rules";

const STEPS: Array<[number, number]> = [
  [960, 0.72],
  [640, 0.58],
];

export function scaledSize(width: number, height: number, longest: number): { width: number; height: number } {
  const scale = Math.min(1, longest / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

async function encode(bitmap: ImageBitmap, longest: number, quality: number): Promise<string | null> {
  const size = scaledSize(bitmap.width, bitmap.height, longest);
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.drawImage(bitmap, 0, 0, size.width, size.height);
  for (const type of ["image/webp", "image/jpeg"]) {
    const url = canvas.toDataURL(type, quality);
    if (url.startsWith(`data:${type}`) && url.length <= PREVIEW_URL_LIMIT) return url;
  }
  return null;
}

export async function makePreviewDataUrl(bytes: Uint8Array, mimeType: string | null): Promise<string | null> {
  const blob = new Blob([bytes as BlobPart], { type: mimeType ?? "" });
  const bitmap = await createImageBitmap(blob, { imageOrientation: "from-image" });
  try {
    for (const [longest, quality] of STEPS) {
      const url = await encode(bitmap, longest, quality);
      if (url) return url;
    }
    return null;
  } finally {
    bitmap.close();
  }
}
