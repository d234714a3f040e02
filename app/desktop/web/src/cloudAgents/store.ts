// The window's cloud agent definitions and shared agents of the signed-in
// account, kept current by the store's own operations and by chat-sync
// events; and the scheduled tasks state with its poll.
import type { CloudApiClient } from "../cloud/api";
import type { CloudSessionEntry } from "../cloud/sessionStore";
import {
  avatarDisplayAddress,
  avatarDrawAddress,
  avatarUploadBytes,
  validAvatar,
  validDefinition,
  type CloudAgentDefinition,
  type ScheduledRun,
  type ScheduledTask,
} from "./definitions";
import { Signal, type Readable } from "../shared/store";

type Json = Record<string, unknown>;

export interface SharedAgentSummary {
  agentId: string;
  ownerAccountId: string;
  ownerDisplayName: string;
  accessScope: "participant_conversations";
  name: string;
  role: string;
  description: string;
  avatarUrl: string | null;
  avatar: NonNullable<ReturnType<typeof validAvatar>>;
  updatedAt: string;
}

export function validSharedSummary(value: unknown): SharedAgentSummary | null {
  if (!value || typeof value !== "object") return null;
  const o = value as Json;
  const text = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : null);
  const avatar = validAvatar(o.avatar);
  const [agentId, ownerAccountId, name, role, updatedAt] = [
    o.agentId,
    o.ownerAccountId,
    o.name,
    o.role,
    o.updatedAt,
  ].map(text);
  if (
    !agentId ||
    !ownerAccountId ||
    !name ||
    !role ||
    !updatedAt ||
    !avatar ||
    o.accessScope !== "participant_conversations"
  )
    return null;
  return {
    agentId,
    ownerAccountId,
    ownerDisplayName: text(o.ownerDisplayName) ?? "",
    accessScope: "participant_conversations",
    name,
    role,
    description: text(o.description) ?? "",
    avatarUrl: text(o.avatarUrl),
    avatar,
    updatedAt,
  };
}

export function summaryOfOwn(d: CloudAgentDefinition, ownerDisplayName = ""): SharedAgentSummary | null {
  if (d.status !== "active" || d.accessScope !== "participant_conversations") return null;
  return {
    agentId: d.agentId,
    ownerAccountId: d.ownerAccountId,
    ownerDisplayName,
    accessScope: "participant_conversations",
    name: d.name,
    role: d.role,
    description: d.description ?? "",
    avatarUrl: d.avatarUrl ?? null,
    avatar: d.avatar,
    updatedAt: d.updatedAt,
  };
}

// Other accounts' shared agents merged with the account's own shared ones (own win).
export function mentionableAgents(
  shared: readonly SharedAgentSummary[],
  own: readonly CloudAgentDefinition[],
): SharedAgentSummary[] {
  const byId = new Map(shared.map((s) => [s.agentId, s]));
  for (const d of own) {
    const s = summaryOfOwn(d);
    if (s) byId.set(s.agentId, s);
  }
  return [...byId.values()];
}

export function agentView(d: CloudAgentDefinition, origin: string | null) {
  const r = d.modelRouting;
  const prefix =
    r.defaultModel && r.defaultModel.indexOf("/") > 0 ? r.defaultModel.slice(0, r.defaultModel.indexOf("/")) : "";
  return {
    id: `cloud-agent:${d.agentId}`,
    contactId: `cloud-agent:${d.agentId}`,
    name: d.name,
    role: d.role,
    messaging: "Cloud synced",
    status: d.accessScope === "private" ? "Private" : "Shared",
    tasks: 0,
    defaultProvider: r.defaultAuthProvider || prefix || "Default",
    defaultModel: r.defaultModel,
    defaultAuthProvider: r.defaultAuthProvider,
    defaultAuthChoice: r.defaultAuthChoice,
    defaultThinking: r.thinking,
    collaborationConfig: "Agent",
    systemPrompt: d.systemPrompt,
    xMd: d.sourceSummary || d.description || "",
    loadedTools: r.tools ?? [],
    loadedPlugins: r.plugins ?? [],
    loadedSkills: d.skills.map((s) => s.name),
    lastActivities: [d.updatedAt],
    owned: true,
    collaborationRegistered: true,
    avatarSeed: d.avatar.seed,
    profileImageUrl: avatarDisplayAddress(avatarDrawAddress(d.avatar), origin),
    cloudAgentId: d.agentId,
    cloudAgentAccessScope: d.accessScope,
    cloudAgentOwnerAccountId: d.ownerAccountId,
    cloudAgentDescription: d.description,
    cloudAgentSourceSummary: d.sourceSummary,
    cloudAgentBoundaries: d.boundaries,
    cloudAgentResources: d.resources,
    cloudAgentSkills: d.skills,
    cloudAgentAvatarVersion: d.avatar.version,
    cloudAgentAvatarSource: d.avatar.source,
  };
}

export interface AgentRequest extends Json {
  avatarMutation?:
    | { action: "regenerate"; seed: string; expectedVersion: number }
    | { action: "upload"; uploadedAsset: string; expectedVersion: number };
}

