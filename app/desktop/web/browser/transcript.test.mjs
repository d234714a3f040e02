// The built interface in chromium: the transcript of a signed-in workspace, from a stand-in desktop.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createFakeCloud } from "../fakes/fake-cloud.mjs";
import { desktopAnswers, launch, openPage, serveDist } from "./support.mjs";

let cloud;
let site;
let browser;
before(async () => {
  cloud = createFakeCloud();
  await cloud.listen(17081);
  site = await serveDist();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await site?.close();
  await cloud?.close();
});

const T = Date.UTC(2026, 11, 16, 9, 0);

function chatAnswers(runtime, canonical) {
  const session = { id: "s1", title: "Echoes", updatedAtMs: T, messageCount: runtime.length };
  return {
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    desktop_chat_state: { activeSessionId: "s1", sessions: [session], activeSession: { ...session, messages: runtime }, localAgent: { label: "Tamsu" }, slashCommands: [] },
    desktop_canonical_session_catalog: {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [{ id: "human:me", kind: "human", displayName: "Me" }],
      sessions: [{ id: "s1", kind: "self-agent", title: "Echoes", status: "active", createdByIdentityId: "human:me", createdAtMs: T, updatedAtMs: T }],
      participants: [],
    },
    desktop_canonical_session_messages: { messages: canonical, hasOlder: false },
    desktop_set_menu_bar_unread_count: null,
  };
}

async function signedIn(answers) {
  await fetch("http://127.0.0.1:17081/__fake/reset", { method: "POST" });
  const { page, context } = await openPage(browser, site.url, desktopAnswers(answers));
  await page.getByRole("tab", { name: "Sign up" }).click();
  await page.getByLabel("Email").fill("rows@example.test");
  await page.getByLabel("Password", { exact: true }).fill("long enough");
  await page.getByLabel("Confirm Password").fill("long enough");
  await page.getByRole("button", { name: "Create account" }).click();
  await page.getByRole("log", { name: "Conversation messages" }).waitFor({ timeout: 10000 });
  return { page, context };
}

const user = (id, at, transport) => ({ id, sessionId: "s1", senderIdentityId: "human:me", senderRole: "user", messageKind: "text", contentText: "hello there", status: "sent", sequenceNum: at, createdAtMs: T + at, sourceTransport: transport });

for (const [delay, shown] of [[3000, 1], [6000, 2]]) {
  test(`an echo ${delay / 1000} s after the request shows ${shown === 1 ? "once" : "twice"}`, async () => {
    const { page, context } = await signedIn(
      chatAnswers([{ role: "user", text: "hello there", timestampMs: T + delay }], [user("req", 0, "desktop-chat-ui"), user("echo", delay, "desktop-chat")]),
    );
    await page.waitForFunction(() => document.querySelectorAll(".tamsu-own").length > 0);
    await page.waitForTimeout(300);
    assert.equal(await page.locator(".tamsu-own").count(), shown);
    await context.close();
  });
}

for (const [minutes, separators] of [[29, 1], [31, 2]]) {
  test(`two messages ${minutes} minutes apart get ${separators} time separator(s)`, async () => {
    const runtime = [
      { role: "user", text: "first", timestampMs: T },
      { role: "user", text: "second", timestampMs: T + minutes * 60_000 },
    ];
    const { page, context } = await signedIn(chatAnswers(runtime, []));
    await page.getByRole("log", { name: "Conversation messages" }).getByText("second").waitFor();
    assert.equal(await page.getByRole("separator").count(), separators);
    await context.close();
  });
}

test("a transcript of 400 messages draws only the rows around the window and scrolls within it", async () => {
  const many = Array.from({ length: 400 }, (_, i) => ({ ...user(`m${i}`, i * 1000, "desktop-chat-ui"), contentText: `message ${i}` }));
  const { page, context } = await signedIn(chatAnswers([], many));
  await page.getByRole("log", { name: "Conversation messages" }).getByText("message 399", { exact: true }).waitFor();
  const shape = await page.evaluate(() => {
    const log = document.querySelector(".tamsu-transcript");
    return { drawn: document.querySelectorAll(".tamsu-transcript [data-index]").length, height: log.clientHeight, inner: window.innerHeight };
  });
  assert.ok(shape.height <= shape.inner, `the transcript is ${shape.height} px tall in a ${shape.inner} px window`);
  assert.ok(shape.drawn < 60, `${shape.drawn} rows drawn`);
  await context.close();
});

test("a reply's summary opens the quoted message once older pages have brought it in, and says so when no page holds it", async () => {
  const message = (i) => ({ ...user(`m${i}`, i, "desktop-chat-ui"), contentText: `message ${i}` });
  const quoting = (id, i, source, preview) => ({
    ...message(i),
    contentText: `reply ${i}`,
    content: { messageAction: { schemaVersion: 1, kind: "quote", source: { sourceSessionId: "s1", sourceMessageId: source, senderLabel: "You", textPreview: preview, attachmentCount: 0 } } },
    id,
  });
  const newest = [...Array.from({ length: 48 }, (_, i) => message(70 + i)), quoting("m118", 118, "gone", "an old message"), quoting("m119", 119, "m5", "message 5")];
  const answers = chatAnswers([], []);
  // Pages of 50 from the newest: the quoted message m5 is two reads away.
  answers.desktop_canonical_session_messages = {
    __byArg: "beforeSequenceNum",
    values: {
      null: { messages: newest, hasOlder: true },
      70: { messages: Array.from({ length: 50 }, (_, i) => message(20 + i)), hasOlder: true },
      20: { messages: Array.from({ length: 20 }, (_, i) => message(i)), hasOlder: false },
    },
    otherwise: { messages: [], hasOlder: false },
  };
  const { page, context } = await signedIn(answers);
  const log = page.getByRole("log", { name: "Conversation messages" });
  await log.getByText("reply 119", { exact: true }).waitFor();
  await log.getByRole("button", { name: "You: message 5" }).click();
  // Marked for 1.5 s once it is in view.
  await page.waitForFunction(() => [...document.querySelectorAll(".tamsu-row-highlight [data-row-id]")].some((e) => e.getAttribute("data-row-id") === "m5"), null, { polling: 50, timeout: 10000 });
  assert.ok(await log.getByText("message 5", { exact: true }).isVisible());
  const reads = await page.evaluate(() => window.__calls.filter((c) => c[0] === "desktop_canonical_session_messages").map((c) => c[1].beforeSequenceNum));
  assert.deepEqual(reads, [null, 70, 20]);
  // No page holds the other quote's message: every page is read already, and the page says so.
  await page.getByRole("button", { name: /^Go to latest message/ }).click();
  await log.getByRole("button", { name: "You: an old message" }).click();
  await page.getByRole("status").filter({ hasText: "Could not find that message in this chat." }).waitFor();
  assert.equal(await page.evaluate(() => window.__calls.filter((c) => c[0] === "desktop_canonical_session_messages").length), 3);
  await context.close();
});
