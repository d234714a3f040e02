// The direct cloud chats of the signed-in account as a conversation source of
// the workspace: the received messages (from the chat sync, or outside the
// shell from the browser cache), the contacts, the derivation and sending.
import {
  CUT_OFF_TEXT,
  keptInConversation,
  type ConversationSource,
  type HeldMessage,
  type SourceSendOptions,
} from "../window/conversationSources";
import { dropUnsent, keepUnsent, unsentSends, type UnsentSend } from "./unsentSends";
import type { PreparedAttachment } from "../envelopes/records";
import type { VoiceMessage } from "../envelopes/records";
import { encodeAgentCancel, encodeDirectEnvelope } from "../envelopes/direct";
import type { Contact } from "../people/contactRecords";
import type { LocalMessage } from "../sync/wire";
import type { ChatConversation } from "../chats/conversation";
import { CloudMessages, localMessage, mergeCopies, type LetGo, type MessagesByPeer } from "../sync/cloudMessages";
import { compareMessages } from "../sync/wire";
import type { CloudConversation, LocalTurn, ReadCursor } from "./conversation";
import { directSessionId, isConversationKey, readConversationKey, systemAgentOfSession } from "../chats/keys";
import {
  contactContext,
  contactPeer,
  deriveCloudPeerState,
  userNamesOf,
  type CloudAccountNames,
  type DirectContact,
} from "./peerState";
import type { DirectContext } from "./requests";
import { messageRowId, NEWEST_ROWS, workspaceConversation } from "./workspaceConversation";
import type { TranscriptRow } from "../transcript/types";
import { stableOperationId } from "../shared/stableId";
import { dayTimeLabel, timeLabel } from "../transcript/wording";
import { Signal } from "../shared/store";
import { sameData } from "../shared/sameData";
import { queuedForResend, type SendSettled } from "../sync/engine";

/** An account's contact (people and system agents) as the derivation reads it. */
export function directContact(c: Contact): DirectContact {
  const system = c.kind === "system_agent";
  return {
    id: `cloud:${c.accountId}`,
    name: c.displayName,
    sourceParticipantId: c.accountId,
    systemContact: system,
    sourceAgentId: c.cloudAgentId ?? (system ? null : `cloud-agent:${c.accountId}`),
    targetCloudAgentId: c.cloudAgentId,
    targetCloudAgentName: null,
    contactStatus: "accepted",
    profileImageUrl: c.avatarUrl,
  };
}

// Without local turns, the same empty table each time: the derivation's input is compared by identity.
const NO_TURNS = new Map<string, LocalTurn>();

// How long the chats wait at most for a sync page's unread counts when no frame is drawn (a hidden window).
const PAGE_WAIT_MS = 100;

export interface DirectChatsPorts {
  account: CloudAccountNames;
  // The received messages the chats are read from (the window's, which the groups read too); a record of its own without.
  messages?: CloudMessages;
  // Sends one text to a peer in a session through the chat sync; resolves to the stored record.
  send: (
    peerAccountId: string,
    text: string,
    sessionId: string | null,
    attachments?: readonly PreparedAttachment[],
    voice?: VoiceMessage | null,
    clientMessageId?: string,
  ) => Promise<LocalMessage>;
  uuid?: () => string;
  // Moves the user's read mark in the chat with a peer to its latest message.
  markRead?: (peerAccountId: string) => Promise<void>;
  now?: () => number;
  localTurns?: () => Map<string, LocalTurn>;
  // Fails ("Not signed in.") without the account's session token.
  signedIn?: () => Promise<unknown>;
  // Told of a cancellation this device sent (its local turn for the request stops).
  onCancelSent?: (requestId: string) => void;
  diffSync?: () => Promise<unknown>;
  // Told how each send of the account ended, the outbox's resends included.
  onSendSettled?: (listener: (settled: SendSettled) => void) => () => void;
  // Up to `limit` stored messages of a conversation from `afterSequence` on, oldest first: the messages the record
  // no longer keeps (see `CloudMessages.cutBelow`), read as the shown chat's reader goes up.
  storedMessages?: (conversationId: string, afterSequence: number, limit: number) => Promise<LocalMessage[]>;
}

