// The Projects page in chromium with the stub bridge: a project made from a
// folder, a chat moved in, a message sent from the project draft, and an
// agent-written page previewed in a frame that reaches neither this page nor the bridge.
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
      email: "projects@example.test",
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
const chat = { id: "s1", title: "Loose chat", updatedAtMs: 1, messageCount: 0 };
const base = {
  activeSessionId: "s1",
  sessions: [chat],
  projects: [],
  activeSession: { id: "s1", title: "Loose chat", messages: [] },
  localAgent: { label: "Tamsu" },
  modelOptions: [],
  slashCommands: [],
};
const project = (sessions) => ({
  id: "project:/home/u/site",
  name: "site",
  root: "/home/u/site",
  summary: "",
  sharedSources: [],
  sessions,
});
const moved = { ...base, sessions: [], projects: [project([chat])] };
const started = {
  ...base,
  sessions: [],
  activeSessionId: "p2",
  activeSession: { id: "p2", title: "Draft the homepage", messages: [] },
  projects: [project([chat, { id: "p2", title: "Draft the homepage", updatedAtMs: 2 }])],
};
const page = `<html><body><script>
  let reached = [];
  try { parent.document.title = "reached"; reached.push("parent"); } catch {}
  try { if (parent.__TAMSU__) { parent.__TAMSU__.invoke("desktop_chat_state", {}); reached.push("bridge"); } } catch {}
  try { if (window.__TAMSU__) reached.push("own bridge"); } catch {}
  try { top.location.href = "about:blank"; reached.push("top"); } catch {}
  document.body.textContent = "script ran: " + (reached.join(",") || "nothing reached");
</script></body></html>`;

