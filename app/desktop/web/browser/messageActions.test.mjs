// A message's context menu, forwarding and forks, in chromium with the stub bridge over a signed-in workspace.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopAnswers, launch, openPage, serveDist, startCloud } from "./support.mjs";

let cloud;
let CLOUD;
let site;
let browser;
let signedIn;
before(async () => {
  ({ cloud, origin: CLOUD } = await startCloud());
  site = await serveDist();
  browser = await launch();
  const reply = await fetch(`${CLOUD}/v1/cloud/auth/signup`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      email: "actions@example.test",
      password: "long enough",
      device: { keyAlgorithm: "p256", publicKey: "stand-in" },
    }),
  });
  const { account, session } = await reply.json();
  signedIn = {
    token: session.token,
    accountId: account.accountId,
    expiresAt: session.expiresAt,
    deviceId: session.deviceId,
  };
});
after(async () => {
  await browser?.close();
  await site?.close();
  await cloud?.close();
});

const configured = {
  authPath: "",
  hasAnyAuth: true,
  providers: [
    {
      id: "openai",
      label: "OpenAI",
      statusSummary: "",
      loginHint: "",
      envVar: null,
      helpUrl: null,
      supportsOauth: false,
      supportsApiKey: true,
      configured: true,
      authority: null,
      baseUrl: null,
      preferredModel: null,
      options: [],
    },
  ],
};
const state = (activeId) => ({
  activeSessionId: activeId,
  sessions: [
    { id: "s1", title: "First chat", updatedAtMs: 2, messageCount: 2 },
    { id: "s2", title: "Second chat", updatedAtMs: 1, messageCount: 0 },
    { id: "fork1", title: "Forked chat", updatedAtMs: 3, messageCount: 1 },
  ],
  activeSession: {
    id: activeId,
    title: activeId === "s1" ? "First chat" : "Other",
    messages:
      activeId === "s1"
        ? [
            { role: "user", text: "Plan the launch", entryId: "e-u1", timestampMs: 1000 },
            { role: "assistant", text: "Here is the launch plan.", entryId: "e-a1", timestampMs: 2000 },
          ]
        : [],
  },
  localAgent: { label: "Tamsu" },
  modelOptions: [],
  slashCommands: [],
});