const isImageDataUrl = (v: unknown) => typeof v === "string" && /^data:image\//i.test(v);

export class CloudAgentStore implements Readable<ReadonlyMap<string, CloudAgentDefinition>> {
  definitions: ReadonlyMap<string, CloudAgentDefinition> = new Map();
  shared: ReadonlyMap<string, SharedAgentSummary[]> = new Map();
  private readonly changed = new Signal();
  private disposed = false;
  private generation = 0;
  private stopDirectory: (() => void) | null = null;

  constructor(
    private client: CloudApiClient,
    private session: () => Promise<CloudSessionEntry | null>,
    directoryChanges?: (listener: (ownerAccountIds: string[]) => void) => () => void,
  ) {
    this.stopDirectory = directoryChanges?.((ids) => void this.refreshShared(ids).catch(() => {})) ?? null;
  }

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = (): ReadonlyMap<string, CloudAgentDefinition> => this.definitions;

  private emit() {
    this.changed.notify();
  }

  dispose() {
    this.disposed = true;
    this.stopDirectory?.();
  }

  // A new sync generation: refreshes of an older one are dropped.
  nextGeneration(): number {
    this.generation += 1;
    return this.generation;
  }

  get sharedAgents(): SharedAgentSummary[] {
    return [...this.shared.values()].flat();
  }

  private setDefinitions(next: Map<string, CloudAgentDefinition>) {
    const same =
      next.size === this.definitions.size &&
      [...next].every(([id, d]) => JSON.stringify(this.definitions.get(id)) === JSON.stringify(d));
    if (same) return;
    this.definitions = next;
    this.emit();
  }

  async refreshDefinitions(generation?: number): Promise<void> {
    const entry = await this.session();
    if (!entry?.token) {
      if (!entry) this.setDefinitions(new Map());
      return;
    }
    const list = await this.client.agents(entry.token);
    if (this.disposed || (generation !== undefined && generation !== this.generation)) return;
    const next = new Map<string, CloudAgentDefinition>();
    for (const raw of list) {
      const d = validDefinition(raw);
      if (d) next.set(d.agentId, d);
    }
    this.setDefinitions(next);
  }

  async refreshShared(ownerAccountIds: readonly string[]): Promise<void> {
    const ids = [...new Set(ownerAccountIds.map((i) => i.trim()).filter(Boolean))];
    const entry = await this.session();
    if (!entry?.token || ids.length === 0) {
      if (this.shared.size) {
        this.shared = new Map();
        this.emit();
      }
      return;
    }
    const list = (await this.client.sharedAgents(entry.token, ids))
      .map(validSharedSummary)
      .filter((s): s is SharedAgentSummary => s !== null);
    if (this.disposed) return;
    const next = new Map(this.shared);
    for (const id of ids) next.delete(id);
    for (const s of list) next.set(s.ownerAccountId, [...(next.get(s.ownerAccountId) ?? []), s]);
    this.shared = next;
    this.emit();
  }

  private async token(message: string): Promise<string> {
    const entry = await this.session();
    if (!entry?.token) throw new Error(message);
    return entry.token;
  }

  private put(d: CloudAgentDefinition) {
    const next = new Map(this.definitions);
    next.set(d.agentId, d);
    this.definitions = next;
    this.emit();
  }

  async createDefinition(request: AgentRequest): Promise<CloudAgentDefinition> {
    const token = await this.token("Sign in to Cloud before creating an agent.");
    const mutation = request.avatarMutation;
    const heldBack = mutation?.action === "upload" && isImageDataUrl(mutation.uploadedAsset) ? mutation : null;
    const upload = heldBack ? avatarUploadBytes(heldBack.uploadedAsset) : null;
    const sent = { ...request };
    if (heldBack) delete sent.avatarMutation;
    const created = validDefinition(await this.client.createAgent(token, sent));
    if (!created) throw new Error("Agent response was invalid.");
    this.put(created);
    if (!heldBack || !upload) return created;
    try {
      const asset = (await this.client.uploadAvatar(
        token,
        "agent",
        created.agentId,
        upload.bytes,
        upload.type,
      )) as unknown;
      const updated = validDefinition(
        await this.client.updateAgent(token, created.agentId, {
          avatarMutation: { action: "upload", uploadedAsset: asset, expectedVersion: created.avatar.version },
        }),
      );
      if (!updated) return created;
      this.put(updated);
      return updated;
    } catch {
      // the agent exists; only its picture is missing
      return created;
    }
  }

  async updateDefinition(agentId: string, changes: AgentRequest): Promise<CloudAgentDefinition> {
    const token = await this.token("Sign in to Cloud before updating an agent.");
    const body = { ...changes };
    const mutation = changes.avatarMutation;
    if (mutation?.action === "upload" && isImageDataUrl(mutation.uploadedAsset)) {
      const upload = avatarUploadBytes(mutation.uploadedAsset);
      const asset = (await this.client.uploadAvatar(
        token,
        "agent",
        agentId,
        upload.bytes,
        upload.type,
      )) as unknown as string;
      body.avatarMutation = { ...mutation, uploadedAsset: asset };
    }
    const updated = validDefinition(await this.client.updateAgent(token, agentId, body));
    if (!updated) throw new Error("Agent response was invalid.");
    this.put(updated);
    return updated;
  }

