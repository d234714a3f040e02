// The reliable chat client: the conversation cache, sending through the
// back end's outbox, read and delivered marks, titles, and the sync step
// that turns the event stream and the bootstrap snapshot into pages.
import { desktopCommand } from "../bridge/commands";
import { editedGroupBody } from "../envelopes/group";
import { GROUP_PREFIX } from "../envelopes/codec";
import type { CloudApiClient, Json } from "../cloud/api";
import { CloudAuthError, isRetryableCloudFailure } from "../cloud/request";
import { randomUuid, stableOperationId } from "../shared/stableId";
import {
  BUILTIN_AGENT_ACCOUNT,
  conversationKindFor,
  directSessionId,
  messageText,
  sessionKey,
  toLocalMessage,
  type LocalMessage,
  type WireConversation,
  type WireEvent,
  type WireMessage,
} from "./wire";

export interface InterfaceEvent {
  eventId: string;
  eventType: string;
  peerAccountId: string | null;
  messageId: string | null;
  payload: Json;
  occurredAt: string;
}

export interface BackEndPage {
  bootstrap: boolean;
  protocolVersion: 2;
  nextCursor: string;
  lastStreamSeq: number;
  conversations: WireConversation[];
  messages: WireMessage[];
  events: WireEvent[];
}

export interface SyncPage {
  events: InterfaceEvent[];
  cursor: string;
  hasMore: boolean;
  backEnd: BackEndPage;
}

export interface SendOptions {
  attachments?: Array<{
    attachmentId: string;
    livePhoto?: { video?: { attachmentId: string }; playback?: { attachmentId: string } };
  }>;
  sessionId?: string;
  clientMessageId?: string;
  messageKind?: string;
  voiceMessage?: Json | null;
  accountId?: string;
  sharedTitle?: string | null;
  conversationKind?: "ai" | "direct" | "group";
  memberAccountIds?: string[];
  canonicalHistoryLocalMessageId?: string;
  clientCreatedAt?: string;
  // An existing group conversation's members change only by the user's own add or remove action;
  // `memberAccountIds` (and any list inside the text) only open a new conversation.
  memberChange?: MemberChange;
}

export interface MemberChange {
  add?: string[];
  remove?: string[];
}

const VISIBILITY_LISTS = [
  "hiddenSessionIds",
  "deletedSessionIds",
  "unreadSessionIds",
  "pinnedSessionIds",
  "mutedSessionIds",
  "pinnedGroupSpaceIds",
];
const PASSED_ON = new Set([
  "account.profile.updated",
  "account.directory.changed",
  "agent.definition.upserted",
  "agent.definition.archived",
  "agent.directory.changed",
  "provider-auth.updated",
  "task.upsert",
  "artifact.upsert",
  "artifact.archived",
  "session.pin.updated",
  "session.hidden",
  "session.unhidden",
  "session.deleted",
  "session.pinned",
  "session.unpinned",
  "session.muted",
  "session.unmuted",
  "session.marked_unread",
  "session.unmarked_unread",
  "group_space.pinned",
  "group_space.unpinned",
  "session-forked",
  "device.added",
  "device.confirmed",
  "device.revoked",
  "device.renamed",
]);
const MESSAGE_TYPES = new Set([
  "message.created",
  "message.updated",
  "reaction.updated",
  "generation.updated",
  "generation.completed",
  "generation.failed",
]);

export const UNAVAILABLE_FOR_MUTATION = "This conversation is unavailable for reliable chat sync.";
export const UNAVAILABLE_FOR_MARKS = "Reliable chat conversation is unavailable.";

function trimmedIds(ids: Iterable<string>, without: string[] = []): string[] {
  const out: string[] = [];
  for (const raw of ids) {
    const id = raw.trim();
    if (id && id !== BUILTIN_AGENT_ACCOUNT && !without.includes(id) && !out.includes(id)) out.push(id);
  }
  return out;
}

export function validVisibility(snapshot: unknown): Record<string, string[]> {
  if (!snapshot || typeof snapshot !== "object")
    throw new CloudAuthError("Chat visibility snapshot is unavailable.", "unknown", 0);
  const s = snapshot as Record<string, unknown>;
  if (!Array.isArray(s.hiddenSessionIds) || !Array.isArray(s.deletedSessionIds))
    throw new CloudAuthError("Chat visibility snapshot is unavailable.", "unknown", 0);
  const out: Record<string, string[]> = {};
  for (const key of VISIBILITY_LISTS) {
    const list = s[key];
    if (list === undefined) {
      out[key] = [];
      continue;
    }
    if (!Array.isArray(list) || !list.every((x) => typeof x === "string"))
      throw new CloudAuthError("Invalid chat visibility snapshot.", "unknown", 0);
    out[key] = list as string[];
  }
  return out;
}

