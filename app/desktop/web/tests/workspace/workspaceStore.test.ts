import { describe, expect, it } from "vitest";
import type { TurnView } from "../../src/transcript/types";
import type { DesktopChatState } from "../../src/chats/chatState";
import { discussionSummaries } from "../../src/conversation/messageJump";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";
import type { WorkspacePorts } from "../../src/workspace/workspacePorts";
import type { CloudChatPort, VisibilityLists } from "../../src/workspace/cloudChatStore";
import { agentSessions } from "../../src/chats/sidebar";

// A small stand-in for the chat back end: sessions, one turn at a time, snapshots pushed by the test.
function backend() {
  const calls: Array<{ name: string; args?: Record<string, unknown> }> = [];
  const sessions: DesktopChatState["sessions"] = [];
  const transcripts = new Map<string, Array<{ role: string; text: string; timestampMs: number; entryId?: string }>>();
  let active = "draft:local-chat";
  let turnCount = 0;
  const watchers = new Map<string, (turn: TurnView) => void>();
  const state = (): DesktopChatState => ({
    activeSessionId: active,
    sessions: sessions.map((session) => ({ ...session })),
    activeSession: active.startsWith("draft:")
      ? { id: active, title: "New chat", draft: true }
      : {
          id: active,
          title: sessions.find((s) => s.id === active)?.title ?? "",
          messages: transcripts.get(active) ?? [],
        },
    localAgent: { label: "Tamsu" },
  });
  const turn = (id: string, sessionId: string, extra: Partial<TurnView> = {}): TurnView => ({
    id,
    sessionId,
    prompt: "",
    status: "streaming",
    message: "",
    assistantText: "",
    thinkingText: "",
    tools: [],
    completed: false,
    succeeded: false,
    startedAtMs: 1,
    ...extra,
  });
  const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push({ name, args });
    switch (name) {
      case "desktop_chat_state":
        if (typeof args?.activeSessionId === "string") active = args.activeSessionId;
        return state() as T;
      case "desktop_chat_new_session": {
        const id = `s${sessions.length + 1}`;
        sessions.unshift({ id, title: "New session", updatedAtMs: 10, messageCount: 0 });
        transcripts.set(id, []);
        active = id;
        return state() as T;
      }
      case "desktop_chat_rename_session": {
        const session = sessions.find((s) => s.id === args?.sessionId)!;
        session.title = String(args?.name);
        return state() as T;
      }
      case "desktop_chat_start_message": {
        turnCount += 1;
        const sessionId = String(args?.sessionId);
        transcripts.get(sessionId)!.push({ role: "user", text: String(args?.text), timestampMs: turnCount * 10 });
        return turn(`turn-${turnCount}`, sessionId, { status: "preparing" }) as T;
      }
      case "desktop_chat_session_active_turn":
        return null as T;
      case "desktop_chat_cancel_turn":
        return turn(String(args?.turnId), active, { status: "cancelling" }) as T;
      default:
        return undefined as T;
    }
  };
  const finish = (turnId: string, sessionId: string, answer: string) => {
    transcripts.get(sessionId)!.push({ role: "assistant", text: answer, timestampMs: 99, entryId: `e-${turnId}` });
    watchers.get(turnId)?.(
      turn(turnId, sessionId, {
        status: "complete",
        completed: true,
        succeeded: true,
        assistantText: answer,
        completedAtMs: 5,
      }),
    );
  };
  // Follows a turn until the store stops following it.
  const watchTurn: WorkspacePorts["watchTurn"] = (id, push) => {
    watchers.set(id, push);
    return () => watchers.delete(id);
  };
  return { calls, invoke, watchers, watchTurn, turn, finish };
}

function data() {
  const map = new Map<string, string>();
  return {
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, v),
    removeItem: (k: string) => void map.delete(k),
  };
}

// A store of the desktop whose ports the test replaces where it looks: no turn followed, its own storage.
const workspaceStore = (over: Partial<WorkspacePorts> & Pick<WorkspacePorts, "invoke">) =>
  new WorkspaceStore({ watchTurn: () => () => undefined, inDesktopShell: true, store: data(), ...over });

async function settle() {
  for (let index = 0; index < 20; index += 1) await Promise.resolve();
}

