// The row a received group message becomes in the canonical store, and the
// placeholder rows it replaces. Pure: the caller writes what this decides.
import type { GroupEnvelope, GroupMessagePayload } from "../envelopes/group";
import { agentIdentity, defaultAgentId, isAccountId } from "../envelopes/identity";
import { bareId, BUILT_IN_AGENT_ID, SUPPORT_AGENT_ID } from "../support/supportConversation";
import {
  jsonEqual,
  type CanonicalIdentity,
  type CanonicalMessage,
  type Json,
  type JsonObject,
} from "../transcript/canonical";
import type { LocalMessage } from "../sync/wire";

export const processingRowId = (requestId: string, ownerAccountId: string) =>
  `msg:cloud-agent-processing:${requestId}:${ownerAccountId}`;
export const offlineRowId = (requestId: string, ownerAccountId: string) =>
  `msg:cloud-agent-offline:${requestId}:${ownerAccountId}`;

/** The call a call start or end record ("call.started.{id}", "call.ended.{id}") is about, with its event. */
export function callRecordOf(kind: string | null | undefined): { event: "started" | "ended"; callId: string } | null {
  const m = /^call\.(started|ended)\.(.+)$/.exec(kind ?? "");
  return m ? { event: m[1] as "started" | "ended", callId: m[2] } : null;
}

export function groupSourceKey(
  m: GroupMessagePayload,
  wire: Pick<LocalMessage, "messageId" | "version" | "messageKind">,
): { sourceTransport: string; sourceEventId: string } {
  const transport = m.senderKind === "agent" ? "cloud-group-agent" : "cloud-group";
  const call = callRecordOf(wire.messageKind) !== null || callRecordOf(m.messageKind) !== null;
  const suffix = wire.version > 1 || call ? `:${wire.version}` : "";
  return { sourceTransport: transport, sourceEventId: `${transport}:${wire.messageId}${suffix}` };
}

const PROCESSING_TEXT = /^processing[\s.\u2026]*$/i;
const OPEN = new Set(["queued", "processing"]);
const FINAL = new Set(["complete", "failed", "cancelled"]);

export function incomingDeliveryState(m: GroupMessagePayload, wire: LocalMessage, accountId: string): string | null {
  if (m.senderKind === "agent")
    return m.deliveryState ?? (PROCESSING_TEXT.test(m.text.trim()) ? "processing" : "complete");
  if (m.senderAccountId === accountId) return wire.readAt ? "read" : "delivered";
  return null;
}

const contentOf = (m: CanonicalMessage | undefined): JsonObject =>
  m?.content && typeof m.content === "object" && !Array.isArray(m.content) ? (m.content as JsonObject) : {};
const stateOf = (m: CanonicalMessage) =>
  typeof contentOf(m).deliveryState === "string" ? (contentOf(m).deliveryState as string) : m.status;
const rank = (state: string | null) =>
  state === "queued"
    ? 1
    : state === "processing"
      ? 2
      : state && FINAL.has(state)
        ? 3
        : state === "read"
          ? 2
          : state === "delivered"
            ? 1
            : 0;

// The message's attachments, else the envelope's. Earlier senders put only the ids on the message: such a
// record takes its name, kind and type from the envelope's record of the same id.
function withEnvelopeRecords(wire: readonly unknown[], envelope: readonly unknown[]): Json[] {
  if (!wire.length) return [...envelope] as Json[];
  const byId = new Map(envelope.map((a) => [String((a as JsonObject)?.attachmentId ?? ""), a as JsonObject]));
  return wire.map((a) => {
    const record = a as JsonObject;
    const described = byId.get(String(record?.attachmentId ?? ""));
    return (described && !record.name ? { ...described, ...record } : record) as Json;
  });
}

function isPlaceholderRow(m: CanonicalMessage): boolean {
  return (
    m.id.startsWith("msg:cloud-agent-offline:") ||
    m.id.startsWith("msg:cloud-agent-timeout:") ||
    m.sourceTransport === "cloud-group-agent-offline"
  );
}

