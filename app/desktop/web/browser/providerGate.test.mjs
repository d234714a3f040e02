// The provider gate over the signed-in workspace, in chromium against the fake cloud.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopAnswers, launch, openPage, serveDist, startCloud, tableRecord } from "./support.mjs";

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

test("with no provider the gate covers the workspace, and after Skip it stays away when the window regains focus", async () => {
  await fetch(`${CLOUD}/__fake/reset`, { method: "POST" });
  const signup = await fetch(`${CLOUD}/v1/cloud/auth/signup`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      email: "gate@example.test",
      password: "long enough",
      device: { keyAlgorithm: "p256", publicKey: "stand-in" },
    }),
  });
  const { account, session } = await signup.json();
  const answers = desktopAnswers({
    cloud_session_load: {
      token: session.token,
      accountId: account.accountId,
      expiresAt: session.expiresAt,
      deviceId: session.deviceId,
    },
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    desktop_auth_state: {
      authPath: "",
      hasAnyAuth: false,
      providers: [
        provider("openai", "OpenAI"),
        provider("anthropic", "Anthropic"),
        provider("lm-studio", "LM Studio"),
        provider("ollama", "Ollama"),
      ],
    },
  });
  const { page, context } = await openPage(browser, site.url, answers);
  const gate = page.getByRole("dialog", { name: "Connect a provider" });
  await gate.waitFor({ timeout: 10000 });
  assert.deepEqual(await gate.locator(".provider-card strong").allTextContents(), [
    "LM Studio",
    "Ollama",
    "Claude",
    "OpenAI",
  ]);
  await page.getByRole("button", { name: "Skip for now →" }).click();
  await gate.waitFor({ state: "detached" });
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.waitForFunction(() => window.__calls.filter((c) => c[0] === "desktop_auth_state").length >= 2);
  assert.equal(await gate.count(), 0);
  await context.close();
});