// The conversation's newest message sequence, as far as this client has seen.
function noteSequence(c: WireConversation, m: WireMessage) {
  c.latest_message_sequence = Math.max(c.latest_message_sequence ?? 0, m.conversation_sequence ?? 0);
}

const NOT_A_MEMBER = "You are no longer a member of this group.";
const groupSessionsKey = (account: string) => `tamsu.chat.groupSessions.v1:${account}`;

function storedGroupSessions(account: string): Record<string, string> {
  try {
    const value = JSON.parse(localStorage.getItem(groupSessionsKey(account)) ?? "{}") as unknown;
    if (!value || typeof value !== "object" || Array.isArray(value)) return {};
    return Object.fromEntries(
      Object.entries(value).filter(
        (entry): entry is [string, string] => typeof entry[1] === "string" && entry[1] !== "",
      ),
    );
  } catch {
    return {};
  }
}

function storeGroupSessions(account: string, bindings: ReadonlyMap<string, string>) {
  try {
    localStorage.setItem(groupSessionsKey(account), JSON.stringify(Object.fromEntries(bindings)));
  } catch {
    // kept for this page only
  }
}

/** How a send of the reliable chat ended, the outbox's resends included. */
export interface SendSettled {
  accountId: string;
  clientMessageId: string;
  // Null when the cloud took the message.
  error: unknown;
  // The outbox keeps the message and sends it again under the same client message id.
  queued: boolean;
}

// Failures of sends whose message the outbox keeps for a resend.
// Same for every window: a mark on each failure's own error object, which goes wherever the error goes.
const queuedFailures = new WeakSet<object>();
// Same for every window: only the main window's workspace runs a chat sync, and each listener names its account.
const settledListeners = new Set<(settled: SendSettled) => void>();

/** Whether a failed send's message stays in the outbox, which sends it again under the same client message id. */
export function queuedForResend(error: unknown): boolean {
  return typeof error === "object" && error !== null && queuedFailures.has(error);
}

/** Told of every send that ends, first sends and the outbox's resends alike, of every engine. */
export function onSendSettled(listener: (settled: SendSettled) => void): () => void {
  settledListeners.add(listener);
  return () => settledListeners.delete(listener);
}

function tellSettled(settled: SendSettled) {
  for (const listener of settledListeners) {
    try {
      listener(settled);
    } catch (error) {
      console.warn("[chat-sync] send listener failed", error instanceof Error ? error.message : error);
    }
  }
}

export class ChatSyncEngine {
  private byId = new Map<string, WireConversation>();
  private bySession = new Map<string, string>();
  private messages = new Map<string, WireMessage>();
  private deleted = new Map<string, Set<string>>();
  // Sessions looked up in a bootstrap before this engine opened a conversation for them.
  private readonly sessionLookups = new Set<string>();
  // Operations a send of this engine is posting, and for each running drain those that settled since
  // it read its due list: a send enqueues before it posts, so a drain meanwhile finds the operation due.
  private readonly sending = new Set<string>();
  private readonly drains = new Set<Set<string>>();
  // Each group session key belongs to the first cloud conversation this device saw under it. Anyone may
  // open another group conversation under the same key with the user in it: that one loses the key and
  // stays a conversation of its own (under its cloud id), so what is posted there speaks for nothing in
  // the group and the user's sends never go there. The back end's cache keeps the key only in the bound
  // conversation's snapshot, and drops that snapshot when the user leaves the group; the bindings are
  // kept of their own too, so a user out of the group writes nowhere, and once added again the group's
  // own conversation takes its key back.
  private readonly groupSessions = new Map<string, string>();
  private groupSessionsLoaded: { account: string; done: Promise<void> } | null = null;

  // Per direct conversation the ids of the copies kept, when only its newest are (see `keepNewest`).
  private readonly keptOf = new Map<string, Set<string>>();

  /**
   * `keepNewest`: where a store holds the chats and the window only their newest messages, the copies of a direct
   * chat's messages kept for its marks are of its newest ones too (a moving mark tells the window of what it keeps).
   */
  constructor(
    readonly client: CloudApiClient,
    private readonly keepNewest: number | null = null,
  ) {}

  private get account(): string {
    return this.client.activeAccountId;
  }

  // The bindings the back end's cache holds, read once per account before the cloud's conversations.
  private loadGroupSessions(): Promise<void> {
    const account = this.account;
    if (!account) return Promise.resolve();
    if (this.groupSessionsLoaded?.account !== account) {
      this.groupSessions.clear();
      for (const [key, id] of Object.entries(storedGroupSessions(account))) this.groupSessions.set(key, id);
      const done = desktopCommand<WireConversation[] | null>("desktop_chat_sync_conversations", { accountId: account })
        .then((cached) => this.bindLoaded(Array.isArray(cached) ? cached : []))
        .catch(() => {});
      this.groupSessionsLoaded = { account, done };
    }
    return this.groupSessionsLoaded.done;
  }

