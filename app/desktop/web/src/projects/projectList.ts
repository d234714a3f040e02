// The project list: the desktop's persisted projects joined with the
// canonical project sessions, newest activity first.

export interface DesktopProject {
  root: string;
  name?: string | null;
  summary?: string | null;
  sessions?: Array<{ id: string; title?: string | null; archived?: boolean; updatedAtMs?: number | null }>;
}

export interface CanonicalProjectSession {
  id: string;
  kind: string;
  title?: string | null;
  archived?: boolean;
  projectId?: string | null;
  metadata?: Record<string, unknown> | null;
  lastMessageAtMs?: number | null;
  updatedAtMs?: number | null;
  createdAtMs?: number | null;
  hasMessages?: boolean;
}

export interface ProjectSessionView {
  id: string;
  name: string;
  activity: number;
}

export interface ProjectGroup {
  id: string;
  root: string;
  name: string;
  summary: string;
  persisted: boolean;
  status: "Configured" | "Local";
  sessions: ProjectSessionView[];
  activity: number;
}

export const projectId = (root: string) => `project:${root}`;
export const projectDraftId = (id: string) => `draft:project:${encodeURIComponent(id)}`;

function rootOf(id: string): string {
  return id.startsWith("project:") ? id.slice("project:".length) : id;
}

export function projectName(name: string | null | undefined, root: string): string {
  if (name?.trim()) return name.trim();
  const last = root.replace(/\/+$/, "").split("/").pop();
  return last || "Project";
}

const PLACEHOLDER_TITLES = new Set(["", "new session", "session"]);

export function buildProjectList(
  projects: readonly DesktopProject[],
  canonical: readonly CanonicalProjectSession[],
): ProjectGroup[] {
  const groups = new Map<string, ProjectGroup>();
  for (const p of projects) {
    groups.set(p.root, {
      id: projectId(p.root),
      root: p.root,
      name: projectName(p.name, p.root),
      summary: p.summary ?? "",
      persisted: true,
      status: "Configured",
      activity: 0,
      sessions: (p.sessions ?? [])
        .filter((s) => !s.archived)
        .map((s) => ({ id: s.id, name: s.title?.trim() || "Project session", activity: s.updatedAtMs ?? 0 })),
    });
  }
  for (const s of canonical) {
    if (s.kind !== "project" || s.archived) continue;
    const title = (s.title ?? "").trim();
    if (!s.hasMessages && PLACEHOLDER_TITLES.has(title.toLowerCase())) continue;
    const metaRoot = typeof s.metadata?.projectRoot === "string" ? (s.metadata.projectRoot as string) : "";
    const root = s.projectId ? rootOf(s.projectId) : metaRoot;
    if (!root) continue;
    let group = groups.get(root);
    if (!group) {
      group = {
        id: projectId(root),
        root,
        name: projectName(null, root),
        summary: "",
        persisted: false,
        status: "Local",
        activity: 0,
        sessions: [],
      };
      groups.set(root, group);
    }
    const activity = s.lastMessageAtMs ?? s.updatedAtMs ?? s.createdAtMs ?? 0;
    const known = group.sessions.find((x) => x.id === s.id);
    if (known) known.activity = Math.max(known.activity, activity);
    else group.sessions.push({ id: s.id, name: title || "Project session", activity });
  }
  const out = [...groups.values()].filter((g) => g.persisted || g.sessions.length > 0);
  for (const g of out) {
    g.sessions.sort((a, b) => b.activity - a.activity);
    g.activity = g.sessions.reduce((m, s) => Math.max(m, s.activity), 0);
  }
  return out.sort((a, b) => b.activity - a.activity);
}

export function searchProjects(groups: readonly ProjectGroup[], query: string): ProjectGroup[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...groups];
  return groups.filter((g) =>
    [g.name, g.summary, g.root, ...g.sessions.map((s) => s.name)].some((t) => t.toLowerCase().includes(q)),
  );
}

// The project and session a selection resolves to.
export function resolveProjectSelection(
  groups: readonly ProjectGroup[],
  wantedProjectId: string | null,
  wantedSessionId: string | null,
  remembered: ReadonlyMap<string, string>,
) {
  const group =
    (wantedSessionId ? groups.find((g) => g.sessions.some((s) => s.id === wantedSessionId)) : undefined) ??
    groups.find((g) => g.id === wantedProjectId) ??
    groups[0] ??
    null;
  if (!group) return { group: null, sessionId: null };
  const has = (id: string | null | undefined) => !!id && group.sessions.some((s) => s.id === id);
  const rememberedId = remembered.get(group.id);
  const sessionId = has(wantedSessionId)
    ? wantedSessionId
    : has(rememberedId)
      ? rememberedId!
      : (group.sessions[0]?.id ?? null);
  return { group, sessionId };
}

export const SELECT_PROJECT_FIRST = "Create or select a project before sending a project message.";
