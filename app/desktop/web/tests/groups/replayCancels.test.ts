// The cancellations of group requests the replay accepts, read as the messages arrive one page after another,
// are the ones read from all the messages at once.
import { describe, expect, it } from "vitest";
import { encodeAgentCancel } from "../../src/envelopes/direct";
import type { LocalMessage } from "../../src/sync/wire";
import type { JsonObject } from "../../src/transcript/canonical";
import { BOB, CAROL, CloudGroups, EVE, ME, conversation, groupText, received } from "./fixtures";

function groupsWith(onCancel: (requestId: string) => void) {
  const carrier = conversation();
  return new CloudGroups({
    accountId: ME,
    displayName: () => "Me",
    token: async () => "t",
    send: async () => null as never,
    conversation: (id) => (id === carrier.id ? carrier : null),
    outbox: null,
    onCanonicalChange: () => {},
    onCancel,
    invoke: async (name, args) => {
      if (name === "desktop_canonical_session_catalog") return { identities: [], sessions: [], participants: [] };
      const r = (args as { request?: JsonObject } | undefined)?.request;
      if (name === "desktop_canonical_open_or_create_session_fast")
        return { session: { createdAtMs: 0, updatedAtMs: 0, ...r }, participants: [] };
      return r ?? null;
    },
  });
}

const ask = (id: string, from: string, over: Partial<LocalMessage> = {}) =>
  received(groupText({ actor: from, message: { id, text: `question ${id}` } }), {
    fromAccountId: from,
    toAccountId: ME,
    ...over,
  });
const cancel = (requestId: string, from: string, over: Partial<LocalMessage> = {}) =>
  received(encodeAgentCancel(requestId), { fromAccountId: from, toAccountId: ME, ...over });

describe("group request cancellations in the replay", () => {
  it("are the same taken page by page as taken whole, and only from someone who may stop the request", async () => {
    const early = cancel("q2", BOB);
    // Placed before the messages already there: its conversation sequence is lower.
    const before = cancel("q4", BOB, { conversationSequence: 0.5 });
    const steps: Array<[string, LocalMessage[], string[]]> = [
      ["a request", [ask("q1", BOB)], []],
      ["a stranger's cancellation", [cancel("q1", EVE)], []],
      ["a member's", [cancel("q1", CAROL)], ["q1"]],
      ["a cancellation before its request", [early], ["q1"]],
      ["its request", [ask("q2", BOB)], ["q1", "q2"]],
      ["the sender's, with its request", [ask("q3", BOB), cancel("q3", BOB)], ["q1", "q2", "q3"]],
      [
        "a cancellation placed before the others, and its request",
        [before, ask("q4", CAROL)],
        ["q1", "q2", "q3", "q4"],
      ],
      ["the same page again", [early], ["q1", "q2", "q3", "q4"]],
    ];
    const cancelled: string[] = [];
    const paged = groupsWith((id) => cancelled.push(id));
    const all: LocalMessage[] = [];
    for (const [name, page, expected] of steps) {
      all.push(...page);
      paged.messages.upsert(page);
      await paged.replay();
      const whole: string[] = [];
      const once = groupsWith((id) => whole.push(id));
      once.messages.upsert(all);
      await once.replay();
      once.dispose();
      expect({ name, cancelled: [...cancelled].sort() }).toEqual({ name, cancelled: expected });
      expect({ name, cancelled: [...cancelled].sort() }).toEqual({ name, cancelled: whole.sort() });
    }
    paged.dispose();
  });
});
