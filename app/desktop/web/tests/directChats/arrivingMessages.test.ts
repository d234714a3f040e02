import { describe, expect, it } from "vitest";
import { encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { encodeAgentCancel } from "../../src/envelopes/direct";
import { DirectChatsSource } from "../../src/directChats/directChatsSource";
import { conversationKey } from "../../src/chats/keys";
import type { InterfaceEvent } from "../../src/sync/engine";
import type { LocalMessage } from "../../src/sync/wire";

// A long chat derived again on each arriving message: the rows of what did not change stay the same objects, and
// what it shows is what a window that read the whole chat at once shows.
const ME = "acct_me";
const BOB = "acct_bob";
const NOW = Date.parse("2026-05-01T12:00:00Z");
const SESSION = `session:direct-person:${BOB}:${ME}`;
const shown = conversationKey(BOB, "person");

const msg = (n: number, over: Partial<LocalMessage> = {}): LocalMessage => ({
  messageId: `m${n}`,
  fromAccountId: BOB,
  toAccountId: ME,
  body: `Message ${n}`,
  createdAt: new Date(NOW - 3_600_000 + n * 20_000).toISOString(),
  deliveredAt: null,
  readAt: null,
  direction: "incoming",
  sessionId: SESSION,
  attachments: n % 5 === 0 ? [{ id: `photo-${n}`, kind: "image", url: `https://cdn.test/${n}.png` }] : [],
  voiceMessage: null,
  planCard: null,
  conversationId: "c1",
  conversationSequence: n * 10,
  clientMessageId: null,
  messageKind: "text",
  canonicalHistoryLocalMessageId: null,
  version: 1,
  editedAt: null,
  deletedAt: null,
  reactions: [],
  ...over,
});
const mine = (n: number, over: Partial<LocalMessage> = {}) =>
  msg(n, { fromAccountId: ME, toAccountId: BOB, direction: "outgoing", clientMessageId: `client-${n}`, ...over });
const upsert = (m: LocalMessage): InterfaceEvent => ({
  eventId: `e-${m.messageId}-${m.version}`,
  eventType: "message.upsert",
  peerAccountId: BOB,
  messageId: m.messageId,
  occurredAt: m.createdAt,
  payload: { message: structuredClone(m) as never },
});

// Bob and the user in turn; the user asks Bob's agent twice, one answer still under way.
const base = (): LocalMessage[] => [
  ...Array.from({ length: 40 }, (_, i) =>
    i % 3 === 2 ? mine(i + 1, { readAt: i < 30 ? new Date(NOW - 60_000).toISOString() : null }) : msg(i + 1),
  ),
  mine(41, { body: "@bobstamsu what is on today?" }),
  msg(42, {
    body: encodeAgentResponse({ requestId: "m41", text: "Looking", deliveryState: "processing" }),
    createdAt: new Date(NOW - 30_000).toISOString(),
  }),
  mine(43, { body: "@bobstamsu and tomorrow?", createdAt: new Date(NOW - 20_000).toISOString() }),
  msg(44, { createdAt: new Date(NOW - 10_000).toISOString() }),
];

function source(): DirectChatsSource {
  const s = new DirectChatsSource({
    account: { accountId: ME, displayName: "Ada", primaryEmail: null, defaultAgentName: null },
    now: () => NOW,
    send: async () => msg(0),
  });
  s.setContacts([
    {
      accountId: BOB,
      tamsuId: null,
      displayName: "Bob",
      avatarUrl: null,
      nodeId: null,
      createdAt: null,
      kind: "person",
      cloudAgentId: null,
      supportTicketEnabled: false,
    },
  ]);
  return s;
}
const shownChat = (s: DirectChatsSource) => s.conversations(shown).find((c) => c.id === shown)!;
const shownRecord = (s: DirectChatsSource) => s.cloudConversations(shown).find((c) => c.id === shown)!;

// A window that lived through the chat: each message arrived on its own and the chat was read after each.
function lived(messages: LocalMessage[]): DirectChatsSource {
  const s = source();
  for (const m of messages) {
    s.messages.applyEvents([upsert(m)]);
    shownChat(s);
  }
  return s;
}

describe("a long direct chat as messages arrive", () => {
  it("keeps the rows of the earlier messages as the same objects when one arrives or one changes", () => {
    const s = lived(base());
    const record = shownRecord(s).messages;
    const rows = shownChat(s).messages;
    s.messages.applyEvents([upsert(msg(45, { createdAt: new Date(NOW - 5_000).toISOString() }))]);
    const after = shownChat(s).messages;
    expect(after).toHaveLength(rows.length + 1);
    expect(after.slice(0, rows.length).filter((row, at) => row !== rows[at])).toEqual([]);
    expect(
      shownRecord(s)
        .messages.slice(0, record.length)
        .filter((row, at) => row !== record[at]),
    ).toEqual([]);
    // Bob reads the user's message 39: its row alone is made again, with its chip.
    const read = s.messagesByPeer[BOB].find((m) => m.messageId === "m39")!;
    s.messages.applyEvents([upsert({ ...read, readAt: new Date(NOW).toISOString() })]);
    const again = shownChat(s).messages;
    expect(
      again.filter((row, at) => row !== after[at]).map((row) => [row.id?.split(":").at(-1), row.statusChips]),
    ).toEqual([["m39", ["read"]]]);
  });

  it("derives nothing again when the chats are read with nothing changed", () => {
    const s = lived(base());
    const chats = s.cloudConversations(shown);
    expect(s.cloudConversations(shown)).toBe(chats);
    s.messages.applyEvents([upsert(msg(45))]);
    expect(s.cloudConversations(shown)).not.toBe(chats);
  });

  const edit = (n: number) => (m: LocalMessage) => ({
    ...m,
    body: `Message ${n}, edited`,
    editedAt: new Date(NOW).toISOString(),
    version: 2,
  });
  const at = (messages: LocalMessage[], id: string) => messages.find((m) => m.messageId === id)!;
  it.each<[string, (messages: LocalMessage[]) => { upserts: LocalMessage[]; removed?: string[] }]>([
    [
      "a message inserted in the middle",
      () => ({
        upserts: [
          msg(200, { conversationSequence: 155, createdAt: new Date(NOW - 3_600_000 + 15_500 * 20).toISOString() }),
        ],
      }),
    ],
    [
      "messages of the user and of Bob arriving",
      () => ({
        upserts: [
          mine(201, { createdAt: new Date(NOW - 4_000).toISOString(), conversationSequence: 450 }),
          msg(202, { createdAt: new Date(NOW - 3_000).toISOString(), conversationSequence: 460 }),
        ],
      }),
    ],
    [
      "a copy without its photo merged",
      (messages) => ({ upserts: [{ ...at(messages, "m10"), attachments: [], readAt: new Date(NOW).toISOString() }] }),
    ],
    ["an edit", (messages) => ({ upserts: [edit(11)(at(messages, "m11"))] })],
    ["a delete", () => ({ upserts: [], removed: ["m12"] })],
    [
      "a message with no sequence number yet",
      () => ({ upserts: [mine(203, { conversationSequence: 0, createdAt: new Date(NOW - 2_000).toISOString() })] }),
    ],
    [
      "an answer's revision that finishes it",
      () => ({
        upserts: [
          msg(204, {
            body: encodeAgentResponse({ requestId: "m41", text: "Two meetings", deliveryState: "complete" }),
            createdAt: new Date(NOW - 1_000).toISOString(),
            conversationSequence: 470,
          }),
        ],
      }),
    ],
    [
      "a request cancelled",
      () => ({
        upserts: [
          mine(205, {
            body: encodeAgentCancel("m43"),
            createdAt: new Date(NOW - 1_000).toISOString(),
            conversationSequence: 480,
          }),
        ],
      }),
    ],
    [
      "a request that arrives and a reaction",
      (messages) => ({
        upserts: [
          msg(206, {
            body: "@adatamsu help me",
            conversationSequence: 490,
            createdAt: new Date(NOW - 500).toISOString(),
          }),
          { ...at(messages, "m2"), reactions: [{ value: "👍", accountIds: [ME] }], version: 2 },
        ],
      }),
    ],
  ])("%s shows what the whole chat read at once shows", (_, change) => {
    const messages = base();
    const { upserts, removed = [] } = change(messages);
    const s = lived(messages);
    const firstRow = shownChat(s).messages[0];
    for (const m of upserts) {
      s.messages.applyEvents([upsert(m)]);
      shownChat(s);
    }
    s.messages.remove(removed);
    // Read at once: every message a new object, merged and ordered in one pass.
    const whole = source();
    whole.messages.upsert(structuredClone([...messages, ...upserts]));
    whole.messages.remove(removed);
    expect(s.messagesByPeer).toEqual(whole.messagesByPeer);
    expect(shownRecord(s)).toEqual(shownRecord(whole));
    expect(shownChat(s)).toEqual(shownChat(whole));
    expect(shownChat(s).messages[0]).toBe(firstRow);
  });
});
