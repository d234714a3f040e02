// The discussion of one message: its thread page loaded from the cloud chat,
// later pages merged by id, live replies polled every 2 s while the panel
// shows the thread's end, read marks moved forward only, the panel's width and
// sending a reply with the thread action of its root.
import { decodeDirectEnvelope, encodeDirectEnvelope } from "../envelopes/direct";
import { decodeGroupEnvelope } from "../envelopes/group";
import { readConversationKey } from "../chats/keys";
import type { TranscriptRow } from "../transcript/types";
import type { CloudMessagePort } from "./actionsStore";
import type { MessageAction } from "../envelopes/records";
import type { WireMessage } from "../sync/wire";
import { messageText } from "../sync/wire";
import { clampDiscussionWidth, DISCUSSION_WIDTH } from "./menu";
import type { ThreadReadMarks } from "./threadReads";
import { Signal, type Readable } from "../shared/store";

type Json = Record<string, unknown>;

export const DISCUSSION_OPEN_FAILED = "Could not open this discussion. Retry, or return to the chat.";
export const DISCUSSION_SEND_FAILED = "Could not send to this discussion.";
export const LIVE_POLL_MS = 2000;
export const READ_CURSOR_MS = 1000;

export interface ThreadReply {
  id: string;
  clientMessageId: string | null;
  senderAccountId: string;
  sequence: number;
  createdAtMs: number;
  text: string;
}

export interface DiscussionTarget {
  // The cloud conversation and the root's cloud message id.
  conversationId: string;
  rootMessageId: string;
  sessionId: string;
  rootSender: string;
  rootText: string;
  rootTimeMs: number | null;
  // The next unread reply to show, when opened from a shortcut.
  revealMessageId?: string | null;
  // Where a reply goes: the direct conversation's peer and kind, or the group.
  peerAccountId: string | null;
  conversationKind: "ai" | "direct" | "group" | null;
}

/** The discussion of a cloud row of a shown conversation, or null for a row without cloud ids. */
export function discussionTargetOf(
  row: TranscriptRow,
  conversation: { id: string; canonicalSessionId?: string | null; type?: string },
): DiscussionTarget | null {
  if (!row.cloudConversationId || !row.cloudMessageId) return null;
  if (conversation.type === "group") {
    const groupId = conversation.canonicalSessionId || conversation.id;
    return {
      conversationId: row.cloudConversationId,
      rootMessageId: row.cloudMessageId,
      sessionId: groupId,
      rootSender: row.sender,
      rootText: row.text,
      rootTimeMs: typeof row.timestampMs === "number" ? row.timestampMs : null,
      peerAccountId: null,
      conversationKind: "group",
    };
  }
  const key = readConversationKey(conversation.id);
  const sessionId = conversation.canonicalSessionId || key?.sessionId || conversation.id;
  return {
    conversationId: row.cloudConversationId,
    rootMessageId: row.cloudMessageId,
    sessionId,
    rootSender: row.sender,
    rootText: row.text,
    rootTimeMs: typeof row.timestampMs === "number" ? row.timestampMs : null,
    peerAccountId: key?.peerAccountId ?? null,
    conversationKind: key ? (key.kind === "person" ? "direct" : "ai") : null,
  };
}

/** The discussion a navigation request names (the next unread one, a notification's message) in a shown conversation. */
export function discussionTargetOfMessage(
  conversation: { id: string; canonicalSessionId?: string | null; type?: string; messages: readonly TranscriptRow[] },
  messageId: string,
): DiscussionTarget | null {
  const row = conversation.messages.find((r) => r.cloudMessageId === messageId);
  if (row) {
    const target = discussionTargetOf(row, conversation);
    return target ? { ...target, revealMessageId: messageId } : null;
  }
  const cloudConversationId = conversation.messages.find((r) => r.cloudConversationId)?.cloudConversationId;
  if (!cloudConversationId) return null;
  const base = discussionTargetOf(
    { role: "person", sender: "", text: "", time: "", cloudConversationId, cloudMessageId: messageId },
    conversation,
  )!;
  return { ...base, revealMessageId: messageId };
}

