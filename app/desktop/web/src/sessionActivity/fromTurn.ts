// The activity records of a finished turn, their publication, and the
// views of a conversation's activity.
import type { SessionActivityStore } from "./store";
import { changedFiles } from "../activity/artifacts";
import { turnViewOf, type TurnSnapshot } from "../turns/snapshots";
import type { ArtifactActivity, Json, SessionActivityState, TaskActivity } from "./records";

export interface TurnTool {
  name: string;
  arguments?: unknown;
  resultText?: string | null;
  isError?: boolean;
}

export interface ChangedFile {
  artifactId: string;
  path: string;
  status: "new" | "modified" | "deleted" | string;
}

export interface FinishedTurn {
  id: string;
  assistantText?: string | null;
  completedAtMs?: number | null;
  tools: TurnTool[];
  changedFiles?: ChangedFile[];
}

/** A run's last snapshot as a finished turn, with the files its write-like tools changed. */
export function finishedTurnOf(snapshot: TurnSnapshot): FinishedTurn {
  const view = turnViewOf(snapshot);
  return {
    id: view.id,
    assistantText: snapshot.assistantText ?? null,
    completedAtMs: snapshot.completedAtMs ?? null,
    tools: (snapshot.tools ?? []) as never,
    changedFiles: changedFiles(view),
  };
}

export interface Profile {
  displayName?: string | null;
  avatarUrl?: string | null;
  role?: string | null;
}

function argumentsObject(v: unknown): Json {
  if (v && typeof v === "object" && !Array.isArray(v)) return v as Json;
  if (typeof v === "string") {
    try {
      const parsed = JSON.parse(v);
      return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
    } catch {
      return {};
    }
  }
  return {};
}

const first = (args: Json, keys: string[]) => {
  for (const k of keys) {
    const v = args[k];
    if (typeof v === "string" && v.trim()) return v.trim();
  }
  return null;
};

export function titleFromResult(result: string): string | null {
  const bold = /\b(?:created|opened|updated|closed)\s+(?:the\s+)?(?:test\s+task|task)\s*:?\s*\*\*([^*]+)\*\*/i.exec(
    result,
  );
  if (bold) return bold[1].trim() || null;
  const line = /\b(?:created|opened|updated|closed)\s+(?:the\s+)?(?:test\s+task|task)\s*:?\s*([^\n.]+)/i.exec(result);
  return line ? line[1].trim() || null : null;
}

