// Requests to the account's own agent that arrive through the cloud (from the
// user's other devices, or typed here into an own-agent chat) run on this
// device: claimed under an execution lease so that one device answers, run
// as a shared turn in the chat's session, and answered with an agent-response
// envelope. Another device's claim, an answer already present or a request
// older than 600 s leave the request alone.
import type { CloudApiClient } from "../cloud/api";
import { encodeAgentResponse, decodeAgentResponse } from "../envelopes/agentResponse";
import { decodeAgentCancel, decodeDirectEnvelope } from "../envelopes/direct";
import { GROUP_PREFIX } from "../envelopes/codec";
import { stableOperationId } from "../shared/stableId";
import type { LocalMessage } from "../sync/wire";
import { directAddressee, REQUEST_WAIT_MS, type DirectContext } from "../directChats/requests";
import { ExecutionLease, type LeaseClock } from "../turns/lease";
import { finalAnswer, type TurnSnapshot } from "../turns/snapshots";

export interface OwnAgentRunnerPorts {
  accountId: string;
  displayName: () => string | null;
  client: Pick<CloudApiClient, "claimDesktopRun" | "desktopRunStep">;
  token: () => Promise<string>;
  invoke: <T>(name: string, args: Record<string, unknown>) => Promise<T>;
  waitForTurn: (turnId: string) => Promise<TurnSnapshot>;
  // Sends an envelope from the account to itself in the session.
  sendToSelf: (token: string, body: string, sessionId: string, clientMessageId: string) => Promise<LocalMessage>;
  now?: () => number;
  clock?: LeaseClock;
  report?: (text: string, error: unknown) => void;
}

export class OwnAgentRequestRunner {
  private readonly started = new Set<string>();
  private readonly running = new Set<Promise<void>>();

  constructor(private readonly ports: OwnAgentRunnerPorts) {}

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  private context(): DirectContext {
    const me = this.ports.accountId;
    return {
      user: { accountId: me, displayName: this.ports.displayName(), emailLocalPart: null, agentName: null },
      peerAccountId: me,
      contactName: this.ports.displayName() ?? "Me",
      contactAgentName: "Tamsu",
      ownConversation: true,
      systemContact: false,
    };
  }

  /** The requests among the account's messages to itself that wait for this device's agent. */
  waiting(messages: readonly LocalMessage[]): LocalMessage[] {
    const me = this.ports.accountId;
    const answered = new Set<string>();
    for (const m of messages) {
      const id = decodeAgentResponse(m.body)?.requestId ?? decodeAgentCancel(m.body)?.requestId;
      if (id) answered.add(id);
    }
    const ctx = this.context();
    const nowMs = this.now();
    return messages.filter((m) => {
      if (m.fromAccountId !== me || m.toAccountId !== me || !m.sessionId || m.body.startsWith(GROUP_PREFIX)) return false;
      if (answered.has(m.messageId) || this.started.has(m.messageId)) return false;
      const created = Date.parse(m.createdAt);
      if (!Number.isFinite(created) || nowMs - created >= REQUEST_WAIT_MS) return false;
      return directAddressee(m, ctx)?.accountId === me;
    });
  }

  /** Starts every waiting request once; resolves when the ones started now have ended. */
  consider(messages: readonly LocalMessage[]): Promise<void> {
    const runs = this.waiting(messages).map((m) => {
      this.started.add(m.messageId);
      const run = this.run(m).finally(() => this.running.delete(run));
      this.running.add(run);
      return run;
    });
    return Promise.all(runs).then(() => undefined);
  }

  private async answer(token: string, request: LocalMessage, text: string, deliveryState: "complete" | "failed" | "cancelled") {
    const body = encodeAgentResponse({ requestId: request.messageId, text, deliveryState });
    await this.ports.sendToSelf(token, body, request.sessionId, stableOperationId(`self-agent:${request.sessionId}:${request.messageId}:response`));
  }

  private async run(request: LocalMessage): Promise<void> {
    const report = this.ports.report ?? ((t, e) => console.warn(t, e instanceof Error ? e.message : e));
    const me = this.ports.accountId;
    const text = decodeDirectEnvelope(request.body)?.text ?? request.body;
    let token: string;
    let lease: ExecutionLease | null;
    try {
      token = await this.ports.token();
      lease = await ExecutionLease.acquire(
        this.ports.client as CloudApiClient,
        token,
        { requestMessageId: request.messageId, sessionId: request.sessionId, ownerAccountId: me, requesterAccountId: me, prompt: text, idempotencyKey: stableOperationId(`desktop-run:${request.messageId}`) },
        this.ports.clock,
      );
    } catch (error) {
      this.started.delete(request.messageId);
      report("[cloud-self-agent] claim failed", error);
      return;
    }
    // Another device (or the cloud) runs it.
    if (!lease) return;
    try {
      const first = await this.ports.invoke<TurnSnapshot>("desktop_chat_start_shared_message", {
        requestId: request.messageId,
        sessionId: request.sessionId,
        text,
        attachmentPaths: [],
        route: null,
        contextMessages: lease.contextMessages([]),
        visibleTaskRecords: [],
        scheduledTaskSessionId: null,
        executionLeaseDeadlineMs: lease.deadline,
      });
      lease.attach(first.id);
      const last = first.completed ? first : await this.ports.waitForTurn(first.id);
      const final = finalAnswer(last, false);
      await this.answer(token, request, final.text, final.deliveryState);
    } catch (error) {
      const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
      // A second start of the same request means a turn for it runs already.
      if (message.includes("shared_request_already_started")) return;
      report("[cloud-self-agent] run failed", error);
      await this.answer(token, request, message || "Tamsu could not finish this reply. Try again.", "failed").catch((e) => report("[cloud-self-agent] answer failed", e));
    } finally {
      lease.dispose();
    }
  }

  /** Waits for the runs under way (for tests and sign-out). */
  async settled(): Promise<void> {
    while (this.running.size) await Promise.all([...this.running]);
  }
}
