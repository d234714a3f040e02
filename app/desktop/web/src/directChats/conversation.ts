// One direct cloud conversation built from its messages: which answers
// stand, which requests still wait, the rows with their derived processing,
// local-response and cancelled rows, and the title, preview and unread count.
import { readVoiceMessage, type VoiceMessage } from "../envelopes/records";
import { type Execution, decodeAgentResponse } from "../envelopes/agentResponse";
import { GROUP_PREFIX } from "../envelopes/codec";
import { decodeAgentCancel, decodeDirectEnvelope, displayText, isControlMessage } from "../envelopes/direct";
import { compareMessages } from "../sync/wire";
import { directSessionId, type LocalMessage } from "../sync/wire";
import type { PlanCard, ReadReceiptSummary } from "../transcript/types";
import { readPlanCard } from "../transcript/messageRead";
import { addresseeOf, awaitingUserAgent, contextKey, isMarker, type Addressed, type DirectContext } from "./requests";
import { NO_REPLY_NOTICE, NO_REPLY_NOTICE_MS } from "../turns/fallback";
import { offlineRowId } from "../groups/messageStep";
import { kept, keepAs, type KeptCache } from "../shared/kept";

const planCardOf = (m: LocalMessage) =>
  m.planCard && typeof m.planCard === "object" ? readPlanCard({ planCard: m.planCard as never }) : undefined;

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
const PLACEHOLDER_TEXT = /^(queued|processing|requesting)(\.{0,3}|\u2026)?$/i;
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

// What one message says, decoded once per message object: the chat's record keeps an unchanged message as the
// same object from one change to the next, so a chat derived again on each arriving message reads each body once.
interface MessageRead {
  cancel: ReturnType<typeof decodeAgentCancel>;
  response: ReturnType<typeof decodeAgentResponse>;
  envelope: ReturnType<typeof decodeDirectEnvelope>;
  control: boolean;
  group: boolean;
  marker: boolean;
  at: number | null;
}

// Same for every window: a memo of each message record, which is never changed.
const reads = new WeakMap<LocalMessage, MessageRead>();

function readOf(m: LocalMessage): MessageRead {
  let read = reads.get(m);
  if (!read) {
    read = {
      cancel: decodeAgentCancel(m.body),
      response: decodeAgentResponse(m.body),
      envelope: decodeDirectEnvelope(m.body),
      control: isControlMessage(m.body),
      group: m.body.startsWith(GROUP_PREFIX),
      marker: isMarker(m),
      at: ms(m.createdAt),
    };
    reads.set(m, read);
  }
  return read;
}

// Each message's own row and the row derived of it as a request.
// Same for every window: memos of each message record, which is never changed.
const messageRows: KeptCache<LocalMessage, MessageRow> = new WeakMap();
const derivedRows: KeptCache<LocalMessage, MessageRow> = new WeakMap();

function sortedCopy(messages: LocalMessage[]): LocalMessage[] {
  for (let i = 1; i < messages.length; i += 1)
    if (compareMessages(messages[i - 1], messages[i]) > 0) return [...messages].sort(compareMessages);
  return messages;
}

// Whether a message's row counts as unread.
function unreadRow(input: ConversationInput, m: LocalMessage, r: MessageRow): boolean {
  const user = input.ctx.user.accountId;
  if (r.messageKind === "agent-model-change") return false;
  const toUser = m.toAccountId === user;
  const fromOther = m.fromAccountId !== user && !m.readAt;
  const ownFinalAnswer =
    m.fromAccountId === user && toUser && r.direction === "outbound-response" && r.deliveryState !== "processing";
  if (!toUser || !(fromOther || ownFinalAnswer)) return false;
  if (input.readInboundIds.has(m.messageId)) return false;
  const cursor = input.readCursor;
  return !(
    cursor &&
    (cursor.lastReadMessageId === m.messageId ||
      (cursor.lastReadCreatedAtMs !== null && r.timestampMs <= cursor.lastReadCreatedAtMs))
  );
}

