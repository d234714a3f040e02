// The owner's device answers a group request to its agent: it checks that no
// answer or cloud run owns the request, claims it under an execution lease,
// runs it as a shared turn in the agent's group session with the group's
// persona and mention directory, and answers into the group: a processing
// notice, then the final answer (which may hand the request on once to
// another member's agent), or a failure notice.
import type { CloudApiClient } from "../cloud/api";
import {
  decodeGroupEnvelope,
  encodeGroupEnvelope,
  type GroupEnvelope,
  type GroupMessagePayload,
} from "../envelopes/group";
import { agentIdentity, defaultAgentId } from "../envelopes/identity";
import { readVoiceMessage, voiceForAgent, type MessageAction, type VoiceMessage } from "../envelopes/records";
import { definitionContextMessage, type CloudAgentDefinition } from "../cloudAgents/definitions";
import type { AgentRuntimeRoute } from "../routes/agentRoutes";
import { waitForTranscription } from "../turns/voiceWait";
import { stableOperationId } from "../shared/stableId";
import type { SendOptions } from "../sync/engine";
import { messageText, type LocalMessage, type WireMessage } from "../sync/wire";
import type { CanonicalMessage, JsonObject } from "../transcript/canonical";
import { ExecutionLease, type LeaseClock } from "../turns/lease";
import { finalAnswer, NO_PROVIDER, saysNoProvider, turnViewOf, type TurnSnapshot } from "../turns/snapshots";
import { buildExecutionSnapshot } from "../activity/executionSnapshot";
import { delegationFromAnswer, groupMessageAddressee, mentionDirectory } from "./addressing";
import {
  answerRecipients,
  mentionDirectoryContext,
  personaContext,
  REQUEST_MAX_AGE_MS,
  runtimeSessionId,
  threadContext,
  type ContextMessage,
} from "./agentContext";
import type { GroupIndex } from "./groupIndex";
import { offlineRowId, processingRowId } from "./messageStep";

const GUARD_MS = 5000;
// How many of the group conversation's latest messages the ownership guard reads for an answer given elsewhere.
const GUARD_LATEST = 100;
const FAILED_REPLY = "Tamsu could not finish this reply. Try again.";
const RUN_OWNS = new Set(["queued", "leased", "running", "completed"]);

export interface GroupAnswerPorts {
  accountId: string;
  displayName: () => string | null;
  client: Pick<CloudApiClient, "chatHistory" | "claimDesktopRun" | "desktopRunStep" | "fallbackRunForRequest">;
  token: () => Promise<string>;
  invoke: <T>(name: string, args: Record<string, unknown>) => Promise<T>;
  waitForTurn: (turnId: string) => Promise<TurnSnapshot>;
  // Posts a group envelope into the group's conversation.
  send: (token: string, peer: string, body: string, options: SendOptions) => Promise<LocalMessage>;
  index: () => GroupIndex | null;
  // The active members of a wire conversation, when known.
  members?: (conversationId: string) => Set<string> | null;
  // Rows written here join the interface's canonical state.
  onRow?: (row: CanonicalMessage, removeIds: string[]) => void;
  diffSync: () => Promise<unknown>;
  // The desktop runtime announced itself ready (a request is answered only then).
  ready?: () => boolean;
  // The account's own cloud agent definition of a "cloud_agent_" id (its persona and model route).
  agentDefinition?: (agentId: string) => Promise<CloudAgentDefinition | null>;
  // The route the account chose for its own agent in the group, else this desktop's default.
  sessionRoute?: (groupId: string) => AgentRuntimeRoute | null;
  // The group's task records the turn may see.
  visibleTasks?: (groupId: string) => unknown[];
  // Publishes the finished turn's tasks and artifacts as the group's session activity.
  publishActivity?: (
    token: string,
    groupId: string,
    participantAccountIds: string[],
    turn: TurnSnapshot,
  ) => Promise<void>;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
  clock?: LeaseClock;
  report?: (line: string, error: unknown) => void;
}

export interface GroupRequest {
  envelope: GroupEnvelope & { message: GroupMessagePayload };
  wire: LocalMessage;
}

function withTimeout<T>(work: Promise<T>, ms: number, fallback: T): Promise<T> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(fallback), ms);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      () => {
        clearTimeout(timer);
        resolve(fallback);
      },
    );
  });
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : "");

