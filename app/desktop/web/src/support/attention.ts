// Discussion attention: the cloud's unread counts of discussions per
// conversation, polled every 2 s while a view shows an account, and the
// request channel that opens a conversation at its next unread discussion.
import type { Json } from "../cloud/api";
import { ReplyMemo } from "../cloud/request";
import { every } from "../shared/clock";
import { sameData } from "../shared/sameData";
import { Store, type Readable, Signal } from "../shared/store";

export interface AttentionEntry {
  session_id: string;
  conversation_id: string;
  unread_count: number;
  thread_count: number;
  thread_unread_count: number;
  next_message_id: string | null;
}

export type AttentionMap = ReadonlyMap<string, AttentionEntry>;

export const LOCAL_STATE_CHANGED_EVENT = "tamsu.chat-sync.local-state-changed";

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === "string" ? v : "");

export function attentionMap(entries: readonly Json[]): Map<string, AttentionEntry> {
  const out = new Map<string, AttentionEntry>();
  for (const raw of entries) {
    const entry: AttentionEntry = {
      session_id: str(raw.session_id),
      conversation_id: str(raw.conversation_id),
      unread_count: num(raw.unread_count),
      thread_count: num(raw.thread_count),
      thread_unread_count: num(raw.thread_unread_count),
      next_message_id: typeof raw.next_message_id === "string" ? raw.next_message_id : null,
    };
    if (entry.session_id) out.set(entry.session_id, entry);
    if (entry.conversation_id) out.set(entry.conversation_id, entry);
  }
  return out;
}

// The same entries under the same keys. Compared in place: a poll every 2 s whose answer did not
// change otherwise wrote two sorted texts of the whole map for the collector.
function sameAttention(a: AttentionMap, b: AttentionMap): boolean {
  if (a.size !== b.size) return false;
  for (const [key, entry] of a) if (!sameData(entry, b.get(key))) return false;
  return true;
}

export interface AttentionDeps {
  accountId: string;
  session: () => Promise<{ accountId: string; token: string } | null>;
  /** All entries; the same list again (by `memo`) when the answer did not change. */
  fetchAll: (token: string, memo: ReplyMemo) => Promise<Json[]>;
  periodMs?: number;
  /** Told when a discussion was read here, which asks for a poll at once. */
  discussionRead?: (listener: () => void) => () => void;
}

export class AttentionPoller implements Readable<AttentionMap | null> {
  private readonly map = new Store<AttentionMap | null>(null, {
    onFirst: () => this.start(),
    onLast: () => this.stop(),
  });
  private running = false;
  private again = false;
  private stopTimer: (() => void) | null = null;
  private stopped = true;
  private stopReads: (() => void) | null = null;
  private readonly memo = new ReplyMemo();
  // The entries the shown map was made of: the same list again changes nothing.
  private read: readonly Json[] | null = null;

  constructor(private deps: AttentionDeps) {}

  readonly getSnapshot = this.map.getSnapshot;

  readonly subscribe = this.map.subscribe;

  private onEvent = () => void this.poll();

  private start() {
    this.stopped = false;
    void this.poll();
    this.stopTimer = every(this.deps.periodMs ?? 2000, () => void this.poll());
    this.stopReads = this.deps.discussionRead?.(this.onEvent) ?? null;
    window.addEventListener(LOCAL_STATE_CHANGED_EVENT, this.onEvent);
  }

  private stop() {
    this.stopped = true;
    this.stopTimer?.();
    this.stopTimer = null;
    this.stopReads?.();
    this.stopReads = null;
    window.removeEventListener(LOCAL_STATE_CHANGED_EVENT, this.onEvent);
  }

  async poll(): Promise<void> {
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    try {
      await this.once();
    } finally {
      this.running = false;
    }
    if (this.again && !this.stopped) {
      this.again = false;
      await this.poll();
    }
  }

  private async once() {
    try {
      const stored = await this.deps.session();
      if (!stored || stored.accountId !== this.deps.accountId) return;
      const entries = await this.deps.fetchAll(stored.token, this.memo);
      const still = await this.deps.session();
      if (!still || still.accountId !== this.deps.accountId) return;
      const shown = this.map.getSnapshot();
      if (shown && entries === this.read) return;
      const next = attentionMap(entries);
      this.read = entries;
      if (shown && sameAttention(shown, next)) return;
      this.map.set(next);
    } catch {
      // the last map stays
    }
  }

  /** The map of the asked account only. */
  mapFor(accountId: string): AttentionMap | null {
    return accountId === this.deps.accountId ? this.map.getSnapshot() : null;
  }
}

export interface DiscussionRequest {
  sessionId: string;
  messageId: string | null;
  nonce: number;
}

/** The window's requests to open a conversation (contacts' "Message", the next unread discussion); part of its `WindowState`. */
export class DiscussionRequests {
  private nonce = 0;
  private readonly requested = new Signal<[DiscussionRequest]>();

  readonly subscribe = this.requested.subscribe;

  /** Asks the workspace to open the session; each request is new, also for the same session and message. */
  readonly request = (sessionId: string, messageId?: string | null): DiscussionRequest => {
    this.nonce += 1;
    const request = { sessionId, messageId: messageId ?? null, nonce: this.nonce };
    this.requested.notify(request);
    return request;
  };
}

/** The conversation a request selects: the one whose id or canonical session id is the session, else the id itself. */
export function navigationTarget(
  r: DiscussionRequest,
  conversations: ReadonlyArray<{ id: string; canonicalSessionId?: string }>,
): string {
  return conversations.find((c) => c.id === r.sessionId || c.canonicalSessionId === r.sessionId)?.id ?? r.sessionId;
}

declare module "../window/windowState" {
  interface WindowState {
    /** Requests to open a conversation in the workspace. */
    readonly discussions: DiscussionRequests;
  }
}