  /** Binds the group session keys of conversations read from the cloud, taking the key off those whose key another conversation holds. */
  async bindGroupSessions(conversations: readonly WireConversation[]): Promise<void> {
    await this.loadGroupSessions();
    this.bindLoaded(conversations);
  }

  // The user's own conversations of a batch bind before the others.
  private bindLoaded(conversations: readonly WireConversation[]) {
    const own = conversations.filter((c) => c.created_by_account_id === this.account);
    for (const c of [...own, ...conversations.filter((c) => !own.includes(c))]) this.bindGroupSession(c);
  }

  private bindGroupSession(c: WireConversation) {
    const key = c.kind === "group" ? c.legacy_session_id : null;
    if (!key) return;
    const bound = this.groupSessions.get(key);
    if (bound === undefined) {
      this.groupSessions.set(key, c.id);
      if (this.account) storeGroupSessions(this.account, this.groupSessions);
    } else if (bound !== c.id) c.legacy_session_id = null;
  }

  remember(c: WireConversation) {
    this.bindGroupSession(c);
    const previous = this.byId.get(c.id);
    if (previous && sessionKey(previous) !== sessionKey(c)) this.bySession.delete(sessionKey(previous));
    this.byId.set(c.id, c);
    this.bySession.set(sessionKey(c), c.id);
    const viewer = c.preferences?.account_id;
    if (viewer) this.client.activeAccountId = viewer;
  }

  forgetSession(session: string) {
    const id = this.bySession.get(session);
    this.bySession.delete(session);
    if (id && this.byId.get(id) && sessionKey(this.byId.get(id)!) === session) this.byId.delete(id);
  }

  conversation(idOrSession: string): WireConversation | null {
    return this.byId.get(idOrSession) ?? this.byId.get(this.bySession.get(idOrSession) ?? "") ?? null;
  }

  private async deletedIds(accountId: string): Promise<Set<string>> {
    let set = this.deleted.get(accountId);
    if (!set) {
      const ids = await desktopCommand<string[] | null>("desktop_chat_sync_deleted_message_ids", { accountId });
      set = new Set(Array.isArray(ids) ? ids : []);
      this.deleted.set(accountId, set);
    }
    return set;
  }

  // Whether no mark can change `m` any more: read (and delivered) by all it can be. Only a moving mark reads the
  // copy kept here, so a long chat read through keeps none of its messages. A group's messages stay, whose read
  // marks name each member, and so does a group envelope, which an edit rewrites from its copy.
  private settled(m: WireMessage, c: WireConversation): boolean {
    const seq = m.conversation_sequence ?? 0;
    if (c.kind === "group" || seq <= 0 || messageText(m).startsWith(GROUP_PREFIX)) return false;
    const members = (c.members ?? []).filter((x) => (x.membership_state ?? "active") === "active");
    const viewer = this.account;
    if (m.sender_account_id !== viewer)
      return (members.find((x) => x.account_id === viewer)?.last_read_sequence ?? 0) >= seq;
    const others = members.filter((x) => x.account_id !== viewer);
    return (
      others.length > 0 &&
      others.every((x) => (x.last_read_sequence ?? 0) >= seq && (x.last_delivered_sequence ?? 0) >= seq)
    );
  }

  private hold(m: WireMessage, c: WireConversation | null | undefined) {
    if (c && this.settled(m, c)) this.messages.delete(m.id);
    else {
      this.messages.set(m.id, m);
      if (c?.kind === "direct" && this.keepNewest !== null) this.keepNewestOf(c.id, m.id);
    }
  }

  // Past twice as many, a direct chat's copies go back to its newest `keepNewest`.
  private keepNewestOf(conversationId: string, messageId: string) {
    const limit = this.keepNewest!;
    let ids = this.keptOf.get(conversationId);
    if (!ids) this.keptOf.set(conversationId, (ids = new Set()));
    ids.add(messageId);
    if (ids.size <= 2 * limit) return;
    const held: WireMessage[] = [];
    for (const id of ids) {
      const m = this.messages.get(id);
      if (m) held.push(m);
    }
    held.sort((a, b) => (b.conversation_sequence ?? 0) - (a.conversation_sequence ?? 0));
    for (const m of held.slice(limit)) this.messages.delete(m.id);
    this.keptOf.set(conversationId, new Set(held.slice(0, limit).map((m) => m.id)));
  }

  private keep(m: WireMessage, deleted: Set<string>): boolean {
    return !m.deleted_at && !deleted.has(m.id);
  }

  private markDeleted(id: string) {
    this.messages.delete(id);
    const set = this.deleted.get(this.account);
    if (set) set.add(id);
  }

  private async find(token: string, idOrSession: string, unavailable: string): Promise<WireConversation> {
    let c = this.conversation(idOrSession);
    if (!c) {
      await this.syncEvents(token, "0", 1000);
      c = this.conversation(idOrSession);
    }
    if (!c) throw new CloudAuthError(unavailable, "unknown", 0);
    return c;
  }

