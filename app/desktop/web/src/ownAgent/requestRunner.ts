// Requests to the account's own agent that arrive through the cloud (from the
// user's other devices, or typed here into an own-agent chat) run on this
// device: claimed under an execution lease so that one device answers,
// admitted, run as a turn of the chat's own session, and answered with an
// agent-response envelope. Another device's claim, an answer already present
// or a request older than 600 s leave the request alone.
import type { CloudApiClient } from "../cloud/api";
import { encodeAgentResponse, decodeAgentResponse, type Execution } from "../envelopes/agentResponse";
import { finalExecution } from "../activity/executionSnapshot";
import { decodeAgentCancel, decodeDirectEnvelope } from "../envelopes/direct";
import { GROUP_PREFIX } from "../envelopes/codec";
import { stableOperationId } from "../shared/stableId";
import { normalizeRoute, type AgentRuntimeRoute } from "../routes/agentRoutes";
import type { LocalMessage } from "../sync/wire";
import { directAddressee, REQUEST_WAIT_MS, type DirectContext } from "../directChats/requests";
import { ExecutionLease, type LeaseClock } from "../turns/lease";
import { OwnAgentProgress } from "./progress";
import {
  finalAnswer,
  localFailureSnapshot,
  publishedBackgroundSessions,
  turnViewOf,
  type TurnSnapshot,
} from "../turns/snapshots";
import { readVoiceMessage, voiceForAgent } from "../envelopes/records";
import { waitForTranscription } from "../turns/voiceWait";

export interface OwnAgentRunnerPorts {
  accountId: string;
  displayName: () => string | null;
  client: Pick<CloudApiClient, "claimDesktopRun" | "desktopRunStep" | "fallbackRunForRequest">;
  // Whether the desktop has announced itself ready for the account's agents: no request is taken before.
  ready?: () => boolean;
  token: () => Promise<string>;
  invoke: <T>(name: string, args: Record<string, unknown>) => Promise<T>;
  // Follows the turn to its end, telling each snapshot on the way.
  waitForTurn: (turnId: string, onSnapshot?: (snapshot: TurnSnapshot) => void) => Promise<TurnSnapshot>;
  // Sends an envelope from the account to itself in the session.
  sendToSelf: (token: string, body: string, sessionId: string, clientMessageId: string) => Promise<LocalMessage>;
  now?: () => number;
  clock?: LeaseClock;
  // Waits between admission checks (1000 ms).
  sleep?: (ms: number) => Promise<void>;
  // Whether this device posted the message itself (the own-agent sync's uploads).
  uploadedHere?: (m: LocalMessage) => boolean;
  // The model route of the request's session (the chat's own route, else this desktop's default).
  sessionRoute?: (sessionId: string) => AgentRuntimeRoute | null;
  // Told when a run starts and ends, so the own-agent sync knows the local rows are this request's.
  onRun?: (
    run: { cloudMessageId: string; sessionId: string; text: string; startedAtMs: number },
    running: boolean,
  ) => void;
  // Brings the chat's cloud history into the canonical store before a run, so that a session the run
  // opens here for the first time starts with it.
  beforeRun?: () => Promise<void>;
  report?: (text: string, error: unknown) => void;
}

// The cloud's run of a request in these states owns it: this device leaves it alone.
const RUN_OWNS = new Set(["queued", "leased", "running", "completed"]);
const FINAL = new Set(["complete", "failed", "cancelled"]);
// How many of the conversation's latest messages are read for an answer already given.
const LATEST_ANSWERS = 100;

export class OwnAgentRequestRunner {
  private readonly started = new Set<string>();
  // The newest copy of each message seen (a voice request's transcript arrives as a new copy), and when
  // a request was first seen here.
  private readonly latest = new Map<string, LocalMessage>();
  private readonly firstSeen = new Map<string, number>();
  private latestOrder: readonly LocalMessage[] = [];

  /** A request that this device uploaded itself is never run as one from another device. */
  markProcessed(cloudMessageId: string) {
    this.started.add(cloudMessageId);
  }
  private readonly cancelledIds = new Set<string>();
  private readonly turnsByRequest = new Map<string, string>();

  constructor(private readonly ports: OwnAgentRunnerPorts) {}