/** The controller's ports over the cloud message port; replies go out as direct envelopes with the thread action. */
// A group's reply goes into the group, as any message of it does.
export type GroupReplySender = (groupId: string, text: string, action: MessageAction) => Promise<void>;

export function discussionPorts(
  messages: CloudMessagePort | null | undefined,
  accountId: () => string | null,
  marks?: ThreadReadMarks | null,
  sendToGroup?: GroupReplySender,
  onRead?: () => void,
): DiscussionPorts {
  return {
    accountId,
    ...(marks ? { readMark: (conversationId: string, root: string) => marks.markOf(conversationId, root) } : {}),
    thread: async (conversationId, root, after) => {
      if (!messages?.thread) throw new Error(DISCUSSION_OPEN_FAILED);
      return messages.thread(conversationId, root, after);
    },
    saveRead: async (conversationId, root, sequence) => {
      if (marks) await marks.markRead(conversationId, root, sequence);
      else await messages?.saveThreadRead?.(conversationId, root, sequence);
      // The discussion counts are read again at once.
      onRead?.();
    },
    send: async (target, text, action) => {
      if (target.conversationKind === "group") {
        if (!sendToGroup) throw new Error(DISCUSSION_SEND_FAILED);
        await sendToGroup(target.sessionId, text, action);
        return;
      }
      if (!messages?.sendDirect || !target.peerAccountId || !target.conversationKind)
        throw new Error(DISCUSSION_SEND_FAILED);
      const sessionId =
        target.conversationKind === "ai"
          ? (readConversationKey(target.sessionId)?.sessionId ?? target.sessionId)
          : target.sessionId;
      await messages.sendDirect(target.peerAccountId, encodeDirectEnvelope({ text, messageAction: action }), {
        sessionId,
        conversationKind: target.conversationKind,
      });
    },
  };
}

export interface DiscussionState {
  target: DiscussionTarget | null;
  root: ThreadReply | null;
  replies: ThreadReply[];
  firstUnreadMessageId: string | null;
  isThread: boolean;
  nextAfterSequence: number | null;
  loading: boolean;
  error: string | null;
  width: number;
  sending: boolean;
  // The reply (or root) to bring into view after a load.
  showId: string | null;
}

export interface DiscussionPorts {
  accountId: () => string | null;
  thread: (conversationId: string, rootMessageId: string, afterSequence?: number) => Promise<unknown>;
  saveRead: (conversationId: string, rootMessageId: string, sequence: number) => Promise<void>;
  send: (target: DiscussionTarget, text: string, action: MessageAction) => Promise<void>;
  // The stored read mark of a root in a conversation (0 when none).
  readMark?: (conversationId: string, rootMessageId: string) => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

const timeOf = (text: unknown) => {
  const t = Date.parse(typeof text === "string" ? text : "");
  return Number.isFinite(t) ? t : 0;
};

export function replyOf(value: unknown): ThreadReply | null {
  if (!value || typeof value !== "object") return null;
  const m = value as WireMessage;
  if (typeof m.id !== "string" || !m.id) return null;
  const raw = messageText(m);
  return {
    id: m.id,
    clientMessageId: typeof m.client_message_id === "string" ? m.client_message_id : null,
    senderAccountId: typeof m.sender_account_id === "string" ? m.sender_account_id : "",
    sequence: typeof m.conversation_sequence === "number" ? m.conversation_sequence : 0,
    createdAtMs: timeOf(m.created_at),
    text: decodeDirectEnvelope(raw)?.text ?? decodeGroupEnvelope(raw)?.message?.text ?? raw,
  };
}

/** Replies merged by id, ordered by conversation sequence, then time. */
export function mergeReplies(known: readonly ThreadReply[], added: readonly ThreadReply[]): ThreadReply[] {
  const byId = new Map(known.map((r) => [r.id, r]));
  for (const r of added) byId.set(r.id, r);
  return [...byId.values()].sort((a, b) => a.sequence - b.sequence || a.createdAtMs - b.createdAtMs);
}

export function threadAction(target: DiscussionTarget): MessageAction {
  return {
    schemaVersion: 1,
    kind: "thread",
    source: {
      sourceSessionId: target.sessionId,
      sourceMessageId: target.rootMessageId,
      senderLabel: target.rootSender || "Message",
      sourceMessageKind: "text",
      textPreview: target.rootText.slice(0, 240),
      attachmentCount: 0,
      createdAtMs: target.rootTimeMs,
      timeLabel: null,
      mentions: [],
    },
  };
}

const errorText = (error: unknown, fallback: string) => {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim() || fallback;
};

export class DiscussionController implements Readable<DiscussionState> {
  private state: DiscussionState = {
    target: null,
    root: null,
    replies: [],
    firstUnreadMessageId: null,
    isThread: false,
    nextAfterSequence: null,
    loading: false,
    error: null,
    width: DISCUSSION_WIDTH.initial,
    sending: false,
    showId: null,
  };
  private readonly changed = new Signal();
  private request = 0;
  private polling = false;
  private timer: unknown = null;
  private readCursor = new Map<string, number>();
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly ports: DiscussionPorts) {
    this.setTimer = ports.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = ports.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  }