  // A message's own operations reach the conversation the cache knows by id or session key; one it
  // does not know yet (the stream resumed after a restart says nothing of quiet conversations) is
  // looked up in a bootstrap first.
  async editMessage(
    token: string,
    idOrSession: string,
    messageId: string,
    expectedVersion: number,
    text: string,
  ): Promise<void> {
    const c = await this.find(token, idOrSession, UNAVAILABLE_FOR_MUTATION);
    // A group message is an envelope for every member's device: the edit replaces the text inside it.
    const cached = this.messages.get(messageId);
    const body = (cached && editedGroupBody(messageText(cached), text)) ?? text;
    const message = (await this.client.editMessage(token, c.id, messageId, expectedVersion, body)) as
      | WireMessage
      | undefined;
    if (message?.id) this.hold(message, c);
  }

  async deleteMessage(token: string, idOrSession: string, messageId: string, forEveryone: boolean): Promise<void> {
    const c = await this.find(token, idOrSession, UNAVAILABLE_FOR_MUTATION);
    await this.client.deleteMessage(token, c.id, messageId, forEveryone);
    this.markDeleted(messageId);
  }

  async setReaction(
    token: string,
    idOrSession: string,
    messageId: string,
    reaction: string,
    add: boolean,
  ): Promise<void> {
    const c = await this.find(token, idOrSession, UNAVAILABLE_FOR_MUTATION);
    const message = (await this.client.reaction(token, c.id, messageId, reaction, add)) as WireMessage | undefined;
    if (message?.id) this.hold(message, c);
  }

  // The cloud's members are the group's: they change only for the user's own addition or removal.
  private async changeMembers(
    token: string,
    cached: WireConversation,
    account: string,
    change: MemberChange | undefined,
  ): Promise<WireConversation> {
    const activeIds = (cached.members ?? [])
      .filter((m) => (m.membership_state ?? "active") === "active")
      .map((m) => m.account_id);
    const add = trimmedIds(change?.add ?? [], [account]).filter((m) => !activeIds.includes(m));
    const leaving = trimmedIds(change?.remove ?? [], [account]);
    const remove = activeIds.filter((m) => leaving.includes(m));
    if (add.length === 0 && remove.length === 0) return cached;
    const next = remove.length ? [...activeIds.filter((m) => m !== account && !remove.includes(m)), ...add] : add;
    const conversation = await this.client.syncMembers(token, cached.id, {
      client_operation_id: stableOperationId(
        `members:${cached.id}:${cached.version ?? 0}:${[...next].sort().join(":")}:${remove.length ? "replace" : "add"}`,
      ),
      member_account_ids: next,
      replace: remove.length > 0,
    });
    this.remember(conversation as unknown as WireConversation);
    return conversation as unknown as WireConversation;
  }

  async ensureConversation(
    token: string,
    args: {
      peer?: string;
      sessionId?: string;
      kind?: "ai" | "direct" | "group";
      memberIds?: string[];
      sharedTitle?: string | null;
      accountId?: string;
      memberChange?: MemberChange;
    },
  ): Promise<WireConversation> {
    const account = args.accountId || this.account;
    const peer = (args.peer ?? "").trim();
    const session = args.sessionId || (account && peer ? directSessionId(account, peer) : "");
    if (!session) throw new CloudAuthError("A stable session id is required for reliable chat delivery.", "unknown", 0);
    const members = trimmedIds(args.memberIds ?? (peer ? [peer] : []));
    let cached = this.conversation(session);
    // A chat the other side opened (a group, or a direct chat the peer made under an operation id of its own)
    // is not in a fresh cache (a send or the outbox's resend right after a start, before the first sync
    // page): it is looked up once before a conversation of its own would be opened beside it and take the
    // chat's session from it. The own agent's chat has the same operation id on every device.
    if (
      !cached &&
      (args.kind ?? conversationKindFor(peer, account, session)) !== "ai" &&
      !this.sessionLookups.has(session)
    ) {
      await this.bootstrap(token);
      this.sessionLookups.add(session);
      cached = this.conversation(session);
    }
    if (cached && cached.kind !== "group") return cached;
    if (cached) return this.changeMembers(token, cached, account, args.memberChange);
    const kind = args.kind ?? conversationKindFor(peer, account, session);
    // The group's own conversation is not among the user's: the user is out of it.
    await this.loadGroupSessions();
    if (kind === "group" && this.groupSessions.has(session)) throw new CloudAuthError(NOT_A_MEMBER, "forbidden", 403);
    const title = (args.sharedTitle ?? "").trim();
    const conversation = await this.client.openConversation(token, {
      client_operation_id: stableOperationId(
        `conversation:chat:${session}:${kind}:${[...members].sort().join(",")}:${title}`,
      ),
      kind,
      shared_title: title || null,
      client_session_id: session,
      member_account_ids: members,
    });
    this.remember(conversation as unknown as WireConversation);
    return conversation as unknown as WireConversation;
  }