test("a message is forwarded to another chat, selected with others and copied, and an answer is forked", async () => {
  const answers = desktopAnswers({
    cloud_session_load: signedIn,
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    desktop_auth_state: configured,
    desktop_chat_state: state("s1"),
    desktop_canonical_append_message: null,
    desktop_chat_fork_session_from_message: { state: state("fork1"), forkedSessionId: "fork1", canonicalOnly: false },
    desktop_chat_start_message: {
      id: "turn-q",
      completed: true,
      succeeded: true,
      status: "complete",
      assistantText: "Because.",
    },
  });
  const { page, context } = await openPage(browser, site.url, answers);
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  const log = page.getByRole("log", { name: "Conversation messages" });
  const question = log.getByText("Plan the launch");
  // A menu wider than usual, opened at the window's right edge, still lies wholly inside it.
  await page.addStyleTag({ content: ".message-menu { min-width: 300px; }" });
  await question.waitFor({ timeout: 20000 });
  const bubble = await question.boundingBox();
  await page.mouse.click(bubble.x + bubble.width - 2, bubble.y + bubble.height / 2, { button: "right" });
  const menu = page.getByRole("menu", { name: "Message actions" });
  await menu.waitFor();
  const box = await menu.boundingBox();
  assert.ok(
    box.x >= 0 && box.x + box.width <= page.viewportSize().width,
    `the menu spans ${box.x}..${box.x + box.width}`,
  );
  assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["Quote", "Copy", "Forward", "Pin", "Select"]);
  await menu.getByRole("menuitem", { name: "Forward" }).click();
  const dialog = page.getByRole("dialog", { name: "Forward message" });
  await dialog.getByText("Me: Plan the launch").waitFor();
  await dialog.getByLabel("Second chat").check();
  await dialog.getByLabel("Add a comment…").fill("for you");
  await page.evaluate(() => {
    window.__answers.desktop_chat_state = { ...window.__answers.desktop_chat_state, activeSessionId: "s2" };
  });
  await dialog.getByRole("button", { name: "Forward", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  const appended = await page.evaluate(() =>
    window.__calls.filter((c) => c[0] === "desktop_canonical_append_message").map((c) => c[1].request),
  );
  assert.equal(appended.length, 1);
  assert.match(appended[0].id, /^msg:forward:s2:desktop-entry:s1:e-u1:\d+:0$/);
  assert.deepEqual(
    [
      appended[0].sessionId,
      appended[0].contentText,
      appended[0].sourceTransport,
      appended[0].content.messageAction.kind,
    ],
    ["s2", "for you", "desktop-forward", "forward"],
  );
  await page.waitForFunction(() =>
    window.__calls.some((c) => c[0] === "desktop_chat_state" && c[1]?.activeSessionId === "s2"),
  );

  await page.evaluate(() => {
    window.__answers.desktop_chat_state = { ...window.__answers.desktop_chat_state, activeSessionId: "s1" };
  });
  await page
    .getByRole("button", { name: /First chat/ })
    .first()
    .click();
  await question.click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Select" }).click();
  const bar = page.getByRole("toolbar", { name: "Selected messages" });
  await bar.getByText("1 selected").waitFor();
  await log.getByText("Here is the launch plan.").click();
  await bar.getByText("2 selected").waitFor();
  await bar.getByRole("button", { name: "Copy" }).click();
  // (waitForFunction takes a returned promise as a truthy answer, so the page is asked in turns.)
  const deadline = Date.now() + 5000;
  let copied = "";
  while (!(copied = await page.evaluate(() => navigator.clipboard.readText())).includes("Here is the launch plan.")) {
    assert.ok(Date.now() < deadline, `the clipboard never held both messages: ${JSON.stringify(copied)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(copied, /^Me \(.*\): Plan the launch\n\nTamsu \(.*\): Here is the launch plan\.$/);
  await bar.getByRole("button", { name: "Cancel" }).click();

  await log.getByText("Here is the launch plan.").click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Fork from here" }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === "desktop_chat_fork_session_from_message"));
  assert.deepEqual(
    await page.evaluate(() => window.__calls.find((c) => c[0] === "desktop_chat_fork_session_from_message")[1]),
    { sessionId: "s1", messageEntryId: "e-a1" },
  );
  await page.waitForFunction(() =>
    window.__calls.some((c) => c[0] === "desktop_chat_state" && c[1]?.activeSessionId === "fork1"),
  );

  await page.evaluate(() => {
    window.__answers.desktop_chat_state = { ...window.__answers.desktop_chat_state, activeSessionId: "s1" };
  });
  await page
    .getByRole("button", { name: /First chat/ })
    .first()
    .click();
  // Back in the first chat, quoting the answer: the composer shows it, the next message carries it with the answer as its parent, and it is gone.
  await log.getByText("Here is the launch plan.").click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Quote" }).click();
  const quoted = page.getByRole("group", { name: "Quoted message" });
  await quoted.getByText("Tamsu: Here is the launch plan.").waitFor();
  await page.locator('textarea[aria-label="Message"]').fill("Why this order?");
  await page.locator("button.tamsu-send").click();
  await quoted.waitFor({ state: "detached" });
  const request = await page.evaluate(() =>
    window.__calls
      .filter((c) => c[0] === "desktop_canonical_append_message")
      .map((c) => c[1].request)
      .find((r) => r.contentText === "Why this order?"),
  );
  assert.deepEqual(
    [
      request.content.messageAction.kind,
      request.content.messageAction.source.senderLabel,
      request.content.messageAction.source.textPreview,
    ],
    ["quote", "Tamsu", "Here is the launch plan."],
  );
  assert.equal(request.parentMessageId, request.content.messageAction.source.sourceMessageId);
  assert.equal(request.content.replyToMessageId, request.parentMessageId);

  await context.close();
});

test("Ask Agent opens a private chat beside the conversation, from the header or /ASK, and sends with the chat's reference", async () => {
  const answers = desktopAnswers({
    cloud_session_load: signedIn,
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    desktop_auth_state: configured,
    desktop_chat_state: state("s1"),
    desktop_chat_new_session: { activeSessionId: "side1" },
    desktop_chat_session_detail: { id: "side1", title: "Private chat", messages: [] },
    desktop_chat_start_message: {
      id: "turn-side",
      completed: false,
      succeeded: false,
      status: "running",
      assistantText: "",
    },
    desktop_chat_turn_state: {
      id: "turn-side",
      completed: true,
      succeeded: true,
      status: "complete",
      assistantText: "Side answer.",
    },
  });
  const { page, context } = await openPage(browser, site.url, answers);
  await page
    .getByRole("log", { name: "Conversation messages" })
    .getByText("Plan the launch")
    .waitFor({ timeout: 20000 });
  await page.getByLabel("Message", { exact: true }).fill("/ASK what did we decide?");
  await page.keyboard.press("Enter");
  const side = page.getByRole("complementary", { name: "Ask Agent · Private chat" });
  await side.getByText("Only you · Agent session").waitFor();
  assert.deepEqual(await page.evaluate(() => window.__calls.find((c) => c[0] === "desktop_chat_new_session")[1]), {
    independent: true,
    sourceSessionId: "s1",
  });
  assert.equal(await side.getByLabel("Side chat message", { exact: true }).inputValue(), "what did we decide?");
  // the main conversation stays beside it
  await page.getByRole("log", { name: "Conversation messages" }).getByText("Plan the launch").waitFor();
  await side.getByRole("button", { name: "Send to Private chat" }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === "desktop_chat_start_message"));
  const sent = await page.evaluate(() => window.__calls.find((c) => c[0] === "desktop_chat_start_message")[1]);
  assert.deepEqual(
    [sent.sessionId, sent.text, sent.contextMessages[0].id, sent.contextMessages[0].authorName],
    ["side1", "what did we decide?", "ask-agent-reference:s1", "Current chat reference"],
  );
  assert.match(sent.contextMessages[0].text, /^Reference: Current chat\nSession: First chat\nSession id: s1\n/);
  assert.match(sent.contextMessages[0].text, /- Me: Plan the launch\n- Tamsu: Here is the launch plan\.$/);
  await side.getByRole("button", { name: "Close side chat" }).click();
  await side.waitFor({ state: "detached" });
  // From an agent chat it starts a new private chat, and its title says so.
  assert.equal(
    await page.getByRole("button", { name: "Ask Agent" }).getAttribute("title"),
    "Ask Agent in a new session",
  );
  await page.getByRole("button", { name: "Ask Agent" }).click();
  await side.waitFor();
  // Its options switch it to another private chat of the agent; the page's own chat stays in the main panel.
  await page.evaluate(() => {
    window.__answers.desktop_chat_session_detail = { id: "s2", title: "Second chat", messages: [] };
  });
  await side.getByRole("button", { name: "Side chat options" }).click();
  await side.getByRole("menuitem", { name: "Switch Chat" }).click();
  const list = side.getByRole("menu", { name: "Switch Chat" });
  const main = list.getByRole("menuitem", { name: /^# First chat/ });
  assert.equal(await main.getAttribute("title"), "Open in main panel");
  assert.equal(await main.getAttribute("aria-disabled"), "true");
  await list.getByRole("menuitem", { name: /^# Second chat/ }).click();
  const second = page.getByRole("complementary", { name: "Ask Agent · Second chat" });
  await second.waitFor();
  await second.getByRole("button", { name: "Side chat options" }).click();
  await second.getByRole("menuitem", { name: "Switch Chat" }).click();
  assert.equal(
    await second
      .getByRole("menu", { name: "Switch Chat" })
      .getByRole("menuitem", { name: /^# Second chat/ })
      .getAttribute("title"),
    "Current side chat",
  );
  // The split between the chats: half at first, moved with the keys, the side chat left of the conversation.
  const split = second.getByRole("separator", { name: "Resize side-by-side chats" });
  assert.equal(await split.getAttribute("aria-valuenow"), "50");
  await split.focus();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  assert.equal(await split.getAttribute("aria-valuenow"), "54");
  const [sideBox, mainBox] = await Promise.all([
    second.boundingBox(),
    page.locator(".tamsu-conversation").boundingBox(),
  ]);
  assert.ok(
    sideBox.x < mainBox.x && sideBox.width > mainBox.width,
    `side ${JSON.stringify(sideBox)} main ${JSON.stringify(mainBox)}`,
  );
  await second.getByRole("menuitem", { name: "Back" }).click();
  await second.getByRole("menuitem", { name: "Close side chat" }).click();
  await second.waitFor({ state: "detached" });
  await context.close();
});
