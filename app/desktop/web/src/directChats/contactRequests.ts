// Requests from contacts to this account's agent in direct chats run on this
// device: claimed under an execution lease (so that one device answers), run
// as a shared turn in the agent's session for that chat, and answered with an
// agent-response envelope that the cloud posts into the chat.
import type { CloudApiClient } from "../cloud/api";
import { decodeAgentResponse, encodeAgentResponse } from "../envelopes/agentResponse";
import { decodeAgentCancel, decodeDirectEnvelope } from "../envelopes/direct";
import { readVoiceMessage, voiceForAgent } from "../envelopes/records";
import { normalizeRoute, type AgentRuntimeRoute } from "../routes/agentRoutes";
import type { LocalMessage } from "../sync/wire";
import { ExecutionLease, type LeaseClock } from "../turns/lease";
import {
  finalAnswer,
  localFailureSnapshot,
  publishedBackgroundSessions,
  turnViewOf,
  type TurnSnapshot,
} from "../turns/snapshots";
import { buildExecutionSnapshot, executionSignature, finalExecution } from "../activity/executionSnapshot";
import type { Execution } from "../envelopes/agentResponse";
import { addresseeOf, REQUEST_WAIT_MS, type DirectContext } from "./requests";
import { ChatScans } from "./chatScan";
import { waitForTranscription } from "../turns/voiceWait";

export interface ContactRequestPorts {
  accountId: string;
  client: Pick<CloudApiClient, "claimDesktopRun" | "desktopRunStep">;
  token: () => Promise<string>;
  invoke: <T>(name: string, args: Record<string, unknown>) => Promise<T>;
  // Reads the turn until it completes, telling each snapshot.
  waitForTurn: (turnId: string, onSnapshot?: (snapshot: TurnSnapshot) => void) => Promise<TurnSnapshot>;
  // The desktop announced itself ready for the account's agents.
  ready: () => boolean;
  // The chat's own model route, else this desktop's default.
  sessionRoute?: (sessionId: string) => AgentRuntimeRoute | null;
  // The chat's task records the turn may see.
  visibleTasks?: (sessionId: string) => unknown[];
  // Publishes the finished turn's tasks and artifacts as the chat's session activity.
  publishActivity?: (token: string, sessionId: string, peerAccountId: string, turn: TurnSnapshot) => Promise<void>;
  now?: () => number;
  // Waits between looks for a voice request's transcript (500 ms).
  sleep?: (ms: number) => Promise<void>;
  clock?: LeaseClock;
  report?: (line: string, error: unknown) => void;
}

/** The local session in which this account's agent answers the chat `sessionId`. */
export const contactRuntimeSessionId = (accountId: string, sessionId: string) =>
  `cloud-agent:${accountId}:${sessionId}`;

const PROGRESS_MIN_MS = 5000;

interface ChatRequests {
  settled: Set<string>;
  candidates: LocalMessage[];
  cancels: string[];
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : "");

export class ContactRequestRunner {
  private readonly processed = new Set<string>();
  private readonly turnsByRequest = new Map<string, string>();
  // Each contact's messages as last given: a voice request's transcript arrives as a newer copy of it.
  private readonly latestByPeer = new Map<string, readonly LocalMessage[]>();

  constructor(private readonly ports: ContactRequestPorts) {}

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  private report(line: string, error: unknown) {
    if (this.ports.report) this.ports.report(line, error);
    else console.warn(line, errorText(error));
  }

  // Per chat, read once per message: the requests settled by this account's final answer or by a cancellation,
  // the contact's messages in a session that may be requests (in message order), and the contact's
  // cancellations not told yet.
  private readonly chats = new ChatScans<ChatRequests>(
    () => ({ settled: new Set(), candidates: [], cancels: [] }),
    (chat, m, ctx) => {
      const me = this.ports.accountId;
      const answer = decodeAgentResponse(m.body);
      if (answer && m.fromAccountId === me && answer.deliveryState !== "processing") chat.settled.add(answer.requestId);
      const cancel = decodeAgentCancel(m.body);
      if (cancel) {
        chat.settled.add(cancel.requestId);
        if (m.fromAccountId === ctx.peerAccountId) chat.cancels.push(cancel.requestId);
      }
      if (m.fromAccountId !== me && m.fromAccountId === ctx.peerAccountId && m.sessionId) chat.candidates.push(m);
    },
  );
  // Requests the contact took back: one whose run was under way when it came does not start, or stops.
  private readonly takenBack = new Set<string>();