function alreadyApplied(
  stored: CanonicalMessage,
  source: string,
  wire: LocalMessage,
  incoming: string | null,
  agent: boolean,
): boolean {
  const c = contentOf(stored);
  if (stored.sourceEventId !== source) return false;
  if ((typeof c.cloudMessageVersion === "number" ? c.cloudMessageVersion : 1) < wire.version) return false;
  if ((c.conversationSequence ?? null) !== (wire.conversationSequence || null)) return false;
  // A reaction changes the cloud message without a new version.
  if (!jsonEqual(c.reactions ?? [], wire.reactions as unknown as Json)) return false;
  const had = stateOf(stored);
  if (agent && incoming && FINAL.has(incoming)) {
    if (isPlaceholderRow(stored) || OPEN.has(had) || had === "sending") return false;
    if (had === "failed" && stored.id.startsWith("cloudrunmsg_")) return false;
  }
  if (incoming === "read") return had === "read";
  if (incoming === "delivered") return had === "delivered" || had === "read";
  return rank(had) >= rank(incoming);
}

export interface MessageStepInput {
  envelope: GroupEnvelope & { message: GroupMessagePayload };
  wire: LocalMessage;
  accountId: string;
  identityOf: (accountId: string) => string | null;
  stored: readonly CanonicalMessage[];
  // The identities held, whose agents have owners already.
  identities?: readonly CanonicalIdentity[];
  localPaths?: Map<string, string>;
}

// The app's own agents, which no member speaks as.
const APP_AGENTS = new Set([BUILT_IN_AGENT_ID, SUPPORT_AGENT_ID]);

/**
 * Why a member's message as an agent is not theirs to send, or null: the agent must be the sender's own,
 * never another account's default agent, the app's own agents or an agent held here under another owner.
 */
function foreignAgent(
  agentId: string,
  senderAccountId: string,
  ownerIdentityId: string,
  identities: readonly CanonicalIdentity[],
): string | null {
  const bare = bareId(agentId);
  if (APP_AGENTS.has(bare)) return "names one of the app's own agents";
  if (agentId.startsWith("cloud-agent:") && agentId !== defaultAgentId(senderAccountId))
    return "names another account's agent";
  if (isAccountId(bare) && bare !== senderAccountId) return "names another account's agent";
  const id = agentIdentity(agentId);
  // An owner is named by the sender's identity here or by their account's.
  const ownedBySender = (owner: string) => owner === ownerIdentityId || bareId(owner) === senderAccountId;
  const held = identities.find(
    (x) =>
      x.kind === "agent" &&
      (x.id === id || (!!x.agentId && bareId(x.agentId) === bare)) &&
      !!x.ownerIdentityId &&
      !ownedBySender(x.ownerIdentityId),
  );
  return held ? "names an agent of another owner" : null;
}

export interface MessageStep {
  agentIdentity: JsonObject | null;
  row: CanonicalMessage | null;
  removeIds: string[];
  attachmentPaths: CanonicalMessage | null;
}

/** A message refused whole: it is written nowhere, and why goes to the log. */
export interface RefusedMessage {
  refused: string;
}

