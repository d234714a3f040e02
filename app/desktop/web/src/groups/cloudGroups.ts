// The cloud groups of the signed-in account beside the workspace: the group
// envelopes the chat sync receives are indexed, trusted and applied to the
// canonical store once each, and the composer's text in a group goes out as
// a group message through the outbox. The layers below (cloudGroupsCore,
// cloudGroupsHistory, cloudGroupsReplay) hold the state, the history and the
// replay; this one is the conversation source that sends.
import {
  CUT_OFF_TEXT,
  isKeptInConversation,
  keptInConversation,
  type ConversationSource,
  type HeldMessage,
  type SourceSendOptions,
} from "../window/conversationSources";
import { decodeGroupEnvelope, type GroupEnvelope } from "../envelopes/group";
import type { CanonicalMessage, CanonicalState, Json, JsonObject } from "../transcript/canonical";
import type { RowAttachment, TranscriptRow } from "../transcript/types";
import type { GroupIndex } from "./groupIndex";
import { groupEnvelopeFor, sendGroupEnvelope, type GroupSendInput, type GroupSendPorts } from "./groupSend";
import { writeDeliveryToStore } from "./outboxLoop";
import type { PreparedAttachment } from "../envelopes/records";
import type { EnvelopeAttachment, VoiceMessage } from "../envelopes/records";
import { encodeAgentCancel } from "../envelopes/direct";
import { cancelledAgentRow, openAgentRow } from "./repairs";
import { groupIdentity } from "../envelopes/identity";
import { allMentions, mergeMentions, readMentions, type Mention } from "../envelopes/mentions";
import { CloudGroupsCore, isGroupSession, type CloudGroupsPorts } from "./cloudGroupsCore";
import { CloudGroupsHistory } from "./cloudGroupsHistory";
import { CloudGroupsReplay } from "./cloudGroupsReplay";
import type { CloudMessages } from "../sync/cloudMessages";
import { dropHeld, heldSends, keepHeld, type HeldSend } from "./heldSends";

// A local file of a held message as its stored row carries it until the cloud has it.
function localRecord(a: RowAttachment) {
  return {
    kind: a.kind,
    name: a.name,
    mimeType: a.mimeType ?? null,
    localPath: a.localPath,
    sizeBytes: a.sizeBytes ?? null,
    ...(a.widthPixels ? { widthPixels: a.widthPixels, heightPixels: a.heightPixels } : {}),
    ...(a.subtype ? { subtype: a.subtype } : {}),
  };
}

// The group has no member to send to.
class NoRecipients extends Error {
  constructor() {
    super("Nobody else is in this group yet.");
  }
}

/**
 * The cloud groups of one account as a conversation source: one owner of their state (`CloudGroupsCore`) and the
 * parts beside it, each given the owner and the ports: the history read when a group opens, the replay of what
 * arrived, and sending, which this class does.
 */
export class CloudGroups implements ConversationSource {
  private readonly core: CloudGroupsCore;
  private readonly history: CloudGroupsHistory;
  private readonly replayer: CloudGroupsReplay;
  /** The received cloud messages the groups read. */
  readonly messages: CloudMessages;
  // The messages this window holds while their files go up: none of them is an earlier window's cut off.
  private readonly holding = new Map<string, HeldSend>();

  constructor(private readonly ports: CloudGroupsPorts) {
    this.core = new CloudGroupsCore(ports);
    this.history = new CloudGroupsHistory(this.core, ports);
    this.replayer = new CloudGroupsReplay(this.core, ports, this.history);
    this.messages = this.core.messages;
  }

  /** @internal The canonical state the groups hold in view, for a test to read. */
  get canonicalState(): CanonicalState | null {
    return this.core.state;
  }

  readonly mergeRow: CloudGroupsCore["mergeRow"] = (...args) => this.core.mergeRow(...args);
  readonly groupOpened: CloudGroupsHistory["groupOpened"] = (...args) => this.history.groupOpened(...args);
  /** @internal Replays what arrived at once, where the groups replay on their own as it arrives, for a test to await. */
  readonly replay: CloudGroupsReplay["replay"] = (...args) => this.replayer.replay(...args);
  readonly dispose: CloudGroupsReplay["dispose"] = (...args) => this.replayer.dispose(...args);

  get groupIndex(): GroupIndex | null {
    return this.core.index;
  }

  // Group sessions are listed by the workspace from the canonical catalogue; this source only sends.
  conversations(): [] {
    return [];
  }

