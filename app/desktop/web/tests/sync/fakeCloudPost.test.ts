// The fake cloud's message post against the cloud's contract: a message is
// known by its client message id within its conversation, so the same post
// again (a resend from the outbox, after a failure whose request may have
// reached the cloud) answers the stored message and never makes a second one;
// and a fault scripted for one account reaches that account's requests alone.
import { describe, expect, it } from "vitest";
import { fakeCloudForBlock } from "../support/fakeCloud";

type Json = Record<string, unknown>;
const cloud = fakeCloudForBlock();

async function call(token: string, method: string, path: string, body?: unknown) {
  const reply = await fetch(cloud.origin() + path, {
    method,
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  }).catch(() => null);
  if (!reply) return { status: 0, body: {} as Json };
  const text = await reply.text();
  return { status: reply.status, body: (text ? JSON.parse(text) : {}) as Json };
}

const device = { keyAlgorithm: "p256", publicKey: "k", displayName: "laptop" };
async function signUp(email: string) {
  const { body } = await call("", "POST", "/v1/cloud/auth/signup", { email, password: "long enough", device });
  return {
    token: (body.session as { token: string }).token,
    accountId: (body.account as { accountId: string }).accountId,
  };
}

async function directChat() {
  const ada = await signUp("ada@example.test");
  const bob = await signUp("bob@example.test");
  const made = await call(ada.token, "POST", "/v2/chat/conversations", {
    client_operation_id: "d1",
    kind: "direct",
    client_session_id: "session:direct-person:ab",
    member_account_ids: [bob.accountId],
  });
  const id = (made.body.conversation as Json).id as string;
  const post = (clientMessageId: string, text: string) =>
    call(ada.token, "POST", `/v2/chat/conversations/${id}/messages`, {
      client_message_id: clientMessageId,
      kind: "text",
      content: { schema: 1, blocks: [{ type: "text", text }] },
      attachment_ids: [],
    });
  const held = async () =>
    ((await call(bob.token, "GET", `/v2/chat/conversations/${id}/messages`)).body.messages as Json[]).map(
      (m) => m.client_message_id,
    );
  return { post, held, id, bob };
}

const script = (rule: Json) =>
  fetch(`${cloud.origin()}/__fake/script`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(rule),
  });

describe("the fake cloud's message post", () => {
  it("answers a repeated client message id with the message it holds", async () => {
    const { post, held } = await directChat();
    const first = await post("c1", "once");
    const again = await post("c1", "once");
    expect(again.status).toBe(200);
    expect((again.body.message as Json).id).toBe((first.body.message as Json).id);
    await post("c2", "once");
    // The same words under another id are another message.
    expect(await held()).toEqual(["c1", "c2"]);
  });

  it.each([
    ["a 503 before the message is stored", { status: 503 }, []],
    ["a 503 after the message is stored", { status: 503, after: true }, ["c1"]],
    ["a dropped reply after the message is stored", { drop: true, after: true }, ["c1"]],
  ])("keeps one message when the post is sent again after %s", async (_what, fault, afterFault) => {
    const { post, held } = await directChat();
    await script({ method: "POST", path: "/v2/chat/conversations/", prefix: true, ...fault });
    expect((await post("c1", "hello")).status).not.toBe(200);
    expect(await held()).toEqual(afterFault);
    const resent = await post("c1", "hello");
    expect(resent.status).toBe(200);
    expect(await held()).toEqual(["c1"]);
  });

  it("gives an answer scripted for one account to that account's requests alone", async () => {
    const { post, id, bob } = await directChat();
    await script({
      method: "POST",
      path: "/v2/chat/conversations/",
      prefix: true,
      status: 503,
      accountId: bob.accountId,
    });
    expect((await post("c1", "from ada")).status).toBe(200);
    const fromBob = await call(bob.token, "POST", `/v2/chat/conversations/${id}/messages`, {
      client_message_id: "c2",
      kind: "text",
      content: { schema: 1, blocks: [{ type: "text", text: "from bob" }] },
      attachment_ids: [],
    });
    expect(fromBob.status).toBe(503);
  });
});