export function groupMessageStep(input: MessageStepInput): MessageStep | RefusedMessage | null {
  const { envelope, wire, accountId } = input;
  const m = envelope.message;
  const human = input.identityOf(m.senderAccountId);
  if (!human) return null;
  const agent = m.senderKind === "agent";
  const agentId = m.senderAgentId ?? defaultAgentId(m.senderAccountId);
  const foreign = agent ? foreignAgent(agentId, m.senderAccountId, human, input.identities ?? []) : null;
  if (foreign) return { refused: `group message ${m.id} of ${m.senderAccountId} ${foreign} (${agentId})` };
  const sender = agent ? agentIdentity(agentId) : human;
  const agentRecord: JsonObject | null = agent
    ? {
        id: sender,
        kind: "agent",
        displayName: m.senderDisplayName ?? "Tamsu",
        ownerIdentityId: human,
        source: "cloud",
        sourceHostId: "cloud",
        agentId,
        metadata: { accountId: m.senderAccountId, cloudGroupAgent: true },
      }
    : null;
  const incoming = incomingDeliveryState(m, wire, accountId);
  const source = groupSourceKey(m, wire);
  const inGroup = input.stored.filter((x) => x.sessionId === envelope.groupId);
  const processingId = m.requestId ? processingRowId(m.requestId, m.senderAccountId) : null;
  const processing = processingId ? inGroup.find((x) => x.id === processingId) : undefined;
  const stored =
    inGroup.find((x) => x.sourceEventId === source.sourceEventId) ??
    inGroup.find((x) => x.id === m.id) ??
    (agent && m.senderAccountId === accountId ? processing : undefined);
  const final = agent && !!incoming && FINAL.has(incoming);
  const slot =
    final && m.requestId
      ? inGroup.find(
          (x) =>
            x.senderIdentityId === sender &&
            x.parentMessageId === m.requestId &&
            OPEN.has(stateOf(x)) &&
            !isPlaceholderRow(x),
        )
      : undefined;
  const removeIds: string[] = [];
  const cleanUp = (writtenId: string) => {
    if (!agent || !m.requestId) return;
    if (incoming && OPEN.has(incoming)) {
      const offline = offlineRowId(m.requestId, m.senderAccountId);
      if (inGroup.some((x) => x.id === offline)) removeIds.push(offline);
    } else if (final) {
      for (const x of inGroup) {
        const pendingOfAgent =
          (x.senderIdentityId === sender || isPlaceholderRow(x)) &&
          x.parentMessageId === m.requestId &&
          (OPEN.has(stateOf(x)) || isPlaceholderRow(x));
        const ownerPlaceholder =
          x.id === offlineRowId(m.requestId, m.senderAccountId) ||
          x.id.startsWith(`msg:cloud-agent-timeout:${m.requestId}:${m.senderAccountId}`);
        if (x.id !== writtenId && (pendingOfAgent || ownerPlaceholder) && !removeIds.includes(x.id))
          removeIds.push(x.id);
      }
    }
  };
  // A call record of the same call is applied once the stored one has ended or is the same event.
  const call = callRecordOf(m.messageKind) ?? callRecordOf(wire.messageKind);
  const storedCall = stored ? callRecordOf(stored.messageKind) : null;
  const callApplied =
    !!call &&
    !!storedCall &&
    storedCall.callId === call.callId &&
    (storedCall.event === "ended" || stored!.sourceEventId === source.sourceEventId);
  if (stored && (callApplied || alreadyApplied(stored, source.sourceEventId, wire, incoming, agent))) {
    if (slot && slot.id !== stored.id) removeIds.push(slot.id);
    cleanUp(stored.id);
    const paths = withLocalPaths(stored, input.localPaths);
    return { agentIdentity: agentRecord, row: null, removeIds, attachmentPaths: paths };
  }
  const earlier =
    processing ??
    (m.requestId
      ? inGroup.find((x) => x.senderIdentityId === sender && x.parentMessageId === m.requestId && x.id !== m.id)
      : undefined);
  if (incoming && OPEN.has(incoming) && earlier) {
    const had = stateOf(earlier);
    if (
      had === "cancelled" ||
      had === "complete" ||
      (had === "failed" && earlier.sourceTransport === "cloud-group-agent")
    ) {
      return { agentIdentity: agentRecord, row: null, removeIds: [], attachmentPaths: null };
    }
  }
  const id = processing?.id ?? slot?.id ?? (final && processingId ? processingId : m.id);
  // A message's id belongs to its sender and its group: another's message under it is never replaced. (An
  // agent's answer taking its processing row keeps the row's id, which names the agent's owner.)
  const holder = id === m.id ? input.stored.find((x) => x.id === id) : undefined;
  if (holder && (holder.sessionId !== envelope.groupId || holder.senderIdentityId !== sender)) {
    return { refused: `group message ${m.id} of ${m.senderAccountId} reuses the id of another sender's message` };
  }
  const owner = m.senderAccountId === accountId;
  const role = agent ? (owner ? "owned-agent" : "external-agent") : owner ? "user" : "person";
  const status = agent
    ? incoming && ["queued", "processing", "failed", "cancelled"].includes(incoming)
      ? incoming
      : "received"
    : owner
      ? (incoming ?? "delivered")
      : "received";
  // A discussion names its root by the cloud message; the reply points at the root's row here.
  const named = m.messageAction && m.messageAction.kind !== "forward" ? m.messageAction.source.sourceMessageId : null;
  const quoteOrThread = named
    ? (inGroup.find((x) => x.id !== named && contentOf(x).cloudMessageId === named)?.id ?? named)
    : null;
  const attachments = withEnvelopeRecords(wire.attachments, m.attachments);
  if (m.voiceMessage) attachments.push({ kind: "voice", ...m.voiceMessage } as unknown as Json);
  const sticker = m.messageKind === "sticker" || wire.messageKind === "sticker";
  const shown = attachments.map((a) => {
    const att = a as JsonObject;
    const path = input.localPaths?.get(String(att.attachmentId ?? ""));
    const next: JsonObject = sticker && att.kind === "image" ? { ...att, subtype: "sticker" } : att;
    return path ? { ...next, localPath: path } : next;
  });
  const common: JsonObject = {
    ...(m.structuredContent ?? {}),
    // The group's cloud message: its discussion lives there.
    cloudMessageId: wire.messageId,
    cloudConversationId: wire.conversationId,
    cloudMessageVersion: wire.version,
    reactions: wire.reactions as unknown as Json,
    conversationSequence: wire.conversationSequence || null,
    editedAt: wire.editedAt,
    mentions: m.mentions as unknown as Json,
  };
  const content: JsonObject = agent
    ? {
        ...common,
        sender: m.senderDisplayName ?? "Tamsu",
        senderOwnerAccountId: m.senderAccountId,
        senderOwnerName: m.targetCloudAgentOwnerName ?? null,
        timestampMs: m.createdAtMs,
        deliveryState: incoming,
        cloudGroupMessageId: m.id,
        sourceConversationId: `cloud-group-agent:${envelope.groupId}`,
        requestId: m.requestId,
        replyToMessageId: m.replyToMessageId ?? m.requestId,
        ...(m.messageAction?.kind === "thread" ? { messageAction: m.messageAction as unknown as Json } : {}),
        ...(incoming === "failed" ? { error: m.text || "Message failed" } : {}),
      }
    : {
        ...common,
        attachments: shown,
        voiceMessage: (m.voiceMessage as unknown as Json) ?? null,
        messageAction: (m.messageAction as unknown as Json) ?? null,
        ...(quoteOrThread ? { replyToMessageId: quoteOrThread } : {}),
        ...(incoming ? { deliveryState: incoming } : {}),
      };
  if (!agent && owner && incoming) content.deliveryState = incoming;
  const row: CanonicalMessage = {
    id,
    sessionId: envelope.groupId,
    senderIdentityId: sender,
    senderRole: role,
    messageKind: m.messageKind ?? (agent ? "agent-turn" : "text"),
    contentText: agent && incoming === "failed" ? "" : m.text,
    content,
    parentMessageId: agent ? m.requestId : quoteOrThread,
    status,
    sequenceNum: 0,
    createdAtMs: m.createdAtMs,
    sourceTransport: source.sourceTransport,
    sourceEventId: source.sourceEventId,
  };
  if (slot && slot.id !== id) removeIds.push(slot.id);
  cleanUp(id);
  return { agentIdentity: agentRecord, row, removeIds, attachmentPaths: null };
}

// An applied row whose attachments now have local files gets only the paths.
function withLocalPaths(stored: CanonicalMessage, paths: Map<string, string> | undefined): CanonicalMessage | null {
  if (!paths?.size) return null;
  const c = contentOf(stored);
  if (!Array.isArray(c.attachments)) return null;
  let changed = false;
  const attachments = (c.attachments as JsonObject[]).map((a) => {
    const path = paths.get(String(a?.attachmentId ?? ""));
    if (!path || a.localPath === path) return a;
    changed = true;
    return { ...a, localPath: path };
  });
  return changed ? { ...stored, content: { ...c, attachments } } : null;
}
