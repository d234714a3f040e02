import { describe, expect, it } from "vitest";
import {
  isApproval,
  projectTasks,
  statusWord,
  threadElapsed,
  threadStatusLabel,
} from "../../src/activity/taskProjection";
import type { ToolEntry, TranscriptRow, TurnView } from "../../src/transcript/types";

const tool = (name: string, args: Record<string, unknown>, patch: Partial<ToolEntry> = {}): ToolEntry => ({
  id: `${name}${Math.random()}`,
  name,
  status: "completed",
  arguments: JSON.stringify(args),
  ...patch,
});
const turn = (tools: ToolEntry[], patch: Partial<TurnView> = {}): TurnView => ({
  id: `t${Math.random()}`,
  sessionId: "s",
  prompt: "",
  status: "complete",
  message: "",
  assistantText: "",
  thinkingText: "",
  tools,
  completed: true,
  succeeded: true,
  ...patch,
});
const agent = (t: TurnView, time = "10:00"): TranscriptRow => ({
  role: "owned-agent",
  sender: "Agent",
  text: "",
  time,
  turn: t,
});
const me = (text: string): TranscriptRow => ({ role: "user", sender: "Me", text, time: "10:01" });

describe("approvals", () => {
  it.each([
    ["LGTM", true],
    ["looks good to me", true],
    ["Yes, it's done?", true],
    ["yes please continue", false],
    ["I think the task is finished", true],
    ["this was approved", true],
    ["undone", false],
    ["not done yet", false],
  ])("%s → %s", (text, approved) => {
    expect(isApproval(text)).toBe(approved);
  });
});

