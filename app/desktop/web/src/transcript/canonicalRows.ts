// Rows of canonical messages and of delegated exchanges.
import { text, type CanonicalDelegatedExchange, type CanonicalSession } from "./canonical";
import {
  agentDisplayName,
  agentMentionHandle,
  humanName,
  buildTurn,
  deliveryWord,
  isForkSnapshot,
  isViewer,
  readAttachments,
  readMentions,
  readPlanCard,
  replyTarget,
  roleOf,
  stripPossessive,
  type Names,
  type Read,
} from "./messageRead";
import { asObject, num } from "./canonical";
import { readCallEntry } from "./callEntries";
import { readVoiceMessage } from "../envelopes/records";
import type { ReadReceiptSummary, RowRole, TranscriptRow, TurnView } from "./types";
import { timeLabel, isPlaceholderTitle } from "./wording";

export interface RowContext {
  names: Names;
  session: CanonicalSession;
  replied: Set<string>;
  failedDelegations: Set<string>;
  confirmed: Map<string, string[]>;
  byId: Map<string, Read>;
  // The time label of the row already made of this very read, if any.
  shownTime?: (read: Read) => string | undefined;
}

// The reactions a stored cloud message carries; malformed entries are dropped.
function readReactions(value: unknown): Array<{ value: string; accountIds: string[] }> {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry) => {
    const reaction = asObject(entry);
    const ids = Array.isArray(reaction.accountIds)
      ? reaction.accountIds.filter((id): id is string => typeof id === "string" && id !== "")
      : [];
    return text(reaction.value) && ids.length ? [{ value: text(reaction.value), accountIds: ids }] : [];
  });
}

export function personText(read: Read, role: RowRole, ctx: RowContext): string {
  let body = read.text;
  const wrapped = /^Context:[\s\S]*?\nRequest:\s*([\s\S]*)$/.exec(body);
  if (wrapped) body = wrapped[1];
  if (read.content.kind === "mention-request" && !body.startsWith("@")) {
    const target =
      text(read.content.targetDisplayName) || readMentions(read.content)?.[0]?.label.replace(/^@/, "") || "";
    if (target) body = `@${target} ${body}`;
  }
  if (role === "person") {
    const match = /^@(?:(?:my|your)\s*)?tamsu(?=[\s\p{P}]|$)/iu.exec(body);
    const firstMention = readMentions(read.content)?.[0];
    if (match && !(firstMention && firstMention.kind === "agent" && (firstMention.start ?? 0) === 0)) {
      const owner = ctx.names.identities.get(read.message.senderIdentityId);
      const agent = [...ctx.names.identities.values()].find(
        (identity) => identity.kind === "agent" && identity.ownerIdentityId === read.message.senderIdentityId,
      );
      const handle = agentMentionHandle(
        agent ? stripPossessive(agent.displayName, owner?.displayName ?? "") : "Tamsu",
        owner?.displayName ?? "",
      );
      body = `@${handle}${body.slice(match[0].length)}`;
    }
  }
  return body;
}

export function senderOf(read: Read, role: RowRole, ctx: RowContext): { sender: string; owner?: string } {
  const { names } = ctx;
  const identity = names.identities.get(read.message.senderIdentityId);
  if (role === "owned-agent" || role === "external-agent") {
    const ownerId = identity?.ownerIdentityId;
    const owner =
      text(read.content.senderOwnerName) ||
      (isViewer(ownerId, names) || role === "owned-agent"
        ? "You"
        : (ownerId && names.identities.get(ownerId)?.displayName) || "");
    return { sender: agentDisplayName(identity, names), owner: owner || undefined };
  }
  if (role === "system") return { sender: text(read.content.sender) || identity?.displayName || "Tamsu" };
  return {
    sender: humanName(read.message.senderIdentityId, text(read.content.sender) || identity?.displayName || "", names),
  };
}

export function sourceMessageFor(targetId: string | undefined, ctx: RowContext): TranscriptRow["sourceMessage"] {
  const target = targetId ? ctx.byId.get(targetId) : undefined;
  if (!target) return undefined;
  const role = roleOf(target, ctx.names);
  let label = senderOf(target, role, ctx).sender;
  if (label === "Me" || label === "You") label = ctx.names.viewerName || label;
  if (/^my tamsu$/i.test(label)) label = ctx.names.agentLabel;
  return {
    messageId: target.message.id,
    senderLabel: label,
    text: target.text,
    mentions: readMentions(target.content),
    attachmentCount: readAttachments(target.content)?.length ?? 0,
    timeLabel: ctx.shownTime?.(target) ?? (text(target.content.timeLabel) || timeLabel(target.message.createdAtMs)),
  };
}

