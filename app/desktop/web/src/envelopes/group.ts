// Group envelopes ("tamsu-cloud-group:"): the whole group protocol.
import { GROUP_PREFIX, decodeEnvelope, encodeEnvelope, isObj, str, trimmed, type Obj } from "./codec";
import { DEFAULT_AGENT_NAME, acceptedTargetAgent, avatarReference, defaultAgentId, groupIdentity, humanIdentity, isAccountId, publicAccountNumber } from "./identity";
import { readMentions, type Mention } from "./mentions";
import { readAttachments, readMessageAction, readVoiceMessage, type EnvelopeAttachment, type MessageAction, type VoiceMessage } from "./records";
import { readRuntimeRoute, type RuntimeRoute } from "./direct";

export const GROUP_KINDS = ["group-invite", "group-message", "group-update", "group-title-update", "session-title-update"] as const;
export type GroupKind = (typeof GROUP_KINDS)[number];

export interface GroupActor {
  accountId: string;
  tamsuId: string | null;
  displayName: string;
  avatarUrl: string | null;
  agentId: string;
  agentDisplayName: string;
  agentAvatarUrl: string | null;
  agentAvatarSeed: string;
  role: string;
}

export interface GroupParticipant {
  accountId: string;
  tamsuId: string | null;
  displayName: string;
  avatarUrl: string | null;
  role: string;
  joinedAt: string | number | null;
}

export interface SessionTitle {
  title: string;
  titleSource: "manual";
  titleRevision: number;
  titlePolicyVersion: number;
  updatedAtMs: number;
  updatedByAccountId: string;
}

export interface MemberEvent {
  eventId: string;
  accountId: string;
  displayName?: string;
  createdAtMs: number;
}

export interface GroupMessagePayload {
  id: string;
  senderAccountId: string;
  text: string;
  createdAtMs: number;
  senderKind: "agent" | "human";
  senderAgentId: string | null;
  senderDisplayName: string | null;
  deliveryState: string | null;
  replyToMessageId: string | null;
  requestId: string | null;
  attachments: EnvelopeAttachment[];
  mentions: Mention[];
  messageAction: MessageAction | null;
  targetCloudAgentId: string | null;
  targetCloudAgentName: string | null;
  targetCloudAgentOwnerAccountId: string | null;
  targetCloudAgentOwnerName: string | null;
  agentMentionDepth: number | null;
  forkSnapshot?: true;
  agentRuntimeRoute: RuntimeRoute | null;
  messageKind: string | null;
  voiceMessage: VoiceMessage | null;
  structuredContent: Obj | null;
}

export interface GroupEnvelope {
  kind: GroupKind;
  groupId: string;
  groupSpaceId: string | null;
  groupTitle: string | null;
  createdByAccountId: string;
  actor: GroupActor;
  participants: GroupParticipant[];
  sessionTitle: SessionTitle | null;
  sessionTitleSyncOnly: boolean;
  channelCreated: boolean;
  memberJoins: MemberEvent[];
  memberLeaves: MemberEvent[];
  message: GroupMessagePayload | null;
}

const PLACEHOLDER_TITLES = new Set(["new chat", "new session", "new fork", "untitled session", "session"]);

