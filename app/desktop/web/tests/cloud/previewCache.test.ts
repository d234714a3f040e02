import { describe, expect, test } from "vitest";
import {
  ABORTED,
  LEASE_RELEASED,
  PreviewCache,
  previewCost,
  RELEASED,
  type PreviewCacheOptions,
} from "../../src/cloud/previewCache";

function cache(over: PreviewCacheOptions = {}) {
  const revoked: string[] = [];
  const timers = new Map<number, () => void>();
  let next = 0;
  const c = new PreviewCache({
    revoke: (url) => void revoked.push(url),
    setTimer: (run) => (timers.set(++next, run), next as unknown as ReturnType<typeof setTimeout>),
    clearTimer: (t) => void timers.delete(t as unknown as number),
    ...over,
  });
  const elapse = () => [...timers.entries()].forEach(([id, run]) => (timers.delete(id), run()));
  return { c, revoked, elapse };
}

const deferred = <T>() => {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};

describe("the window's preview cache", () => {
  test("holds 128 entries; the 129th puts the oldest out, and a use makes an entry the newest", () => {
    const { c, revoked } = cache();
    for (let i = 0; i < 128; i++) c.put(`k${i}`, `blob:${i}`, 10).release();
    expect(revoked).toEqual([]);
    c.peek("k0");
    c.put("k128", "blob:128", 10).release();
    expect([c.peek("k0"), c.peek("k1"), c.peek("k2"), revoked]).toEqual(["blob:0", null, "blob:2", ["blob:1"]]);
  });

  test("holds 33554432 bytes of estimated memory: exactly the budget stays, one byte more puts the oldest out; an unknown cost fills it alone", () => {
    const { c, revoked } = cache();
    c.put("a", "blob:a", 33554432 - 100).release();
    c.put("b", "blob:b", 100).release();
    expect(revoked).toEqual([]);
    c.put("c", "blob:c", 1).release();
    expect([c.peek("a"), c.peek("b"), revoked]).toEqual([null, "blob:b", ["blob:a"]]);
    c.put("d", "blob:d", previewCost(null)).release();
    expect([c.peek("d"), revoked]).toEqual(["blob:d", ["blob:a", "blob:c", "blob:b"]]);
    expect([previewCost(1000, 10, 20), previewCost(1000), previewCost(undefined)]).toEqual([1800, 1000, 33554432]);
  });

  test("a picture's pixels join its cost once its size is known, once, and only for the address still cached", () => {
    const { c, revoked } = cache();
    c.put("old", "blob:old", 1000, 1000).release();
    c.put("new", "blob:new", 1000, 1000).release();
    // A stale address, or an entry whose cost already counts its pixels, is left as it was.
    c.sized("new", "blob:other", 4096, 4096);
    c.put("fixed", "blob:fixed", 1000).release();
    c.sized("fixed", "blob:fixed", 4096, 4096);
    expect(revoked).toEqual([]);
    c.sized("old", "blob:old", 2048, 2048);
    c.sized("old", "blob:old", 2048, 2048);
    expect(revoked).toEqual([]);
    // 2 × (1000 + 2048 × 2048 × 4) is over the budget: the oldest goes.
    c.sized("new", "blob:new", 2048, 2048);
    expect([c.peek("old"), c.peek("new"), c.peek("fixed"), revoked]).toEqual([
      null,
      "blob:new",
      "blob:fixed",
      ["blob:old"],
    ]);
  });

  test("an entry nobody holds goes 60000 ms after its last use; a held one stays and its address lives until the last release", () => {
    const { c, revoked, elapse } = cache();
    const lease = c.put("held", "blob:held", 1);
    c.put("idle", "blob:idle", 1).release();
    elapse();
    expect([c.peek("held"), c.peek("idle"), revoked]).toEqual(["blob:held", null, ["blob:idle"]]);
    const second = lease.retain();
    lease.release();
    // Dropped while held (the account changed): the address is revoked only when the last holder lets go.
    c.clear();
    expect(revoked).toEqual(["blob:idle"]);
    expect(() => second.retain()).toThrow(RELEASED);
    second.release();
    expect(revoked).toEqual(["blob:idle", "blob:held"]);
    expect(() => lease.retain()).toThrow(LEASE_RELEASED);
    expect(() => c.lease("held")).toThrow(RELEASED);
  });

  test("an entry moved to another address gives that one from then on; the old one is revoked once its last holder lets go", () => {
    const { c, revoked, elapse } = cache();
    const shown = c.put("k", "blob:k", 100);
    const kept = shown.retain();
    // Only the address the entry holds moves, and only to one it never had.
    expect([
      c.move("k", "blob:other", "file:k"),
      c.move("gone", "blob:k", "file:k"),
      c.move("k", "blob:k", "blob:k"),
    ]).toEqual([false, false, false]);
    expect(c.move("k", "blob:k", "file:k")).toBe(true);
    const moved = c.lease("k");
    // A hold taken from an old lease keeps the old address.
    const again = kept.retain();
    expect([c.peek("k"), moved.url, again.url, revoked]).toEqual(["file:k", "file:k", "blob:k", []]);
    expect(c.move("k", "file:k", "blob:k")).toBe(false);
    shown.release();
    kept.release();
    expect(revoked).toEqual([]);
    again.release();
    expect(revoked).toEqual(["blob:k"]);
    moved.release();

    // Unheld, the old address goes at once; the entry keeps its cost, its idle end and its eviction.
    expect(c.move("k", "file:k", "file:k2")).toBe(true);
    expect(revoked).toEqual(["blob:k", "file:k"]);
    c.put("idle", "blob:idle", 33554432 - 100).release();
    expect(c.move("idle", "blob:idle", "file:idle")).toBe(true);
    c.put("more", "blob:more", 1).release();
    expect([c.peek("k"), c.peek("idle"), revoked]).toEqual([
      null,
      "file:idle",
      ["blob:k", "file:k", "blob:idle", "file:k2"],
    ]);
    elapse();
    expect([c.peek("idle"), revoked.at(-1)]).toEqual([null, "file:idle"]);
  });

  test("a moved entry dropped while both addresses are held revokes each at its own last release", () => {
    const { c, revoked } = cache();
    const old = c.put("k", "blob:k", 1);
    c.move("k", "blob:k", "file:k");
    const fresh = c.lease("k");
    c.clear();
    expect(revoked).toEqual([]);
    old.release();
    expect(revoked).toEqual(["blob:k"]);
    fresh.release();
    expect(revoked).toEqual(["blob:k", "file:k"]);
  });

  test("runs four downloads at once, shares one per key, and fails running loads when cleared or aborted", async () => {
    const { c } = cache();
    const started: string[] = [];
    const gates = new Map<string, ReturnType<typeof deferred<{ url: string; cost: number } | null>>>();
    const fetch = (key: string) => () => {
      started.push(key);
      const gate = deferred<{ url: string; cost: number } | null>();
      gates.set(key, gate);
      return gate.promise;
    };
    const loads = ["a", "b", "c", "d", "e"].map((k) => c.load(k, fetch(k)));
    const again = c.load("a", fetch("a"));
    await Promise.resolve();
    await Promise.resolve();
    expect(started).toEqual(["a", "b", "c", "d"]);
    gates.get("a")!.resolve({ url: "blob:a", cost: 1 });
    expect((await loads[0])?.url).toBe("blob:a");
    expect((await again)?.url).toBe("blob:a");
    await new Promise((r) => setTimeout(r, 0));
    expect(started).toEqual(["a", "b", "c", "d", "e"]);

    const controller = new AbortController();
    const aborted = c.load("f", fetch("f"), controller.signal);
    controller.abort();
    await expect(aborted).rejects.toThrow(ABORTED);
    for (const other of loads.slice(2)) other.catch(() => undefined);
    c.clear();
    await expect(loads[1]).rejects.toThrow(ABORTED);
    gates.get("b")!.resolve({ url: "blob:b", cost: 1 });
    await new Promise((r) => setTimeout(r, 0));
    expect(c.peek("b")).toBeNull();
  });
});
