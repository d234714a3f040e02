// A short execution lease on a request that reached the account's agent
// through the cloud: claimed once across devices, renewed every 10 s to
// now + 30 s; losing it cancels the local turn.
import { desktopCommand } from "../bridge/commands";
import type { CloudApiClient, Json } from "../cloud/api";
import { randomUuid, stableOperationId } from "../shared/stableId";
import { cloudContextMessages, type ContextMessage } from "./context";

export interface LeaseRequest {
  requestMessageId: string;
  sessionId: string;
  ownerAccountId: string;
  requesterAccountId: string;
  prompt: string;
  idempotencyKey: string;
  runtimeRoute?: {
    defaultModel?: string | null;
    defaultAuthProvider?: string | null;
    defaultAuthChoice?: string | null;
    thinking?: string | null;
  };
}

export const LEASE_LOST = "Execution lease lost.";
const LEASE_MS = 30000;
const RENEW_EVERY_MS = 10000;

export interface LeaseClock {
  now(): number;
  // A tick may give the promise of its work (a renewal), which a clock may wait for.
  every(ms: number, tick: () => unknown): () => void;
}

export const realClock: LeaseClock = {
  now: () => Date.now(),
  every: (ms, tick) => {
    const t = setInterval(tick, ms);
    return () => clearInterval(t);
  },
};

export class ExecutionLease {
  private lost = false;
  private disposed = false;
  private renewing = false;
  private turnId: string | null = null;
  private stopTimer: () => void;

  private constructor(
    private client: CloudApiClient,
    private token: string,
    readonly request: LeaseRequest,
    readonly claimId: string,
    readonly runId: string,
    readonly turnIdentity: Json,
    readonly contextSessionId: string | null,
    private deadlineMs: number,
    private clock: LeaseClock,
  ) {
    this.stopTimer = clock.every(RENEW_EVERY_MS, () => this.tick());
  }

  // Null when another device or the cloud owns the request.
  static async acquire(
    client: CloudApiClient,
    token: string,
    request: LeaseRequest,
    clock: LeaseClock = realClock,
  ): Promise<ExecutionLease | null> {
    const claimId = randomUuid();
    const before = clock.now();
    const reply = await client.claimDesktopRun(token, { ...request, claimId });
    if (!reply?.acquired || !reply.runId) return null;
    const identity = reply.turnIdentity as Json | undefined;
    if (
      !identity ||
      identity.ownerAccountId !== request.ownerAccountId ||
      identity.requesterAccountId !== request.requesterAccountId
    ) {
      throw new Error("The execution lease did not provide a matching runtime identity.");
    }
    return new ExecutionLease(
      client,
      token,
      request,
      claimId,
      reply.runId,
      identity,
      reply.contextSessionId ?? null,
      before + LEASE_MS,
      clock,
    );
  }

  get deadline(): number {
    if (this.lost || this.clock.now() > this.deadlineMs) {
      this.lose();
      throw new Error(LEASE_LOST);
    }
    return this.deadlineMs;
  }

  contextMessages(given: unknown): ContextMessage[] {
    const kept = cloudContextMessages(given);
    return [
      ...kept,
      {
        id: `runtime-identity:${this.runId}`,
        authorName: "Tamsu runtime",
        authorKind: "agent",
        contextRole: "runtimeIdentity",
        text: JSON.stringify(this.turnIdentity),
        executionLease: {
          runId: this.runId,
          claimId: this.claimId,
          ownerAccountId: this.request.ownerAccountId,
          sessionId: this.contextSessionId ?? this.request.sessionId,
        },
      },
    ];
  }

  attach(turnId: string) {
    this.turnId = turnId;
    if (this.lost || this.clock.now() > this.deadlineMs) this.lose();
  }

  private lose() {
    if (this.lost) return;
    this.lost = true;
    this.stopTimer();
    if (this.turnId) void desktopCommand("desktop_chat_cancel_turn", { turnId: this.turnId }).catch(() => {});
  }

  private async tick() {
    if (this.renewing || this.lost || this.disposed) return;
    const start = this.clock.now();
    if (start > this.deadlineMs) return this.lose();
    this.renewing = true;
    try {
      await this.client.desktopRunStep(this.token, this.runId, "renew", this.claimId);
      const next = start + LEASE_MS;
      if (next < this.clock.now()) throw new Error("Execution lease expired during renewal.");
      this.deadlineMs = next;
      if (this.turnId)
        await desktopCommand("desktop_chat_renew_execution_lease", { turnId: this.turnId, deadlineMs: next });
    } catch {
      this.lose();
    } finally {
      this.renewing = false;
    }
  }

  async admitted(): Promise<boolean> {
    void this.deadline;
    const reply = await this.client.desktopRunStep(this.token, this.runId, "admit", this.claimId);
    return reply?.admitted === true;
  }

  async cancel(): Promise<void> {
    if (this.lost || this.disposed) return;
    await this.client.desktopRunStep(this.token, this.runId, "cancel", this.claimId);
  }

  dispose() {
    this.disposed = true;
    this.stopTimer();
  }

  async sendMessage(body: string, clientMessageId?: string): Promise<void> {
    if (this.lost || this.clock.now() > this.deadlineMs) {
      this.lose();
      throw new Error(LEASE_LOST);
    }
    await this.client.desktopRunProgress(
      this.token,
      this.runId,
      this.claimId,
      body,
      stableOperationId(clientMessageId ?? randomUuid()),
    );
  }
}
