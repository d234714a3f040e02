import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";
import { ConversationSources } from "../../src/window/conversationSources";
import { encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { decodeDirectEnvelope, encodeAgentCancel, encodeDirectEnvelope } from "../../src/envelopes/direct";
import { DirectChatsSource } from "../../src/directChats/directChatsSource";
import { conversationKey, systemAgentSessionId } from "../../src/chats/keys";
import {
  answerTurn,
  backgroundSessionTurn,
  deliveryChip,
  stalePlaceholders,
  unreadByParentSession,
  unreadMentions,
  workspaceConversation,
} from "../../src/directChats/workspaceConversation";
import { backgroundSessions } from "../../src/activity/taskProjection";
import type { CloudConversation, MessageRow } from "../../src/directChats/conversation";
import type { InterfaceEvent } from "../../src/sync/engine";
import type { LocalMessage } from "../../src/sync/wire";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";
import type { WorkspacePorts } from "../../src/workspace/workspacePorts";
import type { DesktopChatState } from "../../src/chats/chatState";
import { routedToCloudAgent, routingTarget } from "../../src/workspace/ComposerModelBar";
import type { ChatConversation } from "../../src/chats/conversation";

const ME = "acct_me";
const BOB = "acct_bob";
const NOW = Date.parse("2026-05-01T12:00:00Z");
const iso = (agoMs: number) => new Date(NOW - agoMs).toISOString();
let seq = 0;
const msg = (body: string, over: Partial<LocalMessage> = {}): LocalMessage => ({
  messageId: `m${++seq}`,
  fromAccountId: ME,
  toAccountId: BOB,
  body,
  createdAt: iso(60000 - seq * 10),
  deliveredAt: iso(0),
  readAt: null,
  direction: "outgoing",
  sessionId: `session:direct-person:${BOB}:${ME}`,
  attachments: [],
  voiceMessage: null,
  planCard: null,
  conversationId: "c1",
  conversationSequence: seq,
  clientMessageId: null,
  messageKind: "text",
  canonicalHistoryLocalMessageId: null,
  version: 1,
  editedAt: null,
  deletedAt: null,
  reactions: [],
  ...over,
});
const upsert = (m: LocalMessage): InterfaceEvent => ({
  eventId: `e-${m.messageId}`,
  eventType: "message.upsert",
  peerAccountId: BOB,
  messageId: m.messageId,
  occurredAt: m.createdAt,
  payload: { message: m as never },
});
const contacts = [
  {
    accountId: BOB,
    tamsuId: null,
    displayName: "Bob",
    avatarUrl: "https://cdn.test/bob.png",
    nodeId: null,
    createdAt: null,
    kind: "person" as const,
    cloudAgentId: null,
    supportTicketEnabled: false,
  },
];

// Ada's direct chats at NOW, whose ports the test replaces where it looks.
const adaChats = (over: Partial<ConstructorParameters<typeof DirectChatsSource>[0]> = {}) =>
  new DirectChatsSource({
    account: { accountId: ME, displayName: "Ada", primaryEmail: null, defaultAgentName: null },
    now: () => NOW,
    send: async () => msg(""),
    ...over,
  });

function source(sent: Array<{ peer: string; text: string; session: string | null }> = []) {
  const s = adaChats({
    send: async (peer, text, session) => {
      sent.push({ peer, text, session });
      return msg(text);
    },
  });
  s.setContacts(contacts);
  return s;
}

const person = conversationKey(BOB, "person");
const sources = new ConversationSources();
let unregister: (() => void) | null = null;

// The workspace of the desktop at NOW over the conversation sources, with no storage and no turn followed.
const workspaceOf = (ports: Pick<WorkspacePorts, "invoke"> & Partial<WorkspacePorts>) =>
  new WorkspaceStore({
    sources,
    watchTurn: () => () => {},
    inDesktopShell: true,
    store: null,
    now: () => NOW,
    ...ports,
  });
afterEach(() => {
  unregister?.();
  unregister = null;
});

describe("direct cloud chats in the workspace", () => {
  it("shows a plan card the contact sent as its own row before the text, and drops a block that names no event", () => {
    const s = source();
    const card = {
      type: "plan_card",
      eventId: "ev1",
      revision: 1,
      title: "Dinner",
      state: "polling",
      options: [],
      participants: [],
      managerIds: [],
    };
    s.messages.applyEvents([
      upsert(msg("Dinner?", { fromAccountId: BOB, toAccountId: ME, direction: "incoming", planCard: card })),
      upsert(
        msg("", {
          fromAccountId: BOB,
          toAccountId: ME,
          direction: "incoming",
          planCard: { type: "plan_card", title: "No event" },
        }),
      ),
    ]);
    const [chat] = s.conversations("");
    expect(chat.messages.filter((r) => r.role === "person").map((r) => [r.text, r.planCard?.eventId ?? null])).toEqual([
      ["", "ev1"],
      ["Dinner?", null],
      ["", null],
    ]);
  });

  it("builds the person chat from the sync's events, with read and delivered chips and the peer's rows", () => {
    const s = source();
    const mine = msg("hello Bob", { readAt: iso(1000) });
    const theirs = msg("hi Ada", { fromAccountId: BOB, toAccountId: ME, direction: "incoming" });
    const later = msg("how are you?");
    expect(s.messages.applyEvents([upsert(mine), upsert(theirs), upsert(later)])).toBe(true);
    const [chat] = s.conversations("");
    expect(chat).toMatchObject({
      id: person,
      name: "Bob",
      type: "person",
      directness: "Person chat",
      unread: 1,
      subtitle: "how are you?",
      canonicalSessionId: `session:direct-person:${BOB}:${ME}`,
    });
    expect(chat.messages.map((r) => [r.role, r.sender, r.text, r.statusChips ?? null, r.showSenderMeta])).toEqual([
      ["user", "Me", "hello Bob", ["read"], false],
      ["person", "Bob", "hi Ada", null, false],
      ["user", "Me", "how are you?", ["delivered"], false],
    ]);
    // Bob, the contact, is the reader of what he read, with his picture.
    expect(
      chat.messages.map((r) => r.readReceiptSummary?.participants.map((p) => [p.id, p.name, p.avatar]) ?? null),
    ).toEqual([[[`human:${BOB}`, "Bob", "https://cdn.test/bob.png"]], null, null]);
    // The same input gives the same objects; a removed message leaves the chat.
    expect(s.conversations("")[0]).toBe(chat);
    s.messages.applyEvents([{ ...upsert(later), eventType: "message.deleted" }]);
    expect(s.conversations("")[0].messages).toHaveLength(2);
  });

  it("marks the shown chat read once per newest received message", async () => {
    const marked: string[] = [];
    const s = adaChats({
      markRead: async (peer) => void marked.push(peer),
    });
    s.setContacts(contacts);
    s.messages.applyEvents([upsert(msg("from Bob", { fromAccountId: BOB, toAccountId: ME, direction: "incoming" }))]);
    s.conversations("");
    expect(marked).toEqual([]);
    s.conversations(person);
    s.conversations(person);
    expect(marked).toEqual([BOB]);
    s.messages.applyEvents([upsert(msg("again", { fromAccountId: BOB, toAccountId: ME, direction: "incoming" }))]);
    s.conversations(person);
    expect(marked).toEqual([BOB, BOB]);
  });

  it("lists a contact without messages only while it is open, and sends through the sync into the same chat", async () => {
    const sent: Array<{ peer: string; text: string; session: string | null }> = [];
    const s = source(sent);
    expect(s.conversations("")).toEqual([]);
    expect(s.conversations(person).map((c) => [c.id, c.subtitle, c.updatedAtMs])).toEqual([[person, "Person chat", 0]]);
    await s.send(person, "  first words ");
    expect(sent).toEqual([
      { peer: BOB, text: "first words", session: `session:direct-person:${[ME, BOB].sort().join(":")}` },
    ]);
    expect(s.conversations("")[0].messages.map((r) => r.text)).toEqual(["first words"]);
  });

  it("a message in a system agent's chat names that agent, so it stays in that chat and not in a person chat beside it", async () => {
    const HELP = "acct_help";
    const sent: Array<{ peer: string; text: string; session: string | null }> = [];
    const s = adaChats({
      send: async (peer, text, session) => {
        sent.push({ peer, text, session });
        return msg(text, { toAccountId: HELP, sessionId: session ?? "" });
      },
    });
    s.setContacts([
      {
        accountId: HELP,
        tamsuId: null,
        displayName: "Help",
        avatarUrl: null,
        nodeId: null,
        createdAt: null,
        kind: "system_agent" as const,
        cloudAgentId: "cloud_agent_help",
        supportTicketEnabled: false,
      },
    ]);
    const chat = conversationKey(HELP, "agent", systemAgentSessionId(HELP, "cloud_agent_help"));
    expect(s.owns(chat)).toBe(true);
    expect(s.owns("session:local:1")).toBe(false);
    await s.send(chat, "how do I export?");
    expect(sent[0].session).toBe(systemAgentSessionId(HELP, "cloud_agent_help"));
    expect(decodeDirectEnvelope(sent[0].text)).toMatchObject({
      text: "how do I export?",
      targetCloudAgentId: "cloud_agent_help",
    });
    // The one chat holds it (then waits for the agent's answer).
    expect(s.conversations(chat).map((c) => [c.id, c.messages[0]?.text])).toEqual([[chat, "how do I export?"]]);
  });

  it("shows the workspace a source's chats and hands their messages to it", async () => {
    const sent: Array<{ peer: string; text: string; session: string | null }> = [];
    const s = source(sent);
    s.messages.applyEvents([upsert(msg("earlier"))]);
    unregister = sources.register("direct-chats", s);
    const invoke = async <T>(name: string): Promise<T> =>
      (name === "desktop_chat_state"
        ? {
            activeSessionId: "draft:local-chat",
            sessions: [],
            activeSession: { id: "draft:local-chat", draft: true },
            localAgent: { label: "Tamsu" },
          }
        : null) as T;
    const store = workspaceOf({
      invoke,
    });
    await store.load();
    expect(store.getSnapshot().conversations.map((c) => c.id)).toContain(person);
    await store.select(person);
    expect(store.getSnapshot().shown?.id).toBe(person);
    await store.send("over the cloud");
    expect(sent.map((x) => x.text)).toEqual(["over the cloud"]);
    // A quote goes as an envelope carrying its action.
    const action = {
      schemaVersion: 1 as const,
      kind: "quote" as const,
      source: {
        sourceSessionId: "s",
        sourceMessageId: "m1",
        senderLabel: "Me",
        sourceMessageKind: "text",
        textPreview: "earlier",
        attachmentCount: 0,
        createdAtMs: null,
        timeLabel: null,
        mentions: [],
      },
    };
    await store.send(" quoting ", [], [], null, { messageAction: action });
    const envelope = decodeDirectEnvelope(sent[1].text);
    expect([envelope?.text, envelope?.messageAction?.kind, envelope?.messageAction?.source.sourceMessageId]).toEqual([
      "quoting",
      "quote",
      "m1",
    ]);
    expect(store.getSnapshot().shown?.messages.map((r) => r.text)).toEqual(["earlier", "over the cloud", "quoting"]);
    store.dispose();
  });

  it("turns an own-agent request and its answers into turns, and a cancelled request into a stopped row", () => {
    const s = source();
    const request = msg(
      encodeDirectEnvelope({
        text: "@tamsu plan my day",
        targetCloudAgentId: `cloud-agent:${ME}`,
        targetCloudAgentOwnerAccountId: ME,
      } as never),
      {
        toAccountId: ME,
        sessionId: "session:plan",
      },
    );
    const reply = msg(
      encodeAgentResponse({ requestId: request.messageId, text: "Here is your plan", deliveryState: "complete" }),
      { toAccountId: ME, sessionId: "session:plan" },
    );
    const other = msg(
      encodeDirectEnvelope({
        text: "@tamsu stop this",
        targetCloudAgentId: `cloud-agent:${ME}`,
        targetCloudAgentOwnerAccountId: ME,
      } as never),
      { toAccountId: ME, sessionId: "session:stop" },
    );
    const cancel = msg(encodeAgentCancel(other.messageId), { toAccountId: ME, sessionId: "session:stop" });
    s.messages.upsert([request, reply, other, cancel]);
    const chats = s.conversations("");
    const plan = chats.find((c) => c.canonicalSessionId === "session:plan")!;
    expect(plan).toMatchObject({ type: "owned-agent", directness: "Agent chat", name: "@tamsu plan my day" });
    const answerRow = plan.messages.find((r) => r.role === "owned-agent")!;
    expect(answerRow.turn).toMatchObject({
      status: "complete",
      assistantText: "Here is your plan",
      completed: true,
      succeeded: true,
    });
    expect(answerRow.replyToMessageId).toBe(plan.messages[0].id);
    const stopped = chats.find((c) => c.canonicalSessionId === "session:stop")!;
    expect(
      stopped.messages.map((r) => [r.role, r.turn?.message ?? null, r.turn?.assistantText ?? null]),
    ).toContainEqual(["external-agent", "Stopped", "Request stopped"]);
  });

  // A person chat with Bob and an own agent chat, both held by the cloud.
  const heldChats = () => {
    const s = source();
    s.messages.upsert([msg("hello Bob"), msg("plan my week", { toAccountId: ME, sessionId: "session:week" })]);
    const chats = s.conversations("");
    return {
      own: chats.find((c) => c.canonicalSessionId === "session:week")!,
      bob: chats.find((c) => c.type === "person")!,
    };
  };

  it("are held by the cloud: an own agent chat takes its model from its route, a person chat is no agent chat", () => {
    const { own, bob } = heldChats();
    expect([own.desktopRuntimeBacked, bob.desktopRuntimeBacked]).toEqual([false, false]);
    expect([routedToCloudAgent(own), routedToCloudAgent(bob)]).toEqual([true, false]);
  });

  it("carry the routing controls of the own agent: its cloud chats, person chats and groups of the signed-in account", () => {
    const { own, bob } = heldChats();
    const human = (account: string) => ({ id: `human:${account}`, kind: "human", humanId: account });
    const group = {
      id: "group:trip",
      canonicalSessionId: "group:trip",
      type: "group",
      name: "Trip",
      participants: ["Me", "Bob", "Cy"],
      canonicalParticipants: [human(ME), human(BOB), human("acct_cy"), { id: "agent:x", kind: "agent" }],
    } as unknown as ChatConversation;
    const local = {
      id: "session:local",
      type: "owned-agent",
      desktopRuntimeBacked: true,
      participants: [],
    } as unknown as ChatConversation;
    expect(routingTarget(own, ME)).toEqual({
      routeId: conversationKey(ME, "agent", "session:week"),
      conversationKind: "ai",
      peerAccountId: null,
      memberAccountIds: [],
    });
    expect(routingTarget(bob, ME)).toEqual({
      routeId: `session:direct-person:${BOB}:${ME}`,
      conversationKind: "direct",
      peerAccountId: BOB,
      memberAccountIds: [BOB],
    });
    expect(routingTarget(group, ME)).toMatchObject({
      routeId: conversationKey(ME, "agent", "group:trip"),
      conversationKind: "group",
      memberAccountIds: [BOB, "acct_cy"],
    });
    // A chat this desktop runs keeps its own model selector; signed out there are no controls.
    expect([routingTarget(local, ME), routingTarget(bob, null), routingTarget(group, null)]).toEqual([
      null,
      null,
      null,
    ]);
  });

  it("show the user's own route changes in a person chat, not the contact's, and count neither as unread", () => {
    const s = source();
    const line = (text: string) =>
      encodeDirectEnvelope({
        text,
        agentRuntimeRoute: {
          model: "openai/gpt-5",
          authProvider: "openai",
          authChoice: "local-active-oauth",
          thinking: "low",
        },
      });
    s.messages.upsert([
      msg(line("Model: openai/gpt-5 · Thinking effort: Low"), { messageKind: "agent-model-change" }),
      msg(line("Model: openai/gpt-5 · Thinking effort: High"), {
        messageKind: "agent-model-change",
        fromAccountId: BOB,
        toAccountId: ME,
        direction: "incoming",
        deliveredAt: null,
      }),
    ]);
    const bob = s.conversations("").find((c) => c.type === "person")!;
    expect(bob.messages.map((r) => [r.role, r.text])).toEqual([
      ["system", "Model: openai/gpt-5 · Thinking effort: Low"],
    ]);
    expect(bob.unread).toBe(0);
  });
});

describe("sends under way", () => {
  it("show at once as sending, go out one after another, and stay as failed with the reason", async () => {
    const releases: Array<{ ok: (m: LocalMessage) => void; fail: (e: Error) => void }> = [];
    const sent: Array<[string, string | undefined]> = [];
    let ids = 0;
    const s = adaChats({
      uuid: () => `client-${++ids}`,
      send: (_peer, text, _session, _attachments, _voice, clientMessageId) => {
        sent.push([text, clientMessageId]);
        return new Promise<LocalMessage>((ok, fail) => releases.push({ ok, fail }));
      },
    });
    s.setContacts(contacts);
    const first = s.send(person, "first");
    const second = s.send(person, "second");
    const rows = () => s.conversations(person)[0].messages.map((r) => [r.text, r.statusChips?.[0]]);
    expect(rows()).toEqual([
      ["first", "sending"],
      ["second", "sending"],
    ]);
    expect(s.conversations(person)[0]).toMatchObject({ subtitle: "second", updatedAtMs: NOW });
    // The second waits for the first.
    await expect.poll(() => sent.length).toBe(1);
    releases[0].ok(msg("first", { clientMessageId: "client-1" }));
    await first;
    await expect.poll(() => sent.length).toBe(2);
    expect(sent).toEqual([
      ["first", "client-1"],
      ["second", "client-2"],
    ]);
    releases[1].fail(new Error("Cloud is unreachable"));
    await expect(second).rejects.toThrow("Cloud is unreachable");
    expect(rows()).toEqual([
      ["first", "delivered"],
      ["second", "failed"],
    ]);
    expect(s.conversations(person)[0].messages[1].detail).toBe("Cloud is unreachable");
  });
});

describe("retrying a failed send", () => {
  it("goes back to sending and out again under the same client id; an unknown row cannot be retried", async () => {
    const sent: Array<string | undefined> = [];
    let fail = true;
    const s = adaChats({
      uuid: () => "client-1",
      send: async (_peer, text, _session, _attachments, _voice, clientMessageId) => {
        sent.push(clientMessageId);
        if (fail) throw new Error("Cloud is unreachable");
        return msg(text, { clientMessageId });
      },
    });
    s.setContacts(contacts);
    await expect(s.send(person, "lunch?")).rejects.toThrow("Cloud is unreachable");
    const failed = s.conversations(person)[0].messages.at(-1)!;
    expect(failed.statusChips).toEqual(["failed"]);
    fail = false;
    const again = s.retry(person, failed);
    expect(s.conversations(person)[0].messages.at(-1)!.statusChips).toEqual(["sending"]);
    await again;
    expect(sent).toEqual(["client-1", "client-1"]);
    expect(s.conversations(person)[0].messages.map((r) => [r.text, r.statusChips?.[0]])).toEqual([
      ["lunch?", "delivered"],
    ]);
    await expect(s.retry(person, failed)).rejects.toThrow("This message cannot be retried.");
  });
});

describe("a message held while its files go up", () => {
  let desktop: FakeDesktop;
  beforeEach(() => {
    desktop = installFakeDesktop();
  });
  afterEach(() => desktop.uninstall());
  const file = {
    kind: "image" as const,
    name: "map.png",
    localPath: "/att/map.png",
    previewUrl: "data:image/png;base64,AA",
  };
  const uploaded = {
    attachmentId: "att_1",
    name: "map.png",
    kind: "image" as const,
    mimeType: "image/png",
    sizeBytes: 10,
  };
  const window = (sent: Array<[string, readonly unknown[], string | undefined]>) => {
    let ids = 0;
    const s = new DirectChatsSource({
      account: { accountId: ME, displayName: "Ada", primaryEmail: null, defaultAgentName: null },
      now: () => NOW,
      uuid: () => `held-${++ids}`,
      send: async (_peer, text, _session, attachments = [], _voice, clientMessageId) => {
        sent.push([text, attachments, clientMessageId]);
        return msg(text, { clientMessageId: clientMessageId ?? null, attachments: [...attachments] as never });
      },
    });
    s.setContacts(contacts);
    return s;
  };
  const last = (s: DirectChatsSource) => s.conversations(person)[0].messages.at(-1)!;
  // A window started again on the same store, once it has read what the last one kept.
  const restarted = async (sent: Array<[string, readonly unknown[], string | undefined]>, text: string) => {
    const s = window(sent);
    await expect.poll(() => s.conversations(person)[0].messages.some((r) => r.text === text)).toBe(true);
    return s;
  };

  it("is failed with why and Retry after a restart, and Retry sends it with its files uploaded anew, once", async () => {
    const sent: Array<[string, readonly unknown[], string | undefined]> = [];
    const first = window(sent);
    const id = (await first.hold(person, { text: "The map", attachments: [file] }))!;
    expect([last(first).text, last(first).statusChips, last(first).attachments]).toEqual([
      "The map",
      ["sending"],
      [file],
    ]);
    await first.failHeld(person, id, "The attachment was refused.");
    first.dispose();

    const again = await restarted(sent, "The map");
    const failed = last(again);
    expect([failed.text, failed.statusChips, failed.detail, failed.clientMessageId]).toEqual([
      "The map",
      ["failed"],
      "The attachment was refused.",
      id,
    ]);
    // The stored row keeps the file's path, not its preview.
    expect(failed.attachments).toEqual([{ kind: "image", name: "map.png", localPath: "/att/map.png" }]);
    await again.retry(person, failed, [uploaded]);
    expect(sent).toEqual([["The map", [uploaded], id]]);
    expect(again.conversations(person)[0].messages.filter((r) => r.text === "The map")).toHaveLength(1);
    again.dispose();
    // Sent: nothing is left for the next start.
    await expect.poll(() => desktop.unsent.size).toBe(0);
  });

  it("shows failed after a restart when its window ended while the files went up, and goes once its message is in", async () => {
    const sent: Array<[string, readonly unknown[], string | undefined]> = [];
    const first = window(sent);
    const id = (await first.hold(person, { text: "Cut off", attachments: [file] }))!;
    first.dispose();
    const again = await restarted(sent, "Cut off");
    expect([last(again).statusChips, last(again).detail]).toEqual([
      ["failed"],
      "The window closed before this message was sent.",
    ]);
    // Another device of the account sent it meanwhile (its cloud copy carries the same client id).
    again.messages.upsert([msg("Cut off", { clientMessageId: id })]);
    expect(again.conversations(person)[0].messages.filter((r) => r.text === "Cut off")).toHaveLength(1);
    again.dispose();
    await expect.poll(() => desktop.unsent.size).toBe(0);
  });
});

describe("the workspace's retry", () => {
  const chatState = async <T>(name: string): Promise<T> =>
    (name === "desktop_chat_state"
      ? {
          activeSessionId: "draft:local-chat",
          sessions: [],
          activeSession: { id: "draft:local-chat", draft: true },
          localAgent: { label: "Tamsu" },
        }
      : null) as T;

  it("hands a failed cloud message to its chat, says what failed, and refuses what cannot be retried", async () => {
    let fail = true;
    const s = adaChats({
      uuid: () => "client-1",
      send: async (_peer, text, _session, _attachments, _voice, clientMessageId) => {
        if (fail) throw new Error("");
        return msg(text, { clientMessageId });
      },
    });
    s.setContacts(contacts);
    unregister = sources.register("direct-chats", s);
    const store = workspaceOf({
      invoke: chatState,
    });
    await store.load();
    await store.select(person);
    await store.send("lunch?");
    const failed = store.getSnapshot().shown!.messages.at(-1)!;
    expect(failed.statusChips).toEqual(["failed"]);
    // A retry failing without a reason of its own says which retry failed.
    await store.retry(failed);
    expect(store.getSnapshot().error).toBe("Unable to retry message");
    fail = false;
    await store.retry(store.getSnapshot().shown!.messages.at(-1)!);
    expect(store.getSnapshot().error).toBeNull();
    expect(store.getSnapshot().shown!.messages.map((r) => [r.text, r.statusChips?.[0]])).toEqual([
      ["lunch?", "delivered"],
    ]);
    // A picture whose file is gone, and a row without an id.
    await store.retry({ ...failed, attachments: [{ kind: "image", name: "gone.png" }] });
    expect(store.getSnapshot().error).toBe("The original image is no longer available on this device.");
    await store.retry({ ...failed, id: "" });
    expect(store.getSnapshot().error).toBe("This message cannot be retried.");
    store.dispose();
  });

  it("refuses a retry in a chat whose source cannot send again", async () => {
    unregister = sources.register("plain", {
      conversations: () => [],
      subscribe: () => () => {},
      send: async () => {},
      owns: (id) => id === "plain:1",
    });
    const store = workspaceOf({
      invoke: chatState,
    });
    await store.load();
    await store.select("plain:1");
    await store.retry({
      id: "m1",
      role: "user",
      sender: "Me",
      isOwnMessage: true,
      text: "x",
      time: "",
      statusChips: ["failed"],
    });
    expect(store.getSnapshot().error).toBe("Retry is unavailable for this conversation.");
    store.dispose();
  });
});

describe("read marks of the catalogue", () => {
  it("count a received message up to the local profile's mark as read: the marked message's time, else when it last looked", async () => {
    const direct = `session:direct-person:${BOB}:${ME}`;
    const catalog = {
      profile: { id: "p", humanIdentityId: `human:${ME}` },
      identities: [],
      sessions: [],
      participants: [
        {
          sessionId: direct,
          identityId: `human:${ME}`,
          role: "person",
          state: "active",
          lastReadMessageId: "canon-2",
          lastSeenAtMs: null,
        },
        {
          sessionId: direct,
          identityId: `human:${BOB}`,
          role: "person",
          state: "active",
          lastReadMessageId: "canon-9",
          lastSeenAtMs: NOW,
        },
        {
          sessionId: "session:other",
          identityId: `human:${ME}`,
          role: "person",
          state: "active",
          lastReadMessageId: "canon-old",
          lastSeenAtMs: NOW - 5000,
        },
      ],
      summaries: [{ sessionId: direct, latestMessage: { id: "canon-2", createdAtMs: NOW - 30000 } }],
    };
    const invoke = async <T>(name: string): Promise<T> =>
      (name === "desktop_canonical_session_catalog"
        ? catalog
        : name === "desktop_chat_state"
          ? {
              activeSessionId: "draft:local-chat",
              sessions: [],
              activeSession: { id: "draft:local-chat", draft: true },
              localAgent: { label: "Tamsu" },
            }
          : null) as T;
    const store = workspaceOf({
      invoke,
    });
    await store.load();
    const cursors = store.readCursors();
    expect(cursors).toEqual({
      [direct]: { lastReadMessageId: "canon-2", lastReadCreatedAtMs: NOW - 30000 },
      "session:other": { lastReadMessageId: "canon-old", lastReadCreatedAtMs: NOW - 5000 },
    });
    // The same catalogue gives the same object.
    expect(store.readCursors()).toBe(cursors);

    const s = source();
    const incoming = (agoMs: number) =>
      msg("hi", {
        fromAccountId: BOB,
        toAccountId: ME,
        direction: "incoming",
        createdAt: iso(agoMs),
        deliveredAt: iso(agoMs),
        readAt: null,
      });
    s.messages.applyEvents([
      upsert(incoming(40000)),
      upsert(incoming(30000)),
      upsert(incoming(20000)),
      upsert(incoming(10000)),
    ]);
    expect(s.conversations(person)[0].unread).toBe(4);
    s.setReadCursors(cursors);
    expect(s.conversations(person)[0].unread).toBe(2);
    store.dispose();
  });
});

describe("stopping a request that waits for an agent", () => {
  it("shows the cancellation at once, sends it to the peer, and refuses what it cannot stop", async () => {
    let release: (m: LocalMessage) => void = () => {};
    const sent: Array<{ peer: string; text: string; session: string | null }> = [];
    const told: string[] = [];
    let synced = 0;
    const s = adaChats({
      send: (peer, text, session) => {
        sent.push({ peer, text, session });
        return new Promise<LocalMessage>((resolve) => (release = resolve));
      },
      signedIn: async () => "token",
      onCancelSent: (id) => void told.push(id),
      diffSync: async () => void (synced += 1),
    });
    s.setContacts(contacts);
    const ask = msg(
      encodeDirectEnvelope({
        text: "@BobTamsu which train?",
        targetCloudAgentId: `cloud-agent:${BOB}`,
        targetCloudAgentOwnerAccountId: BOB,
      } as never),
    );
    s.messages.upsert([ask]);
    unregister = sources.register("direct-chats", s);
    const waiting = s.conversations("")[0].messages.find((r) => r.turn?.pendingCollaborationAgentRequest)!;
    expect(waiting.turn!.pendingCollaborationAgentRequest).toEqual({
      conversationId: person,
      requestId: ask.messageId,
    });

    const stopping = sources.stopAgentRequest(person, ask.messageId);
    await expect.poll(() => sent.length).toBe(1);
    // Before the cloud answers, the request already reads cancelled and nothing waits any more.
    const before = s.conversations("")[0];
    expect(s.messagesByPeer[BOB].map((m) => m.messageId)).toContain(`local-cloud-agent-cancel:${ask.messageId}:${BOB}`);
    expect(before.messages.find((r) => r.id?.endsWith(ask.messageId))?.statusChips).toEqual(["cancelled"]);
    expect(before.messages.some((r) => r.turn?.pendingCollaborationAgentRequest && !r.turn.completed)).toBe(false);
    release(msg(encodeAgentCancel(ask.messageId)));
    await stopping;
    expect(sent).toEqual([
      {
        peer: BOB,
        text: encodeAgentCancel(ask.messageId),
        session: `session:direct-person:${[ME, BOB].sort().join(":")}`,
      },
    ]);
    expect([told, synced]).toEqual([[ask.messageId], 1]);

    await expect(sources.stopAgentRequest(person, " ")).rejects.toThrow("Unable to stop request");
    await expect(sources.stopAgentRequest("session:nowhere", "r1")).rejects.toThrow(
      "This chat is unavailable. Try again from the chat list.",
    );
    unregister();
    unregister = sources.register("direct-chats", {
      conversations: () => [],
      subscribe: () => () => {},
      send: async () => {},
      owns: () => true,
    });
    await expect(sources.stopAgentRequest(person, "r1")).rejects.toThrow(
      "Chat is still loading. Try again in a moment.",
    );
  });
});

describe("per-session unread counts", () => {
  it("replace each chat's own count while the back end gives them, 0 for a session it does not list", () => {
    const s = source();
    s.messages.upsert([
      msg("Hi Ada", { fromAccountId: BOB, toAccountId: ME, direction: "incoming", deliveredAt: null }),
    ]);
    const unread = () => s.conversations("").find((c) => c.id === person)?.unread;
    expect(unread()).toBe(1);
    s.setUnreadCounts(new Map([[`session:direct-person:${BOB}:${ME}`, 4]]));
    expect(unread()).toBe(4);
    s.setUnreadCounts(new Map([["session:other", 2]]));
    expect(unread()).toBe(0);
    s.setUnreadCounts(null);
    expect(unread()).toBe(1);
  });
});

describe("own-agent chats this device holds", () => {
  it("are not listed again as cloud chats; the others take the canonical titles", () => {
    const s = source();
    const here = msg("plan my day", { toAccountId: ME, sessionId: "session:here" });
    const elsewhere = msg("book the train", { toAccountId: ME, sessionId: "session:elsewhere" });
    s.messages.upsert([here, elsewhere]);
    const agentChats = () =>
      s
        .conversations("")
        .filter((c) => c.type === "owned-agent")
        .map((c) => [c.canonicalSessionId, c.name]);
    expect(agentChats()).toEqual(
      expect.arrayContaining([
        ["session:here", "plan my day"],
        ["session:elsewhere", "book the train"],
      ]),
    );
    s.setOwnSessions(new Set(["session:here"]), { "session:elsewhere": "Train to Porto" });
    expect(agentChats()).toEqual([["session:elsewhere", "Train to Porto"]]);
  });

  it("keep the chat shown when the one open as a cloud chat becomes a session of this desktop", async () => {
    const s = source();
    s.messages.upsert([msg("plan my day", { toAccountId: ME, sessionId: "session:plan" })]);
    unregister = sources.register("direct-chats", s);
    const state = (sessions: Array<{ id: string; title: string }>, active = "draft:local-chat"): DesktopChatState => ({
      activeSessionId: active,
      sessions: sessions.map((x) => ({ ...x, updatedAtMs: NOW, messageCount: 2 })),
      activeSession: active.startsWith("draft:")
        ? { id: active, title: "", draft: true }
        : {
            id: active,
            title: "plan my day",
            messages: [
              { role: "user", text: "plan my day" },
              { role: "assistant", text: "Echo: plan my day" },
            ],
          },
      localAgent: { label: "Tamsu" },
    });
    const asked: unknown[] = [];
    let held: ReturnType<typeof state> = state([]);
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      if (name !== "desktop_chat_state") return null as T;
      asked.push(args?.activeSessionId);
      return (args?.activeSessionId === "session:plan" ? state(held.sessions, "session:plan") : held) as T;
    };
    const store = workspaceOf({
      invoke,
    });
    await store.load();
    const key = conversationKey(ME, "agent", "session:plan");
    await store.select(key);
    expect(store.getSnapshot().shown?.id).toBe(key);
    // A request from another device ran here: the session is now one of this desktop's, and its cloud copy leaves.
    held = state([{ id: "session:plan", title: "plan my day" }]);
    store.applyChatState(held);
    s.setOwnSessions(new Set(["session:plan"]));
    await vi.waitFor(() =>
      expect(store.getSnapshot().shown?.messages.map((r) => r.text || r.turn?.assistantText)).toEqual([
        "plan my day",
        "Echo: plan my day",
      ]),
    );
    expect(store.getSnapshot()).toMatchObject({
      activeConvId: "session:plan",
      shown: { id: "session:plan", name: "plan my day" },
    });
    store.dispose();
  });
});