// The backend's form of a context item.
function forTurn(c: ContextMessage) {
  return {
    id: c.id,
    authorName: c.author,
    authorKind: c.role === "assistant" ? "agent" : c.role === "user" ? "human" : "system",
    contextRole: c.role === "user" || c.role === "assistant" ? null : c.role,
    text: c.text,
    createdAtMs: c.createdAtMs,
  };
}

// What the group sees of the finished turn: its execution snapshot, whose tool
// calls and thinking are redacted and cut to the last few, with those tools
// also where members' devices read an answer's tools. The turn's own tools,
// output and thinking stay on this device.
function publishedExecution(turn: TurnSnapshot, nowMs: number): GroupMessagePayload["structuredContent"] {
  const execution = buildExecutionSnapshot(turnViewOf(turn), nowMs);
  return { execution, tools: execution.tools } as unknown as GroupMessagePayload["structuredContent"];
}

export class GroupAgentAnswerer {
  private readonly processed = new Set<string>();
  private readonly queued = new Set<string>();
  private readonly turnsByRequest = new Map<string, string>();
  private readonly firstSeen = new Map<string, number>();

  constructor(private readonly ports: GroupAnswerPorts) {}

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  private report(line: string, error: unknown) {
    if (this.ports.report) this.ports.report(line, error);
    else console.warn(line, errorText(error));
  }

  markProcessed(requestId: string) {
    this.processed.add(requestId);
  }

  /** A cancellation of the request: nothing more runs for it, and its local turn stops. */
  async cancelled(requestId: string): Promise<void> {
    this.processed.add(requestId);
    const turn = this.turnsByRequest.get(requestId);
    if (turn)
      await this.ports
        .invoke("desktop_chat_cancel_turn", { turnId: turn })
        .catch((error) => this.report("[cloud-agent-mention] local agent cancel failed", error));
  }

  /** Whether a group message is an answer of the user's agent to the request (processing ones and failed cloud
   * fallbacks do not count). */
  private answers(m: GroupMessagePayload | null | undefined, requestId: string): boolean {
    return (
      !!m &&
      m.senderKind === "agent" &&
      m.senderAccountId === this.ports.accountId &&
      m.requestId === requestId &&
      m.deliveryState !== "processing" &&
      !m.id.startsWith("cloudrunmsg_")
    );
  }

  /** An answer of the user's agent to the request that is already in the group. */
  private answered(groupId: string, requestId: string): boolean {
    const rows = this.ports.index()?.groupRowsBySessionId.get(groupId) ?? [];
    return rows.some(({ envelope }) => this.answers(envelope.message, requestId));
  }

  /** An answer to the request among the latest messages of the group's conversation on the cloud, where every
   * recipient reads it: one that another device of the user sent and this one has not synced yet. Only the
   * user's own messages count, whatever a member's envelope claims. */
  private async answeredInCloud(token: string, conversationId: string, requestId: string): Promise<boolean> {
    if (!conversationId) return false;
    const latest = await this.ports.client.chatHistory(token, conversationId, GUARD_LATEST);
    return latest.some((raw) => {
      const wire = raw as unknown as WireMessage;
      return (
        wire.sender_account_id === this.ports.accountId &&
        this.answers(decodeGroupEnvelope(messageText(wire))?.message, requestId)
      );
    });
  }

  /** The run of the request when this device answers it (started now), else null. */
  consider(request: GroupRequest): Promise<void> | null {
    const { envelope, wire } = request;
    const me = this.ports.accountId;
    const m = envelope.message;
    if (this.ports.ready && !this.ports.ready()) return null;
    if (this.processed.has(m.id) || m.messageAction?.kind === "forward") return null;
    if (!this.firstSeen.has(m.id)) this.firstSeen.set(m.id, this.now());
    const created = Date.parse(wire.createdAt);
    if (!Number.isFinite(created) || this.now() - created > REQUEST_MAX_AGE_MS) return null;
    const members = [envelope.actor, ...envelope.participants].map((p) => ({
      accountId: p.accountId,
      displayName: p.displayName,
    }));
    const addressed = groupMessageAddressee(m, members, mentionDirectory(envelope.participants));
    if (!addressed || addressed.ownerAccountId !== me) return null;
    this.processed.add(m.id);
    if (this.answered(envelope.groupId, m.id)) return null;
    const session = runtimeSessionId(
      me,
      envelope.groupId,
      addressed.agentId.startsWith("cloud_agent_") ? addressed.agentId : null,
    );
    if (!session) return null;
    const key = `${session}:request:${m.id}`;
    if (this.queued.has(key)) return null;
    this.queued.add(key);
    return this.run(request, session, addressed.agentId)
      .catch((error) => this.report("[cloud-group-agent-mention] local agent response failed", error))
      .finally(() => this.queued.delete(key));
  }

