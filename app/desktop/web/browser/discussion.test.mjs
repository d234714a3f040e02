// A person's chat from the fake cloud in chromium: its message opened in the
// discussion panel (the width limit, a reply sent with the thread action, the
// peer's reply arriving live), and an own message edited, reacted to and kept
// when the cloud refuses to delete it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { CHAT_SYNC_ANSWERS, desktopAnswers, launch, openPage, serveDist, startCloud } from "./support.mjs";

let cloud;
let CLOUD;
let site;
let browser;
before(async () => {
  ({ cloud, origin: CLOUD } = await startCloud());
  site = await serveDist();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await site?.close();
  await cloud?.close();
});

async function call(method, path, token, body) {
  const reply = await fetch(CLOUD + path, {
    method,
    headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  assert.ok(reply.ok, `${method} ${path}: ${reply.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

async function signUp(email, displayName) {
  const reply = await call("POST", "/v1/cloud/auth/signup", null, {
    email,
    password: "long enough",
    displayName,
    device: { keyAlgorithm: "p256", publicKey: "k", displayName: "d" },
  });
  return {
    token: reply.session.token,
    accountId: reply.account.accountId,
    expiresAt: reply.session.expiresAt,
    deviceId: reply.session.deviceId ?? null,
  };
}

const envelope = (value) => `tamsu-cloud-message:${Buffer.from(JSON.stringify(value)).toString("base64url")}`;
const textContent = (text) => ({ schema: 1, blocks: [{ type: "text", text }], legacy_attachments: [] });

// The spacing of the discussion's live poll and of the conversation's refresh.
const POLL_MS = 2000;

const state = async () => (await fetch(`${CLOUD}/__fake/state`)).json();

async function until(check, what, ms = 8000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < deadline, what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("a person's message opens its discussion (stopping at 640 px, a reply with the thread action, the peer's reply live); an own message is edited, reacted to and kept when the cloud refuses its delete", async () => {
  const me = await signUp("disc-me@example.test", "Mia");
  const ana = await signUp("disc-ana@example.test", "Ana");
  const request = await call("POST", "/v1/cloud/contacts/requests", ana.token, { peerAccountId: me.accountId });
  await call("POST", `/v1/cloud/contacts/requests/${request.request.requestId}/accept`, me.token);
  const session = `session:direct-person:${[me.accountId, ana.accountId].sort().join(":")}`;
  const { conversation } = await call("POST", "/v2/chat/conversations", ana.token, {
    kind: "direct",
    member_account_ids: [me.accountId],
    client_operation_id: "op-disc",
    client_session_id: session,
    shared_title: null,
  });
  const { message: root } = await call("POST", `/v2/chat/conversations/${conversation.id}/messages`, ana.token, {
    client_message_id: "c-root",
    kind: "text",
    content: textContent("Shall we meet on Tuesday?"),
    reply_to_message_id: null,
    attachment_ids: [],
  });

  // an own message, sent from another device of the account
  const other = await call("POST", "/v1/cloud/auth/login", null, {
    email: "disc-me@example.test",
    password: "long enough",
    device: { keyAlgorithm: "p256", publicKey: "other" },
  });
  await call("POST", `/v2/chat/conversations/${conversation.id}/messages`, other.session.token, {
    client_message_id: "c-own",
    kind: "text",
    content: textContent("See you then"),
    reply_to_message_id: null,
    attachment_ids: [],
  });

  const answers = desktopAnswers({
    cloud_session_load: me,
    cloud_account_storage_activate: { accountId: me.accountId, storageRoot: "/tmp/x", requiresReload: false },
    desktop_auth_state: { authPath: "", hasAnyAuth: true, providers: [] },
    ...CHAT_SYNC_ANSWERS,
  });
  const { page, context } = await openPage(browser, site.url, answers);
  // The page's timers on a clock that runs on its own and that the test moves
  // ahead past a poll's spacing, instead of waiting the poll out.
  await page.clock.install();
  await page.getByRole("tab", { name: /^Contact/ }).click({ timeout: 20000 });
  await page.getByRole("complementary", { name: "Sessions" }).getByText("Ana").first().click({ timeout: 20000 });
  const log = page.getByRole("log", { name: "Conversation messages" });
  await log.getByText("Shall we meet on Tuesday?").click({ button: "right" });
  await page.getByRole("menu", { name: "Message actions" }).getByRole("menuitem", { name: "Open discussion" }).click();
  const panel = page.getByRole("complementary", { name: "Message discussion" });
  await panel.getByText("0 messages").waitFor();

  // dragged 316 px to the left from 384 px it would be 700 px: it stops at 640
  const edge = panel.getByRole("separator", { name: "Resize discussion panel" });
  const box = await edge.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + 40);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 - 316, box.y + 40, { steps: 8 });
  await page.mouse.up();
  assert.equal(Math.round((await panel.boundingBox()).width), 640);
  await edge.focus();
  await page.keyboard.press("ArrowLeft");
  assert.equal(Math.round((await panel.boundingBox()).width), 640);
  await page.keyboard.press("ArrowRight");
  assert.equal(Math.round((await panel.boundingBox()).width), 624);

  await panel.getByLabel("Add to discussion…").fill("Tuesday works for me");
  await page.keyboard.press("Enter");
  const sent = await until(async () => {
    const state = await (await fetch(`${CLOUD}/__fake/state`)).json();
    return state.messages.find(
      (m) =>
        m.sender_account_id === me.accountId &&
        m.conversation_id === conversation.id &&
        m.content.blocks[0].text.startsWith("tamsu-cloud-message:"),
    );
  }, "the reply never reached the cloud");
  const body = JSON.parse(
    Buffer.from(sent.content.blocks[0].text.slice("tamsu-cloud-message:".length), "base64url").toString("utf8"),
  );
  assert.deepEqual(
    [
      body.text,
      body.messageAction.kind,
      body.messageAction.source.sourceMessageId,
      body.messageAction.source.sourceSessionId,
    ],
    ["Tuesday works for me", "thread", root.id, session],
  );
  await panel.getByText("Tuesday works for me").waitFor();

  // the peer answers in the discussion; the panel's live poll brings it in
  const action = {
    schemaVersion: 1,
    kind: "thread",
    source: {
      sourceSessionId: session,
      sourceMessageId: root.id,
      senderLabel: "Ana",
      textPreview: "Shall we meet on Tuesday?",
      attachmentCount: 0,
    },
  };
  await call("POST", `/v2/chat/conversations/${conversation.id}/messages`, ana.token, {
    client_message_id: "c-reply",
    kind: "text",
    content: textContent(
      envelope({ schemaVersion: 1, kind: "message", text: "Great, 10am then", messageAction: action }),
    ),
    reply_to_message_id: null,
    attachment_ids: [],
  });
  await page.clock.fastForward(POLL_MS);
  await panel.getByText("Great, 10am then").waitFor({ timeout: 8000 });
  await panel.getByText("2 messages").waitFor();
  await panel.getByRole("button", { name: "Close discussion" }).click();
  await panel.waitFor({ state: "detached" });
  // Under the root its summary: the count of replies, and the discussion opened from there again.
  await page.clock.fastForward(POLL_MS);
  await log.getByRole("button", { name: "2 replies; jump to latest reply" }).waitFor({ timeout: 8000 });
  await log.getByRole("button", { name: /^Open discussion with 2 messages/ }).click();
  await panel.getByText("Great, 10am then").waitFor();
  await panel.getByRole("button", { name: "Close discussion" }).click();
  await panel.waitFor({ state: "detached" });

  // the own message is edited, reacted to, and stays when the cloud refuses to delete it
  const ownMessage = () => state().then((st) => st.messages.find((m) => m.client_message_id === "c-own"));
  const menu = page.getByRole("menu", { name: "Message actions" });
  await log.getByText("See you then").click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Edit" }).click();
  const edit = page.getByRole("group", { name: "Edit message" });
  await edit.getByLabel("Message", { exact: true }).press("End");
  await edit.getByLabel("Message", { exact: true }).pressSequentially(" at ten");
  await edit.getByRole("button", { name: "Save message edit" }).click();
  const edited = await until(
    async () => ((await ownMessage()).version === 2 ? await ownMessage() : null),
    "the edit never reached the cloud",
  );
  assert.equal(edited.content.blocks[0].text, "See you then at ten");
  await log.getByText("See you then at ten").waitFor();
  await log.getByText("See you then at ten").click({ button: "right" });
  // The quick row offers the build's still sticker-style emoji beside the catalogue's, drawn as their pictures.
  await menu
    .getByRole("menuitem", { name: "React with grinning", exact: true })
    .getByRole("img", { name: "grinning" })
    .waitFor();
  await menu.getByRole("menuitem", { name: "React with grinning", exact: true }).click();
  await until(
    async () => (await ownMessage()).reactions.some((r) => r.reaction === "blob:grinning"),
    "the reaction never reached the cloud",
  );
  await log
    .getByRole("button", { name: "grinning reaction, 1 people" })
    .getByRole("img", { name: "grinning" })
    .waitFor();
  await log.getByText("See you then at ten").click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Delete" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Delete this message?" });
  await confirm.getByRole("button", { name: "Delete", exact: true }).click();
  await confirm.getByText("Could not delete message.").waitFor();
  await log.getByText("See you then at ten").waitFor();
  assert.ok(await ownMessage(), "the refused delete left the cloud's message");
  await context.close();
});