  /** The requests of one contact's chat that wait for this account's agent. */
  waiting(messages: readonly LocalMessage[], ctx: DirectContext): LocalMessage[] {
    const me = this.ports.accountId;
    const chat = this.chats.update(messages, ctx);
    const nowMs = this.now();
    const out: LocalMessage[] = [];
    // A message once started, settled, past its wait or not addressed to this agent never waits again under the
    // same messages: only the others are kept for the next look.
    let kept = 0;
    for (const m of chat.candidates) {
      if (this.processed.has(m.messageId) || chat.settled.has(m.messageId)) continue;
      const created = Date.parse(m.createdAt);
      if (!Number.isFinite(created) || nowMs - created > REQUEST_WAIT_MS) continue;
      if (addresseeOf(m, ctx)?.accountId !== me) continue;
      chat.candidates[kept++] = m;
      out.push(m);
    }
    chat.candidates.length = kept;
    return out;
  }

  /** Starts every waiting request of the chat once, while the desktop is ready; resolves when the ones started now have ended. */
  consider(messages: readonly LocalMessage[], ctx: DirectContext): Promise<void> {
    const chat = this.chats.update(messages, ctx);
    this.latestByPeer.set(ctx.peerAccountId, messages);
    for (const requestId of chat.cancels) void this.cancelled(requestId);
    chat.cancels.length = 0;
    if (!this.ports.ready()) return Promise.resolve();
    const runs = this.waiting(messages, ctx).map((m) => {
      this.processed.add(m.messageId);
      return this.run(m).catch((error) => this.report("[cloud-agent-mention] local agent response failed", error));
    });
    return Promise.all(runs).then(() => undefined);
  }

  /** The contact took the request back: it never starts, and its turn stops. */
  async cancelled(requestId: string): Promise<void> {
    this.processed.add(requestId);
    this.takenBack.add(requestId);
    const turn = this.turnsByRequest.get(requestId);
    if (turn)
      await this.ports
        .invoke("desktop_chat_cancel_turn", { turnId: turn })
        .catch((error) => this.report("[cloud-agent-mention] local agent cancel failed", error));
  }

  // A voice request is given to the agent as its transcript, once the transcription has a result (at most 60 s
  // after the request was made or first seen here); any other request as its text.
  private async promptOf(request: LocalMessage, text: string): Promise<string> {
    const first = readVoiceMessage(request.voiceMessage);
    if (!first) return text;
    const since = Math.min(Date.parse(request.createdAt) || this.now(), this.now());
    const latest = () =>
      readVoiceMessage(
        this.latestByPeer.get(request.fromAccountId)?.find((m) => m.messageId === request.messageId)?.voiceMessage,
      ) ?? first;
    const sleep = this.ports.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
    const voice = await waitForTranscription(latest, since, { now: () => this.now(), sleep }, () =>
      this.takenBack.has(request.messageId),
    );
    return voiceForAgent(voice ?? first);
  }

  private routeOf(request: LocalMessage): AgentRuntimeRoute | null {
    const own = decodeDirectEnvelope(request.body)?.agentRuntimeRoute;
    const route = own ? normalizeRoute(own) : (this.ports.sessionRoute?.(request.sessionId) ?? null);
    return route && (route.model || route.thinking) ? route : null;
  }

