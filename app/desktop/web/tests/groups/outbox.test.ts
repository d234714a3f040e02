import { afterEach, describe, expect, it, vi } from "vitest";
import {
  deliveryStatus,
  foldDeliveries,
  mergeOutboxStates,
  nextWakeUpAtMs,
  readOutboxEntry,
  readOutboxState,
  requeuedEntry,
  retryDelayMs,
  trimCompleted,
  type OutboxEntry,
  type OutboxState,
} from "../../src/groups/outboxState";
import {
  GroupOutbox,
  browserOutboxStorage,
  outboxFallbackKey,
  OUTBOX_DATABASE,
  OUTBOX_STORE,
  closeOutboxDatabaseForTests,
  type OutboxStorage,
} from "../../src/groups/outbox";
import { GroupOutboxRetryLoop } from "../../src/groups/outboxLoop";

const entry = (over: Partial<OutboxEntry> = {}): OutboxEntry =>
  readOutboxEntry({
    canonicalMessageId: "m1",
    sessionId: "group:1",
    envelope: "tamsu-cloud-group:x",
    pendingRecipientIds: ["acct_b"],
    ...over,
  })!;

const state = (entries: OutboxEntry[], completed: string[] = []): OutboxState => ({
  version: 1,
  entries,
  completedCanonicalMessageIds: completed,
});

let accountSeq = 0;
const freshAccount = () => `acct_outbox_${++accountSeq}_${Date.now()}`;

afterEach(() => {
  vi.useRealTimers();
});