  subscribe(): () => void {
    return () => {};
  }

  owns(conversationId: string): boolean {
    return isGroupSession(this.core.state, conversationId);
  }

  /**
   * The user stops an agent's answer to a group request: nothing more runs for it here, the open agent
   * row becomes the cancelled row, and every other participant of the request is told.
   */
  async cancelAgentRequest(groupId: string, requestId: string): Promise<void> {
    if (!requestId.trim()) throw new Error("Unable to resolve request.");
    const token = await this.ports.token();
    await this.history.loadState();
    const me = this.ports.accountId;
    const row =
      this.core.index?.groupRowsBySessionId.get(groupId)?.find((r) => r.envelope.message?.id === requestId) ?? null;
    const request = row?.envelope.message ?? null;
    if (!row || !request) throw new Error("Unable to resolve request.");
    this.ports.onCancel?.(requestId);
    const role =
      request.senderAccountId === me
        ? "sender"
        : request.targetCloudAgentOwnerAccountId === me
          ? "agent owner"
          : "participant";
    const stored = await this.core.storedMessages(groupId);
    const open = openAgentRow(stored, groupId, requestId);
    if (open && !stored.some((x) => x.parentMessageId === requestId && x.status === "cancelled")) {
      const cancelled = cancelledAgentRow(open, { requestId, cancellingAccountId: me, role, atMs: this.core.now() });
      await this.ports.invoke("desktop_canonical_upsert_message_fast", { request: cancelled as unknown as JsonObject });
      const owner =
        typeof (open.content as JsonObject | null)?.senderOwnerAccountId === "string"
          ? String((open.content as JsonObject).senderOwnerAccountId)
          : (request.targetCloudAgentOwnerAccountId ?? "");
      this.mergeRow(cancelled, owner ? [`msg:cloud-agent-offline:${requestId}:${owner}`] : []);
    }
    const recipients = [
      ...new Set([row.envelope.actor.accountId, ...row.envelope.participants.map((p) => p.accountId)]),
    ]
      .filter((a) => a && a !== me)
      .sort();
    if (recipients.length) {
      const sent = await this.ports.send(token, recipients[0], encodeAgentCancel(requestId), {
        sessionId: groupId,
        conversationKind: "group",
        memberAccountIds: recipients,
      });
      this.messages.upsert([sent]);
    }
    await this.ports.diffSync?.();
  }

  private latestEnvelope(groupId: string): GroupEnvelope | null {
    const rows = this.core.index?.groupRowsBySessionId.get(groupId) ?? [];
    return rows.length ? rows[rows.length - 1].envelope : null;
  }

  /**
   * The composer's message in a group: its row is stored at once as "sending" (this window shows it), then
   * it goes out through the outbox; a send that fails outright leaves the row "failed" with its recipients.
   */
  async send(
    groupId: string,
    text: string,
    _paths: string[] = [],
    attachments: readonly PreparedAttachment[] = [],
    options: SourceSendOptions = {},
  ): Promise<void> {
    const typed = text.trim();
    // Every "@all" the user typed reaches the whole group (members count it among their mentions), beside the
    // agents the composer's menu named.
    const mentions = mergeMentions(allMentions(typed, groupIdentity(groupId)), options.mentions ?? []);
    const toAgent = mentions.some((m) => m.targetKind === "agent");
    // A message that asks an agent needs the group, its sender and its members before anything goes.
    if (toAgent) {
      if (!this.core.state?.sessions.some((s) => s.id === groupId)) throw new Error("Unable to open group chat.");
      if (!this.ports.accountId) throw new Error("Group chat is still loading. Try again in a moment.");
    }
    try {
      await this.sendMessage(
        groupId,
        { text: typed, ...(mentions.length ? { mentions } : {}) },
        attachments.map((a) => ({ ...a, downloadUrl: null, previewUrl: null }) as unknown as EnvelopeAttachment),
        options,
      );
    } catch (error) {
      if (toAgent && error instanceof NoRecipients) throw new Error("Unable to resolve group recipients.");
      const said = error instanceof Error ? error.message.trim() : typeof error === "string" ? error.trim() : "";
      const failure = new Error(said || (toAgent ? "Unable to send group mention" : "Unable to send group message"));
      throw isKeptInConversation(error) ? keptInConversation(failure) : failure;
    }
  }

