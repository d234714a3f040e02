// The persistent group outbox of one account: IndexedDB with a
// localStorage fallback, optimistic mutations saved one after another, and
// per-message sharing of enqueue, delivery and acknowledgement.
import {
  emptyOutboxState,
  foldDeliveries,
  isDue,
  mergeOutboxStates,
  nextWakeUpAtMs,
  readOutboxEntry,
  readOutboxState,
  requeuedEntry,
  trimCompleted,
  type Json,
  type OutboxEntry,
  type OutboxState,
} from "./outboxState";
import { Signal } from "../shared/store";

export const OUTBOX_DATABASE = "tamsu-cloud-group-outbox-v1";
export const OUTBOX_STORE = "outboxByAccount";
export const outboxFallbackKey = (accountId: string) => `tamsu.cloud.groupOutbox.v1:${accountId}`;

export interface OutboxStorage {
  load(): Promise<OutboxState>;
  save(state: OutboxState): Promise<void>;
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(new Error("Cloud group outbox request failed."));
  });
}

function transactionDone(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(new Error("Cloud group outbox transaction aborted."));
    tx.onerror = () => reject(new Error("Cloud group outbox transaction failed."));
  });
}

// Same for every window: the outbox database is the page's storage, opened once.
let opened: Promise<IDBDatabase> | null = null;

function openOutboxDatabase(): Promise<IDBDatabase> {
  opened ??= new Promise<IDBDatabase>((resolve, reject) => {
    const req = indexedDB.open(OUTBOX_DATABASE, 1);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains(OUTBOX_STORE)) req.result.createObjectStore(OUTBOX_STORE);
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(new Error("Unable to open the Cloud group outbox."));
  }).catch((error) => {
    opened = null;
    throw error;
  });
  return opened;
}

/** @internal Lets a test delete the database between cases. */
export function closeOutboxDatabaseForTests() {
  const was = opened;
  opened = null;
  return was?.then((db) => db.close()).catch(() => {});
}

const hasIndexedDb = () => typeof indexedDB !== "undefined" && indexedDB !== null;

// IndexedDB first; localStorage when that is missing or fails. A copy found
// in localStorage is merged in and moved to IndexedDB.
export function browserOutboxStorage(accountId: string): OutboxStorage {
  const key = outboxFallbackKey(accountId);
  const readFallback = (): OutboxState | null => {
    try {
      const raw = localStorage.getItem(key);
      return raw ? readOutboxState(JSON.parse(raw)) : null;
    } catch {
      return null;
    }
  };
  const writeDb = async (state: OutboxState) => {
    const db = await openOutboxDatabase();
    const tx = db.transaction(OUTBOX_STORE, "readwrite");
    const done = transactionDone(tx);
    tx.objectStore(OUTBOX_STORE).put(state, accountId);
    await done;
  };
  return {
    async load() {
      let stored: OutboxState | null = null;
      let dbUsable = false;
      if (hasIndexedDb()) {
        try {
          const db = await openOutboxDatabase();
          const tx = db.transaction(OUTBOX_STORE, "readonly");
          const value = await request(tx.objectStore(OUTBOX_STORE).get(accountId));
          stored = value ? readOutboxState(value) : null;
          dbUsable = true;
        } catch {
          stored = null;
        }
      }
      const fallback = readFallback();
      const merged =
        stored && fallback ? mergeOutboxStates(stored, fallback) : (stored ?? fallback ?? emptyOutboxState());
      if (fallback && dbUsable) {
        try {
          await writeDb(merged);
          localStorage.removeItem(key);
        } catch {
          // the copy stays in localStorage for the next load
        }
      }
      return merged;
    },
    async save(state) {
      if (hasIndexedDb()) {
        try {
          await writeDb(state);
          try {
            localStorage.removeItem(key);
          } catch {
            // nothing to clean
          }
          return;
        } catch {
          // fall back below
        }
      }
      try {
        localStorage.setItem(key, JSON.stringify(state));
      } catch {
        throw new Error("Unable to persist the Cloud group outbox to IndexedDB or localStorage.");
      }
    },
  };
}

export type RecipientSender = (recipientId: string, clientMessageId: string, entry: OutboxEntry) => Promise<unknown>;
type Mutation = (state: OutboxState) => OutboxState;

// Due entries are delivered a few at a time.
export const DELIVERY_CONCURRENCY = 8;