describe("group outbox entries", () => {
  it("waits 1, 2, 5, 15 and 30 s after the first five failures", () => {
    expect([1, 2, 3, 4, 5, 6, 9].map(retryDelayMs)).toEqual([1000, 2000, 5000, 15000, 30000, 30000, 30000]);
  });

  it.each([
    ["no message id", { canonicalMessageId: " " }],
    ["no session", { sessionId: "" }],
    ["no envelope", { envelope: "" }],
    ["no recipient at all", { pendingRecipientIds: [], deliveredRecipientIds: [], exhaustedRecipientIds: [] }],
  ])("reads an entry with %s as invalid", (_, over) => {
    expect(
      readOutboxEntry({ canonicalMessageId: "m1", sessionId: "g", envelope: "e", pendingRecipientIds: ["a"], ...over }),
    ).toBeNull();
  });

  it("keeps the recipient lists disjoint and the acknowledgement only where it can hold", () => {
    const e = entry({
      pendingRecipientIds: ["a", "b", "c"],
      exhaustedRecipientIds: ["b", "c"],
      deliveredRecipientIds: ["c"],
      awaitingCanonicalAck: true,
      attemptsByRecipientId: { a: 9 },
    });
    expect([e.deliveredRecipientIds, e.exhaustedRecipientIds, e.pendingRecipientIds]).toEqual([["c"], ["b"], ["a"]]);
    expect(e.awaitingCanonicalAck).toBe(false);
    expect(e.attemptsByRecipientId.a).toBe(6);
    expect(
      entry({ pendingRecipientIds: [], deliveredRecipientIds: ["a"], awaitingCanonicalAck: true }).awaitingCanonicalAck,
    ).toBe(true);
  });

  it("gives pending files a default id and keeps only image data previews", () => {
    const e = entry({
      pendingAttachments: [
        { path: "/tmp/a.png", kind: "image", previewUrl: "data:image/png;base64,AAAA" },
        { path: "/tmp/b.txt", kind: "file", previewUrl: "https://x.test/b" },
        { path: "/tmp/c", kind: "video" },
      ] as never,
    });
    expect(e.pendingAttachments.map((p) => [p.id, p.previewUrl])).toEqual([
      ["pending-attachment:0:/tmp/a.png", "data:image/png;base64,AAAA"],
      ["pending-attachment:1:/tmp/b.txt", null],
    ]);
  });

  it.each([
    ["sending", { pendingRecipientIds: ["a"] }, "sending", "sending"],
    ["delivered to all", { pendingRecipientIds: [], deliveredRecipientIds: ["a", "b"] }, "delivered", "delivered"],
    [
      "partly delivered, one pending",
      { pendingRecipientIds: ["b"], deliveredRecipientIds: ["a"] },
      "delivered",
      "partial",
    ],
    [
      "partly delivered, one exhausted",
      { pendingRecipientIds: [], deliveredRecipientIds: ["a"], exhaustedRecipientIds: ["b"] },
      "delivered",
      "partial",
    ],
    ["only exhausted", { pendingRecipientIds: [], exhaustedRecipientIds: ["a"] }, "failed", "failed"],
    [
      "one exhausted, one still pending",
      { pendingRecipientIds: ["b"], exhaustedRecipientIds: ["a"] },
      "sending",
      "sending",
    ],
  ])("derives the status of an entry %s", (_, over, status, deliveryState) => {
    expect(deliveryStatus(entry(over))).toMatchObject({ status, deliveryState });
  });

  it("exhausts a recipient on the sixth failed attempt and waits by the smallest pending delay", () => {
    let e = entry({ pendingRecipientIds: ["a", "b"] });
    const fail = new Map([
      ["a", false],
      ["b", false],
    ]);
    e = foldDeliveries(e, fail, 1000);
    expect(e.nextAttemptAtMs).toBe(2000);
    for (let i = 2; i <= 5; i += 1) e = foldDeliveries(e, fail, 0);
    expect(e.attemptsByRecipientId).toEqual({ a: 5, b: 5 });
    expect(e.pendingRecipientIds).toEqual(["a", "b"]);
    e = foldDeliveries(
      e,
      new Map([
        ["a", false],
        ["b", true],
      ]),
      0,
    );
    expect(e.exhaustedRecipientIds).toEqual(["a"]);
    expect(e.deliveredRecipientIds).toEqual(["b"]);
    expect(e.nextAttemptAtMs).toBe(0);
    expect(e.awaitingCanonicalAck).toBe(false);
    expect(deliveryStatus(e).deliveryState).toBe("partial");
  });

  it("awaits the acknowledgement once everybody has it", () => {
    const e = foldDeliveries(entry({ pendingRecipientIds: ["a"] }), new Map([["a", true]]), 0);
    expect(e.awaitingCanonicalAck).toBe(true);
  });

  it("requeues a failed message with fresh attempts and a new generation, keeping who already has it", () => {
    const stored = entry({
      pendingRecipientIds: [],
      deliveredRecipientIds: ["a"],
      exhaustedRecipientIds: ["b"],
      attemptsByRecipientId: { b: 6 },
      payloadVersion: 3,
      deliveryGeneration: 1,
    });
    const fresh = entry({ pendingRecipientIds: ["a", "b", "c"], payloadVersion: 1 });
    const e = requeuedEntry(stored, fresh);
    expect(e).toMatchObject({
      deliveredRecipientIds: ["a"],
      pendingRecipientIds: ["b", "c"],
      exhaustedRecipientIds: [],
      attemptsByRecipientId: {},
      payloadVersion: 4,
      deliveryGeneration: 2,
      nextAttemptAtMs: 0,
      awaitingCanonicalAck: false,
    });
    expect(requeuedEntry(null, fresh)).toBe(fresh);
  });

  it("wakes for acknowledgements each second and for the earliest pending retry", () => {
    const awaiting = entry({
      canonicalMessageId: "a",
      pendingRecipientIds: [],
      deliveredRecipientIds: ["x"],
      awaitingCanonicalAck: true,
    });
    const later = entry({ canonicalMessageId: "b", nextAttemptAtMs: 5000 });
    const exhausted = entry({ canonicalMessageId: "c", pendingRecipientIds: [], exhaustedRecipientIds: ["x"] });
    expect(nextWakeUpAtMs(state([later, exhausted]), 100)).toBe(5000);
    expect(nextWakeUpAtMs(state([later, awaiting]), 100)).toBe(1100);
    expect(nextWakeUpAtMs(state([exhausted]), 100)).toBeNull();
  });
});

