import { describe, expect, it } from "vitest";
import { encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { encodeAgentCancel, encodeDirectEnvelope } from "../../src/envelopes/direct";
import { titleCandidate } from "../../src/directChats/conversation";
import { conversationKey, readConversationKey, systemAgentOfSession, systemAgentSessionId } from "../../src/chats/keys";
import { deriveCloudPeerState, type PeerStateInput } from "../../src/directChats/peerState";
import { agentLabel, directAddressee } from "../../src/directChats/requests";
import type { LocalMessage } from "../../src/sync/wire";

const ME = "acct_me";
const BOB = "acct_bob";
const EVE = "acct_eve";
const NOW = Date.parse("2026-05-01T12:00:00Z");
const iso = (agoMs: number) => new Date(NOW - agoMs).toISOString();

let seq = 0;
const msg = (body: string, over: Partial<LocalMessage> = {}): LocalMessage => ({
  messageId: `m${++seq}`,
  fromAccountId: ME,
  toAccountId: BOB,
  body,
  createdAt: iso(60000 - seq),
  deliveredAt: null,
  readAt: null,
  direction: "outgoing",
  sessionId: "",
  attachments: [],
  voiceMessage: null,
  planCard: null,
  conversationId: "c1",
  conversationSequence: 0,
  clientMessageId: null,
  messageKind: "text",
  canonicalHistoryLocalMessageId: null,
  version: 1,
  editedAt: null,
  deletedAt: null,
  reactions: [],
  ...over,
});
const fromBob = (body: string, over: Partial<LocalMessage> = {}) =>
  msg(body, { fromAccountId: BOB, toAccountId: ME, direction: "incoming", ...over });
const answer = (
  requestId: string,
  text: string,
  deliveryState: "processing" | "complete" | "failed" | "cancelled",
  over: Partial<LocalMessage> = {},
) => msg(encodeAgentResponse({ requestId, text, deliveryState }), over);

const account = { accountId: ME, displayName: "Ada", primaryEmail: "ada@example.test", defaultAgentName: null };
const bob = { id: `cloud:${BOB}`, name: "Bob" };
const derive = (over: Partial<PeerStateInput>) =>
  deriveCloudPeerState({ account, contacts: [bob], messagesByPeer: {}, nowMs: NOW, ...over });
const chatWith = (peer: string, state: ReturnType<typeof derive>, kind = "person") =>
  state.conversations.find((c) => c.id.startsWith(conversationKey(peer, kind as "person")))!;

describe("conversation keys", () => {
  it.each([
    [BOB, "person", null],
    ["acct:with:colons", "agent", "session:a:b"],
    ["acct_x", "agent", "100% sure"],
  ] as const)("reads back %s %s %s", (peer, kind, session) => {
    expect(readConversationKey(conversationKey(peer, kind, session))).toEqual({
      peerAccountId: peer,
      kind,
      sessionId: session,
    });
  });

  it("refuses malformed keys and reads system-agent sessions with exactly two parts", () => {
    expect(readConversationKey("cloud:conversation:%E0%A4%A:person")).toBeNull();
    expect(readConversationKey("cloud:conversation::person")).toBeNull();
    expect(readConversationKey("bridge:cloud:acct_raw%41:person")).toEqual({
      peerAccountId: "acct_raw%41",
      kind: "person",
      sessionId: null,
    });
    expect(systemAgentOfSession(systemAgentSessionId("acct_sys", "cloud_agent_1"))).toBe("cloud_agent_1");
    expect(systemAgentOfSession("session:direct-system-agent:a:b:c")).toBeNull();
  });
});

describe("who a direct message addresses", () => {
  const ctx = {
    user: { accountId: ME, displayName: "Ada", emailLocalPart: "ada", agentName: null },
    peerAccountId: BOB,
    contactName: "Bob",
    contactAgentName: "Bob's Tamsu",
    ownConversation: false,
    systemContact: false,
  };
  it.each([
    ["the sender's own agent by @tamsu", msg("@tamsu summarise"), ME],
    ["the contact's agent by its name", msg("@bobstamsu what's up"), BOB],
    ["the user's agent by name, from the contact", fromBob("@adatamsu help"), ME],
    ["the contact's own agent by @my…", fromBob("@mytamsu go"), BOB],
    [
      "an explicit target's owner",
      msg(
        encodeDirectEnvelope({ text: "hi", targetCloudAgentId: "cloud_agent_7", targetCloudAgentOwnerAccountId: BOB }),
      ),
      BOB,
    ],
    ["nobody by plain text", msg("hello there"), null],
    [
      "nobody by a forward",
      msg(
        encodeDirectEnvelope({
          text: "@tamsu",
          messageAction: {
            schemaVersion: 1,
            kind: "forward",
            source: {
              sourceSessionId: "s",
              sourceMessageId: "x",
              senderLabel: "Bob",
              sourceMessageKind: null,
              textPreview: "",
              attachmentCount: 0,
              createdAtMs: null,
              timeLabel: null,
              mentions: [],
            },
          },
        }),
      ),
      null,
    ],
  ])("%s", (_, m, expected) => {
    expect(directAddressee(m, ctx)?.accountId ?? null).toBe(expected);
  });

  it("labels a default agent by its owner", () => {
    expect([agentLabel("Bob", "my tamsu"), agentLabel("", "Tamsu"), agentLabel("Bob", "Scout")]).toEqual([
      "Bob's Tamsu",
      "Tamsu",
      "Scout",
    ]);
  });
});

describe("direct chats of the workspace", () => {
  it("gives a contact without messages a conversation only when it is open", () => {
    expect(derive({}).conversations).toEqual([]);
    const open = derive({ activeConversationId: conversationKey(BOB, "person") });
    expect(open.conversations).toEqual([
      expect.objectContaining({ title: "Bob", subtitle: "Person chat", updatedAtMs: 0, messages: [] }),
    ]);
  });

  it("builds one own-agent chat per session and hides the unscoped messages then", () => {
    const own = { fromAccountId: ME, toAccountId: ME };
    const state = derive({
      messagesByPeer: {
        [ME]: [
          msg("Plan the trip", { ...own, sessionId: "s1" }),
          msg("Budget?", { ...own, sessionId: "s2" }),
          msg("stray", own),
        ],
      },
    });
    const keys = state.conversations.map((c) => readConversationKey(c.id));
    expect(keys.map((k) => k?.sessionId).sort()).toEqual(["s1", "s2"]);
    expect(state.conversations.map((c) => c.title).sort()).toEqual(["Budget?", "Plan the trip"]);
  });

  it.each([["#"], [" "], ["NEW SESSION"]])(
    "rejects the session title %j and takes the first readable line",
    (title) => {
      const own = { fromAccountId: ME, toAccountId: ME, sessionId: "s1" };
      const state = derive({
        messagesByPeer: { [ME]: [msg("new session\nignored", own), msg(`${"x".repeat(99)}y\nmore`, own)] },
        cloudSessionTitlesById: { s1: title },
      });
      expect(state.conversations[0].title).toBe(`${"x".repeat(77)}…`);
    },
  );

  it("treats a processing answer older than 90 s as no answer, so the request waits again", () => {
    const request = msg("@bobstamsu check the forecast");
    const late = answer(request.messageId, "Working…", "processing", {
      fromAccountId: BOB,
      toAccountId: ME,
      createdAt: iso(91000),
    });
    const fresh = answer(request.messageId, "Working on it", "processing", {
      fromAccountId: BOB,
      toAccountId: ME,
      createdAt: iso(1000),
    });
    const stale = chatWith(BOB, derive({ messagesByPeer: { [BOB]: [request, late] } }));
    expect(stale.awaitingReply).toBe(true);
    expect(stale.messages.map((r) => r.derived ?? r.direction)).toEqual(["outbound", "processing"]);
    const live = chatWith(BOB, derive({ messagesByPeer: { [BOB]: [request, fresh] } }));
    expect(live.awaitingReply).toBe(false);
    expect(live.messages.map((r) => [r.direction, r.text])).toEqual([
      ["outbound", "@bobstamsu check the forecast"],
      ["inbound-response", "Working on it"],
    ]);
  });

  it("keeps a final answer over a later processing one and shows no cancelled row once answered", () => {
    const request = msg("@bobstamsu book it");
    const done = answer(request.messageId, "Booked", "complete", { fromAccountId: BOB, toAccountId: ME });
    const again = answer(request.messageId, "processing...", "processing", { fromAccountId: BOB, toAccountId: ME });
    const cancel = msg(encodeAgentCancel(request.messageId));
    const chat = chatWith(BOB, derive({ messagesByPeer: { [BOB]: [request, done, again, cancel] } }));
    expect(chat.messages.map((r) => [r.direction, r.text, r.deliveryState])).toEqual([
      ["outbound", "@bobstamsu book it", "cancelled"],
      ["inbound-response", "Booked", "complete"],
    ]);
  });

  it("names who cancelled an unanswered request", () => {
    const request = msg("@bobstamsu book it");
    const byMe = chatWith(
      BOB,
      derive({ messagesByPeer: { [BOB]: [request, msg(encodeAgentCancel(request.messageId))] } }),
    );
    expect(byMe.messages.at(-1)).toMatchObject({
      derived: "cancelled",
      text: "Request canceled by sender.",
      id: expect.stringMatching(/^cloud-agent-cancelled:/),
    });
    const third = chatWith(
      BOB,
      derive({
        messagesByPeer: { [BOB]: [request, msg(encodeAgentCancel(request.messageId), { fromAccountId: EVE })] },
      }),
    );
    expect(third.messages.at(-1)?.text).toBe("Request canceled by participant.");
    const owner = chatWith(
      BOB,
      derive({ messagesByPeer: { [BOB]: [request, fromBob(encodeAgentCancel(request.messageId))] } }),
    );
    expect(owner.messages.at(-1)?.text).toBe("Request canceled by agent owner.");
  });

  it("shows a local turn's answer for a request to the user's own agent", () => {
    const own = { fromAccountId: ME, toAccountId: ME, sessionId: "s1" };
    const request = msg("what's on today?", own);
    const turns = new Map([
      [
        request.messageId,
        { id: "t1", completed: true, succeeded: true, assistantText: " Two meetings. ", completedAtMs: NOW },
      ],
    ]);
    const chat = derive({ messagesByPeer: { [ME]: [request] }, localAgentTurnsByRequestId: turns }).conversations[0];
    expect(chat.messages.at(-1)).toMatchObject({
      derived: "local-response",
      id: `cloud-agent-local-response:${request.messageId}`,
      text: "Two meetings.",
      deliveryState: "complete",
      direction: "outbound-response",
    });
    const waiting = derive({ messagesByPeer: { [ME]: [request] } }).conversations[0];
    expect(waiting.messages.map((r) => r.derived ?? r.direction)).toEqual(["outbound"]);
    expect(waiting.awaitingReply).toBe(true);
  });

  it("counts a final own-agent answer as unread until the read cursor passes it, never a processing one", () => {
    const own = { fromAccountId: ME, toAccountId: ME, sessionId: "s1" };
    const request = msg("plan", own);
    const final = answer(request.messageId, "Plan ready", "complete", { ...own, createdAt: iso(5000) });
    const processing = answer("other", "Working", "processing", { ...own, createdAt: iso(1000) });
    const input = { messagesByPeer: { [ME]: [request, final, processing] } };
    expect(derive(input).conversations[0].unreadCount).toBe(1);
    expect(
      derive({ ...input, readCursorsBySessionId: { s1: { lastReadMessageId: null, lastReadCreatedAtMs: NOW - 5000 } } })
        .conversations[0].unreadCount,
    ).toBe(0);
  });

  it("counts unread messages of the contact minus those read", () => {
    const a = fromBob("one");
    const b = fromBob("two");
    const c = fromBob("three", { readAt: iso(0) });
    expect(chatWith(BOB, derive({ messagesByPeer: { [BOB]: [a, b, c] } })).unreadCount).toBe(2);
    expect(
      chatWith(
        BOB,
        derive({
          messagesByPeer: { [BOB]: [a, b, c] },
          readInboundMessageIdsByPeer: { [BOB]: new Set([a.messageId]) },
        }),
      ).unreadCount,
    ).toBe(1);
  });

  it("gives a message the contact read the contact as its one reader, with the contact's picture", () => {
    const read = msg("seen it?", { readAt: iso(5) });
    const unread = msg("and this?");
    const theirs = fromBob("yes", { readAt: iso(4) });
    const pictured = { ...bob, profileImageUrl: "https://cdn.test/bob.png", avatarSeed: "seed-bob" };
    const receipts = (contact: typeof pictured | typeof bob | { id: string; name: string }) =>
      chatWith(BOB, derive({ contacts: [contact], messagesByPeer: { [BOB]: [read, unread, theirs] } })).messages.map(
        (r) => r.readReceiptSummary ?? null,
      );
    expect(receipts(pictured)).toEqual([
      {
        count: 1,
        participants: [
          {
            id: `human:${BOB}`,
            name: "Bob",
            avatar: "https://cdn.test/bob.png",
            avatarSeed: "seed-bob",
            readAt: read.readAt,
          },
        ],
      },
      null,
      null,
    ]);
    // A pixel avatar is drawn from its seed: no picture; without a seed the account is the seed.
    expect(receipts({ ...bob, profileImageUrl: "tamsu-avatar://pixel/abc" })[0]?.participants[0]).toMatchObject({
      avatar: null,
      avatarSeed: BOB,
    });
    // A contact without a name gives no reader.
    expect(receipts({ id: `cloud:${BOB}`, name: "  " })).toEqual([null, null, null]);
  });

  it("describes the latest waiting request as the outreach without its handles", () => {
    const request = msg("@bobstamsu (@x) check flights @a.b");
    const chat = chatWith(BOB, derive({ messagesByPeer: { [BOB]: [request] } }));
    expect(chat.outreach).toMatchObject({
      sourceRequestId: request.messageId,
      targetNodeId: BOB,
      targetDisplayName: "Bob's Tamsu",
      requestText: "( check flights @a.b",
      triggerText: "@bobstamsu (@x) check flights @a.b",
    });
  });

  it("orders chats newest first and titles accept candidates", () => {
    const state = derive({
      contacts: [bob, { id: "cloud:acct_cy", name: "Cy" }],
      messagesByPeer: {
        [BOB]: [fromBob("old", { createdAt: iso(50000) })],
        acct_cy: [msg("new", { toAccountId: "acct_cy", createdAt: iso(10) })],
      },
    });
    expect(state.conversations.map((c) => c.title)).toEqual(["Cy", "Bob"]);
    expect([titleCandidate("  #  my tamsu "), titleCandidate("Trip  plans")]).toEqual([null, "Trip plans"]);
  });
});
