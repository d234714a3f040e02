// The local server panels in the provider gate and the composer's model
// selector, in chromium with the stub bridge over a signed-in workspace.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopAnswers, launch, openPage, serveDist, startCloud, tableRecord } from "./support.mjs";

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
      email: "models@example.test",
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

const provider = (id, label, patch = {}) => ({
  id,
  label,
  statusSummary: "",
  loginHint: "",
  envVar: null,
  helpUrl: null,
  supportsOauth: false,
  supportsApiKey: true,
  configured: false,
  authority: null,
  baseUrl: null,
  preferredModel: null,
  options: [],
  ...tableRecord(id, patch),
});
const model = (value, thinkingLevels = []) => ({
  value,
  label: value.split("/")[1],
  detail: "",
  provider: value.split("/")[0],
  providerLabel: value.split("/")[0],
  thinkingLevels,
});
const session = (id, provider, modelId, thinking) => ({
  id,
  title: "Local chat",
  provider,
  model: modelId,
  thinking,
  messages: [],
  messageCount: 0,
  updatedAtMs: 1,
});
const chatState = (active, modelOptions) => ({
  activeSessionId: active?.id ?? "",
  sessions: active ? [{ id: active.id, title: active.title, updatedAtMs: 1, messageCount: 0 }] : [],
  activeSession: active,
  localAgent: { label: "Tamsu" },
  modelOptions,
  slashCommands: [],
});
const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c[0] === n).map((c) => c[1]), name);
const workspaceAnswers = (extra) =>
  desktopAnswers({
    cloud_session_load: signedIn,
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    ...extra,
  });

test("LM Studio from the gate: start, run and save, then Save & enter chat opens the new session on that model", async () => {
  const unsaved = {
    authPath: "",
    hasAnyAuth: false,
    providers: [
      provider("openai", "OpenAI"),
      provider("lm-studio", "LM Studio", { baseUrl: "http://127.0.0.1:1234/v1" }),
    ],
  };
  const saved = {
    ...unsaved,
    providers: [
      provider("openai", "OpenAI"),
      provider("lm-studio", "LM Studio", {
        baseUrl: "http://127.0.0.1:1234/v1",
        configured: true,
        preferredModel: "lm-studio/qwen3-8b",
      }),
    ],
  };
  const entered = chatState(session("s-new", "lm-studio", "qwen3-8b", "default"), [
    model("lm-studio/qwen3-8b", ["default"]),
  ]);
  const answers = workspaceAnswers({
    desktop_auth_state: { __after: "desktop_set_local_provider_port", before: unsaved, then: saved },
    desktop_chat_state: { __after: "desktop_chat_new_session", before: chatState(null, []), then: entered },
    desktop_lm_studio_environment: {
      appPath: "/opt/lm-studio",
      cliPath: "/home/u/.lmstudio/bin/lms",
      cliInShellPath: true,
    },
    desktop_lm_studio_catalog_models: [],
    desktop_lm_studio_installed_models: [{ id: "qwen3-8b", name: "qwen3-8b", size: "5 GB" }],
    desktop_lm_studio_server_status: {
      __after: "desktop_lm_studio_start_server",
      before: { running: false },
      then: { running: true, detail: "Server on 1234" },
    },
    desktop_lm_studio_loaded_model_ids: { __after: "desktop_lm_studio_load_model", before: [], then: ["qwen3-8b"] },
    desktop_lm_studio_start_server: { command: "lms server start", stdout: "Server started." },
    desktop_lm_studio_load_model: { command: "lms load", stdout: "Model loaded." },
    desktop_set_local_provider_port: null,
    desktop_chat_new_session: { activeSessionId: "s-new" },
    desktop_chat_update_session_config: entered,
    desktop_open_external_url: null,
  });
  const { page, context } = await openPage(browser, site.url, answers);
  const gate = page.getByRole("dialog", { name: "Connect a provider" });
  await gate.getByRole("button", { name: "LM Studio" }).click({ timeout: 20000 });
  await gate.getByRole("button", { name: "Start local server" }).first().click();
  await gate.getByText("Server running").waitFor();
  assert.deepEqual(await calls(page, "desktop_lm_studio_start_server"), [{ port: 1234 }]);
  await gate.getByRole("button", { name: "Open catalog" }).click();
  assert.deepEqual(await calls(page, "desktop_open_external_url"), [{ url: "https://lmstudio.ai/models" }]);
  // A panel button ignores a second activation within 250 ms (a double click acts once).
  await page.waitForTimeout(300);
  await gate.getByRole("button", { name: "Run installed model" }).click();
  await gate.getByText("Running and saved LM Studio with qwen3-8b.").waitFor();
  assert.deepEqual(await calls(page, "desktop_set_local_provider_port"), [
    { provider: "lm-studio", port: 1234, model: "qwen3-8b" },
  ]);
  // saved: the startup test passes, yet the gate stays on the open panel
  await page.waitForFunction(() => window.__calls.filter((c) => c[0] === "desktop_auth_state").length >= 2);
  await gate.getByRole("button", { name: "Save & enter chat" }).click();
  await gate.waitFor({ state: "detached" });
  assert.deepEqual(await calls(page, "desktop_chat_update_session_config"), [
    { sessionId: "s-new", model: "lm-studio/qwen3-8b", thinking: null },
  ]);
  await page.getByRole("button", { name: "Model" }).getByText("qwen3-8b").waitFor();
  assert.equal(
    await page.getByRole("button", { name: "Provider" }).textContent(),
    "LM Studio · Saved model lm-studio/qwen3-8b",
  );
  await context.close();
});