  private answerEnvelope(
    request: GroupRequest,
    agentId: string,
    agentName: string,
    thread: MessageAction | null,
    message: Partial<GroupMessagePayload> & { id: string; text: string; deliveryState: string },
  ): string {
    const { envelope } = request;
    const me = this.ports.accountId;
    const name = this.ports.displayName() ?? me;
    return encodeGroupEnvelope({
      ...envelope,
      kind: "group-message",
      actor: {
        accountId: me,
        tamsuId: null,
        displayName: name,
        avatarUrl: null,
        agentId,
        agentDisplayName: agentName,
        agentAvatarUrl: null,
        agentAvatarSeed: agentId,
        role: "person",
      },
      message: {
        senderAccountId: me,
        senderKind: "agent",
        senderAgentId: agentId,
        senderDisplayName: agentName,
        createdAtMs: this.now(),
        requestId: request.envelope.message.id,
        replyToMessageId: request.envelope.message.id,
        ...(thread ? { messageAction: thread } : {}),
        ...message,
      },
    } as unknown as GroupEnvelope);
  }

  // The answer's processing and final envelopes go out through the lease: the cloud puts them into the group.
  private async publish(
    lease: ExecutionLease,
    request: GroupRequest,
    recipients: string[],
    body: string,
    messageId: string,
  ) {
    if (recipients.length === 0) return;
    await lease.sendMessage(body, `group-agent:${request.envelope.groupId}:${messageId}`);
  }

  private async post(token: string, request: GroupRequest, recipients: string[], body: string, messageId: string) {
    if (recipients.length === 0) return;
    await this.ports.send(token, recipients[0], body, {
      sessionId: request.envelope.groupId,
      clientMessageId: stableOperationId(`group-agent:${request.envelope.groupId}:${messageId}`),
      conversationKind: "group",
      memberAccountIds: recipients,
    });
  }

  private async writeRow(row: CanonicalMessage, removeIds: string[] = []) {
    const saved = await this.ports.invoke<CanonicalMessage | null>("desktop_canonical_upsert_message_fast", {
      request: row as unknown as JsonObject,
    });
    const stored = saved && typeof saved === "object" && "id" in saved ? saved : row;
    this.ports.onRow?.(stored, removeIds);
    return stored;
  }

  // The newest copy of the request's voice message (a transcript saved later comes with a new copy).
  private latestVoice(request: GroupRequest): VoiceMessage | null {
    const row = this.ports.index()?.groupRowByWireMessageId.get(request.wire.messageId);
    return (
      readVoiceMessage(row?.message.voiceMessage) ??
      row?.envelope.message?.voiceMessage ??
      readVoiceMessage(request.wire.voiceMessage) ??
      null
    );
  }

  /** The thread an answer goes into: the request's own, else that of this agent's latest answer to it in the group. */
  private threadAction(request: GroupRequest, agentId: string): MessageAction | null {
    const m = request.envelope.message;
    if (m.messageAction?.kind === "thread") return m.messageAction;
    const rows = this.ports.index()?.groupRowsBySessionId.get(request.envelope.groupId) ?? [];
    for (let i = rows.length - 1; i >= 0; i -= 1) {
      const a = rows[i].envelope.message;
      if (
        a &&
        a.senderKind === "agent" &&
        a.senderAccountId === this.ports.accountId &&
        (a.senderAgentId ?? defaultAgentId(a.senderAccountId)) === agentId &&
        a.requestId === m.id &&
        a.messageAction?.kind === "thread"
      )
        return a.messageAction;
    }
    return null;
  }

