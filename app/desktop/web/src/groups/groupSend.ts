// Sending a group envelope: the members and recipients from what the group
// index knows, the envelope with its addressed agent, and for messages the
// outbox, so that a send survives restarts and bad networks.
import {
  decodeGroupEnvelope,
  encodeGroupEnvelope,
  groupEnvelopeForOutbox,
  type GroupEnvelope,
  type GroupKind,
  type GroupMessagePayload,
  type GroupParticipant,
  type SessionTitle,
} from "../envelopes/group";
import type { EnvelopeAttachment } from "../envelopes/records";
import type { MemberChange, SendOptions } from "../sync/engine";
import { sessionKey, type LocalMessage } from "../sync/wire";
import { groupMessageAddressee } from "./addressing";
import type { GroupIndex } from "./groupIndex";
import { isPlaceholderGroupName } from "./groupRules";
import type { GroupOutbox, RecipientSender } from "./outbox";
import { writeBackDelivery, type DeliveryWriter } from "./outboxLoop";
import type { Json, OutboxEntry, PendingAttachment } from "./outboxState";
import { activeMemberIds } from "./trust";

export interface GroupSendInput {
  kind: GroupKind;
  groupId: string;
  groupSpaceId?: string | null;
  groupTitle?: string | null;
  createdByAccountId: string;
  actor?: Partial<GroupEnvelope["actor"]>;
  participants?: Array<Partial<GroupParticipant> & { accountId: string }>;
  targetAccountIds?: string[];
  sessionTitle?: SessionTitle | null;
  storedManualTitle?: SessionTitle | null;
  sessionTitleSyncOnly?: boolean;
  channelCreated?: boolean;
  memberJoins?: GroupEnvelope["memberJoins"];
  memberLeaves?: GroupEnvelope["memberLeaves"];
  message?: Partial<GroupMessagePayload> & { id: string; text: string };
  localAttachments?: PendingAttachment[];
  // Attachments the composer has uploaded already.
  attachments?: EnvelopeAttachment[];
  retryFailed?: boolean;
  // The user's own change of the group's members (an addition or a removal), which the cloud takes.
  memberChange?: MemberChange;
}

export interface GroupSendPorts {
  accountId: string | null;
  token: string | null;
  displayName: string | null;
  index: GroupIndex | null;
  outbox: GroupOutbox | null;
  send: (token: string, peer: string, body: string, options: SendOptions) => Promise<LocalMessage>;
  // Uploads local files once and gives their envelope records.
  upload?: (token: string, files: PendingAttachment[]) => Promise<EnvelopeAttachment[]>;
  merge?: (message: LocalMessage) => void;
  write?: DeliveryWriter;
  onCanonicalMessage?: (message: Json) => void;
  diffSync?: () => Promise<unknown>;
  fallbackClaims?: () => Promise<unknown>;
  report?: (text: string, error: unknown) => void;
  now?: () => number;
}

export type GroupSendResult =
  | { status: "sent"; messages: LocalMessage[]; entry: OutboxEntry | null }
  | { status: "duplicate" }
  | { status: "nobody" };

// The members named by the group's earlier envelopes, as far as the cloud's
// conversation of the group holds them (when the index knows it): a list
// inside an envelope names people, it never makes them members.
function earlierParticipants(index: GroupIndex | null, groupId: string, spaceId: string): GroupParticipant[] {
  if (!index) return [];
  const rows = [...(index.groupRowsBySessionId.get(groupId) ?? []), ...(index.groupRowsBySpaceId.get(spaceId) ?? [])];
  rows.sort((a, b) =>
    a.message.createdAt < b.message.createdAt ? -1 : a.message.createdAt > b.message.createdAt ? 1 : 0,
  );
  const named = rows.flatMap((r) => r.envelope.participants);
  let members: Set<string> | null = null;
  for (const c of index.conversations.values())
    if (c.kind === "group" && sessionKey(c) === groupId) members = activeMemberIds(c);
  return members ? named.filter((p) => members!.has(p.accountId)) : named;
}

