import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CACHE_DATABASE,
  CACHE_STORE,
  CloudMessageCache,
  PREVIOUS_CACHE_DATABASE,
  closeMessageCacheForTests,
  hydrateFromBrowserCache,
  manifestKey,
  peerKey,
} from "../../src/messageCache/messageCache";
import { cachedMessage } from "../../src/messageCache/records";

const ME = "acct_me";
const msg = (id: string, over: Record<string, unknown> = {}) => ({
  messageId: id,
  fromAccountId: ME,
  toAccountId: "acct_bob",
  body: "hi",
  createdAt: "2026-01-01T00:00:00Z",
  ...over,
});

function raw<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function openRaw(name = CACHE_DATABASE): Promise<IDBDatabase> {
  const req = indexedDB.open(name, 1);
  req.onupgradeneeded = () => req.result.createObjectStore(CACHE_STORE);
  return raw(req);
}

async function readKey(key: string): Promise<unknown> {
  const db = await openRaw();
  try {
    return await raw(db.transaction(CACHE_STORE).objectStore(CACHE_STORE).get(key));
  } finally {
    db.close();
  }
}

async function putKey(key: string, value: unknown, name = CACHE_DATABASE) {
  const db = await openRaw(name);
  await raw(db.transaction(CACHE_STORE, "readwrite").objectStore(CACHE_STORE).put(value, key));
  db.close();
}

const deleteDb = (name: string) =>
  new Promise<void>((resolve) => {
    const req = indexedDB.deleteDatabase(name);
    req.onsuccess = req.onerror = req.onblocked = () => resolve();
  });