describe("merging two stored copies", () => {
  it("lets the higher delivery generation decide the recipients and the higher payload version the envelope", () => {
    const a = entry({
      envelope: "old",
      payloadVersion: 2,
      deliveryGeneration: 3,
      pendingRecipientIds: ["x", "y"],
      attemptsByRecipientId: { x: 0 },
    });
    const b = entry({
      envelope: "new",
      payloadVersion: 5,
      deliveryGeneration: 1,
      pendingRecipientIds: [],
      exhaustedRecipientIds: ["x", "y"],
      attemptsByRecipientId: { x: 6, y: 6 },
    });
    const [m] = mergeOutboxStates(state([a]), state([b])).entries;
    expect(m).toMatchObject({
      envelope: "new",
      payloadVersion: 5,
      pendingRecipientIds: ["x", "y"],
      exhaustedRecipientIds: [],
    });
  });

  it("unites the lists of equal generations with delivered over exhausted over pending, taking the most attempts", () => {
    const a = entry({ pendingRecipientIds: ["x", "y"], attemptsByRecipientId: { x: 2, y: 1 } });
    const b = entry({
      pendingRecipientIds: ["y"],
      deliveredRecipientIds: ["x"],
      exhaustedRecipientIds: ["z"],
      attemptsByRecipientId: { y: 4, z: 6 },
    });
    const [m] = mergeOutboxStates(state([a]), state([b])).entries;
    expect(m).toMatchObject({
      deliveredRecipientIds: ["x"],
      exhaustedRecipientIds: ["z"],
      pendingRecipientIds: ["y"],
      attemptsByRecipientId: { y: 4, z: 6 },
    });
  });

  it("prefers the copy whose uploads are complete on a payload tie", () => {
    const uploading = entry({ envelope: "with-files", pendingAttachments: [{ path: "/a", kind: "file" }] as never });
    const uploaded = entry({ envelope: "uploaded", attachments: [{ attachmentId: "att1" }] });
    for (const [x, y] of [
      [uploading, uploaded],
      [uploaded, uploading],
    ]) {
      expect(mergeOutboxStates(state([x]), state([y])).entries[0].envelope).toBe("uploaded");
    }
  });

  it("drops entries completed in either copy and keeps the acknowledgement of either", () => {
    const done = entry({ canonicalMessageId: "done" });
    const acked = entry({
      canonicalMessageId: "ack",
      pendingRecipientIds: [],
      deliveredRecipientIds: ["x"],
      awaitingCanonicalAck: true,
    });
    const plain = { ...acked, awaitingCanonicalAck: false };
    const merged = mergeOutboxStates(state([done, plain]), state([acked], ["done"]));
    expect(merged.entries.map((e) => [e.canonicalMessageId, e.awaitingCanonicalAck])).toEqual([["ack", true]]);
    expect(merged.completedCanonicalMessageIds).toEqual(["done"]);
  });

  it("forgets completed ids beyond 1000 oldest first, keeping those that still name an entry", () => {
    const ids = Array.from({ length: 1002 }, (_, i) => `c${i}`);
    expect(trimCompleted(ids, new Set(["c0"]))).toEqual(["c0", ...ids.slice(3)]);
    expect(trimCompleted(ids.slice(0, 1000), new Set())).toHaveLength(1000);
    const read = readOutboxState({ entries: [], completedCanonicalMessageIds: ids });
    expect(read.completedCanonicalMessageIds[0]).toBe("c2");
  });
});