  readonly subscribe = this.changed.subscribe;

  getSnapshot = () => this.state;

  private set(patch: Partial<DiscussionState>) {
    this.state = { ...this.state, ...patch };
    this.changed.notify();
  }

  async open(target: DiscussionTarget): Promise<void> {
    this.stopPolling();
    const request = ++this.request;
    const account = this.ports.accountId();
    this.set({
      target,
      root: null,
      replies: [],
      firstUnreadMessageId: null,
      isThread: false,
      nextAfterSequence: null,
      loading: true,
      error: null,
      showId: null,
    });
    try {
      const page = (await this.ports.thread(target.conversationId, target.rootMessageId)) as Json | null;
      if (request !== this.request || account !== this.ports.accountId()) return;
      const root = replyOf(page?.root);
      const replies = mergeReplies(
        [],
        (Array.isArray(page?.messages) ? page!.messages : []).map(replyOf).filter((r): r is ThreadReply => !!r),
      );
      const firstUnread = typeof page?.first_unread_message_id === "string" ? page.first_unread_message_id : null;
      const next = typeof page?.next_after_sequence === "number" ? page.next_after_sequence : null;
      // A reply to reveal that is already read is not brought into view.
      const mark = this.ports.readMark?.(target.conversationId, root?.id ?? target.rootMessageId) ?? 0;
      const revealed = target.revealMessageId ? replies.find((r) => r.id === target.revealMessageId) : undefined;
      const reveal = revealed && revealed.sequence > mark ? revealed.id : null;
      const showId =
        reveal ??
        (firstUnread && replies.some((r) => r.id === firstUnread) ? firstUnread : (root?.id ?? replies[0]?.id ?? null));
      // A target named only by its id takes its root's sender and text from the page.
      const named =
        root && !target.rootText && !target.rootSender
          ? { ...target, rootText: root.text, rootTimeMs: root.createdAtMs || null }
          : target;
      this.set({
        target: named,
        root,
        replies,
        firstUnreadMessageId: firstUnread,
        isThread: page?.is_thread === true,
        nextAfterSequence: next,
        loading: false,
        showId,
      });
      this.schedulePoll();
    } catch {
      if (request !== this.request) return;
      this.set({ loading: false, error: DISCUSSION_OPEN_FAILED });
    }
  }

  close() {
    this.request += 1;
    this.stopPolling();
    this.set({ target: null, root: null, replies: [], loading: false, error: null, showId: null });
  }

