import { describe, expect, it } from "vitest";
import { INVALID_NEW_CHAT, SideChatStore, THREAD_SEND_FAILED } from "../../src/messageActions/SideChat";
import type { ChatConversation } from "../../src/workspace/conversation";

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
  ])("refuses %s as the new private chat", async (_name, answer, error) => {
    const store = new SideChatStore(async <T>() => answer as T, () => () => {}, () => "Tamsu");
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
      getSnapshot: () => ({ sessionId: "sub_1", thread: null, error: null, localTurn: null, stopping: false, stopError: null }),
    };
    const store = new SideChatStore(async <T>() => null as T, () => () => {}, () => "Tamsu", {
      follower: follower as never,
      accountId: () => "acct_me",
      uuid: () => `id${(ids += 1)}`,
      send: async (_id, body) => {
        sent.push(body);
        if (fail) throw new Error("offline");
      },
    });
    store.openThread(source, { sessionId: "sub_1", title: "Research" });
    expect(followed).toEqual([["sub_1", true]]);
    store.setDraft("  status? ");
    await store.sendThread();
    expect(store.getState()).toMatchObject({ draft: "  status? ", error: THREAD_SEND_FAILED, name: "Research", mode: "thread" });
    await store.sendThread();
    fail = false;
    store.setDraft("status now?");
    await store.sendThread();
    expect(sent.map((b) => [b.clientMessageId, b.text])).toEqual([["id1", "status?"], ["id1", "status?"], ["id2", "status now?"]]);
    expect(store.getState()).toMatchObject({ draft: "", error: null });
    store.close();
    expect(followed.at(-1)).toEqual([null, undefined]);
  });
});