describe("answer turns and chips", () => {
  const row = (over: Partial<MessageRow>): MessageRow => ({
    id: "a1",
    clientMessageId: null,
    conversationSequence: null,
    direction: "inbound-response",
    sender: null,
    text: "",
    timestampMs: 1,
    requestId: "r1",
    deliveryState: null,
    messageKind: null,
    attachments: [],
    mentions: [],
    messageAction: null,
    localTurn: null,
    ...over,
  });
  it.each([
    [
      "cancelled",
      "",
      { status: "cancelled", message: "Stopped", assistantText: "Request stopped", completed: true, succeeded: false },
    ],
    [
      "failed",
      "",
      { status: "failed", message: "Failed", assistantText: "", error: "Message failed", completed: true },
    ],
    ["no_response", "busy", { status: "failed", error: "busy" }],
    [
      "processing",
      "",
      {
        status: "processing",
        message: "",
        completed: false,
        pendingCollaborationAgentRequest: { conversationId: "conv", requestId: "r1" },
      },
    ],
    [
      "processing",
      "Half an answer",
      { status: "writing", message: "Replying…", assistantText: "Half an answer", completed: false },
    ],
    [
      "complete",
      "Done",
      { status: "complete", message: "Complete", assistantText: "Done", completed: true, succeeded: true },
    ],
  ])("an answer in state %s with text %j", (state, text, expected) => {
    expect(answerTurn(row({ deliveryState: state, text }), "conv", null)).toMatchObject({
      id: "collaboration-live-turn:conv:a1",
      ...expected,
    });
  });

  it("an answer that lists the background sessions it started shows them as its operator tools", () => {
    const listed = row({
      id: "a9",
      deliveryState: "complete",
      text: "Started it.",
      timestampMs: 5000,
      backgroundSessions: [{ sessionId: "sub-1", title: "Tidy the notes", summary: "notes" }, { title: "no id" }],
    });
    const turn = answerTurn(listed, "conv", null);
    expect(turn.id).toBe("cloud-agent-background:a9");
    expect(turn.tools).toEqual([
      {
        id: "background-session:sub-1",
        name: "task_operator",
        status: "completed",
        arguments: JSON.stringify({ taskTitle: "Tidy the notes", summary: "notes" }),
        liveOutput: "",
        resultText: 'Background session: {"sessionId":"sub-1","title":"Tidy the notes","summary":"notes"}',
        detail: "notes",
        isError: false,
        toolLayer: "operator",
      },
    ]);
    expect(backgroundSessions(turn)).toEqual([{ sessionId: "sub-1", title: "Tidy the notes", status: "" }]);
    expect(
      backgroundSessionTurn(row({ deliveryState: "processing", backgroundSessions: [{ sessionId: "s" }] }), null, 9),
    ).toMatchObject({ status: "processing", completed: false, sessionId: "cloud-agent:r1", completedAtMs: null });
    // The answering device's execution snapshot wins over the list.
    expect(
      answerTurn(
        {
          ...listed,
          execution: {
            phase: "complete",
            summary: "",
            steps: [],
            tools: [],
            startedAtMs: 1,
            updatedAtMs: 2,
            completed: true,
          },
        },
        "conv",
        null,
      ).id,
    ).toBe("cloud-agent-execution:r1");
  });

  it.each([
    [null, false, "sent"],
    ["delivered", false, "delivered"],
    ["read", false, "read"],
    ["delivered", true, "read"],
    ["handed_off_mailbox", false, "read"],
    ["failed", true, "failed"],
  ])("a message in state %s while an answer is active: %s gives %s", (state, active, chip) => {
    expect(deliveryChip(state, active)).toBe(chip);
  });
});

