// The fake cloud drops what a bad network drops: the realtime socket closes
// under the client, which comes back after its back-off; a request whose
// connection is cut fails as a network failure and the chat's group outbox
// sends it again on its ladder. A socket that connects with its cursor hears
// first of what it missed.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WebSocket } from "ws";
import { CloudAccount } from "../../src/cloud/account";
import { CloudApiClient } from "../../src/cloud/api";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { GroupOutbox } from "../../src/groups/outbox";
import { outboxEntrySender, sendGroupEnvelope } from "../../src/groups/groupSend";
import { ChatSyncEngine } from "../../src/sync/engine";
import { RealtimeConnection } from "../../src/sync/realtime";
import type { SyncController } from "../../src/sync/controller";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

const cloud = fakeCloudForBlock();
let desktop: FakeDesktop;
beforeEach(() => {
  desktop = installFakeDesktop();
});
afterEach(() => {
  vi.useRealTimers();
  desktop.uninstall();
});

async function signUp(email: string, displayName: string) {
  const client = new CloudApiClient({ origin: cloud.origin() });
  const account = new CloudAccount({ client });
  await account.signUp({ email, password: "long enough", displayName });
  const accountId = String(account.state.account!.accountId);
  account.dispose();
  client.activeAccountId = accountId;
  return { client, accountId, token: (await cloudSessionStore.load())!.token };
}

const control = (path: string, body: unknown) =>
  fetch(`${cloud.origin()}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  }).then((r) => r.json());

describe("dropped connections", () => {
  it("a dropped realtime socket comes back after the first back-off step", async () => {
    const ada = await signUp("ada@example.test", "Ada");
    desktop.answer.set("desktop_chat_sync_cursor", () => ({ cursor: "0", lastStreamSeq: 0 }));
    const states: boolean[] = [];
    const controller = {
      account: ada.accountId,
      engine: new ChatSyncEngine(ada.client),
      request: async () => {},
    } as unknown as SyncController;
    const realtime = new RealtimeConnection(controller, { origin: cloud.origin(), onState: (up) => states.push(up) });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await realtime.connect();
    await expect.poll(() => states).toEqual([true]);
    expect(await control("/__fake/drop-sockets", { accountId: ada.accountId })).toEqual({ dropped: 1 });
    await expect.poll(() => states).toEqual([true, false]);
    // Nothing comes back before the back-off has passed; then the client connects again.
    await vi.advanceTimersByTimeAsync(999);
    expect(states).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(1);
    await expect.poll(() => states).toEqual([true, false, true]);
    const sockets = (
      (await (await fetch(`${cloud.origin()}/__fake/log`)).json()) as Array<{ method: string; path: string }>
    ).filter((e) => e.method === "WS" && e.path === "/v2/chat/realtime");
    expect(sockets).toHaveLength(2);
    realtime.close();
  });

  it("a group message whose post is cut off counts an attempt and goes out on the next try", async () => {
    const bob = await signUp("bob@example.test", "Bob");
    const ada = await signUp("ada@example.test", "Ada");
    const engine = new ChatSyncEngine(ada.client);
    // The first post of a message into a conversation is cut off without an answer.
    await control("/__fake/script", { method: "POST", path: "/v2/chat/conversations", drop: true });
    const outbox = new GroupOutbox(ada.accountId);
    let now = 0;
    const ports = {
      accountId: ada.accountId,
      token: ada.token,
      displayName: "Ada",
      index: null,
      outbox,
      send: engine.sendMessage.bind(engine),
      report: () => {},
    };
    const participants = [
      { accountId: ada.accountId, displayName: "Ada" },
      { accountId: bob.accountId, displayName: "Bob" },
    ];
    const message = {
      kind: "group-message" as const,
      groupId: "group:trip",
      createdByAccountId: ada.accountId,
      participants,
      message: { id: "gm-1", text: "Train at 7" },
    };
    await sendGroupEnvelope(message, ports).catch(() => undefined);
    const [entry] = await outbox.restore();
    expect([
      entry.attemptsByRecipientId[bob.accountId],
      entry.pendingRecipientIds,
      entry.deliveredRecipientIds,
    ]).toEqual([1, [bob.accountId], []]);
    // Due again one step of the ladder later.
    now = entry.nextAttemptAtMs;
    await outbox.deliverDue(outboxEntrySender(ports, outbox), now);
    const [after] = await outbox.restore();
    expect([after.deliveredRecipientIds, after.pendingRecipientIds]).toEqual([[bob.accountId], []]);
    const bobs = await new ChatSyncEngine(bob.client).syncEvents(bob.token, "0");
    expect(bobs.events.filter((e) => JSON.stringify(e.payload).includes("tamsu-cloud-group:"))).toHaveLength(1);
  });

  it("leave the fake cloud answering when a client cuts a request before its body ends", async () => {
    const { connect } = await import("node:net");
    await new Promise<void>((resolve) => {
      const socket = connect(Number(new URL(cloud.origin()).port), "127.0.0.1", () => {
        socket.write("POST /v1/cloud/attachments HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\npartial");
        setTimeout(() => (socket.resetAndDestroy(), resolve()), 50);
      });
    });
    await new Promise((r) => setTimeout(r, 100));
    expect((await fetch(`${cloud.origin()}/__fake/log`)).status).toBe(200);
  });
});

describe("a realtime socket's cursor", () => {
  it("a message written after the client's last pull and before its socket opened is announced after the hello", async () => {
    const bob = await signUp("bob@example.test", "Bob");
    const ada = await signUp("ada@example.test", "Ada");
    const as = (token: string, path: string, body?: unknown) =>
      fetch(`${cloud.origin()}${path}`, {
        method: body === undefined ? "GET" : "POST",
        headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      }).then((r) => r.json());
    const { conversation } = await as(bob.token, "/v2/chat/conversations", {
      kind: "direct",
      member_account_ids: [ada.accountId],
      client_session_id: "session:direct",
      client_operation_id: "bob-opens",
    });
    // Ada's last pull saw the conversation; Bob writes before her socket is open.
    const pulled = await as(ada.token, "/v2/chat/sync/bootstrap");
    await as(bob.token, `/v2/chat/conversations/${conversation.id}/messages`, {
      client_message_id: "bob-1",
      kind: "text",
      content: { schema: 1, blocks: [{ type: "text", text: "Hi" }] },
    });
    const { ticket } = await as(ada.token, "/v2/chat/realtime/ticket", {});
    const socket = new WebSocket(`${cloud.origin().replace(/^http/, "ws")}/v2/chat/realtime?ticket=${ticket}`);
    // The heartbeat's answer comes after whatever the connect brought.
    const frames: string[] = [];
    await new Promise<void>((resolve, reject) => {
      socket.on("open", () => {
        socket.send(
          JSON.stringify({ type: "connect", protocol_version: 2, device_id: null, cursor: pulled.next_cursor }),
        );
        socket.send(JSON.stringify({ type: "heartbeat", last_applied_seq: pulled.last_stream_seq }));
      });
      socket.on("message", (data) => {
        const frame = JSON.parse(String(data));
        frames.push(
          frame.type === "event"
            ? `${frame.event.type} after ${frame.stream_seq - pulled.last_stream_seq}`
            : frame.type,
        );
        if (frame.type === "heartbeat_ack") resolve();
      });
      socket.on("error", reject);
    });
    socket.close();
    expect(frames).toEqual(["hello", "message.created after 1", "heartbeat_ack"]);
  });
});