// The older messages of the shown chat read back from the store, oldest first.
interface ReadBack {
  chatId: string;
  peer: string;
  conversationId: string;
  messages: LocalMessage[];
  // The store holds none older.
  done: boolean;
}

export class DirectChatsSource implements ConversationSource {
  readonly messages: CloudMessages;
  private contacts: DirectContact[] = [];
  private readonly changed = new Signal();
  private derived: { input: unknown[]; conversations: CloudConversation[] } | null = null;
  private previous = new Map<string, CloudConversation>();
  private readonly stopMessages: () => void;
  private markedRead = new Map<string, string>();
  private own: { hidden: string[]; titles: Record<string, string>; suppressUnscoped: boolean } = {
    hidden: [],
    titles: {},
    suppressUnscoped: false,
  };
  private ownHidden = new Set<string>();
  private unreadCounts: Map<string, number> | null = null;
  private readCursors: Readonly<Record<string, ReadCursor>> = {};
  // Messages sent from this window that the received ones do not hold yet.
  private optimistic: OptimisticSend[] = [];
  private readonly sending = new Map<string, Promise<unknown>>();
  // A sync page's messages not told yet: they are told with the page's unread counts, or at the next frame.
  // Until then the chats show the messages told last (the workspace derives them for other causes meanwhile).
  private untold: { frame: number | null; timer: ReturnType<typeof setTimeout> } | null = null;
  private shown: MessagesByPeer;
  // How many of its newest messages the shown chat makes rows of, once its reader asked for older ones; a chat
  // that is left goes back to the newest.
  private reach: { conversationId: string; newest: number } | null = null;
  private readBack: ReadBack | null = null;
  private reading: Promise<boolean> | null = null;
  // The messages the chats are derived from: the shown ones with what was read back, made once per change of either.
  private viewed: { shown: MessagesByPeer; readBack: ReadBack | null; byPeer: MessagesByPeer } | null = null;
  private readonly olderMarked = new WeakMap<ChatConversation, ChatConversation>();

  constructor(private readonly ports: DirectChatsPorts) {
    this.messages = ports.messages ?? new CloudMessages(ports.account.accountId);
    this.shown = this.messages.messagesByPeer;
    const stopMessages = this.messages.subscribe(() => {
      this.dropDelivered();
      if (!this.untold) this.tell();
    });
    const stopLetGo = this.messages.onLetGo((what) => this.followReadBack(what));
    void this.restoreUnsent();
    const stopSettled = ports.onSendSettled?.((s) => this.settled(s)) ?? (() => {});
    this.stopMessages = () => {
      stopMessages();
      stopLetGo();
      stopSettled();
    };
  }

  // While the shown chat is read back, what the record lets go of its conversation stays read back: a message read
  // back that changed (an edit, a reaction) or went, and those newer messages push out of what it keeps.
  private followReadBack({ cut, removed }: LetGo) {
    const back = this.readBack;
    if (!back) return;
    const gone = new Set(removed);
    const oldest = back.messages[0]?.conversationSequence ?? Infinity;
    const copies = new Map<string, LocalMessage>();
    for (const m of cut)
      if (m.conversationId === back.conversationId && m.conversationSequence >= oldest) copies.set(m.messageId, m);
    if (copies.size === 0 && !back.messages.some((m) => gone.has(m.messageId))) return;
    const messages: LocalMessage[] = [];
    for (const m of back.messages) {
      const copy = copies.get(m.messageId);
      copies.delete(m.messageId);
      if (!gone.has(m.messageId)) messages.push(copy ? mergeCopies(m, copy) : m);
    }
    for (const m of copies.values()) if (!gone.has(m.messageId)) messages.push(m);
    this.readBack = { ...back, messages: messages.sort(compareMessages) };
    this.tell();
  }

