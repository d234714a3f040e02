// The provider sign-in window in chromium with the stub bridge.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopAnswers, launch, openPage, serveDist } from "./support.mjs";

let site;
let browser;
before(async () => {
  site = await serveDist();
  browser = await launch();
  // the first page of a browser pays its start-up; keep it out of the tests
  const { context } = await openPage(browser, `${site.url}?mediaPreview=1`, desktopAnswers());
  await context.close();
});
after(async () => {
  await browser?.close();
  await site?.close();
});

const provider = (id, patch = {}) => ({
  id,
  label: id === "openai" ? "OpenAI" : "Claude",
  statusSummary: "",
  loginHint: "",
  envVar: id === "openai" ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY",
  helpUrl: null,
  supportsOauth: id !== "openai",
  supportsApiKey: true,
  configured: false,
  authority: null,
  baseUrl: null,
  preferredModel: null,
  options: [],
  ...patch,
});
const state = (options = []) => ({
  authPath: "",
  hasAnyAuth: options.length > 0,
  providers: [provider("openai", { options, configured: options.length > 0 }), provider("anthropic")],
});
const savedOption = {
  value: "profile:k1",
  method: "API key",
  label: "OpenAI key",
  detail: "tamsu auth.json",
  active: true,
  profileId: "profile:k1",
};

test("an API key saved in the sign-in window reaches another window as reason and provider only, and the window closes", async () => {
  const answers = desktopAnswers({
    desktop_auth_state: state(),
    desktop_save_api_key: state([savedOption]),
    cloud_session_load: { token: "t", accountId: "acct_1", expiresAt: "2099-01-01T00:00:00Z", deviceId: "dev_1" },
  });
  const { page, context } = await openPage(browser, `${site.url}?authPopup=1&provider=openai&mode=api-key`, answers);
  // another listener of the channel: the dialog's own channel object is a different one
  const other = page;
  await other.evaluate(() => {
    window.__heard = [];
    const channel = new BroadcastChannel("tamsu-auth");
    channel.onmessage = (e) => window.__heard.push(e.data);
  });
  await page.getByRole("dialog", { name: "OpenAI API key" }).waitFor();
  const field = page.getByLabel("OPENAI_API_KEY");
  assert.equal(await field.getAttribute("type"), "password");
  await field.fill("  sk-live-secret  ");
  await page.getByRole("button", { name: "Save key" }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === "plugin:window|close"));
  const saved = await page.evaluate(() => window.__calls.find((c) => c[0] === "desktop_save_api_key")[1]);
  assert.deepEqual(saved, { provider: "openai", key: "sk-live-secret" });
  await other.waitForFunction(() => window.__heard.length === 1);
  const heard = await other.evaluate(() => window.__heard[0]);
  assert.equal(JSON.stringify(heard).includes("sk-live"), false);
  assert.deepEqual(
    {
      type: heard.type,
      reason: heard.reason,
      providerId: heard.providerId,
      accountId: heard.accountId,
      deviceId: heard.deviceId,
    },
    { type: "auth-updated", reason: "api-key-saved", providerId: "openai", accountId: "acct_1", deviceId: "dev_1" },
  );
  const logged = await page.evaluate(() =>
    JSON.stringify(window.__calls.filter((c) => c[0] !== "desktop_save_api_key")),
  );
  assert.equal(logged.includes("sk-live"), false);
  await context.close();
});

test("an OAuth attempt is polled every 900 ms, shows its steps and closes the window a second after success", async () => {
  const answers = desktopAnswers({
    desktop_auth_state: state(),
    desktop_start_oauth_login: {
      id: "att1",
      provider: "anthropic",
      status: "waiting_browser",
      message: "Open the sign-in URL in your browser, then come back here.",
      authUrl: "https://auth.example/authorize",
      canPasteCallback: true,
      completed: false,
      succeeded: false,
    },
    desktop_auth_attempt_state: {
      id: "att1",
      provider: "anthropic",
      status: "exchanging",
      message: "Exchanging",
      completed: false,
      succeeded: false,
    },
  });
  const { page, context: ctx } = await openPage(
    browser,
    `${site.url}?authPopup=1&provider=anthropic&mode=oauth`,
    answers,
  );
  await page.clock.install({ time: new Date("2026-12-16T10:00:00Z") });
  await page.clock.pauseAt(new Date("2026-12-16T10:00:01Z"));
  await page.getByRole("button", { name: "Open Claude sign-in" }).click();
  await page.getByText("https://auth.example/authorize").waitFor();
  assert.equal(await page.locator(".sign-in-steps li[data-state='active']").count(), 2);
  const polls = () => page.evaluate(() => window.__calls.filter((c) => c[0] === "desktop_auth_attempt_state").length);
  await page.clock.runFor(899);
  assert.equal(await polls(), 0);
  await page.clock.runFor(1);
  await page.getByText("Exchanging", { exact: true }).waitFor();
  assert.equal(await polls(), 1);
  await page.evaluate(() => {
    window.__answers.desktop_auth_attempt_state = {
      id: "att1",
      status: "succeeded",
      message: "Signed in",
      completed: true,
      succeeded: true,
    };
  });
  await page.clock.runFor(900);
  await page.getByText("This account is connected and ready to use.").waitFor();
  await page.getByRole("button", { name: "Done" }).waitFor();
  const closes = () => page.evaluate(() => window.__calls.filter((c) => c[0] === "plugin:window|close").length);
  await page.clock.runFor(999);
  assert.equal(await closes(), 0);
  await page.clock.runFor(1);
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === "plugin:window|close"));
  assert.equal(await page.evaluate(() => window.__calls.some((c) => c[0] === "desktop_cancel_auth_attempt")), false);
  await ctx.close();
});