  /** Stores the composer's message as sending before its files go up; `send` with its id sends it. */
  async hold(groupId: string, held: HeldMessage): Promise<string | null> {
    if (!this.core.state?.sessions.some((s) => s.id === groupId)) return null;
    const text = held.text.trim();
    const mentions = mergeMentions(allMentions(text, groupIdentity(groupId)), held.mentions ?? []);
    const message = {
      id: `msg:group:${this.ports.uuid?.() ?? crypto.randomUUID()}`,
      text,
      createdAtMs: this.core.now(),
      ...(mentions.length ? { mentions } : {}),
      ...(held.messageAction ? { messageAction: held.messageAction } : {}),
    };
    const record = { id: message.id, sessionId: groupId, createdAtMs: message.createdAtMs };
    this.holding.set(message.id, record);
    // Kept before the row shows: a window that ends from here on leaves it to show failed at the next start.
    await keepHeld(this.ports.accountId, record);
    await this.writeRequestRow(groupId, message, held.attachments.map(localRecord), { uploadPending: true });
    return message.id;
  }

  /** The held message could not be sent: its row stays, failed, saying why. */
  async failHeld(groupId: string, messageId: string, reason: string): Promise<void> {
    this.holding.delete(messageId);
    dropHeld(this.ports.accountId, messageId);
    const stored =
      (await this.core.storedMessages(groupId)).find((m) => m.id === messageId) ??
      (this.core.state?.messages ?? []).find((m) => m.id === messageId) ??
      null;
    if (!stored) return;
    const row: CanonicalMessage = {
      ...stored,
      status: "failed",
      content: {
        ...((stored.content ?? {}) as JsonObject),
        deliveryState: "failed",
        detail: reason,
        uploadPending: false,
      },
    };
    try {
      const written = (await this.ports.invoke("desktop_canonical_upsert_message_fast", {
        request: row as unknown as JsonObject,
      })) as CanonicalMessage | null;
      this.mergeRow(written && typeof written === "object" && written.id ? written : row);
    } catch (error) {
      console.warn("[cloud-group] Unable to save message", error instanceof Error ? error.message : error);
    }
  }

  /** Messages an earlier window held while their files went up and that never went out: failed, with Retry. */
  async recoverHeld(): Promise<void> {
    const outbox = this.ports.outbox;
    if (outbox) await outbox.restore();
    for (const held of await heldSends(this.ports.accountId)) {
      if (this.holding.has(held.id)) continue;
      const stored = (await this.core.storedMessages(held.sessionId).catch(() => [] as CanonicalMessage[])).find(
        (m) => m.id === held.id,
      );
      // Rewritten for sending (its files went up) before the window ended: the outbox has it, unless the window
      // ended before the outbox stored it.
      const sending = (stored?.content as JsonObject | null)?.uploadPending !== true;
      if (!stored || (sending && (!outbox || outbox.took(held.id) || stored.status !== "sending"))) {
        dropHeld(this.ports.accountId, held.id);
        continue;
      }
      await this.failHeld(held.sessionId, held.id, CUT_OFF_TEXT);
    }
  }

  /** A voice message whose recording is uploaded already: the envelope names it, and the message carries it as its file. */
  async sendVoice(groupId: string, voice: VoiceMessage, options: SourceSendOptions = {}): Promise<void> {
    if (!voice.mediaId) throw new Error("The voice message has no uploaded recording.");
    const recording = {
      attachmentId: voice.mediaId,
      name: "Voice message.m4a",
      kind: "file",
      mimeType: voice.mimeType,
    } as unknown as EnvelopeAttachment;
    await this.sendMessage(
      groupId,
      { text: "Voice message", messageKind: "voice", voiceMessage: voice },
      [recording],
      options,
    );
  }

