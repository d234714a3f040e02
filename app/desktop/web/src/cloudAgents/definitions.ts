// Cloud agent definitions as accepted from the cloud, avatar references and
// addresses, the definition context message, and scheduled task row texts.

export const AVATAR_RENDERER_TAG = "tamsu-avatar-v1";

/** The styles the avatar facility can draw generated avatars in. */
export const isAvatarStyle = (style: unknown): style is "lorelei" | "thumbs" =>
  style === "lorelei" || style === "thumbs";

export interface AvatarRecord {
  entityType: string;
  entityId: string;
  source: "generated" | "uploaded";
  style: "lorelei" | "thumbs";
  seed: string;
  rendererVersion: string;
  uploadedAsset?: string;
  version: number;
  updatedAt: string;
}

export interface CloudAgentSkill {
  name: string;
  description: string;
  content?: string;
}

export interface CloudAgentDefinition {
  agentId: string;
  ownerAccountId: string;
  accessScope: "private" | "participant_conversations";
  status: "active" | "archived";
  name: string;
  role: string;
  systemPrompt: string;
  createdAt: string;
  updatedAt: string;
  avatar: AvatarRecord;
  description?: string;
  avatarUrl?: string;
  sourceSummary?: string;
  archivedAt?: string;
  boundaries: string[];
  resources: Array<{ kind: string; value: string; title?: string; summary?: string }>;
  skills: CloudAgentSkill[];
  modelRouting: {
    defaultModel?: string;
    defaultAuthProvider?: string;
    defaultAuthChoice?: string;
    thinking?: string;
    tools?: string[];
    plugins?: string[];
  };
}

const SEED = /^[A-Za-z0-9_-]{1,128}$/;
const UPLOADED = /^tamsu-avatar:\/\/uploaded\/(ava_[0-9a-f]{32})$/i;

const req = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v.trim() : null);
const opt = (v: unknown): string | undefined => req(v) ?? undefined;
const texts = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === "string" && !!x.trim()).map((x) => x.trim()) : [];

export function validAvatar(value: unknown): AvatarRecord | null {
  if (!value || typeof value !== "object") return null;
  const o = value as Record<string, unknown>;
  const entityType = req(o.entityType);
  const entityId = req(o.entityId);
  const seed = typeof o.seed === "string" ? o.seed : "";
  if (!entityType || !entityId) return null;
  if (o.source !== "generated" && o.source !== "uploaded") return null;
  if (!isAvatarStyle(o.style)) return null;
  if (!SEED.test(seed) || o.rendererVersion !== AVATAR_RENDERER_TAG) return null;
  if (typeof o.version !== "number" || !Number.isInteger(o.version) || o.version < 1) return null;
  const uploadedAsset = opt(o.uploadedAsset);
  if (o.source === "uploaded" && !uploadedAsset) return null;
  const updatedAt = req(o.updatedAt);
  if (!updatedAt) return null;
  return {
    entityType,
    entityId,
    source: o.source,
    style: o.style,
    seed,
    rendererVersion: AVATAR_RENDERER_TAG,
    uploadedAsset,
    version: o.version,
    updatedAt,
  };
}

export function validDefinition(value: unknown): CloudAgentDefinition | null {
  if (!value || typeof value !== "object") return null;
  const o = value as Record<string, unknown>;
  const fields = ["agentId", "ownerAccountId", "name", "role", "systemPrompt", "createdAt", "updatedAt"] as const;
  const got: Record<string, string> = {};
  for (const f of fields) {
    const v = req(o[f]);
    if (!v) return null;
    got[f] = v;
  }
  if (o.accessScope !== "private" && o.accessScope !== "participant_conversations") return null;
  if (o.status !== "active" && o.status !== "archived") return null;
  const avatar = validAvatar(o.avatar);
  if (!avatar) return null;
  const boundaries = [...new Set(texts(o.boundaries))];
  const resources = (Array.isArray(o.resources) ? o.resources : [])
    .map((r) => (r ?? {}) as Record<string, unknown>)
    .filter((r) => req(r.kind) && req(r.value))
    .map((r) => ({ kind: req(r.kind)!, value: req(r.value)!, title: opt(r.title), summary: opt(r.summary) }));
  const skills: CloudAgentSkill[] = [];
  for (const raw of Array.isArray(o.skills) ? o.skills : []) {
    const s = (raw ?? {}) as Record<string, unknown>;
    const name = req(s.name);
    const description = req(s.description);
    if (!name || !description || skills.some((k) => k.name === name)) continue;
    skills.push({ name, description, content: opt(s.content) });
  }
  const r = (o.modelRouting && typeof o.modelRouting === "object" ? o.modelRouting : {}) as Record<string, unknown>;
  return {
    ...(got as Pick<CloudAgentDefinition, (typeof fields)[number]>),
    accessScope: o.accessScope,
    status: o.status,
    avatar,
    description: opt(o.description),
    avatarUrl: opt(o.avatarUrl),
    sourceSummary: opt(o.sourceSummary),
    archivedAt: opt(o.archivedAt),
    boundaries,
    resources,
    skills,
    modelRouting: {
      defaultModel: opt(r.defaultModel),
      defaultAuthProvider: opt(r.defaultAuthProvider),
      defaultAuthChoice: opt(r.defaultAuthChoice),
      thinking: opt(r.thinking),
      tools: texts(r.tools),
      plugins: texts(r.plugins),
    },
  };
}