describe("workspace store", () => {
  it.each([
    ["goes up before the request", null, null],
    ["fails, the message still goes", new Error("offline"), "Unable to sync session model"],
  ])(
    "a new chat's first send sets the draft's model, makes the session and publishes its route once: it %s",
    async (_name, failure, error) => {
      const fake = backend();
      const store = workspaceStore({
        invoke: fake.invoke,
        humanIdentityId: "human:me",
        uuid: () => "u1",
        now: () => 1_000,
      });
      const published: Array<[string, string]> = [];
      const inherited: Array<string | undefined> = [];
      const route = {
        model: "anthropic/claude-opus-4-7",
        authProvider: "anthropic",
        authChoice: "local-active-api-key",
        thinking: "high",
      };
      store.bindDraftRoutes({
        // The published route is the new session's; any other session runs on none here.
        sessionRoute: (sessionId) => (published.some(([id]) => id === sessionId) && !failure ? route : null),
        inherit: (from) => void inherited.push(from?.id),
        draftSelection: () => ({ model: "anthropic/claude-opus-4-7", thinking: "high" }),
        publishFirst: async (sessionId, title) => {
          published.push([sessionId, title]);
          fake.calls.push({ name: "publish" });
          if (failure) throw failure;
        },
      });
      await store.load();
      await store.createChat();
      await store.send("plan a trip to the hills");
      expect(inherited).toEqual([]);
      expect(fake.calls.map((call) => call.name).filter((name) => !name.startsWith("desktop_canonical"))).toEqual([
        "desktop_chat_state",
        "desktop_chat_prepare_draft_session",
        "desktop_chat_update_session_config",
        "desktop_chat_new_session",
        "desktop_chat_rename_session",
        "publish",
        "desktop_chat_start_message",
      ]);
      expect(fake.calls.find((call) => call.name === "desktop_chat_update_session_config")?.args).toEqual({
        sessionId: "draft:local-chat",
        model: "anthropic/claude-opus-4-7",
        thinking: "high",
      });
      expect(published).toEqual([["s1", "plan a trip to the hills"]]);
      // The turn runs on the session's route.
      expect(fake.calls.find((call) => call.name === "desktop_chat_start_message")?.args?.route).toEqual(
        failure ? null : route,
      );
      expect(store.getSnapshot().error).toBe(error);
      // A chat made from the session now shown starts from that session's route.
      await store.createChat();
      expect(inherited).toEqual(["s1"]);
    },
  );

  it("a first message creates the session, titles it, starts the turn, streams it and reloads on finish", async () => {
    const fake = backend();
    let uuid = 0;
    const store = workspaceStore({
      invoke: fake.invoke,
      watchTurn: fake.watchTurn,
      humanIdentityId: "human:me",
      uuid: () => `u${(uuid += 1)}`,
      now: () => 1_000,
    });
    await store.load();
    expect(store.getSnapshot().shown?.id).toBe("draft:local-chat");
    await store.send("plan a trip to the hills with the whole family this weekend");
    const names = fake.calls.map((call) => call.name);
    expect(names).toEqual([
      "desktop_chat_state",
      "desktop_canonical_session_catalog",
      "desktop_chat_new_session",
      "desktop_chat_rename_session",
      "desktop_canonical_append_message",
      "desktop_chat_start_message",
      "desktop_canonical_update_message_delivery",
    ]);
    expect(fake.calls[3].args).toEqual({ sessionId: "s1", name: "plan a trip to the hills with the" });
    expect(fake.calls[4].args?.request).toMatchObject({
      id: "msg:ui:u1",
      senderRole: "user",
      status: "sending",
      sourceTransport: "desktop-chat-ui",
      sourceEventId: "desktop-chat-ui:s1:1000",
    });
    expect(fake.calls[5].args).toMatchObject({
      sessionId: "s1",
      requestMessageId: "msg:ui:u1",
      route: null,
      attachmentPaths: [],
    });
    const snapshot = store.getSnapshot();
    expect(snapshot.activeConvId).toBe("s1");
    expect(snapshot.pending.get("s1")?.[0]).toMatchObject({
      text: "plan a trip to the hills with the whole family this weekend",
      statusChips: ["delivered"],
    });
    expect(snapshot.liveTurns.get("s1")?.status).toBe("preparing");

    // A second message while the agent works is queued and goes after the turn ends.
    await store.send("and book it");
    expect(store.queue.list("s1").map((item) => item.text)).toEqual(["and book it"]);
    fake.finish("turn-1", "s1", "Here is a plan.");
    await settle();
    const after = store.getSnapshot();
    expect(after.shown?.messages.map((row) => row.turn?.assistantText ?? row.text)).toEqual([
      "plan a trip to the hills with the whole family this weekend",
      "Here is a plan.",
    ]);
    expect(after.pending.get("s1")?.map((row) => row.text)).toEqual(["and book it"]);
    expect(store.queue.list("s1")).toHaveLength(0);
    expect(
      fake.calls.filter((call) => call.name === "desktop_chat_start_message").map((call) => call.args?.text),
    ).toEqual(["plan a trip to the hills with the whole family this weekend", "and book it"]);
    expect(after.liveTurns.get("s1")?.id).toBe("turn-2");
    // The queued message stood in the store as queued under its own id, went out as delivered under that id.
    const queuedId = String(
      fake.calls.filter((call) => call.name === "desktop_chat_start_message")[1].args?.requestMessageId,
    );
    expect(queuedId).toBe("queued-local-chat:s1:u2");
    const writes = fake.calls.filter(
      (call) =>
        (call.args?.request as { id?: string; messageId?: string } | undefined)?.[
          call.name === "desktop_canonical_append_message" ? "id" : "messageId"
        ] === queuedId,
    );
    expect(writes.map((call) => [call.name, (call.args!.request as { status: string }).status])).toEqual([
      ["desktop_canonical_append_message", "queued"],
      ["desktop_canonical_update_message_delivery", "delivered"],
    ]);
    expect(writes[0].args?.request).toMatchObject({
      content: { deliveryState: "queued", queuedMessage: true, queueState: "queued" },
      sourceEventId: `desktop-chat-ui:${queuedId}`,
    });
  });

  it("a queued message cancelled is marked so in the store; when that fails it is first in the queue again", async () => {
    const fake = backend();
    let failDelivery = false;
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      if (name === "desktop_canonical_update_message_delivery" && failDelivery) throw new Error("locked");
      return fake.invoke<T>(name, args);
    };
    const store = workspaceStore({
      invoke,
      watchTurn: fake.watchTurn,
    });
    await store.load();
    await store.send("first");
    await store.send("second");
    await store.send("third");
    const [second, third] = store.queue.list("s1");
    failDelivery = true;
    expect(await store.cancelQueued("s1", third.id)).toBeNull();
    expect(store.getSnapshot().error).toBe("Unable to synchronize queued cancellation");
    expect(store.queue.list("s1").map((m) => m.text)).toEqual(["third", "second"]);
    failDelivery = false;
    expect(await store.editQueued("s1", second.id)).toBe("second");
    expect(store.queue.list("s1").map((m) => m.text)).toEqual(["third"]);
    const cancelled = fake.calls
      .filter((call) => call.name === "desktop_canonical_update_message_delivery")
      .map((call) => call.args?.request as { messageId: string; status: string });
    expect(cancelled.at(-1)).toMatchObject({ messageId: second.id, status: "cancelled" });
  });

  it("a quoted message names the quote in its request, with the quoted message as parent in the same session, also when it waits in the queue", async () => {
    const fake = backend();
    let uuid = 0;
    const store = workspaceStore({
      invoke: fake.invoke,
      watchTurn: fake.watchTurn,
      humanIdentityId: "human:me",
      uuid: () => `u${(uuid += 1)}`,
      now: () => 1_000,
    });
    await store.load();
    await store.send("first");
    const quote = (sessionId: string, id: string) => ({
      schemaVersion: 1 as const,
      kind: "quote" as const,
      source: {
        sourceSessionId: sessionId,
        sourceMessageId: id,
        senderLabel: "Tamsu",
        sourceMessageKind: "agent-turn",
        textPreview: "Here",
        attachmentCount: 0,
        createdAtMs: null,
        timeLabel: null,
        mentions: [],
      },
    });
    // Sent while the first turn runs: queued with its quote, which goes with it later.
    await store.send("why that?", [], [], null, { messageAction: quote("s1", "e-turn-1") });
    expect(store.queue.list("s1")[0].messageAction).toMatchObject({ kind: "quote" });
    fake.finish("turn-1", "s1", "Here.");
    await settle();
    await store.send("and elsewhere?", [], [], null, { messageAction: quote("other-session", "x9") });
    fake.finish("turn-2", "s1", "Because.");
    await settle();
    await store.send("and elsewhere?", [], [], null, { messageAction: quote("other-session", "x9") });
    const requests = fake.calls
      .filter((c) => c.name === "desktop_canonical_append_message")
      .map((c) => c.args?.request as Record<string, unknown>);
    expect(
      requests.map((r) => [
        r.contentText,
        r.parentMessageId,
        (r.content as { replyToMessageId?: string }).replyToMessageId ?? null,
        (r.content as { messageAction?: { kind: string } }).messageAction?.kind ?? null,
      ]),
    ).toEqual([
      ["first", null, null, null],
      ["why that?", "e-turn-1", "e-turn-1", "quote"],
      ["and elsewhere?", null, "x9", "quote"],
    ]);
  });

  it("a session answering as a private cloud agent sends the agent's definition with each message", async () => {
    const fake = backend();
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      if (name === "desktop_canonical_session_catalog") {
        return {
          sessions: [
            {
              id: "s1",
              kind: "agent",
              title: "Scout chat",
              metadata: {
                cloudAgentId: "agent_1",
                cloudAgentName: "Scout",
                cloudAgentRole: "researcher",
                cloudAgentSystemPrompt: "Find sources.",
                cloudAgentTools: ["read"],
              },
            },
          ],
          messages: [],
          identities: [],
          participants: [],
        } as T;
      }
      return fake.invoke<T>(name, args);
    };
    const store = workspaceStore({
      invoke,
      humanIdentityId: "human:me",
      now: () => 1_000,
    });
    await store.load();
    await store.send("first");
    const sent = fake.calls
      .filter((c) => c.name === "desktop_chat_start_message")
      .map((c) => c.args?.contextMessages as Array<{ id: string; text: string; contextRole: string }>);
    expect(sent.at(-1)).toEqual([
      expect.objectContaining({
        id: "cloud-agent-definition:agent_1",
        authorName: "Scout definition",
        contextRole: "system",
      }),
    ]);
    expect(sent.at(-1)?.[0].text).toBe(
      "You are Scout, researcher.\n\nFor this conversation, answer as this private Cloud Agent rather than the default Tamsu agent.\n\nCloud Agent system prompt:\n\nFind sources.\n\nEnabled runtime tools:\n- read",
    );
  });

  it("a slash command while the session runs is refused and the stop removes the live turn", async () => {
    const fake = backend();
    const store = workspaceStore({
      invoke: fake.invoke,
      watchTurn: (id, push) => (fake.watchers.set(id, push), () => undefined),
    });
    await store.load();
    await store.send("hello");
    expect(await store.send("/model gpt")).toBeNull();
    expect(store.getSnapshot().error).toBe(
      "Commands are unavailable while this session is running. Your draft is preserved.",
    );
    await store.stop("s1");
    expect(fake.calls.some((call) => call.name === "desktop_chat_cancel_turn" && call.args?.turnId === "turn-1")).toBe(
      true,
    );
    expect(store.getSnapshot().liveTurns.has("s1")).toBe(false);
    fake.watchers.get("turn-1")?.(fake.turn("turn-1", "s1", { status: "streaming", assistantText: "late" }));
    expect(store.getSnapshot().liveTurns.has("s1")).toBe(false);
  });

  it("without any provider access a message for the own agent starts nothing and opens the authentication", async () => {
    const fake = backend();
    let access = false;
    let opened = 0;
    const store = workspaceStore({
      invoke: fake.invoke,
      hasProviderAccess: () => access,
      openAuthentication: () => (opened += 1),
    });
    await store.load();
    await store.send("hello");
    expect(opened).toBe(1);
    expect(store.getSnapshot().error).toBe("No provider configured yet.");
    expect(
      fake.calls.some((call) => call.name === "desktop_chat_start_message" || call.name === "desktop_chat_new_session"),
    ).toBe(false);
    // The draft's message is kept in a session of its own and answered by Tamsu's failed reply.
    const created = fake.calls.find((call) => call.name === "desktop_canonical_open_or_create_session_fast")?.args
      ?.request as Record<string, unknown>;
    expect(created).toMatchObject({
      kind: "self-agent",
      title: "hello",
      status: "active",
      metadata: { createdFrom: "chat-create-flow" },
    });
    const sessionId = String(created.id);
    expect(sessionId).toMatch(/^session:self-agent:/);
    expect(store.getSnapshot().activeConvId).toBe(sessionId);
    const appended = fake.calls
      .filter((call) => call.name === "desktop_canonical_append_message")
      .map((call) => call.args?.request as Record<string, unknown>);
    expect(appended.map((m) => [m.sessionId, m.senderRole, m.status])).toEqual([
      [sessionId, "user", "sent"],
      [sessionId, "owned-agent", "failed"],
    ]);
    expect(appended[1]).toMatchObject({
      id: `msg:no-provider:${appended[0].id}`,
      parentMessageId: appended[0].id,
      contentText: "",
      content: { error: "No provider configured yet." },
      sourceEventId: `desktop-chat-ui-no-provider:${sessionId}:${appended[0].id}`,
    });
    expect(store.getSnapshot().liveTurns.has(sessionId)).toBe(false);
    access = true;
    await store.send("hello again");
    expect(opened).toBe(1);
    expect(fake.calls.find((call) => call.name === "desktop_chat_start_message")?.args?.sessionId).toBe(sessionId);
  });

  it.each([
    ["the session cannot be made", "desktop_canonical_open_or_create_session_fast", "Unable to start chat session", 0],
    ["the answer cannot be kept", "desktop_canonical_append_message", "Unable to save provider notice", 1],
  ])("without a provider, when %s the page says so", async (_case, failing, shown, requestsSaved) => {
    const fake = backend();
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      const request = args?.request as { senderRole?: string } | undefined;
      if (name === failing && (failing !== "desktop_canonical_append_message" || request?.senderRole !== "user"))
        throw new Error("");
      return fake.invoke<T>(name, args);
    };
    const store = workspaceStore({
      invoke,
      hasProviderAccess: () => false,
    });
    await store.load();
    await store.send("hello");
    expect(store.getSnapshot().error).toBe(shown);
    expect(fake.calls.filter((call) => call.name === "desktop_canonical_append_message").length).toBe(requestsSaved);
  });

  it("local commands come back to the page and outside the desktop nothing is invoked", async () => {
    const fake = backend();
    const store = workspaceStore({
      invoke: fake.invoke,
    });
    await store.load();
    expect(await store.send("/help")).toMatchObject({ kind: "reply" });
    const outside = workspaceStore({
      invoke: fake.invoke,
      inDesktopShell: false,
    });
    const before = fake.calls.length;
    await outside.load();
    await outside.send("hi");
    expect(fake.calls.length).toBe(before);
  });
});

