// The received cloud messages of the signed-in account by peer account, as
// the chat sync's events leave them: copies of one message merged, each
// peer's list in message order, unchanged lists kept as the same objects.
import { compareMessages } from "./wire";
import type { InterfaceEvent } from "./engine";
import type { ChatSyncHub } from "./workspaceSync";
import type { LocalMessage } from "./wire";
import { GROUP_PREFIX } from "../envelopes/codec";
import { Signal } from "../shared/store";

export type MessagesByPeer = Record<string, LocalMessage[]>;

const isText = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

/** A message record from the sync or the browser cache, with every field the views read. */
export function localMessage(value: unknown): LocalMessage | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (!isText(v.messageId) || !isText(v.fromAccountId) || !isText(v.toAccountId) || !isText(v.createdAt)) return null;
  const text = (x: unknown) => (typeof x === "string" ? x : null);
  const whole = (x: unknown) => (typeof x === "number" && Number.isSafeInteger(x) && x > 0 ? x : 0);
  const m: LocalMessage = {
    messageId: v.messageId,
    fromAccountId: v.fromAccountId,
    toAccountId: v.toAccountId,
    body: text(v.body) ?? "",
    createdAt: v.createdAt,
    deliveredAt: text(v.deliveredAt),
    readAt: text(v.readAt),
    direction: v.direction === "outgoing" ? "outgoing" : "incoming",
    sessionId: text(v.sessionId) ?? "",
    attachments: Array.isArray(v.attachments) ? v.attachments : [],
    voiceMessage: v.voiceMessage ?? null,
    planCard: v.planCard ?? null,
    conversationId: text(v.conversationId) ?? "",
    conversationSequence: whole(v.conversationSequence),
    clientMessageId: text(v.clientMessageId),
    messageKind: text(v.messageKind) ?? "text",
    canonicalHistoryLocalMessageId: text(v.canonicalHistoryLocalMessageId),
    version: whole(v.version) || 1,
    editedAt: text(v.editedAt),
    deletedAt: text(v.deletedAt),
    reactions: Array.isArray(v.reactions) ? (v.reactions as LocalMessage["reactions"]) : [],
  };
  if (Array.isArray(v.readByAccountIds)) m.readByAccountIds = v.readByAccountIds.filter(isText);
  return m;
}

/** Two copies of one message: the later one's fields win, but what it lacks of the earlier's media stays. */
export function mergeCopies(earlier: LocalMessage, later: LocalMessage): LocalMessage {
  const merged: LocalMessage = { ...earlier, ...later };
  if (!later.attachments.length && earlier.attachments.length) merged.attachments = earlier.attachments;
  if (!later.voiceMessage && earlier.voiceMessage) merged.voiceMessage = earlier.voiceMessage;
  if (!later.planCard && earlier.planCard) merged.planCard = earlier.planCard;
  if (!later.messageKind && earlier.messageKind) merged.messageKind = earlier.messageKind;
  return merged;
}

const peerOf = (accountId: string, m: LocalMessage) =>
  m.fromAccountId === accountId ? m.toAccountId : m.fromAccountId;

// Past this many messages at once (a cache read, a first sync) the list is merged through an index and sorted.
const FEW = 32;

/**
 * A peer's list in message order with `arriving` merged into it, each new message after the ones before. A few
 * messages are placed one by one where they belong, without an index or a sort of the whole list: in one
 * session the order is total, so that is where a sort would put them.
 */