describe("stale placeholders and unread mentions", () => {
  const row = (id: string, over: Partial<MessageRow>): MessageRow => ({
    id,
    clientMessageId: null,
    conversationSequence: null,
    direction: "inbound",
    sender: null,
    text: "text",
    timestampMs: NOW - 1000,
    requestId: null,
    deliveryState: null,
    messageKind: null,
    attachments: [],
    mentions: [],
    messageAction: null,
    localTurn: null,
    ...over,
  });
  const placeholder = (id: string, over: Partial<MessageRow> = {}) =>
    row(id, {
      direction: "inbound-response",
      text: "Processing…",
      deliveryState: "processing",
      requestId: "r1",
      ...over,
    });

  it.each([
    ["a fresh placeholder of a carried request", [row("q", { requestId: "r1" }), placeholder("p")], []],
    [
      "a placeholder 600 s old",
      [row("q", { requestId: "r1" }), placeholder("p", { timestampMs: NOW - 600000 })],
      ["p"],
    ],
    [
      "a placeholder followed by a real answer to its request",
      [
        row("q", { requestId: "r1" }),
        placeholder("p"),
        row("a", { direction: "inbound-response", text: "Here", deliveryState: "complete", requestId: "r1" }),
      ],
      ["p"],
    ],
    [
      "a placeholder of a request nobody carries, followed by a message",
      [placeholder("p", { requestId: "gone" }), row("later", {})],
      ["p"],
    ],
    [
      "a placeholder of a carried request, followed by a message",
      [row("q", { requestId: "r1" }), placeholder("p"), row("later", {})],
      [],
    ],
    [
      "a processing answer with text",
      [row("q", { requestId: "r1" }), placeholder("p", { text: "Half of it" }), row("later", {})],
      [],
    ],
  ])("%s", (_, rows, expected) => {
    expect([...stalePlaceholders(rows as MessageRow[], NOW)]).toEqual(expected);
  });

  it("counts the unread received rows that mention the user, and none without unread rows", () => {
    const conversation = (unreadCount: number, messages: MessageRow[]) =>
      ({
        id: "k",
        kind: "person",
        peerAccountId: BOB,
        userAccountId: ME,
        ownAgentChat: false,
        systemContact: false,
        peerName: "Bob",
        peerAgentName: "Tamsu",
        userName: "Ada",
        ownAgentName: "Ada's Tamsu",
        canonicalSessionId: "session:s",
        title: "Bob",
        subtitle: "",
        updatedAtMs: NOW,
        unreadCount,
        awaitingReply: false,
        outreach: null,
        messages,
      }) as CloudConversation;
    const toMe = { targetKind: "person", targetIdentityId: `human:${ME}`, label: "Ada" };
    const all = { targetKind: "all", targetIdentityId: "group:session:s", label: "all" };
    const rows = [
      row("old", { mentions: [toMe] }),
      row("forwarded", { mentions: [toMe], messageAction: { kind: "forward" } }),
      row("everyone", { mentions: [all] }),
      row("mine", { direction: "outbound", mentions: [toMe] }),
      row("someone", { mentions: [{ targetKind: "person", targetIdentityId: "human:acct_x", label: "X" }] }),
    ];
    expect(unreadMentions(conversation(3, rows))).toBe(1);
    expect(unreadMentions(conversation(4, rows))).toBe(2);
    expect(unreadMentions(conversation(0, rows))).toBe(0);
    // Everyone is mentioned only by a plain text message.
    expect(
      [null, "text", "file"].map((messageKind) =>
        unreadMentions(conversation(1, [row("all", { mentions: [all], messageKind })])),
      ),
    ).toEqual([1, 1, 0]);
  });

  it("records the unread received rows under the chat's session: as many as are there, none without unread", () => {
    const conversation = (unreadCount: number, messages: MessageRow[]) =>
      ({
        id: "k",
        kind: "person",
        peerAccountId: BOB,
        userAccountId: ME,
        ownAgentChat: false,
        systemContact: false,
        peerName: "Bob",
        peerAgentName: "Tamsu",
        userName: "Ada",
        ownAgentName: "Ada's Tamsu",
        canonicalSessionId: "session:s",
        title: "Bob",
        subtitle: "",
        updatedAtMs: NOW,
        unreadCount,
        awaitingReply: false,
        outreach: null,
        messages,
      }) as CloudConversation;
    const two = [
      row("a", {}),
      row("mine", { direction: "outbound" }),
      row("b", { direction: "inbound-response", deliveryState: "complete" }),
    ];
    expect(unreadByParentSession(conversation(3, two))).toEqual({ "session:s": 2 });
    expect(unreadByParentSession(conversation(1, two))).toEqual({ "session:s": 1 });
    expect(unreadByParentSession(conversation(0, two))).toBeUndefined();
    expect(workspaceConversation(conversation(3, two), NOW).collaborationUnreadByParentSessionId).toEqual({
      "session:s": 2,
    });
  });

  it("keeps a chat's record until the first wait still running ends, whatever waits ended before", () => {
    const messages = [
      row("q0", { requestId: "r0", timestampMs: NOW - 700000 }),
      placeholder("p0", { requestId: "r0", timestampMs: NOW - 700000 }),
      row("q", { requestId: "r1" }),
      placeholder("p"),
    ];
    const c = {
      id: "k",
      kind: "agent",
      peerAccountId: BOB,
      userAccountId: ME,
      ownAgentChat: false,
      systemContact: false,
      peerName: "Bob",
      peerAgentName: "Tamsu",
      userName: "Ada",
      ownAgentName: "Ada's Tamsu",
      canonicalSessionId: "session:s",
      title: "Bob",
      subtitle: "",
      updatedAtMs: NOW,
      unreadCount: 0,
      awaitingReply: true,
      outreach: null,
      messages,
    } as CloudConversation;
    // The answer under way shows until its wait ends; the one whose wait ended before is gone.
    const waiting = (shown: ReturnType<typeof workspaceConversation>) =>
      shown.messages.filter((r) => r.turn).map((r) => r.id);
    const first = workspaceConversation(c, NOW);
    expect(waiting(first)).toEqual(["collaboration-message:k:p"]);
    expect(workspaceConversation(c, NOW + 598999)).toBe(first);
    expect(waiting(workspaceConversation(c, NOW + 599000))).toEqual([]);
  });
});
