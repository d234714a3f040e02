// The per-account store of the digest document and the cloud calendar, with
// optimistic changes layered over the last confirmed state. A read revision
// makes every reply started before a change settled count for nothing.
import { cloudApiOrigin } from "../cloud/origin";
import { cloudSessionStore } from "../cloud/sessionStore";
import { DigestCloudClient, SIGN_IN_AGAIN } from "./cloudClient";
import { localTimeZone } from "./localZone";
import type { CloudCalendarEvent, DigestDocument } from "./types";
import { Signal, type Readable } from "../shared/store";

export interface DigestStoreState {
  digest: DigestDocument | null;
  events: CloudCalendarEvent[];
  calendarLoaded: boolean;
  digestError: string | null;
  calendarError: string | null;
  pendingMutationKeys: string[];
  mutationError: string | null;
  canRetryMutation: boolean;
}

export type DigestClientPort = Pick<
  DigestCloudClient,
  "read" | "calendar" | "feedback" | "removeEvent" | "removeSeries"
>;

const EMPTY: DigestStoreState = {
  digest: null,
  events: [],
  calendarLoaded: false,
  digestError: null,
  calendarError: null,
  pendingMutationKeys: [],
  mutationError: null,
  canRetryMutation: false,
};

export const REFRESH_SPACING_MS = 5000;
const SAVE_SIGN_IN = "Sign in again to save this change.";
const OVERLAP = "Another change to these events is saving. Review the series again after it finishes.";
const CONFLICT = "This event changed. Review its current details before cancelling again.";

interface Mutation {
  keys: string[];
  apply(state: DigestStoreState): DigestStoreState;
  promise: Promise<void>;
}

function statusOf(error: unknown): number {
  const status = (error as { status?: unknown } | null)?.status;
  return typeof status === "number" ? status : 0;
}

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

export function calendarSignature(events: CloudCalendarEvent[]): string {
  return events
    .map((e) => `${e.id}:${e.revision}`)
    .sort()
    .join("|");
}

export class DigestStore implements Readable<DigestStoreState> {
  readonly accountId: string;
  private client: DigestClientPort;
  private now: () => number;
  private base: DigestStoreState = EMPTY;
  private published: DigestStoreState = EMPTY;
  private pending: Mutation[] = [];
  private readonly changed = new Signal();
  private readRevision = 0;
  private aborted = false;
  private disposed = false;
  private controller = new AbortController();
  private inFlight: Promise<DigestDocument | null> | null = null;
  private queued: Promise<DigestDocument | null> | null = null;
  private lastEnded = -Infinity;
  private signature: string | null = null;
  private retry: (() => Promise<void>) | null = null;
  private mutationError: string | null = null;

  constructor(
    accountId: string,
    client: DigestClientPort,
    now: () => number = Date.now,
    private readonly serverChanged: Signal<[accountId: string]> | null = null,
  ) {
    this.accountId = accountId;
    this.client = client;
    this.now = now;
  }

  getSnapshot = (): DigestStoreState => this.published;

  readonly subscribe = this.changed.subscribe;

  private publish() {
    let state: DigestStoreState = {
      ...this.base,
      mutationError: this.mutationError,
      canRetryMutation: this.retry !== null,
    };
    for (const mutation of this.pending) state = mutation.apply(state);
    state = { ...state, pendingMutationKeys: this.pending.flatMap((m) => m.keys) };
    this.published = state;
    this.changed.notify();
  }

  private setBase(change: Partial<DigestStoreState>) {
    this.base = { ...this.base, ...change };
    this.publish();
  }

  refresh(force = false): Promise<DigestDocument | null> {
    if (this.disposed || this.aborted) return Promise.resolve(null);
    if (this.inFlight) {
      if (!force) return this.inFlight;
      if (!this.queued) {
        const running = this.inFlight;
        this.queued = running
          .catch(() => null)
          .then(() => {
            this.queued = null;
            return this.refresh(true);
          });
      }
      return this.queued;
    }
    if (!force && this.now() - this.lastEnded < REFRESH_SPACING_MS) return Promise.resolve(this.base.digest);
    const run = this.load();
    this.inFlight = run;
    return run;
  }

  private async load(): Promise<DigestDocument | null> {
    const revision = this.readRevision;
    const signal = this.controller.signal;
    const current = () => !this.aborted && !this.disposed && revision === this.readRevision;
    let first: unknown = null;
    let document: DigestDocument | null = null;
    const digest = this.client.read(signal).then(
      (value) => {
        document = value;
        if (current()) this.setBase({ digest: value, digestError: null });
      },
      (error) => {
        first ??= error;
        if (current()) this.fail(error, "digest");
      },
    );
    const calendar = this.client.calendar(signal).then(
      (value) => {
        const events = Array.isArray(value) ? (value as CloudCalendarEvent[]) : [];
        if (!current()) return;
        const signature = calendarSignature(events);
        if (this.base.calendarLoaded && this.signature !== null && signature !== this.signature) {
          this.serverChanged?.notify(this.accountId);
        }
        this.signature = signature;
        this.setBase({ events, calendarLoaded: true, calendarError: null });
      },
      (error) => {
        first ??= error;
        if (current()) this.fail(error, "calendar");
      },
    );
    await Promise.all([digest, calendar]);
    this.lastEnded = this.now();
    this.inFlight = null;
    if (first) throw first;
    return document;
  }

