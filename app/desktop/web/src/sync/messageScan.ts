// What a reader keeps of one list of received messages, read from each message once. The messages' record keeps
// unchanged messages as the same objects and a new one after the ones before, so while the list only grows at its
// end only the new messages are read; a list changed before its end (a message edited, merged or placed before
// others), or read under another key of what the reading depends on, is read again from its first message.
import type { LocalMessage } from "./wire";

export class MessageScan<S, C = undefined> {
  private list: readonly LocalMessage[] = [];
  private under: string | null = null;
  private current: S;

  constructor(
    private readonly fresh: () => S,
    private readonly read: (state: S, m: LocalMessage, context: C) => void,
  ) {
    this.current = fresh();
  }

  /** What the messages read so far left, `messages` included. */
  update(messages: readonly LocalMessage[], under: string, context: C): S {
    if (messages === this.list && under === this.under) return this.current;
    let from = under === this.under && messages.length >= this.list.length ? this.list.length : 0;
    // A change is most often near the end: look there first.
    for (let i = from - 1; i >= 0; i -= 1) {
      if (messages[i] !== this.list[i]) {
        from = 0;
        break;
      }
    }
    if (from === 0) this.current = this.fresh();
    for (let i = from; i < messages.length; i += 1) this.read(this.current, messages[i], context);
    this.list = messages;
    this.under = under;
    return this.current;
  }
}