  private async sendMessage(
    groupId: string,
    body: { text: string; mentions?: Mention[]; messageKind?: string; voiceMessage?: VoiceMessage },
    records: EnvelopeAttachment[],
    options: SourceSendOptions,
  ): Promise<void> {
    const held = options.heldId ? this.holding.get(options.heldId) : undefined;
    const message = {
      id: options.heldId ?? `msg:group:${this.ports.uuid?.() ?? crypto.randomUUID()}`,
      ...body,
      createdAtMs: held?.createdAtMs ?? this.core.now(),
      ...(options.messageAction ? { messageAction: options.messageAction } : {}),
    };
    let stored = false;
    try {
      const input = this.messageInput(groupId, message, records);
      const token = await this.ports.token();
      const { recipients } = groupEnvelopeFor(input, this.sendPorts(token), records);
      if (recipients.length === 0) throw new NoRecipients();
      await this.writeRequestRow(groupId, message, records);
      stored = true;
      try {
        await sendGroupEnvelope(input, this.sendPorts(token));
      } catch (error) {
        await this.markFailed(groupId, message.id, { pendingRecipientIds: recipients, exhaustedRecipientIds: [] });
        // The group keeps the message, failed with Retry.
        throw keptInConversation(error);
      }
    } catch (error) {
      // A held message that cannot even be stored for sending stays, failed, with why.
      if (options.heldId && !stored)
        await this.failHeld(
          groupId,
          options.heldId,
          error instanceof Error && error.message ? error.message : "Unable to send group message",
        );
      throw error;
    } finally {
      if (options.heldId) {
        this.holding.delete(options.heldId);
        dropHeld(this.ports.accountId, options.heldId);
      }
    }
  }

  /**
   * The user's retry of a failed group message: the row goes back to "sending" and the message is sent
   * again under its own id with fresh attempts; when that fails every recipient counts as exhausted.
   */
  readonly retryRoute = "group" as const;

  async retry(
    groupId: string,
    row: Pick<TranscriptRow, "id">,
    uploaded?: readonly PreparedAttachment[],
  ): Promise<void> {
    const messageId = row.id ?? "";
    if (!messageId) throw new Error("This message cannot be retried.");
    const stored =
      (this.core.state?.messages ?? []).find((m) => m.id === messageId && m.sessionId === groupId) ??
      (await this.core.storedMessages(groupId)).find((m) => m.id === messageId) ??
      null;
    const queued = this.ports.outbox ? (await this.ports.outbox.restore(), this.ports.outbox.entry(messageId)) : null;
    const fromQueue = decodeGroupEnvelope(queued?.envelope)?.message ?? null;
    const content = (stored?.content ?? {}) as JsonObject;
    const text = fromQueue?.text ?? stored?.contentText ?? null;
    if (text === null) throw new Error("This message cannot be retried.");
    const mentions = fromQueue?.mentions ?? readMentions(content.mentions);
    const voice = (fromQueue?.voiceMessage ??
      (content.voiceMessage && typeof content.voiceMessage === "object"
        ? content.voiceMessage
        : null)) as VoiceMessage | null;
    const message = {
      id: messageId,
      text,
      createdAtMs: fromQueue?.createdAtMs ?? stored?.createdAtMs ?? this.core.now(),
      ...(voice ? { messageKind: "voice", voiceMessage: voice } : {}),
      ...(mentions.length ? { mentions } : {}),
      ...(fromQueue?.messageAction
        ? { messageAction: fromQueue.messageAction }
        : content.messageAction && typeof content.messageAction === "object"
          ? { messageAction: content.messageAction as never }
          : {}),
    };
    // Files uploaded anew (the cloud never had them) replace the local ones the row carried.
    const records = uploaded
      ? uploaded.map((a) => ({ ...a, downloadUrl: null, previewUrl: null }) as unknown as EnvelopeAttachment)
      : (
          fromQueue?.attachments ??
          (Array.isArray(content.attachments) ? (content.attachments as unknown as EnvelopeAttachment[]) : [])
        ).filter((a) => (a as { kind?: string }).kind !== "voice");
    const input = { ...this.messageInput(groupId, message, records), retryFailed: true };
    let recipients: string[] = [];
    try {
      const token = await this.ports.token();
      recipients = groupEnvelopeFor(input, this.sendPorts(token), records).recipients;
      if (uploaded) await this.writeRequestRow(groupId, message, records);
      await this.writeDelivery(groupId, messageId, {
        status: "sending",
        deliveryState: "sending",
        deliveredRecipientIds: queued?.deliveredRecipientIds ?? [],
        pendingRecipientIds: recipients,
        exhaustedRecipientIds: [],
      });
      const result = await sendGroupEnvelope(input, this.sendPorts(token));
      if (result.status === "nobody") throw new Error("Nobody else is in this group yet.");
    } catch (error) {
      await this.markFailed(groupId, messageId, { pendingRecipientIds: [], exhaustedRecipientIds: recipients });
      throw error instanceof Error && error.message ? error : new Error("Unable to retry group message");
    }
  }

