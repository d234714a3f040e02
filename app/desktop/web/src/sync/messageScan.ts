// What a reader keeps of one list of received messages, read from each message once. The messages' record keeps
// unchanged messages as the same objects and a new one after the ones before, so while the list only grows at its
// end only the new messages are read. A message replaced by a copy the same in all the reader reads (a read mark
// or a reaction came) changes nothing; a list changed otherwise before its end (a message edited or placed before
// others), or read under another key of what the reading depends on, is read again from its first message.
import type { LocalMessage } from "./wire";

// A copy of a message the same in who sent it to whom, where, when, and what it says.
function readsSame(copy: LocalMessage, read: LocalMessage): boolean {
  return (
    copy.messageId === read.messageId &&
    copy.body === read.body &&
    copy.fromAccountId === read.fromAccountId &&
    copy.toAccountId === read.toAccountId &&
    copy.sessionId === read.sessionId &&
    copy.conversationId === read.conversationId &&
    copy.createdAt === read.createdAt &&
    copy.messageKind === read.messageKind &&
    copy.voiceMessage === read.voiceMessage
  );
}

export class MessageScan<S, C = undefined> {
  private list: readonly LocalMessage[] = [];
  private under: string | null = null;
  private current: S;

  constructor(
    private readonly fresh: () => S,
    // Reads only what `readsSame` compares, of the message and of what the state keeps of it.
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
      if (messages[i] !== this.list[i] && !readsSame(messages[i], this.list[i])) {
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
