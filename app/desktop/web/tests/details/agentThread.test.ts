import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  AgentThreadFollower,
  STOP_FAILED,
  STOP_UNCONFIRMED,
  THREAD_UNAVAILABLE,
  SIGN_IN_TO_VIEW,
  threadDetailOf,
  threadMentions,
  threadRows,
  shownThreadRows,
} from "../../src/details/agentThread";
import type { TurnView } from "../../src/transcript/types";

const snapshot = (over: Record<string, unknown> = {}) => ({
  sessionId: "sub_1",
  title: "Research",
  agentName: "Scout",
  ownerName: "Ana",
  ownerAccountId: "acct_me",
  status: "done",
  running: false,
  live: true,
  version: 1,
  startedAtMs: 1000,
  finishedAtMs: 5000,
  ...over,
});
const turn = (over: Partial<TurnView> = {}): TurnView => ({
  id: "turn_1",
  sessionId: "sub_1",
  prompt: "",
  status: "streaming",
  message: "",
  assistantText: "",
  thinkingText: "",
  tools: [],
  completed: false,
  succeeded: false,
  startedAtMs: 2000,
  ...over,
});
const httpError = (status: number) => Object.assign(new Error("nope"), { status });

function harness(
  opts: {
    cloud?: Array<unknown>;
    turns?: Array<TurnView | null | Error>;
    turnState?: Array<TurnView | Error>;
    stopFails?: boolean;
  } = {},
) {
  let account: string | null = "acct_me";
  const reads: boolean[] = [];
  const commands: Array<[string, unknown]> = [];
  const stops: number[] = [];
  const cloud = opts.cloud ?? [snapshot()];
  const turns = opts.turns ?? [null];
  const turnStates = opts.turnState ?? [];
  const take = <T>(list: T[]) => (list.length > 1 ? list.shift()! : list[0]);
  const follower = new AgentThreadFollower({
    accountId: () => account,
    snapshot: async (_id, includeMessages) => {
      reads.push(includeMessages);
      const next = take(cloud);
      if (next instanceof Error) throw next;
      return next;
    },
    stop: async (_id, startedAt) => {
      stops.push(startedAt);
      if (opts.stopFails) throw new Error("500");
      return snapshot({ running: false, status: "stopped", version: 9 });
    },
    invoke: async <T>(name: string, args?: Record<string, unknown>) => {
      commands.push([name, args]);
      if (name === "desktop_chat_session_active_turn") {
        const next = take(turns);
        if (next instanceof Error) throw next;
        return next as T;
      }
      if (name === "desktop_chat_turn_state") {
        const next = take(turnStates);
        if (next instanceof Error) throw next;
        return next as T;
      }
      return null as T;
    },
  });
  return { follower, reads, commands, stops, signIn: (next: string | null) => (account = next) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("one agent thread", () => {
  it("reads the snapshot with messages once when followed closely, every 1.5 s then; loosely and finished, every 10 s", async () => {
    const h = harness({
      cloud: [
        snapshot({ messages: [{ id: "m1", text: "hi", senderKind: "human" }] }),
        snapshot(),
        snapshot({ version: 2 }),
        snapshot({ version: 2, messages: [{ id: "m2", text: "new" }] }),
      ],
    });
    h.follower.follow("sub_1");
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reads).toEqual([true]);
    const first = h.follower.getSnapshot().thread;
    expect(first?.messages.map((m) => m.id)).toEqual(["m1"]);
    await vi.advanceTimersByTimeAsync(1500);
    // Same version: the known messages stay and the snapshot is the same object.
    expect(h.reads).toEqual([true, false]);
    expect(h.follower.getSnapshot().thread).toBe(first);
    await vi.advanceTimersByTimeAsync(1500);
    // A new version is read again with its messages.
    expect(h.reads).toEqual([true, false, false, true]);
    expect(h.follower.getSnapshot().thread?.messages.map((m) => m.id)).toEqual(["m2"]);

    const loose = harness();
    loose.follower.follow("sub_1", false);
    await vi.advanceTimersByTimeAsync(0);
    expect(loose.reads).toEqual([false]);
    await vi.advanceTimersByTimeAsync(9999);
    expect(loose.reads).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(loose.reads).toHaveLength(2);
    loose.follower.stop();
    h.follower.stop();
    await vi.advanceTimersByTimeAsync(60000);
    expect(loose.reads).toHaveLength(2);
  });

  it("a loosely followed running thread still reads every 1.5 s", async () => {
    const h = harness({ cloud: [snapshot({ running: true, status: "running" })] });
    h.follower.follow("sub_1", false);
    await vi.advanceTimersByTimeAsync(1500);
    expect(h.reads).toHaveLength(2);
    h.follower.stop();
  });

  it.each([
    ["three failures in a row", [new Error("a"), new Error("b"), new Error("c")], 3],
    ["one 404", [httpError(404)], 1],
  ])("clears the thread after %s", async (_name, failures, reads) => {
    const h = harness({ cloud: [snapshot(), ...failures] });
    h.follower.follow("sub_1");
    await vi.advanceTimersByTimeAsync(0);
    for (let i = 1; i < reads; i += 1) {
      await vi.advanceTimersByTimeAsync(1500);
      expect(h.follower.getSnapshot().thread).not.toBeNull();
    }
    await vi.advanceTimersByTimeAsync(1500);
    expect(h.follower.getSnapshot()).toMatchObject({ thread: null, error: THREAD_UNAVAILABLE });
    h.follower.stop();
  });

  it("needs the same signed-in account", async () => {
    const h = harness();
    h.follower.follow("sub_1");
    await vi.advanceTimersByTimeAsync(0);
    h.signIn("acct_other");
    await vi.advanceTimersByTimeAsync(1500);
    expect(h.follower.getSnapshot()).toMatchObject({ thread: null, error: SIGN_IN_TO_VIEW });
    h.follower.stop();
  });

  it("reads the local turn every 1.5 s while it runs, keeps it on a failed read, and every 10 s once finished", async () => {
    const h = harness({
      turns: [turn(), new Error("busy"), null],
      turnState: [turn({ status: "complete", completed: true, succeeded: true })],
    });
    h.follower.follow("sub_1");
    await vi.advanceTimersByTimeAsync(0);
    expect(h.follower.getSnapshot().localTurn?.id).toBe("turn_1");
    await vi.advanceTimersByTimeAsync(1500);
    expect(h.follower.getSnapshot().localTurn?.completed).toBe(false);
    // None active any more: the last known turn is read by its id.
    await vi.advanceTimersByTimeAsync(1500);
    expect(h.commands.at(-1)).toEqual(["desktop_chat_turn_state", { turnId: "turn_1" }]);
    expect(h.follower.getSnapshot().localTurn?.completed).toBe(true);
    const count = h.commands.length;
    await vi.advanceTimersByTimeAsync(9999);
    expect(h.commands.length).toBe(count);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.commands.length).toBe(count + 1);
    h.follower.stop();
  });

  it("shows the local turn unless the cloud's started later", async () => {
    const later = harness({ cloud: [snapshot({ startedAtMs: 3000 })], turns: [turn({ startedAtMs: 2000 })] });
    later.follower.follow("sub_1");
    await vi.advanceTimersByTimeAsync(0);
    expect(later.follower.shownTurnIsLocal()).toBe(false);
    const earlier = harness({ cloud: [snapshot({ startedAtMs: 1000 })], turns: [turn({ startedAtMs: 2000 })] });
    earlier.follower.follow("sub_1");
    await vi.advanceTimersByTimeAsync(0);
    expect(earlier.follower.shownTurnIsLocal()).toBe(true);
    later.follower.stop();
    earlier.follower.stop();
  });

  it("stops an owned running thread in the cloud with its start time, then cancels the local turn", async () => {
    const h = harness({
      cloud: [snapshot({ running: true, status: "running", startedAtMs: 1234 })],
      turns: [turn()],
      turnState: [turn({ status: "cancelling" })],
    });
    h.follower.follow("sub_1");
    await vi.advanceTimersByTimeAsync(0);
    expect(h.follower.canStop()).toBe(true);
    await h.follower.stopThread();
    expect(h.stops).toEqual([1234]);
    expect(h.commands.filter(([n]) => n === "desktop_chat_cancel_turn")).toEqual([
      ["desktop_chat_cancel_turn", { turnId: "turn_1" }],
    ]);
    expect(h.follower.isStopping()).toBe(true);
    expect(h.follower.getSnapshot().stopError).toBeNull();
    h.follower.stop();
  });

  it("a thread of another owner stops only the local turn; a turn that cannot be read after it, or a failed stop, says so", async () => {
    const other = harness({
      cloud: [snapshot({ running: true, status: "running", ownerAccountId: "acct_ana" })],
      turns: [turn()],
      turnState: [new Error("gone")],
    });
    other.follower.follow("sub_1");
    await vi.advanceTimersByTimeAsync(0);
    await other.follower.stopThread();
    expect(other.stops).toEqual([]);
    expect(other.follower.getSnapshot().stopError).toBe(STOP_UNCONFIRMED);

    const idle = harness({ cloud: [snapshot({ running: false, ownerAccountId: "acct_ana" })] });
    idle.follower.follow("sub_1");
    await vi.advanceTimersByTimeAsync(0);
    expect(idle.follower.canStop()).toBe(false);

    const failing = harness({ cloud: [snapshot({ running: true, status: "running" })], stopFails: true });
    failing.follower.follow("sub_1");
    await vi.advanceTimersByTimeAsync(0);
    await failing.follower.stopThread();
    expect(failing.follower.getSnapshot().stopError).toBe(STOP_FAILED);
    for (const f of [other, idle, failing]) f.follower.stop();
  });
});