export function groupEnvelopeFor(
  input: GroupSendInput,
  ports: Pick<GroupSendPorts, "accountId" | "displayName" | "index" | "now">,
  attachments: EnvelopeAttachment[],
) {
  const me = ports.accountId!;
  const spaceId = input.groupSpaceId ?? input.groupId;
  const given = input.participants;
  const members = new Map<string, Partial<GroupParticipant> & { accountId: string }>();
  for (const p of given ?? []) if (!members.has(p.accountId)) members.set(p.accountId, p);
  if (given === undefined)
    for (const p of earlierParticipants(ports.index, input.groupId, spaceId))
      if (!members.has(p.accountId)) members.set(p.accountId, p);
  const recipients = [...new Set([...(input.targetAccountIds ?? []), ...members.keys()])].filter((a) => a && a !== me);
  if (!members.has(me)) members.set(me, { accountId: me, displayName: ports.displayName ?? me });
  const titleUpdate = input.kind === "group-title-update" || input.kind === "session-title-update";
  const groupTitle =
    input.kind === "group-message"
      ? null
      : titleUpdate
        ? input.groupTitle && !isPlaceholderGroupName(input.groupTitle)
          ? input.groupTitle
          : null
        : (input.groupTitle ?? null);
  const actor = {
    accountId: me,
    displayName: ports.displayName ?? me,
    role: input.kind === "group-message" ? "person" : "admin",
    ...(input.actor ?? {}),
  };
  let message: GroupEnvelope["message"] = null;
  if (input.kind === "group-message" && input.message) {
    const m = input.message;
    const voice = m.voiceMessage
      ? { ...m.voiceMessage, mediaId: attachments[0]?.attachmentId ?? m.voiceMessage.mediaId }
      : null;
    const draft = {
      senderAccountId: me,
      senderKind: "human" as const,
      createdAtMs: (ports.now ?? Date.now)(),
      mentions: [],
      ...m,
      attachments: voice ? [] : attachments,
      voiceMessage: voice,
    };
    const participantList = [...members.values()].map((p) => ({
      accountId: p.accountId,
      displayName: p.displayName ?? p.accountId,
    }));
    const addressed =
      draft.senderKind === "human"
        ? groupMessageAddressee(
            {
              ...draft,
              messageAction: draft.messageAction ?? null,
              targetCloudAgentId: draft.targetCloudAgentId ?? null,
              targetCloudAgentOwnerAccountId: draft.targetCloudAgentOwnerAccountId ?? null,
              agentMentionDepth: draft.agentMentionDepth ?? null,
            } as never,
            participantList,
          )
        : null;
    message = {
      ...draft,
      ...(addressed
        ? { targetCloudAgentId: addressed.agentId, targetCloudAgentOwnerAccountId: addressed.ownerAccountId }
        : {}),
    } as GroupMessagePayload;
  }
  const envelope = {
    kind: input.kind,
    groupId: input.groupId,
    groupSpaceId: input.groupSpaceId ?? null,
    groupTitle,
    createdByAccountId: input.createdByAccountId,
    actor,
    participants: [...members.values()],
    sessionTitle: input.sessionTitle ?? input.storedManualTitle ?? null,
    sessionTitleSyncOnly: !!input.sessionTitleSyncOnly,
    channelCreated: !!input.channelCreated,
    memberJoins: input.memberJoins ?? [],
    memberLeaves: input.memberLeaves ?? [],
    message,
  } as unknown as GroupEnvelope;
  return { envelope, recipients };
}

// The message's attachment records as a direct chat's message carries them: every member's device,
// the sender's own included, draws them from the message (its name, kind and type), the envelope aside.
function wireAttachments(attachments: readonly EnvelopeAttachment[]): NonNullable<SendOptions["attachments"]> {
  return attachments.map(({ downloadUrl: _download, previewUrl: _preview, ...record }) => record);
}

// Posts an outbox entry to one recipient, as the first send and every retry
// do alike (so the back end's copy of the operation stays the same). Pending
// files are uploaded once per sender and the envelope rebuilt with them.
export function outboxEntrySender(
  ports: GroupSendPorts,
  outbox: GroupOutbox,
  onSent?: (message: LocalMessage) => void,
): RecipientSender {
  let uploaded: EnvelopeAttachment[] | null = null;
  return async (recipient, clientMessageId, entry) => {
    if (!ports.accountId || !ports.token) throw new Error("Not signed in.");
    const token = ports.token;
    const envelope = decodeGroupEnvelope(entry.envelope);
    if (!envelope?.message) throw new Error("Cloud group outbox envelope has no message payload.");
    let body = entry.envelope;
    let attachments = entry.attachments as unknown as EnvelopeAttachment[];
    if (entry.pendingAttachments.length) {
      uploaded ??= ports.upload ? await ports.upload(token, entry.pendingAttachments) : [];
      const voice = envelope.message.voiceMessage;
      const message = {
        ...envelope.message,
        attachments: voice ? [] : uploaded,
        voiceMessage: voice ? { ...voice, mediaId: uploaded[0]?.attachmentId ?? voice.mediaId } : null,
      };
      body = groupEnvelopeForOutbox({ ...envelope, message });
      if (!(await outbox.completeAttachmentUpload(entry.canonicalMessageId, body, uploaded as unknown as Json[]))) {
        throw new Error("Cloud group outbox entry disappeared during attachment upload.");
      }
      attachments = uploaded;
    }
    const members = [...new Set(envelope.participants.map((p) => p.accountId))].filter((a) => a !== ports.accountId);
    const sent = await ports.send(token, recipient, body, {
      sessionId: entry.sessionId,
      clientMessageId,
      conversationKind: "group",
      memberAccountIds: members,
      attachments: wireAttachments(attachments),
      clientCreatedAt: entry.clientCreatedAt,
      messageKind: envelope.message.messageKind ?? undefined,
    });
    ports.merge?.(sent);
    onSent?.(sent);
  };
}