function withCopies(list: readonly LocalMessage[], arriving: readonly LocalMessage[]): LocalMessage[] {
  if (arriving.length > FEW) {
    const out = list.slice();
    const at = new Map(out.map((m, index) => [m.messageId, index]));
    for (const m of arriving) {
      const index = at.get(m.messageId);
      if (index === undefined) at.set(m.messageId, out.push(m) - 1);
      else out[index] = mergeCopies(out[index], m);
    }
    return out.sort(compareMessages);
  }
  // Room for the new ones at once: a long list copied and grown by a push leaves two stores behind.
  const out: LocalMessage[] = new Array(list.length + arriving.length);
  for (let i = 0; i < list.length; i += 1) out[i] = list[i];
  let count = list.length;
  for (const m of arriving) {
    let index = count - 1;
    while (index >= 0 && out[index].messageId !== m.messageId) index -= 1;
    if (index < 0) out[count++] = m;
    else out[index] = mergeCopies(out[index], m);
  }
  out.length = count;
  const session = out[0].sessionId;
  if (!out.every((m) => m.sessionId === session)) return out.sort(compareMessages);
  // Insertion: each message out of order moves back to its place.
  for (let i = 1; i < out.length; i += 1) {
    const m = out[i];
    let j = i - 1;
    if (compareMessages(out[j], m) <= 0) continue;
    while (j >= 0 && compareMessages(out[j], m) > 0) {
      out[j + 1] = out[j];
      j -= 1;
    }
    out[j + 1] = m;
  }
  return out;
}

// How many of each conversation's newest messages a window keeps where the back end stores the chats: twice the
// rows a chat makes at first, so what its newest rows read of the messages before them is at hand.
export const KEPT_PER_CONVERSATION = 400;

/** What a record that keeps only the newest messages of each chat let go of in one change. */
export interface LetGo {
  // Messages the change cut: arrived (new, or a newer copy of one) before what the record keeps of their chat, or
  // pushed out of it by newer ones.
  cut: readonly LocalMessage[];
  removed: readonly string[];
}

// Messages a record cuts are those of a conversation stored elsewhere (the back end), in order, other than the
// group envelopes (the groups read every one of them) and the chats with the account itself (its own agent's).
const cuttable = (m: LocalMessage) =>
  m.conversationSequence > 0 && m.conversationId && !m.body.startsWith(GROUP_PREFIX);

export class CloudMessages {
  private byPeer: MessagesByPeer = {};
  private readonly changed = new Signal();
  private readonly letGo = new Set<(what: LetGo) => void>();
  // Per conversation the sequence of the oldest message kept, once older ones were cut.
  private readonly cutAt = new Map<string, number>();

  /**
   * `keepNewest`: where the chats are stored elsewhere, how many of each conversation's newest messages the record
   * keeps (the rest are read from the store as a reader asks for them); every message without.
   */
  constructor(
    readonly accountId: string,
    private readonly keepNewest: number | null = null,
  ) {}

  /** Told of the messages each change let go of (see `LetGo`). */
  onLetGo(listener: (what: LetGo) => void): () => void {
    this.letGo.add(listener);
    return () => this.letGo.delete(listener);
  }

  /** The sequence of the oldest message kept of a conversation whose older messages were cut; null when none were. */
  cutBelow(conversationId: string): number | null {
    return this.cutAt.get(conversationId) ?? null;
  }

  // The newest `keepNewest` messages of each conversation of a list; those cut go to `cut`.
  private keepIn(list: LocalMessage[], cut: LocalMessage[]): LocalMessage[] {
    const limit = this.keepNewest;
    if (limit === null) return list;
    const counts = new Map<string, number>();
    let cuts = 0;
    for (let i = list.length - 1; i >= 0; i -= 1) {
      const m = list[i];
      if (!cuttable(m)) continue;
      const seen = (counts.get(m.conversationId) ?? 0) + 1;
      counts.set(m.conversationId, seen);
      if (seen > limit) cuts += 1;
    }
    if (cuts === 0) return list;
    const kept: LocalMessage[] = [];
    counts.clear();
    for (let i = list.length - 1; i >= 0; i -= 1) {
      const m = list[i];
      if (cuttable(m)) {
        const seen = (counts.get(m.conversationId) ?? 0) + 1;
        counts.set(m.conversationId, seen);
        if (seen > limit) {
          cut.push(m);
          continue;
        }
        if (seen === limit) this.cutAt.set(m.conversationId, m.conversationSequence);
      }
      kept.push(m);
    }
    return kept.reverse();
  }

