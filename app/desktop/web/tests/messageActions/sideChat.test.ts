import { describe, expect, it } from "vitest";
import {
  HISTORY_FAILED,
  INVALID_NEW_CHAT,
  SideChatStore,
  THREAD_SEND_FAILED,
  dropSide,
  memberChoices,
  splitRatio,
  type SideChatOptions,
} from "../../src/messageActions/sideChatStore";
import { askAgentCandidates, suggestedSideChat } from "../../src/messageActions/sideCandidates";
import type { ChatConversation } from "../../src/chats/conversation";

const source: ChatConversation = {
  id: "s1",
  canonicalSessionId: "s1",
  name: "First chat",
  type: "owned-agent",
  directness: "Agent chat",
  participants: ["Me", "Tamsu"],
  messages: [],
  unread: 0,
  desktopRuntimeBacked: true,
  updatedAtMs: 0,
  updatedAtLabel: "",
};

describe("Ask Agent side chat", () => {
  it.each([
    ["an empty id", { activeSessionId: "" }, INVALID_NEW_CHAT],
    ["a draft id", { activeSessionId: "draft:local-chat" }, INVALID_NEW_CHAT],
    ["the source itself", { activeSessionId: "s1" }, INVALID_NEW_CHAT],
    ["no result", null, "Unable to load the empty agent session"],
    [
      "a session that already holds messages",
      { activeSessionId: "s7", activeSession: { id: "s7", messages: [{ role: "user", text: "old" }] } },
      "Unable to create an empty private Agent session.",
    ],
  ])("refuses %s as the new private chat", async (_name, answer, error) => {
    const store = new SideChatStore(
      async <T>() => answer as T,
      () => () => {},
      () => "Tamsu",
    );
    await store.open(source, "hi");
    expect(store.getState()).toMatchObject({ sessionId: null, creating: false, error, draft: "hi" });
  });

  it("keeps the draft when the send fails", async () => {
    const calls: string[] = [];
    const store = new SideChatStore(
      async <T>(name: string) => {
        calls.push(name);
        if (name === "desktop_chat_new_session") return { activeSessionId: "side1" } as T;
        if (name === "desktop_chat_session_detail") return { id: "side1", title: "Side", messages: [] } as T;
        throw new Error("Session is unavailable");
      },
      () => () => {},
      () => "Tamsu",
    );
    await store.open(source);
    store.setDraft("question");
    await store.send();
    expect(store.getState()).toMatchObject({ draft: "question", error: "Session is unavailable", name: "Side" });
  });
});

describe("an agent thread in the side chat", () => {
  it("sends text with the same client id until it changes, keeps it on a failure and clears it on success", async () => {
    const sent: Array<{ clientMessageId: string; text: string; mentions: unknown[] }> = [];
    let fail = true;
    let ids = 0;
    const followed: Array<[string | null, boolean | undefined]> = [];
    const follower = {
      follow: (id: string | null, closely?: boolean) => void followed.push([id, closely]),
      stop: () => void followed.push([null, undefined]),
      readCloud: async () => {},
      getSnapshot: () => ({
        sessionId: "sub_1",
        thread: null,
        error: null,
        localTurn: null,
        stopping: false,
        stopError: null,
      }),
    };
    const store = new SideChatStore(
      async <T>() => null as T,
      () => () => {},
      () => "Tamsu",
      {
        follower: follower as never,
        accountId: () => "acct_me",
        uuid: () => `id${(ids += 1)}`,
        send: async (_id, body) => {
          sent.push(body);
          if (fail) throw new Error("offline");
        },
      },
    );
    store.openThread(source, { sessionId: "sub_1", title: "Research" });
    expect(followed).toEqual([["sub_1", true]]);
    store.setDraft("  status? ");
    await store.sendThread();
    expect(store.getState()).toMatchObject({
      draft: "  status? ",
      error: THREAD_SEND_FAILED,
      name: "Research",
      mode: "thread",
    });
    await store.sendThread();
    fail = false;
    store.setDraft("status now?");
    await store.sendThread();
    expect(sent.map((b) => [b.clientMessageId, b.text])).toEqual([
      ["id1", "status?"],
      ["id1", "status?"],
      ["id2", "status now?"],
    ]);
    expect(store.getState()).toMatchObject({ draft: "", error: null });
    store.close();
    expect(followed.at(-1)).toEqual([null, undefined]);
  });
});