export function taskIdFromResult(result: string): string | null {
  const m = /(?:^|\n|;)\s*(?:-\s*)?(?:Task ID|ID):\s*`([^`]+)`/i.exec(result);
  return m ? m[1].trim() || null : null;
}

export const slugTaskId = (title: string) =>
  title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "_")
    .replace(/^_+|_+$/g, "") || "task";

const DOCUMENT = new Set(["md", "markdown", "txt", "pdf", "docx"]);
const CODE = new Set(["ts", "tsx", "js", "jsx", "rs", "py", "go", "css", "html"]);

export function artifactKind(id: string): "document" | "code" | "file" {
  const name = id.split("/").pop() ?? id;
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
  return DOCUMENT.has(ext) ? "document" : CODE.has(ext) ? "code" : "file";
}

export function turnActivityRecords(args: {
  accountId: string;
  sessionId: string;
  participantAccountIds: string[];
  profiles: Record<string, Profile>;
  turn: FinishedTurn;
  now?: number;
}) {
  const ids = [args.accountId, ...args.participantAccountIds.map((x) => x.trim())].filter(
    (x, i, l) => x && l.indexOf(x) === i,
  );
  const participants = ids.map((accountId) => {
    const p = args.profiles[accountId] ?? {};
    const out: Json = { accountId, displayName: p.displayName || accountId };
    if (p.avatarUrl) out.avatarUrl = p.avatarUrl;
    if (p.role) out.role = p.role;
    return out;
  });
  const at = new Date(args.turn.completedAtMs ?? args.now ?? Date.now()).toISOString();
  const tasks: Json[] = [];
  for (const tool of args.turn.tools) {
    if (tool.name.trim().toLowerCase() !== "task_operator" || tool.isError) continue;
    const a = argumentsObject(tool.arguments);
    const action = typeof a.action === "string" ? a.action.toLowerCase() : "";
    if (action !== "create" && action !== "close") continue;
    const result = tool.resultText ?? "";
    const title = first(a, ["taskTitle", "task_title", "title", "task", "name"]) ?? titleFromResult(result);
    const taskId =
      first(a, ["taskId", "task_id", "id"]) ?? taskIdFromResult(result) ?? (title ? slugTaskId(title) : null);
    if (!title || !taskId) continue;
    tasks.push({
      sessionId: args.sessionId,
      taskId,
      title,
      summary: first(a, ["summary"]) ?? args.turn.assistantText ?? null,
      status: action === "close" ? "closed" : "active",
      createdByAccountId: args.accountId,
      targetAccountId: args.accountId,
      participantAccountIds: ids,
      participants,
      artifactIds: [],
      responseMessageId: args.turn.id,
      clientUpdatedAt: at,
    });
  }
  const artifacts: Json[] = (args.turn.changedFiles ?? []).map((f) => ({
    sessionId: args.sessionId,
    artifactId: f.artifactId,
    path: f.path,
    name: f.artifactId.split("/").pop() || f.artifactId,
    kind: artifactKind(f.artifactId),
    category: "artifact",
    summary: `Changed ${f.status} file`,
    createdByAccountId: args.accountId,
    participantAccountIds: ids,
    sourceMessageId: args.turn.id,
    attachmentId: null,
    contentType: null,
    sizeBytes: null,
    clientUpdatedAt: at,
  }));
  return { tasks, artifacts };
}

// Posts all records at once through the store, which merges whatever the
// cloud returned; a failure never fails the turn.
export async function publishTurnActivity(
  store: Pick<SessionActivityStore, "publishTask" | "publishArtifact">,
  token: string,
  records: { tasks: Json[]; artifacts: Json[] },
): Promise<void> {
  if (records.tasks.length + records.artifacts.length === 0) return;
  const results = await Promise.allSettled([
    ...records.tasks.map((t) => store.publishTask(t, token)),
    ...records.artifacts.map((a) => store.publishArtifact(a, token)),
  ]);
  if (results.some((r) => r.status === "rejected")) console.warn("[cloud-session-activity] publish failed");
}

const ms = (iso: string) => {
  const n = Date.parse(iso);
  return Number.isFinite(n) ? n : 0;
};

export function taskEntries(state: SessionActivityState, sessionId: string) {
  return (state.tasksBySessionId[sessionId] ?? []).map((task: TaskActivity) => {
    const status = task.status.toLowerCase();
    const initiator = task.participants.find((p) => p.accountId === task.createdByAccountId);
    return {
      id: `cloud-task:${sessionId}:${task.taskId}`,
      status: status === "complete" || status === "completed" ? "complete" : status || "active",
      initiator: initiator
        ? {
            id: `cloud:${initiator.accountId}`,
            name: initiator.displayName ?? initiator.accountId,
            kind: initiator.kind,
            role: initiator.role,
          }
        : { id: task.createdByAccountId, name: task.createdByAccountId, kind: "human", role: "person" },
      target: {
        id: `task:${task.taskId}`,
        name: task.title,
        kind: "agent",
        role: "external-agent",
        avatarKey: task.targetAccountId ?? task.createdByAccountId,
      },
      participants: task.participants.map((p) => ({
        id: `cloud:${p.accountId}`,
        name: p.displayName ?? p.accountId,
        kind: p.kind,
        role: p.role,
      })),
      createdAtMs: ms(task.createdAt),
      updatedAtMs: ms(task.updatedAt),
      sourceRequestId: task.taskId,
      contextPolicy: "cloud-session-activity",
      error: null,
    };
  });
}

export function visibleTaskRecords(state: SessionActivityState, sessionId: string) {
  return (state.tasksBySessionId[sessionId] ?? []).map((task) => {
    const s = task.status.toLowerCase();
    return {
      taskId: task.taskId,
      parentTaskId: null,
      title: task.title,
      summary: task.summary,
      status:
        s === "closed" || s === "complete" || s === "completed"
          ? "closed"
          : s === "failed" || s === "cancelled"
            ? s
            : "open",
      involvedParticipants: [...new Set(task.participants.map((p) => p.displayName ?? p.accountId))],
    };
  });
}

export function artifactItems(state: SessionActivityState, sessionId: string, timeLabel: (iso: string) => string) {
  return (state.artifactsBySessionId[sessionId] ?? []).map((a: ArtifactActivity) => ({
    id: a.artifactId,
    path: a.path,
    name: a.name,
    kind: a.kind === "code" || a.kind === "document" ? a.kind : "file",
    category: a.category === "related" || a.category === "memory" ? a.category : "artifact",
    summary: a.summary ?? `Cloud artifact from ${a.createdByAccountId}`,
    timeLabel: timeLabel(a.updatedAt),
  }));
}
