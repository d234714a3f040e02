// A direct cloud conversation as the workspace lists and shows it: the chat
// record with its transcript rows, the answer turns, the stopped and waiting
// rows, and the delivery chips of the user's own messages.
import type { TranscriptRow, TurnView } from "../transcript/types";
import { dayTimeLabel, timeLabel } from "../transcript/wording";
import type { ChatConversation } from "../chats/conversation";
import type { CloudConversation, MessageRow } from "./conversation";
import { REQUEST_WAIT_MS } from "./requests";
import { splitPlanCard } from "../transcript/canonicalRows";
import { turnViewFromExecution, type ExecutionSnapshot } from "../activity/executionSnapshot";
import { kept, keepAs, type KeptCache } from "../shared/kept";

const FAILED = new Set(["failed", "processing_failed", "no_response"]);
const HANDED_OFF = new Set(["processing", "handed_off_direct", "handed_off_mailbox"]);
const READ_WHILE_ANSWERING = new Set(["", "sent", "delivered", "processing"]);
const isAnswer = (r: MessageRow) => r.direction === "outbound-response" || r.direction === "inbound-response";

export const messageRowId = (conversationId: string, messageId: string) =>
  `collaboration-message:${conversationId}:${messageId}`;

/** The one chip of a message the user sent. */
export function deliveryChip(state: string | null, activeAnswer: boolean): string {
  const s = state ?? "";
  if (HANDED_OFF.has(s) || (activeAnswer && READ_WHILE_ANSWERING.has(s))) return "read";
  return s || "sent";
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

/**
 * The turn of an answer that lists the background sessions its turn started, with one operator tool
 * per session (the row's "Background session" cards read them).
 */
export function backgroundSessionTurn(r: MessageRow, sessionId: string | null, nowMs: number): TurnView | null {
  const records = (r.backgroundSessions ?? []).filter((b) => text(b.sessionId));
  if (records.length === 0) return null;
  const state = r.deliveryState ?? "";
  const processing = state === "processing";
  const failed = state === "failed";
  const status = state === "cancelled" ? "cancelled" : failed ? "failed" : processing ? "processing" : "succeeded";
  const startedAtMs = r.timestampMs || nowMs;
  return {
    id: `cloud-agent-background:${r.id}`,
    sessionId: sessionId || `cloud-agent:${r.requestId ?? ""}`,
    prompt: "",
    status,
    message: r.text,
    assistantText: r.text,
    thinkingText: "",
    tools: records.map((b) => ({
      id: `background-session:${text(b.sessionId)}`,
      name: "task_operator",
      status: "completed",
      arguments: JSON.stringify({ taskTitle: text(b.title), summary: text(b.summary) }),
      liveOutput: "",
      resultText: `Background session: ${JSON.stringify(b)}`,
      detail: text(b.summary) || text(b.title),
      isError: false,
      toolLayer: "operator",
    })),
    completed: !processing,
    succeeded: !processing && status === "succeeded",
    startedAtMs,
    completedAtMs: processing ? null : startedAtMs,
    error: failed ? r.text : null,
    transcriptRefreshRequired: false,
  };
}

/** The turn an answer row shows; the answer's local turn fills the gaps. */
export function answerTurn(
  r: MessageRow,
  conversationId: string,
  replyTo: string | null,
  nowMs = Date.now(),
): TurnView {
  const local = r.localTurn;
  // A snapshot the answering device published: its steps and tools show here as its own turn.
  const received =
    r.execution && r.requestId
      ? turnViewFromExecution({
          requestId: r.requestId,
          sessionId: conversationId,
          text: r.text,
          deliveryState: r.deliveryState,
          execution: r.execution as unknown as ExecutionSnapshot,
        })
      : null;
  const background = local || received ? null : backgroundSessionTurn(r, conversationId, nowMs);
  const base = {
    id: local?.id ?? received?.id ?? background?.id ?? `collaboration-live-turn:${conversationId}:${r.id}`,
    sessionId: conversationId,
    prompt: "",
    thinkingText: received?.thinkingText ?? "",
    tools: received?.tools ?? background?.tools ?? [],
    replyToMessageId: replyTo,
  };
  const state = r.deliveryState ?? "";
  if (state === "cancelled") {
    return {
      ...base,
      status: "cancelled",
      message: "Stopped",
      assistantText: r.text || "Request stopped",
      completed: true,
      succeeded: false,
      error: local?.error ?? null,
    };
  }
  if (FAILED.has(state)) {
    return {
      ...base,
      status: "failed",
      message: "Failed",
      assistantText: "",
      completed: true,
      succeeded: false,
      error: r.text || local?.error || "Message failed",
    };
  }
  if (state === "processing") {
    const pending = r.requestId ? { conversationId, requestId: r.requestId } : null;
    if (!r.text) {
      return {
        ...base,
        status: "processing",
        message: received?.message ?? "",
        assistantText: local?.assistantText ?? "",
        completed: false,
        succeeded: false,
        error: local?.error ?? null,
        pendingCollaborationAgentRequest: pending,
      };
    }
    return {
      ...base,
      status: "writing",
      message: "Replying…",
      assistantText: r.text,
      completed: false,
      succeeded: false,
      error: local?.error ?? null,
      pendingCollaborationAgentRequest: pending,
    };
  }
  return {
    ...base,
    status: local && !local.succeeded ? (local.cancelled ? "cancelled" : "failed") : "complete",
    message: "Complete",
    assistantText: r.text || local?.assistantText || "",
    completed: true,
    succeeded: local ? local.succeeded : true,
    error: local?.error ?? null,
  };
}

function stoppedRow(c: CloudConversation, request: MessageRow, replyTo: string | null): TranscriptRow {
  const id = `collaboration-live-turn:${c.id}:${request.id}:cancelled`;
  return {
    id,
    role: "external-agent",
    sender: c.peerAgentName,
    senderType: "agent",
    showSenderMeta: true,
    text: "",
    time: timeLabel(request.timestampMs),
    timestampMs: request.timestampMs,
    ...(request.conversationSequence ? { conversationSequence: request.conversationSequence } : {}),
    replyToMessageId: replyTo ?? undefined,
    turn: {
      id,
      sessionId: c.id,
      prompt: "",
      status: "cancelled",
      message: "Stopped",
      assistantText: "Request stopped",
      thinkingText: "",
      tools: [],
      completed: true,
      succeeded: false,
      error: null,
    },
  };
}

const PLACEHOLDER_TEXT = /^(queued|processing|requesting)(\.{0,3}|\u2026)?$/i;
export const isPlaceholderAnswer = (r: MessageRow) =>
  isAnswer(r) && r.deliveryState === "processing" && (!r.text.trim() || PLACEHOLDER_TEXT.test(r.text.trim()));

/**
 * Processing placeholders that no longer stand for anything: 600 s old, followed by a real answer to
 * the same request, or (without a request any ordinary row carries) followed by any real row.
 */
export function stalePlaceholders(rows: readonly MessageRow[], nowMs: number): Set<string> {
  const carried = new Set(rows.filter((r) => !isAnswer(r) && r.requestId).map((r) => r.requestId));
  const stale = new Set<string>();
  const laterAnswers = new Set<string>();
  let laterReal = false;
  for (let i = rows.length - 1; i >= 0; i -= 1) {
    const r = rows[i];
    if (isPlaceholderAnswer(r)) {
      if (
        nowMs - r.timestampMs >= REQUEST_WAIT_MS ||
        (r.requestId && laterAnswers.has(r.requestId)) ||
        ((!r.requestId || !carried.has(r.requestId)) && laterReal)
      )
        stale.add(r.id);
      continue;
    }
    laterReal = true;
    if (isAnswer(r) && r.requestId) laterAnswers.add(r.requestId);
  }
  return stale;
}

function rowBase(c: CloudConversation, r: MessageRow) {
  return {
    id: messageRowId(c.id, r.id),
    time: timeLabel(r.timestampMs),
    timestampMs: r.timestampMs,
    ...(r.conversationSequence ? { conversationSequence: r.conversationSequence } : {}),
  };
}

function answerRow(c: CloudConversation, r: MessageRow, replyTo: string | null, nowMs: number): TranscriptRow {
  const own = r.direction === "outbound-response";
  return {
    ...rowBase(c, r),
    role: own ? "owned-agent" : "external-agent",
    sender: r.sender || (own ? c.ownAgentName : c.peerAgentName),
    senderType: "agent",
    showSenderMeta: true,
    text: "",
    ...(replyTo ? { replyToMessageId: replyTo } : {}),
    turn: answerTurn(r, c.id, replyTo, nowMs),
  };
}

// A message of the user's or the contact's; `chip` is the delivery chip of one the user sent.
function messageRow(c: CloudConversation, r: MessageRow, chip: string | null): TranscriptRow {
  const outbound = r.direction === "outbound";
  return {
    ...rowBase(c, r),
    role: outbound ? "user" : "person",
    sender: outbound ? "Me" : c.peerName,
    senderType: "human",
    ...(outbound ? { isOwnMessage: true, statusChips: [chip ?? ""] } : {}),
    ...(outbound && r.readReceiptSummary ? { readReceiptSummary: r.readReceiptSummary } : {}),
    showSenderMeta: c.kind === "agent",
    text: r.text,
    ...(r.clientMessageId ? { clientMessageId: r.clientMessageId } : {}),
    ...(r.messageKind ? { messageKind: r.messageKind } : {}),
    ...(r.attachments.length ? { attachments: r.attachments as TranscriptRow["attachments"] } : {}),
    ...(r.voiceMessage ? { voiceMessage: r.voiceMessage } : {}),
    ...(r.mentions.length ? { mentions: r.mentions as TranscriptRow["mentions"] } : {}),
    ...(r.messageAction ? { messageAction: r.messageAction } : {}),
    ...(r.edited ? { edited: true } : {}),
    ...(r.cloud && !r.derived
      ? {
          cloudMessageId: r.id,
          cloudConversationId: r.cloud.conversationId,
          cloudMessageVersion: r.cloud.version,
          reactions: r.cloud.reactions,
        }
      : {}),
    ...(r.planCard ? { planCard: r.planCard } : {}),
  };
}

// Each message row's transcript rows, kept while the row and what the chat lends them do.
// Same for every window: a memo of each message row, which is never changed.
const shownRows: KeptCache<MessageRow, TranscriptRow[]> = new WeakMap();

// The newest messages a chat makes rows of until its reader asks for older ones.
export const NEWEST_ROWS = 200;

function rowsOf(c: CloudConversation, nowMs: number, from: number): TranscriptRow[] {
  const agentChat = c.kind === "agent";
  const replyTarget = new Map<string, string>();
  for (const r of c.messages)
    if (!isAnswer(r) && r.requestId && !replyTarget.has(r.requestId))
      replyTarget.set(r.requestId, messageRowId(c.id, r.id));
  const stale = stalePlaceholders(c.messages, nowMs);
  const activeAnswer =
    c.awaitingReply && c.messages.some((r) => isAnswer(r) && r.deliveryState === "processing" && !stale.has(r.id));
  // What the rows read of the chat itself.
  const chat = [c.id, c.kind, c.peerName, c.peerAgentName, c.ownAgentName].join("\u0000");
  // Made at about its length at once: a long list grown a row at a time leaves copies of its store behind.
  const rows: TranscriptRow[] = new Array(c.messages.length - from);
  let count = 0;
  const add = (made: TranscriptRow[]) => {
    for (const row of made) rows[count++] = row;
  };
  for (let i = from; i < c.messages.length; i += 1) {
    const r = c.messages[i];
    if (stale.has(r.id)) continue;
    if (r.messageKind === "agent-model-change") {
      // A contact's route is about their own agent; only the user's own changes are shown.
      if (r.direction === "inbound") continue;
      add(
        kept(shownRows, r, chat, null, null, null) ??
          keepAs(shownRows, r, chat, null, null, null, [
            {
              id: messageRowId(c.id, r.id),
              role: "system",
              sender: "",
              text: r.text,
              time: timeLabel(r.timestampMs),
              timestampMs: r.timestampMs,
              ...(r.conversationSequence ? { conversationSequence: r.conversationSequence } : {}),
            },
          ]),
      );
      continue;
    }
    if (isAnswer(r)) {
      const replyTo = r.requestId ? (replyTarget.get(r.requestId) ?? null) : null;
      // The answer's turn reads the time only for a background session's record without one of its own.
      const now = r.backgroundSessions?.length && !r.timestampMs ? nowMs : null;
      add(
        kept(shownRows, r, chat, replyTo, now, null) ??
          keepAs(shownRows, r, chat, replyTo, now, null, [answerRow(c, r, replyTo, nowMs)]),
      );
      continue;
    }
    const outbound = r.direction === "outbound";
    const chip = outbound ? deliveryChip(r.deliveryState, activeAnswer) : null;
    const stopped = agentChat && outbound && r.deliveryState === "cancelled";
    const stoppedReply = stopped ? (replyTarget.get(r.id) ?? null) : null;
    const known = kept(shownRows, r, chat, chip, stopped, stoppedReply);
    if (known) add(known);
    else {
      const made = splitPlanCard(messageRow(c, r, chip));
      add(
        keepAs(
          shownRows,
          r,
          chat,
          chip,
          stopped,
          stoppedReply,
          stopped ? [...made, stoppedRow(c, r, stoppedReply)] : made,
        ),
      );
    }
  }
  // The waiting row: a request the agent has not begun to answer yet.
  const outreach = c.outreach;
  if (!activeAnswer && outreach && (agentChat || c.awaitingReply) && nowMs - outreach.createdAtMs < REQUEST_WAIT_MS) {
    const own =
      outreach.targetHumanId === outreach.targetNodeId &&
      outreach.targetAgentId === `cloud-agent:${outreach.targetHumanId}` &&
      c.ownAgentChat;
    const id = `collaboration-live-turn:${c.id}:processing`;
    const local = outreach.localTurn;
    const replyTo = replyTarget.get(outreach.sourceRequestId) ?? null;
    rows[count++] = {
      id,
      role: own ? "owned-agent" : "external-agent",
      sender: outreach.targetDisplayName || c.peerAgentName,
      senderType: "agent",
      showSenderMeta: true,
      text: "",
      time: dayTimeLabel(c.updatedAtMs, nowMs),
      timestampMs: c.updatedAtMs,
      ...(replyTo ? { replyToMessageId: replyTo } : {}),
      turn: {
        id: local?.id ?? id,
        sessionId: c.id,
        prompt: outreach.requestText,
        status: "processing",
        message: "",
        assistantText: local?.assistantText ?? "",
        thinkingText: "",
        tools: [],
        completed: false,
        succeeded: false,
        error: local?.error ?? null,
        replyToMessageId: replyTo,
        pendingCollaborationAgentRequest: { conversationId: c.id, requestId: outreach.sourceRequestId },
      },
    };
  }
  rows.length = count;
  return rows;
}

interface MentionLike {
  targetKind?: string;
  targetIdentityId?: string;
  humanId?: string;
}

/** The unread received rows that mention the user (or everyone, in a plain text message of a group session). */
export function unreadMentions(c: CloudConversation): number {
  const me = c.userAccountId;
  if (!me || c.unreadCount <= 0) return 0;
  let seen = 0;
  let count = 0;
  for (let i = c.messages.length - 1; i >= 0 && seen < c.unreadCount; i -= 1) {
    const r = c.messages[i];
    if (r.direction !== "inbound" && r.direction !== "inbound-response") continue;
    seen += 1;
    if ((r.messageAction as { kind?: string } | null)?.kind === "forward") continue;
    if (
      r.mentions.length &&
      mentionsUser(r.mentions as MentionLike[], !r.messageKind || r.messageKind === "text", me, c.canonicalSessionId)
    )
      count += 1;
  }
  return count;
}

// Out of the rows' loop: a closure there would make each unread row allocate a scope of its own.
function mentionsUser(mentions: MentionLike[], plain: boolean, me: string, sessionId: string): boolean {
  for (const m of mentions) {
    if (m.targetKind === "person" && (m.targetIdentityId === `human:${me}` || m.humanId === me)) return true;
    if (plain && m.targetKind === "all" && m.targetIdentityId === `group:${sessionId}`) return true;
  }
  return false;
}

/** The received rows the unread count covers (the newest ones), under the conversation's session; absent for none. */
export function unreadByParentSession(c: CloudConversation): Record<string, number> | undefined {
  let seen = 0;
  for (let i = c.messages.length - 1; i >= 0 && seen < c.unreadCount; i -= 1) {
    const d = c.messages[i].direction;
    if (d === "inbound" || d === "inbound-response") seen += 1;
  }
  return seen > 0 ? { [c.canonicalSessionId]: seen } : undefined;
}

// Same for every window: a memo of each conversation record, which is never changed.
const remembered = new WeakMap<
  CloudConversation,
  { conversation: ChatConversation; expiresAtMs: number | null; atMs: number; newest: number }
>();

/**
 * The workspace's record of a cloud conversation, with rows of its `newest` messages (the older ones are counted in
 * `olderRows`); remembered per record until a row's waiting time runs out.
 */
export function workspaceConversation(c: CloudConversation, nowMs: number, newest = NEWEST_ROWS): ChatConversation {
  const known = remembered.get(c);
  if (
    known &&
    known.newest === newest &&
    nowMs >= known.atMs &&
    (known.expiresAtMs === null || nowMs < known.expiresAtMs)
  )
    return known.conversation;
  const from = Math.max(0, c.messages.length - newest);
  const messages = rowsOf(c, nowMs, from);
  const type = c.ownAgentChat ? "owned-agent" : c.kind === "agent" ? "external-agent" : "person";
  const outreach = c.kind === "agent" && c.outreach;
  const subtitle = outreach
    ? `Agent outreach • ${c.subtitle && c.subtitle !== "Remote agent chat" ? c.subtitle : c.outreach?.requestText || "Waiting for reply"}`
    : c.subtitle || (c.kind === "person" ? "Person chat" : "Remote agent chat");
  const participants = c.ownAgentChat
    ? ["Me", c.ownAgentName]
    : c.kind === "agent"
      ? c.systemContact
        ? ["Me", c.peerAgentName]
        : ["Me", c.peerName, c.peerAgentName]
      : ["Me", c.peerName || c.title];
  const conversation: ChatConversation = {
    id: c.id,
    canonicalSessionId: c.canonicalSessionId,
    name: c.title,
    subtitle,
    type,
    directness: c.ownAgentChat
      ? "Agent chat"
      : outreach
        ? "Agent outreach"
        : c.kind === "person"
          ? "Person chat"
          : "Agent chat",
    participants,
    messages,
    unread: c.unreadCount,
    unreadMentions: unreadMentions(c),
    // The cloud holds this chat: no desktop session backs it, and an own agent chat takes its model from its route.
    desktopRuntimeBacked: false,
    ...(() => {
      const byParent = unreadByParentSession(c);
      return byParent ? { collaborationUnreadByParentSessionId: byParent } : {};
    })(),
    updatedAtMs: c.updatedAtMs,
    updatedAtLabel: dayTimeLabel(c.updatedAtMs, nowMs),
    ...(from > 0 ? { olderRows: from } : {}),
  };
  // Waiting rows and outreach disappear 600 s after the time they stand for.
  let expiresAtMs = Infinity;
  for (const r of c.messages) {
    const t = r.timestampMs + REQUEST_WAIT_MS;
    if (t > nowMs && t < expiresAtMs) expiresAtMs = t;
  }
  const t = c.outreach ? c.outreach.createdAtMs + REQUEST_WAIT_MS : Infinity;
  if (t > nowMs && t < expiresAtMs) expiresAtMs = t;
  remembered.set(c, {
    conversation,
    atMs: nowMs,
    expiresAtMs: expiresAtMs === Infinity ? null : expiresAtMs,
    newest,
  });
  return conversation;
}
