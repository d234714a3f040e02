import { describe, expect, it, vi } from "vitest";
import {
  artifactKind,
  finishedTurnOf,
  publishTurnActivity,
  taskEntries,
  turnActivityRecords,
  visibleTaskRecords,
} from "../../src/sessionActivity/fromTurn";
import {
  activityStorageKey,
  emptyActivity,
  foldActivityEvent,
  forkActivity,
  mergeActivity,
  readArtifact,
  readTask,
} from "../../src/sessionActivity/records";
import { SessionActivityStore } from "../../src/sessionActivity/store";

const ME = "acct_me";
const task = (over: Record<string, unknown> = {}) => ({
  sessionId: "s1",
  taskId: "t1",
  title: "Book flights",
  createdByAccountId: ME,
  updatedAt: "2026-01-01T10:00:00Z",
  ...over,
});
const artifact = (over: Record<string, unknown> = {}) => ({
  sessionId: "s1",
  artifactId: "docs/plan.md",
  createdByAccountId: ME,
  updatedAt: "2026-01-01T10:00:00Z",
  ...over,
});

const turn = (tools: unknown[], changedFiles: unknown[] = []) =>
  turnActivityRecords({
    accountId: ME,
    sessionId: "s1",
    participantAccountIds: [" acct_bob ", ME],
    profiles: { acct_bob: { displayName: "Bob" } },
    turn: {
      id: "turn-1",
      assistantText: "Done.",
      completedAtMs: 0,
      tools: tools as never,
      changedFiles: changedFiles as never,
    },
  });

describe("activity records", () => {
  it.each([
    ["task without title", () => readTask(task({ title: " " }))],
    ["task without update time", () => readTask(task({ updatedAt: undefined }))],
    ["artifact without creator", () => readArtifact(artifact({ createdByAccountId: null }))],
  ])("drops a %s", (_, read) => expect(read()).toBeNull());

  it("fills the defaults of a record", () => {
    expect(readTask(task())).toMatchObject({
      taskActivityId: "cloud-task:s1:t1",
      status: "active",
      createdAt: "2026-01-01T10:00:00Z",
      summary: null,
    });
    expect(readArtifact(artifact())).toMatchObject({
      artifactActivityId: "cloud-artifact:s1:docs/plan.md",
      path: "docs/plan.md",
      name: "plan.md",
      kind: "file",
      category: "artifact",
      sizeBytes: null,
    });
  });

  it("sorts by update time, newest first, then by id, and lets the later of equal versions win", () => {
    let s = mergeActivity(
      emptyActivity(),
      [task({ taskId: "b" }), task({ taskId: "a" }), task({ taskId: "c", updatedAt: "2026-01-02T00:00:00Z" })],
      [],
    );
    expect(s.tasksBySessionId.s1.map((t) => t.taskId)).toEqual(["c", "a", "b"]);
    s = mergeActivity(s, [task({ taskId: "a", title: "Second" })], []);
    expect(s.tasksBySessionId.s1.find((t) => t.taskId === "a")?.title).toBe("Second");
    expect(mergeActivity(s, [task({ taskId: "a", title: "Older", updatedAt: "2025-01-01T00:00:00Z" })], [])).toBe(s);
    expect(mergeActivity(s, [task({ taskId: "a", title: "Second" })], [])).toBe(s);
  });

  it("removes an artifact archived through the sync stream", () => {
    const s = mergeActivity(emptyActivity(), [], [artifact()]);
    const after = foldActivityEvent(s, "artifact.archived", {
      artifact: artifact({ updatedAt: "2026-01-01T11:00:00Z", archivedAt: "2026-01-01T11:00:00Z" }),
    });
    expect(after.artifactsBySessionId.s1).toBeUndefined();
  });

  it("gives each fork its own activity ids", () => {
    const s = mergeActivity(emptyActivity(), [task()], [artifact()]);
    const forked = forkActivity(
      forkActivity(s, "s1", "f1", "2026-02-01T00:00:00Z"),
      "s1",
      "f2",
      "2026-02-01T00:00:00Z",
    );
    expect(forked.tasksBySessionId.f1[0].taskActivityId).toBe("fork:f1:cloud-task:s1:t1");
    expect(forked.tasksBySessionId.f2[0].taskActivityId).toBe("fork:f2:cloud-task:s1:t1");
    expect(forked.artifactsBySessionId.f2[0]).toMatchObject({ sessionId: "f2", updatedAt: "2026-02-01T00:00:00Z" });
  });
});

