// A direct message whose post fails, through the workspace, the chats' source
// and the chat sync on the fake cloud: a failure the outbox sends again (a 503,
// whether or not the cloud stored the message first, or a reply lost on the
// way) leaves the message sending and the composer empty, and the cloud ends
// with it once; a refusal leaves it failed with the reason and Retry, and the
// composer empty too; a resend the cloud refuses turns a sending row failed.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ChatSyncEngine, onSendSettled } from "../../src/sync/engine";
import { DirectChatsSource } from "../../src/directChats/directChatsSource";
import { conversationKey } from "../../src/chats/keys";
import { ConversationSources } from "../../src/window/conversationSources";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";
import type { ChatConversation } from "../../src/chats/conversation";
import { fakeCloudForBlock, signedUp } from "../support/fakeCloud";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

const cloud = fakeCloudForBlock();
let desktop: FakeDesktop;
beforeEach(() => {
  desktop = installFakeDesktop();
});
afterEach(() => desktop.uninstall());
const post = (path: string, body?: unknown) =>
  fetch(cloud.origin() + path, { method: "POST", body: body === undefined ? undefined : JSON.stringify(body) });

const chatState = async <T>(name: string): Promise<T> =>
  (name === "desktop_chat_state"
    ? {
        activeSessionId: "draft:local-chat",
        sessions: [],
        activeSession: { id: "draft:local-chat", draft: true },
        localAgent: { label: "Tamsu" },
      }
    : null) as T;

async function workspaceOver(sources: ConversationSources, shown: string) {
  const store = new WorkspaceStore({
    sources,
    invoke: chatState,
    watchTurn: () => () => {},
    inDesktopShell: true,
    store: null,
  });
  await store.load();
  await store.select(shown);
  return store;
}

