// The cloud agent definitions of the window's signed-in account: one store
// for the whole workspace (the Factory, agent lists, the composer), loaded at
// sign-in, kept current by the chat sync's definition events, emptied on
// sign-out; and the workspace's operations on agent views with the active agent.
import type { CloudAgentDefinition } from "./definitions";
import { agentView, CloudAgentStore, type AgentRequest } from "./store";
import { Signal } from "../shared/store";

export const LOCAL_AGENT = "desktop:local-agent";
export const ONLY_CLOUD_UPDATE = "Only Cloud Agents can be updated here.";
export const ONLY_PRIVATE_DELETE = "Only private Cloud Agents can be deleted here.";

export type AgentViewRecord = ReturnType<typeof agentView>;

// What the operations need of a view: its id and, for cloud agents, the definition's id.
export interface AgentViewRef {
  id: string;
  cloudAgentId?: string | null;
}

type Listener = () => void;

export class AgentDirectory {
  private active = LOCAL_AGENT;
  private readonly changed = new Signal();
  private unsubscribe: (() => void) | null = null;

  constructor(
    readonly store: CloudAgentStore,
    private readonly origin: () => string | null = () => null,
  ) {
    this.unsubscribe = store.subscribe(() => this.emit());
  }

  readonly subscribe = this.changed.subscribe;

  private emit() {
    this.changed.notify();
  }

  get activeAgentId(): string {
    return this.active;
  }

  setActive(id: string) {
    if (id === this.active) return;
    this.active = id;
    this.emit();
  }

  /** The views of the account's active own definitions, by name. */
  views(): AgentViewRecord[] {
    return [...this.store.definitions.values()]
      .filter((d) => d.status === "active")
      .sort((a, b) => a.name.localeCompare(b.name))
      .map((d) => agentView(d, this.origin()));
  }

  /** Chat-sync events: definition upserts and archives fold into the store. */
  fold(events: ReadonlyArray<{ eventType?: string; payload?: unknown }>) {
    for (const e of events) if (e.eventType?.startsWith("agent.definition.")) this.store.foldEvent(e.eventType, e.payload);
  }

  private async refreshQuietly() {
    await this.store.refreshDefinitions().catch(() => undefined);
  }

  async createCloudAgent(request: AgentRequest): Promise<AgentViewRecord> {
    const created = await this.store.createDefinition(request);
    await this.refreshQuietly();
    const view = agentView(this.store.definitions.get(created.agentId) ?? created, this.origin());
    this.setActive(view.id);
    return view;
  }

  async updateCloudAgent(view: AgentViewRef, changes: AgentRequest): Promise<AgentViewRecord> {
    if (!view.cloudAgentId) throw new Error(ONLY_CLOUD_UPDATE);
    const updated = await this.store.updateDefinition(view.cloudAgentId, changes);
    await this.refreshQuietly();
    return agentView(this.store.definitions.get(updated.agentId) ?? updated, this.origin());
  }

  async archiveCloudAgent(view: AgentViewRef): Promise<void> {
    if (!view.cloudAgentId) throw new Error(ONLY_PRIVATE_DELETE);
    await this.store.archiveDefinition(view.cloudAgentId);
    await this.refreshQuietly();
    if (this.active === view.id || this.active === `cloud-agent:${view.cloudAgentId}`) this.setActive(LOCAL_AGENT);
  }

  dispose() {
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.store.dispose();
  }
}

let current: { accountId: string; directory: AgentDirectory } | null = null;
const watchers = new Set<Listener>();

/** Makes the directory of this account the window's (a new one for another account; none signs out). */
export function bindWindowAgents(accountId: string | null, make: () => AgentDirectory): AgentDirectory | null {
  if (current && current.accountId === accountId) return current.directory;
  current?.directory.dispose();
  current = accountId ? { accountId, directory: make() } : null;
  if (current) void current.directory.store.refreshDefinitions().catch(() => undefined);
  for (const w of [...watchers]) w();
  return current?.directory ?? null;
}

export const windowAgents = (): AgentDirectory | null => current?.directory ?? null;

export function onWindowAgents(listener: Listener): () => void {
  watchers.add(listener);
  return () => watchers.delete(listener);
}

export type { CloudAgentDefinition };