describe("an agent thread as a conversation", () => {
  const detail = (over: Record<string, unknown> = {}) =>
    threadDetailOf({
      ...snapshot({ running: true, status: "running", live: true }),
      participants: [
        { accountId: "acct_me", displayName: "Me Myself" },
        { accountId: "acct_ana", displayName: "Ana Lee" },
        { accountId: "agent_scout", displayName: "Scout", kind: "agent" },
      ],
      messages: [
        { id: "m1", text: "look into it", senderKind: "human", senderAccountId: "acct_me", createdAtMs: 1000 },
        { id: "m2", text: "", senderKind: "agent", requestState: "queued" },
        { id: "m3", text: "found it", senderKind: "agent", requestState: "completed" },
        { id: "m4", text: "from Ana", senderKind: "human", senderAccountId: "acct_ana", senderName: "Ana" },
        { id: "m5", text: "", senderKind: "human", senderAccountId: "acct_x" },
      ],
      ...over,
    })!;

  it("leaves placeholders out, names each sender, gives answers their turns and puts the running turn after the last answer", () => {
    const rows = threadRows(detail(), "acct_me");
    expect(
      rows.map((r) => [
        r.id,
        r.role,
        r.sender,
        r.senderOwnerName ?? null,
        r.turn?.status ?? null,
        r.turn?.completed ?? null,
      ]),
    ).toEqual([
      ["m1", "user", "You", null, null, null],
      ["m3", "owned-agent", "Scout", "You", "completed", true],
      ["runtime:sub_1", "owned-agent", "Scout", "You", "running", false],
      ["m4", "person", "Ana", null, null, null],
      ["m5", "person", "Task", null, null, null],
    ]);
    // Another owner's thread; not live: no running turn, and another's agent.
    const other = threadRows(detail({ ownerAccountId: "acct_ana", ownerName: "Ana", live: false }), "acct_me");
    expect(other.map((r) => r.id)).toEqual(["m1", "m3", "m4", "m5"]);
    expect(other[1]).toMatchObject({ role: "external-agent", senderOwnerName: "Ana" });
  });

  it("shows this desktop's running turn in place of the cloud's, unless the cloud's is shown or the local one finished", () => {
    const local: TurnView = {
      id: "t9",
      sessionId: "sub_1",
      prompt: "",
      status: "tooling",
      message: "Running ls",
      assistantText: "",
      thinkingText: "",
      tools: [{ id: "x", name: "ls", status: "running", arguments: "{}" }],
      completed: false,
      succeeded: false,
    };
    const shown = shownThreadRows(detail(), "acct_me", local, true);
    expect(shown.map((r) => [r.id, r.turn?.id ?? null])).toEqual([
      ["m1", null],
      ["m3", "thread:m3"],
      ["m4", null],
      ["m5", null],
      ["local:t9", "t9"],
    ]);
    expect(shown.at(-1)).toMatchObject({ role: "owned-agent", sender: "Scout" });
    expect(shownThreadRows(detail(), "acct_me", local, false).map((r) => r.id)).toContain("runtime:sub_1");
    expect(shownThreadRows(detail(), "acct_me", { ...local, completed: true }, true).map((r) => r.id)).toContain(
      "runtime:sub_1",
    );
  });

  it("puts the running turn on the last answer that answers no request", () => {
    const rows = threadRows(
      detail({
        messages: [
          { id: "a1", text: "working", senderKind: "agent" },
          { id: "h1", text: "ok", senderKind: "human", senderAccountId: "acct_me" },
        ],
      }),
      "acct_me",
    );
    expect(rows.map((r) => [r.id, r.turn?.id ?? null])).toEqual([
      ["a1", "runtime:sub_1"],
      ["h1", null],
    ]);
  });

  it("a mention names exactly one member other than the viewer", () => {
    const t = detail();
    expect(
      threadMentions("@Scout and @analee, not me@scout or @MeMyself", t, "acct_me").map((p) => p.accountId),
    ).toEqual(["agent_scout", "acct_ana"]);
  });
});
