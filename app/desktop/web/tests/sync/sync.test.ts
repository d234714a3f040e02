import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { resetDeviceIdentityForTests } from "../../src/cloud/deviceIdentity";
import {
  ChatSyncEngine,
  UNAVAILABLE_FOR_MUTATION,
  onSendSettled,
  queuedForResend,
  type SendSettled,
} from "../../src/sync/engine";
import { SyncController, reconnectDelayMs, timedPullDue } from "../../src/sync/controller";
import { createFakeCloud } from "../../fakes/fake-cloud.mjs";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";
import { signedUp as signedUpOn } from "../support/fakeCloud";

let cloud: ReturnType<typeof createFakeCloud>;
let origin = "";
let desktop: FakeDesktop;
beforeAll(async () => {
  cloud = createFakeCloud();
  origin = `http://127.0.0.1:${await cloud.listen(0)}`;
});
afterAll(() => cloud.close());

const post = (path: string, body?: unknown) =>
  fetch(origin + path, { method: "POST", body: body === undefined ? undefined : JSON.stringify(body) });

const signedUp = (email: string) => signedUpOn(origin, email);

beforeEach(async () => {
  await post("/__fake/reset");
  cloudSessionStore.reset();
  resetDeviceIdentityForTests();
  desktop = installFakeDesktop();
});
afterEach(() => desktop.uninstall());