beforeEach(async () => {
  await closeMessageCacheForTests();
  await deleteDb(CACHE_DATABASE);
  await deleteDb(PREVIOUS_CACHE_DATABASE);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const manifestWrites = (put: { mock: { calls: unknown[][] } }) =>
  put.mock.calls.filter((c) => String(c[1]).startsWith("manifest:")).length;

describe("cached message records", () => {
  it.each([
    ["no id", { messageId: " " }],
    ["no sender", { fromAccountId: "" }],
    ["no creation time", { createdAt: undefined }],
    ["neither sender nor recipient the account", { fromAccountId: "acct_x", toAccountId: "acct_y" }],
  ])("drops a record with %s", (_, over) => {
    expect(cachedMessage(ME, msg("m", over))).toBeNull();
  });

  it("keeps valid fields only: sequence above 0, safe previews, sticker images", () => {
    const m = cachedMessage(
      ME,
      msg("m", {
        fromAccountId: "acct_bob",
        toAccountId: ME,
        conversationSequence: 0,
        version: 2,
        messageKind: "sticker",
        secret: "x",
        attachments: [
          { attachmentId: "a1", name: "s.png", kind: "image", previewUrl: "javascript:alert(1)" },
          { attachmentId: "a2", name: "f.txt", kind: "file", previewUrl: "https://cdn.test/f", sizeBytes: -1 },
          { attachmentId: "", name: "bad", kind: "image" },
        ],
      }),
    )!;
    expect(m).toMatchObject({ direction: "incoming", version: 2 });
    expect(m.conversationSequence).toBeUndefined();
    expect(m.secret).toBeUndefined();
    expect(m.attachments).toEqual([
      { attachmentId: "a1", name: "s.png", kind: "image", subtype: "sticker" },
      { attachmentId: "a2", name: "f.txt", kind: "file", previewUrl: "https://cdn.test/f" },
    ]);
  });
});

describe("the browser message cache", () => {
  it("coalesces ten quick saves into one write and releases every caller", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const cache = new CloudMessageCache();
    const put = vi.spyOn(IDBObjectStore.prototype, "put");
    const saves: Promise<void>[] = [];
    for (let i = 0; i < 10; i += 1) {
      saves.push(cache.save(ME, { acct_bob: [msg(`m${i}`)] }));
      await vi.advanceTimersByTimeAsync(10);
    }
    await vi.advanceTimersByTimeAsync(250);
    vi.useRealTimers();
    await Promise.all(saves);
    expect(manifestWrites(put)).toBe(1);
    expect(await readKey(peerKey(ME, "acct_bob"))).toMatchObject({
      version: 3,
      peerId: "acct_bob",
      messages: [{ messageId: "m9" }],
    });
    expect(await new CloudMessageCache().load(ME)).toEqual({
      acct_bob: [expect.objectContaining({ messageId: "m9" })],
    });
  });

  it("writes nothing for the very lists it already has and drops a peer whose list becomes empty", async () => {
    const cache = new CloudMessageCache();
    const bob = [msg("m1")];
    const carol = [msg("m2", { toAccountId: "acct_carol" })];
    await cache.save(ME, { acct_bob: bob, "acct:c/1": carol });
    const put = vi.spyOn(IDBObjectStore.prototype, "put");
    await cache.save(ME, { acct_bob: bob, "acct:c/1": carol });
    expect(put).not.toHaveBeenCalled();
    await cache.save(ME, { acct_bob: bob, "acct:c/1": [] });
    expect(await readKey(manifestKey(ME))).toEqual({ version: 3, peerIds: ["acct_bob"] });
    expect(await readKey(peerKey(ME, "acct:c/1"))).toBeUndefined();
  });

  it("converts a legacy record under the bare account id on the first load", async () => {
    await putKey(ME, { version: 2, messagesByPeer: { " acct_bob ": [msg("old"), { junk: true }] } });
    const loaded = await new CloudMessageCache().load(ME);
    expect(Object.keys(loaded)).toEqual(["acct_bob"]);
    expect(loaded.acct_bob.map((m) => m.messageId)).toEqual(["old"]);
    expect(await readKey(ME)).toBeUndefined();
    expect(await readKey(manifestKey(ME))).toEqual({ version: 3, peerIds: ["acct_bob"] });
  });

  it("copies the previous database in without overwriting and deletes it", async () => {
    await putKey(manifestKey(ME), { version: 3, peerIds: ["acct_bob"] }, PREVIOUS_CACHE_DATABASE);
    await putKey(
      peerKey(ME, "acct_bob"),
      { version: 3, peerId: "acct_bob", messages: [msg("from-v2")] },
      PREVIOUS_CACHE_DATABASE,
    );
    await putKey(manifestKey("acct_other"), { version: 3, peerIds: [] }, PREVIOUS_CACHE_DATABASE);
    expect((await new CloudMessageCache().load(ME)).acct_bob.map((m) => m.messageId)).toEqual(["from-v2"]);
    const names = await indexedDB.databases();
    expect(names.map((d) => d.name)).not.toContain(PREVIOUS_CACHE_DATABASE);
  });

  it("makes a load during a removal wait and come back empty, and removes every key of the account", async () => {
    const cache = new CloudMessageCache();
    await cache.save(ME, { acct_bob: [msg("m1")] });
    const removal = cache.remove(ME);
    const load = cache.load(ME);
    expect(cache.remove(ME)).toBe(removal);
    await removal;
    expect(await load).toEqual({});
    expect(await readKey(manifestKey(ME))).toBeUndefined();
    expect(await readKey(peerKey(ME, "acct_bob"))).toBeUndefined();
  });

  it("writes the changes of a failed write again with the next save", async () => {
    const cache = new CloudMessageCache();
    const put = IDBObjectStore.prototype.put;
    const failing = vi.spyOn(IDBObjectStore.prototype, "put").mockImplementation(function (
      this: IDBObjectStore,
      value: unknown,
      key?: IDBValidKey,
    ) {
      if (String(key).startsWith("peer:")) throw new Error("Cloud message cache request failed.");
      return put.call(this, value, key);
    });
    const value = { acct_bob: [msg("m1")] };
    await expect(cache.save(ME, value)).rejects.toThrow("Cloud message cache request failed.");
    failing.mockRestore();
    expect(await readKey(peerKey(ME, "acct_bob"))).toBeUndefined();
    await cache.save(ME, value);
    expect(await readKey(peerKey(ME, "acct_bob"))).toMatchObject({ messages: [{ messageId: "m1" }] });
  });

  it("hydrates outside the shell and removes the browser copy inside it", async () => {
    const cache = new CloudMessageCache();
    await cache.save(ME, { acct_bob: [msg("m1")] });
    expect(Object.keys((await hydrateFromBrowserCache(ME, false, cache))!)).toEqual(["acct_bob"]);
    expect(await hydrateFromBrowserCache(ME, true, cache)).toBeNull();
    expect(await readKey(manifestKey(ME))).toBeUndefined();
  });
});
