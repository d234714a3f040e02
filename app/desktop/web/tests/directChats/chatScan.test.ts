import { describe, expect, it } from "vitest";
import { CloudMessages } from "../../src/sync/cloudMessages";
import { ContactRequestRunner, type ContactRequestPorts } from "../../src/directChats/contactRequests";
import { DirectFallback, type DirectFallbackPorts } from "../../src/directChats/fallbackRequests";
import type { DirectContext } from "../../src/directChats/requests";
import { encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { encodeAgentCancel } from "../../src/envelopes/direct";
import { MessageScan } from "../../src/sync/messageScan";
import type { LocalMessage } from "../../src/sync/wire";

const ME = "acct_a";
const BOB = "acct_bob";
const NOW = Date.parse("2026-03-01T12:00:00Z");
const SESSION = `session:direct-person:${ME}:${BOB}`;

const ctxOf = (displayName = "Ada"): DirectContext => ({
  user: { accountId: ME, displayName, emailLocalPart: displayName.toLowerCase(), agentName: "Tamsu" },
  peerAccountId: BOB,
  contactName: "Bob",
  contactAgentName: "Bob's Tamsu",
  ownConversation: false,
  systemContact: false,
});

// A message of the chat `seq` places in it, written `agoMs` before now.
function message(id: string, from: string, body: string, seq: number, agoMs = 1000): LocalMessage {
  return {
    messageId: id,
    fromAccountId: from,
    toAccountId: from === ME ? BOB : ME,
    body,
    createdAt: new Date(NOW - agoMs).toISOString(),
    deliveredAt: null,
    readAt: null,
    direction: from === ME ? "outgoing" : "incoming",
    sessionId: SESSION,
    attachments: [],
    voiceMessage: null,
    planCard: null,
    conversationId: "conv_1",
    conversationSequence: seq,
    clientMessageId: null,
    messageKind: "text",
    canonicalHistoryLocalMessageId: null,
    version: 1,
    editedAt: null,
    deletedAt: null,
    reactions: [],
  };
}
const answer = (id: string, from: string, requestId: string, deliveryState: "processing" | "complete", seq: number) =>
  message(id, from, encodeAgentResponse({ requestId, text: "ok", deliveryState }), seq);

const runner = () => new ContactRequestRunner({ accountId: ME, now: () => NOW } as ContactRequestPorts);
const fallback = () => new DirectFallback({ accountId: ME, now: () => NOW } as DirectFallbackPorts);
const ids = (list: LocalMessage[]) => list.map((m) => m.messageId);

describe("the requests of a chat, read as its messages arrive", () => {
  // Each step's arrivals go through the chat's record as the sync's would; then the requests that wait for this
  // account's agent (the contact's) and for the contact's agent (the user's), read by one runner all along and by
  // a new one from the whole list, are the same and the ones named.
  const steps: Array<[string, LocalMessage[], DirectContext | null, string[], string[]]> = [
    [
      "a request to each agent",
      [message("r1", BOB, "@adatamsu lunch?", 1), message("u1", ME, "@bobtamsu dinner?", 2)],
      null,
      ["r1"],
      ["u1"],
    ],
    [
      "plain text and a request past its wait",
      [message("p1", BOB, "see you", 3), message("old", BOB, "@adatamsu late", 4, 600001)],
      null,
      ["r1"],
      ["u1"],
    ],
    [
      "the answer under way settles nothing",
      [answer("a1", ME, "r1", "processing", 5), answer("b1", BOB, "u1", "processing", 6)],
      null,
      ["r1"],
      ["u1"],
    ],
    [
      "more requests",
      [message("r2", BOB, "@adatamsu and tea?", 7), message("u2", ME, "@bobtamsu and wine?", 8)],
      null,
      ["r1", "r2"],
      ["u1", "u2"],
    ],
    [
      "the final answers",
      [answer("a2", ME, "r1", "complete", 9), answer("b2", BOB, "u1", "complete", 10)],
      null,
      ["r2"],
      ["u2"],
    ],
    [
      "an answer from the wrong side settles nothing",
      [answer("x1", BOB, "r2", "complete", 11), answer("x2", ME, "u2", "complete", 12)],
      null,
      ["r2"],
      ["u2"],
    ],
    [
      "cancellations",
      [message("c1", BOB, encodeAgentCancel("r2"), 13), message("c2", ME, encodeAgentCancel("u2"), 14)],
      null,
      [],
      [],
    ],
    ["a request placed before the last messages", [message("r3", BOB, "@adatamsu early bird", 2)], null, ["r3"], []],
    [
      "a plain message edited into a request",
      [{ ...message("p1", BOB, "@adatamsu see you", 3), version: 2 }],
      null,
      ["r3", "p1"],
      [],
    ],
    [
      "read marks on a request and on an answer",
      [
        { ...message("r3", BOB, "@adatamsu early bird", 2), readAt: new Date(NOW).toISOString() },
        { ...answer("a2", ME, "r1", "complete", 9), readAt: new Date(NOW).toISOString() },
      ],
      null,
      ["r3", "p1"],
      [],
    ],
    ["a request edited into plain text", [{ ...message("r3", BOB, "early bird", 2), version: 2 }], null, ["p1"], []],
    [
      "the user renamed: the old handle no longer reaches the agent",
      [message("r4", BOB, "@evetamsu hi", 15)],
      ctxOf("Eve"),
      ["r4"],
      [],
    ],
    ["the old name again", [message("r5", BOB, "@adatamsu back", 16)], ctxOf(), ["p1", "r5"], []],
  ];

  it("are the same read message by message as read whole", () => {
    const record = new CloudMessages(ME);
    const ownRunner = runner();
    const ownFallback = fallback();
    let ctx = ctxOf();
    for (const [name, arrivals, nextCtx, forMe, forBob] of steps) {
      record.upsert(arrivals);
      ctx = nextCtx ?? ctx;
      const list = record.messagesByPeer[BOB];
      const read = { forMe: ids(ownRunner.waiting(list, ctx)), forBob: ids(ownFallback.waiting(list, ctx)) };
      expect({ name, ...read }).toEqual({ name, forMe, forBob });
      expect({ name, ...read }).toEqual({
        name,
        forMe: ids(runner().waiting(list, ctx)),
        forBob: ids(fallback().waiting(list, ctx)),
      });
    }
  });

  it("reads each arriving message once however long the chat, and the whole list again only when what it says changed before its end", () => {
    const record = new CloudMessages(ME);
    let reads = 0;
    const scan = new MessageScan<null>(
      () => null,
      () => void (reads += 1),
    );
    for (let n = 1; n <= 1000; n += 1) {
      record.upsert([message(`m${n}`, n % 2 ? BOB : ME, `message ${n}`, n)]);
      scan.update(record.messagesByPeer[BOB], "", undefined);
    }
    expect(reads).toBe(1000);
    // A read mark on a message in the middle: its copy says the same.
    record.upsert([{ ...message("m500", ME, "message 500", 500), readAt: new Date(NOW).toISOString() }]);
    scan.update(record.messagesByPeer[BOB], "", undefined);
    expect(reads).toBe(1000);
    // A message edited in the middle: the list is read again.
    record.upsert([{ ...message("m500", ME, "message 500, edited", 500), version: 2 }]);
    scan.update(record.messagesByPeer[BOB], "", undefined);
    expect(reads).toBe(2000);
    scan.update(record.messagesByPeer[BOB], "", undefined);
    expect(reads).toBe(2000);
  });
});
