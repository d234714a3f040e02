// While the desktop web view is up: announce readiness for the account's
// agents, and give every active turn of the back end a watcher.
import { desktopCommand } from "../bridge/commands";
import type { CloudApiClient } from "../cloud/api";
import { cloudSessionStore } from "../cloud/sessionStore";
import { every } from "../shared/clock";
import type { TurnSnapshot } from "./snapshots";

export function readinessAgentIds(
  accountId: string,
  definitions: Array<{ agentId?: string; id?: string; archived?: boolean; archivedAt?: unknown }>,
  runtimeReady: boolean,
): string[] {
  if (!runtimeReady) return [];
  const ids = new Set<string>([`cloud-agent:${accountId}`]);
  for (const d of definitions) {
    const id = d.agentId ?? d.id;
    if (id && !d.archived && !d.archivedAt) ids.add(id);
  }
  return [...ids].sort();
}

// Announces every 10 s (and at once), one announcement after another; ready
// only after the current list went through, and never with an empty list.
export class ReadinessAnnouncer {
  ready = false;
  private stopTimer: (() => void) | null = null;
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private client: CloudApiClient,
    private agentIds: () => string[],
    private accountId: string | null = null,
    private onReady: () => void = () => {},
    private periodMs = 10000,
  ) {}

  start() {
    void this.announce();
    this.stopTimer = every(this.periodMs, () => void this.announce());
  }

  stop() {
    this.stopTimer?.();
    this.stopTimer = null;
    this.ready = false;
  }

  announce(): Promise<void> {
    this.chain = this.chain.then(async () => {
      try {
        const stored = await cloudSessionStore.load();
        if (!stored || (this.accountId && stored.accountId !== this.accountId)) {
          this.ready = false;
          return;
        }
        const agentIds = this.agentIds();
        await this.client.desktopReady(stored.token, { agentIds });
        const was = this.ready;
        this.ready = agentIds.length > 0;
        if (this.ready && !was) this.onReady();
      } catch {
        this.ready = false;
        console.warn("[desktop-runtime] readiness failed");
      }
    });
    return this.chain;
  }
}

export interface SupervisorPorts {
  // A turn no view follows yet gets the chat's turn watcher.
  follow: (turn: TurnSnapshot) => void;
  // Background subsessions: all of them once per account, then each new turn of one.
  syncSubsession?: (sessionId: string) => void;
  // The pending messages to background subsessions, run before each look at the turns.
  runPendingSubsessionMessages?: () => Promise<void>;
}

// Every second while the desktop web view is up: the back end's running turns,
// each new one followed once; a change of account forgets what was seen.
export class DesktopTurnSupervisor {
  private seen = new Set<string>();
  private account: string | null = null;
  private subsessionsSynced = false;
  private stopTimer: (() => void) | null = null;
  private busy = false;

  constructor(private ports: SupervisorPorts) {}

  start(periodMs = 1000) {
    this.stopTimer = every(periodMs, () => void this.tick());
    void this.tick();
  }

  stop() {
    this.stopTimer?.();
    this.stopTimer = null;
  }

  async tick(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    // The pending messages' request and the two reads go out together, so the tick waits out one round trip.
    const pending = this.ports.runPendingSubsessionMessages?.().catch(() => undefined);
    try {
      const stored = await cloudSessionStore.load().catch(() => null);
      const account = stored?.accountId ?? null;
      if (account !== this.account) {
        this.account = account;
        this.seen.clear();
        this.subsessionsSynced = false;
      }
      // Both reads asked at once, beside the pending messages: their answers come back together and wake the page once.
      const [active, ids] = await Promise.all([
        desktopCommand<TurnSnapshot[] | null>("desktop_chat_active_turns"),
        desktopCommand<string[] | null>("desktop_chat_subsession_ids").catch(() => null),
        pending,
      ]);
      // Read in place: an idle tick (no turns, nothing seen) builds nothing.
      const turns = active ?? [];
      if (account && !this.subsessionsSynced && this.ports.syncSubsession) {
        this.subsessionsSynced = true;
        for (const id of new Set(ids ?? [])) this.ports.syncSubsession(id);
      }
      for (const t of turns) {
        if (this.seen.has(t.id)) continue;
        this.seen.add(t.id);
        if (t.sessionId && ids?.includes(t.sessionId)) this.ports.syncSubsession?.(t.sessionId);
        else this.ports.follow(t);
      }
      for (const id of this.seen) if (!turns.some((t) => t.id === id)) this.seen.delete(id);
    } catch {
      // the next tick looks again
    } finally {
      // A failed read still lets the pending messages finish before the next tick asks again.
      await pending;
      this.busy = false;
    }
  }
}