  async sendMessage(token: string, peer: string, body: string, options: SendOptions = {}): Promise<LocalMessage> {
    const account = options.accountId || this.account;
    const isGroupBody = body.startsWith("tamsu-cloud-group:");
    const kind = options.conversationKind ?? (isGroupBody ? "group" : undefined);
    const members = options.memberAccountIds;
    const session = options.sessionId || (account && peer ? directSessionId(account, peer) : "");
    // Without a given id every send gets a random one (also in groups: an id made from the text would
    // make the same words sent twice one message); the outbox operation keeps it for every resend.
    const clientMessageId = stableOperationId(options.clientMessageId || randomUuid());
    const messageKind = options.messageKind || "text";
    const content: Json = {
      schema: 1,
      blocks: [{ type: "text", text: body }],
      legacy_attachments: options.voiceMessage ? [] : (options.attachments ?? []),
    };
    if (options.voiceMessage) (content.blocks as unknown[]).push({ type: "voice", ...options.voiceMessage });
    if (
      messageKind.startsWith("canonical-history-") &&
      options.canonicalHistoryLocalMessageId &&
      options.clientCreatedAt &&
      !Number.isNaN(Date.parse(options.clientCreatedAt))
    ) {
      content.canonical_history = {
        local_message_id: options.canonicalHistoryLocalMessageId,
        original_created_at: new Date(options.clientCreatedAt).toISOString(),
      };
    }
    const outboxPeer = kind === "group" ? ([...(members ?? [])].sort()[0] ?? peer) : peer;
    this.sending.add(clientMessageId);
    try {
      if (account) {
        await desktopCommand("desktop_chat_sync_outbox_enqueue", {
          request: {
            accountId: account,
            operationId: clientMessageId,
            payload: {
              peerAccountId: outboxPeer,
              body,
              options: {
                ...options,
                accountId: account,
                clientMessageId,
                conversationKind: kind ?? null,
                memberAccountIds: members ?? null,
              },
            },
          },
        });
      }
      try {
        // Added members are in before the message, so they read it; removed ones leave after it, so they
        // read their own removal.
        const added = options.memberChange?.add ? { add: options.memberChange.add } : undefined;
        const conversation = await this.ensureConversation(token, {
          peer,
          sessionId: session,
          kind,
          memberIds: members,
          sharedTitle: options.sharedTitle,
          accountId: account,
          memberChange: added,
        });
        const attachmentIds: string[] = [];
        for (const a of options.attachments ?? []) {
          for (const id of [a.attachmentId, a.livePhoto?.video?.attachmentId, a.livePhoto?.playback?.attachmentId]) {
            if (id && !attachmentIds.includes(id)) attachmentIds.push(id);
          }
        }
        const message = (await this.client.sendChatMessage(token, conversation.id, {
          client_message_id: clientMessageId,
          kind: messageKind,
          content,
          attachment_ids: attachmentIds,
        })) as unknown as WireMessage;
        this.hold(message, conversation);
        conversation.version = (conversation.version ?? 0) + 1;
        noteSequence(conversation, message);
        if (options.memberChange?.remove?.length && conversation.kind === "group")
          await this.changeMembers(token, conversation, account, { remove: options.memberChange.remove });
        if (account)
          await desktopCommand("desktop_chat_sync_outbox_complete", {
            accountId: account,
            operationId: clientMessageId,
          }).catch(() => {});
        if (account) tellSettled({ accountId: account, clientMessageId, error: null, queued: false });
        return toLocalMessage(message, conversation, account);
      } catch (error) {
        if (account) {
          const message = error instanceof Error && error.message ? error.message : "Reliable chat send failed.";
          const retryable = isRetryableCloudFailure(error);
          await desktopCommand("desktop_chat_sync_outbox_fail", {
            request: { accountId: account, operationId: clientMessageId, error: message, retryable },
          }).catch(() => {});
          // The operation was enqueued before the post: a retryable failure leaves it pending (also when the
          // marking failed), and the next drain posts it under the same client message id.
          if (retryable && typeof error === "object" && error !== null) queuedFailures.add(error);
          tellSettled({ accountId: account, clientMessageId, error, queued: retryable });
        }
        throw error;
      }
    } finally {
      this.sending.delete(clientMessageId);
      for (const settled of this.drains) settled.add(clientMessageId);
    }
  }