export class GroupOutbox {
  private committed: OutboxState = emptyOutboxState();
  private visible: OutboxState = emptyOutboxState();
  private waiting: Mutation[] = [];
  private batch: Array<{ mutation: Mutation; resolve: () => void; reject: (error: unknown) => void }> = [];
  private flushing: Promise<void> | null = null;
  private restoring: Promise<void> | null = null;
  private enqueues = new Map<string, Promise<OutboxEntry | null>>();
  private deliveries = new Map<string, Promise<OutboxEntry | null>>();
  private acks = new Map<string, Promise<boolean>>();
  private readonly changed = new Signal();

  constructor(
    readonly accountId: string,
    private storage: OutboxStorage = browserOutboxStorage(accountId),
    private clock: () => number = Date.now,
  ) {}

  entry(id: string): OutboxEntry | null {
    return this.visible.entries.find((e) => e.canonicalMessageId === id) ?? null;
  }

  private entriesById(): Map<string, OutboxEntry> {
    return new Map(this.visible.entries.map((e) => [e.canonicalMessageId, e]));
  }

  readonly subscribe = this.changed.subscribe;

  private notify() {
    this.changed.notify();
  }

  async restore(): Promise<OutboxEntry[]> {
    this.restoring ??= this.storage.load().then((state) => {
      this.committed = state;
      this.visible = state;
      this.notify();
    });
    await this.restoring;
    return this.visible.entries;
  }

  // Applied to the visible state at once, then to the committed state and
  // saved behind the earlier mutations; a failed save rolls it back. The
  // mutations waiting when a save starts are saved together.
  private mutate(mutation: Mutation): Promise<void> {
    this.waiting.push(mutation);
    this.visible = mutation(this.visible);
    this.notify();
    return new Promise<void>((resolve, reject) => {
      this.batch.push({ mutation, resolve, reject });
      this.flushing ??= this.saveBatches().finally(() => {
        this.flushing = null;
      });
    });
  }

  private async saveBatches() {
    while (this.batch.length) {
      const batch = this.batch.splice(0);
      const next = batch.reduce((s, b) => b.mutation(s), this.committed);
      let failure: unknown = null;
      try {
        await this.storage.save(next);
        this.committed = next;
      } catch (error) {
        failure = error ?? new Error("Unable to persist the Cloud group outbox to IndexedDB or localStorage.");
      }
      this.waiting = this.waiting.filter((m) => !batch.some((b) => b.mutation === m));
      this.visible = this.waiting.reduce((s, m) => m(s), this.committed);
      this.notify();
      for (const b of batch)
        if (failure) b.reject(failure);
        else b.resolve();
    }
  }

  private completed(id: string) {
    return this.visible.completedCanonicalMessageIds.includes(id);
  }

  /** Whether the message was stored here: queued, or sent and done. */
  took(id: string): boolean {
    return !!this.entry(id) || this.completed(id);
  }

  enqueue(value: unknown): Promise<OutboxEntry | null> {
    const entry = readOutboxEntry(value);
    if (!entry) return Promise.reject(new Error("Cloud group outbox entry is invalid."));
    const id = entry.canonicalMessageId;
    const running = this.enqueues.get(id);
    if (running) return running;
    const run = (async () => {
      await this.restore();
      if (this.completed(id)) return null;
      const queued = this.entry(id);
      if (queued) return queued;
      await this.mutate((s) =>
        s.entries.some((e) => e.canonicalMessageId === id) || s.completedCanonicalMessageIds.includes(id)
          ? s
          : { ...s, entries: [...s.entries, entry] },
      );
      return this.entry(id);
    })().finally(() => this.enqueues.delete(id));
    this.enqueues.set(id, run);
    return run;
  }

  async requeueFailed(value: unknown): Promise<OutboxEntry | null> {
    const fresh = readOutboxEntry(value);
    if (!fresh) throw new Error("Cloud group outbox entry is invalid.");
    await this.restore();
    const id = fresh.canonicalMessageId;
    if (this.completed(id)) return null;
    await this.mutate((s) => {
      const stored = s.entries.find((e) => e.canonicalMessageId === id) ?? null;
      const next = requeuedEntry(stored, fresh);
      return { ...s, entries: stored ? s.entries.map((e) => (e === stored ? next : e)) : [...s.entries, next] };
    });
    return this.entry(id);
  }

  async completeAttachmentUpload(id: string, envelope: unknown, attachments: unknown): Promise<OutboxEntry | null> {
    if (
      typeof envelope !== "string" ||
      !envelope ||
      !Array.isArray(attachments) ||
      !attachments.every((a) => a && typeof a === "object")
    ) {
      throw new Error("Cloud group outbox attachment payload is invalid.");
    }
    await this.restore();
    if (!this.entry(id)) return null;
    await this.mutate((s) => ({
      ...s,
      entries: s.entries.map((e) =>
        e.canonicalMessageId === id
          ? {
              ...e,
              envelope,
              attachments: attachments as Json[],
              pendingAttachments: [],
              payloadVersion: e.payloadVersion + 1,
            }
          : e,
      ),
    }));
    return this.entry(id);
  }