function readTitle(value: unknown): SessionTitle | null {
  if (!isObj(value)) return null;
  const title = trimmed(value.title);
  if (!title || PLACEHOLDER_TITLES.has(title.replace(/^#/, "").trim().toLowerCase())) return null;
  if (value.titleSource !== "manual") return null;
  const whole = (v: unknown) => (v === undefined ? 1 : typeof v === "number" && Number.isInteger(v) && v >= 1 ? v : null);
  const revision = whole(value.titleRevision);
  const policy = whole(value.titlePolicyVersion);
  const updatedAtMs = typeof value.updatedAtMs === "number" && value.updatedAtMs > 0 ? value.updatedAtMs : null;
  if (revision === null || policy === null || updatedAtMs === null || !isAccountId(value.updatedByAccountId)) return null;
  return { title, titleSource: "manual", titleRevision: revision, titlePolicyVersion: policy, updatedAtMs, updatedByAccountId: value.updatedByAccountId };
}

function readEvents(value: unknown, withName: boolean): MemberEvent[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const out: MemberEvent[] = [];
  for (const e of value) {
    if (!isObj(e)) continue;
    const eventId = str(e.eventId);
    if (!eventId || !/^[A-Za-z0-9_-]{1,80}$/.test(eventId) || seen.has(eventId)) continue;
    if (!isAccountId(e.accountId) || typeof e.createdAtMs !== "number" || !Number.isFinite(e.createdAtMs)) continue;
    seen.add(eventId);
    const event: MemberEvent = { eventId, accountId: e.accountId, createdAtMs: Math.trunc(e.createdAtMs) };
    if (withName) event.displayName = trimmed(e.displayName) ?? e.accountId;
    out.push(event);
  }
  return out;
}

function readActor(value: unknown): GroupActor | null {
  if (!isObj(value) || !isAccountId(value.accountId)) return null;
  const accountId = value.accountId;
  const agentId = trimmed(value.agentId) ?? defaultAgentId(accountId);
  return {
    accountId,
    tamsuId: publicAccountNumber(value.tamsuId),
    displayName: trimmed(value.displayName) ?? accountId ?? "Cloud user",
    avatarUrl: avatarReference(value.avatarUrl),
    agentId,
    agentDisplayName: trimmed(value.agentDisplayName) ?? DEFAULT_AGENT_NAME,
    agentAvatarUrl: avatarReference(value.agentAvatarUrl),
    agentAvatarSeed: trimmed(value.agentAvatarSeed) ?? agentId,
    role: trimmed(value.role) ?? "person",
  };
}

export function mergeParticipants(values: unknown): GroupParticipant[] {
  if (!Array.isArray(values)) return [];
  const byAccount = new Map<string, GroupParticipant>();
  const givenRole = new Set<string>();
  for (const v of values) {
    if (!isObj(v) || !isAccountId(v.accountId)) continue;
    const role = trimmed(v.role);
    const p: GroupParticipant = {
      accountId: v.accountId,
      tamsuId: publicAccountNumber(v.tamsuId),
      displayName: trimmed(v.displayName) ?? v.accountId,
      avatarUrl: avatarReference(v.avatarUrl),
      role: role ?? "person",
      joinedAt: typeof v.joinedAt === "string" || typeof v.joinedAt === "number" ? v.joinedAt : null,
    };
    const had = byAccount.get(p.accountId);
    if (!had) {
      byAccount.set(p.accountId, p);
      if (role) givenRole.add(p.accountId);
      continue;
    }
    had.tamsuId ??= p.tamsuId;
    had.avatarUrl ??= p.avatarUrl;
    had.joinedAt ??= p.joinedAt;
    if (had.displayName === had.accountId && p.displayName !== p.accountId) had.displayName = p.displayName;
    if (!givenRole.has(p.accountId) && role) {
      had.role = role;
      givenRole.add(p.accountId);
    }
  }
  return [...byAccount.values()];
}

function readPayload(value: unknown, groupId: string, participants: GroupParticipant[]): GroupMessagePayload | null {
  if (!isObj(value)) return null;
  const id = str(value.id);
  const senderAccountId = str(value.senderAccountId);
  if (!id || !senderAccountId || typeof value.text !== "string") return null;
  const senderKind = value.senderKind === "agent" ? "agent" : "human";
  const humanSender = senderKind === "human" && participants.some((p) => p.accountId === senderAccountId);
  const ownGroup = groupIdentity(groupId);
  const mentions = readMentions(value.mentions).filter((m) => m.targetKind !== "all" || (humanSender && m.targetIdentityId === ownGroup));
  const owner = trimmed(value.targetCloudAgentOwnerAccountId);
  const target = acceptedTargetAgent(value.targetCloudAgentId, owner);
  const depth = value.agentMentionDepth;
  const payload: GroupMessagePayload = {
    id,
    senderAccountId,
    text: value.text,
    createdAtMs: typeof value.createdAtMs === "number" && Number.isFinite(value.createdAtMs) ? Math.trunc(value.createdAtMs) : Date.now(),
    senderKind,
    senderAgentId: trimmed(value.senderAgentId),
    senderDisplayName: trimmed(value.senderDisplayName),
    deliveryState: trimmed(value.deliveryState),
    replyToMessageId: trimmed(value.replyToMessageId),
    requestId: trimmed(value.requestId),
    attachments: readAttachments(value.attachments),
    mentions,
    messageAction: readMessageAction(value.messageAction),
    targetCloudAgentId: target,
    targetCloudAgentName: target ? trimmed(value.targetCloudAgentName) : null,
    targetCloudAgentOwnerAccountId: target ? owner : null,
    targetCloudAgentOwnerName: target ? trimmed(value.targetCloudAgentOwnerName) : null,
    agentMentionDepth: typeof depth === "number" && Number.isInteger(depth) && depth >= 0 ? depth : null,
    agentRuntimeRoute: readRuntimeRoute(value.agentRuntimeRoute),
    messageKind: str(value.messageKind),
    voiceMessage: readVoiceMessage(value.voiceMessage),
    structuredContent: isObj(value.structuredContent) ? value.structuredContent : null,
  };
  if (value.forkSnapshot === true) payload.forkSnapshot = true;
  return payload;
}

export function readGroupEnvelope(v: Obj): GroupEnvelope | null {
  const kind = v.kind as GroupKind;
  if (!GROUP_KINDS.includes(kind)) return null;
  const groupId = trimmed(v.groupId);
  if (!groupId || groupId.startsWith("session:direct-")) return null;
  const createdByAccountId = trimmed(v.createdByAccountId);
  if (!createdByAccountId) return null;
  const actor = readActor(v.actor);
  if (!actor) return null;
  const participants = mergeParticipants(v.participants);
  if (participants.length === 0) return null;
  const message = kind === "group-message" ? readPayload(v.message, groupId, participants) : null;
  if (kind === "group-message" && !message) return null;
  return {
    kind,
    groupId,
    groupSpaceId: trimmed(v.groupSpaceId),
    groupTitle: trimmed(v.groupTitle),
    createdByAccountId,
    actor,
    participants,
    sessionTitle: kind === "group-title-update" ? null : readTitle(v.sessionTitle),
    sessionTitleSyncOnly: v.sessionTitleSyncOnly === true,
    channelCreated: v.channelCreated === true,
    memberJoins: kind === "group-invite" ? readEvents(v.memberJoins, true) : [],
    memberLeaves: kind === "group-update" ? readEvents(v.memberLeaves, false) : [],
    message,
  };
}

export function decodeGroupEnvelope(text: unknown): GroupEnvelope | null {
  const v = decodeEnvelope(GROUP_PREFIX, text);
  return v ? readGroupEnvelope(v) : null;
}

// Normalised as when read, and without any picture.
export function encodeGroupEnvelope(envelope: GroupEnvelope): string {
  const read = readGroupEnvelope(envelope as unknown as Obj);
  if (!read) throw new Error("The group envelope is invalid.");
  // The actor and participants were made by the read: cleared in place, not copied again.
  read.actor.avatarUrl = null;
  read.actor.agentAvatarUrl = null;
  for (const p of read.participants) p.avatarUrl = null;
  return encodeEnvelope(GROUP_PREFIX, read);
}

export function groupEnvelopeForOutbox(envelope: Omit<GroupEnvelope, "message"> & { message?: GroupMessagePayload | null }): string {
  if (envelope.kind === "group-message" && !envelope.message) throw new Error("Cloud group outbox envelope has no message payload.");
  return encodeGroupEnvelope({ ...envelope, message: envelope.message ?? null });
}

export const participantIdentity = (p: GroupParticipant) => humanIdentity(p.accountId);