  async archiveDefinition(agentId: string): Promise<void> {
    const token = await this.token("Sign in to Cloud before deleting an agent.");
    await this.client.archiveAgent(token, agentId);
    const next = new Map(this.definitions);
    next.delete(agentId);
    this.definitions = next;
    this.emit();
  }

  // Chat-sync events that carry definitions.
  foldEvent(type: string, payload: unknown): void {
    const p = (payload ?? {}) as Json;
    if (type === "agent.definition.upserted") {
      const d = validDefinition(p.agent);
      if (d && d.status === "active") this.put(d);
    } else if (type === "agent.definition.archived") {
      const id =
        typeof p.agentId === "string"
          ? p.agentId
          : typeof (p.agent as Json | undefined)?.agentId === "string"
            ? ((p.agent as Json).agentId as string)
            : null;
      if (id && this.definitions.has(id)) {
        const next = new Map(this.definitions);
        next.delete(id);
        this.definitions = next;
        this.emit();
      }
    }
  }
}

export type ScheduledStatus = "idle" | "loading" | "ready" | "error";

export class ScheduledTasksState implements Readable<number> {
  tasks: ScheduledTask[] = [];
  runsByTaskId: Record<string, ScheduledRun[]> = {};
  status: ScheduledStatus = "idle";
  error: string | null = null;
  private readonly changed = new Signal();
  readonly getSnapshot = this.changed.getSnapshot;
  private timer: ReturnType<typeof setInterval> | null = null;
  private inflight: Promise<void> | null = null;
  private again = false;

  constructor(
    private client: CloudApiClient,
    private session: () => Promise<CloudSessionEntry | null>,
    private options: { enabled?: boolean; pollMs?: number } = {},
  ) {}

  readonly subscribe = this.changed.subscribe;

  private emit() {
    this.changed.notify();
  }

  start(): () => void {
    if (this.options.enabled === false) return () => {};
    void this.refresh();
    const pollMs = this.options.pollMs ?? 10000;
    if (pollMs > 0) this.timer = setInterval(() => void this.refresh(), pollMs);
    return () => this.stop();
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  // One read at a time; a refresh asked for meanwhile (after a pause, say) reads again once that
  // one ends, so the change shows rather than the answer read before it.
  refresh = (): Promise<void> => {
    if (this.inflight) {
      this.again = true;
      return this.inflight;
    }
    this.inflight = (async () => {
      do {
        this.again = false;
        await this.load();
      } while (this.again);
    })().finally(() => (this.inflight = null));
    return this.inflight;
  };

  private async load(): Promise<void> {
    const entry = await this.session();
    if (!entry?.token) return;
    if (this.status !== "ready") {
      this.status = "loading";
      this.emit();
    }
    try {
      const tasks = ((await this.client.scheduledTasks(entry.token))?.tasks ?? []) as ScheduledTask[];
      const runs = await Promise.all(
        tasks.map((t) =>
          this.client.scheduledTasks(entry.token, `/${encodeURIComponent(t.taskId)}/runs`).then(
            (r) => (r?.runs ?? []) as ScheduledRun[],
            () => [] as ScheduledRun[],
          ),
        ),
      );
      this.tasks = tasks;
      this.runsByTaskId = Object.fromEntries(tasks.map((t, i) => [t.taskId, runs[i]]));
      this.status = "ready";
      this.error = null;
    } catch (error) {
      this.status = "error";
      this.error = error instanceof Error && error.message ? error.message : "Unable to load scheduled tasks.";
    } finally {
      this.emit();
    }
  }

  private async change(suffix: string, method: string) {
    const entry = await this.session();
    if (!entry?.token) return;
    try {
      await this.client.scheduledTasks(entry.token, suffix, method);
      await this.refresh();
    } catch (error) {
      this.status = "error";
      this.error = error instanceof Error && error.message ? error.message : "Unable to update scheduled task.";
      this.emit();
    }
  }

  pause = (taskId: string) => this.change(`/${encodeURIComponent(taskId)}/pause`, "POST");
  resume = (taskId: string) => this.change(`/${encodeURIComponent(taskId)}/resume`, "POST");
  runNow = (taskId: string) => this.change(`/${encodeURIComponent(taskId)}/run-now`, "POST");
  remove = (taskId: string) => this.change(`/${encodeURIComponent(taskId)}`, "DELETE");
}

// A session's task rows: its own tasks, each once.
export function sessionScheduledTasks(tasks: readonly ScheduledTask[], sessionId: string): ScheduledTask[] {
  const seen = new Set<string>();
  return tasks.filter((t) => t.sessionId === sessionId && !seen.has(t.taskId) && seen.add(t.taskId));
}
