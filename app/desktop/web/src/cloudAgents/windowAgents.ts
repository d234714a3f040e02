// The cloud agent definitions of the window's signed-in account: one store
// for the whole workspace (the Factory, agent lists, the composer), loaded at
// sign-in, kept current by the chat sync's definition events, emptied on
// sign-out; and the workspace's operations on agent views with the active agent.
import type { CloudAgentDefinition } from "./definitions";
import { agentView, type CloudAgentStore, type AgentRequest } from "./store";
import { Signal, type Readable } from "../shared/store";

export const LOCAL_AGENT = "desktop:local-agent";
export const ONLY_CLOUD_UPDATE = "Only Cloud Agents can be updated here.";
export const ONLY_PRIVATE_DELETE = "Only private Cloud Agents can be deleted here.";

export type AgentViewRecord = ReturnType<typeof agentView>;

// What the operations need of a view: its id and, for cloud agents, the definition's id.
export interface AgentViewRef {
  id: string;
  cloudAgentId?: string | null;
}

export class AgentDirectory {
  private active = LOCAL_AGENT;

  constructor(
    readonly store: CloudAgentStore,
    private readonly origin: () => string | null = () => null,
  ) {}

  get activeAgentId(): string {
    return this.active;
  }

  setActive(id: string) {
    if (id === this.active) return;
    this.active = id;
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
    for (const e of events)
      if (e.eventType?.startsWith("agent.definition.")) this.store.foldEvent(e.eventType, e.payload);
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
    this.store.dispose();
  }
}

/** The window's directory of the signed-in account's agents (part of its `WindowState`). */
export class WindowAgents implements Readable<AgentDirectory | null> {
  private current: { accountId: string; directory: AgentDirectory } | null = null;
  private readonly changed = new Signal();

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = (): AgentDirectory | null => this.current?.directory ?? null;

  /** Makes the directory of this account the window's (a new one for another account; none signs out). */
  bind(accountId: string | null, make: () => AgentDirectory): AgentDirectory | null {
    if (this.current && this.current.accountId === accountId) return this.current.directory;
    this.current?.directory.dispose();
    this.current = accountId ? { accountId, directory: make() } : null;
    if (this.current) void this.current.directory.store.refreshDefinitions().catch(() => undefined);
    this.changed.notify();
    return this.current?.directory ?? null;
  }
}

export type { CloudAgentDefinition };

declare module "../window/windowState" {
  interface WindowState {
    /** The cloud agent directory of the signed-in account. */
    readonly agents: WindowAgents;
  }
}