// A row derived of a request (its processing, local answer, cancellation or missing answer), kept per request.
// Made out of the rows' loop: a closure there would make the loop allocate a scope for every message.
function derivedRow(
  of: { m: LocalMessage; under: string; a: Addressed; user: string; messageAction: MessageRow["messageAction"] },
  kind: MessageRow["derived"],
  id: string,
  timestampMs: number,
  text: string,
  deliveryState: string,
  localTurn: LocalTurn | null,
): MessageRow {
  const { m, under, a, user, messageAction } = of;
  const what = `${kind}\u0000${id}\u0000${timestampMs}\u0000${text}\u0000${deliveryState}`;
  return (
    kept(derivedRows, m, under, a, what, localTurn) ??
    keepAs(derivedRows, m, under, a, what, localTurn, {
      id,
      clientMessageId: null,
      conversationSequence: null,
      direction: a.accountId === user ? "outbound-response" : "inbound-response",
      sender: a.agentName,
      text,
      timestampMs,
      requestId: m.messageId,
      deliveryState,
      messageKind: null,
      attachments: [],
      mentions: [],
      messageAction,
      localTurn,
      derived: kind,
    })
  );
}

export function buildConversation(input: ConversationInput): CloudConversation {
  const { ctx, nowMs } = input;
  const user = ctx.user.accountId;
  const under = contextKey(ctx);
  // Read only: a list already in order is taken as it is.
  const messages = sortedCopy(input.messages);
  // 1. The first cancellation of each request.
  const cancellations = new Map<string, LocalMessage>();
  for (const m of messages) {
    const c = readOf(m).cancel;
    if (c && !cancellations.has(c.requestId)) cancellations.set(c.requestId, m);
  }
  // 2. Whose agent each request addresses.
  const addressed = new Map<string, Addressed>();
  for (const m of messages) {
    const a = addresseeOf(m, ctx);
    if (a) addressed.set(m.messageId, a);
  }
  // 3. The standing answer per request and responding account.
  const standing = new Map<string, { m: LocalMessage; final: boolean; text: string }>();
  const answered = new Set<string>();
  const finished = new Set<string>();
  for (const m of messages) {
    const r = readOf(m).response;
    if (!r || r.executionClaimId) continue;
    const final = isFinal(r.deliveryState);
    if (!final) {
      const at = readOf(m).at;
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
  // The requests whose answer shows.
  const visiblyAnswered = new Set<string>();
  for (const [key, s] of standing) {
    const requestId = key.split("\u0000")[0];
    answered.add(requestId);
    const turn = input.localTurnsByRequestId.get(requestId);
    if (!s.final && turn?.completed) continue;
    visibleAnswers.add(s.m.messageId);
    visiblyAnswered.add(requestId);
    if (s.final) finished.add(requestId);
  }
  // 4. Requests still waiting.
  const pending = new Set<string>();
  for (const m of messages) {
    const a = addressed.get(m.messageId);
    if (!a || m.messageKind === "agent-model-change" || answered.has(m.messageId) || cancellations.has(m.messageId))
      continue;
    if (a.accountId !== user) pending.add(m.messageId);
    else if (
      awaitingUserAgent({
        request: m,
        answeredOrCancelled: false,
        localTurn: input.localTurnsByRequestId.get(m.messageId) ?? null,
        ctx,
        nowMs,
      })
    )
      pending.add(m.messageId);
  }
  // 5. Rows, each of a message counted as it is added when unread (a derived row never is).
  // Made at about its length at once: a long list grown a row at a time leaves copies of its store behind.
  const rows: MessageRow[] = new Array(messages.length);
  let count = 0;
  let unread = 0;
  const shown = (m: LocalMessage, r: MessageRow) => {
    rows[count++] = r;
    if (unreadRow(input, m, r)) unread += 1;
  };
  for (const m of messages) {
    const read = readOf(m);
    const response = read.response;
    if (m.messageKind === "canonical-history-agent-identity" || read.control || read.group || read.cancel) continue;
    if (response && !visibleAnswers.has(m.messageId)) continue;
    if (!response && read.marker) continue;
    const at = read.at ?? 0;
    const a = addressed.get(m.messageId) ?? null;
    const env = read.envelope;
    const outgoing = m.fromAccountId === user;
    if (response) {
      const request = addressed.get(response.requestId);
      const localTurn = input.localTurnsByRequestId.get(response.requestId) ?? null;
      const sender = request?.agentName ?? null;
      const row = kept(messageRows, m, under, sender, localTurn, null);
      if (row) shown(m, row);
      else {
        const state = response.deliveryState ?? "complete";
        shown(
          m,
          keepAs(messageRows, m, under, sender, localTurn, null, {
            id: m.messageId,
            clientMessageId: m.clientMessageId,
            conversationSequence: m.conversationSequence || null,
            direction: outgoing ? "outbound-response" : "inbound-response",
            sender,
            text: answerText(response.text),
            timestampMs: at,
            requestId: response.requestId,
            deliveryState: state,
            messageKind: m.messageKind,
            attachments: m.attachments,
            mentions: [],
            messageAction: response.messageAction ?? null,
            localTurn,
            ...(response.execution ? { execution: response.execution } : {}),
            ...(response.backgroundSessions?.length ? { backgroundSessions: response.backgroundSessions } : {}),
          }),
        );
      }
      continue;
    }
    const cancelled = cancellations.has(m.messageId);
    shown(
      m,
      kept(messageRows, m, under, a, cancelled, null) ??
        keepAs(messageRows, m, under, a, cancelled, null, {
          id: m.messageId,
          clientMessageId: m.clientMessageId,
          conversationSequence: m.conversationSequence || null,
          direction: outgoing ? "outbound" : "inbound",
          sender: outgoing ? "Me" : null,
          text: displayText(m.body),
          timestampMs: at,
          requestId: a && env?.messageAction?.kind !== "forward" ? m.messageId : null,
          deliveryState: cancelled && a ? "cancelled" : outgoing ? (m.readAt ? "read" : "delivered") : null,
          messageKind: m.messageKind,
          attachments: m.attachments,
          mentions: env?.mentions ?? [],
          messageAction: env?.messageAction ?? null,
          localTurn: null,
          ...(m.voiceMessage ? { voiceMessage: readVoiceMessage(m.voiceMessage) } : {}),
          ...(planCardOf(m) ? { planCard: planCardOf(m) } : {}),
          ...(m.editedAt ? { edited: true } : {}),
          ...(outgoing &&
          m.readAt &&
          m.toAccountId === ctx.peerAccountId &&
          m.toAccountId !== m.fromAccountId &&
          ctx.reader
            ? {
                readReceiptSummary: {
                  count: 1,
                  participants: [
                    {
                      id: `human:${m.toAccountId}`,
                      name: ctx.reader.name,
                      avatar: ctx.reader.picture,
                      avatarSeed: ctx.reader.seed,
                      readAt: m.readAt,
                    },
                  ],
                },
              }
            : {}),
          ...(m.conversationId
            ? { cloud: { conversationId: m.conversationId, version: m.version, reactions: m.reactions ?? [] } }
            : {}),
        }),
    );
    if (!a) continue;
    const turn = input.localTurnsByRequestId.get(m.messageId) ?? null;
    const derived = { m, under, a, user, messageAction: env?.messageAction ?? null };
    const answerVisible = visiblyAnswered.has(m.messageId);
    if (turn?.completed && !finished.has(m.messageId)) {
      const text =
        turn.succeeded && turn.assistantText?.trim()
          ? turn.assistantText.trim()
          : turn.cancelled
            ? "Request stopped."
            : turn.error || turn.message || "Cloud agent returned no text response";
      const state = turn.succeeded && turn.assistantText?.trim() ? "complete" : turn.cancelled ? "cancelled" : "failed";
      rows[count++] = derivedRow(
        derived,
        "local-response",
        `cloud-agent-local-response:${m.messageId}`,
        Math.max(at + 1, turn.completedAtMs ?? turn.startedAtMs ?? 0),
        text,
        state,
        turn,
      );
    } else if (cancelled && !answerVisible) {
      const c = cancellations.get(m.messageId)!;
      const role =
        c.fromAccountId === m.fromAccountId
          ? "sender"
          : c.fromAccountId === a.accountId
            ? "agent owner"
            : "participant";
      rows[count++] = derivedRow(
        derived,
        "cancelled",
        `cloud-agent-cancelled:${m.messageId}:${c.messageId}`,
        readOf(c).at ?? at + 1,
        `Request canceled by ${role}.`,
        "cancelled",
        null,
      );
    } else if (pending.has(m.messageId) && a.accountId !== user && nowMs - at >= NO_REPLY_NOTICE_MS) {
      // Another account's agent that has not answered in time: its device may be off.
      rows[count++] = derivedRow(
        derived,
        "no-reply",
        offlineRowId(m.messageId, a.accountId),
        at + NO_REPLY_NOTICE_MS,
        NO_REPLY_NOTICE,
        "failed",
        null,
      );
    } else if (pending.has(m.messageId) && (!input.ownAgentChat || turn)) {
      rows[count++] = derivedRow(
        derived,
        "processing",
        `cloud-agent-processing:${m.messageId}`,
        at + 1,
        "",
        "processing",
        turn,
      );
    }
  }
  rows.length = count;
  // 6. Title.
  let title: string;
  if (input.kind === "person") title = ctx.contactName;
  else if (ctx.systemContact) title = ctx.contactAgentName;
  else if (input.ownAgentChat) {
    const first = messages.find((m) => {
      const read = readOf(m);
      return (
        m.messageKind !== "agent-model-change" &&
        !read.control &&
        !read.group &&
        !read.response &&
        !read.cancel &&
        titleCandidate(displayText(m.body).split("\n")[0])
      );
    });
    title =
      titleCandidate(input.sessionTitle) ??
      (first ? titleCandidate(displayText(first.body).split("\n")[0])! : input.ownAgentName);
  } else title = ctx.contactAgentName;
  // 7. Preview and time.
  let last: MessageRow | undefined;
  for (let i = rows.length - 1; i >= 0 && !last; i -= 1)
    if (rows[i].messageKind !== "agent-model-change") last = rows[i];
  const fallback = input.kind === "person" ? "Person chat" : "Remote agent chat";
  // 8. Waiting.
  let latestPending: LocalMessage | null = null;
  for (let i = messages.length - 1; i >= 0 && pending.size > 0 && !latestPending; i -= 1)
    if (pending.has(messages[i].messageId)) latestPending = messages[i];
  let outreach: Outreach | null = null;
  if (latestPending) {
    const a = addressed.get(latestPending.messageId)!;
    const text = displayText(latestPending.body);
    const stripped = text
      .replace(/(^|[\s([{])@(?![^\s]*\.)(?!')[^\s]+(?=\s|$)/g, "$1")
      .replace(/\s+/g, " ")
      .trim();
    const toUser = a.accountId === user;
    outreach = {
      targetKind: "agent",
      parentMessageId: latestPending.messageId,
      sourceRequestId: latestPending.messageId,
      sourceHostId: "cloud",
      sourceConversationId: input.key,
      targetNodeId: toUser ? user : ctx.peerAccountId,
      targetHumanId: toUser ? user : ctx.peerAccountId,
      targetAgentId: a.agentId,
      targetDisplayName: a.agentName,
      targetOwnerName: toUser ? (ctx.user.displayName ?? "Me") : ctx.contactName,
      targetRuntime: "tamsu-desktop",
      requestText: stripped || text.trim(),
      triggerText: text,
      contextText: null,
      contextPolicy: "session-message",
      status: "awaitingReply",
      deliveryState: "processing",
      createdAtMs: ms(latestPending.createdAt) ?? nowMs,
      updatedAtMs: nowMs,
      completedAtMs: null,
      error: null,
      localTurn: input.localTurnsByRequestId.get(latestPending.messageId) ?? null,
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
    canonicalSessionId:
      input.sessionId || (input.kind === "person" ? directSessionId(user, ctx.peerAccountId) : input.key),
    title,
    subtitle: last?.text ? last.text : fallback,
    updatedAtMs: last?.timestampMs ?? 0,
    unreadCount: unread,
    awaitingReply: pending.size > 0,
    outreach,
    messages: rows,
  };
}
