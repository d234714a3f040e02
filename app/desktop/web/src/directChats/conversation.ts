// One direct cloud conversation built from its messages: which answers
// stand, which requests still wait, the rows with their derived processing,
// local-response and cancelled rows, and the title, preview and unread count.
import { readVoiceMessage, type VoiceMessage } from "../envelopes/records";
import { type Execution, decodeAgentResponse } from "../envelopes/agentResponse";
import { GROUP_PREFIX } from "../envelopes/codec";
import { decodeAgentCancel, decodeDirectEnvelope, displayText, isControlMessage } from "../envelopes/direct";
import { compareMessages } from "../groups/groupIndex";
import { directSessionId, type LocalMessage } from "../sync/wire";
import type { PlanCard, ReadReceiptSummary } from "../transcript/types";
import { readPlanCard } from "../transcript/messageRead";
import { awaitingUserAgent, directAddressee, isMarker, type Addressed, type DirectContext } from "./requests";
import { NO_REPLY_NOTICE, NO_REPLY_NOTICE_MS } from "../turns/fallback";
import { offlineRowId } from "../groups/messageStep";

const planCardOf = (m: LocalMessage) => (m.planCard && typeof m.planCard === "object" ? readPlanCard({ planCard: m.planCard as never }) : undefined);

export interface LocalTurn {
  id: string;
  completed: boolean;
  succeeded: boolean;
  cancelled?: boolean;
  assistantText?: string | null;
  error?: string | null;
  message?: string | null;
  startedAtMs?: number | null;
  completedAtMs?: number | null;
}

export type Direction = "outbound" | "inbound" | "outbound-response" | "inbound-response";

export interface MessageRow {
  id: string;
  clientMessageId: string | null;
  conversationSequence: number | null;
  direction: Direction;
  sender: string | null;
  text: string;
  timestampMs: number;
  requestId: string | null;
  deliveryState: string | null;
  messageKind: string | null;
  attachments: unknown[];
  mentions: unknown[];
  messageAction: unknown | null;
  localTurn: LocalTurn | null;
  // The steps, tools and phase an answer carries of the turn that made it.
  execution?: Execution;
  // The background sessions the answer's turn started.
  backgroundSessions?: Array<Record<string, unknown>>;
  // The voice message the message carries.
  voiceMessage?: VoiceMessage | null;
  // The plan card the message carries.
  planCard?: PlanCard;
  derived?: "processing" | "local-response" | "cancelled" | "no-reply";
  // Edited after it was sent.
  edited?: boolean;
  // A message of the user's that the contact read: the contact as its one reader.
  readReceiptSummary?: ReadReceiptSummary;
  // The message in the cloud chat: its conversation, version and reactions (actions on the row need them).
  cloud?: { conversationId: string; version: number; reactions: Array<{ value: string; accountIds: string[] }> };
}

export interface ReadCursor {
  lastReadMessageId: string | null;
  lastReadCreatedAtMs: number | null;
}

export interface ConversationInput {
  key: string;
  kind: "person" | "agent";
  ctx: DirectContext;
  ownAgentChat: boolean;
  messages: LocalMessage[];
  sessionTitle?: string | null;
  sessionId?: string | null;
  ownAgentName: string;
  localTurnsByRequestId: Map<string, LocalTurn>;
  readInboundIds: Set<string>;
  readCursor: ReadCursor | null;
  nowMs: number;
}

export interface Outreach {
  targetKind: "agent";
  parentMessageId: string;
  sourceRequestId: string;
  sourceHostId: "cloud";
  sourceConversationId: string;
  targetNodeId: string;
  targetHumanId: string;
  targetAgentId: string;
  targetDisplayName: string;
  targetOwnerName: string;
  targetRuntime: "tamsu-desktop";
  requestText: string;
  triggerText: string;
  contextText: null;
  contextPolicy: "session-message";
  status: "awaitingReply";
  deliveryState: "processing";
  createdAtMs: number;
  updatedAtMs: number;
  completedAtMs: null;
  error: null;
  localTurn: LocalTurn | null;
}

export interface CloudConversation {
  id: string;
  kind: "person" | "agent";
  // Whom it is with, as the workspace's record names them.
  peerAccountId: string;
  userAccountId?: string;
  ownAgentChat: boolean;
  systemContact: boolean;
  peerName: string;
  peerAgentName: string;
  userName: string;
  ownAgentName: string;
  canonicalSessionId: string;
  title: string;
  subtitle: string;
  updatedAtMs: number;
  unreadCount: number;
  awaitingReply: boolean;
  outreach: Outreach | null;
  messages: MessageRow[];
}

