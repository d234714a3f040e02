import { describe, expect, it } from "vitest";
import { INVALID_NEW_CHAT, SideChatStore } from "../../src/messageActions/SideChat";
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
