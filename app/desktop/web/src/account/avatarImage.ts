// An uploaded avatar image made small: its centred square as JPEG, at most
// 200 KiB, from 256 px down.
export const AVATAR_SOURCE_LIMIT = 2 * 1024 * 1024;
export const AVATAR_ENCODED_LIMIT = 200 * 1024;
const ACCEPTED = new Set(["image/png", "image/jpeg", "image/webp"]);

export class AvatarImageError extends Error {}

export function checkAvatarSource(file: { type: string; size: number }): string | null {
  if (!ACCEPTED.has(file.type)) return "Choose a PNG, JPEG, or WebP image.";
  if (file.size > AVATAR_SOURCE_LIMIT) return "Avatar source must be 2 MiB or smaller.";
  return null;
}

export const encodedSize = (dataUrl: string) => Math.floor(((dataUrl.length - dataUrl.indexOf(",") - 1) * 3) / 4);

// Lowers the quality by 0.08 down to 0.58, then shrinks the side to 82 % and starts again at 0.9.
export function shrinkAvatar(encode: (side: number, quality: number) => string): string {
  let side = 256;
  for (;;) {
    for (let quality = 0.9; quality >= 0.58 - 1e-9; quality -= 0.08) {
      const url = encode(side, Math.round(quality * 100) / 100);
      if (encodedSize(url) <= AVATAR_ENCODED_LIMIT) return url;
    }
    side = Math.floor(side * 0.82);
    if (side < 64) throw new AvatarImageError("Could not process that avatar. Try another image.");
  }
}

function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new AvatarImageError("Could not read that image."));
    image.src = url;
  });
}

export async function processAvatarImage(file: File): Promise<string> {
  const refused = checkAvatarSource(file);
  if (refused) throw new AvatarImageError(refused);
  const url = await new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () =>
      typeof reader.result === "string"
        ? resolve(reader.result)
        : reject(new AvatarImageError("Could not read that file."));
    reader.onerror = () => reject(new AvatarImageError("Could not read that file."));
    reader.readAsDataURL(file);
  });
  const image = await loadImage(url);
  const crop = Math.min(image.naturalWidth, image.naturalHeight);
  if (!crop) throw new AvatarImageError("Could not read that image.");
  const canvas = document.createElement("canvas");
  const context = canvas.getContext("2d");
  if (!context) throw new AvatarImageError("Could not prepare that image.");
  return shrinkAvatar((side, quality) => {
    canvas.width = side;
    canvas.height = side;
    context.drawImage(
      image,
      (image.naturalWidth - crop) / 2,
      (image.naturalHeight - crop) / 2,
      crop,
      crop,
      0,
      0,
      side,
      side,
    );
    return canvas.toDataURL("image/jpeg", quality);
  });
}
