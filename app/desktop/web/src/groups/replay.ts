// Applies replayed group envelopes in order, once each: failures are retried
// on their own back-off while the entries that succeeded are not applied
// again. A newer request replaces a waiting one; disposing starts over (the
// groups of each account hold a coordinator of their own).

export interface ReplayEntry<R> {
  key: string;
  row: R;
}

export interface ReplayRequest<R> {
  entries: ReplayEntry<R>[];
  apply: (entry: ReplayEntry<R>) => Promise<void>;
  onApplied?: () => void | Promise<void>;
  onFailure?: (key: string, attempt: number, delayMs: number, error: unknown) => void;
}

export const replayRetryDelayMs = (attempt: number) => Math.min(30000, 1000 * 2 ** (attempt - 1));

export class ReplayCoordinator<R> {
  private generation = 0;
  private completed = new Set<string>();
  private retries = new Map<string, { attempt: number; at: number }>();
  private latest: { request: ReplayRequest<R>; generation: number } | null = null;
  private pending: { request: ReplayRequest<R>; generation: number } | null = null;
  private draining: Promise<void> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private clock: () => number = Date.now) {}

  request(request: ReplayRequest<R>): Promise<void> {
    const tagged = { request, generation: this.generation };
    this.latest = tagged;
    this.pending = tagged;
    this.draining ??= this.drain().finally(() => {
      this.draining = null;
    });
    return this.draining;
  }

  private async drain() {
    while (this.pending) {
      const { request, generation } = this.pending;
      this.pending = null;
      if (generation !== this.generation) continue;
      let applied = false;
      for (const entry of request.entries) {
        if (generation !== this.generation) break;
        if (this.completed.has(entry.key)) continue;
        const retry = this.retries.get(entry.key);
        if (retry && retry.at > this.clock()) continue;
        try {
          await request.apply(entry);
          if (generation !== this.generation) break;
          this.completed.add(entry.key);
          this.retries.delete(entry.key);
          applied = true;
        } catch (error) {
          if (generation !== this.generation) break;
          const attempt = (retry?.attempt ?? 0) + 1;
          const delay = replayRetryDelayMs(attempt);
          this.retries.set(entry.key, { attempt, at: this.clock() + delay });
          request.onFailure?.(entry.key, attempt, delay, error);
        }
      }
      if (applied && generation === this.generation) await request.onApplied?.();
    }
    this.scheduleRetry();
  }

  private scheduleRetry() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const latest = this.latest;
    if (!latest || latest.generation !== this.generation) return;
    let earliest: number | null = null;
    for (const e of latest.request.entries) {
      const retry = this.retries.get(e.key);
      if (!this.completed.has(e.key) && retry && (earliest === null || retry.at < earliest)) earliest = retry.at;
    }
    if (earliest === null) return;
    this.timer = setTimeout(
      () => {
        this.timer = null;
        if (this.latest === latest) void this.request(latest.request);
      },
      Math.max(0, earliest - this.clock()),
    );
  }

  dispose() {
    this.reset();
  }

  private reset() {
    this.generation += 1;
    this.completed.clear();
    this.retries.clear();
    this.latest = null;
    this.pending = null;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