export function generatedAvatarReference(style: string, seed: string, version: number): string {
  if (!SEED.test(seed)) throw new Error("Generated avatar seed is invalid.");
  return `tamsu-avatar://${AVATAR_RENDERER_TAG}/${style}/${seed}?version=${version}`;
}

export function avatarDrawAddress(avatar: AvatarRecord): string {
  if (avatar.source === "uploaded" && avatar.uploadedAsset) return avatar.uploadedAsset;
  return generatedAvatarReference(avatar.style, avatar.seed, avatar.version);
}

export function avatarDisplayAddress(
  reference: string | null | undefined,
  origin: string | null,
  size = 256,
): string | null {
  const ref = (reference ?? "").trim();
  if (!ref) return null;
  if (!ref.startsWith("tamsu-avatar://")) return ref;
  if (!origin) return null;
  const up = UPLOADED.exec(ref);
  if (up) return `${origin}/v1/avatars/assets/${up[1]}/${size}.jpg`;
  const g = /^tamsu-avatar:\/\/([^/]+)\/([^/]+)\/([^?]+)\?version=(\d+)$/.exec(ref);
  if (!g || g[1] !== AVATAR_RENDERER_TAG || !isAvatarStyle(g[2]) || !SEED.test(g[3]) || Number(g[4]) < 1) return null;
  return `${origin}/v1/avatars/${g[1]}/${g[2]}/${encodeURIComponent(g[3])}.png?v=${Number(g[4])}`;
}

export const AVATAR_TYPES = ["image/png", "image/jpeg", "image/webp"];
export const AVATAR_MAX_BYTES = 2097152;