  async drainOutbox(token: string, accountId: string): Promise<LocalMessage[]> {
    const sent: LocalMessage[] = [];
    // Registered before the due list is read: a send of this engine that ends
    // while the list is on its way is in that list, and must not be sent again.
    const settled = new Set<string>();
    this.drains.add(settled);
    try {
      const due =
        (await desktopCommand<Array<{ operationId: string; payload: Json }> | null>("desktop_chat_sync_outbox_due", {
          accountId,
        })) ?? [];
      for (const op of due) {
        if (this.sending.has(op.operationId) || settled.has(op.operationId)) continue;
        const payload = (op.payload ?? {}) as { peerAccountId?: unknown; body?: unknown; options?: SendOptions };
        if (typeof payload.peerAccountId !== "string" || typeof payload.body !== "string") {
          await desktopCommand("desktop_chat_sync_outbox_fail", {
            request: {
              accountId,
              operationId: op.operationId,
              error: "Stored reliable chat operation is invalid.",
              retryable: false,
            },
          }).catch(() => {});
          continue;
        }
        try {
          sent.push(
            await this.sendMessage(token, payload.peerAccountId, payload.body, {
              ...(payload.options ?? {}),
              accountId,
              clientMessageId: op.operationId,
            }),
          );
        } catch {
          // the send marked it failed; the rest go on
        }
      }
    } finally {
      this.drains.delete(settled);
    }
    return sent;
  }

  private async moveMark(token: string, c: WireConversation, mark: "read" | "delivered", sequence: number) {
    if (!(sequence > 0)) return;
    await this.client.markConversation(
      token,
      c.id,
      mark,
      stableOperationId(`cursor:${mark}:${c.id}:${sequence}`),
      sequence,
    );
  }

  async markMessagesRead(token: string, peer: string): Promise<void> {
    if (!this.account) throw new CloudAuthError("Cloud account identity is unavailable.", "unknown", 0);
    const c = await this.ensureConversation(token, { peer, kind: peer === this.account ? "ai" : "direct" });
    await this.moveMark(token, c, "read", c.latest_message_sequence ?? 0);
  }

  async markSessionMessagesRead(token: string, session: string): Promise<void> {
    const c = await this.find(token, session, UNAVAILABLE_FOR_MARKS);
    await this.moveMark(token, c, "read", c.latest_message_sequence ?? 0);
  }

  async acknowledgeDelivery(token: string, conversationId: string, sequence: number): Promise<void> {
    const c = this.byId.get(conversationId);
    if (c) await this.moveMark(token, c, "delivered", sequence);
  }

  async updateTitle(token: string, session: string, title: string): Promise<Json> {
    const wanted = title.trim() || null;
    let c = await this.find(token, session, UNAVAILABLE_FOR_MARKS);
    const record = (conv: WireConversation): Json => ({
      sessionId: sessionKey(conv),
      title: conv.preferences?.personal_title || conv.shared_title || wanted,
      titleSource: "manual",
      titleRevision: conv.preferences?.version ?? 1,
      titlePolicyVersion: 1,
      titleGeneratedFromMessageId: null,
      updatedAtMs: Date.now(),
      updatedByAccountId: this.account || conv.preferences?.account_id || null,
      updatedAt: new Date().toISOString(),
    });
    if ((c.preferences?.personal_title ?? null) === wanted) return record(c);
    for (let attempt = 0; attempt < 2; attempt += 1) {
      try {
        const version = c.preferences?.version ?? null;
        const preferences = await this.client.conversationPreferences(token, c.id, {
          client_operation_id: stableOperationId(`title:${c.id}:${version}:${wanted ?? ""}`),
          expected_preferences_version: version,
          personal_title: wanted,
        });
        c.preferences = preferences as WireConversation["preferences"];
        return record(c);
      } catch (error) {
        if (!(error instanceof CloudAuthError) || error.status !== 409 || attempt > 0) {
          if (attempt > 0) throw new CloudAuthError("Could not synchronize the session title.", "unknown", 0);
          throw error;
        }
        this.byId.delete(c.id);
        await this.syncEvents(token, "0", 1000);
        const fresh = this.conversation(session);
        if (!fresh) throw error;
        c = fresh;
        if ((c.preferences?.personal_title ?? null) === wanted) return record(c);
      }
    }
    throw new CloudAuthError("Could not synchronize the session title.", "unknown", 0);
  }

  private titleEvent(
    c: WireConversation,
    id: string,
    occurredAt: string,
    revision?: number,
    author?: string | null,
  ): InterfaceEvent {
    const personal = c.preferences?.personal_title || null;
    const updatedAtMs = Date.parse(c.updated_at ?? "") || Date.now();
    return {
      eventId: id,
      eventType: "session.title.updated",
      peerAccountId: null,
      messageId: null,
      occurredAt,
      payload: {
        sessionTitle: {
          sessionId: sessionKey(c),
          title: c.kind === "group" ? (c.shared_title ?? null) : (personal ?? c.shared_title ?? null),
          titleSource: personal ? "manual" : "external",
          titleRevision: revision ?? c.version ?? 1,
          titlePolicyVersion: 1,
          titleGeneratedFromMessageId: null,
          updatedAtMs,
          updatedByAccountId: author ?? c.created_by_account_id ?? null,
          updatedAt: new Date(updatedAtMs).toISOString(),
        },
      },
    };
  }