describe("canonical copies", () => {
  it("the shown runtime transcript gains the canonical chips, and an echo of the request shows once", async () => {
    const fake = backend();
    const canonical = {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [
        { id: "human:me", kind: "human", displayName: "Mia" },
        { id: "agent:me", kind: "agent", displayName: "Tamsu", ownerIdentityId: "human:me", source: "local" },
      ],
      sessions: [
        {
          id: "s1",
          kind: "self-agent",
          title: "",
          status: "active",
          createdByIdentityId: "human:me",
          createdAtMs: 0,
          updatedAtMs: 0,
        },
      ],
      participants: [],
    };
    const page = {
      messages: [
        {
          id: "req",
          sessionId: "s1",
          senderIdentityId: "human:me",
          senderRole: "user",
          messageKind: "text",
          contentText: "hello",
          status: "sent",
          sequenceNum: 1,
          createdAtMs: 10,
          sourceTransport: "desktop-chat-ui",
        },
        {
          id: "echo",
          sessionId: "s1",
          senderIdentityId: "human:me",
          senderRole: "user",
          messageKind: "text",
          contentText: "hello",
          status: "sent",
          sequenceNum: 2,
          createdAtMs: 3010,
          sourceTransport: "desktop-chat",
        },
        {
          id: "ans",
          sessionId: "s1",
          senderIdentityId: "agent:me",
          senderRole: "owned-agent",
          messageKind: "agent-turn",
          contentText: "Hi!",
          status: "complete",
          sequenceNum: 3,
          createdAtMs: 4000,
          parentMessageId: "echo",
        },
      ],
    };
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      if (name === "desktop_canonical_session_catalog") return canonical as T;
      if (name === "desktop_canonical_session_messages") return page as T;
      return fake.invoke<T>(name, args);
    };
    const store = workspaceStore({
      invoke,
      watchTurn: (id, push) => (fake.watchers.set(id, push), () => undefined),
      now: () => 0,
    });
    await store.load();
    await store.send("hello");
    fake.finish("turn-1", "s1", "Hi!");
    await settle();
    await settle();
    const rows = store.getSnapshot().shown!.messages;
    expect(rows.filter((row) => row.role === "user")).toHaveLength(1);
    expect(rows.find((row) => row.role === "user")?.statusChips).toEqual(["read"]);
  });
});

