// What the user's other devices see of an own-agent request while its turn
// runs here: a "processing" answer when the turn moves between queued and
// running, when its text changed (at most every 5 s), and as a heartbeat
// every 30 s while the text stays the same; sent one after another.
import { buildExecutionSnapshot } from "../activity/executionSnapshot";
import { encodeAgentResponse, type Execution } from "../envelopes/agentResponse";
import { stableOperationId } from "../shared/stableId";
import { turnViewOf, type TurnSnapshot } from "../turns/snapshots";

export const TEXT_EVERY_MS = 5000;
export const HEARTBEAT_EVERY_MS = 30000;

export interface ProgressTarget {
  sessionId: string;
  requestId: string;
}

export class OwnAgentProgress {
  private state: "queued" | "running" | null = null;
  private text: string | null = null;
  private sentAtMs = -Infinity;
  private revision = 0;
  private sending: Promise<void> = Promise.resolve();

  constructor(
    private readonly target: ProgressTarget,
    private readonly send: (body: string, clientMessageId: string) => Promise<unknown>,
    private readonly now: () => number = Date.now,
    private readonly report: (error: unknown) => void = () => {},
  ) {}

  /** Takes a snapshot of the running turn; gives the client message key of the answer it sends, if it sends one. */
  offer(turn: TurnSnapshot): string | null {
    if (turn.completed) return null;
    const nowMs = this.now();
    const state = turn.status === "queued" ? "queued" : "running";
    const text = turn.assistantText ?? "";
    const crossed = state !== this.state;
    const changed = text !== this.text;
    const since = nowMs - this.sentAtMs;
    if (!crossed && !(changed ? since >= TEXT_EVERY_MS : since >= HEARTBEAT_EVERY_MS)) return null;
    const base = `self-agent:${this.target.sessionId}:${this.target.requestId}`;
    let key: string;
    if (crossed || changed) {
      this.revision += 1;
      key = `${base}:execution:${this.revision}`;
    } else {
      key = `${base}:processing:${Math.floor(nowMs / HEARTBEAT_EVERY_MS)}`;
    }
    this.state = state;
    this.text = text;
    this.sentAtMs = nowMs;
    const execution = buildExecutionSnapshot(turnViewOf(turn), nowMs) as unknown as Execution;
    const body = encodeAgentResponse({
      requestId: this.target.requestId,
      text,
      deliveryState: "processing",
      execution,
    });
    this.sending = this.sending
      .then(() => this.send(body, stableOperationId(key)))
      .then(
        () => undefined,
        (error) => this.report(error),
      );
    return key;
  }

  /** The sends made so far, all ended. */
  sent(): Promise<void> {
    return this.sending;
  }
}