  private messageInput(
    groupId: string,
    message: GroupSendInput["message"] & object,
    attachments: EnvelopeAttachment[],
  ): GroupSendInput {
    const session = this.core.state?.sessions.find((s) => s.id === groupId) ?? null;
    if (!session) throw new Error("This group is unavailable. Try again from the chat list.");
    const metadata = (session.metadata ?? {}) as JsonObject;
    const latest = this.latestEnvelope(groupId);
    const creator =
      this.core.index?.creators.creatorOf(latest?.groupSpaceId ?? groupId) ??
      (typeof metadata.createdByAccountId === "string" ? metadata.createdByAccountId : this.ports.accountId);
    return {
      kind: "group-message",
      groupId,
      groupSpaceId: latest?.groupSpaceId ?? (typeof metadata.groupSpaceId === "string" ? metadata.groupSpaceId : null),
      createdByAccountId: creator,
      message,
      attachments,
    };
  }

  private sendPorts(token: string): GroupSendPorts {
    return {
      accountId: this.ports.accountId,
      token,
      displayName: this.ports.displayName(),
      index: this.core.index,
      outbox: this.ports.outbox,
      send: this.ports.send,
      merge: (message) => this.messages.upsert([message]),
      write: this.ports.write ?? writeDeliveryToStore,
      onCanonicalMessage: (row) => this.mergeRow(row as unknown as CanonicalMessage),
      ...(this.ports.fallbackClaims ? { fallbackClaims: this.ports.fallbackClaims } : {}),
      now: () => this.core.now(),
      report: (line, error) => console.warn(line, error instanceof Error ? error.message : error),
    };
  }

  // The request as this window shows it until the cloud's copy replaces it.
  private async writeRequestRow(
    groupId: string,
    message: {
      id: string;
      text: string;
      createdAtMs: number;
      mentions?: Mention[];
      messageKind?: string;
      voiceMessage?: VoiceMessage;
      messageAction?: unknown;
    },
    attachments: readonly unknown[],
    held: { uploadPending?: boolean } = {},
  ) {
    const action = (message.messageAction ?? null) as JsonObject | null;
    const quoted =
      action && action.kind !== "forward"
        ? String((action.source as JsonObject | undefined)?.sourceMessageId ?? "") || null
        : null;
    const row: CanonicalMessage = {
      id: message.id,
      sessionId: groupId,
      senderIdentityId: this.core.state?.profile?.humanIdentityId ?? `human:${this.ports.accountId}`,
      senderRole: "user",
      messageKind: message.messageKind ?? "text",
      contentText: message.text,
      content: {
        mentions: (message.mentions ?? []) as unknown as Json[],
        attachments: (message.voiceMessage ? [] : attachments) as unknown as Json[],
        voiceMessage: (message.voiceMessage ?? null) as unknown as Json,
        messageAction: action,
        deliveryState: "sending",
        ...(quoted ? { replyToMessageId: quoted } : {}),
        ...(held.uploadPending ? { uploadPending: true } : {}),
      },
      parentMessageId: quoted,
      status: "sending",
      sequenceNum: 0,
      createdAtMs: message.createdAtMs,
      sourceTransport: "cloud-group-ui",
      sourceEventId: `cloud-group-ui:${message.id}`,
    };
    try {
      const written = (await this.ports.invoke("desktop_canonical_upsert_message_fast", {
        request: row as unknown as JsonObject,
      })) as CanonicalMessage | null;
      this.mergeRow(written && typeof written === "object" && written.id ? written : row);
    } catch (error) {
      console.warn("[cloud-group] request row write failed", error instanceof Error ? error.message : error);
    }
  }

  private async writeDelivery(
    groupId: string,
    messageId: string,
    delivery: {
      status: string;
      deliveryState: string;
      deliveredRecipientIds: string[];
      pendingRecipientIds: string[];
      exhaustedRecipientIds: string[];
    },
  ) {
    const updated = (await this.ports.invoke("desktop_canonical_update_message_delivery", {
      request: { messageId, sessionId: groupId, ...delivery },
    })) as CanonicalMessage | null;
    if (updated && typeof updated === "object" && updated.id) this.mergeRow(updated);
  }

  private async markFailed(
    groupId: string,
    messageId: string,
    recipients: { pendingRecipientIds: string[]; exhaustedRecipientIds: string[] },
  ) {
    await this.writeDelivery(groupId, messageId, {
      status: "failed",
      deliveryState: "failed",
      deliveredRecipientIds: [],
      ...recipients,
    }).catch((error) =>
      console.warn("[cloud-group] Unable to save message", error instanceof Error ? error.message : error),
    );
  }
}