describe("the stored copy of a request the turn has taken", () => {
  // The back end's message commands as it runs them: the copies kept, a delivery written only in the store's
  // delivery words, a page read from what is kept; the turn's copies are written as it ends.
  function copies(fake: ReturnType<typeof backend>) {
    const kept: Array<Record<string, unknown> & { content: Record<string, unknown> }> = [];
    const catalog = {
      identities: [{ id: "human:me", kind: "human", displayName: "Mia" }],
      participants: [],
      sessions: [
        { id: "s1", kind: "self-agent", title: "", status: "active", createdByIdentityId: "human:me", createdAtMs: 0 },
      ],
    };
    let onStart: () => Promise<void> = async () => undefined;
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      const request = (args?.request ?? {}) as Record<string, unknown>;
      switch (name) {
        case "desktop_canonical_session_catalog":
          return structuredClone(catalog) as T;
        case "desktop_canonical_session_messages":
          return { messages: structuredClone(kept) } as T;
        case "desktop_canonical_append_message":
          kept.push({ ...request, content: request.content as Record<string, unknown>, sequenceNum: kept.length + 1 });
          return undefined as T;
        case "desktop_canonical_update_message_delivery": {
          if (!["sending", "delivered", "failed"].includes(String(request.status)))
            throw new Error(`Invalid canonical message status: ${String(request.status)}`);
          const stored = kept.find((m) => m.id === request.messageId);
          if (!stored) return null as T;
          stored.status = request.status;
          stored.content = { ...stored.content, deliveryState: request.deliveryState };
          return { messageId: stored.id, status: stored.status } as T;
        }
        case "desktop_chat_start_message":
          await onStart();
          break;
      }
      return fake.invoke<T>(name, args);
    };
    return { kept, invoke, startingDoes: (then: () => Promise<void>) => (onStart = then) };
  }

  it.each([
    ["the page is not read while the turn starts", false],
    ["the page is read while the turn starts, before the delivery is written", true],
  ])("says it was delivered, and read once answered, when %s", async (_order, readWhileStarting) => {
    const fake = backend();
    const store = copies(fake);
    const workspace = workspaceStore({
      invoke: store.invoke,
      watchTurn: fake.watchTurn,
      humanIdentityId: "human:me",
      uuid: () => "u1",
      now: () => 1_000,
    });
    if (readWhileStarting) store.startingDoes(() => workspace.refreshCanonical("s1"));
    await workspace.load();
    await workspace.send("what is in the folder?");
    await settle();
    // As the page shows it: the stored rows, then the pending ones not among them.
    const request = () => {
      const { shown, pending } = workspace.getSnapshot();
      return [...(shown?.messages ?? []), ...(pending.get("s1") ?? [])].find((row) => row.role === "user");
    };
    const chips = [request()?.statusChips?.[0]];
    expect(store.kept.map((m) => [m.id, m.status])).toEqual([["msg:ui:u1", "delivered"]]);
    // The turn ends; the back end's copy of the answer names the request.
    store.kept.push({
      id: "msg:answer",
      sessionId: "s1",
      senderIdentityId: "agent:me",
      senderRole: "owned-agent",
      messageKind: "agent-turn",
      contentText: "a.txt",
      content: {},
      status: "complete",
      sequenceNum: 2,
      createdAtMs: 3_000,
      parentMessageId: "msg:ui:u1",
      sourceTransport: "desktop-chat",
    });
    fake.finish("turn-1", "s1", "a.txt");
    await settle();
    await workspace.refreshCanonical("s1");
    await settle();
    chips.push(request()?.statusChips?.[0]);
    expect(chips).toEqual(["delivered", "read"]);
  });
});

describe("pins changed in the cloud", () => {
  it("the chat sync's pin events name their sessions to the listeners, once each", () => {
    const store = workspaceStore({
      invoke: async () => null as never,
      store: null,
    });
    const heard: string[] = [];
    const stop = store.onPinsChanged((id) => heard.push(id));
    store.applySyncEvents([
      { eventType: "session.pin.updated", payload: { sessionId: "s1", scope: "shared" } },
      { eventType: "session.pin.updated", payload: { sessionId: "s1", scope: "private" } },
      { eventType: "session.muted", payload: { sessionId: "s2" } },
    ]);
    stop();
    store.applySyncEvents([{ eventType: "session.pin.updated", payload: { sessionId: "s3" } }]);
    expect(heard).toEqual(["s1"]);
  });
});

