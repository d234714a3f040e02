// Messages waiting behind a running turn, per session, kept across restarts.
import { readQueues, writeQueues, type Store } from "./preferences";
import { Signal, type Readable } from "../shared/store";

export interface QueuedMessage {
  id: string;
  createdAtMs: number;
  sessionId: string;
  scope: "chat";
  text: string;
  time: string;
  attachments: Array<{ path: string; name: string }>;
  contextMessages?: unknown[];
  runtimeRoute?: unknown;
  messageAction?: unknown;
}

export function queuedMessageId(sessionId: string, uuid: string): string {
  return `queued-local-chat:${sessionId}:${uuid}`;
}

export class MessageQueue implements Readable<number> {
  private queues: Record<string, QueuedMessage[]>;
  private readonly changed = new Signal();

  constructor(private readonly store: Store | null) {
    this.queues = readQueues<QueuedMessage>(store);
  }

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = this.changed.getSnapshot;

  list(sessionId: string): QueuedMessage[] {
    return this.queues[sessionId] ?? EMPTY;
  }

  private commit(sessionId: string, list: QueuedMessage[]): void {
    this.queues = { ...this.queues, [sessionId]: list };
    if (list.length === 0) delete this.queues[sessionId];
    writeQueues(this.store, this.queues);
    this.changed.notify();
  }

  add(message: QueuedMessage): void {
    this.commit(message.sessionId, [...this.list(message.sessionId), message]);
  }

  takeFirst(sessionId: string): QueuedMessage | null {
    const [first, ...rest] = this.list(sessionId);
    if (!first) return null;
    this.commit(sessionId, rest);
    return first;
  }

  putBack(message: QueuedMessage): void {
    this.commit(message.sessionId, [message, ...this.list(message.sessionId).filter((item) => item.id !== message.id)]);
  }

  remove(sessionId: string, id: string): QueuedMessage | null {
    const found = this.list(sessionId).find((item) => item.id === id) ?? null;
    if (found)
      this.commit(
        sessionId,
        this.list(sessionId).filter((item) => item.id !== id),
      );
    return found;
  }
}

const EMPTY: QueuedMessage[] = [];