  deliver(id: string, sender: RecipientSender, options: { force?: boolean } = {}): Promise<OutboxEntry | null> {
    const running = this.deliveries.get(id);
    if (running) return running;
    const run = (async () => {
      await this.restore();
      const entry = this.entry(id);
      if (!entry) return null;
      if (!options.force && !isDue(entry, this.clock())) return entry;
      const recipients = entry.pendingRecipientIds;
      const settled = await Promise.allSettled(recipients.map((r) => sender(r, `${id}:${r}`, entry)));
      const results = new Map(recipients.map((r, i) => [r, settled[i].status === "fulfilled"]));
      if (results.size === 0) return entry;
      const now = this.clock();
      await this.mutate((s) => ({
        ...s,
        entries: s.entries.map((e) => (e.canonicalMessageId === id ? foldDeliveries(e, results, now) : e)),
      }));
      return this.entry(id);
    })().finally(() => this.deliveries.delete(id));
    this.deliveries.set(id, run);
    return run;
  }

  // Every due entry is sent to, a few at a time, and the outcomes are folded
  // in one mutation, so a replay of many entries is saved once.
  async deliverDue(sender: RecipientSender, now = this.clock()): Promise<OutboxEntry[]> {
    await this.restore();
    const due = this.visible.entries.filter((e) => isDue(e, now) && !this.deliveries.has(e.canonicalMessageId));
    if (due.length === 0) return [];
    const outcomes = new Map<string, Map<string, boolean>>();
    let release!: () => void;
    const folded = new Promise<void>((r) => (release = r));
    // A caller of `deliver` meanwhile gets the entry as folded; one lookup table serves them all.
    const after = folded.then(() => this.entriesById());
    for (const e of due) {
      this.deliveries.set(
        e.canonicalMessageId,
        after.then((byId) => byId.get(e.canonicalMessageId) ?? null),
      );
    }
    try {
      const jobs = due.flatMap((e) => e.pendingRecipientIds.map((r) => ({ e, r })));
      let next = 0;
      const worker = async () => {
        while (next < jobs.length) {
          const { e, r } = jobs[next++];
          const ok = await sender(r, `${e.canonicalMessageId}:${r}`, e).then(
            () => true,
            () => false,
          );
          const results = outcomes.get(e.canonicalMessageId) ?? new Map<string, boolean>();
          results.set(r, ok);
          outcomes.set(e.canonicalMessageId, results);
        }
      };
      await Promise.all(Array.from({ length: Math.min(DELIVERY_CONCURRENCY, jobs.length) }, worker));
      if (outcomes.size) {
        const at = this.clock();
        await this.mutate((s) => ({
          ...s,
          entries: s.entries.map((x) =>
            outcomes.has(x.canonicalMessageId) ? foldDeliveries(x, outcomes.get(x.canonicalMessageId)!, at) : x,
          ),
        }));
      }
    } finally {
      release();
      for (const e of due) this.deliveries.delete(e.canonicalMessageId);
    }
    const latest = this.entriesById();
    return due.map((e) => latest.get(e.canonicalMessageId)).filter((e): e is OutboxEntry => e !== undefined);
  }

  acknowledgeCanonicalDelivery(id: string): Promise<boolean> {
    const running = this.acks.get(id);
    if (running) return running;
    const run = (async () => {
      await this.restore();
      if (this.completed(id)) return true;
      const e = this.entry(id);
      if (!e?.awaitingCanonicalAck) return false;
      await this.mutate((s) => {
        const had = s.entries.find((x) => x.canonicalMessageId === id);
        if (!had?.awaitingCanonicalAck) return s;
        const entries = s.entries.filter((x) => x !== had);
        const completed = [...s.completedCanonicalMessageIds.filter((x) => x !== id), id];
        return {
          ...s,
          entries,
          completedCanonicalMessageIds: trimCompleted(completed, new Set(entries.map((x) => x.canonicalMessageId))),
        };
      });
      return this.completed(id);
    })().finally(() => this.acks.delete(id));
    this.acks.set(id, run);
    return run;
  }

  nextWakeUpAtMs(now = this.clock()): number | null {
    return nextWakeUpAtMs(this.visible, now);
  }
}
