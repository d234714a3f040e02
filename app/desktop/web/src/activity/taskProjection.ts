// The task projection of a conversation: task cards built from the turns'
// task_operator and update_plan calls and artifacts, merged by task id or
// title, with their subtasks, status and summary; and the agent thread texts.
import type { ToolEntry, TranscriptRow, TurnView } from "../transcript/types";
import { artifactCategory, pathsNamedBy } from "./artifacts";

export type TaskStatus = "active" | "completed" | "closed" | "failed" | "waiting" | "planned";

export interface Subtask {
  key: string;
  title: string;
  summary: string;
  status: TaskStatus;
  target?: string;
  name?: string;
  writeScope?: string;
  live: boolean;
  sequence: number;
}

export interface TaskCard {
  id: string;
  sequence: number;
  title: string;
  summary: string;
  status: TaskStatus;
  target?: string;
  participants: string[];
  subtasks: Subtask[];
  keys: string[];
  artifacts: string[];
  responseId?: string;
  time: string;
  duration?: string;
  live: boolean;
  finished: boolean;
  succeeded: boolean;
  lifecycle?: "planned" | "closed";
}

export interface Projection {
  tasks: TaskCard[];
  activeCount: number;
  completedCount: number;
  totalCount: number;
}

type Args = Record<string, unknown>;

