// The displayed attachment previews of a window: address by key, bounded by
// count and by estimated memory (oldest out first), an entry nobody holds
// dropped a minute after its last use, and at most four downloads at once.
// Holders take a lease and give it back; an address is revoked only once it
// is out of the cache and nobody holds it. An entry's address may be moved to
// another for the same picture: the old one is revoked once nobody holds it.

export const PREVIEW_CACHE_ENTRIES = 128;
export const PREVIEW_CACHE_BYTES = 33554432;
export const PREVIEW_IDLE_MS = 60000;
export const PREVIEW_PARALLEL = 4;

export const RELEASED = "Attachment preview was released.";
export const LEASE_RELEASED = "Cannot retain a released attachment preview lease.";
export const ABORTED = "Attachment preview request was aborted.";

/** Estimated memory of a preview: its bytes plus 4 per pixel when its size is known; unknown costs the whole budget. */
export function previewCost(bytes: number | null | undefined, width?: number | null, height?: number | null): number {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes) || bytes < 0) return PREVIEW_CACHE_BYTES;
  return bytes + (width && height && width > 0 && height > 0 ? width * height * 4 : 0);
}

interface Entry {
  key: string;
  url: string;
  cost: number;
  // The byte size while the cost still leaves out the pixels (their size not yet known).
  unsized: number | null;
  holders: number;
  // Holders of addresses the entry moved away from, by address.
  moved: Map<string, number>;
  dropped: boolean;
  timer: ReturnType<typeof setTimeout> | null;
}

export interface PreviewLease {
  readonly url: string;
  /** Another hold on the same entry. */
  retain(): PreviewLease;
  release(): void;
}

export interface PreviewCacheOptions {
  entries?: number;
  bytes?: number;
  idleMs?: number;
  parallel?: number;
  revoke?: (url: string) => void;
  setTimer?: (run: () => void, ms: number) => ReturnType<typeof setTimeout>;
  clearTimer?: (timer: ReturnType<typeof setTimeout>) => void;
}

export class PreviewCache {
  private entries = new Map<string, Entry>();
  private loads = new Map<string, Promise<boolean>>();
  private bytes = 0;
  private active = 0;
  private waiting: Array<() => void> = [];
  private generation = 0;
  private cleared = new AbortController();
  private readonly limit: Required<PreviewCacheOptions>;

  constructor(options: PreviewCacheOptions = {}) {
    this.limit = {
      entries: options.entries ?? PREVIEW_CACHE_ENTRIES,
      bytes: options.bytes ?? PREVIEW_CACHE_BYTES,
      idleMs: options.idleMs ?? PREVIEW_IDLE_MS,
      parallel: options.parallel ?? PREVIEW_PARALLEL,
      revoke: options.revoke ?? revokeBlob,
      setTimer: options.setTimer ?? ((run, ms) => setTimeout(run, ms)),
      clearTimer: options.clearTimer ?? ((timer) => clearTimeout(timer)),
    };
  }

  /** The address under the key, counted as a use; null when there is none. */
  peek(key: string): string | null {
    const entry = this.entries.get(key);
    if (!entry) return null;
    this.touch(entry);
    return entry.url;
  }

  /** A hold on the entry under the key; fails with "was released" when the cache no longer has it. */
  lease(key: string): PreviewLease {
    const entry = this.entries.get(key);
    if (!entry || entry.dropped) throw new Error(RELEASED);
    this.touch(entry);
    return this.hold(entry);
  }

  /**
   * Stores an address (replacing what the key held) and returns a hold on it. `unsized` is the byte size
   * when the cost is only that, the pixels to be added once the picture's size is known.
   */
  put(key: string, url: string, cost: number, unsized: number | null = null): PreviewLease {
    const old = this.entries.get(key);
    if (old) this.drop(old);
    const entry: Entry = { key, url, cost, unsized, holders: 0, moved: new Map(), dropped: false, timer: null };
    this.entries.set(key, entry);
    this.bytes += cost;
    const lease = this.hold(entry);
    this.evict();
    return lease;
  }

  /**
   * The entry under the key, else the result of `fetch`, shared by every caller of the same key and run
   * at most `parallel` at once. Null when the fetch found nothing; fails with "was aborted" when the
   * caller's signal aborts or the cache is cleared meanwhile.
   */
  async load(
    key: string,
    fetch: () => Promise<{ url: string; cost: number; unsized?: number } | null>,
    signal?: AbortSignal,
  ): Promise<PreviewLease | null> {
    if (this.entries.has(key)) return this.lease(key);
    const generation = this.generation;
    let running = this.loads.get(key);
    if (!running) {
      const started = this.slot()
        .then(() => (generation === this.generation ? fetch() : null))
        .finally(() => {
          this.active--;
          this.waiting.shift()?.();
        });
      // The result enters the cache even when every caller has gone, so that it is revoked like any other entry.
      running = started.then((result) => {
        if (this.loads.get(key) === running) this.loads.delete(key);
        if (!result) return false;
        if (generation !== this.generation) {
          this.limit.revoke(result.url);
          return false;
        }
        this.put(key, result.url, result.cost, result.unsized ?? null).release();
        return true;
      });
      running.catch(() => this.loads.get(key) === running && this.loads.delete(key));
      this.loads.set(key, running);
    }
    const found = await abortable(abortable(running, this.cleared.signal), signal);
    if (generation !== this.generation || signal?.aborted) throw new Error(ABORTED);
    return found && this.entries.has(key) ? this.lease(key) : null;
  }

