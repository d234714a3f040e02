// The account's cloud messages kept in the browser's IndexedDB when the
// interface runs outside the desktop shell: a manifest of peers and one
// record per peer, writes coalesced per account, and removals that no late
// load or write can undo.
import { cachedByPeer, cachedMessages, type CachedMessage, type MessagesByPeer } from "./records";

export const CACHE_DATABASE = "tamsu-cloud-message-cache";
export const PREVIOUS_CACHE_DATABASE = "tamsu-cloud-message-cache-v2";
export const CACHE_STORE = "messagesByAccount";
export const SAVE_DEBOUNCE_MS = 250;

export const manifestKey = (accountId: string) => `manifest:${accountId}`;
export const peerKey = (accountId: string, peerId: string) => `peer:${accountId}:${encodeURIComponent(peerId)}`;

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(new Error("Cloud message cache request failed."));
  });
}

function done(
  tx: IDBTransaction,
  aborted = "Cloud message cache transaction aborted.",
  failed = "Cloud message cache transaction failed.",
): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(new Error(aborted));
    tx.onerror = () => reject(new Error(failed));
  });
}

function openDatabase(name: string, failure: string): Promise<{ db: IDBDatabase; created: boolean }> {
  return new Promise((resolve, reject) => {
    let created = false;
    const req = indexedDB.open(name, 1);
    req.onupgradeneeded = (event) => {
      created = event.oldVersion === 0;
      if (!req.result.objectStoreNames.contains(CACHE_STORE)) req.result.createObjectStore(CACHE_STORE);
    };
    req.onsuccess = () => resolve({ db: req.result, created });
    req.onerror = () => reject(new Error(failure));
  });
}

function deleteDatabase(name: string): Promise<void> {
  return new Promise((resolve) => {
    const req = indexedDB.deleteDatabase(name);
    req.onsuccess = req.onerror = req.onblocked = () => resolve();
  });
}

// Entries of the previous database are copied in where the key is free.
async function migratePrevious(db: IDBDatabase) {
  const { db: old, created } = await openDatabase(
    PREVIOUS_CACHE_DATABASE,
    "Unable to open previous Cloud message cache.",
  );
  try {
    if (created) return;
    const readTx = old.transaction(CACHE_STORE, "readonly");
    const read = done(
      readTx,
      "Previous Cloud message cache migration aborted.",
      "Unable to read previous Cloud message cache.",
    );
    const store = readTx.objectStore(CACHE_STORE);
    const [keys, values] = await Promise.all([request(store.getAllKeys()), request(store.getAll())]).catch(() => {
      throw new Error("Unable to read previous Cloud message cache.");
    });
    await read;
    const tx = db.transaction(CACHE_STORE, "readwrite");
    const written = done(tx, "Cloud message cache migration aborted.", "Cloud message cache migration failed.");
    const target = tx.objectStore(CACHE_STORE);
    const present = await request(target.getAllKeys()).catch(() => {
      throw new Error("Cloud message cache migration read failed.");
    });
    const have = new Set(present.map(String));
    keys.forEach((key, i) => {
      if (!have.has(String(key))) target.put(values[i], key);
    });
    await written;
  } finally {
    old.close();
    await deleteDatabase(PREVIOUS_CACHE_DATABASE);
  }
}

// Same for every window: the browser's copy is the page's storage, opened once.
let opening: Promise<IDBDatabase> | null = null;

function cacheDatabase(): Promise<IDBDatabase> {
  opening ??= (async () => {
    const { db } = await openDatabase(CACHE_DATABASE, "Unable to open Cloud message cache.");
    await migratePrevious(db).catch(() => {});
    return db;
  })().catch((error) => {
    opening = null;
    throw error;
  });
  return opening;
}

/** @internal Lets a test delete the database between cases. */
export async function closeMessageCacheForTests() {
  const was = opening;
  opening = null;
  if (was) (await was.catch(() => null))?.close();
}

const hasIndexedDb = () => typeof indexedDB !== "undefined" && indexedDB !== null;

interface Waiter {
  resolve: () => void;
  reject: (error: unknown) => void;
}

// What the workspace hands in: its in-memory records by peer.
export type InputByPeer = Record<string, readonly object[]>;

interface PendingWrite {
  changed: Map<string, readonly object[]>;
  removed: Set<string>;
  peers: string[];
  timer: ReturnType<typeof setTimeout> | null;
  ready: boolean;
  waiters: Waiter[];
}

