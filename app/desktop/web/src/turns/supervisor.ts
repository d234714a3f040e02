// While the desktop web view is up: announce readiness for the account's
// agents, and give every active turn of the back end a watcher.
import { desktopCommand } from "../bridge/commands";
import type { CloudApiClient } from "../cloud/api";
import { cloudSessionStore } from "../cloud/sessionStore";
import type { TurnSnapshot } from "./snapshots";
import { watchLocalTurn, type LocalWatcherCallbacks } from "./watchers";

export function readinessAgentIds(accountId: string, definitions: Array<{ agentId?: string; id?: string; archived?: boolean; archivedAt?: unknown }>, runtimeReady: boolean): string[] {
  if (!runtimeReady) return [];
  const ids = new Set<string>([`cloud-agent:${accountId}`]);
  for (const d of definitions) {
    const id = d.agentId ?? d.id;
    if (id && !d.archived && !d.archivedAt) ids.add(id);
  }
  return [...ids].sort();
}

// Announces every 10 s (and at once); ready only after the current list went through.
export class ReadinessAnnouncer {
  ready = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private client: CloudApiClient,
    private agentIds: () => string[],
  ) {}

  start() {
    this.announce();
    this.timer = setInterval(() => this.announce(), 10000);
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  announce(): Promise<void> {
    this.chain = this.chain.then(async () => {
      try {
        const stored = await cloudSessionStore.load();
        if (!stored) return;
        await this.client.desktopReady(stored.token, { agentIds: this.agentIds() });
        this.ready = true;
      } catch {
        this.ready = false;
        console.warn("[desktop-runtime] readiness failed");
      }
    });
    return this.chain;
  }
}

export class DesktopTurnSupervisor {
  private seen = new Set<string>();
  private account: string | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private busy = false;

  constructor(private callbacks: (turn: TurnSnapshot) => LocalWatcherCallbacks) {}

  start(periodMs = 1000) {
    this.timer = setInterval(() => void this.tick(), periodMs);
    void this.tick();
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  async tick(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      const stored = await cloudSessionStore.load().catch(() => null);
      const account = stored?.accountId ?? null;
      if (account !== this.account) {
        this.account = account;
        this.seen.clear();
      }
      const turns = (await desktopCommand<TurnSnapshot[] | null>("desktop_chat_active_turns")) ?? [];
      const active = new Set(turns.map((t) => t.id));
      for (const t of turns) {
        if (this.seen.has(t.id)) continue;
        this.seen.add(t.id);
        void watchLocalTurn(t.id, this.callbacks(t), t);
      }
      for (const id of [...this.seen]) if (!active.has(id)) this.seen.delete(id);
    } catch {
      // the next tick looks again
    } finally {
      this.busy = false;
    }
  }
}