function memoryStorage(
  initial?: OutboxState,
): OutboxStorage & { saved: OutboxState[]; failNext: number; gate?: Promise<void> } {
  const s = {
    saved: [] as OutboxState[],
    failNext: 0,
    gate: undefined as Promise<void> | undefined,
    async load() {
      return initial ?? readOutboxState(null);
    },
    async save(value: OutboxState) {
      if (s.gate) await s.gate;
      if (s.failNext > 0) {
        s.failNext -= 1;
        throw new Error("disk full");
      }
      s.saved.push(JSON.parse(JSON.stringify(value)));
    },
  };
  return s;
}

const raw = (id: string, recipients = ["acct_b"]) => ({
  canonicalMessageId: id,
  sessionId: "group:1",
  envelope: "tamsu-cloud-group:x",
  pendingRecipientIds: recipients,
});

describe("the outbox store", () => {
  it("shares one enqueue of a message while the first is still saving", async () => {
    const storage = memoryStorage();
    let open!: () => void;
    storage.gate = new Promise((r) => (open = r));
    const outbox = new GroupOutbox("acct_a", storage);
    const first = outbox.enqueue(raw("m1"));
    const second = outbox.enqueue(raw("m1"));
    expect(second).toBe(first);
    open();
    await Promise.all([first, second]);
    expect(await outbox.restore()).toHaveLength(1);
    expect(storage.saved).toHaveLength(1);
    expect(await outbox.enqueue(raw("m1"))).toMatchObject({ canonicalMessageId: "m1" });
    await expect(outbox.enqueue({ canonicalMessageId: "x" })).rejects.toThrow("Cloud group outbox entry is invalid.");
  });

  it("saves the mutations waiting behind a running save together", async () => {
    const storage = memoryStorage();
    let open!: () => void;
    storage.gate = new Promise((r) => (open = r));
    const outbox = new GroupOutbox("acct_a", storage);
    const first = outbox.enqueue(raw("m1"));
    await vi.waitFor(async () => expect(await outbox.restore()).toHaveLength(1));
    const rest = ["m2", "m3", "m4"].map((id) => outbox.enqueue(raw(id)));
    await vi.waitFor(async () => expect(await outbox.restore()).toHaveLength(4));
    open();
    await Promise.all([first, ...rest]);
    expect(storage.saved.map((s) => s.entries.length)).toEqual([1, 4]);
  });

  it("folds a whole replay of due entries into one save", async () => {
    const storage = memoryStorage();
    const outbox = new GroupOutbox("acct_a", storage);
    await Promise.all(["m1", "m2", "m3"].map((id) => outbox.enqueue(raw(id, ["acct_b", "acct_c"]))));
    const before = storage.saved.length;
    const sent: string[] = [];
    const entries = await outbox.deliverDue(async (_r, clientId) => {
      sent.push(clientId);
      if (clientId === "m2:acct_c") throw new Error("offline");
    });
    expect(storage.saved.length - before).toBe(1);
    expect(sent.sort()).toEqual(["m1:acct_b", "m1:acct_c", "m2:acct_b", "m2:acct_c", "m3:acct_b", "m3:acct_c"]);
    expect(entries.map((e) => [e.canonicalMessageId, e.awaitingCanonicalAck, e.pendingRecipientIds])).toEqual([
      ["m1", true, []],
      ["m2", false, ["acct_c"]],
      ["m3", true, []],
    ]);
  });

  it("rolls the visible state back when a save fails and rejects the call", async () => {
    const storage = memoryStorage();
    const outbox = new GroupOutbox("acct_a", storage);
    await outbox.enqueue(raw("kept"));
    storage.failNext = 1;
    const failing = outbox.enqueue(raw("lost"));
    await Promise.resolve();
    await expect(failing).rejects.toThrow("disk full");
    expect((await outbox.restore()).map((e) => e.canonicalMessageId)).toEqual(["kept"]);
  });

  it("delivers to each pending recipient with its own client id and exhausts after six failures", async () => {
    let now = 0;
    const outbox = new GroupOutbox("acct_a", memoryStorage(), () => now);
    await outbox.enqueue(raw("m1", ["acct_b", "acct_c"]));
    const sent: string[] = [];
    const sender = async (r: string, clientId: string) => {
      sent.push(clientId);
      if (r === "acct_c") throw new Error("offline");
    };
    let e = await outbox.deliver("m1", sender, { force: true });
    expect(sent).toEqual(["m1:acct_b", "m1:acct_c"]);
    expect(e).toMatchObject({
      deliveredRecipientIds: ["acct_b"],
      pendingRecipientIds: ["acct_c"],
      nextAttemptAtMs: 1000,
    });
    expect(await outbox.deliver("m1", sender)).toBe(outbox.entry("m1"));
    expect(sent).toHaveLength(2);
    for (let i = 0; i < 5; i += 1) {
      now = outbox.entry("m1")!.nextAttemptAtMs;
      e = await outbox.deliver("m1", sender);
    }
    expect(e).toMatchObject({ exhaustedRecipientIds: ["acct_c"], pendingRecipientIds: [] });
    expect(sent.filter((s) => s.endsWith("acct_b"))).toHaveLength(1);
    expect(deliveryStatus(e!).deliveryState).toBe("partial");
  });

  it("shares a running delivery and an acknowledgement per message", async () => {
    const outbox = new GroupOutbox("acct_a", memoryStorage());
    await outbox.enqueue(raw("m1"));
    let release!: () => void;
    const sender = vi.fn(() => new Promise<void>((r) => (release = r)));
    const a = outbox.deliver("m1", sender, { force: true });
    const b = outbox.deliver("m1", sender, { force: true });
    expect(b).toBe(a);
    await vi.waitFor(() => expect(sender).toHaveBeenCalledTimes(1));
    release();
    await a;
    expect(outbox.acknowledgeCanonicalDelivery("m1")).toBe(outbox.acknowledgeCanonicalDelivery("m1"));
    expect(await outbox.acknowledgeCanonicalDelivery("m1")).toBe(true);
    expect(await outbox.restore()).toEqual([]);
    expect(await outbox.enqueue(raw("m1"))).toBeNull();
    expect(await outbox.requeueFailed(raw("m1"))).toBeNull();
  });

  it("does not acknowledge an entry that is still pending or exhausted", async () => {
    const outbox = new GroupOutbox("acct_a", memoryStorage());
    await outbox.enqueue(raw("m1"));
    expect(await outbox.acknowledgeCanonicalDelivery("m1")).toBe(false);
    expect(outbox.entry("m1")).not.toBeNull();
  });

  it("replaces the envelope after an upload and rejects a broken payload", async () => {
    const outbox = new GroupOutbox("acct_a", memoryStorage());
    await outbox.enqueue({ ...raw("m1"), pendingAttachments: [{ path: "/a.png", kind: "image" }] });
    const e = await outbox.completeAttachmentUpload("m1", "tamsu-cloud-group:y", [
      { attachmentId: "att1", name: "a.png", kind: "image" },
    ]);
    expect(e).toMatchObject({ envelope: "tamsu-cloud-group:y", pendingAttachments: [], payloadVersion: 2 });
    await expect(outbox.completeAttachmentUpload("m1", "", [])).rejects.toThrow(
      "Cloud group outbox attachment payload is invalid.",
    );
    expect(await outbox.completeAttachmentUpload("gone", "e", [])).toBeNull();
  });
});