  private async run(request: LocalMessage): Promise<void> {
    const me = this.ports.accountId;
    const envelope = decodeDirectEnvelope(request.body);
    const prompt = await this.promptOf(request, envelope?.text ?? request.body);
    const thread = envelope?.messageAction?.kind === "thread" ? envelope.messageAction : null;
    const route = this.routeOf(request);
    const runtimeRoute = route
      ? {
          defaultModel: route.model,
          defaultAuthProvider: route.authProvider,
          defaultAuthChoice: route.authChoice,
          thinking: route.thinking,
        }
      : undefined;
    const token = await this.ports.token();
    const lease = await ExecutionLease.acquire(
      this.ports.client as CloudApiClient,
      token,
      {
        requestMessageId: request.messageId,
        sessionId: request.sessionId,
        ownerAccountId: me,
        requesterAccountId: request.fromAccountId,
        prompt,
        idempotencyKey: `shared:${request.messageId}:${me}`,
        ...(runtimeRoute ? { runtimeRoute } : {}),
      },
      this.ports.clock,
    );
    // Another device of the account (or the cloud) answers it.
    if (!lease) return;
    // Sends go out one after another, in the order they were made.
    let sending: Promise<void> = Promise.resolve();
    const answer = (
      text: string,
      deliveryState: "processing" | "complete" | "failed" | "cancelled",
      suffix: string,
      execution?: Execution,
      backgroundSessions?: Array<Record<string, string>>,
    ) => {
      const body = encodeAgentResponse({
        requestId: request.messageId,
        text,
        deliveryState,
        ...(thread ? { messageAction: thread } : {}),
        ...(execution ? { execution } : {}),
        ...(backgroundSessions?.length ? { backgroundSessions } : {}),
      });
      sending = sending
        .catch(() => undefined)
        .then(() => lease.sendMessage(body, `contact-agent:${request.sessionId}:${request.messageId}:${suffix}`));
      return sending;
    };
    // While the turn runs the chat sees its steps: a new snapshot when its state changed, or its text at most every 5 s.
    let shown = "";
    let shownPhase = "";
    let shownAtMs = -Infinity;
    let revision = 0;
    const progress = (snapshot: TurnSnapshot) => {
      if (snapshot.completed) return;
      const nowMs = this.now();
      const execution = buildExecutionSnapshot(turnViewOf(snapshot), nowMs);
      const signature = executionSignature(execution, snapshot.assistantText ?? "");
      if (signature === shown || (execution.phase === shownPhase && nowMs - shownAtMs < PROGRESS_MIN_MS)) return;
      shown = signature;
      shownPhase = execution.phase;
      shownAtMs = nowMs;
      revision += 1;
      void answer(
        snapshot.assistantText ?? "",
        "processing",
        `execution:${revision}`,
        execution as unknown as Execution,
      ).catch((error) => this.report("[cloud-agent-mention] progress failed", error));
    };
    let turnId: string | null = null;
    try {
      if (!(await lease.admitted())) return;
      // An answer in a discussion shows there at once as under way.
      if (this.takenBack.has(request.messageId)) return;
      if (thread) await answer("", "processing", "processing");
      let first: TurnSnapshot;
      try {
        first = await this.ports.invoke<TurnSnapshot>("desktop_chat_start_shared_message", {
          requestId: request.messageId,
          sessionId: contactRuntimeSessionId(me, request.sessionId),
          text: prompt,
          attachmentPaths: [],
          route,
          contextMessages: lease.contextMessages([]),
          visibleTaskRecords: this.ports.visibleTasks?.(request.sessionId) ?? [],
          scheduledTaskSessionId: request.sessionId,
          executionLeaseDeadlineMs: lease.deadline,
        });
      } catch (error) {
        // The request already runs here (a second page of the same messages).
        if (errorText(error).includes("shared_request_already_started")) return;
        throw error;
      }
      turnId = first.id;
      this.turnsByRequest.set(request.messageId, first.id);
      lease.attach(first.id);
      if (this.takenBack.has(request.messageId) && !first.completed)
        await this.ports
          .invoke("desktop_chat_cancel_turn", { turnId: first.id })
          .catch((error) => this.report("[cloud-agent-mention] local agent cancel failed", error));
      const last = first.completed ? first : await this.ports.waitForTurn(first.id, progress);
      if (this.ports.publishActivity)
        await this.ports
          .publishActivity(token, request.sessionId, request.fromAccountId, last)
          .catch((error) => this.report("[cloud-session-activity] publish failed", error));
      const final = finalAnswer(last, true);
      await answer(
        final.text,
        final.deliveryState,
        "response",
        finalExecution(turnViewOf(last), final.deliveryState, this.now()) as unknown as Execution,
        publishedBackgroundSessions(last),
      );
    } catch (error) {
      if (turnId) await this.ports.invoke("desktop_chat_cancel_turn", { turnId }).catch(() => undefined);
      const failure = localFailureSnapshot(request.messageId, request.sessionId, prompt, error, this.now());
      const text =
        failure.message === "No provider configured yet."
          ? failure.message
          : `Failed: ${errorText(error) || failure.message}`;
      await answer(text, "failed", "response").catch((e) =>
        this.report("[cloud-agent-mention] local agent response failed", e),
      );
      throw error;
    } finally {
      this.turnsByRequest.delete(request.messageId);
      lease.dispose();
    }
  }
}
