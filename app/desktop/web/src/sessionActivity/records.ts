// The activity of cloud sessions: the tasks the agent opened or closed and
// the files it changed, normalised, merged per session and turned into the
// views of a conversation.

export type Json = Record<string, unknown>;

export interface ActivityParticipant {
  accountId: string;
  displayName: string | null;
  kind: string;
  role: string;
  avatarKey: string | null;
  avatarUrl: string | null;
}

export interface TaskActivity {
  taskActivityId: string;
  sessionId: string;
  taskId: string;
  title: string;
  summary: string | null;
  status: string;
  createdByAccountId: string;
  targetAccountId: string | null;
  participants: ActivityParticipant[];
  artifactIds: string[];
  responseMessageId: string | null;
  createdAt: string;
  updatedAt: string;
  archivedAt: string | null;
}

export interface ArtifactActivity {
  artifactActivityId: string;
  sessionId: string;
  artifactId: string;
  path: string;
  name: string;
  kind: string;
  category: string;
  summary: string | null;
  createdByAccountId: string;
  sourceMessageId: string | null;
  attachmentId: string | null;
  contentType: string | null;
  sizeBytes: number | null;
  createdAt: string;
  updatedAt: string;
  archivedAt: string | null;
}

export interface SessionActivityState {
  tasksBySessionId: Record<string, TaskActivity[]>;
  artifactsBySessionId: Record<string, ArtifactActivity[]>;
}

export const emptyActivity = (): SessionActivityState => ({ tasksBySessionId: {}, artifactsBySessionId: {} });

const t = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v.trim() : null);

function participant(v: unknown): ActivityParticipant | null {
  if (!v || typeof v !== "object") return null;
  const p = v as Json;
  const accountId = t(p.accountId) ?? t(p.id);
  if (!accountId) return null;
  return {
    accountId,
    displayName: t(p.displayName) ?? t(p.name),
    kind: t(p.kind) ?? "human",
    role: t(p.role) ?? "person",
    avatarKey: t(p.avatarKey),
    avatarUrl: t(p.avatarUrl) ?? t(p.profileImageUrl),
  };
}

export function readTask(v: unknown): TaskActivity | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Json;
  const sessionId = t(r.sessionId);
  const taskId = t(r.taskId);
  const title = t(r.title);
  const createdByAccountId = t(r.createdByAccountId);
  const updatedAt = t(r.updatedAt);
  if (!sessionId || !taskId || !title || !createdByAccountId || !updatedAt) return null;
  return {
    taskActivityId: t(r.taskActivityId) ?? `cloud-task:${sessionId}:${taskId}`,
    sessionId,
    taskId,
    title,
    summary: t(r.summary),
    status: t(r.status) ?? "active",
    createdByAccountId,
    targetAccountId: t(r.targetAccountId),
    participants: Array.isArray(r.participants)
      ? r.participants.map(participant).filter((p): p is ActivityParticipant => p !== null)
      : [],
    artifactIds: Array.isArray(r.artifactIds) ? r.artifactIds.map(t).filter((x): x is string => x !== null) : [],
    responseMessageId: t(r.responseMessageId),
    createdAt: t(r.createdAt) ?? updatedAt,
    updatedAt,
    archivedAt: t(r.archivedAt),
  };
}

export function readArtifact(v: unknown): ArtifactActivity | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Json;
  const sessionId = t(r.sessionId);
  const artifactId = t(r.artifactId);
  const createdByAccountId = t(r.createdByAccountId);
  const updatedAt = t(r.updatedAt);
  if (!sessionId || !artifactId || !createdByAccountId || !updatedAt) return null;
  const path = t(r.path) ?? artifactId;
  return {
    artifactActivityId: t(r.artifactActivityId) ?? `cloud-artifact:${sessionId}:${artifactId}`,
    sessionId,
    artifactId,
    path,
    name: t(r.name) ?? (path.split("/").filter(Boolean).pop() || artifactId),
    kind: t(r.kind) ?? "file",
    category: t(r.category) ?? "artifact",
    summary: t(r.summary),
    createdByAccountId,
    sourceMessageId: t(r.sourceMessageId),
    attachmentId: t(r.attachmentId),
    contentType: t(r.contentType),
    sizeBytes: typeof r.sizeBytes === "number" && Number.isFinite(r.sizeBytes) ? r.sizeBytes : null,
    createdAt: t(r.createdAt) ?? updatedAt,
    updatedAt,
    archivedAt: t(r.archivedAt),
  };
}