describe("the loading row", () => {
  it("stands for the rows while a session's first page is read, and goes once it is read (or failed)", async () => {
    const catalog = {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [
        { id: "human:me", kind: "human", displayName: "Mia" },
        { id: "human:acct_ann", kind: "human", displayName: "Ann" },
      ],
      sessions: ["a", "b"].map((x) => ({
        id: `session:group:${x}`,
        kind: "group",
        title: "Crew",
        status: "active",
        createdByIdentityId: "human:me",
        metadata: { groupSpaceId: x },
        createdAtMs: 0,
        updatedAtMs: 0,
      })),
      participants: [
        { sessionId: "session:group:a", identityId: "human:acct_ann", role: "person", state: "active" },
        { sessionId: "session:group:b", identityId: "human:acct_ann", role: "person", state: "active" },
      ],
    };
    const waiting: Array<{ sessionId: string; answer: (ok: boolean) => void }> = [];
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      if (name === "desktop_canonical_session_catalog") return structuredClone(catalog) as T;
      if (name === "desktop_canonical_session_messages") {
        const sessionId = String(args?.sessionId);
        return new Promise<T>((resolve, reject) =>
          waiting.push({
            sessionId,
            answer: (ok) =>
              ok
                ? resolve({
                    messages: [1, 2].map((n) => ({
                      id: `${sessionId}-${n}`,
                      sessionId,
                      senderIdentityId: "human:acct_ann",
                      senderRole: "person",
                      messageKind: "text",
                      contentText: `m${n}`,
                      status: "sent",
                      sequenceNum: n,
                      createdAtMs: n,
                    })),
                    hasOlder: false,
                  } as T)
                : reject(new Error("gone")),
          }),
        );
      }
      return { activeSessionId: "", sessions: [] } as T;
    };
    const store = workspaceStore({
      invoke,
      humanIdentityId: "human:me",
      store: null,
      now: () => 0,
    });
    await store.load();
    const opening = store.select("session:group:a");
    await settle();
    expect(store.getSnapshot().transcriptLoading).toBe(true);
    waiting.shift()!.answer(true);
    await opening;
    await settle();
    expect(store.getSnapshot().transcriptLoading).toBe(false);
    expect(store.getSnapshot().shown?.messages).toHaveLength(2);
    const other = store.select("session:group:b");
    await settle();
    expect(store.getSnapshot().transcriptLoading).toBe(true);
    waiting.shift()!.answer(false);
    await other;
    await settle();
    expect(store.getSnapshot().transcriptLoading).toBe(false);
    // A session read once does not load again.
    const again = store.select("session:group:a");
    await settle();
    expect(store.getSnapshot().transcriptLoading).toBe(false);
    waiting.shift()?.answer(true);
    await again;
  });
});

describe("older messages", () => {
  it("reads the next older page once for concurrent callers and keeps it under a refreshed newest page", async () => {
    const message = (n: number) => ({
      id: `m${n}`,
      sessionId: "session:group:g",
      senderIdentityId: "human:acct_ann",
      senderRole: "person",
      messageKind: "text",
      contentText: `message ${n}`,
      status: "sent",
      sequenceNum: n,
      createdAtMs: n * 1000,
    });
    const catalog = {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [
        { id: "human:me", kind: "human", displayName: "Mia" },
        { id: "human:acct_ann", kind: "human", displayName: "Ann" },
      ],
      sessions: [
        {
          id: "session:group:g",
          kind: "group",
          title: "Crew",
          status: "active",
          createdByIdentityId: "human:me",
          metadata: { groupSpaceId: "g" },
          createdAtMs: 0,
          updatedAtMs: 0,
        },
      ],
      participants: [
        { sessionId: "session:group:g", identityId: "human:me", role: "admin", state: "active" },
        { sessionId: "session:group:g", identityId: "human:acct_ann", role: "person", state: "active" },
      ],
    };
    const reads: Array<number | null> = [];
    const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => message(from + i));
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      if (name === "desktop_canonical_session_catalog") return structuredClone(catalog) as T;
      if (name === "desktop_canonical_session_messages") {
        const before = (args?.beforeSequenceNum as number | null) ?? null;
        reads.push(before);
        return (
          before === null ? { messages: range(51, 100), hasOlder: true } : { messages: range(1, 50), hasOlder: false }
        ) as T;
      }
      return { activeSessionId: "", sessions: [] } as T;
    };
    const store = workspaceStore({
      invoke,
      humanIdentityId: "human:me",
      store: null,
      now: () => 0,
    });
    await store.load();
    await store.select("session:group:g");
    const texts = () => store.getSnapshot().shown!.messages.map((row) => row.text);
    expect(texts()).toHaveLength(50);
    expect(store.hasOlderMessages("session:group:g")).toBe(true);
    await Promise.all([store.loadOlderMessages("session:group:g"), store.loadOlderMessages("session:group:g")]);
    expect(reads.filter((before) => before === 51)).toHaveLength(1);
    expect(texts()).toHaveLength(100);
    expect(texts()[0]).toBe("message 1");
    expect(store.hasOlderMessages("session:group:g")).toBe(false);
    await store.refreshCanonical("session:group:g");
    expect(texts()).toHaveLength(100);
    await store.loadOlderMessages("session:group:g");
    expect(reads.filter((before) => before !== null)).toEqual([51]);
  });
});

describe("messages that arrived while older pages were read", () => {
  // The shown group: pages 51–100 and 1–50 were read; then more messages arrive than a page holds.
  const thread = {
    schemaVersion: 1,
    kind: "thread",
    source: {
      sourceSessionId: "session:group:g",
      sourceMessageId: "m60",
      senderLabel: "Ann",
      textPreview: "message 60",
    },
  };
  const replies = new Set([105, 130]);
  const message = (n: number) => ({
    id: `m${n}`,
    sessionId: "session:group:g",
    senderIdentityId: "human:acct_ann",
    senderRole: "person",
    messageKind: "text",
    contentText: `message ${n}`,
    status: "sent",
    sequenceNum: n,
    createdAtMs: n * 1000,
    content: replies.has(n) ? { messageAction: thread } : {},
  });
  const catalog = {
    profile: { id: "p", humanIdentityId: "human:me" },
    identities: [
      { id: "human:me", kind: "human", displayName: "Mia" },
      { id: "human:acct_ann", kind: "human", displayName: "Ann" },
    ],
    sessions: [
      {
        id: "session:group:g",
        kind: "group",
        title: "Crew",
        status: "active",
        createdByIdentityId: "human:me",
        metadata: { groupSpaceId: "g" },
        createdAtMs: 0,
        updatedAtMs: 0,
      },
    ],
    participants: [
      { sessionId: "session:group:g", identityId: "human:me", role: "admin", state: "active" },
      { sessionId: "session:group:g", identityId: "human:acct_ann", role: "person", state: "active" },
    ],
  };

  async function shownAfterArrivals(arrived: number) {
    let latest = 100;
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      if (name === "desktop_canonical_session_catalog") return structuredClone(catalog) as T;
      if (name === "desktop_canonical_session_messages") {
        const before = ((args?.beforeSequenceNum as number | null) ?? latest + 1) - 1;
        const from = Math.max(1, before - 49);
        return {
          messages: Array.from({ length: before - from + 1 }, (_, i) => message(from + i)),
          hasOlder: from > 1,
        } as T;
      }
      return { activeSessionId: "", sessions: [] } as T;
    };
    const store = workspaceStore({
      invoke,
      humanIdentityId: "human:me",
      store: null,
      now: () => 0,
    });
    await store.load();
    await store.select("session:group:g");
    await store.loadOlderMessages("session:group:g");
    latest += arrived;
    await store.refreshCanonical("session:group:g");
    return { store, rows: store.getSnapshot().shown!.messages };
  }

  it("reads the pages between the newest page and those read before, so a discussion counts every reply", async () => {
    const { store, rows } = await shownAfterArrivals(60);
    expect(rows.map((row) => row.text)).toEqual(Array.from({ length: 160 }, (_, i) => `message ${i + 1}`));
    expect(discussionSummaries(rows).get("m60")).toMatchObject({ count: 2, latestId: "m130" });
    expect(store.hasOlderMessages("session:group:g")).toBe(false);
  });

  it("past ten pages between them lets the pages read before go, to be read again as older pages", async () => {
    const { store, rows } = await shownAfterArrivals(600);
    expect(rows).toHaveLength(550);
    expect(rows[0].text).toBe("message 151");
    expect(store.hasOlderMessages("session:group:g")).toBe(true);
  });
});

