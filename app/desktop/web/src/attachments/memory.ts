// What the attachment views' tables are made of: a bounded map (the window's
// remembered image and poster sizes, so rows keep their height when drawn
// again, are two) and the shared, rate-limited preview recovery.
import { LruMap } from "../cloud/attachments";

export interface Size {
  width: number;
  height: number;
}

/** Oldest-first bounded map (insertion order; a write moves the key to the end). */
export class BoundedMap<V> {
  private map = new Map<string, V>();
  constructor(readonly limit: number) {}
  get(key: string) {
    return this.map.get(key);
  }
  set(key: string, value: V) {
    this.map.delete(key);
    this.map.set(key, value);
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value as string);
  }
  delete(key: string) {
    this.map.delete(key);
  }
  clear() {
    this.map.clear();
  }
}

/** The key an image size is remembered under: its address (not a data URL, at most 2048 characters). */
export function imageSizeKey(address: string | null | undefined): string | null {
  if (!address || address.startsWith("data:") || address.length > 2048) return null;
  return address;
}

export function rememberImageSize(
  imageSizes: BoundedMap<Size>,
  address: string | null | undefined,
  previewAttachmentId: string | null | undefined,
  size: Size,
) {
  const key = imageSizeKey(address);
  if (key) imageSizes.set(key, size);
  if (previewAttachmentId) imageSizes.set(`attachment:${previewAttachmentId}`, size);
}

export function rememberedImageSize(
  imageSizes: BoundedMap<Size>,
  address: string | null | undefined,
  previewAttachmentId: string | null | undefined,
): Size | null {
  const key = imageSizeKey(address);
  return (
    (key ? imageSizes.get(key) : undefined) ??
    (previewAttachmentId ? imageSizes.get(`attachment:${previewAttachmentId}`) : undefined) ??
    null
  );
}

export function videoKey(a: { attachmentId?: string; localPath?: string; name?: string; sizeBytes?: number }): string {
  return a.attachmentId || a.localPath || `${a.name ?? ""}:${a.sizeBytes ?? ""}`;
}

/**
 * Preview recovery: one run per attachment id shared by every tile, at most
 * `parallel` at once, a failed id not tried again for `retryMs`.
 */
export class PreviewRecovery {
  private running = new Map<string, Promise<string | null>>();
  private waits: LruMap<string, number>;
  private queue: Array<() => void> = [];
  private active = 0;
  private generation = 0;

  constructor(
    private recover: (attachmentId: string, signal: AbortSignal) => Promise<string | null>,
    private now: () => number = Date.now,
    private parallel = 2,
    private retryMs = 30000,
    waitLimit = 128,
  ) {
    this.waits = new LruMap(waitLimit);
  }

  /** The recovered preview address, or null when recovery failed or waits after a failure. */
  request(attachmentId: string): Promise<string | null> {
    const failedAt = this.waits.get(attachmentId);
    if (failedAt !== undefined && this.now() - failedAt < this.retryMs) return Promise.resolve(null);
    const running = this.running.get(attachmentId);
    if (running) return running;
    const generation = this.generation;
    const run = this.slot().then(async () => {
      const controller = new AbortController();
      try {
        const result = await this.recover(attachmentId, controller.signal);
        if (generation !== this.generation) return null;
        if (!result) this.waits.set(attachmentId, this.now());
        return result;
      } catch {
        if (generation === this.generation) this.waits.set(attachmentId, this.now());
        return null;
      } finally {
        this.running.delete(attachmentId);
        this.release();
      }
    });
    this.running.set(attachmentId, run);
    return run;
  }

  private slot(): Promise<void> {
    if (this.active < this.parallel) {
      this.active += 1;
      return Promise.resolve();
    }
    return new Promise((resolve) => this.queue.push(() => resolve()));
  }

  private release() {
    const next = this.queue.shift();
    if (next) next();
    else this.active -= 1;
  }

  /** The account changed: results still running are dropped and the waits forgotten. */
  reset() {
    this.generation += 1;
    this.waits.clear();
  }
}
