// Remote pictures fetched by the back end as data URLs, kept in bounded memory caches shared by every view.
import { Signal } from "../shared/store";

export const DEFAULT_IMAGE_COMMAND = "desktop_fetch_remote_image_data_url";
export const BLOB_EMOJI_COMMAND = "desktop_fetch_blob_emoji_data_url";
export const FAILURE_RETRY_MS = 30_000;
const FAILURE_MEMORY = 64;

export interface ImageOptions {
  command?: string;
  expectedSha256?: string | null;
}

export type ImageState =
  | { readonly status: "idle"; readonly dataUrl: null; readonly error: null }
  | { readonly status: "pending"; readonly dataUrl: null; readonly error: null }
  | { readonly status: "ready"; readonly dataUrl: string; readonly error: null }
  | { readonly status: "failed"; readonly dataUrl: null; readonly error: string };

export const IDLE: ImageState = Object.freeze({ status: "idle", dataUrl: null, error: null });
const PENDING: ImageState = Object.freeze({ status: "pending", dataUrl: null, error: null });

export function imageRequestKey(url: string, options: ImageOptions = {}): string {
  return [options.command || DEFAULT_IMAGE_COMMAND, (options.expectedSha256 ?? "").toLowerCase(), url.trim()].join(
    "\0",
  );
}

const EMOJI_PATH =
  /^https:\/\/[^/]+\/s\/e\/notoemoji\/latest\/[0-9a-f]+(?:_[0-9a-f]+)*\/(128\.png|512\.(?:png|webp|gif))$/;

export type CacheName = "general" | "smallEmoji" | "largeEmoji";

export function cacheNameFor(url: string): CacheName {
  const match = EMOJI_PATH.exec(url.trim());
  if (!match) return "general";
  return match[1] === "128.png" ? "smallEmoji" : "largeEmoji";
}

class DataUrlCache {
  private readonly entries = new Map<string, string>();
  private bytes = 0;

  constructor(
    readonly maxEntries: number,
    readonly byteBudget: number,
  ) {}

  get size(): number {
    return this.entries.size;
  }

  peek(key: string): string | undefined {
    return this.entries.get(key);
  }

  touch(key: string): string | undefined {
    const value = this.entries.get(key);
    if (value !== undefined) {
      this.entries.delete(key);
      this.entries.set(key, value);
    }
    return value;
  }

  store(key: string, value: string): boolean {
    const size = value.length * 2;
    if (size > this.byteBudget) return false;
    this.remove(key);
    while (this.entries.size > 0 && (this.entries.size >= this.maxEntries || this.bytes + size > this.byteBudget)) {
      this.remove(this.entries.keys().next().value as string);
    }
    this.entries.set(key, value);
    this.bytes += size;
    return true;
  }

  private remove(key: string): void {
    const old = this.entries.get(key);
    if (old === undefined) return;
    this.entries.delete(key);
    this.bytes -= old.length * 2;
  }
}

interface Failure {
  at: number;
  error: string;
  state: ImageState;
  forgetOnOnline: boolean;
}

export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

export class RemoteImageLoader {
  readonly caches: Record<CacheName, DataUrlCache> = {
    general: new DataUrlCache(192, 16_777_216),
    smallEmoji: new DataUrlCache(1024, 25_165_824),
    largeEmoji: new DataUrlCache(96, 25_165_824),
  };
  private readonly failures = new Map<string, Failure>();
  private readonly inFlight = new Map<string, Promise<string>>();
  private readonly changes = new Map<string, Signal>();
  private readonly readyStates = new Map<string, ImageState>();

  constructor(
    private readonly invoke: Invoke,
    private readonly now: () => number = Date.now,
  ) {}

  private cacheOf(key: string): DataUrlCache {
    return this.caches[cacheNameFor(key.split("\0")[2] ?? "")];
  }

  private notify(key: string): void {
    this.changes.get(key)?.notify();
  }