describe("session actions", () => {
  it("deleting the shown session shows the next desktop session, or the new-chat placeholder when none is left", async () => {
    const calls: string[] = [];
    let sessions = [
      { id: "a", title: "A", updatedAtMs: 2, messageCount: 1 },
      { id: "b", title: "B", updatedAtMs: 1, messageCount: 1 },
    ];
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push(name);
      if (name === "desktop_chat_archive_session") {
        sessions = sessions.filter((session) => session.id !== args?.sessionId);
        return { activeSessionId: sessions[0]?.id ?? "draft:local-chat", sessions } as T;
      }
      return { activeSessionId: "a", sessions, activeSession: { id: "a", title: "A", messages: [] } } as T;
    };
    const store = workspaceStore({ invoke });
    await store.load();
    expect(store.getSnapshot().shown?.id).toBe("a");
    expect(await store.deleteSession("a")).toBeNull();
    expect(store.getSnapshot().shown?.id).toBe("b");
    expect(await store.deleteSession("b")).toBeNull();
    expect(store.getSnapshot().shown?.id).toBe("draft:local-chat");
  });

  it("a failed delete goes back to the dialog, but Session not found is no error", async () => {
    const invoke = async <T>(name: string): Promise<T> => {
      if (name === "desktop_chat_archive_session") throw new Error("disk full");
      return { activeSessionId: "a", sessions: [{ id: "a", title: "A", updatedAtMs: 1, messageCount: 0 }] } as T;
    };
    const store = workspaceStore({ invoke });
    await store.load();
    expect(await store.deleteSession("a")).toBe("disk full");
    const gone = workspaceStore({
      invoke: async <T>(name: string): Promise<T> => {
        if (name === "desktop_chat_archive_session") throw new Error("Session not found: a");
        return { activeSessionId: "a", sessions: [] } as T;
      },
    });
    await gone.load();
    expect(await gone.deleteSession("a")).toBeNull();
    expect(gone.getSnapshot().error).toBeNull();
  });
});

describe("cloud chat store actions", () => {
  // A cloud whose flag lists change as the calls arrive; `refuse` names flags whose change fails.
  function cloud(initial: Partial<VisibilityLists> = {}, refuse: string[] = []) {
    const lists: VisibilityLists = {
      hiddenSessionIds: [],
      deletedSessionIds: [],
      unreadSessionIds: [],
      pinnedSessionIds: [],
      mutedSessionIds: [],
      pinnedGroupSpaceIds: [],
      ...initial,
    };
    const calls: string[] = [];
    const port: CloudChatPort = {
      visibility: async () => structuredClone(lists),
      setFlag: async (id, flag, on) => {
        calls.push(`${on ? "put" : "delete"} ${flag} ${id}`);
        if (refuse.includes(flag)) throw new Error(`Could not change ${flag}.`);
      },
      removeSession: async (id) => void calls.push(`remove ${id}`),
    };
    return { port, calls };
  }
  const sessions = [
    { id: "a", title: "Older", updatedAtMs: 1, messageCount: 1 },
    { id: "b", title: "Newer", updatedAtMs: 2, messageCount: 1 },
  ];
  async function opened(port: CloudChatPort, desktopCalls: string[] = []) {
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      desktopCalls.push(name);
      return {
        activeSessionId: String(args?.activeSessionId ?? "b"),
        sessions,
        activeSession: { id: "b", title: "Newer", messages: [] },
      } as T;
    };
    const store = workspaceStore({
      invoke,
      cloud: port,
    });
    await store.load();
    return store;
  }
  const flags = (store: WorkspaceStore, id: string) => {
    const c = store.getSnapshot().conversations.find((item) => item.id === id)!;
    return {
      pinned: Boolean(c.pinned),
      muted: Boolean(c.muted),
      markedUnread: Boolean(c.markedUnread),
      archived: Boolean(c.archived),
    };
  };

  it("the stored lists flag the chats; a muted chat adds nothing to the total and a deleted one is gone", async () => {
    const { port } = cloud({
      pinnedSessionIds: ["a"],
      mutedSessionIds: ["b"],
      unreadSessionIds: ["a", "b"],
      deletedSessionIds: ["x"],
    });
    const store = await opened(port);
    expect(flags(store, "a")).toEqual({ pinned: true, muted: false, markedUnread: true, archived: false });
    expect(flags(store, "b")).toEqual({ pinned: false, muted: true, markedUnread: true, archived: false });
    expect(store.getSnapshot().totalUnread).toBe(1);
  });

  it("archive hides a chat in the cloud and shows the next one; restore brings it back without the desktop's archive", async () => {
    const { port, calls } = cloud();
    const desktop: string[] = [];
    const store = await opened(port, desktop);
    expect(store.getSnapshot().shown?.id).toBe("b");
    expect(await store.archiveSession("b")).toBeNull();
    expect(flags(store, "b").archived).toBe(true);
    expect(store.getSnapshot().shown?.id).toBe("a");
    await store.restoreSession("b");
    expect(flags(store, "b").archived).toBe(false);
    expect(calls).toEqual(["put hidden b", "delete hidden b"]);
    expect(desktop).not.toContain("desktop_chat_archive_session");
  });

  it.each([
    ["pinned", true],
    ["pinned", false],
    ["muted", true],
    ["unread", false],
  ] as const)("a refused %s change (%s) keeps the flag and shows the cloud's message", async (flag, on) => {
    const { port } = cloud(on ? {} : { pinnedSessionIds: ["a"], unreadSessionIds: ["a"] }, [flag]);
    const store = await opened(port);
    const before = flags(store, "a");
    await store.setSessionFlag("a", flag, on);
    expect(flags(store, "a")).toEqual(before);
    expect(store.getSnapshot().error).toBe(`Could not change ${flag}.`);
  });

  it("a pin that the cloud took moves the chat first in the rail order", async () => {
    const { port } = cloud();
    const store = await opened(port);
    const order = () => agentSessions(store.getSnapshot().conversations).map((session) => session.id);
    expect(order()).toEqual(["b", "a"]);
    await store.setSessionFlag("a", "pinned", true);
    expect(order()).toEqual(["a", "b"]);
    expect(store.getSnapshot().error).toBeNull();
  });

  it("deleting a cloud-held chat removes it in the cloud, then archives it on the desktop", async () => {
    const { port, calls } = cloud();
    const desktop: string[] = [];
    const store = await opened(port, desktop);
    expect(await store.deleteSession("session:self-agent:1")).toBeNull();
    expect(calls).toEqual(["remove session:self-agent:1"]);
    expect(desktop).toContain("desktop_chat_archive_session");
  });
});