describe("records from a finished turn", () => {
  it("records created and closed tasks and nothing for other actions or failed calls", () => {
    const { tasks } = turn([
      { name: " Task_Operator ", arguments: { action: "create", taskTitle: "Pack bags", taskId: "pack" } },
      { name: "task_operator", arguments: { action: "update", title: "Ignored" } },
      { name: "task_operator", arguments: { action: "create", title: "Failed" }, isError: true },
      { name: "read", arguments: { action: "create", title: "Not a task" } },
    ]);
    expect(tasks).toEqual([
      expect.objectContaining({
        taskId: "pack",
        title: "Pack bags",
        status: "active",
        summary: "Done.",
        participantAccountIds: [ME, "acct_bob"],
        responseMessageId: "turn-1",
        clientUpdatedAt: "1970-01-01T00:00:00.000Z",
      }),
    ]);
    expect(tasks[0].participants).toEqual([
      { accountId: ME, displayName: ME },
      { accountId: "acct_bob", displayName: "Bob" },
    ]);
  });

  it.each([
    [
      "a title between asterisks after the closed task",
      "Closed task: **Buy Train Tickets**.",
      "Buy Train Tickets",
      "buy_train_tickets",
    ],
    ["the line after created the test task", "Created the test task Smoke run. Next", "Smoke run", "smoke_run"],
    ["an id in backticks", "Opened task **Plan**\n- Task ID: `task-42`", "Plan", "task-42"],
  ])("reads %s from the result", (_, resultText, title, taskId) => {
    const { tasks } = turn([{ name: "task_operator", arguments: JSON.stringify({ action: "close" }), resultText }]);
    expect(tasks[0]).toMatchObject({ title, taskId, status: "closed" });
  });

  it.each([
    ["plan.PDF", "document"],
    ["src/app.tsx", "code"],
    ["notes.md", "document"],
    ["archive.zip", "file"],
    ["Makefile", "file"],
  ])("calls a changed %s a %s", (id, kind) => {
    expect(artifactKind(id)).toBe(kind);
  });

  it("makes one artifact per changed file", () => {
    const { artifacts } = turn([], [{ artifactId: "out/report.pdf", path: "/w/out/report.pdf", status: "new" }]);
    expect(artifacts).toEqual([
      expect.objectContaining({
        name: "report.pdf",
        kind: "document",
        summary: "Changed new file",
        sourceMessageId: "turn-1",
      }),
    ]);
  });

  it("records the files a run's write-like tools changed, without configuration files", () => {
    const snapshot = {
      id: "turn-9",
      completed: true,
      succeeded: true,
      status: "complete",
      completedAtMs: Date.parse("2026-01-01T10:00:00Z"),
      tools: [
        { id: "w1", name: "write_file", status: "done", arguments: JSON.stringify({ path: "reports/out.md" }) },
        { id: "w2", name: "write_file", status: "done", arguments: JSON.stringify({ path: "package.json" }) },
        { id: "r1", name: "read_file", status: "done", arguments: JSON.stringify({ path: "notes.txt" }) },
      ],
    };
    const { artifacts } = turnActivityRecords({
      accountId: ME,
      sessionId: "s1",
      participantAccountIds: [],
      profiles: {},
      turn: finishedTurnOf(snapshot),
    });
    expect(artifacts.map((a) => [a.artifactId, a.summary, a.sourceMessageId])).toEqual([
      ["reports/out.md", "Changed new file", "turn-9"],
    ]);
  });

  it("merges what the cloud returned even when another post failed", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const client = {
      syncTaskActivity: vi.fn(async (_t: string, r: Record<string, unknown>) => ({
        ...r,
        updatedAt: "2026-01-01T00:00:00Z",
      })),
      syncArtifactActivity: vi.fn(async () => Promise.reject(new Error("Could not sync artifact activity."))),
    };
    // the store is not signed in itself: the turn's own token is the one sent
    const store = new SessionActivityStore(client as never, () => null);
    await publishTurnActivity(
      store,
      "tok",
      turn(
        [{ name: "task_operator", arguments: { action: "create", title: "A" } }],
        [{ artifactId: "a.txt", path: "a.txt", status: "modified" }],
      ),
    );
    expect(client.syncTaskActivity.mock.calls.map((c) => c[0])).toEqual(["tok"]);
    expect(
      Object.values(store.state.tasksBySessionId)
        .flat()
        .map((t) => t.title),
    ).toEqual(["A"]);
    expect(store.state.artifactsBySessionId).toEqual({});
    expect(warn).toHaveBeenCalledWith("[cloud-session-activity] publish failed");
    warn.mockRestore();
  });
});

describe("views and the account's copy", () => {
  it("derives task entries and the visible records handed to the agent", () => {
    const s = mergeActivity(
      emptyActivity(),
      [
        task({
          status: "Completed",
          participants: [
            { id: ME, name: "Me" },
            { accountId: "acct_bob", displayName: "Bob" },
            { accountId: "acct_bob", displayName: "Bob" },
          ],
        }),
      ],
      [],
    );
    expect(taskEntries(s, "s1")[0]).toMatchObject({
      id: "cloud-task:s1:t1",
      status: "complete",
      initiator: { id: `cloud:${ME}`, name: "Me" },
      target: { id: "task:t1", avatarKey: ME },
      createdAtMs: Date.parse("2026-01-01T10:00:00Z"),
    });
    expect(visibleTaskRecords(s, "s1")[0]).toEqual({
      taskId: "t1",
      parentTaskId: null,
      title: "Book flights",
      summary: null,
      status: "closed",
      involvedParticipants: ["Me", "Bob"],
    });
  });

  it("keeps the state per account in local storage and needs a session to publish", async () => {
    let session: { accountId: string; token: string } | null = { accountId: ME, token: "tok" };
    const client = {
      sessionActivity: vi.fn(async () => ({ tasks: [task()], artifacts: [] })),
      syncTaskActivity: vi.fn(async (_t: string, r: Record<string, unknown>) => r),
      syncArtifactActivity: vi.fn(),
      createSessionFork: vi.fn(async () => ({})),
    };
    const store = new SessionActivityStore(client as never, () => session);
    store.setAccount(ME);
    await store.refresh("s1");
    expect(JSON.parse(localStorage.getItem(activityStorageKey(ME))!).tasksBySessionId.s1).toHaveLength(1);
    const again = new SessionActivityStore(client as never, () => session);
    again.setAccount(ME);
    expect(again.state.tasksBySessionId.s1[0].taskId).toBe("t1");
    again.setAccount("acct_other");
    expect(again.state).toEqual(emptyActivity());
    expect(store.hasSession).toBe(true);
    expect(again.hasSession).toBe(false);
    session = null;
    expect(store.hasSession).toBe(false);
    await expect(store.publishTask(task())).rejects.toThrow("Not signed in.");
    await expect(store.refresh("s1")).resolves.toBeUndefined();
  });
});