const byUpdate =
  <T extends { updatedAt: string }>(key: (x: T) => string) =>
  (a: T, b: T) =>
    a.updatedAt !== b.updatedAt ? (a.updatedAt < b.updatedAt ? 1 : -1) : key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0;

function mergeLists<T extends { sessionId: string; updatedAt: string; archivedAt: string | null }>(
  current: Record<string, T[]>,
  incoming: T[],
  id: (x: T) => string,
): Record<string, T[]> {
  if (incoming.length === 0) return current;
  let changed = false;
  const out = { ...current };
  const grouped = new Map<string, T[]>();
  for (const r of incoming) grouped.set(r.sessionId, [...(grouped.get(r.sessionId) ?? []), r]);
  for (const [session, records] of grouped) {
    const kept = new Map((out[session] ?? []).map((x) => [id(x), x]));
    let sessionChanged = false;
    for (const r of records) {
      const had = kept.get(id(r));
      if (had && r.updatedAt < had.updatedAt) continue;
      if (r.archivedAt) {
        if (kept.delete(id(r))) sessionChanged = true;
        continue;
      }
      if (had && JSON.stringify(had) === JSON.stringify(r)) continue;
      kept.set(id(r), r);
      sessionChanged = true;
    }
    if (!sessionChanged) continue;
    changed = true;
    const list = [...kept.values()].sort(byUpdate(id));
    if (list.length) out[session] = list;
    else delete out[session];
  }
  return changed ? out : current;
}

// Incoming records replace kept ones unless older; archived ones leave; a
// merge that changes nothing gives the same state object back.
export function mergeActivity(
  state: SessionActivityState,
  tasks: unknown[],
  artifacts: unknown[],
): SessionActivityState {
  const t1 = mergeLists(
    state.tasksBySessionId,
    tasks.map(readTask).filter((x): x is TaskActivity => x !== null),
    (x) => x.taskId,
  );
  const a1 = mergeLists(
    state.artifactsBySessionId,
    artifacts.map(readArtifact).filter((x): x is ArtifactActivity => x !== null),
    (x) => x.artifactId,
  );
  return t1 === state.tasksBySessionId && a1 === state.artifactsBySessionId
    ? state
    : { tasksBySessionId: t1, artifactsBySessionId: a1 };
}

// Sync stream events that carry activity.
export function foldActivityEvent(state: SessionActivityState, eventType: string, payload: Json): SessionActivityState {
  if (eventType === "task.upsert") return mergeActivity(state, [payload.task], []);
  if (eventType === "artifact.upsert" || eventType === "artifact.archived")
    return mergeActivity(state, [], [payload.artifact]);
  return state;
}

// A fork starts with its source's activity under ids of its own.
export function forkActivity(
  state: SessionActivityState,
  sourceSessionId: string,
  forkSessionId: string,
  nowIso: string,
): SessionActivityState {
  const tasks = (state.tasksBySessionId[sourceSessionId] ?? []).map((x) => ({
    ...x,
    sessionId: forkSessionId,
    taskActivityId: `fork:${forkSessionId}:${x.taskActivityId}`,
    updatedAt: nowIso,
  }));
  const artifacts = (state.artifactsBySessionId[sourceSessionId] ?? []).map((x) => ({
    ...x,
    sessionId: forkSessionId,
    artifactActivityId: `fork:${forkSessionId}:${x.artifactActivityId}`,
    updatedAt: nowIso,
  }));
  return mergeActivity(state, tasks, artifacts);
}

export const activityStorageKey = (accountId: string) => `tamsu.cloud.sessionActivity.v1:${accountId}`;

export function readStoredActivity(accountId: string | null): SessionActivityState {
  if (!accountId) return emptyActivity();
  try {
    const raw = JSON.parse(
      localStorage.getItem(activityStorageKey(accountId)) ?? "null",
    ) as Partial<SessionActivityState> | null;
    if (!raw || typeof raw !== "object") return emptyActivity();
    const tasks = Object.values(raw.tasksBySessionId ?? {}).flat();
    const artifacts = Object.values(raw.artifactsBySessionId ?? {}).flat();
    return mergeActivity(emptyActivity(), tasks, artifacts);
  } catch {
    return emptyActivity();
  }
}

export function storeActivity(accountId: string, state: SessionActivityState) {
  try {
    localStorage.setItem(activityStorageKey(accountId), JSON.stringify(state));
  } catch {
    // the local copy is only a head start
  }
}