test("the Ollama panel refuses an embedding model, pulls a bare name as its latest tag and opens its library", async () => {
  const answers = workspaceAnswers({
    desktop_auth_state: {
      authPath: "",
      hasAnyAuth: false,
      providers: [provider("ollama", "Ollama", { baseUrl: "http://127.0.0.1:11434/v1" })],
    },
    desktop_ollama_environment: { appPath: "/usr/local/bin/ollama", cliPath: "/usr/local/bin/ollama" },
    desktop_ollama_server_status: { running: true, reachable: true, version: "0.9.0" },
    desktop_ollama_installed_models: [],
    desktop_ollama_running_model_ids: [],
    desktop_ollama_pull_model: { command: "pull", stdout: "success" },
    desktop_open_external_url: null,
  });
  const { page, context } = await openPage(browser, site.url, answers);
  const gate = page.getByRole("dialog", { name: "Connect a provider" });
  await gate.getByRole("button", { name: "Ollama" }).click({ timeout: 20000 });
  const field = gate.getByLabel("Exact Ollama model");
  await field.fill("nomic-embed-text");
  await gate.getByRole("button", { name: "Pull model" }).click();
  await gate.getByText("Embedding models cannot be used for chat. Choose a chat model instead.").waitFor();
  assert.deepEqual(await calls(page, "desktop_ollama_pull_model"), []);
  await field.fill("llama3.2");
  // A panel button ignores a second activation within 250 ms (a double click acts once).
  await page.waitForTimeout(300);
  await gate.getByRole("button", { name: "Pull model" }).click();
  await gate.getByText("Pulled llama3.2:latest. Run it to make it available in chat.").waitFor();
  assert.deepEqual(await calls(page, "desktop_ollama_pull_model"), [
    { baseUrl: "http://127.0.0.1:11434/v1", model: "llama3.2:latest" },
  ]);
  await gate.getByRole("button", { name: "Library", exact: true }).click();
  assert.deepEqual(await calls(page, "desktop_open_external_url"), [{ url: "https://ollama.com/library" }]);
  await context.close();
});

test("the composer's model change configures the session, and a refused change puts the previous model back", async () => {
  const key = {
    value: "profile:k1",
    method: "API key",
    label: "Work key",
    detail: "tamsu auth.json",
    active: true,
    profileId: "profile:k1",
  };
  const options = [model("openai/gpt-5.4", ["low", "high", "xhigh"]), model("openai/gpt-5.6-sol", ["low", "high"])];
  const answers = workspaceAnswers({
    desktop_auth_state: {
      authPath: "",
      hasAnyAuth: true,
      providers: [provider("openai", "OpenAI", { configured: true, options: [key] })],
    },
    desktop_chat_state: chatState(session("s1", "openai", "gpt-5.4", "xhigh"), options),
    desktop_canonical_session_catalog: { profile: null, identities: [], sessions: [], participants: [] },
    desktop_chat_update_session_config: {
      __error: "Stop the running task before changing this session's model or thinking level.",
    },
  });
  const { page, context } = await openPage(browser, site.url, answers);
  const modelButton = page.getByRole("button", { name: "Model" });
  await modelButton.getByText("gpt-5.4").waitFor({ timeout: 20000 });
  await modelButton.click();
  const menu = page.getByRole("menu", { name: "Model" });
  assert.deepEqual(
    await menu.getByRole("menuitemradio").evaluateAll((items) => items.map((i) => i.getAttribute("aria-checked"))),
    ["true", "false"],
  );
  await menu.getByRole("menuitemradio", { name: /gpt-5\.6-sol/ }).click();
  await page
    .getByText("Stop the running task before changing this session's model or thinking level.")
    .first()
    .waitFor();
  await modelButton.getByText("gpt-5.4").waitFor();
  assert.deepEqual(await calls(page, "desktop_chat_update_session_config"), [
    { sessionId: "s1", model: "openai/gpt-5.6-sol", thinking: "high" },
  ]);
  await page.evaluate(() => {
    window.__answers.desktop_chat_update_session_config = window.__answers.desktop_chat_state;
  });
  await page.getByRole("button", { name: "Thinking level" }).click();
  await page
    .getByRole("menu", { name: "Thinking level" })
    .getByRole("menuitemradio", { name: "High", exact: true })
    .click();
  await page.getByText("Model: openai/gpt-5.4 · Thinking effort: High").waitFor();
  // Escape closes an open menu
  await modelButton.click();
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("menu", { name: "Model" }).count(), 0);
  await context.close();
});