  private row(
    request: GroupRequest,
    agentId: string,
    thread: MessageAction | null,
    fields: { text: string; status: string; content: JsonObject; sourceEventId: string },
  ): CanonicalMessage {
    const me = this.ports.accountId;
    const m = request.envelope.message;
    const id = processingRowId(m.id, me);
    return {
      id,
      sessionId: request.envelope.groupId,
      senderIdentityId: agentIdentity(agentId),
      senderRole: "owned-agent",
      messageKind: "agent-turn",
      contentText: fields.text,
      content: {
        sender: "Tamsu",
        senderOwnerAccountId: me,
        timestampMs: this.now(),
        sourceConversationId: `cloud-group-agent:${request.envelope.groupId}`,
        requestId: m.id,
        replyToMessageId: m.id,
        ...(thread ? { messageAction: thread as unknown as JsonObject } : {}),
        ...fields.content,
      },
      parentMessageId: m.id,
      status: fields.status,
      sequenceNum: 0,
      createdAtMs: m.createdAtMs + 1,
      sourceTransport: "cloud-group-agent",
      sourceEventId: fields.sourceEventId,
    };
  }

  private async run(request: GroupRequest, session: string, agentId: string): Promise<void> {
    const me = this.ports.accountId;
    const { envelope, wire } = request;
    let m = envelope.message;
    // A voice request runs once its transcript is there (or the wait ran out).
    if (m.voiceMessage) {
      const since = Math.min(Date.parse(wire.createdAt) || this.now(), this.firstSeen.get(m.id) ?? this.now());
      const voice = await waitForTranscription(() => this.latestVoice(request) ?? m.voiceMessage, since, {
        now: () => this.now(),
        sleep: this.ports.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms))),
      });
      m = { ...m, voiceMessage: voice };
      request = { ...request, envelope: { ...envelope, message: m } };
    }
    const thread = this.threadAction(request, agentId);
    const token = await this.ports.token();
    const recipients = answerRecipients(me, wire, envelope, this.ports.members?.(wire.conversationId) ?? null);
    // Ownership guard: a cloud run of the request, or an answer that arrived meanwhile; a check that fails or
    // takes longer than 5 s finds nothing.
    const runOf = withTimeout(this.ports.client.fallbackRunForRequest(token, m.id), GUARD_MS, null);
    const inCloud = withTimeout(this.answeredInCloud(token, wire.conversationId, m.id), GUARD_MS, false);
    const [run, answeredInCloud] = await Promise.all([runOf, inCloud]);
    const runStatus = run && typeof run.status === "string" ? run.status : "";
    if (RUN_OWNS.has(runStatus) || answeredInCloud || this.answered(envelope.groupId, m.id)) {
      await this.ports.diffSync();
      return;
    }
    const prompt = m.voiceMessage ? voiceForAgent(m.voiceMessage) : m.text;
    // A cloud agent of the account answers as itself: its definition and its model route.
    const definition = agentId.startsWith("cloud_agent_")
      ? await (this.ports.agentDefinition?.(agentId) ?? Promise.resolve(null)).catch(() => null)
      : null;
    // A cloud agent of the account runs on its definition's route, the own agent on the group's.
    const routing = definition?.modelRouting;
    const own = definition ? null : (this.ports.sessionRoute?.(envelope.groupId) ?? null);
    const route = routing
      ? {
          model: routing.defaultModel ?? null,
          thinking: routing.thinking ?? null,
          authProvider: routing.defaultAuthProvider ?? null,
          authChoice: routing.defaultAuthChoice ?? null,
        }
      : own && (own.model || own.thinking)
        ? {
            model: own.model ?? null,
            thinking: own.thinking ?? null,
            authProvider: own.authProvider ?? null,
            authChoice: own.authChoice ?? null,
          }
        : null;
    const runtimeRoute = route
      ? {
          defaultModel: route.model,
          defaultAuthProvider: route.authProvider,
          defaultAuthChoice: route.authChoice,
          thinking: route.thinking,
        }
      : undefined;
    const lease = await ExecutionLease.acquire(
      this.ports.client as CloudApiClient,
      token,
      {
        requestMessageId: wire.messageId,
        sessionId: envelope.groupId,
        ownerAccountId: me,
        requesterAccountId: m.senderAccountId,
        prompt,
        idempotencyKey: `shared:${wire.messageId}:${me}`,
        ...(runtimeRoute ? { runtimeRoute } : {}),
      },
      this.ports.clock,
    );
    if (!lease) {
      await this.ports.diffSync();
      return;
    }
    const agentName = m.targetCloudAgentName ?? definition?.name ?? "Tamsu";
    let turnId: string | null = null;
    try {
      if (!(await lease.admitted())) return;
      const ownerName = m.targetCloudAgentOwnerName ?? this.ports.displayName() ?? "Cloud user";
      await this.ports.invoke("desktop_canonical_upsert_identity_fast", {
        request: {
          id: agentIdentity(agentId),
          kind: "agent",
          displayName: agentName,
          ownerIdentityId: `human:${me}`,
          source: "local",
          sourceHostId: "cloud",
          agentId,
          metadata: { accountId: me, cloudGroupAgent: true, ownerName },
        },
      });
      const context = this.groupContext(request, agentId, agentName, thread);
      const persona = definition
        ? definitionContextMessage({
            cloudAgentId: definition.agentId,
            cloudAgentName: definition.name,
            cloudAgentRole: definition.role,
            cloudAgentSystemPrompt: definition.systemPrompt,
            cloudAgentSourceSummary: definition.sourceSummary,
            cloudAgentBoundaries: definition.boundaries,
            cloudAgentSkills: definition.skills,
            cloudAgentTools: definition.modelRouting.tools,
          })
        : null;
      const first = await this.ports.invoke<TurnSnapshot>("desktop_chat_start_shared_message", {
        requestId: m.id,
        sessionId: session,
        text: prompt,
        attachmentPaths: [],
        route,
        // Made here, not taken from the cloud: they join after the lease's filter of outside context.
        contextMessages: [...lease.contextMessages([]), ...(persona ? [persona] : []), ...context.map(forTurn)],
        visibleTaskRecords: this.ports.visibleTasks?.(envelope.groupId) ?? [],
        scheduledTaskSessionId: envelope.groupId,
        executionLeaseDeadlineMs: lease.deadline,
      });
      turnId = first.id;
      this.turnsByRequest.set(m.id, first.id);
      lease.attach(first.id);
      const processing = await this.writeRow(
        this.row(request, agentId, thread, {
          text: "",
          status: "processing",
          content: { deliveryState: "processing" },
          sourceEventId: `cloud-group-agent:${processingRowId(m.id, me)}`,
        }),
      );
      const state =
        typeof (processing.content as JsonObject | undefined)?.deliveryState === "string"
          ? String((processing.content as JsonObject).deliveryState)
          : processing.status;
      if (state === "complete" || state === "failed" || state === "cancelled") {
        await this.ports.invoke("desktop_chat_cancel_turn", { turnId: first.id }).catch(() => undefined);
        await this.ports.diffSync();
        return;
      }
      void lease.deadline;
      await this.publish(
        lease,
        request,
        recipients,
        this.answerEnvelope(request, agentId, agentName, thread, {
          id: processingRowId(m.id, me),
          text: "",
          deliveryState: "processing",
        }),
        processingRowId(m.id, me),
      );
      const last = first.completed ? first : await this.ports.waitForTurn(first.id);
      if (last.status === "cancelled") {
        await lease.cancel().catch(() => undefined);
        await this.writeRow(
          this.row(request, agentId, thread, {
            text: "Request stopped.",
            status: "cancelled",
            content: { deliveryState: "cancelled", cancelledByAccountId: null, cancelledByRole: null },
            sourceEventId: `cloud-group-agent-cancel:${m.id}:runtime`,
          }),
        );
        return;
      }
      const final = finalAnswer(last, true);
      const messageId = `msg:cloud-agent:${last.id}`;
      const delegation =
        final.deliveryState === "complete"
          ? delegationFromAnswer(final.text, mentionDirectory(envelope.participants), agentId, m.agentMentionDepth)
          : null;
      const tools: JsonObject = last.tools?.length ? { tools: last.tools as unknown as JsonObject[] } : {};
      await this.writeRow(
        this.row(request, agentId, thread, {
          text: final.deliveryState === "failed" ? "" : final.text,
          status: final.deliveryState,
          content: {
            deliveryState: final.deliveryState,
            cloudGroupMessageId: messageId,
            senderOwnerName: ownerName,
            thinkingText: last.thinkingText ?? "",
            ...tools,
            ...(final.deliveryState === "failed" ? { error: final.text } : ({} as JsonObject)),
          },
          sourceEventId: `cloud-group-agent:${messageId}`,
        }),
        [offlineRowId(m.id, me)],
      );
      // The tasks and files the turn made become the group's activity; a failure there keeps the answer.
      if (this.ports.publishActivity)
        await this.ports
          .publishActivity(token, envelope.groupId, recipients, last)
          .catch((error) => this.report("[cloud-session-activity] publish failed", error));
      void lease.deadline;
      await this.publish(
        lease,
        request,
        recipients,
        this.answerEnvelope(request, agentId, agentName, thread, {
          id: messageId,
          text: final.text,
          deliveryState: final.deliveryState,
          ...(last.tools?.length || last.thinkingText
            ? { structuredContent: publishedExecution(last, this.now()) }
            : {}),
          ...(delegation ?? {}),
        }),
        messageId,
      );
      await this.ports.diffSync();
    } catch (error) {
      if (errorText(error).includes("shared_request_already_started")) return;
      if (turnId) await this.ports.invoke("desktop_chat_cancel_turn", { turnId }).catch(() => undefined);
      await this.fail(token, request, agentId, agentName, thread, recipients, error);
    } finally {
      lease.dispose();
    }
  }

  // The turn could not run: a failure row here and a failed answer to the group, posted directly.
  private async fail(
    token: string,
    request: GroupRequest,
    agentId: string,
    agentName: string,
    thread: MessageAction | null,
    recipients: string[],
    error: unknown,
  ) {
    const me = this.ports.accountId;
    const m = request.envelope.message;
    const noProvider = saysNoProvider(errorText(error));
    const text = noProvider ? NO_PROVIDER : errorText(error) || FAILED_REPLY;
    const kind = noProvider ? "no-provider" : "failed";
    // As the success path does, the request's offline placeholder goes with the failure row.
    await this.writeRow(
      this.row(request, agentId, thread, {
        text: "",
        status: "failed",
        content: { deliveryState: "failed", error: text },
        sourceEventId: `cloud-group-agent-${kind}:${m.id}:${me}`,
      }),
      [offlineRowId(m.id, me)],
    ).catch((e) => this.report("[cloud-group-agent-mention] local agent response failed", e));
    const messageId = `msg:cloud-agent-${kind}:${m.id}:${me}`;
    try {
      await this.post(
        token,
        request,
        recipients,
        this.answerEnvelope(request, agentId, agentName, thread, { id: messageId, text, deliveryState: "failed" }),
        messageId,
      );
    } catch (e) {
      this.report(
        noProvider
          ? "[cloud-group-agent-mention] no-provider notice failed"
          : "[cloud-group-agent-mention] local agent response failed",
        e,
      );
    }
    await this.ports.diffSync().catch(() => undefined);
    throw error;
  }

  // The thread so far, who answers and who asks, and the handles the answer may use.
  private groupContext(
    request: GroupRequest,
    agentId: string,
    agentName: string,
    action: MessageAction | null,
  ): ContextMessage[] {
    const { envelope } = request;
    const m = envelope.message;
    const rows = this.ports.index()?.groupRowsBySessionId.get(envelope.groupId) ?? [];
    const root = action?.kind === "thread" ? action.source.sourceMessageId : (m.replyToMessageId ?? null);
    const thread = rows
      .map((r) => r.envelope.message)
      .filter(
        (x): x is GroupMessagePayload =>
          !!x && (root ? x.id === root || x.replyToMessageId === root || x.requestId === root : false),
      )
      .map((x) => ({
        ...x,
        participantName: envelope.participants.find((p) => p.accountId === x.senderAccountId)?.displayName ?? null,
      }));
    const requesterName =
      m.senderDisplayName ?? envelope.participants.find((p) => p.accountId === m.senderAccountId)?.displayName ?? null;
    const requester = {
      accountId: m.senderAccountId,
      kind: m.senderKind,
      name: requesterName,
      defaultAgentIsResponder: m.senderKind === "human" && defaultAgentId(m.senderAccountId) === agentId,
    };
    const directory = mentionDirectory(envelope.participants);
    const persona = personaContext(envelope.groupId, agentName, requester, m.agentMentionDepth, m.createdAtMs);
    const permissions = mentionDirectoryContext(
      envelope.groupId,
      directory,
      agentId,
      requester,
      m.agentMentionDepth,
      m.createdAtMs,
    );
    return [...threadContext(m, thread), persona, ...(permissions ? [permissions] : [])];
  }
}