interface AccountBook {
  baseline: InputByPeer | null;
  pending: PendingWrite | null;
  writing: Promise<void> | null;
  failed: { changed: Map<string, readonly object[]>; removed: Set<string> } | null;
  loads: Set<Promise<unknown>>;
  removal: Promise<void> | null;
  generation: number;
  saves: number;
}

export class CloudMessageCache {
  private books = new Map<string, AccountBook>();

  private book(accountId: string): AccountBook {
    let b = this.books.get(accountId);
    if (!b) {
      b = {
        baseline: null,
        pending: null,
        writing: null,
        failed: null,
        loads: new Set(),
        removal: null,
        generation: 0,
        saves: 0,
      };
      this.books.set(accountId, b);
    }
    return b;
  }

  async load(accountId: string): Promise<MessagesByPeer> {
    const account = accountId.trim();
    if (!account || !hasIndexedDb()) return {};
    const b = this.book(account);
    if (b.removal) await b.removal;
    const generation = b.generation;
    const saves = b.saves;
    const run = this.read(account).catch(() => ({}) as MessagesByPeer);
    b.loads.add(run);
    try {
      const value = await run;
      if (b.generation !== generation) return {};
      if (b.saves === saves) {
        b.baseline = value;
        b.failed = null;
      }
      return value;
    } finally {
      b.loads.delete(run);
    }
  }

  private async read(account: string): Promise<MessagesByPeer> {
    const db = await cacheDatabase();
    const tx = db.transaction(CACHE_STORE, "readwrite");
    const finished = done(tx);
    const store = tx.objectStore(CACHE_STORE);
    const manifest = (await request(store.get(manifestKey(account)))) as
      | { version?: number; peerIds?: unknown }
      | undefined;
    const out: MessagesByPeer = {};
    if (manifest && Array.isArray(manifest.peerIds)) {
      const peers = manifest.peerIds.filter((p): p is string => typeof p === "string");
      const records = await Promise.all(peers.map((p) => request(store.get(peerKey(account, p)))));
      records.forEach((r, i) => {
        const rec = r as { version?: number; peerId?: string; messages?: unknown } | undefined;
        if (rec?.version !== 3 || rec.peerId !== peers[i]) return;
        const messages = cachedMessages(account, rec.messages);
        if (messages.length) out[peers[i]] = messages;
      });
    } else {
      const legacy = (await request(store.get(account))) as Record<string, unknown> | undefined;
      if (legacy && typeof legacy === "object") {
        const map =
          (legacy.version === 2 || legacy.version === 3) && legacy.messagesByPeer ? legacy.messagesByPeer : legacy;
        Object.assign(out, cachedByPeer(account, map));
        const peers = Object.keys(out).sort();
        store.put({ version: 3, peerIds: peers }, manifestKey(account));
        for (const p of peers) store.put({ version: 3, peerId: p, messages: out[p] }, peerKey(account, p));
        store.delete(account);
      }
    }
    await finished;
    return out;
  }

  save(accountId: string, messagesByPeer: InputByPeer): Promise<void> {
    const account = accountId.trim();
    if (!account || !hasIndexedDb()) return Promise.resolve();
    const b = this.book(account);
    b.saves += 1;
    const removal = b.removal;
    if (removal) return removal.then(() => this.save(account, messagesByPeer));
    const before = b.baseline ?? {};
    const changed: string[] = [];
    const removed: string[] = [];
    for (const [peer, list] of Object.entries(messagesByPeer)) if (before[peer] !== list) changed.push(peer);
    for (const peer of Object.keys(before)) if (!(peer in messagesByPeer)) removed.push(peer);
    b.baseline = messagesByPeer;
    if (!changed.length && !removed.length && !b.pending && !b.failed && !b.writing) return Promise.resolve();
    const fresh: PendingWrite = {
      changed: new Map(),
      removed: new Set(),
      peers: [],
      timer: null,
      ready: false,
      waiters: [],
    };
    const pending = (b.pending ??= fresh);
    if (b.failed) {
      for (const [p, l] of b.failed.changed)
        if (!pending.changed.has(p) && !pending.removed.has(p)) pending.changed.set(p, l);
      for (const p of b.failed.removed) if (!pending.changed.has(p) && !pending.removed.has(p)) pending.removed.add(p);
      b.failed = null;
    }
    for (const p of changed) {
      pending.changed.set(p, messagesByPeer[p]);
      pending.removed.delete(p);
    }
    for (const p of removed) {
      pending.removed.add(p);
      pending.changed.delete(p);
    }
    pending.peers = Object.keys(messagesByPeer)
      .map((p) => p.trim())
      .filter(Boolean)
      .sort();
    pending.peers = pending.peers.filter((p, i) => pending.peers.indexOf(p) === i);
    const waiting = new Promise<void>((resolve, reject) => pending.waiters.push({ resolve, reject }));
    if (pending.timer) clearTimeout(pending.timer);
    pending.timer = setTimeout(() => {
      pending.timer = null;
      pending.ready = true;
      this.flush(account);
    }, SAVE_DEBOUNCE_MS);
    return waiting;
  }