describe("reliable chat", () => {
  it("sends through the outbox, syncs the page to the back end and marks a 409 reply's page as a bootstrap", async () => {
    const { client, token, accountId } = await signedUp("ada@example.test");
    const engine = new ChatSyncEngine(client);
    const sent = await engine.sendMessage(token, accountId, "hello own agent", {
      sessionId: "session:local:1",
      conversationKind: "ai",
    });
    expect(sent.body).toBe("hello own agent");
    expect(sent.direction).toBe("outgoing");
    expect(desktop.outbox.size).toBe(0);
    expect(desktop.calls.map((c) => c[0])).toEqual(
      expect.arrayContaining(["desktop_chat_sync_outbox_enqueue", "desktop_chat_sync_outbox_complete"]),
    );

    const controller = new SyncController(engine, accountId);
    await controller.request("full");
    expect(controller.readiness).toBe("ready");
    expect(desktop.applied[0].bootstrap).toBe(true);
    expect(desktop.applied[0].messages).toHaveLength(1);
    const second = await engine.sendMessage(token, accountId, "second", { sessionId: "session:local:1" });
    await controller.request("diff");
    const last = desktop.applied.at(-1)!;
    expect(last.bootstrap).toBe(false);
    expect((last.events as Array<{ type: string }>).map((e) => e.type)).toContain("message.created");
    // the page's message goes to the back end once, in its event, which the back end stores it from
    expect(JSON.stringify(last).split(`"${second.messageId}"`)).toHaveLength(2);
    expect(desktop.messages.has(second.messageId)).toBe(true);

    await post("/__fake/script", { method: "GET", path: "/v2/chat/sync", status: 409, body: { errorCode: "unknown" } });
    await controller.request("diff");
    expect(desktop.applied.at(-1)!.bootstrap).toBe(true);
  });

  it("bootstraps once when the cursor does not move and fails when both fail", async () => {
    const { client, token: first, accountId } = await signedUp("bo@example.test");
    const engine = new ChatSyncEngine(client);
    await engine.sendMessage(first, accountId, "so the stream has a position", {
      sessionId: "session:local:4",
      conversationKind: "ai",
    });
    const controller = new SyncController(engine, accountId);
    await controller.request("full");
    await post("/__fake/script", {
      method: "GET",
      path: "/v2/chat/sync",
      status: 200,
      body: { events: [], next_cursor: desktop.cursor!.cursor, has_more: true, last_stream_seq: 0 },
    });
    const before = desktop.applied.length;
    await controller.request("diff");
    expect(desktop.applied.slice(before).map((p) => p.bootstrap)).toEqual([true]);

    await post("/__fake/script", { method: "GET", path: "/v2/chat/sync", status: 500, body: {} });
    await post("/__fake/script", {
      method: "GET",
      path: "/v2/chat/sync/bootstrap",
      status: 200,
      body: { protocol_version: 1 },
    });
    await expect(controller.request("diff")).rejects.toThrow("Reliable chat sync and bootstrap both failed.");
    await post("/__fake/script", {
      method: "GET",
      path: "/v2/chat/sync/bootstrap",
      status: 200,
      body: { protocol_version: 1 },
    });
    const token = (await cloudSessionStore.load())!.token;
    await expect(engine.syncEvents(token, "0")).rejects.toThrow("Unsupported reliable chat protocol version.");
  });

  // The cache refuses a page that does not follow its stored position; asking again from the same cursor would be
  // refused for ever, so the run starts over from a snapshot.
  it.each([
    ["a sequence gap", "STREAM_SEQUENCE_GAP: expected 3, received 5"],
    ["a cursor mismatch", "Chat sync cursor does not match the applied event batch"],
  ])("a page the cache refuses for %s is followed in the same run by a bootstrap", async (_case, refusal) => {
    const { client, token, accountId } = await signedUp("gap@example.test");
    const engine = new ChatSyncEngine(client);
    const controller = new SyncController(engine, accountId);
    await engine.sendMessage(token, accountId, "first", { sessionId: "session:local:8", conversationKind: "ai" });
    await controller.request("full");
    await engine.sendMessage(token, accountId, "while the cache was behind", { sessionId: "session:local:8" });
    desktop.answer.set("desktop_chat_sync_apply", () => {
      desktop.answer.delete("desktop_chat_sync_apply");
      throw refusal;
    });
    const before = desktop.applied.length;
    await controller.request("diff");
    const taken = desktop.applied.slice(before);
    expect(taken.map((p) => p.bootstrap)).toEqual([true]);
    expect(
      (taken[0].messages as Array<{ content: { blocks: Array<{ text: string }> } }>).map(
        (m) => m.content.blocks[0].text,
      ),
    ).toContain("while the cache was behind");
    expect(controller.readiness).toBe("ready");
    expect(desktop.calls.filter(([name]) => name === "desktop_chat_sync_apply")).toHaveLength(before + 2);
  });

  it("a page refused for another cause ends the run with that cause and bootstraps nothing", async () => {
    const { client, token, accountId } = await signedUp("crit@example.test");
    const engine = new ChatSyncEngine(client);
    const controller = new SyncController(engine, accountId);
    await controller.request("full");
    await engine.sendMessage(token, accountId, "new", { sessionId: "session:local:9", conversationKind: "ai" });
    desktop.fail.set("desktop_chat_sync_apply", "CLIENT_UPDATE_REQUIRED: unknown critical event call.future");
    await expect(controller.request("diff")).rejects.toThrow(
      "CLIENT_UPDATE_REQUIRED: unknown critical event call.future",
    );
    const log = (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{ path: string }>;
    expect(log.filter((r) => r.path === "/v2/chat/sync/bootstrap")).toHaveLength(1);
  });

  it("shows what failed once more than two runs in a row failed, and clears it when a run works", async () => {
    const { client, accountId } = await signedUp("down@example.test");
    const problems: Array<string | null> = [];
    const controller = new SyncController(new ChatSyncEngine(client), accountId, {
      onProblem: (p) => problems.push(p),
    });
    await controller.request("full");
    const failRun = async () => {
      await post("/__fake/script", {
        method: "GET",
        path: "/v2/chat/sync",
        status: 503,
        body: { errorCode: "server_error", message: "Down for maintenance." },
      });
      await post("/__fake/script", {
        method: "GET",
        path: "/v2/chat/sync/bootstrap",
        status: 503,
        body: { errorCode: "server_error", message: "Down for maintenance." },
      });
      await expect(controller.request("diff")).rejects.toThrow("Reliable chat sync and bootstrap both failed.");
    };
    await failRun();
    await failRun();
    expect(controller.problem).toBeNull();
    await failRun();
    expect(controller.problem).toMatch(/^Reliable chat sync and bootstrap both failed\. \(.+\)$/);
    await failRun();
    await controller.request("diff");
    expect(controller.problem).toBeNull();
    expect(problems).toEqual([expect.stringMatching(/^Reliable chat sync and bootstrap both failed\./), null]);
  });

  it("the same words sent twice into a group without client ids stay two messages, each id kept in its outbox operation", async () => {
    const { client, token } = await signedUp("gil@example.test");
    const other = await signedUp("hal@example.test");
    const engine = new ChatSyncEngine(client);
    await post("/__fake/script", {
      method: "POST",
      path: "/v2/chat/conversations",
      status: 503,
      body: { errorCode: "server_error" },
    });
    const options = {
      sessionId: "session:group:g1",
      conversationKind: "group" as const,
      memberAccountIds: [other.accountId],
    };
    await expect(engine.sendMessage(token, other.accountId, "ok", options)).rejects.toMatchObject({ status: 503 });
    await post("/__fake/script", {
      method: "POST",
      path: "/v2/chat/conversations",
      status: 503,
      body: { errorCode: "server_error" },
    });
    await expect(engine.sendMessage(token, other.accountId, "ok", options)).rejects.toMatchObject({ status: 503 });
    const ops = [...desktop.outbox.values()];
    expect(ops).toHaveLength(2);
    expect(ops[0].operationId).not.toBe(ops[1].operationId);
    expect(ops.map((op) => (op.payload as { options: { clientMessageId: string } }).options.clientMessageId)).toEqual(
      ops.map((op) => op.operationId),
    );
  });

  it.each([
    { kind: "group" as const, session: "group:g2", made: "bob-makes-g2" },
    // The peer's client opened the direct chat under an operation id of its own.
    { kind: "direct" as const, session: "", made: "bob opens ada" },
  ])(
    "a fresh engine (as after a restart) sends into the $kind chat the other side made instead of opening one beside it",
    async ({ kind, session, made: operation }) => {
      const ada = await signedUp("ada@example.test");
      const bob = await signedUp("bob@example.test");
      const sessionId = session || `session:direct-person:${[ada.accountId, bob.accountId].sort().join(":")}`;
      const made = await bob.client.openConversation(bob.token, {
        client_operation_id: operation,
        kind,
        shared_title: null,
        client_session_id: sessionId,
        member_account_ids: [ada.accountId],
      });
      const engine = new ChatSyncEngine(ada.client);
      const options =
        kind === "group"
          ? { sessionId, conversationKind: kind, memberAccountIds: [bob.accountId] }
          : { accountId: ada.accountId, sessionId };
      const sent = await engine.sendMessage(ada.token, bob.accountId, "hello", options);
      expect(sent.conversationId).toBe((made as { id: string }).id);
      const second = await engine.sendMessage(ada.token, bob.accountId, "again", options);
      expect(second.conversationId).toBe((made as { id: string }).id);
      const log = (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{
        method: string;
        path: string;
        headers: Record<string, string>;
      }>;
      const adas = log.filter((r) => r.headers.authorization === `Bearer ${ada.token}`);
      expect(adas.filter((r) => r.method === "POST" && r.path === "/v2/chat/conversations")).toHaveLength(0);
      // Looked up once: the second send finds the chat in the cache.
      expect(adas.filter((r) => r.path === "/v2/chat/sync/bootstrap")).toHaveLength(1);
    },
  );

  it("a fresh engine edits and reacts in a conversation it has not seen after a bootstrap, and refuses one the cloud does not have", async () => {
    const ada = await signedUp("ada@example.test");
    const first = new ChatSyncEngine(ada.client);
    const sent = await first.sendMessage(ada.token, ada.accountId, "meet at nine", {
      sessionId: "session:local:7",
      conversationKind: "ai",
    });
    const fresh = new ChatSyncEngine(ada.client);
    await fresh.editMessage(ada.token, "session:local:7", sent.messageId, 1, "meet at ten");
    await fresh.setReaction(ada.token, sent.conversationId!, sent.messageId, "👍", true);
    const log = (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{ method: string; path: string }>;
    const after = log.slice(log.findIndex((r) => r.path === "/v2/chat/sync/bootstrap"));
    expect(after.map((r) => `${r.method} ${r.path}`).filter((r) => !r.includes("visibility"))).toEqual([
      "GET /v2/chat/sync/bootstrap",
      `PATCH /v2/chat/conversations/${sent.conversationId}/messages/${sent.messageId}`,
      `PUT /v2/chat/conversations/${sent.conversationId}/messages/${sent.messageId}/reactions`,
    ]);
    const state = (await (await fetch(`${origin}/__fake/state`)).json()) as {
      messages: Array<{ id: string; content: { blocks: Array<{ text: string }> }; reactions: unknown[] }>;
    };
    const stored = state.messages.find((m) => m.id === sent.messageId)!;
    expect(stored.content.blocks[0].text).toBe("meet at ten");
    expect(stored.reactions).toHaveLength(1);

    const other = new ChatSyncEngine(ada.client);
    await expect(other.editMessage(ada.token, "session:local:gone", sent.messageId, 2, "x")).rejects.toThrow(
      UNAVAILABLE_FOR_MUTATION,
    );
    await expect(other.setReaction(ada.token, "conv_missing", sent.messageId, "👍", false)).rejects.toThrow(
      UNAVAILABLE_FOR_MUTATION,
    );
  });

  it("resends an outbox operation with its first client message id and fails a broken one for good", async () => {
    const { client, token, accountId } = await signedUp("cy@example.test");
    const engine = new ChatSyncEngine(client);
    await post("/__fake/script", {
      method: "POST",
      path: "/v2/chat/conversations",
      status: 503,
      body: { errorCode: "server_error" },
    });
    await expect(
      engine.sendMessage(token, accountId, "while offline", { sessionId: "session:local:2", conversationKind: "ai" }),
    ).rejects.toMatchObject({ status: 503 });
    const [op] = [...desktop.outbox.values()];
    expect(op.retryable).toBe(true);
    op.status = "pending";
    desktop.outbox.set("broken", {
      operationId: "broken",
      payload: { body: "no peer" },
      attemptCount: 0,
      status: "pending",
      lastError: null,
    });
    const sent = await engine.drainOutbox(token, accountId);
    expect(sent.map((m) => m.clientMessageId)).toEqual([op.operationId]);
    expect(desktop.outbox.get("broken")).toMatchObject({
      status: "failed",
      lastError: "Stored reliable chat operation is invalid.",
      retryable: false,
    });
    const state = await (await fetch(`${origin}/__fake/state`)).json();
    expect(state.messages.map((m: { client_message_id: string }) => m.client_message_id)).toEqual([op.operationId]);
  });

  // A post the cloud answers 503 may or may not have been stored: the outbox keeps the message and posts it again
  // under the same client id, which the cloud knows; a refusal for good parks it.
  it.each([
    ["a 503 before the cloud stored it", { status: 503, body: { errorCode: "server_error" } }, true],
    ["a 503 after the cloud stored it", { status: 503, body: { errorCode: "server_error" }, after: true }, true],
    ["a dropped reply after the cloud stored it", { drop: true, after: true }, true],
    ["a refusal", { status: 400, body: { errorCode: "invalid_request", message: "No." } }, false],
  ])(
    "a post that fails with %s is queued for its resend or not, and the cloud holds it once",
    async (_c, fault, queued) => {
      const { client, token, accountId } = await signedUp("gus@example.test");
      const engine = new ChatSyncEngine(client);
      const options = { sessionId: "session:local:9", conversationKind: "ai" as const };
      await engine.sendMessage(token, accountId, "opens the chat", options);
      const told: SendSettled[] = [];
      const stop = onSendSettled((s) => told.push(s));
      try {
        await post("/__fake/script", { method: "POST", path: "/v2/chat/conversations/", prefix: true, ...fault });
        const failure = await engine
          .sendMessage(token, accountId, "said once", { ...options, clientMessageId: "c-9" })
          .then(
            () => null,
            (error: unknown) => error,
          );
        expect(queuedForResend(failure)).toBe(queued);
        const [op] = [...desktop.outbox.values()];
        expect(op).toMatchObject({ status: queued ? "pending-later" : "failed", retryable: queued });
        expect(told.at(-1)).toMatchObject({ accountId, clientMessageId: op.operationId, queued });
        op.status = "pending";
        await engine.drainOutbox(token, accountId);
        expect(told.at(-1)).toMatchObject({ clientMessageId: op.operationId, error: null });
        const state = await (await fetch(`${origin}/__fake/state`)).json();
        const said = state.messages.filter((m: { content: { blocks: Array<{ text: string }> } }) =>
          m.content.blocks.some((b) => b.text === "said once"),
        );
        expect(said.map((m: { client_message_id: string }) => m.client_message_id)).toEqual([op.operationId]);
      } finally {
        stop();
      }
    },
  );

  // A send puts its operation into the outbox before posting it, so a drain that runs meanwhile
  // finds it due; the drain must leave it to that send.
  it.each([
    ["while the send is still posting", false],
    ["after the send finished but before the drain reached it", true],
  ])("a drain leaves an operation alone that a send of this engine handles %s", async (_case, behindASlowOne) => {
    const { client, token, accountId } = await signedUp("ed@example.test");
    const engine = new ChatSyncEngine(client);
    const options = { sessionId: "session:local:5", conversationKind: "ai" as const };
    if (behindASlowOne) {
      // The conversation is known, so the send posts at once, while the drain first waits on an older operation.
      await engine.sendMessage(token, accountId, "opens the chat", options);
      desktop.outbox.set("older", {
        operationId: "older",
        payload: {
          peerAccountId: accountId,
          body: "older",
          options: { sessionId: "session:local:6", conversationKind: "ai" },
        },
        attemptCount: 0,
        status: "pending",
        lastError: null,
      });
      await post("/__fake/script", {
        method: "POST",
        path: "/v2/chat/conversations",
        status: 503,
        body: { errorCode: "server_error" },
        delayMs: 400,
      });
    }
    const sending = engine.sendMessage(token, accountId, "once only", {
      ...options,
      clientMessageId: "agent-model-change:s5:1",
    });
    const drained = await engine.drainOutbox(token, accountId);
    const sent = await sending;
    expect(drained.map((m) => m.clientMessageId)).not.toContain(sent.clientMessageId);
    const log = (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{
      method: string;
      path: string;
      body: { client_message_id?: string } | null;
    }>;
    const posts = log.filter(
      (r) => r.method === "POST" && r.path.endsWith("/messages") && r.body?.client_message_id === sent.clientMessageId,
    );
    expect(posts).toHaveLength(1);
    expect(desktop.outbox.has(String(sent.clientMessageId))).toBe(false);
  });

  it("a drain whose due list was read while a send of this engine was posting leaves that operation alone", async () => {
    const { client, token, accountId } = await signedUp("fay@example.test");
    const engine = new ChatSyncEngine(client);
    const options = { sessionId: "session:local:7", conversationKind: "ai" as const };
    await engine.sendMessage(token, accountId, "opens the chat", options);
    let sending: Promise<unknown> = Promise.resolve();
    // The due list is read while the operation is stored, and answered only once the send has finished.
    desktop.answer.set("desktop_chat_sync_outbox_due", async () => {
      const due = [...desktop.outbox.values()].filter((o) => o.status === "pending");
      await sending.catch(() => {});
      return due;
    });
    const id = "agent-model-change:s7:1";
    sending = engine.sendMessage(token, accountId, "once only", { ...options, clientMessageId: id });
    while (desktop.outbox.size === 0) await new Promise((r) => setTimeout(r, 0));
    const drained = await engine.drainOutbox(token, accountId);
    const sent = (await sending) as { clientMessageId?: string };
    expect(drained).toEqual([]);
    const log = (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{
      method: string;
      path: string;
      body: { client_message_id?: string } | null;
    }>;
    expect(
      log.filter(
        (r) =>
          r.method === "POST" && r.path.endsWith("/messages") && r.body?.client_message_id === sent.clientMessageId,
      ),
    ).toHaveLength(1);
  });

  it("marks a received message read when the conversation was first learned before the message came", async () => {
    const bob = await signedUp("bob@example.test");
    const ada = await signedUp("ada@example.test");
    const asBob = (path: string, body: unknown) =>
      fetch(origin + path, {
        method: "POST",
        headers: { authorization: `Bearer ${bob.token}` },
        body: JSON.stringify(body),
      }).then((r) => r.json());
    const opened = await asBob("/v2/chat/conversations", {
      kind: "direct",
      member_account_ids: [ada.accountId],
      client_session_id: `session:direct-person:${[ada.accountId, bob.accountId].sort().join(":")}`,
      client_operation_id: "open",
    });
    const engine = new ChatSyncEngine(ada.client);
    const controller = new SyncController(engine, ada.accountId);
    await controller.request("full");
    await asBob(`/v2/chat/conversations/${opened.conversation.id}/messages`, {
      client_message_id: "b1",
      kind: "text",
      content: { schema: 1, blocks: [{ type: "text", text: "hi" }] },
    });
    await controller.request("diff");
    await engine.markMessagesRead(ada.token, bob.accountId);
    const state = await (await fetch(`${origin}/__fake/state`)).json();
    const conversation = state.conversations.find((c: { id: string }) => c.id === opened.conversation.id);
    expect(conversation.read[ada.accountId]).toBe(1);
    // The same mark again moves nothing and adds nothing to the stream: a device that marks what each pull
    // touched (its delivered marks) is not woken by its own repeat, pull after pull.
    await engine.markMessagesRead(ada.token, bob.accountId);
    await engine.acknowledgeDelivery(ada.token, opened.conversation.id, 1);
    await engine.acknowledgeDelivery(ada.token, opened.conversation.id, 1);
    const stream = await (
      await fetch(`${origin}/v2/chat/sync?cursor=0`, { headers: { authorization: `Bearer ${ada.token}` } })
    ).json();
    const marks = (stream.events as Array<{ type: string }>)
      .map((e) => e.type)
      .filter((t) => t.endsWith("_cursor.updated"));
    expect(marks.filter((t) => t === "read_cursor.updated")).toHaveLength(1);
    expect(marks.filter((t) => t === "delivery_cursor.updated")).toHaveLength(1);
  });

  it("brings each mark of a chat read through to the messages it reaches, none twice", async () => {
    const bob = await signedUp("bob@example.test");
    const ada = await signedUp("ada@example.test");
    const engine = new ChatSyncEngine(ada.client);
    const seen: Array<[string, string | null]> = [];
    const controller = new SyncController(engine, ada.accountId, {
      onEvents: (events) => {
        for (const e of events)
          if (e.eventType === "message.upsert") {
            const m = e.payload.message as { body: string; readAt: string | null };
            seen.push([m.body, m.readAt && "read"]);
          }
      },
    });
    const bobs = new ChatSyncEngine(bob.client);
    const session = `session:direct-person:${[ada.accountId, bob.accountId].sort().join(":")}`;
    await engine.sendMessage(ada.token, bob.accountId, "one", { sessionId: session });
    await engine.sendMessage(ada.token, bob.accountId, "two", { sessionId: session });
    await controller.request("full");
    await bobs.syncEvents(bob.token, "0");
    await bobs.acknowledgeDelivery(bob.token, bobs.conversation(session)!.id, 2);
    await bobs.markMessagesRead(bob.token, ada.accountId);
    seen.length = 0;
    await controller.request("diff");
    expect(seen.filter(([, read]) => read)).toEqual([
      ["one", "read"],
      ["two", "read"],
    ]);
    // Read by Bob, the first two take no later mark; the third does when Bob reads it.
    await engine.sendMessage(ada.token, bob.accountId, "three", { sessionId: session });
    await bobs.syncEvents(bob.token, "0");
    await bobs.acknowledgeDelivery(bob.token, bobs.conversation(session)!.id, 3);
    await bobs.markMessagesRead(bob.token, ada.accountId);
    seen.length = 0;
    await controller.request("diff");
    expect(seen.filter(([, read]) => read)).toEqual([["three", "read"]]);
  });

  it("keeps for the marks of a direct chat only its newest messages where the window keeps no more", async () => {
    const bob = await signedUp("bob@example.test");
    const ada = await signedUp("ada@example.test");
    const engine = new ChatSyncEngine(ada.client, 3);
    const read: string[] = [];
    const controller = new SyncController(engine, ada.accountId, {
      onEvents: (events) => {
        for (const e of events)
          if (e.eventType === "message.upsert") {
            const m = e.payload.message as { body: string; readAt: string | null };
            if (m.readAt) read.push(m.body);
          }
      },
    });
    const bobs = new ChatSyncEngine(bob.client);
    const session = `session:direct-person:${[ada.accountId, bob.accountId].sort().join(":")}`;
    for (let i = 1; i <= 12; i += 1)
      await engine.sendMessage(ada.token, bob.accountId, `m${i}`, { sessionId: session });
    await controller.request("full");
    await bobs.syncEvents(bob.token, "0");
    await bobs.acknowledgeDelivery(bob.token, bobs.conversation(session)!.id, 12);
    await bobs.markMessagesRead(bob.token, ada.accountId);
    await controller.request("diff");
    // Bob's mark reaches all twelve; of the older ones the window keeps none, so none is told again.
    expect(read).toEqual(expect.arrayContaining(["m10", "m11", "m12"]));
    expect(read.length).toBeLessThanOrEqual(6);
    expect(new Set(read).size).toBe(read.length);
  });

  it("backfills a conversation whose cache starts at 51 from before 51", async () => {
    const { client, token, accountId } = await signedUp("di@example.test");
    const engine = new ChatSyncEngine(client);
    for (let i = 1; i <= 100; i += 1)
      await engine.sendMessage(token, accountId, `m${i}`, { sessionId: "session:local:3", conversationKind: "ai" });
    const controller = new SyncController(engine, accountId);
    await controller.request("full");
    // the bootstrap carried the newest 50; the history before them was read
    const sequences = [...desktop.messages.values()].map((m) => Number(m.conversation_sequence)).sort((a, b) => a - b);
    expect(sequences[0]).toBe(1);
    expect(sequences).toHaveLength(100);
    const log = await (await fetch(`${origin}/__fake/log`)).json();
    const history = log.filter(
      (e: { path: string; method: string; query: Record<string, string> }) =>
        e.method === "GET" && e.path.endsWith("/messages"),
    );
    expect(history[0].query.before_sequence).toBe("51");
  });
});

describe("pull timing", () => {
  it.each([
    [14999, { hidden: false, realtimeUp: true, fast: false, lastFailed: false }, false],
    [15000, { hidden: false, realtimeUp: true, fast: false, lastFailed: false }, true],
    [59999, { hidden: true, realtimeUp: true, fast: false, lastFailed: false }, false],
    [20000, { hidden: true, realtimeUp: false, fast: false, lastFailed: false }, true],
    [2000, { hidden: false, realtimeUp: true, fast: true, lastFailed: false }, true],
    [1, { hidden: true, realtimeUp: true, fast: false, lastFailed: true }, true],
  ])("%i ms after the last pull with %j pulls: %s", (gap, options, due) => {
    expect(timedPullDue(100000 + gap, 100000, options)).toBe(due);
  });

  it("waits 1, 2, 4, 8 and 15 seconds between reconnects", () => {
    expect([0, 1, 2, 3, 4, 5].map(reconnectDelayMs)).toEqual([1000, 2000, 4000, 8000, 15000, 15000]);
  });
});
