// A chat's detail destinations in chromium with the stub bridge: the artifact an
// answer wrote is listed and previewed, its plan becomes a task, Info sums it up.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { BUNDLE_CLOUD, desktopAnswers, launch, openPage, serveDist, startCloud } from "./support.mjs";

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
      email: "details@example.test",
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

const tools = [
  {
    id: "t1",
    name: "update_plan",
    status: "done",
    arguments: JSON.stringify({
      explanation: "Write the launch report",
      plan: [
        { step: "Draft the summary", status: "completed" },
        { step: "Review figures", status: "in_progress" },
      ],
    }),
  },
  {
    id: "t2",
    name: "write_file",
    status: "done",
    arguments: JSON.stringify({ path: "reports/summary.md" }),
    resultText: "wrote 2 lines",
  },
  { id: "t3", name: "write_file", status: "done", arguments: JSON.stringify({ path: "src/app.ts" }) },
];
const session = { id: "s1", title: "Launch", updatedAtMs: 2, messageCount: 2 };
const state = {
  activeSessionId: "s1",
  cwd: "/home/me/work",
  sessions: [session],
  activeSession: {
    ...session,
    cwd: "/home/me/work",
    messages: [
      { role: "user", text: "Write the report", entryId: "e1", timestampMs: 1000 },
      { role: "assistant", text: "Done.", entryId: "e2", timestampMs: 2000, tools },
    ],
  },
  localAgent: { label: "Tamsu" },
  modelOptions: [
    {
      value: "openai/gpt-5.4",
      label: "GPT-5.4",
      detail: "",
      provider: "openai",
      providerLabel: "OpenAI",
      thinkingLevels: ["low", "high"],
    },
  ],
  slashCommands: [],
};
const openai = {
  id: "openai",
  label: "OpenAI",
  statusSummary: "",
  loginHint: "",
  envVar: "OPENAI_API_KEY",
  helpUrl: null,
  supportsOauth: false,
  supportsApiKey: true,
  configured: true,
  authority: null,
  baseUrl: null,
  preferredModel: null,
  options: [
    { value: "profile:k", method: "API key", label: "Work key", detail: "", active: true, profileId: "profile:k" },
  ],
};

