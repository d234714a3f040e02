// Local copies of cloud attachments: attachment id to local path, the
// least recently used of 256 dropped first; inside the desktop the back
// end's download cache answers what memory does not hold. Received files of
// at most 10 MiB are fetched into it by themselves.
import { byteList, desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";

export const AUTO_DOWNLOAD_LIMIT = 10485760;

export class LruMap<K, V> {
  private map = new Map<K, V>();
  constructor(private limit: number) {}
  get(key: K): V | undefined {
    const value = this.map.get(key);
    if (value !== undefined) {
      this.map.delete(key);
      this.map.set(key, value);
    }
    return value;
  }
  set(key: K, value: V) {
    this.map.delete(key);
    this.map.set(key, value);
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value as K);
  }
  clear() {
    this.map.clear();
  }
}

// Same for every window: a memo of the back end's download cache, which is the program's.
const paths = new LruMap<string, string>(256);
const fileName = (name: string | null | undefined) => (name?.trim() ? name : "attachment.bin");

export async function cachedAttachmentPath(attachmentId: string, name?: string | null): Promise<string | null> {
  const known = paths.get(attachmentId);
  if (known) return known;
  if (!isDesktopShell()) return null;
  try {
    const path = await desktopCommand<string | null>("desktop_chat_cached_cloud_attachment_path", {
      attachmentId,
      name: fileName(name),
    });
    if (path) paths.set(attachmentId, path);
    return path ?? null;
  } catch {
    return null;
  }
}

export async function downloadAttachment(token: string, attachmentId: string, name?: string | null): Promise<string> {
  const cached = await cachedAttachmentPath(attachmentId, name);
  if (cached) return cached;
  const path = await desktopCommand<string>("desktop_chat_download_cloud_attachment", {
    token,
    attachmentId,
    name: fileName(name),
  });
  paths.set(attachmentId, path);
  return path;
}

export async function cacheAttachmentBytes(
  attachmentId: string,
  name: string | null | undefined,
  bytes: Uint8Array,
): Promise<string> {
  const path = await desktopCommand<string>("desktop_chat_cache_cloud_attachment", {
    attachmentId,
    name: fileName(name),
    data: byteList(bytes),
  });
  paths.set(attachmentId, path);
  return path;
}

// Received attachments download by themselves when their size is known and small.
export function downloadsByItself(sizeBytes: number | null | undefined, unknownSizeToo = false): boolean {
  if (sizeBytes === null || sizeBytes === undefined) return unknownSizeToo;
  return sizeBytes <= AUTO_DOWNLOAD_LIMIT;
}

/** The id a forwarded file goes by: its attachment id, else its place in the message and its name. */
export function forwardFileId(a: { attachmentId?: string | null; name?: string | null }, index: number): string {
  return a.attachmentId || `forward-attachment:${index}:${a.name ?? ""}`;
}

// Same for every window: a file goes into the back end's download cache, which is the program's, once.
const autoDownloads = new Set<string>();

/**
 * A received attachment small enough to download by itself goes into the download cache once per window;
 * failures leave it without a local path, to be fetched on a click.
 */
export async function downloadReceived(
  a: { attachmentId?: string | null; name?: string | null; sizeBytes?: number | null },
  token: () => Promise<string | null>,
): Promise<string | null> {
  const id = a.attachmentId;
  if (!id || !isDesktopShell() || !downloadsByItself(a.sizeBytes) || autoDownloads.has(id)) return null;
  autoDownloads.add(id);
  try {
    const cached = await cachedAttachmentPath(id, a.name);
    if (cached) return cached;
    const bearer = await token();
    if (!bearer) {
      autoDownloads.delete(id);
      return null;
    }
    return await downloadAttachment(bearer, id, a.name);
  } catch {
    return null;
  }
}

export function forgetAttachmentPaths() {
  paths.clear();
  autoDownloads.clear();
}