// Only the task tools' arguments are read here; the others name nothing but paths.
function readArgs(tool: ToolEntry): Args | null {
  try {
    const v = JSON.parse(tool.arguments || "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Args) : null;
  } catch {
    return null;
  }
}

const isTaskTool = (t: ToolEntry) => t.name === "task_operator" || t.name === "update_plan";

const str = (v: unknown): string => (typeof v === "string" ? v.trim() : "");
const first = (a: Args | null, ...keys: string[]) => {
  for (const k of keys) {
    const v = str(a?.[k]);
    if (v) return v;
  }
  return "";
};
const clip = (t: string, n: number) => (t.length > n ? t.slice(0, n) : t);
const collapse = (t: string) => t.replace(/\s+/g, " ").trim();
// The part after the last "/" once trailing slashes are dropped; by index, as
// the merge asks it for every subtask it compares.
const lastSegment = (t: string) => {
  let end = t.length;
  while (end > 0 && t.charCodeAt(end - 1) === 47) end -= 1;
  return t.slice(t.lastIndexOf("/", end - 1) + 1, end);
};

const toolFailed = (t: ToolEntry) => Boolean(t.isError) || t.status === "failed" || t.status === "error";
const toolRunning = (t: ToolEntry) => ["running", "pending", "started", "streaming", "in_progress"].includes(t.status);
const toolSucceeded = (t: ToolEntry) => !toolFailed(t) && !toolRunning(t);
const resultText = (t: ToolEntry) => `${t.resultText ?? ""}${t.detail ? `\n${t.detail}` : ""}`;

const BACKGROUND = /(?:^|\n)Background session: (\{.*\})/;

export interface BackgroundSessionRecord {
  sessionId: string;
  title: string;
  // As the tool reported it ("running" when it started).
  status: string;
}

// The background sessions a turn started; with `any`, only whether there is one.
function backgroundOf(turn: TurnView, any: boolean): BackgroundSessionRecord[] | null {
  const out: BackgroundSessionRecord[] = [];
  for (const t of turn.tools) {
    if (t.name !== "task_operator" || !toolSucceeded(t)) continue;
    const m = BACKGROUND.exec(t.resultText ?? "");
    if (!m) continue;
    try {
      const v = JSON.parse(m[1]);
      if (typeof v?.sessionId === "string" && !out.some((o) => o.sessionId === v.sessionId)) {
        out.push({
          sessionId: v.sessionId,
          title: typeof v.title === "string" ? v.title : "",
          status: typeof v.status === "string" ? v.status : "",
        });
      }
    } catch {
      // not a background session line
    }
    if (any && out.length) break;
  }
  return out.length || !any ? out : null;
}

export function backgroundSessions(turn: TurnView): BackgroundSessionRecord[] {
  return backgroundOf(turn, false) ?? [];
}

const APPROVAL_START = /^(done|finished|complete|completed|approved|accepted|ship it|looks good|lgtm)\b/;
const APPROVAL_WORDS = /\b(done|finished|complete|completed|approved|accepted)\b/;
const APPROVAL_OBJECT =
  /\b(this|it|the work|the task|the issue)(?:\s+is|'s|\s+was)?\s+(done|finished|complete|completed|approved|accepted)\b/;

export function isApproval(text: string): boolean {
  const t = collapse(text)
    .toLowerCase()
    .replace(/[?\uFF1F]/g, "");
  if (APPROVAL_START.test(t)) return true;
  if (/^yes\b/.test(t) && APPROVAL_WORDS.test(t.slice(3))) return true;
  return APPROVAL_OBJECT.test(t);
}

const ID_LINE = /(?:^|\n|;)\s*(?:- )?(?:task id|id)\s*:\s*`([^`]+)`/i;
const PARENT_LINE = /(?:^|\n|;)\s*(?:- )?[^\n;]*parent[^\n;:]*:\s*`([^`]+)`/i;

interface TurnFacts {
  taskId: string;
  parentTaskId: string;
  title: string;
  hasPlans: boolean;
  target: string;
  participants: string[];
  lifecycle?: "planned" | "closed";
}

function participantsOf(a: Args | null): string[] {
  for (const k of ["involvedParticipants", "involved_participants", "assignees", "participants"]) {
    const v = a?.[k];
    if (!Array.isArray(v)) continue;
    return v
      .map((p) =>
        typeof p === "string"
          ? p.trim()
          : str((p as Args)?.name) || str((p as Args)?.displayName) || str((p as Args)?.label),
      )
      .filter(Boolean);
  }
  return [];
}

// `args` holds the task tools' arguments by the tool's index.
function turnFacts(turn: TurnView, args: ReadonlyArray<Args | null>): TurnFacts {
  // The task tools' facts, the task_operator calls read before the update_plan ones.
  let taskId = "";
  let parentTaskId = "";
  let opTitle = "";
  let planTitle = "";
  let opTarget = "";
  let planTarget = "";
  let opParticipants: string[] = [];
  let planParticipants: string[] = [];
  let firstOp: ToolEntry | null = null;
  let firstPlan: Args | null | undefined;
  let hasPlans = false;
  let lifecycle: TurnFacts["lifecycle"];
  turn.tools.forEach((t, i) => {
    const op = t.name === "task_operator";
    if (!op && t.name !== "update_plan") return;
    const a = args[i];
    if (op) {
      if (!firstOp) {
        firstOp = t;
        taskId = ID_LINE.exec(t.resultText ?? "")?.[1]?.trim() || first(a, "taskId", "task_id", "target");
      }
      if (!parentTaskId)
        parentTaskId =
          first(a, "parentTaskId", "parent_task_id") || PARENT_LINE.exec(t.resultText ?? "")?.[1]?.trim() || "";
      opTitle ||= first(a, "taskTitle", "task_title");
      opTarget ||= first(
        a,
        "taskTarget",
        "task_target",
        "targetAudience",
        "target_audience",
        "targetGroup",
        "target_group",
        "targetUser",
        "target_user",
      );
      if (opParticipants.length === 0) opParticipants = participantsOf(a);
      if (str(a?.action) !== "search") hasPlans = true;
      if (toolSucceeded(t)) {
        const action = str(a?.action);
        if (action === "create") lifecycle = "planned";
        if (action === "close") lifecycle = "closed";
      }
    } else {
      if (firstPlan === undefined) firstPlan = a;
      hasPlans = true;
      planTitle ||= first(a, "taskTitle", "task_title");
      planTarget ||= first(
        a,
        "taskTarget",
        "task_target",
        "targetAudience",
        "target_audience",
        "targetGroup",
        "target_group",
        "targetUser",
        "target_user",
      );
      if (planParticipants.length === 0) planParticipants = participantsOf(a);
    }
  });
  let title = clip(opTitle || planTitle, 96);
  if (!title && !firstOp && firstPlan !== undefined) {
    const a = firstPlan;
    const steps = Array.isArray(a?.plan) ? (a!.plan as Args[]) : [];
    title = clip(
      str(a?.explanation) || str(steps.find((s) => s?.status === "in_progress")?.step) || str(steps[0]?.step),
      96,
    );
  }
  const participants = opParticipants.length ? opParticipants : planParticipants;
  return { taskId, parentTaskId, title, hasPlans, target: opTarget || planTarget, participants, lifecycle };
}

const FOUND_TARGET = /(?:task agent \S+|task completed|task failed|message sent to|task agent closed)\s*:\s*(\S+)/i;

interface ToolReading {
  name: string;
  // Finished without error: it clears the failure subtasks of its name.
  clean: boolean;
  parentTaskId?: string;
  subs: Subtask[];
}

interface TurnReading {
  facts: TurnFacts;
  artifacts: string[];
  background: boolean;
  tools: ToolReading[];
}

// Finished turns do not change: all that is read from one is kept under the
// turn, and each tool's arguments are parsed once for it.
// Same for every window: a memo of finished turn records, which are never changed.
const readingOfTurn = new WeakMap<TurnView, TurnReading>();

function readTurn(turn: TurnView, live: boolean): TurnReading {
  const background = backgroundOf(turn, true) !== null;
  const args = turn.tools.map((t) => (isTaskTool(t) ? readArgs(t) : null));
  const facts = turnFacts(turn, args);
  if (background) return { facts, artifacts: [], background, tools: [] };
  const artifacts: string[] = [];
  const tools: ToolReading[] = [];
  turn.tools.forEach((t, i) => {
    for (const { path, artifact } of pathsNamedBy(t))
      if (artifactCategory(path, t.name, artifact) === "artifact") artifacts.push(path);
    const { parentTaskId, subs } = subtasksOf(t, args[i], live);
    tools.push({ name: t.name, clean: toolSucceeded(t), parentTaskId, subs });
  });
  return { facts, artifacts, background, tools };
}

function turnReading(turn: TurnView, live: boolean): TurnReading {
  // The live turn is read afresh each time: its tools are still changing.
  if (live) return readTurn(turn, true);
  let known = readingOfTurn.get(turn);
  if (!known) {
    known = readTurn(turn, false);
    readingOfTurn.set(turn, known);
  }
  return known;
}

// Every subtask has one shape (its sequence is set where it is attached).
function subtask(
  key: string,
  title: string,
  status: TaskStatus,
  live: boolean,
  summary = "",
  name?: string,
  target?: string,
  writeScope?: string,
): Subtask {
  return { key, title, summary, status, target, name, writeScope, live, sequence: 0 };
}

const NONE: { parentTaskId?: string; subs: Subtask[] } = { subs: [] };

// A tool's subtasks and the parent task they name.
function subtasksOf(
  tool: ToolEntry,
  args: Args | null,
  entryLive: boolean,
): { parentTaskId?: string; subs: Subtask[] } {
  const failed = toolFailed(tool);
  const running = toolRunning(tool);
  if (tool.name === "update_plan") {
    const steps = Array.isArray(args?.plan) ? (args!.plan as Args[]) : [];
    const explanation = str(args?.explanation);
    const subs: Subtask[] = [];
    for (const s of steps) {
      const step = str(s?.step);
      if (step)
        subs.push(
          subtask(
            `plan:${step}`,
            step,
            s.status === "completed" ? "completed" : s.status === "in_progress" ? "active" : "planned",
            running,
            explanation,
            step,
          ),
        );
    }
    return { subs };
  }
  const failure = () => ({
    subs: [
      subtask(
        `failure:${tool.name}`,
        `${tool.name || "Tool"} failed`,
        "failed",
        running,
        clip(str(tool.resultText) || str(tool.detail) || str(tool.liveOutput) || "Tool failed", 180),
        `failure:${tool.name}`,
      ),
    ],
  });
  if (tool.name !== "task_operator" || !args) return failed ? failure() : NONE;
  const action = str(args.action);
  const parentTaskId = first(args, "parentTaskId", "parent_task_id");
  const result = resultText(tool);
  const lower = result.toLowerCase();
  if ((action === "create" || action === "close") && parentTaskId) {
    const title = clip(first(args, "taskTitle", "task_title", "taskId", "task_id"), 96);
    const want = str(args.status).toLowerCase();
    const status: TaskStatus =
      action === "close"
        ? "closed"
        : failed
          ? "failed"
          : running
            ? "active"
            : want === "closed"
              ? "closed"
              : want === "completed" || want === "done"
                ? "completed"
                : want === "failed" || want === "error"
                  ? "failed"
                  : "planned";
    return { parentTaskId, subs: [subtask(`task:${title}`, title, status, running, str(args.summary), title)] };
  }
  if (action === "manifest") {
    const tasks = Array.isArray(args.tasks) ? (args.tasks as Args[]) : [];
    const subs = tasks.map((t) => {
      const title = str(t?.title) || str(t?.taskId);
      return subtask(
        `task:${str(t?.taskId) || title}`,
        title,
        "planned",
        false,
        str(t?.summary),
        title,
        str(t?.taskId) || undefined,
        str(t?.writeScope) || undefined,
      );
    });
    return { subs };
  }
  const found = FOUND_TARGET.exec(result)?.[1];
  if (action === "spawn") {
    const name = str(args.taskName);
    const target = str(args.target) || found || (name ? `/root/${name}` : "");
    if (!name && !target) return failed ? failure() : NONE;
    const status: TaskStatus =
      failed || /task failed|failed|error/.test(lower) ? "failed" : entryLive && running ? "active" : "completed";
    return {
      parentTaskId: parentTaskId || undefined,
      subs: [subtask(`target:${target}`, name || lastSegment(target) || "Task", status, running, "", name, target)],
    };
  }
  const target = str(args.target) || found || "";
  if (target) {
    const status: TaskStatus | null =
      failed || lower.includes("task failed")
        ? "failed"
        : lower.includes("task completed")
          ? "completed"
          : action === "close" || lower.includes("task agent closed")
            ? "closed"
            : running
              ? "active"
              : null;
    if (status)
      return {
        parentTaskId: parentTaskId || undefined,
        subs: [subtask(`target:${target}`, lastSegment(target), status, running, "", lastSegment(target), target)],
      };
    return NONE;
  }
  return failed ? failure() : NONE;
}

function sameSubtask(a: Subtask, b: Subtask): boolean {
  if (a.target && b.target && a.target === b.target) return true;
  const an = a.name ?? "";
  const bn = b.name ?? "";
  if (an && bn && an === bn) return true;
  return (!!a.target && lastSegment(a.target) === bn && !!bn) || (!!b.target && lastSegment(b.target) === an && !!an);
}

function attach(task: TaskCard, sub: Subtask) {
  const at = task.subtasks.findIndex((s) => sameSubtask(s, sub));
  if (at < 0) {
    task.subtasks.push(sub);
    return;
  }
  const old = task.subtasks[at];
  task.subtasks[at] = {
    ...sub,
    title: old.title || sub.title,
    summary: sub.summary || old.summary,
    writeScope: sub.writeScope ?? old.writeScope,
    live: old.live || sub.live,
    sequence: Math.min(old.sequence, sub.sequence),
  };
  if (!sub.title) task.subtasks[at].title = old.title;
}

const SUBTASK_KIND_LABEL: Array<[TaskStatus[], string]> = [
  [["active"], "active"],
  [["failed"], "failed"],
  [["planned"], "planned"],
  [["completed", "closed"], "completed"],
];

function plural(n: number, word: string) {
  return `${n} ${word} subtask${n === 1 ? "" : "s"}`;
}

export function durationText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, "0")}s`;
}

function titleFromArtifact(path: string): string {
  const name = lastSegment(path)
    .replace(/\.[^.]+$/, "")
    .replace(/[-_]+/g, " ")
    .trim();
  return name.replace(/\b\w/g, (c) => c.toUpperCase());
}

function stripMentions(text: string): string {
  return text.replace(/^(\s*@\S+)+\s*/, "").trim();
}

export interface ProjectionInput {
  rows: readonly TranscriptRow[];
  liveTurn?: TurnView | null;
  isViewerRow?: (row: TranscriptRow) => boolean;
}

export function projectTasks({ rows, liveTurn, isViewerRow = (r) => r.role === "user" }: ProjectionInput): Projection {
  const approvals: number[] = [];
  rows.forEach((r, i) => {
    if (isViewerRow(r) && isApproval(r.text)) approvals.push(i);
  });
  const entries: Array<{
    turn: TurnView;
    sequence: number;
    responseId?: string;
    time: string;
    live: boolean;
    row?: TranscriptRow;
  }> = [];
  rows.forEach((row, i) => {
    if (row.turn)
      entries.push({
        turn: row.turn,
        sequence: i,
        responseId: row.id ?? row.turn.id,
        time: row.time,
        live: false,
        row,
      });
  });
  if (liveTurn && !liveTurn.completed)
    entries.push({ turn: liveTurn, sequence: rows.length, responseId: liveTurn.id, time: "", live: true });

  const tasks: TaskCard[] = [];
  const byKey = new Map<string, TaskCard>();
  // Which task holds a subtask of a target or name, and which hold a tool's failure.
  // by target, by the target's last segment, by name
  const byTarget = new Map<string, TaskCard>();
  const byTargetEnd = new Map<string, TaskCard>();
  const byName = new Map<string, TaskCard>();
  const failures = new Map<string, Set<TaskCard>>();
  const holderOf = (sub: Subtask) =>
    (sub.target ? (byTarget.get(sub.target) ?? byName.get(lastSegment(sub.target))) : undefined) ??
    (sub.name ? (byName.get(sub.name) ?? byTargetEnd.get(sub.name)) : undefined);
  const remember = (task: TaskCard, sub: Subtask) => {
    if (sub.target) {
      byTarget.set(sub.target, task);
      byTargetEnd.set(lastSegment(sub.target), task);
    }
    if (sub.name) byName.set(sub.name, task);
    if (sub.key.startsWith("failure:")) {
      const name = sub.key.slice("failure:".length);
      if (!failures.has(name)) failures.set(name, new Set());
      failures.get(name)!.add(task);
    }
  };
  let toolSequence = 0;
  for (const entry of entries) {
    const { turn } = entry;
    const reading = turnReading(turn, entry.live);
    if (reading.background) {
      toolSequence += turn.tools.length;
      continue;
    }
    const { facts, artifacts } = reading;
    let entryTask: TaskCard | null = null;
    const opens = artifacts.length > 0 || (!facts.parentTaskId && (facts.title !== "" || facts.hasPlans));
    if (opens) {
      const keys = [
        facts.taskId ? `task-id:${facts.taskId}` : "",
        facts.title ? `task-title:${collapse(facts.title).toLowerCase()}` : "",
      ].filter(Boolean);
      const status = turn.status === "failed" ? "Failed " : turn.status === "cancelled" ? "Stopped " : "";
      const time = entry.time || "";
      const card: TaskCard = {
        id: `task:${entry.responseId ?? entry.sequence}`,
        sequence: entry.sequence,
        title:
          facts.title ||
          clip(stripMentions(turn.prompt || turn.sourceMessage?.text || ""), 96) ||
          (artifacts[0] ? titleFromArtifact(artifacts[0]) : "") ||
          (turn.assistantText.split("\n")[0] ?? "").replace(/^#+\s*/, "").trim() ||
          (turn.message && turn.message.toLowerCase() !== "response complete" ? turn.message : "") ||
          "Task",
        summary: clip(turn.message || turn.assistantText, 180),
        status: "planned",
        target: facts.target || undefined,
        participants: facts.participants,
        subtasks: [],
        keys,
        artifacts,
        responseId: entry.responseId,
        time: time ? `${status}${time}` : status.trim(),
        duration:
          turn.startedAtMs && turn.completedAtMs ? durationText(turn.completedAtMs - turn.startedAtMs) : undefined,
        live: entry.live,
        finished: turn.completed,
        succeeded: turn.succeeded,
        lifecycle: facts.lifecycle,
      };
      let earlier: TaskCard | undefined;
      for (const k of keys) if ((earlier = byKey.get(k))) break;
      if (earlier) {
        earlier.finished = earlier.finished && card.finished;
        if (earlier.finished && card.finished) earlier.succeeded = card.succeeded;
        earlier.keys = [...new Set([...earlier.keys, ...card.keys])];
        earlier.artifacts = [...new Set([...earlier.artifacts, ...card.artifacts])];
        earlier.participants = [...new Set([...earlier.participants, ...card.participants])];
        earlier.lifecycle = card.lifecycle ?? earlier.lifecycle;
        earlier.target = card.target ?? earlier.target;
        earlier.live = earlier.live || card.live;
        entryTask = earlier;
      } else {
        tasks.push(card);
        entryTask = card;
      }
      for (const k of entryTask.keys) byKey.set(k, entryTask);
    }
    for (const tool of reading.tools) {
      toolSequence += 1;
      if (tool.clean && failures.has(tool.name)) {
        for (const t of failures.get(tool.name)!)
          t.subtasks = t.subtasks.filter((s) => s.key !== `failure:${tool.name}`);
        failures.delete(tool.name);
      }
      const { parentTaskId } = tool;
      for (const cached of tool.subs) {
        const subtask: Subtask = {
          key: cached.key,
          title: cached.title,
          summary: cached.summary,
          status: cached.status,
          target: cached.target,
          name: cached.name,
          writeScope: cached.writeScope,
          live: cached.live,
          sequence: toolSequence,
        };
        const holder =
          (parentTaskId ? byKey.get(`task-id:${parentTaskId}`) : undefined) ?? holderOf(subtask) ?? entryTask;
        if (!holder) continue;
        attach(holder, subtask);
        remember(holder, subtask);
        entryTask = holder;
      }
    }
  }

  const lastApproval = approvals.length ? approvals[approvals.length - 1] : -1;
  for (const t of tasks) {
    const approved = lastApproval > t.sequence;
    const subs = t.subtasks;
    const count: Record<TaskStatus, number> = { active: 0, completed: 0, closed: 0, failed: 0, waiting: 0, planned: 0 };
    for (const s of subs) count[s.status] += 1;
    const n = subs.length;
    let status: TaskStatus;
    if (t.lifecycle === "closed") status = "closed";
    else if ((t.live && !t.finished) || count.active) status = "active";
    else if (count.planned) status = "planned";
    else if (count.failed) status = "active";
    else if (n > 0 && count.closed === n) status = approved ? "closed" : "waiting";
    else if ((n > 0 && count.completed + count.closed === n) || (n === 0 && t.finished && t.succeeded))
      status = approved ? "completed" : "waiting";
    else status = "active";
    t.status = status;
    if (status === "waiting") {
      t.summary = "Awaiting human input.";
      t.time = t.time.replace(/^(Failed|Stopped) /, "Last activity ");
    } else if (n === 0) t.summary = t.summary || "Task is running.";
    else {
      const kind = SUBTASK_KIND_LABEL.find(([statuses]) => statuses.some((x) => count[x] > 0));
      if (kind) {
        const k = kind[0].reduce((sum, x) => sum + count[x], 0);
        t.summary = plural(k, kind[1]) + (k < n ? ` of ${n}` : "");
      } else t.summary = `${n} subtask${n === 1 ? "" : "s"}`;
    }
  }
  tasks.sort((a, b) => a.sequence - b.sequence);
  return {
    tasks,
    activeCount: tasks.filter((t) => t.status === "active").length,
    completedCount: tasks.filter((t) => t.status === "completed").length,
    totalCount: tasks.length,
  };
}

export const TASK_LABELS: Record<TaskStatus, string> = {
  active: "Active",
  completed: "Done",
  closed: "Closed",
  failed: "Failed",
  waiting: "Needs input",
  planned: "Planned",
};

export function statusWord(word: string): TaskStatus {
  const w = word.trim().toLowerCase();
  if (["complete", "completed", "done"].includes(w)) return "completed";
  if (w === "closed") return "closed";
  if (["failed", "cancelled", "timeout"].includes(w)) return "failed";
  if (["processing", "active", "running"].includes(w)) return "active";
  return "planned";
}

export interface ThreadSnapshot {
  status: string;
  running?: boolean;
  queued?: boolean;
  live?: boolean;
  startedAtMs?: number | null;
  finishedAtMs?: number | null;
}

export function threadStatusLabel(t: ThreadSnapshot): string {
  if (t.running && t.startedAtMs) return t.live ? "Running" : "Status unavailable";
  if (t.queued) return "Queued next";
  if (t.status === "done") return "Done";
  if (t.status === "failed") return "Failed";
  if (t.status === "stopped") return "Stopped";
  return "Status unavailable";
}

export function threadElapsed(t: ThreadSnapshot, nowMs: number): string | null {
  if (t.queued && !t.live) return null;
  const start = t.startedAtMs;
  const end = t.running && t.live ? nowMs : t.finishedAtMs;
  if (typeof start !== "number" || typeof end !== "number" || !Number.isFinite(start) || end < start) return null;
  const s = Math.floor((end - start) / 1000);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m ${s % 60}s`;
}