const chat = (id: string, patch: Partial<ChatConversation> = {}): ChatConversation => ({
  ...source,
  id,
  canonicalSessionId: id,
  name: id,
  ...patch,
});
const ana = chat("cloud:conversation:acct_ana:person", {
  name: "Ana",
  type: "person",
  directness: "Person chat",
  participants: ["Me", "Ana"],
  desktopRuntimeBacked: false,
});

describe("the chats Ask Agent can show", () => {
  const chats = [
    chat("s-old", { updatedAtMs: 1 }),
    chat("s-new", { updatedAtMs: 9 }),
    chat("s-fork", { updatedAtMs: 5, forkedFromSessionId: "s-old" }),
    chat("draft:local-chat"),
    chat("session:group:g", { type: "group" }),
    chat("shared", {
      canonicalParticipants: [
        { id: "human:me", kind: "human" },
        { id: "human:acct_bob", kind: "human" },
      ],
    }),
    chat("mine", {
      updatedAtMs: 3,
      canonicalParticipants: [
        { id: "human:me", kind: "human" },
        { id: "agent:x", kind: "agent" },
      ],
    }),
    chat("archived", { archived: true }),
    chat("cloud:conversation:me:agent", {
      updatedAtMs: 2,
      desktopRuntimeBacked: false,
      participantSpaceId: "acct_ana",
    }),
    ana,
  ];

  it("are the own agent's private chats, forks under their parents", () => {
    expect(askAgentCandidates(chats, "human:me").map((c) => [c.conversation.id, c.depth])).toEqual([
      ["s-new", 0],
      ["mine", 0],
      ["cloud:conversation:me:agent", 0],
      ["s-old", 0],
      ["s-fork", 1],
    ]);
  });

  it.each([
    ["a person chat takes the private chat of the same peer", ana, "cloud:conversation:me:agent"],
    [
      "a person chat without one takes the first",
      chat("cloud:conversation:acct_zoe:person", { type: "person" }),
      "s-new",
    ],
    ["a group takes the first", chat("session:group:g", { type: "group" }), "s-new"],
  ])("%s", (_name, page, suggested) => {
    expect(suggestedSideChat(page, askAgentCandidates(chats, "human:me"))?.id).toBe(suggested);
  });
});

describe("opening and switching the side chat", () => {
  const setup = (conversations: ChatConversation[], options: SideChatOptions = {}) => {
    const calls: Array<[string, unknown]> = [];
    const sent: Array<[string, string]> = [];
    const store = new SideChatStore(
      async <T>(name: string, args?: Record<string, unknown>) => {
        calls.push([name, args]);
        if (name === "desktop_chat_new_session") return { activeSessionId: "side-new" } as T;
        if (name === "desktop_chat_session_detail")
          return { id: String(args?.sessionId), title: `Title of ${String(args?.sessionId)}`, messages: [] } as T;
        return null as T;
      },
      () => () => {},
      () => "Tamsu",
      null,
      {
        conversations: () => conversations,
        viewerId: () => "human:me",
        sendCloud: async (id, text) => void sent.push([id, text]),
        ...options,
      },
    );
    return { store, calls, sent };
  };

  it("opens the suggestion with the prompt as its draft instead of making a new chat, keeps drafts per chat when switching", async () => {
    const h = setup([
      chat("s-a", { name: "Plans", updatedAtMs: 2 }),
      chat("s-b", { name: "Notes", updatedAtMs: 1 }),
      ana,
    ]);
    await h.store.open(ana, "what did Ana propose?");
    expect(h.store.getState()).toMatchObject({
      sessionId: "s-a",
      name: "Title of s-a",
      draft: "what did Ana propose?",
      runtime: true,
      creating: false,
      sourceId: ana.id,
    });
    expect(h.calls.map(([name]) => name)).toEqual(["desktop_chat_session_detail"]);
    expect(h.store.getState()?.reference.text).toContain("Session: Ana");
    h.store.switchTo("s-b");
    expect(h.store.getState()).toMatchObject({ sessionId: "s-b", draft: "" });
    h.store.setDraft("for notes");
    h.store.switchTo("s-a");
    expect(h.store.getState()?.draft).toBe("what did Ana propose?");
    // The page's own chat is not taken, nor an unknown one.
    h.store.switchTo(ana.id);
    h.store.switchTo("nope");
    expect(h.store.getState()?.sessionId).toBe("s-a");
    h.store.switchTo("s-b");
    expect(h.store.getState()?.draft).toBe("for notes");
    await h.store.newChat();
    expect(h.store.getState()).toMatchObject({ sessionId: "side-new", draft: "" });
    // It stays while its page does, and closes when the page shows another conversation.
    h.store.closeUnless(ana.id);
    expect(h.store.getState()?.sessionId).toBe("side-new");
    h.store.closeUnless("s-a");
    expect(h.store.getState()).toBeNull();
    expect(h.calls.filter(([name]) => name === "desktop_chat_new_session")).toEqual([
      ["desktop_chat_new_session", { independent: true, sourceSessionId: null }],
    ]);
  });

  it("from an agent page, or with no private chat yet, makes a new one", async () => {
    const h = setup([source, chat("s-a")]);
    await h.store.open(source, "hi");
    expect(h.store.getState()).toMatchObject({ sessionId: "side-new", draft: "hi" });
    const empty = setup([ana]);
    await empty.store.open(ana);
    expect(empty.store.getState()?.sessionId).toBe("side-new");
  });

  it("a cloud agent chat is sent through its conversation, and a failed history read offers a retry", async () => {
    const cloudChat = chat("cloud:conversation:me:agent", {
      desktopRuntimeBacked: false,
      participantSpaceId: "acct_ana",
    });
    const h = setup([cloudChat, ana]);
    await h.store.open(ana, "  ask this  ");
    expect(h.store.getState()).toMatchObject({ sessionId: cloudChat.id, runtime: false });
    expect(h.calls).toEqual([]);
    await h.store.send();
    expect(h.sent).toEqual([[cloudChat.id, "ask this"]]);
    expect(h.store.getState()?.draft).toBe("");

    let fail = true;
    const failing = new SideChatStore(
      async <T>(name: string) => {
        if (name === "desktop_chat_session_detail" && fail) throw new Error("gone");
        return { id: "s-a", title: "Plans", messages: [] } as T;
      },
      () => () => {},
      () => "Tamsu",
      null,
      { conversations: () => [chat("s-a"), ana], viewerId: () => "human:me" },
    );
    await failing.open(ana);
    await Promise.resolve();
    expect(failing.getState()?.error).toBe(HISTORY_FAILED);
    fail = false;
    failing.retryHistory();
    await new Promise((r) => setTimeout(r, 0));
    expect(failing.getState()).toMatchObject({ error: null, name: "Plans" });
  });

  it("without provider access opens the authentication instead", async () => {
    let opened = 0;
    const h = setup([chat("s-a"), ana], { providerAccess: () => false, openAuthentication: () => void (opened += 1) });
    await h.store.open(ana, "x");
    expect([h.store.getState(), opened, h.calls]).toEqual([null, 1, []]);
  });
});

