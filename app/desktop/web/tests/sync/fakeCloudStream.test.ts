// The fake cloud's chat stream against the cloud's contract, read as the
// back end's cache applies it: each account has a stream of its own,
// numbered from 1 without gaps; a page's `last_stream_seq` is the number of
// its last event (the account's head when it has none), a bootstrap's is the
// account's head; what other accounts do never leaves a hole in it.
import { describe, expect, it } from "vitest";
import { WebSocket } from "ws";
import { fakeCloudForBlock } from "../support/fakeCloud";

type Json = Record<string, unknown>;
const cloud = fakeCloudForBlock();

async function call(
  token: string,
  method: string,
  path: string,
  body?: unknown,
): Promise<{ status: number; body: Json }> {
  const reply = await fetch(cloud.origin() + path, {
    method,
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  return { status: reply.status, body: text ? JSON.parse(text) : {} };
}

const device = { keyAlgorithm: "p256", publicKey: "k", displayName: "laptop" };
async function signUp(email: string) {
  const reply = await call("", "POST", "/v1/cloud/auth/signup", { email, password: "long enough", device });
  const { session, account } = reply.body as { session: { token: string }; account: { accountId: string } };
  return { email, token: session.token, accountId: account.accountId };
}

// The stream check of the back end's cache: the first event of a page follows the stored position, every
// other its predecessor, and the page's position is its last event's.
class StreamReader {
  stored = 0;
  cursor = "0";
  seen: Json[] = [];
  constructor(private token: string) {}

  async bootstrap() {
    const { body } = await call(this.token, "GET", "/v2/chat/sync/bootstrap");
    this.stored = Number(body.last_stream_seq);
    this.cursor = String(body.next_cursor);
    return body;
  }

  async drain(limit = 1000) {
    for (;;) {
      const { status, body } = await call(
        this.token,
        "GET",
        `/v2/chat/sync?cursor=${encodeURIComponent(this.cursor)}&limit=${limit}`,
      );
      expect(status).toBe(200);
      const events = body.events as Json[];
      events.forEach((e, i) =>
        expect(e.stream_seq, `event ${i} of the page after ${this.stored}`).toBe(this.stored + 1 + i),
      );
      if (events.length) expect(body.last_stream_seq).toBe(events.at(-1)!.stream_seq);
      else expect(body.last_stream_seq).toBe(this.stored);
      this.stored = Number(body.last_stream_seq);
      this.cursor = String(body.next_cursor);
      this.seen.push(...events);
      if (!body.has_more) return;
    }
  }
}

describe("the fake cloud's chat stream", () => {
  it("numbers each account's stream on its own while the other accounts act", async () => {
    const ada = await signUp("ada@example.test");
    const bob = await signUp("bob@example.test");
    const cy = await signUp("cy@example.test");
    const adaReads = new StreamReader(ada.token);
    await adaReads.bootstrap();
    expect(adaReads.stored).toBe(0);

    const direct = (
      await call(ada.token, "POST", "/v2/chat/conversations", {
        client_operation_id: "d1",
        kind: "direct",
        client_session_id: "session:direct-person:ab",
        member_account_ids: [bob.accountId],
      })
    ).body.conversation as Json;
    const group = (
      await call(bob.token, "POST", "/v2/chat/conversations", {
        client_operation_id: "g1",
        kind: "group",
        client_session_id: "session:group:g1",
        member_account_ids: [ada.accountId, cy.accountId],
      })
    ).body.conversation as Json;
    const say = (who: { token: string }, conversation: Json, text: string) =>
      call(who.token, "POST", `/v2/chat/conversations/${conversation.id}/messages`, {
        client_message_id: `${text}-id`,
        kind: "text",
        content: { schema: 1, blocks: [{ type: "text", text }] },
      });
    await say(bob, direct, "hello ada");
    await say(cy, group, "hello group");
    // What only the others see: a device of cy signs in, bob names the group for himself, cy pins it, bob reads.
    await call("", "POST", "/v1/cloud/auth/login", { email: cy.email, password: "long enough", device });
    await call(bob.token, "PUT", `/v2/chat/conversations/${group.id}/preferences`, {
      client_operation_id: "t1",
      expected_preferences_version: 1,
      personal_title: "Bob's name for it",
    });
    await call(cy.token, "PUT", "/v1/cloud/sessions/session%3Agroup%3Ag1/pinned");
    await call(bob.token, "PUT", `/v2/chat/conversations/${direct.id}/read`, {
      client_operation_id: "r1",
      sequence: 1,
    });
    await say(ada, group, "ada answers");

    await adaReads.drain(2);
    expect(adaReads.seen.map((e) => e.type)).toEqual([
      "conversation.created",
      "conversation.created",
      "message.created",
      "message.created",
      "read_cursor.updated",
      "message.created",
    ]);
    expect(
      adaReads.seen.some(
        (e) =>
          e.type === "conversation.preferences.updated" || e.type === "device.added" || e.type === "session.pinned",
      ),
    ).toBe(false);

    // Cy's stream holds its own events, numbered from 1 too, and the bootstrap starts at its head.
    const cyReads = new StreamReader(cy.token);
    await cyReads.drain();
    expect(cyReads.seen.map((e) => e.type)).toEqual([
      "conversation.created",
      "message.created",
      "device.added",
      "session.pinned",
      "message.created",
    ]);
    const cyBootstrap = new StreamReader(cy.token);
    expect((await cyBootstrap.bootstrap()).last_stream_seq).toBe(5);
    await say(bob, group, "after cy's bootstrap");
    await cyBootstrap.drain();
    expect(cyBootstrap.seen.map((e) => e.stream_seq)).toEqual([6]);

    // A position past the account's head was never given to it: the client is told to start over.
    expect((await call(bob.token, "GET", "/v2/chat/sync?cursor=s99&limit=10")).status).toBe(409);
    const state = (await (await fetch(`${cloud.origin()}/__fake/state`)).json()) as {
      streamHeads: Record<string, number>;
    };
    expect(state.streamHeads).toEqual({ [ada.accountId]: 7, [bob.accountId]: 8, [cy.accountId]: 6 });
  });

  it("announces on the realtime socket the number of the account's own stream", async () => {
    const ada = await signUp("ada@example.test");
    const bob = await signUp("bob@example.test");
    // Bob's stream runs ahead of ada's.
    await call(bob.token, "PUT", "/v1/cloud/sessions/s1/pinned");
    await call(bob.token, "PUT", "/v1/cloud/sessions/s2/pinned");
    const { ticket } = (await call(ada.token, "POST", "/v2/chat/realtime/ticket")).body as { ticket: string };
    const socket = new WebSocket(`${cloud.origin().replace("http", "ws")}/v2/chat/realtime?ticket=${ticket}`);
    const frames: Json[] = [];
    socket.on("message", (raw) => frames.push(JSON.parse(String(raw))));
    await new Promise((resolve) => socket.on("open", resolve));
    socket.send(JSON.stringify({ type: "connect", protocol_version: 2, cursor: "s0" }));
    await expect.poll(() => frames.some((f) => f.type === "hello")).toBe(true);
    await call(bob.token, "POST", "/v2/chat/conversations", {
      client_operation_id: "d1",
      kind: "direct",
      client_session_id: "session:direct-person:ab",
      member_account_ids: [ada.accountId],
    });
    await expect.poll(() => frames.find((f) => f.type === "event")?.stream_seq).toBe(1);
    socket.close();
  });
});