describe("the chat sync's pages in the workspace", () => {
  const port = (): CloudChatPort => ({
    visibility: async () => ({
      hiddenSessionIds: [],
      deletedSessionIds: [],
      unreadSessionIds: [],
      pinnedSessionIds: [],
      mutedSessionIds: [],
      pinnedGroupSpaceIds: [],
    }),
    setFlag: async () => undefined,
    removeSession: async () => undefined,
  });
  const canonicalSession = (
    id: string,
    kind: string,
    title: string,
    updatedAtMs: number,
    metadata: Record<string, unknown> = {},
  ) => ({
    id,
    kind,
    title,
    status: "active",
    createdByIdentityId: "human:me",
    metadata,
    createdAtMs: 1,
    updatedAtMs,
    lastMessageAtMs: updatedAtMs,
  });
  // A desktop with one local chat "a" and a catalogue that the test replaces between loads.
  function desktop() {
    const calls: string[] = [];
    let catalog = {
      identities: [],
      participants: [],
      messages: [],
      sessions: [canonicalSession("a", "self-agent", "A", 5, { source: "desktop-chat-summary" })],
    };
    let heads: Array<{ sessionId: string; unreadCount: number }> = [];
    let release: (() => void) | null = null;
    const invoke = async <T>(name: string): Promise<T> => {
      calls.push(name);
      if (name === "desktop_canonical_session_catalog") {
        if (release === null && calls.filter((c) => c === name).length === 2)
          await new Promise<void>((r) => (release = r));
        return structuredClone(catalog) as T;
      }
      if (name === "desktop_chat_sync_unread_counts") return heads as T;
      if (name === "desktop_canonical_session_messages") return { messages: [] } as T;
      return {
        activeSessionId: "a",
        sessions: [{ id: "a", title: "A", updatedAtMs: 5, messageCount: 1 }],
        activeSession: { id: "a", title: "A", messages: [] },
      } as T;
    };
    return {
      calls,
      invoke,
      setCatalog: (sessions: ReturnType<typeof canonicalSession>[]) =>
        (catalog = { ...catalog, sessions: [catalog.sessions[0], ...sessions] }),
      setHeads: (next: typeof heads) => (heads = next),
      release: () => release?.(),
    };
  }

  it("session events from another device flag, archive and restore a chat without any reload", async () => {
    const fake = desktop();
    const store = workspaceStore({
      invoke: fake.invoke,
      cloud: port(),
    });
    await store.load();
    const a = () => store.getSnapshot().conversations.find((c) => c.id === "a")!;
    const before = fake.calls.length;
    store.applySyncEvents([
      { eventType: "session.pinned", payload: { sessionId: "a" } },
      { eventType: "session.muted", payload: { sessionId: "a" } },
    ]);
    expect([a().pinned, a().muted, a().archived]).toEqual([true, true, false]);
    store.applySyncEvents([
      { eventType: "session.hidden", payload: { sessionId: "a" } },
      { eventType: "session.unpinned", payload: { sessionId: "a" } },
    ]);
    expect([a().pinned, a().archived]).toEqual([false, true]);
    store.applySyncEvents([
      {
        eventType: "session.visibility.snapshot",
        payload: { visibility: { hiddenSessionIds: [], pinnedSessionIds: ["a"] } },
      },
    ]);
    expect([a().pinned, a().muted, a().archived]).toEqual([true, false, false]);
    expect(fake.calls.length).toBe(before);
  });

  it("reloads after a page that change nothing listed tell the views nothing; a catalogue that changed is told", async () => {
    const fake = desktop();
    const store = workspaceStore({
      invoke: fake.invoke,
      cloud: port(),
    });
    await store.load();
    // A new chat is shown: the shown session's page is not read again with the catalogue.
    await store.createChat();
    const listed = store.getSnapshot().conversations;
    let told = 0;
    store.subscribe(() => (told += 1));
    const reload = store.refreshCatalog();
    fake.release();
    await reload;
    fake.setHeads([{ sessionId: "session:elsewhere", unreadCount: 2 }]);
    await store.refreshUnreadHeads("acct_me");
    expect([told, store.getSnapshot().conversations]).toEqual([0, listed]);
    // A shell of a desktop session lists nothing, but the views read the catalogue beside the list.
    fake.setCatalog([canonicalSession("b", "self-agent", "B", 3, { source: "desktop-chat-summary" })]);
    await store.refreshCatalog();
    expect(told).toBe(1);
    expect(store.canonicalSessions().map((s) => s.id)).toEqual(["a", "b"]);
  });

  it("cloud sessions of the catalogue join the list once a page says they changed; desktop shells do not repeat", async () => {
    const fake = desktop();
    const store = workspaceStore({
      invoke: fake.invoke,
      cloud: port(),
    });
    await store.load();
    expect(store.getSnapshot().conversations.map((c) => c.id)).toEqual(["a"]);
    fake.setCatalog([
      canonicalSession("session:group:g1", "group", "Trip", 9, { groupSpaceId: "g1" }),
      canonicalSession("session:direct-person:x", "direct-person", "Ann", 2),
    ]);
    store.applySyncEvents([{ eventType: "message.upsert", payload: {} }]);
    // A second page while the first reload runs makes exactly one more reload after it.
    store.applySyncEvents([{ eventType: "session.title.updated", payload: {} }]);
    store.applySyncEvents([{ eventType: "message.upsert", payload: {} }]);
    fake.release();
    await store.refreshCatalog();
    await settle();
    expect(fake.calls.filter((c) => c === "desktop_canonical_session_catalog").length).toBe(3);
    const list = store.getSnapshot().conversations;
    expect(list.map((c) => [c.id, c.name, c.type])).toEqual([
      ["session:group:g1", "Trip", "group"],
      ["a", "A", "owned-agent"],
      ["session:direct-person:x", "Ann", "person"],
    ]);
    // An unchanged session keeps its conversation object across updates.
    const group = list[0];
    store.applySyncEvents([{ eventType: "session.pinned", payload: { sessionId: "a" } }]);
    expect(store.getSnapshot().conversations.find((c) => c.id === group.id)).toBe(group);
    fake.setHeads([{ sessionId: "session:group:g1", unreadCount: 3 }]);
    await store.refreshUnreadHeads("acct_me");
    expect(store.getSnapshot().totalUnread).toBe(3);
    // The same heads again, and a visibility snapshot that repeats the lists held, tell the views nothing.
    let told = 0;
    store.subscribe(() => (told += 1));
    await store.refreshUnreadHeads("acct_me");
    store.applySyncEvents([
      { eventType: "session.visibility.snapshot", payload: { visibility: { pinnedSessionIds: ["a"] } } },
    ]);
    expect(told).toBe(0);
    store.applySyncEvents([{ eventType: "session.visibility.snapshot", payload: { visibility: {} } }]);
    expect([told, store.getSnapshot().conversations.find((c) => c.id === "a")?.pinned]).toEqual([1, false]);
  });
});