describe("task projection", () => {
  it("opens one task per titled turn and merges later turns of the same task id", () => {
    const create = tool(
      "task_operator",
      { action: "create", taskTitle: "Ship the report" },
      { resultText: "Created.\n- Task ID: `T-1`" },
    );
    const again = tool("task_operator", { action: "update", taskId: "T-1", taskTitle: "Ship the report" });
    const p = projectTasks({ rows: [agent(turn([create])), agent(turn([again]))] });
    expect(p.tasks.map((t) => [t.title, t.keys])).toEqual([
      ["Ship the report", ["task-id:T-1", "task-title:ship the report"]],
    ]);
  });

  it("attaches plan steps as subtasks and summarises by the first kind present", () => {
    const plan = tool("update_plan", {
      explanation: "Three steps",
      plan: [
        { step: "Draft", status: "completed" },
        { step: "Review", status: "in_progress" },
        { step: "Send", status: "pending" },
      ],
    });
    const p = projectTasks({ rows: [agent(turn([plan]))] });
    expect(p.tasks[0]).toMatchObject({ title: "Three steps", status: "active", summary: "1 active subtask of 3" });
    expect(p.tasks[0].subtasks.map((s) => [s.title, s.status])).toEqual([
      ["Draft", "completed"],
      ["Review", "active"],
      ["Send", "planned"],
    ]);
  });

  it("waits for the human when all subtasks are complete, and completes after an approval", () => {
    const plan = tool("update_plan", { plan: [{ step: "Draft", status: "completed" }] });
    const rows = [agent(turn([plan], { status: "failed", succeeded: false }), "09:00")];
    const waiting = projectTasks({ rows }).tasks[0];
    expect([waiting.status, waiting.summary, waiting.time]).toEqual([
      "waiting",
      "Awaiting human input.",
      "Last activity 09:00",
    ]);
    expect(projectTasks({ rows: [...rows, me("Looks good, ship it")] }).tasks[0].status).toBe("completed");
  });

  it("replaces a failure subtask once the same tool later succeeds", () => {
    const failed = tool("update_plan", { plan: [{ step: "Draft", status: "in_progress" }] });
    const broken = tool("web_fetch", {}, { isError: true, resultText: "timeout" });
    const fixed = tool("web_fetch", {});
    const p = projectTasks({ rows: [agent(turn([failed, broken])), agent(turn([fixed]))] });
    expect(p.tasks[0].subtasks.map((s) => s.title)).toEqual(["Draft"]);
  });

  it("gives a spawned child a subtask by its target, and a child result updates it in place", () => {
    const plan = tool("task_operator", { action: "create", taskTitle: "Research" }, { resultText: "ID: `R-1`" });
    const spawn = tool(
      "task_operator",
      { action: "spawn", taskName: "scout", parentTaskId: "R-1" },
      { resultText: "Task agent started: /root/scout" },
    );
    const done = tool(
      "task_operator",
      { action: "wait", target: "/root/scout" },
      { resultText: "Task completed: /root/scout" },
    );
    const p = projectTasks({ rows: [agent(turn([plan, spawn])), agent(turn([done]))] });
    expect(p.tasks).toHaveLength(1);
    expect(p.tasks[0].subtasks.map((s) => [s.target, s.title, s.status])).toEqual([
      ["/root/scout", "scout", "completed"],
    ]);
  });

  it("leaves out turns that started background sessions, and names a task by its first artifact", () => {
    const bg = tool(
      "task_operator",
      { action: "spawn", taskName: "x" },
      { resultText: 'Background session: {"sessionId":"sub-1","title":"X"}' },
    );
    const write = tool("write_file", { path: "reports/quarterly_sales-summary.md" });
    const p = projectTasks({ rows: [agent(turn([bg])), agent(turn([write]))] });
    expect(p.tasks.map((t) => t.title)).toEqual(["Quarterly Sales Summary"]);
    expect([p.totalCount, p.completedCount]).toEqual([1, 0]);
  });

  it("counts an unfinished live turn as active", () => {
    const live = turn([tool("update_plan", { plan: [{ step: "Go", status: "pending" }] }, { status: "running" })], {
      completed: false,
      succeeded: false,
      status: "running",
    });
    const p = projectTasks({ rows: [], liveTurn: live });
    expect([p.tasks[0].status, p.activeCount]).toEqual(["active", 1]);
  });

  it("reads a live turn again as its tools grow", () => {
    const live = turn([tool("update_plan", { plan: [{ step: "Go", status: "in_progress" }] }, { status: "running" })], {
      completed: false,
      succeeded: false,
      status: "running",
    });
    const done = agent(
      turn([tool("update_plan", { explanation: "Earlier", plan: [{ step: "Draft", status: "completed" }] })]),
    );
    const before = projectTasks({ rows: [done], liveTurn: live });
    live.tools.push(tool("write_file", { path: "reports/plan.md" }, { status: "running" }));
    const after = projectTasks({ rows: [done], liveTurn: live });
    expect(before.tasks.map((t) => [t.title, t.artifacts])).toEqual([
      ["Earlier", []],
      ["Go", []],
    ]);
    expect(after.tasks.map((t) => [t.title, t.artifacts])).toEqual([
      ["Earlier", []],
      ["Go", ["reports/plan.md"]],
    ]);
  });
});

describe("thread texts", () => {
  it.each([
    [{ status: "running", running: true, startedAtMs: 1, live: true }, "Running"],
    [{ status: "running", running: true, startedAtMs: 1, live: false }, "Status unavailable"],
    [{ status: "queued", queued: true }, "Queued next"],
    [{ status: "stopped" }, "Stopped"],
    [{ status: "weird" }, "Status unavailable"],
  ])("%o", (t, label) => expect(threadStatusLabel(t)).toBe(label));

  it.each([
    [{ status: "done", startedAtMs: 0, finishedAtMs: 59_000 }, "59s"],
    [{ status: "done", startedAtMs: 0, finishedAtMs: 61_000 }, "1m 1s"],
    [{ status: "done", startedAtMs: 0, finishedAtMs: 3_723_000 }, "1h 2m 3s"],
    [{ status: "running", running: true, live: true, startedAtMs: 1000 }, "9s"],
    [{ status: "queued", queued: true, startedAtMs: 0, finishedAtMs: 5000 }, null],
  ])("elapsed %o", (t, text) => expect(threadElapsed(t, 10_000)).toBe(text));

  it.each([
    ["Done", "completed"],
    ["timeout", "failed"],
    ["processing", "active"],
    ["closed", "closed"],
    ["new", "planned"],
  ])("status word %s", (w, s) => expect(statusWord(w)).toBe(s));
});