  retry() {
    if (this.state.target) void this.open(this.state.target);
  }

  /** "Load more replies": the page after the next sequence, merged by id. */
  async loadMore(): Promise<void> {
    const { target, nextAfterSequence } = this.state;
    if (!target || nextAfterSequence === null) return;
    const request = this.request;
    try {
      const page = (await this.ports.thread(
        target.conversationId,
        target.rootMessageId,
        nextAfterSequence,
      )) as Json | null;
      if (request !== this.request) return;
      const added = (Array.isArray(page?.messages) ? page!.messages : [])
        .map(replyOf)
        .filter((r): r is ThreadReply => !!r);
      const next = typeof page?.next_after_sequence === "number" ? page.next_after_sequence : null;
      this.set({ replies: mergeReplies(this.state.replies, added), nextAfterSequence: next });
      this.schedulePoll();
    } catch {
      if (request === this.request) this.set({ error: DISCUSSION_OPEN_FAILED });
    }
  }

  private stopPolling() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }

  // Live replies while the panel shows the thread's end; one poll at a time.
  private schedulePoll() {
    this.stopPolling();
    if (!this.state.target || this.state.nextAfterSequence !== null) return;
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.poll();
    }, LIVE_POLL_MS);
  }

  async poll(): Promise<void> {
    const { target } = this.state;
    if (!target || this.polling || this.state.nextAfterSequence !== null) return;
    this.polling = true;
    const request = this.request;
    const last = this.state.replies.at(-1)?.sequence ?? this.state.root?.sequence ?? 0;
    try {
      const page = (await this.ports.thread(target.conversationId, target.rootMessageId, last)) as Json | null;
      if (request !== this.request) return;
      const added = (Array.isArray(page?.messages) ? page!.messages : [])
        .map(replyOf)
        .filter((r): r is ThreadReply => !!r);
      if (added.some((r) => !this.state.replies.some((k) => k.id === r.id)))
        this.set({ replies: mergeReplies(this.state.replies, added) });
    } catch {
      // the next poll tries again
    } finally {
      this.polling = false;
      if (request === this.request) this.schedulePoll();
    }
  }

  resize(width: number) {
    const next = clampDiscussionWidth(width);
    if (next !== this.state.width) this.set({ width: next });
  }

  /** Arrow keys move the edge in 16 px steps; the panel sits right of the transcript, so left widens it. */
  resizeByKey(key: string): boolean {
    if (key === "ArrowLeft") this.resize(this.state.width + DISCUSSION_WIDTH.step);
    else if (key === "ArrowRight") this.resize(this.state.width - DISCUSSION_WIDTH.step);
    else return false;
    return true;
  }

  /** Marks the thread read up to the highest sequence of another's reply seen, once per sequence. */
  markSeen(sequence: number) {
    const target = this.state.target;
    if (!target || !(sequence > 0)) return;
    const key = `${target.conversationId}|${target.rootMessageId}`;
    if (
      sequence <=
      Math.max(this.readCursor.get(key) ?? 0, this.ports.readMark?.(target.conversationId, target.rootMessageId) ?? 0)
    )
      return;
    this.readCursor.set(key, sequence);
    void this.ports.saveRead(target.conversationId, target.rootMessageId, sequence).catch(() => {
      // let a later pass try this sequence again
      if (this.readCursor.get(key) === sequence) this.readCursor.delete(key);
    });
  }

  /** Sends a reply with the root's thread action; true when it went out. */
  async send(text: string): Promise<boolean> {
    const target = this.state.target;
    const body = text.trim();
    if (!target || !body || this.state.sending) return false;
    this.set({ sending: true, error: null });
    try {
      await this.ports.send(target, body, threadAction(target));
      this.set({ sending: false });
      void this.poll();
      return true;
    } catch (error) {
      this.set({ sending: false, error: errorText(error, DISCUSSION_SEND_FAILED) });
      return false;
    }
  }
}