describe("outbox persistence in the browser", () => {
  it("keeps the state in IndexedDB across instances", async () => {
    const account = freshAccount();
    await new GroupOutbox(account).enqueue(raw("m1"));
    const again = new GroupOutbox(account);
    expect((await again.restore()).map((e) => e.canonicalMessageId)).toEqual(["m1"]);
    expect(localStorage.getItem(outboxFallbackKey(account))).toBeNull();
  });

  it("falls back to localStorage without IndexedDB and merges that copy into IndexedDB later", async () => {
    const account = freshAccount();
    await new GroupOutbox(account).enqueue(raw("in-db"));
    const idb = globalThis.indexedDB;
    vi.stubGlobal("indexedDB", undefined);
    try {
      await new GroupOutbox(account).enqueue(raw("in-storage"));
    } finally {
      vi.stubGlobal("indexedDB", idb);
    }
    expect(
      JSON.parse(localStorage.getItem(outboxFallbackKey(account))!).entries.map(
        (e: OutboxEntry) => e.canonicalMessageId,
      ),
    ).toEqual(["in-storage"]);
    const restored = await new GroupOutbox(account).restore();
    expect(restored.map((e) => e.canonicalMessageId).sort()).toEqual(["in-db", "in-storage"]);
    expect(localStorage.getItem(outboxFallbackKey(account))).toBeNull();
    await closeOutboxDatabaseForTests();
    const db = await new Promise<IDBDatabase>((resolve) => {
      const req = indexedDB.open(OUTBOX_DATABASE, 1);
      req.onsuccess = () => resolve(req.result);
    });
    const stored = await new Promise<OutboxState>((resolve) => {
      const req = db.transaction(OUTBOX_STORE).objectStore(OUTBOX_STORE).get(account);
      req.onsuccess = () => resolve(req.result);
    });
    db.close();
    expect(stored.entries).toHaveLength(2);
  });

  it("names the failure when neither store can be written", async () => {
    const storage = browserOutboxStorage(freshAccount());
    vi.stubGlobal("indexedDB", undefined);
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    try {
      await expect(storage.save(readOutboxState(null))).rejects.toThrow(
        "Unable to persist the Cloud group outbox to IndexedDB or localStorage.",
      );
    } finally {
      setItem.mockRestore();
      vi.unstubAllGlobals();
    }
  });
});

