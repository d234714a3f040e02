import { describe, expect, it } from "vitest";
import { startChatWithPerson, type PersonChatDeps } from "../../src/people/personChat";
import type { ChatConversation } from "../../src/chats/conversation";

const chat = (id: string, people: string[], extra: Partial<ChatConversation> = {}): ChatConversation => ({
  id,
  name: id,
  type: "person",
  directness: "",
  participants: people,
  messages: [],
  unread: 0,
  updatedAtMs: 1,
  updatedAtLabel: "",
  canonicalParticipants: people.map((p) => ({ id: p, kind: "human" })),
  ...extra,
});

function harness(over: Partial<PersonChatDeps> & { failUpsert?: boolean } = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const navigated: string[] = [];
  const opened: string[] = [];
  const deps: PersonChatDeps = {
    viewerAccountId: "acct_me",
    viewerIdentityIds: () => ["human:acct_me"],
    profileIdentityId: () => "human:profile-me",
    conversations: () => [],
    command: async <T>(name: string, args: Record<string, unknown>) => {
      calls.push([name, args]);
      if (over.failUpsert && name === "desktop_canonical_upsert_identity_fast") throw new Error("disk full");
      return {} as T;
    },
    uuid: () => "u-1",
    navigate: (key) => navigated.push(key),
    open: async (id) => void opened.push(id),
    ...over,
  };
  return { deps, calls, navigated, opened };
}

describe("opening the chat with a person", () => {
  it("opens the support chat only once the viewer's account is known", async () => {
    const waiting = harness({ viewerAccountId: null });
    await expect(
      startChatWithPerson({ accountId: "acct_support", support: true, name: null }, waiting.deps),
    ).rejects.toThrow("Tamsu Support is still loading. Try again.");
    const ready = harness();
    await startChatWithPerson({ accountId: "acct_support", support: true }, ready.deps);
    expect(ready.navigated).toEqual(["cloud:conversation:acct_support:agent"]);
  });

  it("opens the direct cloud conversation of a cloud account without touching this device's sessions", async () => {
    const h = harness();
    await startChatWithPerson({ accountId: "acct_ana", name: "Ana" }, h.deps);
    expect(h.navigated).toEqual(["cloud:conversation:acct_ana:person"]);
    expect(h.calls).toEqual([]);
  });

  it("selects the newest direct session already held with a person without a cloud account", async () => {
    const h = harness({
      conversations: () => [
        chat("session:direct-person:old", ["human:profile-me", "human:lee"]),
        chat("session:direct-person:new", ["human:profile-me", "human:lee"], { updatedAtMs: 5 }),
        chat("session:direct-person:gone", ["human:lee"], { archived: true, updatedAtMs: 9 }),
        chat("session:direct-person:three", ["human:lee", "human:kim"], { updatedAtMs: 9 }),
        chat("session:group:g", ["human:lee"], { type: "group", updatedAtMs: 9 }),
      ],
    });
    expect(await startChatWithPerson({ accountId: "lee", name: "Lee" }, h.deps)).toBe("session:direct-person:new");
    expect(h.opened).toEqual(["session:direct-person:new"]);
    expect(h.calls).toEqual([]);
  });

  it("otherwise saves the person's identity and makes a direct person session with them", async () => {
    const h = harness({
      conversations: () => [chat("session:direct-person:other", ["human:profile-me", "human:kim"])],
    });
    expect(await startChatWithPerson({ accountId: "human:lee", name: " Lee ", contactId: "contact-7" }, h.deps)).toBe(
      "session:direct-person:u-1",
    );
    expect(h.calls).toEqual([
      [
        "desktop_canonical_upsert_identity_fast",
        { request: { id: "human:lee", kind: "human", displayName: "Lee", humanId: "lee" } },
      ],
      [
        "desktop_canonical_open_or_create_session_fast",
        {
          request: {
            id: "session:direct-person:u-1",
            kind: "direct-person",
            title: "New session",
            status: "active",
            createdByIdentityId: "human:profile-me",
            primaryIdentityId: "human:lee",
            relationshipIdentityId: "human:lee",
            participantIdentityIds: ["human:lee"],
            metadata: { createdFrom: "chat-create-flow", contactId: "contact-7", participantSpaceKind: "direct-human" },
          },
        },
      ],
    ]);
    expect(h.opened).toEqual(["session:direct-person:u-1"]);
  });

  it.each([
    [
      "without the profile identity",
      { profileIdentityId: () => null },
      { accountId: "lee" },
      "Local profile identity is not ready yet.",
    ],
    ["without anything naming the person", {}, { accountId: "  " }, "Unable to resolve contact identity."],
    [
      "when the identity cannot be saved",
      { failUpsert: true },
      { accountId: "lee" },
      "Unable to resolve contact identity.",
    ],
  ])("makes nothing %s", async (_name, over, target, message) => {
    const h = harness(over);
    await expect(startChatWithPerson(target, h.deps)).rejects.toThrow(message);
    expect(h.calls.some(([name]) => name === "desktop_canonical_open_or_create_session_fast")).toBe(false);
    expect(h.opened).toEqual([]);
  });
});