async function adaWritesToBob() {
  const bob = await signedUp(cloud.origin(), "bob@example.test");
  const ada = await signedUp(cloud.origin(), "ada@example.test");
  const engine = new ChatSyncEngine(ada.client);
  const source = new DirectChatsSource({
    account: { accountId: ada.accountId, displayName: "Ada", primaryEmail: null, defaultAgentName: null },
    send: (peer, body, sessionId, _attachments, _voice, clientMessageId) =>
      engine.sendMessage(ada.token, peer, body, {
        accountId: ada.accountId,
        ...(sessionId ? { sessionId } : {}),
        ...(clientMessageId ? { clientMessageId } : {}),
      }),
    onSendSettled: (listener) => onSendSettled((s) => s.accountId === ada.accountId && listener(s)),
  });
  source.setContacts([
    {
      accountId: bob.accountId,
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
  const sources = new ConversationSources();
  const unregister = sources.register("direct-chats", source);
  const chat = conversationKey(bob.accountId, "person");
  const store = await workspaceOver(sources, chat);
  // The first message opens the chat in the cloud.
  await store.send("hello");
  const composer = { taken: 0, lost: 0 };
  const send = (text: string) =>
    store.send(text, [], [], null, { onTaken: () => (composer.taken += 1), onLost: () => (composer.lost += 1) });
  const rows = () => store.getSnapshot().shown!.messages.map((r) => [r.text, r.statusChips?.[0], r.detail ?? null]);
  // The drain of the next sync run, whose page brings what it sent.
  const drain = async () => source.messages.upsert(await engine.drainOutbox(ada.token, ada.accountId));
  const heldInCloud = async (text: string) =>
    (
      (await (await fetch(`${cloud.origin()}/__fake/state`)).json()).messages as Array<{
        content: { blocks: Array<{ text: string }> };
      }>
    ).filter((m) => m.content.blocks.some((b) => b.text === text)).length;
  const dispose = () => {
    store.dispose();
    unregister();
    source.dispose();
  };
  return { ada, bob, store, source, send, rows, drain, heldInCloud, composer, dispose, chat };
}

const onThePost = (fault: Record<string, unknown>) =>
  post("/__fake/script", { method: "POST", path: "/v2/chat/conversations/", prefix: true, ...fault });
const unavailable = { status: 503, body: { errorCode: "server_error", message: "Unavailable." } };
const refused = { status: 400, body: { errorCode: "invalid_request", message: "The message was refused." } };

describe("a direct message whose post fails", () => {
  it.each([
    ["a 503 before the cloud stored it", unavailable],
    ["a 503 after the cloud stored it", { ...unavailable, after: true }],
    ["a reply lost after the cloud stored it", { drop: true, after: true }],
  ])(
    "stays sending after %s, the composer empty, and the outbox's resend leaves it in the cloud once",
    async (_c, fault) => {
      const chat = await adaWritesToBob();
      try {
        await onThePost(fault);
        await chat.send("lunch at one?");
        expect(chat.store.getSnapshot().error).toBeNull();
        expect(chat.composer).toEqual({ taken: 1, lost: 0 });
        expect(chat.rows().at(-1)).toEqual(["lunch at one?", "sending", null]);
        expect(desktop.outbox.size).toBe(1);
        // Due again after its back-off; the next sync run's drain posts it under the same client id.
        for (const op of desktop.outbox.values()) op.status = "pending";
        await chat.drain();
        expect(await chat.heldInCloud("lunch at one?")).toBe(1);
        expect(chat.rows().filter((r) => r[0] === "lunch at one?")).toEqual([["lunch at one?", "delivered", null]]);
        expect(desktop.outbox.size).toBe(0);
      } finally {
        chat.dispose();
      }
    },
  );

  it("shows a refusal failed with the reason and Retry, leaves the composer empty, and Retry sends it once", async () => {
    const chat = await adaWritesToBob();
    try {
      await onThePost(refused);
      await chat.send("lunch at two?");
      expect(chat.store.getSnapshot().error).toBe("The message was refused.");
      expect(chat.store.takeKeptFailure()).toBe(true);
      expect(chat.composer).toEqual({ taken: 1, lost: 0 });
      const failed = chat.store.getSnapshot().shown!.messages.at(-1)!;
      expect([failed.text, failed.statusChips?.[0], failed.detail]).toEqual([
        "lunch at two?",
        "failed",
        "The message was refused.",
      ]);
      await chat.store.retry(failed);
      expect(await chat.heldInCloud("lunch at two?")).toBe(1);
      expect(chat.rows().at(-1)).toEqual(["lunch at two?", "delivered", null]);
    } finally {
      chat.dispose();
    }
  });

  it("turns failed when the outbox's resend is refused for good", async () => {
    const chat = await adaWritesToBob();
    try {
      await onThePost(unavailable);
      await chat.send("dinner?");
      expect(chat.rows().at(-1)).toEqual(["dinner?", "sending", null]);
      await onThePost(refused);
      for (const op of desktop.outbox.values()) op.status = "pending";
      await chat.drain();
      expect(chat.rows().at(-1)).toEqual(["dinner?", "failed", "The message was refused."]);
      expect(await chat.heldInCloud("dinner?")).toBe(0);
    } finally {
      chat.dispose();
    }
  });

  it("comes back to the composer when nothing kept it", async () => {
    // A source that shows no row of the message it failed to send.
    const plain: ChatConversation = {
      id: "plain:1",
      name: "Plain",
      subtitle: "",
      type: "person",
      directness: "Person chat",
      participants: ["Me", "Plain"],
      messages: [],
      unread: 0,
      updatedAtMs: 0,
      updatedAtLabel: "",
    };
    const sources = new ConversationSources();
    const unregister = sources.register("plain", {
      conversations: () => [plain],
      subscribe: () => () => {},
      send: async () => {
        throw new Error("Chat is still loading. Try again in a moment.");
      },
      owns: (id) => id === "plain:1",
    });
    const store = await workspaceOver(sources, "plain:1");
    const composer = { taken: 0, lost: 0 };
    await store.send("later", [], [], null, {
      onTaken: () => (composer.taken += 1),
      onLost: () => (composer.lost += 1),
    });
    expect(composer).toEqual({ taken: 1, lost: 1 });
    expect(store.getSnapshot().error).toBe("Chat is still loading. Try again in a moment.");
    store.dispose();
    unregister();
  });
});