  private flush(account: string) {
    const b = this.book(account);
    if (b.writing || !b.pending?.ready || b.removal) return;
    const pending = b.pending;
    b.pending = null;
    const generation = b.generation;
    b.writing = this.write(account, pending)
      .then(
        () => pending.waiters.forEach((w) => w.resolve()),
        (error) => {
          if (b.generation === generation) {
            if (b.pending) {
              for (const [p, l] of pending.changed)
                if (!b.pending.changed.has(p) && !b.pending.removed.has(p)) b.pending.changed.set(p, l);
              for (const p of pending.removed)
                if (!b.pending.changed.has(p) && !b.pending.removed.has(p)) b.pending.removed.add(p);
            } else {
              b.failed = { changed: pending.changed, removed: pending.removed };
            }
          }
          pending.waiters.forEach((w) => w.reject(error));
        },
      )
      .finally(() => {
        b.writing = null;
        if (b.pending?.ready && !b.removal) this.flush(account);
      });
  }

  private async write(account: string, pending: PendingWrite) {
    const lists = new Map<string, CachedMessage[]>();
    const removed = new Set(pending.removed);
    for (const [peer, list] of pending.changed) {
      const messages = cachedMessages(account, list);
      if (messages.length) lists.set(peer, messages);
      else removed.add(peer);
    }
    if (lists.size === 0 && removed.size === 0) return;
    const db = await cacheDatabase();
    const tx = db.transaction(CACHE_STORE, "readwrite");
    const finished = done(tx);
    const store = tx.objectStore(CACHE_STORE);
    store.put({ version: 3, peerIds: pending.peers.filter((p) => !removed.has(p)) }, manifestKey(account));
    for (const [peer, messages] of lists) store.put({ version: 3, peerId: peer, messages }, peerKey(account, peer));
    for (const peer of removed) store.delete(peerKey(account, peer));
    await finished;
  }

  remove(accountId: string): Promise<void> {
    const account = accountId.trim();
    if (!account || !hasIndexedDb()) return Promise.resolve();
    const b = this.book(account);
    if (b.removal) return b.removal;
    b.generation += 1;
    b.removal = (async () => {
      await Promise.allSettled([...b.loads, b.writing ?? Promise.resolve()]);
      if (b.pending) {
        if (b.pending.timer) clearTimeout(b.pending.timer);
        b.pending.waiters.forEach((w) => w.resolve());
        b.pending = null;
      }
      b.failed = null;
      b.baseline = null;
      const db = await cacheDatabase();
      const tx = db.transaction(CACHE_STORE, "readwrite");
      const finished = done(tx);
      const store = tx.objectStore(CACHE_STORE);
      const manifest = (await request(store.get(manifestKey(account)))) as { peerIds?: unknown } | undefined;
      store.delete(account);
      store.delete(manifestKey(account));
      for (const p of Array.isArray(manifest?.peerIds) ? manifest.peerIds : [])
        if (typeof p === "string") store.delete(peerKey(account, p));
      await finished;
    })().finally(() => {
      b.removal = null;
    });
    return b.removal;
  }
}

// Same for every window: the browser's copy of the messages is the page's storage.
export const cloudMessageCache = new CloudMessageCache();

// The workspace's use when the current account changes: outside the shell
// the cached messages come back; inside it the browser copy is removed.
export async function hydrateFromBrowserCache(
  accountId: string,
  inDesktopShell: boolean,
  cache: CloudMessageCache = cloudMessageCache,
): Promise<MessagesByPeer | null> {
  if (inDesktopShell) {
    await cache.remove(accountId).catch(() => {});
    return null;
  }
  return cache.load(accountId);
}
