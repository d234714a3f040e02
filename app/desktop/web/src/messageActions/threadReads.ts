// The read marks of a shown conversation's discussions: read from the cloud at
// once and 2 s after each read ends, kept per account and conversation under
// the root's id and client id, and never moved back.
import { Signal, type Readable } from "../shared/store";

export const READ_MARKS_POLL_MS = 2000;

type Json = Record<string, unknown>;

export interface ThreadReadsPorts {
  accountId: () => string | null;
  load: (conversationId: string) => Promise<unknown>;
  save: (conversationId: string, rootMessageId: string, sequence: number) => Promise<unknown>;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** The key a discussion's read mark is kept under: the root's cloud id when it is a UUID, in lower case. */
export function rootKeyOf(cloudMessageId: string | null | undefined): string | null {
  const id = cloudMessageId?.trim() ?? "";
  return UUID.test(id) ? id.toLowerCase() : null;
}

export interface ThreadReplyFacts {
  sequence: number;
  // The viewer's own message (its role is the viewer's, or it is marked as own); the viewer's agent's replies are not.
  own: boolean;
}

/** Unread: another's reply stands above the root's read mark (0 when none). */
export function discussionUnread(rootKey: string | null, replies: readonly ThreadReplyFacts[], mark: number): boolean {
  if (!rootKey) return false;
  return replies.some((reply) => !reply.own && reply.sequence > mark);
}

export class ThreadReadMarks implements Readable<number> {
  // account → conversation → root key → sequence
  private marks = new Map<string, Map<string, Map<string, number>>>();
  private shown: { accountId: string; conversationId: string } | null = null;
  private timer: unknown = null;
  private reading = false;
  private generation = 0;
  private readonly changed = new Signal();
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly ports: ThreadReadsPorts) {
    this.setTimer = ports.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = ports.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  }

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = this.changed.getSnapshot;

  /** Reads the marks of this conversation now and every 2 s after a read ends; null stops. */
  show(conversationId: string | null) {
    const accountId = this.ports.accountId();
    const next = accountId && conversationId ? { accountId, conversationId } : null;
    if (
      next &&
      this.shown &&
      next.accountId === this.shown.accountId &&
      next.conversationId === this.shown.conversationId
    )
      return;
    this.stop();
    this.shown = next;
    if (next) void this.read();
  }

  stop() {
    this.generation += 1;
    this.shown = null;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }

  private async read() {
    const shown = this.shown;
    if (!shown || this.reading) return;
    this.reading = true;
    const generation = this.generation;
    try {
      const marks = await this.ports.load(shown.conversationId);
      // An answer for an account that is no longer signed in is dropped.
      if (this.ports.accountId() === shown.accountId)
        this.merge(shown.accountId, shown.conversationId, Array.isArray(marks) ? marks : []);
    } catch {
      // the next read tries again
    } finally {
      this.reading = false;
      if (generation === this.generation && this.shown)
        this.timer = this.setTimer(() => ((this.timer = null), void this.read()), READ_MARKS_POLL_MS);
      else if (this.shown) void this.read();
    }
  }

  private merge(accountId: string, conversationId: string, marks: readonly unknown[]) {
    let changed = false;
    const byConversation = this.marks.get(accountId) ?? new Map<string, Map<string, number>>();
    this.marks.set(accountId, byConversation);
    const roots = byConversation.get(conversationId) ?? new Map<string, number>();
    byConversation.set(conversationId, roots);
    for (const value of marks) {
      if (!value || typeof value !== "object") continue;
      const mark = value as Json;
      const sequence =
        typeof mark.last_read_sequence === "number" && Number.isFinite(mark.last_read_sequence)
          ? mark.last_read_sequence
          : null;
      if (sequence === null) continue;
      for (const key of [mark.root_message_id, mark.root_client_message_id]) {
        if (typeof key !== "string" || !key.trim()) continue;
        const k = key.trim().toLowerCase();
        if (sequence > (roots.get(k) ?? 0)) {
          roots.set(k, sequence);
          changed = true;
        }
      }
    }
    if (changed) this.changed.notify();
  }

  /** The read mark of a root (by its id or client id) in a conversation of the signed-in account; 0 when none. */
  markOf(conversationId: string, rootId: string | null | undefined): number {
    const accountId = this.ports.accountId();
    if (!accountId || !rootId) return 0;
    return this.marks.get(accountId)?.get(conversationId)?.get(rootId.trim().toLowerCase()) ?? 0;
  }

  /** Sends the mark and merges the one the cloud returns. */
  async markRead(conversationId: string, rootMessageId: string, sequence: number): Promise<void> {
    const accountId = this.ports.accountId();
    if (!accountId) return;
    const returned = await this.ports.save(conversationId, rootMessageId, sequence);
    if (this.ports.accountId() !== accountId) return;
    const mark =
      returned && typeof returned === "object" && "last_read_sequence" in (returned as Json)
        ? returned
        : { root_message_id: rootMessageId, last_read_sequence: sequence };
    this.merge(accountId, conversationId, [mark]);
  }
}