test("a project made from a folder takes a moved chat and a first message, and its page preview is sandboxed", async () => {
  const answers = desktopAnswers({
    cloud_session_load: signedIn,
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    desktop_auth_state: configured,
    desktop_chat_state: {
      __after: "desktop_chat_new_project_session",
      before: {
        __after: "desktop_chat_move_session_to_project",
        before: {
          __after: "desktop_project_create_from_folder",
          before: base,
          then: { ...base, projects: [project([])] },
        },
        then: moved,
      },
      then: started,
    },
    desktop_project_create_from_folder: "/home/u/site",
    desktop_chat_move_session_to_project: moved,
    desktop_chat_new_project_session: started,
    desktop_chat_start_message: {
      id: "turn1",
      completed: false,
      succeeded: false,
      status: "running",
      assistantText: "",
    },
    desktop_chat_turn_state: {
      id: "turn1",
      completed: true,
      succeeded: true,
      status: "complete",
      assistantText: "Homepage drafted.",
    },
    desktop_chat_artifact_directory: {
      path: "/home/u/site",
      parentPath: null,
      entries: [
        { path: "/home/u/site/index.html", name: "index.html", kind: "file", isDirectory: false, sizeBytes: 300 },
      ],
    },
    desktop_chat_artifact_preview: {
      path: "/home/u/site/index.html",
      lines: page.split("\n").map((text, i) => ({ number: i + 1, text })),
      truncated: false,
    },
  });
  const { page: tab, context } = await openPage(browser, site.url, answers);
  await tab.getByRole("button", { name: "Projects", exact: true }).click({ timeout: 20000 });
  const list = tab.getByRole("complementary", { name: "Projects" });
  await list.getByText("No project yet").waitFor();
  await list.getByRole("button", { name: "Create project" }).click();
  const dialog = tab.getByRole("dialog", { name: "Create project" });
  await dialog.getByLabel("Folder path").fill("/home/u/site");
  await dialog.getByRole("button", { name: "Create project" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(
    await tab.evaluate(() => window.__calls.find((c) => c[0] === "desktop_project_create_from_folder")[1]),
    { folderPath: "/home/u/site", name: null },
  );
  await list.getByText("0 sessions").waitFor();

  const rail = tab.getByRole("complementary", { name: "Session details" });
  await rail.getByRole("tab", { name: "Info" }).click();
  await rail.getByRole("button", { name: "Move chat here" }).click();
  await list.getByText("1 sessions").waitFor();
  assert.deepEqual(
    await tab.evaluate(() => window.__calls.find((c) => c[0] === "desktop_chat_move_session_to_project")[1]),
    { sessionId: "s1", projectRoot: "/home/u/site" },
  );

  await list.getByRole("button", { name: "New session" }).click();
  await tab.getByLabel("Project message", { exact: true }).fill("Draft the homepage copy");
  await tab.getByRole("button", { name: "Send project message" }).click();
  await tab.getByRole("log", { name: "Project messages" }).getByText("Homepage drafted.").waitFor({ timeout: 20000 });
  const calls = await tab.evaluate(() =>
    window.__calls
      .filter((c) => c[0] === "desktop_chat_new_project_session" || c[0] === "desktop_chat_start_message")
      .map((c) => c[1]),
  );
  assert.deepEqual(calls[0], { projectRoot: "/home/u/site", title: "Draft the homepage copy" });
  assert.deepEqual(
    [calls[1].sessionId, calls[1].text, calls[1].attachmentPaths],
    ["p2", "Draft the homepage copy", []],
  );

  const bridgeCalls = await tab.evaluate(() => window.__calls.length);
  await rail.getByRole("tab", { name: "Artifacts" }).click();
  await rail.getByRole("button", { name: "index.html" }).click();
  const frame = tab.frameLocator("iframe.artifact-frame");
  await frame.getByText(/^script ran: /).waitFor();
  assert.equal(await frame.locator("body").textContent(), "script ran: nothing reached");
  assert.notEqual(await tab.title(), "reached");
  assert.equal(await tab.locator("iframe.artifact-frame").getAttribute("sandbox"), "allow-scripts");
  const after = await tab.evaluate((n) => window.__calls.slice(n).map((c) => c[0]), bridgeCalls);
  assert.deepEqual(
    after.filter((name) => name === "desktop_chat_state"),
    [],
  );
  await context.close();
});

test("project sessions of the local store are listed under their folder, newest first, and a placeholder without messages is not", async () => {
  const session = (id, title, root, lastMessageAtMs) => ({
    id,
    kind: "project",
    title,
    status: "active",
    createdByIdentityId: "human:me",
    metadata: { projectRoot: root },
    createdAtMs: 1,
    updatedAtMs: 2,
    ...(lastMessageAtMs ? { lastMessageAtMs } : {}),
  });
  const answers = desktopAnswers({
    cloud_session_load: signedIn,
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    desktop_auth_state: configured,
    desktop_chat_state: base,
    desktop_canonical_session_catalog: {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [{ id: "human:me", kind: "human", displayName: "Me" }],
      sessions: [
        session("c1", "Old notes", "/home/u/notes", 100),
        session("c2", "Pricing page", "/home/u/shop", 500),
        session("c3", "New session", "/home/u/empty", null),
      ],
      participants: [],
    },
  });
  const { page: tab, context } = await openPage(browser, site.url, answers);
  await tab.getByRole("button", { name: "Projects", exact: true }).click({ timeout: 20000 });
  const list = tab.getByRole("complementary", { name: "Projects" });
  await list.getByText("shop", { exact: true }).waitFor();
  const text = await list.textContent();
  assert.ok(text.indexOf("shop") < text.indexOf("notes"), `the newer project first: ${text}`);
  assert.equal(text.includes("empty"), false);
  await list.getByText("shop", { exact: true }).click();
  await list.getByText("Pricing page").waitFor();

  // The detail rail opens at 344 px and a drag past its clamp stops where the main column keeps 600 px
  // (1280 − 72 − 248 − 600); the window's minimum grows by the rail while it is open.
  const rail = tab.getByRole("complementary", { name: "Session details" });
  const minimum = () =>
    tab.evaluate(() =>
      window.__calls
        .filter((c) => c[0] === "plugin:window|set_min_size")
        .map((c) => c[1].width)
        .pop(),
    );
  await rail.getByRole("tab", { name: "Info" }).click();
  const edge = tab.getByRole("separator", { name: "Resize session details" });
  assert.equal(await edge.getAttribute("aria-valuenow"), "344");
  assert.equal(Math.round((await rail.boundingBox()).width), 344);
  assert.equal(await minimum(), 1192);
  const box = await edge.boundingBox();
  await tab.mouse.move(box.x + box.width / 2, box.y + 40);
  await tab.mouse.down();
  await tab.mouse.move(box.x - 600, box.y + 40, { steps: 4 });
  await tab.mouse.up();
  assert.equal(await edge.getAttribute("aria-valuenow"), "360");
  assert.equal(Math.round((await rail.boundingBox()).width), 360);
  await edge.press("ArrowRight");
  assert.equal(await edge.getAttribute("aria-valuenow"), "344");
  assert.equal(await tab.evaluate(() => localStorage.getItem("tamsu.detailRailWidth.v1")), "344");
  await rail.getByRole("tab", { name: "Info" }).click();
  await edge.waitFor({ state: "detached" });
  assert.equal(await minimum(), 980);
  await context.close();
});