  subscribe(url: string, options: ImageOptions, listener: () => void): () => void {
    const key = imageRequestKey(url, options);
    let changes = this.changes.get(key);
    if (!changes) {
      const made = new Signal({ onLast: () => void (this.changes.get(key) === made && this.changes.delete(key)) });
      this.changes.set(key, (changes = made));
    }
    return changes.subscribe(listener);
  }

  /** The state of an address; never starts a load, and returns the same object until the state changes. */
  readState(url: string, options: ImageOptions = {}): ImageState {
    if (!url.trim()) return IDLE;
    const key = imageRequestKey(url, options);
    const cached = this.cacheOf(key).peek(key);
    if (cached !== undefined) {
      const known = this.readyStates.get(key);
      if (known && known.dataUrl === cached) return known;
      const state: ImageState = Object.freeze({ status: "ready", dataUrl: cached, error: null });
      this.readyStates.set(key, state);
      return state;
    }
    this.readyStates.delete(key);
    if (this.inFlight.has(key)) return PENDING;
    return this.failures.get(key)?.state ?? IDLE;
  }

  load(url: string, options: ImageOptions = {}): Promise<string> {
    if (!url.trim()) return Promise.reject(new Error("Avatar image URL is empty."));
    const key = imageRequestKey(url, options);
    const cached = this.cacheOf(key).touch(key);
    if (cached !== undefined) return Promise.resolve(cached);
    const running = this.inFlight.get(key);
    if (running) return running;
    const failure = this.failures.get(key);
    if (failure) {
      if (this.now() - failure.at < FAILURE_RETRY_MS) return Promise.reject(new Error(failure.error));
      this.failures.delete(key);
    }
    const command = options.command || DEFAULT_IMAGE_COMMAND;
    const args: Record<string, unknown> = { url: url.trim() };
    if (options.expectedSha256) args.expectedSha256 = options.expectedSha256;
    const promise = this.invoke(command, args).then(
      (value) => {
        this.inFlight.delete(key);
        const dataUrl = String(value);
        // A value too large for its cache still reaches the caller.
        this.cacheOf(key).store(key, dataUrl);
        this.notify(key);
        return dataUrl;
      },
      (error: unknown) => {
        this.inFlight.delete(key);
        const message = errorText(error);
        this.failures.delete(key);
        this.failures.set(key, {
          at: this.now(),
          error: message,
          state: Object.freeze({ status: "failed", dataUrl: null, error: message }),
          forgetOnOnline: true,
        });
        while (this.failures.size > FAILURE_MEMORY) this.failures.delete(this.failures.keys().next().value as string);
        this.notify(key);
        throw error;
      },
    );
    this.inFlight.set(key, promise);
    this.notify(key);
    return promise;
  }

  /** The network is back: each remembered failure may be tried again once. */
  forgetFailuresOnOnline(): void {
    for (const [key, failure] of [...this.failures]) {
      if (!failure.forgetOnOnline) continue;
      this.failures.delete(key);
      this.notify(key);
    }
  }
}

/** Only https addresses inside the desktop shell go through the back end; views use other addresses directly. */
export function mayFetchNatively(url: string, inDesktopShell: boolean): boolean {
  return inDesktopShell && url.trim().startsWith("https://");
}

/** What a view may put in an image's source: data, blob, asset-protocol and bundled addresses only. */
export function isDrawableImageSource(url: string): boolean {
  const value = url.trim();
  if (/^(?:data:image\/|blob:)/i.test(value)) return true;
  if (/^(?:tamsu-asset:\/\/|tamsu:\/\/localhost\/)/i.test(value)) return true;
  return /^\.?\/(?!\/)/.test(value);
}

declare module "../window/windowState" {
  interface WindowState {
    /** Remote pictures (avatars, emoji, link previews) loaded through the back end, and their failures. */
    readonly images: RemoteImageLoader;
  }
}