const PROCESSING_MAX_AGE_MS = 90000;
const PLACEHOLDER_TEXT = /^(queued|processing|requesting)(\.{0,3}|…)?$/i;
const FINAL = new Set(["complete", "failed", "cancelled", "processing_failed", "no_response"]);
const isFinal = (state: string | undefined) => state === undefined || FINAL.has(state);
const ms = (iso: string) => {
  const n = Date.parse(iso);
  return Number.isFinite(n) ? n : null;
};
const answerText = (t: string) => (PLACEHOLDER_TEXT.test(t.trim()) ? "" : t);

const REJECTED_TITLE = /^(#\s*)?(my tamsu|new session|untitled session)?$/i;

export function titleCandidate(text: string | null | undefined): string | null {
  const t = (text ?? "").replace(/\s+/g, " ").trim();
  if (!t || REJECTED_TITLE.test(t)) return null;
  return t.length > 80 ? `${t.slice(0, 77).trimEnd()}…` : t;
}

export function buildConversation(input: ConversationInput): CloudConversation {
  const { ctx, nowMs } = input;
  const user = ctx.user.accountId;
  const messages = [...input.messages].sort(compareMessages);
  // 1. The first cancellation of each request.
  const cancellations = new Map<string, LocalMessage>();
  for (const m of messages) {
    const c = decodeAgentCancel(m.body);
    if (c && !cancellations.has(c.requestId)) cancellations.set(c.requestId, m);
  }
  // 2. Whose agent each request addresses.
  const addressed = new Map<string, Addressed>();
  for (const m of messages) {
    const a = directAddressee(m, ctx);
    if (a) addressed.set(m.messageId, a);
  }
  // 3. The standing answer per request and responding account.
  const standing = new Map<string, { m: LocalMessage; final: boolean; text: string }>();
  const answered = new Set<string>();
  const finished = new Set<string>();
  for (const m of messages) {
    const r = decodeAgentResponse(m.body);
    if (!r || r.executionClaimId) continue;
    const final = isFinal(r.deliveryState);
    if (!final) {
      const at = ms(m.createdAt);
      if (at === null || nowMs - at > PROCESSING_MAX_AGE_MS) continue;
    }
    const responder = addressed.get(r.requestId)?.accountId ?? m.fromAccountId;
    if (m.fromAccountId !== responder) continue;
    const key = `${r.requestId}\u0000${responder}`;
    const had = standing.get(key);
    const text = answerText(r.text);
    if (had) {
      if (had.final && !final) continue;
      if (!had.final && !final && text.length < had.text.length) continue;
    }
    standing.set(key, { m, final, text });
  }
  const visibleAnswers = new Set<string>();
  for (const [key, s] of standing) {
    const requestId = key.split("\u0000")[0];
    answered.add(requestId);
    const turn = input.localTurnsByRequestId.get(requestId);
    if (!s.final && turn?.completed) continue;
    visibleAnswers.add(s.m.messageId);
    if (s.final) finished.add(requestId);
  }
  // 4. Requests still waiting.
  const pending = new Set<string>();
  for (const m of messages) {
    const a = addressed.get(m.messageId);
    if (!a || m.messageKind === "agent-model-change" || answered.has(m.messageId) || cancellations.has(m.messageId)) continue;
    if (a.accountId !== user) pending.add(m.messageId);
    else if (awaitingUserAgent({ request: m, answeredOrCancelled: false, localTurn: input.localTurnsByRequestId.get(m.messageId) ?? null, ctx, nowMs })) pending.add(m.messageId);
  }
  // 5. Rows.
  const rows: MessageRow[] = [];
  for (const m of messages) {
    const response = decodeAgentResponse(m.body);
    if (m.messageKind === "canonical-history-agent-identity" || isControlMessage(m.body) || m.body.startsWith(GROUP_PREFIX) || decodeAgentCancel(m.body)) continue;
    if (response && !visibleAnswers.has(m.messageId)) continue;
    if (!response && isMarker(m)) continue;
    const at = ms(m.createdAt) ?? 0;
    const a = addressed.get(m.messageId) ?? null;
    const env = decodeDirectEnvelope(m.body);
    const outgoing = m.fromAccountId === user;
    if (response) {
      const request = addressed.get(response.requestId);
      const state = response.deliveryState ?? "complete";
      rows.push({
        id: m.messageId, clientMessageId: m.clientMessageId, conversationSequence: m.conversationSequence || null,
        direction: outgoing ? "outbound-response" : "inbound-response", sender: request?.agentName ?? null, text: answerText(response.text), timestampMs: at,
        requestId: response.requestId, deliveryState: state, messageKind: m.messageKind, attachments: m.attachments, mentions: [],
        messageAction: response.messageAction ?? null, localTurn: input.localTurnsByRequestId.get(response.requestId) ?? null,
        ...(response.execution ? { execution: response.execution } : {}),
        ...(response.backgroundSessions?.length ? { backgroundSessions: response.backgroundSessions } : {}),
      });
      continue;
    }
    const cancelled = cancellations.has(m.messageId);
    rows.push({
      id: m.messageId, clientMessageId: m.clientMessageId, conversationSequence: m.conversationSequence || null,
      direction: outgoing ? "outbound" : "inbound", sender: outgoing ? "Me" : null, text: displayText(m.body), timestampMs: at,
      requestId: a && env?.messageAction?.kind !== "forward" ? m.messageId : null,
      deliveryState: cancelled && a ? "cancelled" : outgoing ? (m.readAt ? "read" : "delivered") : null,
      messageKind: m.messageKind, attachments: m.attachments, mentions: env?.mentions ?? [], messageAction: env?.messageAction ?? null, localTurn: null,
      ...(m.voiceMessage ? { voiceMessage: readVoiceMessage(m.voiceMessage) } : {}),
      ...(planCardOf(m) ? { planCard: planCardOf(m) } : {}),
      ...(m.editedAt ? { edited: true } : {}),
      ...(outgoing && m.readAt && m.toAccountId === ctx.peerAccountId && m.toAccountId !== m.fromAccountId && ctx.reader
        ? { readReceiptSummary: { count: 1, participants: [{ id: `human:${m.toAccountId}`, name: ctx.reader.name, avatar: ctx.reader.picture, avatarSeed: ctx.reader.seed, readAt: m.readAt }] } }
        : {}),
      ...(m.conversationId ? { cloud: { conversationId: m.conversationId, version: m.version, reactions: m.reactions ?? [] } } : {}),
    });
    if (!a) continue;
    const turn = input.localTurnsByRequestId.get(m.messageId) ?? null;
    const derived = (kind: MessageRow["derived"], id: string, timestampMs: number, text: string, deliveryState: string, localTurn: LocalTurn | null): MessageRow => ({
      id, clientMessageId: null, conversationSequence: null, direction: a.accountId === user ? "outbound-response" : "inbound-response", sender: a.agentName, text, timestampMs,
      requestId: m.messageId, deliveryState, messageKind: null, attachments: [], mentions: [], messageAction: env?.messageAction ?? null, localTurn, derived: kind,
    });
    const answerVisible = [...visibleAnswers].some((id) => decodeAgentResponse(messages.find((x) => x.messageId === id)?.body)?.requestId === m.messageId);
    if (turn?.completed && !finished.has(m.messageId)) {
      const text = turn.succeeded && turn.assistantText?.trim() ? turn.assistantText.trim() : turn.cancelled ? "Request stopped." : (turn.error || turn.message || "Cloud agent returned no text response");
      const state = turn.succeeded && turn.assistantText?.trim() ? "complete" : turn.cancelled ? "cancelled" : "failed";
      rows.push(derived("local-response", `cloud-agent-local-response:${m.messageId}`, Math.max(at + 1, turn.completedAtMs ?? turn.startedAtMs ?? 0), text, state, turn));
    } else if (cancelled && !answerVisible) {
      const c = cancellations.get(m.messageId)!;
      const role = c.fromAccountId === m.fromAccountId ? "sender" : c.fromAccountId === a.accountId ? "agent owner" : "participant";
      rows.push(derived("cancelled", `cloud-agent-cancelled:${m.messageId}:${c.messageId}`, ms(c.createdAt) ?? at + 1, `Request canceled by ${role}.`, "cancelled", null));
    } else if (pending.has(m.messageId) && a.accountId !== user && nowMs - at >= NO_REPLY_NOTICE_MS) {
      // Another account's agent that has not answered in time: its device may be off.
      rows.push(derived("no-reply", offlineRowId(m.messageId, a.accountId), at + NO_REPLY_NOTICE_MS, NO_REPLY_NOTICE, "failed", null));
    } else if (pending.has(m.messageId) && (!input.ownAgentChat || turn)) {
      rows.push(derived("processing", `cloud-agent-processing:${m.messageId}`, at + 1, "", "processing", turn));
    }
  }
  // 6. Title.
  let title: string;
  if (input.kind === "person") title = ctx.contactName;
  else if (ctx.systemContact) title = ctx.contactAgentName;
  else if (input.ownAgentChat) {
    const first = messages.find((m) => m.messageKind !== "agent-model-change" && !isControlMessage(m.body) && !m.body.startsWith(GROUP_PREFIX) && !decodeAgentResponse(m.body) && !decodeAgentCancel(m.body) && titleCandidate(displayText(m.body).split("\n")[0]));
    title = titleCandidate(input.sessionTitle) ?? (first ? titleCandidate(displayText(first.body).split("\n")[0])! : input.ownAgentName);
  } else title = ctx.contactAgentName;
  // 7. Preview and time.
  const last = [...rows].reverse().find((r) => r.messageKind !== "agent-model-change");
  const fallback = input.kind === "person" ? "Person chat" : "Remote agent chat";
  // 8. Unread.
  let unread = 0;
  for (const r of rows) {
    if (r.derived || r.messageKind === "agent-model-change") continue;
    const m = messages.find((x) => x.messageId === r.id)!;
    const toUser = m.toAccountId === user;
    const fromOther = m.fromAccountId !== user && !m.readAt;
    const ownFinalAnswer = m.fromAccountId === user && toUser && (r.direction === "outbound-response" && r.deliveryState !== "processing");
    if (!toUser || !(fromOther || ownFinalAnswer)) continue;
    if (input.readInboundIds.has(m.messageId)) continue;
    const cursor = input.readCursor;
    if (cursor && (cursor.lastReadMessageId === m.messageId || (cursor.lastReadCreatedAtMs !== null && r.timestampMs <= cursor.lastReadCreatedAtMs))) continue;
    unread += 1;
  }
  // 9. Waiting.
  const latestPending = [...messages].reverse().find((m) => pending.has(m.messageId)) ?? null;
  let outreach: Outreach | null = null;
  if (latestPending) {
    const a = addressed.get(latestPending.messageId)!;
    const text = displayText(latestPending.body);
    const stripped = text.replace(/(^|[\s(\[{])@(?![^\s]*\.)(?!')[^\s]+(?=\s|$)/g, "$1").replace(/\s+/g, " ").trim();
    const toUser = a.accountId === user;
    outreach = {
      targetKind: "agent", parentMessageId: latestPending.messageId, sourceRequestId: latestPending.messageId, sourceHostId: "cloud", sourceConversationId: input.key,
      targetNodeId: toUser ? user : ctx.peerAccountId, targetHumanId: toUser ? user : ctx.peerAccountId, targetAgentId: a.agentId, targetDisplayName: a.agentName,
      targetOwnerName: toUser ? (ctx.user.displayName ?? "Me") : ctx.contactName, targetRuntime: "tamsu-desktop", requestText: stripped || text.trim(), triggerText: text,
      contextText: null, contextPolicy: "session-message", status: "awaitingReply", deliveryState: "processing", createdAtMs: ms(latestPending.createdAt) ?? nowMs,
      updatedAtMs: nowMs, completedAtMs: null, error: null, localTurn: input.localTurnsByRequestId.get(latestPending.messageId) ?? null,
    };
  }
  return {
    id: input.key,
    kind: input.kind,
    peerAccountId: ctx.peerAccountId,
    userAccountId: user,
    ownAgentChat: input.ownAgentChat,
    systemContact: ctx.systemContact,
    peerName: ctx.contactName,
    peerAgentName: ctx.contactAgentName,
    userName: ctx.user.displayName || "Me",
    ownAgentName: input.ownAgentName,
    canonicalSessionId: input.sessionId || (input.kind === "person" ? directSessionId(user, ctx.peerAccountId) : input.key),
    title,
    subtitle: last?.text ? last.text : fallback,
    updatedAtMs: last?.timestampMs ?? 0,
    unreadCount: unread,
    awaitingReply: pending.size > 0,
    outreach,
    messages: rows,
  };
}