  private byPeer(): MessagesByPeer {
    const back = this.readBack;
    if (!back?.messages.length) return this.shown;
    const known = this.viewed;
    if (known && known.shown === this.shown && known.readBack === back) return known.byPeer;
    const held = this.shown[back.peer] ?? [];
    const ids = new Set(held.map((m) => m.messageId));
    const older = back.messages.filter((m) => !ids.has(m.messageId));
    const byPeer = { ...this.shown, [back.peer]: [...older, ...held].sort(compareMessages) };
    this.viewed = { shown: this.shown, readBack: back, byPeer };
    return byPeer;
  }

  /**
   * A sync page comes: what it brings is held until `pageSettled` (its unread counts are in) or the next frame.
   * Each page otherwise derived and drew every chat twice: once with its messages and the counts of the page
   * before, once more when its counts came back a moment later.
   */
  holdPage() {
    if (this.untold) return;
    const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => this.pageSettled()) : null;
    this.untold = { frame, timer: setTimeout(() => this.pageSettled(), PAGE_WAIT_MS) };
  }

  private dropHold() {
    if (!this.untold) return;
    if (this.untold.frame !== null) cancelAnimationFrame(this.untold.frame);
    clearTimeout(this.untold.timer);
    this.untold = null;
  }

  private tell() {
    this.dropHold();
    this.shown = this.messages.messagesByPeer;
    this.changed.notify();
  }

  /** The unread counts of the sync pages so far are in: a page's messages held for them are told now. */
  pageSettled() {
    if (!this.untold) return;
    if (this.shown !== this.messages.messagesByPeer) this.tell();
    else this.dropHold();
  }

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  readonly subscribe = this.changed.subscribe;

  dispose() {
    this.stopMessages();
    this.dropHold();
    this.changed.clear();
  }

  get accountNames(): CloudAccountNames {
    return this.ports.account;
  }

  setAccount(account: CloudAccountNames) {
    if (JSON.stringify(account) === JSON.stringify(this.ports.account)) return;
    this.ports.account = account;
    this.tell();
  }

  /**
   * The own-agent sessions that this device holds itself (desktop chats and their canonical copies):
   * their cloud copies are not listed again, and `titles` name the rest.
   */
  setOwnSessions(hidden: ReadonlySet<string>, titles: Record<string, string> = {}, suppressUnscoped = hidden.size > 0) {
    const next = { hidden: [...hidden].sort(), titles, suppressUnscoped };
    if (JSON.stringify(next) === JSON.stringify(this.own)) return;
    this.own = next;
    this.ownHidden = new Set(next.hidden);
    this.tell();
  }

  /** The back end's unread count per session; while known it replaces each chat's own count (0 when absent). */
  setUnreadCounts(counts: ReadonlyMap<string, number> | null) {
    const next = counts ? [...counts.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)) : null;
    if (
      JSON.stringify(next) ===
      JSON.stringify(
        this.unreadCounts ? [...this.unreadCounts.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)) : null,
      )
    )
      return;
    this.unreadCounts = counts ? new Map(counts) : null;
    this.tell();
  }

  /** Where the user has read each canonical session to; a received message up to there is not unread. */
  setReadCursors(cursors: Readonly<Record<string, ReadCursor>>) {
    if (cursors === this.readCursors || JSON.stringify(cursors) === JSON.stringify(this.readCursors)) return;
    this.readCursors = cursors;
    this.tell();
  }

  setContacts(contacts: readonly Contact[]) {
    const next = contacts.map(directContact);
    if (JSON.stringify(next) === JSON.stringify(this.contacts)) return;
    this.contacts = next;
    this.tell();
  }

  /** Messages kept elsewhere (the browser cache) join the received ones. */
  hydrate(byPeer: Record<string, readonly unknown[]>) {
    const all: LocalMessage[] = [];
    for (const list of Object.values(byPeer))
      for (const raw of list) {
        const m = localMessage(raw);
        if (m) all.push(m);
      }
    this.messages.upsert(all);
  }

  private waitingTick = 0;

  /** A request's wait for its answer ran out: its rows are drawn again. */
  waitEnded() {
    this.waitingTick += 1;
    this.tell();
  }

  /** Each contact's chat as the requests to this account's agent are read from it (people only, never the account itself). */
  contactChats(): Array<{ ctx: DirectContext; messages: readonly LocalMessage[] }> {
    const user = userNamesOf(this.ports.account);
    const out: Array<{ ctx: DirectContext; messages: readonly LocalMessage[] }> = [];
    for (const c of this.contacts) {
      const peer = contactPeer(c);
      const messages = this.messages.messagesByPeer[peer];
      if (!messages?.length || peer === user.accountId || c.contactStatus === "group-member") continue;
      const ctx = contactContext(user, c);
      if (!ctx.systemContact) out.push({ ctx, messages });
    }
    return out;
  }

  get messagesByPeer(): MessagesByPeer {
    return this.messages.messagesByPeer;
  }

  cloudConversations(activeId: string): CloudConversation[] {
    const turns = this.ports.localTurns?.() ?? NO_TURNS;
    const nowMs = this.now();
    // Rows wait up to 600 s: the minute is part of the input so waiting rows end on time.
    const byPeer = this.byPeer();
    const input = [
      byPeer,
      this.contacts,
      this.ports.account,
      activeId,
      turns,
      Math.floor(nowMs / 60000),
      this.own,
      this.unreadCounts,
      this.readCursors,
      this.waitingTick,
    ];
    if (this.derived?.input.every((value, i) => value === input[i])) return this.derived.conversations;
    const state = deriveCloudPeerState({
      account: this.ports.account,
      contacts: this.contacts,
      messagesByPeer: byPeer,
      activeConversationId: activeId || null,
      localAgentTurnsByRequestId: turns,
      hiddenCloudSessionIds: this.ownHidden,
      cloudSessionTitlesById: this.own.titles,
      suppressUnscopedSelfAgentConversation: this.own.suppressUnscoped,
      readCursorsBySessionId: this.readCursors,
      nowMs,
    });
    // A conversation whose content did not change stays the same object, so its rows are not converted again.
    const next = new Map<string, CloudConversation>();
    const counts = this.unreadCounts;
    const conversations = state.conversations.map((derived) => {
      const conversation = counts ? { ...derived, unreadCount: counts.get(derived.canonicalSessionId) ?? 0 } : derived;
      const had = this.previous.get(conversation.id);
      const kept = had && sameData(had, conversation) ? had : conversation;
      next.set(conversation.id, kept);
      return kept;
    });
    this.previous = next;
    this.derived = { input, conversations };
    return conversations;
  }

  conversations(activeId: string): ChatConversation[] {
    const nowMs = this.now();
    // A chat that is left goes back to its newest messages.
    if (this.readBack && this.readBack.chatId !== activeId) this.readBack = null;
    const cloud = this.cloudConversations(activeId);
    this.markShownRead(cloud.find((c) => c.id === activeId) ?? null);
    if (this.reach && this.reach.conversationId !== activeId) this.reach = null;
    const reach = this.reach;
    const listed = cloud.map((c) => {
      const conversation = workspaceConversation(c, nowMs, reach?.conversationId === c.id ? reach.newest : NEWEST_ROWS);
      return conversation.olderRows || !this.storedBefore(c) ? conversation : this.markOlder(conversation);
    });
    return this.optimistic.length ? withOptimisticRows(listed, this.optimistic, nowMs) : listed;
  }

  // A chat whose every message has its rows, but whose older messages the store holds: one more to read.
  private markOlder(conversation: ChatConversation): ChatConversation {
    let marked = this.olderMarked.get(conversation);
    if (!marked) this.olderMarked.set(conversation, (marked = { ...conversation, olderRows: 1 }));
    return marked;
  }

  // The conversation and sequence of a chat's oldest message, when the record cut older ones the store holds.
  private storedBefore(c: CloudConversation): { conversationId: string; sequence: number } | null {
    if (!this.ports.storedMessages) return null;
    const oldest = c.messages.find((r) => r.cloud?.conversationId && (r.conversationSequence ?? 0) > 0);
    const conversationId = oldest?.cloud?.conversationId;
    if (!oldest || !conversationId || this.messages.cutBelow(conversationId) === null) return null;
    const back = this.readBack;
    if (back?.chatId === c.id && back.conversationId === conversationId && back.done) return null;
    const sequence = oldest.conversationSequence ?? 0;
    return sequence > 1 ? { conversationId, sequence } : null;
  }

  // The next older messages of the shown chat from the store; false when it holds none.
  private async readOlder(c: CloudConversation, from: { conversationId: string; sequence: number }): Promise<boolean> {
    const read = this.ports.storedMessages!;
    let before = from.sequence;
    let found: LocalMessage[] = [];
    while (found.length === 0 && before > 1) {
      const after = Math.max(0, before - 1 - NEWEST_ROWS);
      const page = await read(from.conversationId, after, NEWEST_ROWS);
      found = page.filter((m) => m.conversationSequence < before && !m.deletedAt);
      before = after + 1;
    }
    const back = this.readBack?.chatId === c.id ? this.readBack : null;
    this.readBack = {
      chatId: c.id,
      peer: c.peerAccountId,
      conversationId: from.conversationId,
      messages: [...found, ...(back?.messages ?? [])],
      done: found.length === 0 || before <= 1,
    };
    if (found.length) {
      const newest = this.reach?.conversationId === c.id ? this.reach.newest : NEWEST_ROWS;
      this.reach = { conversationId: c.id, newest: newest + found.length };
    }
    this.tell();
    return found.length > 0;
  }

  /**
   * Sends of one chat go out one after another; each shows at once as a row of its own ("sending", then
   * "failed" with the reason) until the received messages hold it. `heldId` names the row `hold` made.
   */
  private sendInOrder(
    conversationId: string,
    kind: "person" | "agent",
    text: string,
    post: Post,
    heldId?: string,
  ): Promise<void> {
    const held = heldId ? this.optimistic.find((x) => x.clientMessageId === heldId) : undefined;
    const pending: OptimisticSend = held
      ? { ...held, state: "sending", error: null, post }
      : {
          conversationId,
          agentChat: kind === "agent",
          clientMessageId: heldId ?? this.ports.uuid?.() ?? crypto.randomUUID(),
          text,
          atMs: this.now(),
          state: "sending",
          error: null,
          files: [],
          post,
        };
    this.optimistic = held ? this.optimistic.map((x) => (x === held ? pending : x)) : [...this.optimistic, pending];
    this.tell();
    return this.deliverInOrder(pending);
  }

  private deliverInOrder(pending: OptimisticSend): Promise<void> {
    const { conversationId, clientMessageId, post } = pending;
    const run = (this.sending.get(conversationId) ?? Promise.resolve())
      .catch(() => undefined)
      .then(async () => {
        try {
          if (!post) throw new Error("This message cannot be retried.");
          const stored = await this.ports.send(
            post.peer,
            post.body,
            post.session,
            post.attachments,
            post.voice,
            clientMessageId,
          );
          this.optimistic = this.optimistic.filter((x) => x.clientMessageId !== clientMessageId);
          dropUnsent(this.ports.account.accountId, [clientMessageId]);
          this.messages.upsert([stored]);
          this.tell();
        } catch (error) {
          // The outbox keeps it and posts it again under the same client id: it stays sending until it is in.
          if (queuedForResend(error)) {
            dropUnsent(this.ports.account.accountId, [clientMessageId]);
            return;
          }
          await this.failed(clientMessageId, error);
          throw keptInConversation(error);
        }
      });
    this.sending.set(conversationId, run);
    return run;
  }

  // What an earlier window left unsent: failed with Retry, and one it held while its files went up cut off.
  private async restoreUnsent() {
    const me = this.ports.account.accountId;
    const restored: OptimisticSend[] = [];
    for (const unsent of await unsentSends(me)) {
      if (this.optimistic.some((x) => x.clientMessageId === unsent.clientMessageId)) continue;
      const cut = unsent.state === "sending";
      const shown: OptimisticSend = cut ? { ...unsent, state: "failed", error: CUT_OFF_TEXT } : unsent;
      if (cut) void keepUnsent(me, shown);
      restored.push(shown);
    }
    if (restored.length === 0) return;
    this.optimistic = [...restored, ...this.optimistic];
    this.dropDelivered();
    this.tell();
  }

  // The message failed for good: its row says why and offers Retry, also after a restart.
  private failed(clientMessageId: string, error: unknown): Promise<void> {
    const reason = error instanceof Error && error.message ? error.message : String(error || "Unable to send message.");
    let kept: Promise<void> = Promise.resolve();
    this.optimistic = this.optimistic.map((x) => {
      if (x.clientMessageId !== clientMessageId) return x;
      const failed: OptimisticSend = { ...x, state: "failed", error: reason };
      kept = keepUnsent(this.ports.account.accountId, failed);
      return failed;
    });
    this.tell();
    return kept;
  }

  // A send of this window the outbox posted again: one refused for good shows failed, with Retry.
  private settled(s: SendSettled) {
    if (s.error === null || s.queued) return;
    const mine = this.optimistic.find(
      (x) => x.state === "sending" && stableOperationId(x.clientMessageId) === s.clientMessageId,
    );
    if (mine) void this.failed(mine.clientMessageId, s.error);
  }

  // Rows of sends the received messages now hold go, here and in the stored ones.
  private dropDelivered() {
    if (this.optimistic.length === 0) return;
    const wanted = new Map<string, string>();
    for (const o of this.optimistic) {
      wanted.set(o.clientMessageId, o.clientMessageId);
      wanted.set(stableOperationId(o.clientMessageId), o.clientMessageId);
    }
    const delivered = new Set<string>();
    for (const list of Object.values(this.messages.messagesByPeer))
      for (const m of list) {
        const id = m.clientMessageId ? wanted.get(m.clientMessageId) : undefined;
        if (id) delivered.add(id);
      }
    if (delivered.size === 0) return;
    this.optimistic = this.optimistic.filter((o) => !delivered.has(o.clientMessageId));
    dropUnsent(this.ports.account.accountId, [...delivered]);
  }

  readonly retryRoute = "cloud" as const;

  /**
   * A failed send goes back to "sending" and out again under its own client id; `uploaded` are its files, uploaded
   * anew where the cloud never had them.
   */
  async retry(
    conversationId: string,
    row: Pick<TranscriptRow, "clientMessageId">,
    uploaded?: readonly PreparedAttachment[],
  ): Promise<void> {
    const failed = this.optimistic.find(
      (x) => x.conversationId === conversationId && x.clientMessageId === row.clientMessageId && x.state === "failed",
    );
    if (!failed?.post) throw new Error("This message cannot be retried.");
    const post = uploaded ? { ...failed.post, attachments: [...uploaded] } : failed.post;
    const again: OptimisticSend = { ...failed, state: "sending", error: null, post };
    this.optimistic = this.optimistic.map((x) => (x === failed ? again : x));
    this.tell();
    await this.deliverInOrder(again);
  }

  /** Stores the composer's message as sending before its files go up; `send` with its id sends it. */
  async hold(conversationId: string, held: HeldMessage): Promise<string | null> {
    const key = readConversationKey(conversationId);
    if (!key) return null;
    const text = held.text.trim();
    const pending: OptimisticSend = {
      conversationId,
      agentChat: key.kind === "agent",
      clientMessageId: this.ports.uuid?.() ?? crypto.randomUUID(),
      text,
      atMs: this.now(),
      state: "sending",
      error: null,
      files: [...held.attachments],
      // The files it carries are known once they are up; a Retry uploads them anew.
      post: { ...this.postOf(key, text, held.messageAction ?? null), attachments: [], voice: null },
    };
    this.optimistic = [...this.optimistic, pending];
    // Stored before it shows and its files go up: a window that ends from here on leaves it to show failed at
    // the next start.
    await keepUnsent(this.ports.account.accountId, pending);
    this.tell();
    return pending.clientMessageId;
  }

  /** The held message could not be sent: its row stays, failed, saying why. */
  async failHeld(_conversationId: string, id: string, reason: string): Promise<void> {
    await this.failed(id, new Error(reason));
  }

  // Whom a message of the chat goes to, in which session, and its body: a quote or discussion reply travels as an
  // envelope that carries its action, and a message in a system agent's chat one that names that agent (which is
  // what keeps it in that chat); plain text otherwise.
  private postOf(
    key: NonNullable<ReturnType<typeof readConversationKey>>,
    text: string,
    messageAction: SourceSendOptions["messageAction"],
  ): Omit<Post, "attachments" | "voice"> {
    const me = this.ports.account.accountId;
    const session = key.sessionId ?? (key.kind === "person" ? directSessionId(me, key.peerAccountId) : null);
    const systemAgent = key.sessionId ? systemAgentOfSession(key.sessionId) : null;
    const body =
      messageAction || systemAgent
        ? encodeDirectEnvelope({
            text,
            messageAction: messageAction ?? undefined,
            targetCloudAgentId: systemAgent,
            targetCloudAgentOwnerAccountId: systemAgent ? key.peerAccountId : null,
          })
        : text;
    return { peer: key.peerAccountId, body, session };
  }

  // The shown chat's received messages count as read: once per newest message.
  private markShownRead(c: CloudConversation | null) {
    if (!c || c.unreadCount === 0 || !this.ports.markRead) return;
    const newest = c.messages[c.messages.length - 1]?.id ?? "";
    if (this.markedRead.get(c.peerAccountId) === newest) return;
    this.markedRead.set(c.peerAccountId, newest);
    void this.ports.markRead(c.peerAccountId).catch((error) => {
      this.markedRead.delete(c.peerAccountId);
      console.warn("[cloud-direct-chat] read mark failed", error instanceof Error ? error.message : error);
    });
  }

  showOlder(conversationId: string): boolean | Promise<boolean> {
    const c = this.derived?.conversations.find((x) => x.id === conversationId);
    const newest = this.reach?.conversationId === conversationId ? this.reach.newest : NEWEST_ROWS;
    if (!c) return false;
    if (c.messages.length <= newest) {
      const from = this.storedBefore(c);
      if (!from) return false;
      // One read at a time: the reader nearing the top asks again while the page is on its way.
      this.reading ??= this.readOlder(c, from)
        .catch((error) => {
          console.warn(
            "[cloud-direct-chat] older messages unavailable",
            error instanceof Error ? error.message : error,
          );
          return false;
        })
        .finally(() => {
          this.reading = null;
        });
      return this.reading;
    }
    this.reach = { conversationId, newest: newest + NEWEST_ROWS };
    this.tell();
    return true;
  }

  owns(conversationId: string): boolean {
    return isConversationKey(conversationId);
  }

  async send(
    conversationId: string,
    text: string,
    _paths: string[] = [],
    attachments: readonly PreparedAttachment[] = [],
    options: SourceSendOptions = {},
  ): Promise<void> {
    const key = readConversationKey(conversationId);
    if (!key) throw new Error("This chat is unavailable. Try again from the chat list.");
    const post = {
      ...this.postOf(key, text.trim(), options.messageAction),
      attachments: [...attachments],
      voice: null,
    };
    await this.sendInOrder(conversationId, key.kind, text.trim(), post, options.heldId);
  }

  /** Stops a request in a direct chat: the cancellation shows at once, then goes to the peer. */
  async cancelAgentRequest(conversationId: string, requestId: string): Promise<void> {
    const key = readConversationKey(conversationId);
    if (!requestId.trim() || !key?.peerAccountId) throw new Error("Unable to resolve request.");
    await this.ports.signedIn?.();
    const me = this.ports.account.accountId;
    const peer = key.peerAccountId;
    const session = key.sessionId ?? (key.kind === "person" ? directSessionId(me, peer) : null);
    const body = encodeAgentCancel(requestId);
    const local: LocalMessage = {
      messageId: `local-cloud-agent-cancel:${requestId}:${peer}`,
      fromAccountId: me,
      toAccountId: peer,
      body,
      createdAt: new Date(this.now()).toISOString(),
      deliveredAt: null,
      readAt: null,
      direction: "outgoing",
      sessionId: session ?? "",
      attachments: [],
      voiceMessage: null,
      planCard: null,
      conversationId: "",
      conversationSequence: 0,
      clientMessageId: null,
      messageKind: "text",
      canonicalHistoryLocalMessageId: null,
      version: 1,
      editedAt: null,
      deletedAt: null,
      reactions: [],
    };
    this.messages.upsert([local]);
    this.ports.onCancelSent?.(requestId);
    const stored = await this.ports.send(peer, body, session);
    this.messages.upsert([stored]);
    await this.ports.diffSync?.();
  }

  async sendVoice(conversationId: string, voice: VoiceMessage, options: SourceSendOptions = {}): Promise<void> {
    const key = readConversationKey(conversationId);
    if (!key) throw new Error("This chat is unavailable. Try again from the chat list.");
    const { peer, session } = this.postOf(key, "", null);
    const body = options.messageAction
      ? encodeDirectEnvelope({ text: "Voice message", messageAction: options.messageAction })
      : "Voice message";
    const post = { peer, session, body, attachments: [], voice };
    await this.sendInOrder(conversationId, key.kind, "Voice message", post);
  }
}