  /** A cancellation of the request (sent here or received): it never starts, and its local turn stops. */
  async cancelled(requestId: string): Promise<void> {
    if (this.cancelledIds.has(requestId)) return;
    this.cancelledIds.add(requestId);
    this.started.add(requestId);
    const turn = this.turnsByRequest.get(requestId);
    if (turn)
      await this.ports
        .invoke("desktop_chat_cancel_turn", { turnId: turn })
        .catch((error) =>
          (this.ports.report ?? ((t, e) => console.warn(t, e)))(
            "[cloud-agent-mention] local agent cancel failed",
            error,
          ),
        );
  }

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
      if (m.fromAccountId !== me || m.toAccountId !== me || !m.sessionId || m.body.startsWith(GROUP_PREFIX))
        return false;
      // Copies of local history are records, never requests.
      if (m.messageKind.startsWith("canonical-history-")) return false;
      if (answered.has(m.messageId) || this.started.has(m.messageId)) return false;
      const created = Date.parse(m.createdAt);
      if (!Number.isFinite(created) || nowMs - created >= REQUEST_WAIT_MS) return false;
      if (directAddressee(m, ctx)?.accountId !== me) return false;
      return !this.ports.uploadedHere?.(m);
    });
  }

  /** Starts every waiting request once; resolves when the ones started now have ended. */
  consider(messages: readonly LocalMessage[]): Promise<void> {
    for (const m of messages) {
      this.latest.set(m.messageId, m);
      const cancel = decodeAgentCancel(m.body);
      if (
        cancel &&
        !this.cancelledIds.has(cancel.requestId) &&
        (m.fromAccountId === this.ports.accountId || m.toAccountId === this.ports.accountId)
      )
        void this.cancelled(cancel.requestId);
    }
    this.latestOrder = messages;
    if (this.ports.ready && !this.ports.ready()) return Promise.resolve();
    const runs = this.waiting(messages).map((m) => {
      if (!this.firstSeen.has(m.messageId)) this.firstSeen.set(m.messageId, this.now());
      this.started.add(m.messageId);
      return this.run(m);
    });
    return Promise.all(runs).then(() => undefined);
  }

  // A final answer to the request among the latest messages of its conversation (another device gave it).
  private answeredElsewhere(request: LocalMessage): boolean {
    const ofSession = this.latestOrder.filter((m) => m.sessionId === request.sessionId);
    return ofSession.slice(-LATEST_ANSWERS).some((m) => {
      const answer = decodeAgentResponse(m.body);
      return answer?.requestId === request.messageId && FINAL.has(answer.deliveryState ?? "complete");
    });
  }

  private async answer(
    token: string,
    request: LocalMessage,
    text: string,
    deliveryState: "complete" | "failed" | "cancelled",
    execution?: Execution,
    backgroundSessions?: Array<Record<string, string>>,
  ) {
    if (this.answeredElsewhere(request)) return;
    const body = encodeAgentResponse({
      requestId: request.messageId,
      text,
      deliveryState,
      ...(execution ? { execution } : {}),
      ...(backgroundSessions?.length ? { backgroundSessions } : {}),
    });
    await this.ports.sendToSelf(
      token,
      body,
      request.sessionId,
      stableOperationId(`self-agent:${request.sessionId}:${request.messageId}:desktop-execution-response`),
    );
  }

  // What the agent gets of the request: a voice message's transcript once its transcription has a result
  // (at most 60 s after the request was made or first seen here), else the text.
  private async promptOf(request: LocalMessage, envelope: ReturnType<typeof decodeDirectEnvelope>): Promise<string> {
    const first = readVoiceMessage(request.voiceMessage);
    if (!first) return envelope?.text ?? request.body;
    const since = Math.min(
      Date.parse(request.createdAt) || this.now(),
      this.firstSeen.get(request.messageId) ?? this.now(),
    );
    const latest = () => readVoiceMessage(this.latest.get(request.messageId)?.voiceMessage) ?? first;
    const voice = await waitForTranscription(
      latest,
      since,
      { now: () => this.now(), sleep: this.ports.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms))) },
      () => this.cancelledIds.has(request.messageId),
    );
    return voiceForAgent(voice ?? first);
  }

  // The request's own route, else its session's: the model the chat was switched to runs it.
  private routeOf(request: LocalMessage, envelope: ReturnType<typeof decodeDirectEnvelope>): AgentRuntimeRoute | null {
    const own = envelope?.agentRuntimeRoute;
    const route = own ? normalizeRoute(own) : (this.ports.sessionRoute?.(request.sessionId) ?? null);
    return route && (route.model || route.thinking) ? route : null;
  }

  private async run(request: LocalMessage): Promise<void> {
    const report = this.ports.report ?? ((t, e) => console.warn(t, e instanceof Error ? e.message : e));
    const me = this.ports.accountId;
    const envelope = decodeDirectEnvelope(request.body);
    let token: string;
    let lease: ExecutionLease | null;
    let text: string;
    try {
      token = await this.ports.token();
      // The cloud already runs the request (a fallback run it started): nothing runs here.
      const cloudRun = await this.ports.client.fallbackRunForRequest(token, request.messageId);
      if (cloudRun && RUN_OWNS.has(String(cloudRun.status ?? ""))) return;
      text = await this.promptOf(request, envelope);
      lease = await ExecutionLease.acquire(
        this.ports.client as CloudApiClient,
        token,
        {
          requestMessageId: request.messageId,
          sessionId: request.sessionId,
          ownerAccountId: me,
          requesterAccountId: me,
          prompt: text,
          idempotencyKey: `request:${request.messageId}`,
        },
        this.ports.clock,
      );
    } catch (error) {
      this.started.delete(request.messageId);
      report("[cloud-self-agent-execution] claim failed", error);
      return;
    }
    // Another device (or the cloud) runs it.
    if (!lease) return;
    const run = { cloudMessageId: request.messageId, sessionId: request.sessionId, text, startedAtMs: this.now() };
    this.ports.onRun?.(run, true);
    // The other devices see the request queued, then its turn's progress.
    const progress = new OwnAgentProgress(
      { sessionId: request.sessionId, requestId: request.messageId },
      (body, clientMessageId) => this.ports.sendToSelf(token, body, request.sessionId, clientMessageId),
      () => this.now(),
      (error) => report("[cloud-self-agent-execution] progress failed", error),
    );
    try {
      // Another request of the account may run first; this one waits its turn.
      while (!(await lease.admitted())) {
        progress.offer({
          id: `queued:${request.messageId}`,
          sessionId: request.sessionId,
          status: "queued",
          message: "Queued next",
          completed: false,
        });
        if (this.cancelledIds.has(request.messageId)) break;
        await (this.ports.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms))))(1000);
      }
      // Cancelled while it waited: the cancellation is its answer and nothing runs.
      if (this.cancelledIds.has(request.messageId)) {
        await progress.sent();
        await this.ports.sendToSelf(
          token,
          encodeAgentResponse({ requestId: request.messageId, text: "Request canceled.", deliveryState: "cancelled" }),
          request.sessionId,
          `request:${request.messageId}:cancelled`,
        );
        return;
      }
      await this.ports
        .beforeRun?.()
        .catch((error) => report("[cloud-self-agent-sync] failed to materialize cloud session locally", error));
      // Own-agent requests run in the chat's own session, which the back end opens when it is not loaded;
      // a session opened here takes its history, the request itself left to this turn.
      const first = await this.ports.invoke<TurnSnapshot>("desktop_chat_start_message", {
        sessionId: request.sessionId,
        text,
        attachmentPaths: [],
        route: this.routeOf(request, envelope),
        contextMessages: lease.contextMessages([]),
        visibleTaskRecords: [],
        scheduledTaskSessionId: null,
        requestMessageId: request.messageId,
        executionLeaseDeadlineMs: lease.deadline,
      });
      lease.attach(first.id);
      this.turnsByRequest.set(request.messageId, first.id);
      if (this.cancelledIds.has(request.messageId))
        await this.ports.invoke("desktop_chat_cancel_turn", { turnId: first.id }).catch(() => undefined);
      progress.offer(first);
      const last = first.completed
        ? first
        : await this.ports.waitForTurn(first.id, (snapshot) => progress.offer(snapshot));
      // The answer goes after the progress sent before it.
      await progress.sent();
      const final = finalAnswer(last, false);
      await this.answer(
        token,
        request,
        final.text,
        final.deliveryState,
        finalExecution(turnViewOf(last), final.deliveryState, this.now()) as unknown as Execution,
        publishedBackgroundSessions(last),
      );
    } catch (error) {
      report("[cloud-self-agent-execution] run failed", error);
      const failure = localFailureSnapshot(request.messageId, request.sessionId, text, error, this.now());
      await this.answer(
        token,
        request,
        failure.message ?? "Tamsu could not finish this reply. Try again.",
        "failed",
      ).catch((e) => report("[cloud-self-agent-execution] answer failed", e));
    } finally {
      this.turnsByRequest.delete(request.messageId);
      this.ports.onRun?.(run, false);
      lease.dispose();
    }
  }
}