test("a chat's Artifacts, Tasks and Info destinations show what its answer wrote and planned", async () => {
  const answers = desktopAnswers({
    cloud_session_load: signedIn,
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    desktop_auth_state: { authPath: "", hasAnyAuth: true, providers: [openai] },
    desktop_chat_state: state,
    desktop_chat_session_detail: { id: "s1", provider: "openai", model: "gpt-5.4", thinking: "high" },
    desktop_chat_update_session_config: state,
    desktop_chat_artifact_preview: {
      path: "reports/summary.md",
      lines: [
        { number: 1, text: "# Launch summary" },
        { number: 2, text: "All green." },
      ],
      truncated: false,
    },
  });
  // a task paused in the cloud after its last run failed
  await fetch(`${CLOUD}/__fake/scheduled-tasks`, {
    method: "POST",
    headers: { "content-type": "application/json", authorization: `Bearer ${signedIn.token}` },
    body: JSON.stringify({
      taskId: "task_1",
      title: "Morning digest",
      sessionId: "s1",
      status: "paused",
      lastRunStatus: "failed",
      schedule: { kind: "daily", time: "08:00", timezone: "Europe/Berlin" },
      runs: [
        {
          runId: "run_1",
          status: "failed",
          createdAt: "2026-05-01T08:00:00Z",
          completedAt: "2026-05-01T08:01:05Z",
          errorMessage: "Desktop offline",
        },
      ],
    }),
  });
  // a member of the chat recorded a file and a task of it from their own device
  const bea = await (
    await fetch(`${CLOUD}/v1/cloud/auth/signup`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        email: "bea@example.test",
        password: "long enough",
        device: { keyAlgorithm: "p256", publicKey: "stand-in" },
      }),
    })
  ).json();
  for (const [kind, record] of [
    ["artifacts", { sessionId: "s1", artifactId: "notes/figures.csv", category: "artifact" }],
    ["tasks", { sessionId: "s1", taskId: "check-figures", title: "Check the figures", status: "completed" }],
  ]) {
    await fetch(`${CLOUD}/v1/cloud/session-activity/${kind}`, {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${bea.session.token}` },
      body: JSON.stringify(record),
    });
  }
  const { page, context } = await openPage(browser, site.url, answers);
  const tabs = page.getByRole("tablist", { name: "Session destinations" });
  await page
    .getByRole("log", { name: "Conversation messages" })
    .getByText("Write the report")
    .waitFor({ timeout: 20000 });

  await tabs.getByRole("tab", { name: "Artifacts" }).click();
  const artifacts = page.getByRole("region", { name: "Artifacts destination" });
  await artifacts.getByRole("list", { name: "Generated artifacts" }).getByText("summary.md").waitFor();
  await artifacts
    .getByRole("list", { name: "Generated artifacts" })
    .getByText("Created artifact with write_file")
    .waitFor();
  await artifacts.getByRole("list", { name: "Related changed files" }).getByText("app.ts").waitFor();
  await artifacts.getByText("Launch summary").waitFor();
  const shared = artifacts
    .getByRole("list", { name: "Generated artifacts" })
    .getByRole("button", { name: /figures\.csv/ });
  await shared.getByText(`Cloud artifact from ${bea.account.accountId}`).waitFor();
  // each row names the folder it sits in
  await shared.getByText("notes", { exact: true }).waitFor();
  const preview = await page.evaluate(() => window.__calls.find((c) => c[0] === "desktop_chat_artifact_preview")[1]);
  assert.deepEqual(preview, { path: "reports/summary.md", baseRoot: "/home/me/work" });
  // the transcript gives way to the page while it is shown
  assert.equal(await page.getByRole("log", { name: "Conversation messages" }).count(), 0);
  // "Open" shows the artifact in a full window, which its close button ends
  await artifacts.getByRole("button", { name: "Open summary.md" }).click();
  const full = page.getByRole("dialog", { name: "Artifact preview window" });
  await full.getByText("Launch summary").waitFor();
  await full.getByRole("button", { name: "Close preview window" }).click();
  await full.waitFor({ state: "detached" });

  await tabs.getByRole("tab", { name: "Tasks" }).click();
  const tasks = page
    .getByRole("region", { name: "Tasks destination" })
    .getByRole("list", { name: "Other task activity" });
  await tasks.getByText("Write the launch report").waitFor();
  await tasks
    .getByRole("listitem")
    .filter({ hasText: "Check the figures" })
    .getByText("Synced Cloud task by")
    .waitFor();
  const scheduled = page.getByRole("list", { name: "Scheduled tasks" });
  await scheduled.getByText("Morning digest").waitFor();
  for (const text of [
    "Paused",
    "Needs input",
    "Daily at 08:00 Europe/Berlin",
    "1 run",
    "failed · 1m 05s",
    "Desktop offline",
  ])
    await scheduled.getByText(text, { exact: true }).first().waitFor();
  // the task card opens the artifact its answer wrote, and that answer
  const card = tasks.getByRole("listitem").filter({ hasText: "Write the launch report" }).first();
  await card.getByRole("button", { name: "Open related artifact" }).click();
  await artifacts
    .getByRole("list", { name: "Generated artifacts" })
    .getByRole("button", { name: /summary\.md/ })
    .and(page.locator('[aria-current="true"]'))
    .waitFor();
  await tabs.getByRole("tab", { name: "Tasks" }).click();
  await card.getByRole("button", { name: "Jump to related response" }).click();
  await page.locator(".tamsu-row-highlight").filter({ hasText: "Done." }).waitFor({ timeout: 10000 });

  await tabs.getByRole("tab", { name: "Info" }).click();
  const info = page.getByRole("region", { name: "Info destination" });
  await info
    .getByText("1 participant • 2 messages • 0 delegations")
    .or(info.getByText(/participants? • 2 messages • 0 delegations/))
    .first()
    .waitFor();
  // the session's own model settings change the session through its target
  const settings = info.getByRole("group", { name: "Session model" });
  await settings.getByRole("button", { name: "Model" }).getByText("GPT-5.4").waitFor();
  await settings.getByRole("button", { name: "Thinking level" }).click();
  await settings.getByRole("menuitemradio", { name: "Low" }).click();
  await settings.getByRole("button", { name: "Thinking level" }).getByText("Low").waitFor();
  const changed = await page.evaluate(() =>
    window.__calls.filter((c) => c[0] === "desktop_chat_update_session_config").map((c) => c[1]),
  );
  assert.deepEqual(changed, [{ sessionId: "s1", model: null, thinking: "low" }]);

  await tabs.getByRole("tab", { name: "Messages" }).click();
  await page.getByRole("log", { name: "Conversation messages" }).getByText("Write the report").waitFor();
  await context.close();
});

test("a page an agent wrote runs in its preview but reaches neither the window, nor the bridge, nor the network", async () => {
  const written = { id: "s2", title: "Site", updatedAtMs: 2, messageCount: 2 };
  const wrote = [
    { id: "t1", name: "write_file", status: "done", arguments: JSON.stringify({ path: "site/index.html" }) },
  ];
  const pageState = {
    ...state,
    activeSessionId: "s2",
    sessions: [written],
    activeSession: {
      ...written,
      cwd: "/home/me/work",
      messages: [
        { role: "user", text: "Make a page", entryId: "e1", timestampMs: 1000 },
        { role: "assistant", text: "Done.", entryId: "e2", timestampMs: 2000, tools: wrote },
      ],
    },
  };
  // Each reach the page tries is written into its own body, so the test knows the script ran.
  const script = [
    "const tried = [];",
    "const attempt = (name, f) => { try { f(); tried.push(name + ':reached'); } catch (e) { tried.push(name + ':refused'); } };",
    "attempt('parent', () => { parent.document.title = 'taken'; });",
    "attempt('top', () => { top.__previewLeak = true; if (!top.__previewLeak) throw new Error('no'); });",
    "attempt('bridge', () => { parent.__TAMSU__.invoke('desktop_preview_leak', {}); });",
    `fetch('${BUNDLE_CLOUD}/__preview_leak').then(() => tried.push('fetch:reached'), () => tried.push('fetch:refused')).finally(() => { document.body.dataset.tried = tried.join(' '); });`,
  ].join("\n");
  const html = `<html><body><h1>Hello</h1><script>${script}</script></body></html>`;
  const answers = desktopAnswers({
    cloud_session_load: signedIn,
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    desktop_auth_state: { authPath: "", hasAnyAuth: true, providers: [openai] },
    desktop_chat_state: pageState,
    desktop_chat_session_detail: { id: "s2", provider: "openai", model: "gpt-5.4", thinking: "high" },
    desktop_chat_artifact_preview: {
      path: "site/index.html",
      lines: html.split("\n").map((text, i) => ({ number: i + 1, text })),
      truncated: false,
    },
  });
  const { page, context } = await openPage(browser, site.url, answers);
  await page.getByRole("log", { name: "Conversation messages" }).getByText("Make a page").waitFor({ timeout: 20000 });
  await page.getByRole("tablist", { name: "Session destinations" }).getByRole("tab", { name: "Artifacts" }).click();
  const frame = page.frameLocator('iframe[title="index.html"]');
  await frame.locator("body[data-tried]").waitFor({ timeout: 10000 });
  const tried = (await frame.locator("body").getAttribute("data-tried")).split(" ").sort();
  assert.deepEqual(tried, ["bridge:refused", "fetch:refused", "parent:refused", "top:refused"]);
  assert.equal(
    await page.evaluate(() =>
      [
        document.title === "taken",
        "__previewLeak" in window,
        window.__calls.some((c) => c[0] === "desktop_preview_leak"),
      ].some(Boolean),
    ),
    false,
  );
  const log = await (await fetch(`${CLOUD}/__fake/log`)).json();
  assert.equal(
    log.some((r) => r.path === "/__preview_leak"),
    false,
  );
  await context.close();
});

test("a scheduled task is paused, resumed, run now and deleted from its Tasks page, and a run opens its response", async () => {
  const daily = { id: "s3", title: "Daily", updatedAtMs: 2, messageCount: 2 };
  const dailyState = {
    ...state,
    activeSessionId: "s3",
    sessions: [daily],
    activeSession: {
      ...daily,
      cwd: "/home/me/work",
      messages: [
        { role: "user", text: "Sum up the inbox", entryId: "d1", timestampMs: 1000 },
        { role: "assistant", text: "Three new invoices arrived.", entryId: "d2", timestampMs: 2000 },
      ],
    },
  };
  await fetch(`${CLOUD}/__fake/scheduled-tasks`, {
    method: "POST",
    headers: { "content-type": "application/json", authorization: `Bearer ${signedIn.token}` },
    body: JSON.stringify({
      taskId: "task_inbox",
      title: "Inbox summary",
      sessionId: "s3",
      lastRunStatus: "completed",
      schedule: { kind: "daily", time: "07:30" },
      runs: [
        {
          runId: "run_a",
          status: "completed",
          createdAt: "2026-05-01T07:30:00Z",
          completedAt: "2026-05-01T07:30:12Z",
          resultMessage: "d2",
        },
      ],
    }),
  });
  const answers = desktopAnswers({
    cloud_session_load: signedIn,
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    desktop_auth_state: { authPath: "", hasAnyAuth: true, providers: [openai] },
    desktop_chat_state: dailyState,
    desktop_chat_session_detail: { id: "s3", provider: "openai", model: "gpt-5.4", thinking: "high" },
  });
  const { page, context } = await openPage(browser, site.url, answers);
  await page
    .getByRole("log", { name: "Conversation messages" })
    .getByText("Sum up the inbox")
    .waitFor({ timeout: 20000 });
  await page.getByRole("tablist", { name: "Session destinations" }).getByRole("tab", { name: "Tasks" }).click();
  const task = page
    .getByRole("list", { name: "Scheduled tasks" })
    .getByRole("listitem")
    .filter({ hasText: "Inbox summary" })
    .first();
  const controls = task.getByRole("group", { name: "Inbox summary controls" });
  await task.getByText("Last run completed", { exact: true }).waitFor();

  await controls.getByRole("button", { name: "Pause" }).click();
  await task.getByText("Paused", { exact: true }).waitFor();
  await controls.getByRole("button", { name: "Resume" }).click();
  await controls.getByRole("button", { name: "Pause" }).waitFor();
  await task.getByText("Last run completed", { exact: true }).waitFor();
  await controls.getByRole("button", { name: "Run now" }).click();
  const runs = task.getByRole("list", { name: "Inbox summary runs" });
  await runs.getByText("Run is still in progress.", { exact: true }).waitFor();
  await task.getByText("2 runs", { exact: true }).waitFor();

  // the run that answered reads its response and opens it in the transcript
  await runs.getByRole("button").filter({ hasText: "Three new invoices arrived." }).click();
  await page
    .locator(".tamsu-row-highlight")
    .filter({ hasText: "Three new invoices arrived." })
    .waitFor({ timeout: 10000 });

  await page.getByRole("tablist", { name: "Session destinations" }).getByRole("tab", { name: "Tasks" }).click();
  await page.getByRole("group", { name: "Inbox summary controls" }).getByRole("button", { name: "Delete" }).click();
  await page
    .getByRole("region", { name: "Tasks destination" })
    .getByText("No planning or execution task activity in this session yet.")
    .waitFor();
  const log = await (await fetch(`${CLOUD}/__fake/log`)).json();
  const sent = log
    .filter((r) => r.path.startsWith("/v1/cloud/scheduled-tasks/task_inbox") && r.method !== "GET")
    .map((r) => `${r.method} ${r.path.slice("/v1/cloud/scheduled-tasks/task_inbox".length) || "/"}`);
  assert.deepEqual(sent, ["POST /pause", "POST /resume", "POST /run-now", "DELETE /"]);
  await context.close();
});