describe("the members a thread's composer offers", () => {
  const members = [
    { accountId: "acct_me", name: "Me", kind: "human" as const, handle: "me" },
    { accountId: "acct_ana", name: "Ana", kind: "human" as const, handle: "ana" },
    { accountId: "acct_ana", name: "Ana's Tamsu", kind: "agent" as const, handle: "anastamsu" },
    { accountId: "acct_bob", name: "Bob", kind: "human" as const, handle: "bob" },
  ];
  it.each([
    ["no token", "hello", null],
    ["a bare @", "ask @", ["ana", "anastamsu", "bob"]],
    ["a typed prefix", "ask @an", ["ana", "anastamsu"]],
    ["an address inside a word", "mail me@an", null],
    ["the viewer", "@me", []],
  ])("%s", (_name, draft, handles) => {
    expect(memberChoices(draft, members, "acct_me")?.map((m) => m.handle) ?? null).toEqual(handles);
  });
});

describe("the split beside the conversation", () => {
  it.each([
    ["the first share", 0.5, 0, 0.5],
    ["too narrow a side chat", 0.1, 0, 0.32],
    ["too wide a one", 0.9, 0, 0.68],
    ["a narrow window keeps 280 px for the conversation", 0.67, 800, 0.65],
    ["and for the side chat", 0.33, 800, 0.35],
    ["an unreadable value", Number.NaN, 0, 0.5],
  ])("%s", (_name, ratio, width, expected) => {
    expect(splitRatio(ratio, width)).toBe(expected);
  });

  it("a side chat dropped on a half goes there; the store keeps its side and share", () => {
    expect([dropSide(100, { left: 0, width: 1000 }), dropSide(600, { left: 0, width: 1000 })]).toEqual([
      "left",
      "right",
    ]);
    const store = new SideChatStore(
      async <T>() => null as T,
      () => () => {},
      () => "Tamsu",
    );
    let changes = 0;
    store.subscribe(() => (changes += 1));
    store.setRatio(0.99);
    store.moveTo("right");
    store.moveTo("right");
    expect([store.getLayout(), changes]).toEqual([{ side: "right", ratio: 0.68 }, 2]);
  });
});
