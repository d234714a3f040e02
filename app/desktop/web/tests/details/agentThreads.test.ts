import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AgentThreadList, THREADS_FAILED } from "../../src/details/agentThreads";
import { CloudAuthError } from "../../src/cloud/request";

const thread = (sessionId: string, extra: Record<string, unknown> = {}) => ({
  sessionId,
  title: `Task ${sessionId}`,
  agentName: "Scout",
  ownerName: "Mia",
  status: "running",
  startedAtMs: 1000,
  ...extra,
});

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function harness(pages: Array<(after?: string) => unknown>) {
  let account: string | null = "acct_me";
  const calls: Array<string | undefined> = [];
  const list = new AgentThreadList({
    accountId: () => account,
    page: async (_parent, after) => {
      calls.push(after);
      const next = pages.length > 1 ? pages.shift()! : pages[0];
      return next(after);
    },
  });
  return { list, calls, signOut: () => (account = null), switchTo: (id: string) => (account = id) };
}

describe("the agent threads of a session", () => {
  it("reads page after page until no cursor, then again 3 s after each load", async () => {
    const h = harness([
      () => ({ subsessions: [thread("a")], nextCursor: "p2" }),
      () => ({ subsessions: [thread("b"), thread("a")], nextCursor: "" }),
      () => ({ subsessions: [thread("c", { status: "done", running: false })] }),
    ]);
    h.list.follow("s1");
    expect(h.list.getSnapshot().loading).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.list.getSnapshot()).toMatchObject({ loading: false, error: null });
    expect(h.list.getSnapshot().threads.map((t) => t.sessionId)).toEqual(["a", "b"]);
    expect(h.calls).toEqual([undefined, "p2"]);
    await vi.advanceTimersByTimeAsync(2999);
    expect(h.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.list.getSnapshot().threads.map((t) => t.sessionId)).toEqual(["c"]);
    h.list.stop();
    await vi.advanceTimersByTimeAsync(10000);
    expect(h.calls).toHaveLength(3);
  });

  it.each([
    [
      "a repeated cursor keeps the list, not live",
      () => ({ subsessions: [thread("x")], nextCursor: "same" }),
      ["a"],
      false,
    ],
    ["a 500 keeps the list, not live", () => Promise.reject(new CloudAuthError("down", "unknown", 500)), ["a"], false],
    ["a 403 empties it", () => Promise.reject(new CloudAuthError("no", "unknown", 403)), [], undefined],
  ])("%s", async (_name, failing, ids, live) => {
    const h = harness([() => ({ subsessions: [thread("a")] }), failing]);
    h.list.follow("s1");
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(3000);
    const s = h.list.getSnapshot();
    expect([s.error, s.threads.map((t) => t.sessionId), s.threads[0]?.live]).toEqual([THREADS_FAILED, ids, live]);
  });

  it("is empty without error when signed out, and drops a load that outlived an account change", async () => {
    const out = harness([() => ({ subsessions: [thread("a")] })]);
    out.signOut();
    out.list.follow("s1");
    await vi.advanceTimersByTimeAsync(0);
    expect([out.list.getSnapshot().threads, out.list.getSnapshot().error, out.calls]).toEqual([[], null, []]);

    let release: (v: unknown) => void = () => {};
    const slow = harness([() => new Promise((r) => (release = r))]);
    slow.list.follow("s1");
    await vi.advanceTimersByTimeAsync(0);
    slow.switchTo("acct_other");
    release({ subsessions: [thread("a")] });
    await vi.advanceTimersByTimeAsync(0);
    expect(slow.list.getSnapshot().threads).toEqual([]);
  });
});