/** The stored read receipts of an own message, with the readers' names; null when nobody read it. */
export function readReceipts(value: unknown, names: Names): ReadReceiptSummary | null {
  if (!value || typeof value !== "object") return null;
  const summary = asObject(value);
  const participants: ReadReceiptSummary["participants"] = [];
  for (const item of Array.isArray(summary.participants) ? summary.participants : []) {
    const p = asObject(item);
    const id = text(p.id);
    if (!id || participants.some((known) => known.id === id)) continue;
    const identity = names.identities.get(id);
    participants.push({
      id,
      name: text(p.name) || identity?.displayName || "",
      avatar: text(p.avatar) || identity?.profileImageUrl || null,
      readAt: text(p.readAt) || null,
    });
  }
  const stored = num(summary.count);
  const count = Math.max(participants.length, stored !== null && stored > 0 ? Math.floor(stored) : 0);
  return count > 0 ? { count, participants } : null;
}

/** Whom a plan or task of the row is for when its content names no one: the group, else the person it answers. */
function taskTargetOf(read: Read, sender: string, session: CanonicalSession): string {
  if (session.kind === "group") {
    const metadata = asObject(session.metadata);
    const title = (session.title ?? "").trim();
    const place =
      (!isPlaceholderTitle(title) && title) || text(metadata.groupSpaceId).replace(/^group:/, "") || "Shared session";
    return `Group: ${place}`;
  }
  return `User: ${text(read.content.targetDisplayName) || sender}`;
}

export function rowOf(read: Read, ctx: RowContext): TranscriptRow | null {
  const { message, content } = read;
  const role = roleOf(read, ctx.names);
  const agent = message.messageKind === "agent-turn" || role === "owned-agent" || role === "external-agent";
  const replyTo = replyTarget(read);
  const { sender, owner } = senderOf(read, role, ctx);
  const own = role === "user" || isViewer(message.senderIdentityId, ctx.names);
  const row: TranscriptRow = {
    id: message.id,
    entryId:
      message.sourceTransport === "cloud-self-agent" && text(content.desktopEntryId)
        ? text(content.desktopEntryId)
        : message.id,
    role,
    sender,
    senderIdentityId: message.senderIdentityId,
    senderType: agent ? "agent" : "human",
    isOwnMessage: own,
    showSenderMeta: role === "person" || role === "external-agent",
    text: agent ? "" : personText(read, role, ctx),
    time: text(content.timeLabel) || timeLabel(message.createdAtMs),
    timestampMs: message.createdAtMs,
  };
  if (owner) row.senderOwnerName = owner;
  const desktopEntry = text(content.desktopEntryId);
  if (desktopEntry) row.desktopEntryId = desktopEntry;
  const clientId = text(content.clientMessageId);
  if (clientId) row.clientMessageId = clientId;
  const sequence = num(content.conversationSequence);
  if (sequence !== null) row.conversationSequence = sequence;
  // A message of a cloud group names its cloud message (a discussion opens on it) with its version and reactions,
  // as a direct chat's row does: editing and reacting need both.
  if (
    (message.sourceTransport ?? "").startsWith("cloud-group") &&
    text(content.cloudMessageId) &&
    text(content.cloudConversationId)
  ) {
    row.cloudMessageId = text(content.cloudMessageId);
    row.cloudConversationId = text(content.cloudConversationId);
    const version = num(content.cloudMessageVersion);
    if (version !== null) row.cloudMessageVersion = version;
    row.reactions = readReactions(content.reactions);
  }
  const call = readCallEntry(message.messageKind, content, message.contentText, own);
  if (call) {
    row.messageKind = message.messageKind;
    row.callEntry = call;
  } else if (message.messageKind === "voice") row.messageKind = "voice";
  else if (role === "system" && text(content.kind)) row.messageKind = text(content.kind);
  const attachments = readAttachments(content);
  if (attachments) row.attachments = attachments;
  const voice = readVoiceMessage(content.voiceMessage);
  if (voice) row.voiceMessage = { ...voice, localPath: text(asObject(content.voiceMessage).localPath) || null };
  const mentions = readMentions(content);
  if (mentions) row.mentions = mentions;
  if (replyTo) row.replyToMessageId = replyTo;
  if (content.messageAction && typeof content.messageAction === "object") row.messageAction = content.messageAction;
  const detail = text(content.detail);
  if (detail) row.detail = detail;
  if (isForkSnapshot(message, content)) row.isForkSnapshot = true;
  const card = readPlanCard(content);
  if (card) row.planCard = card;
  if (agent) {
    row.turn = buildTurn(read, role, replyTo, taskTargetOf(read, sender, ctx.session));
    // A group agent's open answer to the viewer's own request can be stopped from here.
    const requestId = text(content.requestId) || message.parentMessageId || "";
    if (!row.turn.completed && requestId && (message.sourceTransport ?? "").startsWith("cloud-group-agent")) {
      const request = ctx.byId.get(requestId);
      if (request && isViewer(request.message.senderIdentityId, ctx.names))
        row.turn.pendingCollaborationAgentRequest = { conversationId: message.sessionId, requestId };
    }
    const source = sourceMessageFor(replyTo, ctx);
    if (source) {
      row.sourceMessage = source;
      row.turn.sourceMessage = source;
    }
  } else if (role === "user") {
    const aliases = ctx.confirmed.get(message.id);
    if (aliases) row.replyAliasIds = aliases;
    if (ctx.failedDelegations.has(message.id)) row.statusChips = ["failed"];
    else if (ctx.replied.has(message.id)) row.statusChips = ["read"];
    else if (aliases) row.statusChips = ["sent"];
    else {
      const word = deliveryWord(read);
      if (word) row.statusChips = [word];
    }
    const receipts = readReceipts(content.readReceiptSummary, ctx.names);
    if (receipts) row.readReceiptSummary = receipts;
  }
  if (!agent && text(content.editedAt)) row.edited = true;
  if (role === "system" && !row.text && !row.planCard) return null;
  return row;
}