describe("a session's facts for its Info page", () => {
  it("counts its context snapshots and finds its project: the shown desktop session's own, a listed session's, a project session's root", async () => {
    const catalog = {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [],
      sessions: [
        {
          id: "proj-1",
          kind: "project",
          title: "Plan",
          status: "active",
          projectId: "project:/work/site",
          metadata: {},
          createdAtMs: 0,
          updatedAtMs: 0,
        },
        {
          id: "loose",
          kind: "direct-person",
          title: "Ann",
          status: "active",
          metadata: {},
          createdAtMs: 0,
          updatedAtMs: 0,
        },
      ],
      participants: [],
      summaries: [{ sessionId: "s1", messageCount: 2, contextSnapshotCount: 3 }],
    };
    const site = {
      root: "/work/site",
      name: "Site",
      summary: "",
      backgroundSystem: "Be brief.",
      sharedSources: [{ label: "Docs", path: "/work/docs", detail: null }],
      sessions: [{ id: "s2" }],
    };
    const chat: DesktopChatState = {
      activeSessionId: "s1",
      sessions: [{ id: "s1", title: "One", updatedAtMs: 1, messageCount: 2 }],
      projects: [site],
      activeSession: {
        id: "s1",
        title: "One",
        project: {
          name: "Own",
          root: "/work/own",
          sharedContext: "We ship Fridays.",
          backgroundSystem: null,
          sharedSources: [],
        },
      } as DesktopChatState["activeSession"],
    };
    const invoke = async <T>(name: string): Promise<T> =>
      (name === "desktop_canonical_session_catalog"
        ? structuredClone(catalog)
        : name === "desktop_chat_state"
          ? structuredClone(chat)
          : null) as T;
    const store = workspaceStore({
      invoke,
      humanIdentityId: "human:me",
      store: null,
      now: () => 0,
    });
    await store.load();
    const facts = (id: string) => store.sessionFacts({ id, canonicalSessionId: id } as never);
    expect(facts("s1")).toEqual({
      viewerIds: ["human:me"],
      contextSnapshots: 3,
      project: {
        name: "Own",
        root: "/work/own",
        sharedContext: "We ship Fridays.",
        backgroundSystem: null,
        sharedSources: [],
      },
    });
    expect(facts("s2")).toEqual({
      viewerIds: ["human:me"],
      contextSnapshots: 0,
      project: {
        name: "Site",
        root: "/work/site",
        sharedContext: null,
        backgroundSystem: "Be brief.",
        sharedSources: site.sharedSources,
      },
    });
    expect(facts("proj-1").project?.name).toBe("Site");
    expect(facts("loose")).toMatchObject({ contextSnapshots: 0, project: null });
  });
});

describe("reading a stored session", () => {
  it("Mark as read moves the local reader's mark in the store, and the chat counts nothing unread any more", async () => {
    const calls: Array<{ name: string; args?: Record<string, unknown> }> = [];
    const message = (id: string, sequenceNum: number) => ({
      id,
      sessionId: "session:group:g1",
      senderIdentityId: "human:bob",
      senderRole: "user",
      messageKind: "text",
      contentText: id,
      status: "sent",
      sequenceNum,
      createdAtMs: sequenceNum,
    });
    const catalog = {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [
        { id: "human:me", kind: "human", displayName: "Me" },
        { id: "human:bob", kind: "human", displayName: "Bob" },
      ],
      sessions: [
        {
          id: "session:group:g1",
          kind: "group",
          title: "Trip",
          status: "active",
          createdByIdentityId: "human:me",
          metadata: { cloudUnreadCount: 2, groupSpaceId: "g1" },
          createdAtMs: 1,
          updatedAtMs: 9,
          lastMessageAtMs: 2,
        },
      ],
      participants: [
        {
          sessionId: "session:group:g1",
          identityId: "human:me",
          role: "self",
          state: "active",
          lastReadMessageId: "m1",
        },
        { sessionId: "session:group:g1", identityId: "human:bob", role: "person", state: "active" },
      ],
      messages: [],
    };
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push({ name, args });
      if (name === "desktop_canonical_session_catalog") return structuredClone(catalog) as T;
      if (name === "desktop_canonical_session_messages")
        return { messages: [message("m1", 1), message("m2", 2)], hasOlder: false } as T;
      if (name === "desktop_canonical_mark_session_read")
        return {
          sessionId: "session:group:g1",
          identityId: "human:me",
          lastSeenAtMs: 50,
          lastReadMessageId: "m2",
          lastReadSequenceNum: 2,
        } as T;
      return {
        activeSessionId: "a",
        sessions: [{ id: "a", title: "A", updatedAtMs: 5, messageCount: 1 }],
        activeSession: { id: "a", title: "A", messages: [] },
      } as T;
    };
    const port: CloudChatPort = {
      visibility: async () => ({
        hiddenSessionIds: [],
        deletedSessionIds: [],
        unreadSessionIds: [],
        pinnedSessionIds: [],
        mutedSessionIds: [],
        pinnedGroupSpaceIds: [],
      }),
      setFlag: async () => undefined,
      removeSession: async () => undefined,
    };
    const store = workspaceStore({
      invoke,
      cloud: port,
    });
    await store.load();
    await store.select("session:group:g1");
    await store.select("a");
    await settle();
    const group = () => store.getSnapshot().conversations.find((c) => c.id === "session:group:g1")!;
    expect(group().unread).toBe(2);
    await store.setSessionFlag("session:group:g1", "unread", false);
    expect(calls.find((c) => c.name === "desktop_canonical_mark_session_read")?.args).toEqual({
      request: { sessionId: "session:group:g1" },
    });
    expect([group().unread, store.getSnapshot().totalUnread]).toEqual([0, 0]);
  });
});