// The bytes of an upload source (a base64 data URL of a PNG, JPEG or WebP image).
export function avatarUploadBytes(dataUrl: string): { type: string; bytes: Uint8Array } {
  const m = /^data:([^;,]+);base64,(.*)$/is.exec(dataUrl.trim());
  const type = m?.[1].toLowerCase() ?? "";
  if (!m || !AVATAR_TYPES.includes(type)) throw new Error("Choose a PNG, JPEG, or WebP image.");
  const b64 = m[2].replace(/\s+/g, "");
  const padding = b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0;
  if (Math.floor((b64.length * 3) / 4) - padding > AVATAR_MAX_BYTES)
    throw new Error("Avatar source must be 2 MiB or smaller.");
  const binary = atob(b64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return { type, bytes };
}

export interface AgentSessionMetadata {
  cloudAgentId?: string;
  cloudAgentName?: string;
  cloudAgentRole?: string;
  cloudAgentSystemPrompt?: string;
  cloudAgentSourceSummary?: string;
  cloudAgentBoundaries?: string[];
  cloudAgentSkills?: CloudAgentSkill[];
  cloudAgentTools?: string[];
}

export function definitionContextMessage(m: AgentSessionMetadata) {
  if (!m.cloudAgentId || !m.cloudAgentName || !m.cloudAgentSystemPrompt) return null;
  const parts: string[] = [
    m.cloudAgentRole ? `You are ${m.cloudAgentName}, ${m.cloudAgentRole}.` : `You are ${m.cloudAgentName}.`,
    "For this conversation, answer as this private Cloud Agent rather than the default Tamsu agent.",
    "Cloud Agent system prompt:",
    m.cloudAgentSystemPrompt,
  ];
  if (m.cloudAgentSourceSummary) parts.push(`Source summary: ${m.cloudAgentSourceSummary}`);
  if (m.cloudAgentBoundaries?.length)
    parts.push(["Boundaries:", ...m.cloudAgentBoundaries.map((b) => `- ${b}`)].join("\n"));
  if (m.cloudAgentSkills?.length) {
    const skills = m.cloudAgentSkills.map((s) =>
      s.content ? `Skill ${s.name} (${s.description}):\n${s.content}` : `Skill ${s.name}: ${s.description}`,
    );
    parts.push(["Agent skills:", ...skills].join("\n\n"));
  }
  if (m.cloudAgentTools?.length)
    parts.push(["Enabled runtime tools:", ...m.cloudAgentTools.map((t) => `- ${t}`)].join("\n"));
  return {
    id: `cloud-agent-definition:${m.cloudAgentId}`,
    authorName: `${m.cloudAgentName} definition`,
    authorKind: "agent",
    contextRole: "system",
    createdAtMs: null,
    text: parts.filter(Boolean).join("\n\n"),
  };
}

export interface ScheduledTask {
  taskId: string;
  title: string;
  sessionId: string;
  status: string;
  lastRunStatus?: string | null;
  lastRunError?: string | null;
  schedule: { kind: string; time?: string; timezone?: string; at?: string };
  targetRuntime?: string | null;
}

export type TaskRowState = "waiting" | "completed" | "failed" | "active" | "planned";

export function scheduledTaskState(t: ScheduledTask): TaskRowState {
  if (t.status === "paused") return "waiting";
  if (t.lastRunStatus === "completed") return "completed";
  if (t.lastRunStatus === "failed") return "failed";
  if (t.lastRunStatus === "queued" || t.lastRunStatus === "leased" || t.lastRunStatus === "running") return "active";
  return "planned";
}

export function scheduledTaskText(t: ScheduledTask): string {
  const s = t.lastRunStatus;
  if (s === "waiting_for_desktop") return "Waiting for Desktop";
  if (t.status === "paused") return "Paused";
  if (s === "completed") return "Last run completed";
  if (s === "failed") return t.lastRunError ? `Last run failed: ${t.lastRunError}` : "Last run failed";
  if (s === "queued") return "Queued";
  if (s === "leased" || s === "running") return "Running in Cloud";
  if (s) return s.replace(/_/g, " ");
  return "Scheduled";
}

export function dueTimeLabel(iso: string, now: Date): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const pad = (n: number) => String(n).padStart(2, "0");
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate())
    return `Today ${hm}`;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${hm}`;
}

export function scheduledTimeLabel(t: ScheduledTask, now: Date): string {
  const base =
    t.schedule.kind === "daily"
      ? `Daily at ${t.schedule.time ?? ""} ${t.schedule.timezone || "UTC"}`
      : dueTimeLabel(t.schedule.at ?? "", now);
  return t.targetRuntime === "local_required" ? `${base} · Requires Desktop` : base;
}

export function runDuration(startMs: number, endMs: number): string {
  const s = Math.max(0, Math.round((endMs - startMs) / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, "0")}s`;
}

export interface ScheduledRun {
  runId: string;
  status: string;
  dueAt?: string;
  createdAt?: string;
  updatedAt?: string;
  completedAt?: string;
  resultMessage?: string;
  errorMessage?: string;
  errorCode?: string;
}

export function runState(run: ScheduledRun): "completed" | "failed" | "waiting" | "active" {
  if (run.status === "completed") return "completed";
  if (run.status === "failed") return "failed";
  if (run.status === "waiting_for_desktop") return "waiting";
  return "active";
}

export function runText(run: ScheduledRun): string {
  const start = Date.parse(run.createdAt ?? "");
  const end = Date.parse(run.completedAt ?? run.updatedAt ?? "");
  const status = run.status.replace(/_/g, " ");
  return Number.isFinite(start) && Number.isFinite(end) ? `${status} · ${runDuration(start, end)}` : status;
}

/** What a run said: its response's text when that message is at hand, else its error, else where it stands. */
export function runSummary(run: ScheduledRun, responseText?: string | null): string {
  const text = responseText?.trim();
  if (text) return text.length > 150 ? `${text.slice(0, 147).trim()}…` : text;
  if (run.errorMessage) return run.errorMessage;
  if (run.errorCode) return run.errorCode.replace(/_/g, " ");
  return run.status === "completed" ? "Response posted to this session." : "Run is still in progress.";
}