export function splitPlanCard(row: TranscriptRow): TranscriptRow[] {
  if (!row.planCard || !row.text) return [row];
  const card: TranscriptRow = {
    id: `${row.id}#plan-card`,
    entryId: `${row.entryId ?? row.id}#plan-card`,
    role: row.role,
    sender: row.sender,
    senderIdentityId: row.senderIdentityId,
    senderType: row.senderType,
    isOwnMessage: row.isOwnMessage,
    showSenderMeta: row.showSenderMeta,
    text: "",
    time: row.time,
    timestampMs: (row.timestampMs ?? 0) - 1,
    planCard: row.planCard,
  };
  const rest = { ...row };
  delete rest.planCard;
  return [card, rest];
}

export function exchangeRows(
  exchanges: CanonicalDelegatedExchange[],
  ctx: RowContext,
  answered: Set<string>,
  cancelledRequests: Set<string>,
): Array<{ row: TranscriptRow; after: string | null; time: number }> {
  const out: Array<{ row: TranscriptRow; after: string | null; time: number }> = [];
  for (const exchange of exchanges) {
    const target = ctx.names.identities.get(exchange.targetIdentityId);
    if (target?.kind !== "agent") continue;
    const request = exchange.requestMessageId ?? exchange.triggerMessageId ?? null;
    const base = {
      role: (isViewer(target.ownerIdentityId, ctx.names) ? "owned-agent" : "external-agent") as RowRole,
      sender: agentDisplayName(target, ctx.names),
      senderIdentityId: target.id,
      senderType: "agent" as const,
      text: "",
      time: timeLabel(exchange.createdAtMs),
      timestampMs: exchange.createdAtMs,
    };
    const turn = (status: string, line: string, error: string | null, completed: boolean): TurnView => ({
      id: `canonical-turn:${exchange.id}`,
      sessionId: exchange.sessionId,
      prompt: "",
      status,
      message: line,
      assistantText: "",
      thinkingText: "",
      tools: [],
      completed,
      succeeded: false,
      error,
      replyToMessageId: request,
    });
    if (["pending", "sending", "processing"].includes(exchange.status)) {
      const bridgedWithoutRequest = exchange.transport.startsWith("desktop-bridge") && !exchange.sourceRequestId;
      const responseShown = exchange.responseMessageId ? ctx.byId.has(exchange.responseMessageId) : false;
      if (
        bridgedWithoutRequest ||
        responseShown ||
        (request && (answered.has(request) || cancelledRequests.has(request)))
      )
        continue;
      out.push({
        row: {
          ...base,
          id: `canonical-delegation-processing:${exchange.id}`,
          replyToMessageId: request ?? undefined,
          turn: turn("processing", "", null, false),
        },
        after: request,
        time: exchange.createdAtMs,
      });
    } else if (exchange.status === "cancelled") {
      out.push({
        row: {
          ...base,
          id: `canonical-delegation-cancelled:${exchange.id}`,
          replyToMessageId: request ?? undefined,
          turn: turn("cancelled", "Stopped", "Request stopped", true),
        },
        after: request,
        time: exchange.createdAtMs,
      });
    }
  }
  return out;
}