  get messagesByPeer(): MessagesByPeer {
    return this.byPeer;
  }

  readonly subscribe = this.changed.subscribe;

  /** Adds or replaces messages; a message of neither the account's sending nor receiving is ignored. */
  upsert(messages: Iterable<LocalMessage>): boolean {
    const byPeer = new Map<string, LocalMessage[]>();
    for (const m of messages) {
      if (m.fromAccountId !== this.accountId && m.toAccountId !== this.accountId) continue;
      const peer = peerOf(this.accountId, m);
      const list = byPeer.get(peer);
      if (list) list.push(m);
      else byPeer.set(peer, [m]);
    }
    if (byPeer.size === 0) return false;
    const next = { ...this.byPeer };
    const cut: LocalMessage[] = [];
    for (const [peer, arriving] of byPeer) {
      const list = withCopies(this.byPeer[peer] ?? [], arriving);
      next[peer] = peer === this.accountId ? list : this.keepIn(list, cut);
    }
    this.set(next);
    if (cut.length) this.tellLetGo({ cut, removed: [] });
    return true;
  }

  remove(messageIds: Iterable<string>): boolean {
    const ids = new Set(messageIds);
    if (ids.size === 0) return false;
    let next: MessagesByPeer | null = null;
    for (const [peer, list] of Object.entries(this.byPeer)) {
      if (!list.some((m) => ids.has(m.messageId))) continue;
      next ??= { ...this.byPeer };
      const kept = list.filter((m) => !ids.has(m.messageId));
      if (kept.length) next[peer] = kept;
      else delete next[peer];
    }
    if (this.keepNewest !== null) this.tellLetGo({ cut: [], removed: [...ids] });
    if (!next) return false;
    this.set(next);
    return true;
  }

  private tellLetGo(what: LetGo) {
    for (const listener of [...this.letGo]) listener(what);
  }

  /** The sync's interface events of one page; answers whether anything changed. */
  applyEvents(events: readonly InterfaceEvent[]): boolean {
    const upserts: LocalMessage[] = [];
    const removed: string[] = [];
    for (const e of events) {
      if (e.eventType === "message.upsert") {
        const m = localMessage((e.payload as { message?: unknown }).message);
        if (m) upserts.push(m);
      } else if (e.eventType === "message.deleted" && e.messageId) {
        removed.push(e.messageId);
      }
    }
    const a = this.upsert(upserts);
    const b = this.remove(removed);
    return a || b;
  }

  private set(next: MessagesByPeer) {
    this.byPeer = next;
    this.changed.notify();
  }
}

/**
 * The received cloud messages of the window's account, one record for every feature that reads them (the direct
 * chats, the groups): each arriving message is read into it once. The record follows the chat sync's events while
 * a feature holds it and goes with the last one's release.
 */
export class ReceivedMessages {
  private current: { messages: CloudMessages; holders: number; stop: () => void } | null = null;

  /** `keepNewest`: how many of each conversation's newest messages the record keeps, where a store holds the rest. */
  constructor(
    private readonly chatSync: Pick<ChatSyncHub, "onEvents">,
    private readonly keepNewest: number | null = null,
  ) {}

  hold(accountId: string): { messages: CloudMessages; release: () => void } {
    if (this.current && this.current.messages.accountId !== accountId) this.drop(this.current);
    if (!this.current) {
      const messages = new CloudMessages(accountId, this.keepNewest);
      const stop = this.chatSync.onEvents((page) => {
        if (page.accountId === accountId) messages.applyEvents(page.events);
      });
      this.current = { messages, holders: 0, stop };
    }
    const held = this.current;
    held.holders += 1;
    let released = false;
    return {
      messages: held.messages,
      release: () => {
        if (released) return;
        released = true;
        held.holders -= 1;
        if (held.holders === 0) this.drop(held);
      },
    };
  }

  private drop(held: NonNullable<ReceivedMessages["current"]>) {
    held.stop();
    if (this.current === held) this.current = null;
  }
}