  private upsert(
    m: WireMessage,
    c: WireConversation,
    id: string,
    occurredAt: string,
    extra: Json = {},
  ): InterfaceEvent {
    const local = toLocalMessage(m, c, this.account);
    const peer = local.direction === "outgoing" ? local.toAccountId : local.fromAccountId;
    return {
      eventId: id,
      eventType: "message.upsert",
      peerAccountId: peer,
      messageId: m.id,
      occurredAt,
      payload: { message: local, ...extra },
    };
  }

  convert(e: WireEvent, deleted: Set<string>): InterfaceEvent[] {
    const payload = (e.payload ?? {}) as Json;
    const fromPayload = payload.conversation as WireConversation | undefined;
    if (fromPayload && typeof fromPayload === "object" && fromPayload.id) this.remember(fromPayload);
    const c = fromPayload?.id ? fromPayload : e.conversation_id ? (this.byId.get(e.conversation_id) ?? null) : null;
    const at = e.occurred_at ?? new Date().toISOString();
    const base = { eventId: e.event_id, peerAccountId: null, messageId: null, occurredAt: at };
    if (e.type === "call.created" || e.type === "call.updated") {
      return [
        { ...base, eventType: e.type, payload: { ...payload, sessionId: c ? sessionKey(c) : e.conversation_id } },
      ];
    }
    if (e.type === "message.deleted" || e.type === "message.hidden") {
      const id = (e.entity_id ?? "").trim();
      if (id) this.markDeleted(id);
      return [{ ...base, eventType: "message.deleted", messageId: id || null, payload }];
    }
    if (MESSAGE_TYPES.has(e.type)) {
      const m = payload.message as WireMessage | undefined;
      if (!c || !m?.id || !this.keep(m, deleted)) return [];
      this.hold(m, c);
      // A message event carries no conversation; the read mark moves to the newest sequence known here.
      noteSequence(c, m);
      const out = [
        this.upsert(m, c, e.event_id, at, e.type === "reaction.updated" ? { reactionStateConfirmed: true } : {}),
      ];
      if (e.type === "message.created") out.push(this.titleEvent(c, `${e.event_id}:title`, at));
      return out;
    }
    if (e.type === "conversation.created" || e.type === "conversation.updated" || e.type === "membership.updated") {
      return c ? [this.titleEvent(c, e.event_id, at)] : [];
    }
    if (e.type === "membership.removed" && e.conversation_id) {
      const session = c ? sessionKey(c) : e.conversation_id;
      this.forgetSession(session);
      this.byId.delete(e.conversation_id);
      return [{ ...base, eventType: "session.deleted", payload: { ...payload, sessionId: session } }];
    }
    if (
      e.type === "conversation.preferences.updated" &&
      c &&
      payload.preferences &&
      typeof payload.preferences === "object"
    ) {
      const prefs = payload.preferences as NonNullable<WireConversation["preferences"]>;
      c.preferences = prefs;
      return [this.titleEvent(c, e.event_id, at, prefs.version, prefs.account_id ?? null)];
    }
    if (
      (e.type === "delivery_cursor.updated" || e.type === "read_cursor.updated") &&
      c &&
      payload.cursor &&
      typeof payload.cursor === "object"
    ) {
      const cursor = payload.cursor as {
        account_id?: string;
        last_read_sequence?: number;
        last_delivered_sequence?: number;
      };
      const member = (c.members ?? []).find((m) => m.account_id === cursor.account_id);
      if (!member) return [];
      const before = { read: member.last_read_sequence ?? 0, delivered: member.last_delivered_sequence ?? 0 };
      member.last_read_sequence = Math.max(before.read, cursor.last_read_sequence ?? 0);
      member.last_delivered_sequence = Math.max(before.delivered, cursor.last_delivered_sequence ?? 0);
      const out: InterfaceEvent[] = [];
      for (const m of this.messages.values()) {
        const seq = m.conversation_sequence ?? 0;
        if (m.conversation_id !== c.id) continue;
        const newlyRead = seq > before.read && seq <= (member.last_read_sequence ?? 0);
        const newlyDelivered = seq > before.delivered && seq <= (member.last_delivered_sequence ?? 0);
        if (newlyRead || newlyDelivered) out.push(this.upsert(m, c, `${e.event_id}:${m.id}`, at));
        if (this.settled(m, c)) this.messages.delete(m.id);
      }
      return out;
    }
    if (PASSED_ON.has(e.type)) {
      if (e.type === "session.deleted" && typeof payload.sessionId === "string") this.forgetSession(payload.sessionId);
      return [{ ...base, eventType: e.type, payload }];
    }
    return [];
  }

