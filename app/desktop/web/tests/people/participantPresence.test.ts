import { describe, expect, it } from "vitest";
import { participantAccount, withParticipantPresence } from "../../src/people/participantPresence";
import type { PresenceEntry } from "../../src/people/presence";
import type { ChatConversation, ConversationParticipant } from "../../src/chats/conversation";

const NOW = new Date(2026, 11, 17, 15, 30);
const at = (h: number, m: number) => new Date(2026, 11, 17, h, m).toISOString();
const known = new Map<string, PresenceEntry>([
  ["acct_bob", { status: "online", lastSeenAt: null }],
  ["acct_cy", { status: "offline", lastSeenAt: at(9, 5) }],
]);
const presenceOf = (id: string) => known.get(id) ?? null;

const me: ConversationParticipant = { id: "human:acct_me", kind: "human", name: "Ada" };
const human = (id: string, extra: Partial<ConversationParticipant> = {}): ConversationParticipant => ({
  id,
  kind: "human",
  name: id,
  ...extra,
});
const agent: ConversationParticipant = { id: "agent:tamsu", kind: "agent", name: "Tamsu" };
const conversation = (type: ChatConversation["type"], people: ConversationParticipant[]): ChatConversation => ({
  id: "session:s",
  name: "Chat",
  subtitle: "Person chat",
  type,
  directness: "Person chat",
  participants: [],
  canonicalParticipants: people,
  messages: [],
  unread: 0,
  updatedAtMs: 0,
  updatedAtLabel: "",
});
const viewer = ["human:acct_me", null];

describe("presence on a conversation's people", () => {
  it.each([
    ["an online peer", [me, human("human:acct_bob")], "online"],
    ["an offline peer seen this morning", [me, human("human:acct_cy")], "last seen today at 09:05"],
    ["a peer the store does not know", [me, human("human:acct_dee")], "last seen recently"],
    [
      "a peer known by its cloud id on a local identity",
      [me, human("human:person-7", { humanId: "cloud:acct_bob" })],
      "online",
    ],
    ["a peer beside an agent", [me, agent, human("human:acct_bob")], "online"],
  ])("a person chat with %s reads its presence as subtitle", (_, people, subtitle) => {
    expect(withParticipantPresence(conversation("person", people), presenceOf, viewer, NOW).subtitle).toBe(subtitle);
  });

  it.each([
    ["cloud:conversation:acct_bob:person", "person", "online"],
    ["cloud:conversation:acct_cy:person:session:session%3Ax", "person", "last seen today at 09:05"],
    ["cloud:conversation:acct_bob:agent", "external-agent", "Person chat"],
    ["session:direct-person:1", "person", "Person chat"],
  ] as const)("a direct cloud chat %s takes its peer from its key", (id, type, subtitle) => {
    const chat = { ...conversation(type, []), id, canonicalParticipants: undefined };
    expect(withParticipantPresence(chat, presenceOf, viewer, NOW).subtitle).toBe(subtitle);
  });

  it("leaves the support chat its own subtitle", () => {
    const support = {
      ...conversation("person", []),
      id: "cloud:conversation:acct_tamsu_support:person",
      canonicalParticipants: undefined,
      subtitle: "Ask questions or suggest improvements",
      supportTicketEnabled: true,
    };
    expect(withParticipantPresence(support, presenceOf, viewer, NOW).subtitle).toBe(
      "Ask questions or suggest improvements",
    );
  });

  it("marks each other human of a group and keeps the group's subtitle", () => {
    const group = withParticipantPresence(
      conversation("group", [me, human("human:acct_bob"), human("human:acct_cy"), agent]),
      presenceOf,
      viewer,
      NOW,
    );
    expect(group.subtitle).toBe("Person chat");
    expect(group.canonicalParticipants!.map((p) => [p.id, p.presence])).toEqual([
      ["human:acct_me", undefined],
      ["human:acct_bob", "online"],
      ["human:acct_cy", "offline"],
      ["agent:tamsu", undefined],
    ]);
  });

  it("leaves a chat without another cloud account as it was", () => {
    for (const people of [[me, human("human:person-7")], [me, agent], [me]]) {
      const chat = conversation("person", people);
      expect(withParticipantPresence(chat, presenceOf, viewer, NOW)).toBe(chat);
    }
  });

  it("never takes the viewer as the peer, whichever form its id has", () => {
    const chat = conversation("person", [human("acct_me"), human("human:acct_bob")]);
    expect(withParticipantPresence(chat, presenceOf, ["human:acct_me"], NOW).subtitle).toBe("online");
  });

  it.each([
    ["human:acct_x", null, "acct_x"],
    ["acct_x", null, "acct_x"],
    ["human:local-1", "cloud:acct_y", "acct_y"],
    ["human:local-1", null, null],
    ["agent:acct_z", "", null],
  ])("the account of %s (human id %s) is %s", (id, humanId, account) => {
    expect(participantAccount({ id, humanId })).toBe(account);
  });
});