  /** The picture at the key's address was decoded at this size: its pixels join its cost, once. */
  sized(key: string, url: string, width: number, height: number): void {
    const entry = this.entries.get(key);
    if (!entry || entry.url !== url || entry.unsized === null) return;
    const cost = previewCost(entry.unsized, width, height);
    entry.unsized = null;
    this.bytes += cost - entry.cost;
    entry.cost = cost;
    this.evict();
  }

  /**
   * The entry under the key shows the same picture from `to` instead of `from` from now on; false when it no
   * longer holds `from`. Leases taken before keep `from` valid until they are released.
   */
  move(key: string, from: string, to: string): boolean {
    const entry = this.entries.get(key);
    if (!entry || entry.url !== from || from === to || entry.moved.has(to)) return false;
    const current = entry.holders - [...entry.moved.values()].reduce((sum, n) => sum + n, 0);
    if (current > 0) entry.moved.set(from, current);
    else this.limit.revoke(from);
    entry.url = to;
    return true;
  }

  /** The entry under the key goes if it still holds `url` (its picture cannot be drawn from there). */
  forget(key: string, url: string): void {
    const entry = this.entries.get(key);
    if (entry?.url === url) this.drop(entry);
  }

  /** The account changed: every entry goes and running loads fail. */
  clear(): void {
    this.generation++;
    this.cleared.abort();
    this.cleared = new AbortController();
    for (const entry of [...this.entries.values()]) this.drop(entry);
    this.loads.clear();
  }

  private slot(): Promise<void> {
    if (this.active < this.limit.parallel) {
      this.active++;
      return Promise.resolve();
    }
    return new Promise((resolve) => this.waiting.push(() => (this.active++, resolve())));
  }

  private touch(entry: Entry) {
    // Map order is the age: a use makes the entry the newest.
    this.entries.delete(entry.key);
    this.entries.set(entry.key, entry);
    if (entry.holders === 0) this.idle(entry);
  }

  private idle(entry: Entry) {
    if (entry.timer) this.limit.clearTimer(entry.timer);
    entry.timer = this.limit.setTimer(() => {
      entry.timer = null;
      if (entry.holders === 0 && !entry.dropped) this.drop(entry);
    }, this.limit.idleMs);
  }

  // A hold on `url`, the entry's address or one it moved away from that a lease still holds.
  private hold(entry: Entry, url = entry.url): PreviewLease {
    entry.holders++;
    if (url !== entry.url) entry.moved.set(url, (entry.moved.get(url) ?? 0) + 1);
    if (entry.timer) {
      this.limit.clearTimer(entry.timer);
      entry.timer = null;
    }
    let released = false;
    const lease: PreviewLease = {
      url,
      retain: () => {
        if (released) throw new Error(LEASE_RELEASED);
        if (entry.dropped) throw new Error(RELEASED);
        return this.hold(entry, url);
      },
      release: () => {
        if (released) return;
        released = true;
        entry.holders--;
        const others = entry.moved.get(url);
        if (others !== undefined) {
          if (others > 1) entry.moved.set(url, others - 1);
          else entry.moved.delete(url), this.limit.revoke(url);
        }
        if (entry.holders > 0) return;
        if (entry.dropped) this.limit.revoke(entry.url);
        else this.idle(entry);
      },
    };
    return lease;
  }

  private drop(entry: Entry) {
    if (entry.dropped) return;
    entry.dropped = true;
    if (entry.timer) this.limit.clearTimer(entry.timer);
    entry.timer = null;
    if (this.entries.get(entry.key) === entry) this.entries.delete(entry.key);
    this.bytes -= entry.cost;
    // A held address stays valid until its last holder lets go.
    if (entry.holders === 0) this.limit.revoke(entry.url);
  }

  private evict() {
    while (this.entries.size > this.limit.entries || (this.bytes > this.limit.bytes && this.entries.size > 1)) {
      const oldest = this.entries.values().next().value as Entry;
      this.drop(oldest);
    }
  }
}

function revokeBlob(url: string) {
  try {
    if (url.startsWith("blob:")) URL.revokeObjectURL(url);
  } catch {
    // not an address this page made
  }
}

function abortable<T>(running: Promise<T>, signal?: AbortSignal): Promise<T> {
  if (!signal) return running;
  if (signal.aborted) return Promise.reject(new Error(ABORTED));
  return new Promise<T>((resolve, reject) => {
    const abort = () => reject(new Error(ABORTED));
    signal.addEventListener("abort", abort, { once: true });
    running.then(
      (value) => (signal.removeEventListener("abort", abort), resolve(value)),
      (error) => (signal.removeEventListener("abort", abort), reject(error)),
    );
  });
}