  async bootstrap(token: string): Promise<SyncPage> {
    const deleted = await this.deletedIds(this.account);
    const reply = await this.client.chatBootstrap(token);
    const conversations = (Array.isArray(reply.conversations) ? reply.conversations : []) as WireConversation[];
    await this.bindGroupSessions(conversations);
    for (const c of conversations) this.remember(c);
    const latest = ((Array.isArray(reply.latest_messages) ? reply.latest_messages : []) as WireMessage[]).filter((m) =>
      this.keep(m, deleted),
    );
    for (const m of latest) this.hold(m, this.byId.get(m.conversation_id));
    const visibility = validVisibility(
      reply.session_visibility ?? (await this.client.sessionVisibility(token, "Could not load chat visibility.")),
    );
    const seq = Number(reply.last_stream_seq ?? 0);
    const serverTime = String(reply.server_time ?? new Date().toISOString());
    const events: InterfaceEvent[] = [
      {
        eventId: `bootstrap:visibility:${seq}`,
        eventType: "session.visibility.snapshot",
        peerAccountId: null,
        messageId: null,
        occurredAt: serverTime,
        payload: { visibility },
      },
    ];
    for (const c of conversations)
      events.push(this.titleEvent(c, `bootstrap:conversation:${c.id}:${c.version ?? 0}`, serverTime));
    for (const m of latest) {
      const c = this.byId.get(m.conversation_id);
      if (c) events.push(this.upsert(m, c, `bootstrap:message:${m.id}:${m.version ?? 1}`, m.created_at ?? serverTime));
    }
    const wireEvents: WireEvent[] = [
      {
        stream_seq: seq,
        event_id: `bootstrap:visibility:${seq}`,
        protocol_version: 2,
        type: "session.visibility.snapshot",
        critical: true,
        conversation_id: null,
        entity_id: null,
        entity_version: null,
        occurred_at: serverTime,
        payload: { visibility },
      },
    ];
    for (const pin of (Array.isArray(reply.session_pins) ? reply.session_pins : []) as Json[]) {
      const sessionId = String(pin.sessionId ?? pin.session_id ?? "");
      for (const scope of ["shared", "private"]) {
        const eventId = `bootstrap:session-pin:${sessionId}:${scope}`;
        const p = {
          sessionId,
          messageId:
            (scope === "shared"
              ? (pin.sharedMessageId ?? pin.shared_message_id)
              : (pin.privateMessageId ?? pin.private_message_id)) ?? null,
          scope,
          updatedAt: pin.updatedAt ?? serverTime,
        };
        events.push({
          eventId,
          eventType: "session.pin.updated",
          peerAccountId: null,
          messageId: null,
          occurredAt: serverTime,
          payload: p,
        });
        wireEvents.push({
          stream_seq: seq,
          event_id: eventId,
          protocol_version: 2,
          type: "session.pin.updated",
          critical: true,
          conversation_id: this.bySession.get(sessionId) ?? null,
          entity_id: null,
          entity_version: null,
          occurred_at: serverTime,
          payload: p,
        });
      }
    }
    const nextCursor = String(reply.next_cursor ?? "");
    return {
      events,
      cursor: nextCursor,
      hasMore: false,
      backEnd: {
        bootstrap: true,
        protocolVersion: 2,
        nextCursor,
        lastStreamSeq: seq,
        conversations,
        messages: latest,
        events: wireEvents,
      },
    };
  }

  async syncEvents(token: string, cursor: string, limit = 1000): Promise<SyncPage> {
    const start = !cursor?.trim() || cursor.length > 4096 ? "0" : cursor;
    if (start === "0") return this.bootstrap(token);
    const deleted = await this.deletedIds(this.account);
    await this.loadGroupSessions();
    let reply: Json;
    try {
      reply = await this.client.chatSync(token, start, limit);
    } catch (error) {
      if (error instanceof CloudAuthError && error.status === 409) return this.bootstrap(token);
      throw error;
    }
    const wire = (Array.isArray(reply.events) ? reply.events : []) as WireEvent[];
    const conversations: WireConversation[] = [];
    const events: InterfaceEvent[] = [];
    for (const e of wire) {
      const p = (e.payload ?? {}) as Json;
      if (p.conversation && typeof p.conversation === "object") conversations.push(p.conversation as WireConversation);
      events.push(...this.convert(e, deleted));
    }
    const nextCursor = String(reply.next_cursor ?? "");
    return {
      events,
      cursor: nextCursor,
      hasMore: reply.has_more === true,
      backEnd: {
        bootstrap: false,
        protocolVersion: 2,
        nextCursor,
        lastStreamSeq: Number(reply.last_stream_seq ?? 0),
        conversations,
        // The back end stores each message from its event (a deleted one as deleted): listed beside the events, a
        // page's messages went to it twice, the request twice their size.
        messages: [],
        events: wire,
      },
    };
  }

  issueRealtimeTicket(token: string) {
    return this.client.realtimeTicket(token);
  }

  listHistoryPage(token: string, conversationId: string, beforeSequence: number, limit = 200) {
    return this.client.chatBackfill(token, conversationId, beforeSequence, limit);
  }
}