describe("the retry loop", () => {
  it("retries on the ladder, writes the status back and acknowledges once the store has it", async () => {
    vi.useFakeTimers({ now: 0 });
    const outbox = new GroupOutbox("acct_a", memoryStorage(), () => Date.now());
    await outbox.enqueue(raw("m1"));
    let failures = 2;
    const send = vi.fn(async () => {
      if (failures-- > 0) throw new Error("offline");
    });
    const written: string[] = [];
    const diffSync = vi.fn(async () => {});
    const loop = new GroupOutboxRetryLoop({
      outbox,
      send,
      write: async (e) => {
        written.push(deliveryStatus(e).deliveryState);
        return { id: e.canonicalMessageId };
      },
      diffSync,
      target: null,
      report: () => {},
    });
    await loop.start();
    expect(send).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(send).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(send).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(send).toHaveBeenCalledTimes(3);
    expect(written).toEqual(["sending", "sending", "sending", "delivered"]);
    expect(await outbox.restore()).toEqual([]);
    expect(diffSync).toHaveBeenCalledTimes(1);
    loop.stop();
  });

  it("only acknowledges entries that do not track the canonical delivery", async () => {
    const outbox = new GroupOutbox("acct_a", memoryStorage());
    await outbox.enqueue({ ...raw("m1"), trackCanonicalDelivery: false });
    const write = vi.fn(async () => null);
    const loop = new GroupOutboxRetryLoop({ outbox, send: async () => {}, write, target: null });
    await loop.start();
    loop.stop();
    expect(write).not.toHaveBeenCalled();
    expect(await outbox.restore()).toEqual([]);
  });

  it("runs a pass when the window comes back online", async () => {
    const outbox = new GroupOutbox("acct_a", memoryStorage());
    const target = new EventTarget() as unknown as Window;
    const send = vi.fn(async () => {});
    const loop = new GroupOutboxRetryLoop({ outbox, send, write: async () => ({}), target });
    await loop.start();
    await outbox.enqueue(raw("m1"));
    target.dispatchEvent(new Event("online"));
    await vi.waitFor(() => expect(send).toHaveBeenCalledTimes(1));
    loop.stop();
  });
});
