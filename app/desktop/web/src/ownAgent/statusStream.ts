// The status of the own agent's turns running on this device, streamed to the account's other devices: each
// running turn whose request is in the cloud gets a "processing" answer when it starts, changes (at most every
// 5 s) or moves out of the queue, and a heartbeat every 30 s while it runs.
import { canonicalSessionMessages } from "../bridge/commands";
import { encodeAgentResponse, type Execution } from "../envelopes/agentResponse";
import type { CanonicalMessage } from "../transcript/canonical";
import { loadLedger } from "./ledger";
import { clientIds, fromCloud } from "./mirror";
import type { SelfAgentSyncPorts } from "./selfAgentSync";

interface MessagePage {
  messages?: CanonicalMessage[];
  hasOlder?: boolean;
  oldestSequenceNum?: number | null;
}

/** A turn running on this device, as the status streaming sees it. */
export interface RunningTurn {
  id: string;
  sessionId: string;
  status: string;
  assistantText: string;
  completed: boolean;
}

export const STATUS_GAP_MS = 5000;
export const HEARTBEAT_MS = 30000;

export class StatusStream {
  // The mirrored sessions of the last reconcile pass: only their turns are streamed.
  mirrored = new Set<string>();
  private readonly sentStatus = new Map<string, string>();
  private readonly phases = new Map<string, string>();
  private revision = 0;
  private lastStatusAtMs = 0;
  private statusTimer: (() => void) | null = null;
  private heartbeatTimer: (() => void) | null = null;
  private turns: RunningTurn[] = [];
  private statusChain: Promise<void> = Promise.resolve();

  constructor(
    private readonly ports: SelfAgentSyncPorts,
    private readonly report: (line: string, error: unknown) => void,
  ) {}

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  private schedule(run: () => void, ms: number): () => void {
    if (this.ports.schedule) return this.ports.schedule(run, ms);
    const handle = setTimeout(run, ms);
    return () => clearTimeout(handle);
  }

  /**
   * The turns running here now. A start, an end or a move out of the queue is sent at once, other
   * changes at least 5 s after the previous send; while turns run a heartbeat goes every 30 s.
   */
  noteTurns(turns: readonly RunningTurn[]): Promise<void> {
    const running = turns.filter((t) => !t.completed && this.mirrored.has(t.sessionId));
    const phase = (t: RunningTurn) => (t.status === "queued" ? "queued" : "running");
    let urgent = false;
    for (const t of running) if (this.phases.get(t.id) !== phase(t)) urgent = true;
    for (const id of this.phases.keys()) if (!running.some((t) => t.id === id)) urgent = true;
    this.phases.clear();
    for (const t of running) this.phases.set(t.id, phase(t));
    this.turns = running;
    if (running.length === 0) {
      this.heartbeatTimer?.();
      this.heartbeatTimer = null;
    } else if (!this.heartbeatTimer) {
      const beat = () => {
        this.heartbeatTimer = this.schedule(beat, HEARTBEAT_MS);
        this.statusChain = this.statusChain
          .then(() => this.sendStatus(true))
          .catch((error) => this.report("[cloud-self-agent-sync] failed to refresh execution claim", error));
      };
      this.heartbeatTimer = this.schedule(beat, HEARTBEAT_MS);
    }
    const wait = urgent ? 0 : Math.max(0, this.lastStatusAtMs + STATUS_GAP_MS - this.now());
    this.statusTimer?.();
    this.statusTimer = null;
    if (wait > 0) {
      this.statusTimer = this.schedule(() => {
        this.statusTimer = null;
        void this.noteTurns(this.turns);
      }, wait);
      return this.statusChain;
    }
    this.statusChain = this.statusChain
      .then(() => this.sendStatus(false))
      .catch((error) => this.report("[cloud-self-agent-sync] failed to stream owner execution status", error));
    return this.statusChain;
  }

  // One "processing" answer per running turn whose request is in the cloud: a changed turn under the
  // next revision, a heartbeat under its 30 s slot.
  private async sendStatus(heartbeat: boolean): Promise<void> {
    if (this.turns.length === 0) return;
    this.lastStatusAtMs = this.now();
    const account = this.ports.accountId;
    const token = await this.ports.token();
    const ledger = loadLedger(account);
    let sent = false;
    for (const turn of this.turns) {
      const signature = `${turn.id}:${turn.status}:${turn.assistantText}`;
      if (!heartbeat && this.sentStatus.get(turn.id) === signature) continue;
      const page =
        (await canonicalSessionMessages<MessagePage>(turn.sessionId, { limit: 20 }, this.ports.invoke))?.messages ?? [];
      const request = [...page].reverse().find((m) => {
        if (m.senderRole !== "user" || fromCloud(m)) return false;
        const c =
          m.content && typeof m.content === "object" && !Array.isArray(m.content)
            ? (m.content as Record<string, unknown>)
            : {};
        return !(c.queued === true && (c.queueState === "queued" || c.queueState === "cancelled"));
      });
      const requestId = request ? ledger[request.id]?.cloudMessageId : null;
      if (!request || !requestId) continue;
      const nowMs = this.now();
      const execution: Execution = {
        phase: turn.status === "queued" ? "queued" : "running",
        summary: turn.status === "queued" ? "Queued next" : "",
        steps: [],
        tools: [],
        startedAtMs: null,
        updatedAtMs: nowMs,
        completed: false,
      };
      const clientMessageId = heartbeat
        ? clientIds.heartbeat(turn.sessionId, request.id, nowMs)
        : clientIds.execution(turn.sessionId, request.id, (this.revision += 1));
      const message = await this.ports.engine.sendMessage(
        token,
        account,
        encodeAgentResponse({ requestId, text: turn.assistantText, deliveryState: "processing", execution }),
        {
          accountId: account,
          sessionId: turn.sessionId,
          clientMessageId,
        },
      );
      this.ports.merge?.(message);
      this.sentStatus.set(turn.id, signature);
      sent = true;
    }
    if (sent) await this.ports.diffSync();
  }

  /** Stops the status timers (sign-out, unmount). */
  dispose() {
    this.statusTimer?.();
    this.heartbeatTimer?.();
    this.statusTimer = this.heartbeatTimer = null;
  }
}