export async function sendGroupEnvelope(input: GroupSendInput, ports: GroupSendPorts): Promise<GroupSendResult> {
  if (!ports.accountId || !ports.token) throw new Error("Not signed in.");
  const token = ports.token;
  const report = ports.report ?? ((t, e) => console.warn(t, e));
  const files = input.localAttachments ?? [];
  const { recipients } = groupEnvelopeFor(input, ports, []);
  if (recipients.length === 0) return { status: "nobody" };
  const sendOptions = (
    clientMessageId: string,
    attachments: EnvelopeAttachment[],
    extra: Partial<SendOptions> = {},
  ): SendOptions => ({
    sessionId: input.groupId,
    clientMessageId,
    conversationKind: "group",
    memberAccountIds: recipients,
    attachments: wireAttachments(attachments),
    ...(input.memberChange ? { memberChange: input.memberChange } : {}),
    ...extra,
  });
  const afterSend = async () => {
    const claims =
      input.kind === "group-message" && ports.fallbackClaims
        ? ports.fallbackClaims().catch((e) => report("[cloud-group] fallback claim failed", e))
        : null;
    await Promise.all([claims, ports.diffSync?.()]);
  };
  if (input.kind === "group-message" && input.message?.id && ports.outbox) {
    const outbox = ports.outbox;
    const id = input.message.id;
    // A retried message keeps its first creation time, so it stays the very
    // same operation for everybody who already has its id.
    await outbox.restore();
    const storedAt = input.message.createdAtMs ?? decodeGroupEnvelope(outbox.entry(id)?.envelope)?.message?.createdAtMs;
    if (storedAt !== undefined) input = { ...input, message: { ...input.message, createdAtMs: storedAt } };
    const ready = input.attachments ?? [];
    const { envelope } = groupEnvelopeFor(input, ports, ready);
    const clientCreatedAt = new Date(envelope.message?.createdAtMs ?? (ports.now ?? Date.now)()).toISOString();
    const entry = {
      canonicalMessageId: id,
      sessionId: input.groupId,
      envelope: groupEnvelopeForOutbox(envelope),
      attachments: ready as unknown as Json[],
      pendingAttachments: files,
      clientCreatedAt,
      pendingRecipientIds: [recipients[0]],
    };
    const queued = input.retryFailed ? await outbox.requeueFailed(entry) : await outbox.enqueue(entry);
    if (!queued) return { status: "duplicate" };
    const sent: LocalMessage[] = [];
    const delivered = await outbox.deliver(
      id,
      outboxEntrySender(ports, outbox, (m) => sent.push(m)),
      { force: true },
    );
    if (delivered) {
      await writeBackDelivery(outbox, delivered, ports.write ?? (async () => null), ports.onCanonicalMessage).catch(
        (e) => report("[cloud-group-outbox] failed to persist delivery status", e),
      );
    }
    if (sent.length) await afterSend();
    return { status: "sent", messages: sent, entry: delivered };
  }
  try {
    const attachments = input.attachments?.length
      ? input.attachments
      : files.length && ports.upload
        ? await ports.upload(token, files)
        : [];
    const { envelope } = groupEnvelopeFor(input, ports, attachments);
    const body = encodeGroupEnvelope(envelope);
    const message = await ports.send(
      token,
      recipients[0],
      body,
      sendOptions(
        input.message?.id ?? "",
        attachments,
        input.channelCreated ? { sharedTitle: input.sessionTitle?.title ?? null } : {},
      ),
    );
    ports.merge?.(message);
    await afterSend();
    return { status: "sent", messages: [message], entry: null };
  } catch (error) {
    throw error instanceof Error ? error : new Error("Group message failed.");
  }
}
