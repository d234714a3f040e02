// The built interface in chromium against the fake cloud.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { desktopAnswers, distFolder, launch, openPage, serveDist, startCloud } from "./support.mjs";

// What the page's first script goes without, each by a text only it holds: read with the first call that needs it.
const SIGN_IN_WITHOUT = {
  "the cloud client": "/v1/cloud/auth/signup",
  "the command table": "desktop_lm_studio_environment",
};

// Views the empty workspace never draws, each a chunk of its own that is read when the view first opens.
const ON_DEMAND = [
  "LmStudioSetupPanel",
  "OllamaSetupPanel",
  "ProjectsPage",
  "SessionDetails",
  "GroupManagementPanel",
  "CreateChannelDialog",
  "ReportDialog",
  "ImageEditorDialog",
  "LivePhotoReviewDialog",
  "MediaPreviewView",
  "stickerSet",
  "DigestPage",
  "FactoryPage",
  "CallWindowView",
  "sections",
  "ProviderSignInDialog",
  "CallSurfaces",
  "ContactsPage",
  "StartChatPopover",
  "EmojiPopover",
  "RecordingPanel",
];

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

test("a new user signs up, the key pair is stored and the gate opens", async () => {
  await fetch(`${CLOUD}/__fake/reset`, { method: "POST" });
  const { page, context } = await openPage(
    browser,
    site.url,
    desktopAnswers({
      cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    }),
  );
  await page.getByText("Welcome to Tamsu").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("tamsu-native-shell")), true);
  // The sign-in page draws from one script, its entry with React in it, and reads the command table for the
  // window's shape once drawn; the cloud client, the window's state and the workspace come once signed in.
  await page.locator('.app-sign-in-host[data-ready="true"]').waitFor();
  // (The test's own fetches of their texts are left out.)
  const scripts = () =>
    page.evaluate(() =>
      performance
        .getEntriesByType("resource")
        .filter((e) => e.initiatorType !== "fetch")
        .map((e) => new URL(e.name).pathname)
        .filter((p) => p.endsWith(".js"))
        .map((p) => p.replace(/^\/assets\/|-[\w-]+\.js$/g, ""))
        .sort(),
    );
  assert.deepEqual(await scripts(), ["commands", "index"]);
  const texts = () =>
    page.evaluate(async () => {
      const urls = performance
        .getEntriesByType("resource")
        .filter((e) => e.initiatorType !== "fetch")
        .map((e) => e.name)
        .filter((u) => u.endsWith(".js"));
      return Promise.all(urls.map(async (u) => [new URL(u).pathname, await (await fetch(u)).text()]));
    });
  const held = (await texts())
    .filter(([path]) => path.startsWith("/assets/index-"))
    .flatMap(([path, text]) =>
      Object.entries(SIGN_IN_WITHOUT)
        .filter(([, mark]) => text.includes(mark))
        .map(([what]) => `${path} holds ${what}`),
    );
  assert.deepEqual(held, []);
  // And its own stylesheet alone: the workspace's rules come with the workspace, after it.
  const sheets = () =>
    page.evaluate(() =>
      [...document.styleSheets].map((s) => ({
        name: new URL(s.href).pathname.replace(/^\/assets\/|-[\w-]+\.css$/g, ""),
        workspace: [...s.cssRules].some((r) => r.selectorText?.includes(".tamsu-workspace")),
      })),
    );
  assert.deepEqual(await sheets(), [{ name: "index", workspace: false }]);
  await page.getByRole("tab", { name: "Sign up" }).click();
  await page.getByLabel("Email").fill("e2e@example.test");
  await page.getByLabel("Password", { exact: true }).fill("long enough");
  await page.getByLabel("Confirm Password").fill("long enough");
  await page.getByRole("button", { name: "Create account" }).click();
  await page.locator(".app-workspace-host:not([hidden])").waitFor({ timeout: 10000 });
  await page.locator(".app-cloud-gate").waitFor({ state: "detached" });
  const read = await scripts();
  assert.ok(read.includes("windowComposition") && read.includes("workspaceModules"), read.join(" "));
  // The empty workspace reads the window's state and the workspace with what they share, and none of the views
  // it does not draw (a static import of one would fold its chunk back into the workspace's).
  const built = readdirSync(join(distFolder(), "assets"))
    .filter((f) => f.endsWith(".js"))
    .map((f) => f.replace(/-[\w-]+\.js$/, ""));
  assert.deepEqual(
    ON_DEMAND.filter((view) => !built.includes(view)),
    [],
  );
  assert.deepEqual(
    read.filter((chunk) => ON_DEMAND.includes(chunk)),
    [],
  );
  assert.deepEqual(read, [
    "MediaMenuSection",
    "api",
    "commands",
    "escape",
    "index",
    "providers",
    "register",
    "windowComposition",
    "workspaceModules",
  ]);
  // The window's web engine fetches a script hinted for preloading a second time when the import itself asks
  // for it: the page hints none, so the engine's module loader reads each script once.
  const hinted = await page.evaluate(() =>
    [...document.querySelectorAll("link[rel=modulepreload], link[rel=preload][as=script]")].map((l) =>
      l.getAttribute("href"),
    ),
  );
  assert.deepEqual(hinted, []);
  // The engine keeps each script's text for as long as the page lives, two bytes a character once one is past
  // Latin-1: every script read at the empty workspace holds its text at one byte a character.
  const wide = (await texts()).filter(([, text]) => /[^\u0000-\u00ff]/.test(text)).map(([path]) => path);
  assert.deepEqual(wide, []);
  // Linked in the order of their imports: the window's rules, then the features' that build on them.
  const linked = (await sheets()).map((s) => s.name);
  assert.deepEqual(
    [linked[0], linked[1], linked.at(-1)],
    ["index", "windowComposition", "workspaceModules"],
    linked.join(" "),
  );
  assert.equal((await sheets()).find((s) => s.name === "windowComposition").workspace, true);
  const stored = await page.evaluate(() => ({
    session: window.__answers.cloud_session_load,
    identity: window.__answers.cloud_device_identity_load,
  }));
  assert.match(stored.session.accountId, /^acct_/);
  assert.equal(stored.identity.identity.keyAlgorithm, "p256");
  const surfaces = await page.evaluate(() =>
    window.__calls.filter((c) => c[0] === "desktop_set_auth_window_surface").map((c) => c[1].surface),
  );
  assert.deepEqual(surfaces.slice(-1), ["main"]);
  const log = await (await fetch(`${CLOUD}/__fake/log`)).json();
  const signup = log.find((e) => e.path === "/v1/cloud/auth/signup");
  assert.equal(signup.body.device.publicKey, stored.identity.identity.publicKeySpki);
  await context.close();
});

test("a stored session whose me answers 401 is cleared and the sign-in page shown", async () => {
  const { page, context } = await openPage(
    browser,
    site.url,
    desktopAnswers({
      cloud_session_load: { token: "stale", accountId: "acct_gone", expiresAt: "2099-01-01T00:00:00Z", deviceId: null },
    }),
  );
  await page.getByText("Welcome to Tamsu").waitFor();
  const cleared = await page.evaluate(() => window.__calls.some((c) => c[0] === "cloud_session_clear"));
  assert.equal(cleared, true);
  await context.close();
});

for (const [query, selector] of [
  ["?authPopup=1&callWindow=1", ".app-auth-popup"],
  ["?callWindow=1&callWindowRequest=r", ".app-call-window-shell"],
  ["?mediaPreview=1", ".app-attachment-media-empty"],
]) {
  test(`the window view of ${query} by its query`, async () => {
    const { page, context } = await openPage(browser, site.url + query, desktopAnswers());
    await page.locator(selector).waitFor({ state: "attached" });
    await context.close();
  });
}