// A send of this window still under way, or failed; what it posts is stored with it.
type OptimisticSend = UnsentSend;
type Post = NonNullable<UnsentSend["post"]>;

// The chats with the rows of their sends still under way (or failed): each chat takes the newest one's
// time and text, and its rows are ordered by time again.
function withOptimisticRows(
  listed: ChatConversation[],
  optimistic: readonly OptimisticSend[],
  nowMs: number,
): ChatConversation[] {
  return listed.map((c) => {
    const known = new Set(c.messages.map((r) => r.clientMessageId).filter(Boolean));
    // The chat sync posts under the stable form of the id; a send it delivered later is no longer shown twice.
    const mine = optimistic.filter(
      (o) =>
        o.conversationId === c.id && !known.has(o.clientMessageId) && !known.has(stableOperationId(o.clientMessageId)),
    );
    if (mine.length === 0) return c;
    const rows: TranscriptRow[] = mine.map((o) => ({
      id: messageRowId(c.id, `local:${o.clientMessageId}`),
      role: "user",
      sender: "Me",
      senderType: "human",
      isOwnMessage: true,
      showSenderMeta: o.agentChat,
      statusChips: [o.state],
      ...(o.error ? { detail: o.error } : {}),
      text: o.text,
      ...(o.files.length ? { attachments: o.files } : {}),
      clientMessageId: o.clientMessageId,
      time: timeLabel(o.atMs),
      timestampMs: o.atMs,
    }));
    const newest = mine[mine.length - 1];
    const messages = [...c.messages, ...rows].sort((a, b) => (a.timestampMs ?? 0) - (b.timestampMs ?? 0));
    return newest.atMs >= c.updatedAtMs
      ? {
          ...c,
          messages,
          subtitle: newest.text,
          updatedAtMs: newest.atMs,
          updatedAtLabel: dayTimeLabel(newest.atMs, nowMs),
        }
      : { ...c, messages };
  });
}
