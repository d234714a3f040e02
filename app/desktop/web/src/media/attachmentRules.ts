// Limits and names of files added to the composer.

export const MAX_ATTACHMENT_BYTES = 2_147_483_648;
export const MAX_INLINE_IMAGE_BYTES = 64 * 1024 * 1024;
export const PREVIEW_IMAGE_BYTES = 25 * 1024 * 1024;

export const TOO_LARGE = "Attachments must be 2 GiB or smaller.";
export const IMAGE_TOO_LARGE = "Use Files and folders to attach images larger than 64 MiB.";

/** The refusal for a dropped or pasted file, or null; the native picker only has the 2 GiB limit. */
export function attachmentRefusal(sizeBytes: number, isImage: boolean, throughPicker: boolean): string | null {
  if (sizeBytes > MAX_ATTACHMENT_BYTES) return TOO_LARGE;
  if (!throughPicker && isImage && sizeBytes > MAX_INLINE_IMAGE_BYTES) return IMAGE_TOO_LARGE;
  return null;
}

const GENERIC_IMAGE_NAME =
  /^(?:image|img|clipboard|pasted-image|pasted image|screenshot|image-\d+|screenshot-\d+|pi-clipboard-[0-9a-f]{16,})\.(png|jpe?g|gif|webp|bmp|svg)$/i;

export function isGenericImageName(name: string): boolean {
  return GENERIC_IMAGE_NAME.test(name.trim());
}

function two(value: number): string {
  return String(value).padStart(2, "0");
}

/** A pasted image with a generic name is stored under a dated screenshot name (local time). */
export function pastedImageName(name: string, at: Date): { shown: string; stored: string } | null {
  const match = GENERIC_IMAGE_NAME.exec(name.trim());
  if (!match) return null;
  const stamp = `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}.${two(at.getMinutes())}.${two(at.getSeconds())}`;
  return { shown: "Image attachment", stored: `Screenshot ${stamp}.${match[1].toLowerCase()}` };
}

export function defaultAttachmentName(isImage: boolean): string {
  return isImage ? "image.png" : "attachment.bin";
}

export function formatLabel(name: string, mimeType?: string | null): string {
  const extension = /\.([A-Za-z0-9]+)$/.exec(name)?.[1];
  if (extension) return extension.toUpperCase();
  const subtype = mimeType?.split("/")[1]?.split(/[;+]/)[0];
  return subtype ? subtype.toUpperCase() : "FILE";
}