  private fail(error: unknown, part: "digest" | "calendar") {
    const status = statusOf(error);
    if (status === 401 || status === 403) {
      this.pending = [];
      this.retry = null;
      this.mutationError = null;
      this.aborted = true;
      this.controller.abort();
      this.base = { ...EMPTY, digestError: SIGN_IN_AGAIN };
      this.publish();
      return;
    }
    if (part === "digest") this.setBase({ digestError: "Could not refresh your digest. Retrying…" });
    else this.setBase({ calendarError: "Could not refresh your calendar. Retrying…" });
  }

  private mutate(
    keys: string[],
    apply: Mutation["apply"],
    run: () => Promise<void>,
    failureText: string,
  ): Promise<void> {
    if (this.disposed || this.aborted) return Promise.reject(new Error(SAVE_SIGN_IN));
    const overlapping = this.pending.find((m) => m.keys.some((k) => keys.includes(k)));
    if (overlapping) {
      const same = overlapping.keys.length === keys.length && overlapping.keys.every((k) => keys.includes(k));
      if (same) return overlapping.promise;
      this.mutationError = OVERLAP;
      this.publish();
      return Promise.reject(new Error(OVERLAP));
    }
    this.readRevision += 1;
    this.mutationError = null;
    this.retry = null;
    const mutation: Mutation = { keys, apply, promise: Promise.resolve() };
    mutation.promise = run().then(
      () => {
        this.readRevision += 1;
        this.pending = this.pending.filter((m) => m !== mutation);
        this.base = apply(this.base);
        this.publish();
        this.refresh(true).catch(() => {});
      },
      (error) => {
        this.readRevision += 1;
        this.pending = this.pending.filter((m) => m !== mutation);
        if (keys.some((k) => k.startsWith("event:")) && statusOf(error) === 409) {
          this.mutationError = CONFLICT;
          this.retry = null;
        } else {
          this.mutationError = messageOf(error, failureText);
          this.retry = () => this.mutate(keys, apply, run, failureText);
        }
        this.publish();
        this.refresh(true).catch(() => {});
        throw error;
      },
    );
    this.pending.push(mutation);
    this.publish();
    return mutation.promise;
  }

  setFeedback(itemId: string, dismissed: boolean): Promise<void> {
    return this.mutate(
      [`feedback:${itemId}`],
      (state) => {
        if (!state.digest) return state;
        const feedback = (state.digest.feedback ?? []).filter((f) => f.id !== itemId);
        if (dismissed) feedback.push({ id: itemId, status: "dismissed" });
        return { ...state, digest: { ...state.digest, feedback } };
      },
      () => this.client.feedback(itemId, dismissed),
      "Could not save dismissal. The item was restored. Try again.",
    );
  }

  removeEvents(events: CloudCalendarEvent[], seriesId?: string | null): Promise<void> {
    if (events.length === 0) return Promise.reject(new Error("Choose an event to cancel."));
    const ids = new Set(events.map((e) => e.id));
    return this.mutate(
      events.map((e) => `event:${e.id}`),
      (state) => {
        let digest = state.digest;
        if (digest?.snapshot) {
          const candidates = (digest.snapshot.calendarCandidates ?? []).filter(
            (c) => !(c.existingEventId && ids.has(c.existingEventId)) && !(seriesId && c.existingSeriesId === seriesId),
          );
          digest = { ...digest, snapshot: { ...digest.snapshot, calendarCandidates: candidates } };
        }
        return { ...state, digest, events: state.events.filter((e) => !ids.has(e.id)) };
      },
      () =>
        seriesId
          ? this.client.removeSeries(
              seriesId,
              events.map((e) => ({ id: e.id, revision: e.revision })),
            )
          : this.client.removeEvent(events[0].id, events[0].revision),
      "Could not confirm the cancellation. The event was restored. Try again.",
    );
  }

  retryMutation(): Promise<void> {
    const retry = this.retry;
    return retry ? retry() : Promise.resolve();
  }

  dispose() {
    this.disposed = true;
    this.controller.abort();
    this.pending = [];
    this.retry = null;
    this.mutationError = null;
    this.base = EMPTY;
    this.publish();
  }
}

const MAX_STORES = 4;

/** A window's four most recently used stores, all disposed when the account changes or signs out. */
export class DigestStores {
  private readonly cache = new Map<string, DigestStore>();
  private listening = false;
  /** Told the account whose digest saw the cloud calendar change. */
  readonly serverChanged = new Signal<[accountId: string]>();

  for(
    accountId: string,
    makeClient: (accountId: string) => DigestClientPort = (id) => new DigestCloudClient({ accountId: id }),
  ): DigestStore {
    if (!this.listening) {
      this.listening = true;
      cloudSessionStore.changed.subscribe(this.disposeAll);
      cloudSessionStore.signedOut.subscribe(this.disposeAll);
    }
    const cache = this.cache;
    const key = JSON.stringify([cloudApiOrigin(), accountId, navigator.language, localTimeZone()]);
    const hit = cache.get(key);
    if (hit) {
      cache.delete(key);
      cache.set(key, hit);
      return hit;
    }
    const store = new DigestStore(accountId, makeClient(accountId), Date.now, this.serverChanged);
    cache.set(key, store);
    while (cache.size > MAX_STORES) {
      const [oldestKey, oldest] = cache.entries().next().value as [string, DigestStore];
      oldest.dispose();
      cache.delete(oldestKey);
    }
    return store;
  }

  private readonly disposeAll = () => {
    for (const store of this.cache.values()) store.dispose();
    this.cache.clear();
  };
}

declare module "../window/windowState" {
  interface WindowState {
    /** The digest of each recent account. */
    readonly digests: DigestStores;
  }
}
