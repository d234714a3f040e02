// The Factory page in chromium with a stand-in desktop: a community skill
// reviewed and installed with its reviewed digest, and a new skill build
// opened, tested and published into the library.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopAnswers, launch, openPage, serveDist, startCloud } from "./support.mjs";

let cloud;
let CLOUD;
let site;
let browser;
let page;

const summary = {
  id: "clawhub:ada/pdf-tools",
  provider: "clawhub",
  owner: "ada",
  slug: "pdf-tools",
  name: "PDF tools",
  version: "1.2.0",
  downloads: 1500,
  sourceUrl: "https://clawhub.test/ada/pdf-tools",
};
const status = (fingerprint, over = {}) => ({
  draftId: "d1",
  targetKey: "device:create:skill:r1",
  sessionId: "b1",
  lifecycle: "draft",
  publishReady: false,
  validation: { valid: true, fingerprint, errors: [], files: [] },
  testReport: null,
  draft: {
    name: "New skill build",
    role: "Reusable Tamsu skill",
    description: "",
    systemPrompt: "",
    access: "only-me",
    provider: null,
    model: null,
    thinking: null,
    tools: [],
    plugins: [],
    skills: [{ name: "new-skill", description: "d", path: "skills/new-skill/SKILL.md", content: "x" }],
  },
  ...over,
});

before(async () => {
  ({ cloud, origin: CLOUD } = await startCloud());
  site = await serveDist();
  browser = await launch();
  await fetch(`${CLOUD}/__fake/reset`, { method: "POST" });
  ({ page } = await openPage(
    browser,
    site.url,
    desktopAnswers({
      cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
      desktop_chat_state: {
        activeSessionId: null,
        sessions: [],
        activeSession: null,
        localAgent: { label: "Tamsu" },
        slashCommands: [],
      },
      desktop_canonical_session_catalog: {
        profile: { id: "p", humanIdentityId: "human:me" },
        identities: [],
        sessions: [],
        participants: [],
      },
      desktop_set_menu_bar_unread_count: null,
      desktop_skill_library_list: [],
      desktop_skill_community_providers: ["clawhub", "skills-sh"],
      desktop_skill_community_search: [summary],
      desktop_skill_community_detail: {
        skill: summary,
        files: [{ path: "SKILL.md", text: "# PDF tools" }],
        skillMd: "# PDF tools",
        securityStatus: "clean",
        securitySummary: "No findings.",
        reviewDigest: "sha256:reviewed",
      },
      desktop_skill_community_install: {
        id: "pdf-tools",
        name: "pdf-tools",
        enabled: false,
        provider: "clawhub",
        owner: "ada",
      },
      desktop_agent_builder_list: [],
      desktop_agent_builder_open: { status: status("f0"), session: { id: "b1", messages: [] } },
      desktop_agent_builder_test: status("f0", {
        publishReady: true,
        testReport: { passed: true, fingerprint: "f0", summary: "ok" },
      }),
      desktop_agent_builder_install_skill: { id: "new-skill", name: "new-skill" },
      desktop_agent_builder_retarget: status("f0", { publishReady: true, targetKey: "device:skill:new-skill" }),
      desktop_agent_builder_mark_published: status("f0", {
        lifecycle: "published",
        targetKey: "device:skill:new-skill",
      }),
      desktop_digest_calendar_access: "denied",
      desktop_digest_calendar_observe: null,
    }),
  ));
  await page.getByRole("tab", { name: "Sign up" }).click();
  await page.getByLabel("Email").fill("factory@example.test");
  await page.getByLabel("Password", { exact: true }).fill("long enough");
  await page.getByLabel("Confirm Password").fill("long enough");
  await page.getByRole("button", { name: "Create account" }).click();
  await page.locator(".app-workspace-host:not([hidden])").waitFor({ timeout: 10000 });
  await page.getByRole("button", { name: "Factory", exact: true }).click();
});
after(async () => {
  await browser?.close();
  await site?.close();
  await cloud?.close();
});

const calls = (name) => page.evaluate((n) => window.__calls.filter((c) => c[0] === n).map((c) => c[1]), name);

test("a community skill is reviewed and installed with the digest of the reviewed files", async () => {
  await page.getByRole("tab", { name: /^Lib \d+$/ }).click();
  await page.getByRole("button", { name: "Community", exact: true }).click();
  await page.getByRole("searchbox", { name: "Search community skills" }).fill("pdf");
  await page.getByRole("button", { name: /PDF tools/ }).click();
  await page.getByText("# PDF tools").waitFor();
  await page.getByRole("button", { name: "Install reviewed skill" }).click();
  await page.getByText("Installed").first().waitFor();
  const installs = await calls("desktop_skill_community_install");
  assert.deepEqual(installs, [
    {
      provider: "clawhub",
      owner: "ada",
      slug: "pdf-tools",
      version: "1.2.0",
      scope: "global",
      reviewedDigest: "sha256:reviewed",
    },
  ]);
  assert.equal((await calls("desktop_skill_community_search")).length, 1);
});

test("a new skill build is opened, tested and published into the library", async () => {
  await page.getByRole("tab", { name: "Build", exact: true }).click();
  await page.getByRole("button", { name: "Start a new Factory build" }).click();
  assert.equal(await page.getByRole("menuitem", { name: /New agent/ }).isDisabled(), false);
  await page.getByRole("menuitem", { name: /New skill/ }).click();
  await page.locator('[data-status="Needs testing"]').waitFor();
  await page.getByRole("tab", { name: "Runs" }).click();
  await page.getByText("Runtime test required").waitFor();
  await page.getByRole("button", { name: "Publish skill" }).click();
  await page.getByText("new-skill was published to Lib and remains disabled until it is managed in Build.").waitFor();
  const opened = await calls("desktop_agent_builder_open");
  assert.match(opened[0].targetKey, /^account:acct_[0-9a-f]+:create:skill:/);
  assert.equal(opened[0].seed.skills[0].path, "skills/new-skill/SKILL.md");
  assert.deepEqual((await calls("desktop_agent_builder_install_skill"))[0], {
    draftId: "d1",
    skillName: "new-skill",
    scope: "global",
    expectedFingerprint: "f0",
  });
  assert.match((await calls("desktop_agent_builder_retarget"))[0].targetKey, /:skill:new-skill$/);
  assert.equal((await calls("desktop_agent_builder_mark_published")).length, 1);
  // The published skill is selected in Lib once the library reloads.
  assert.ok((await calls("desktop_skill_library_list")).length >= 2);
});

test("a private cloud agent is deleted from its Agent page, and the local agent is inspected in its place", async () => {
  const { token } = await page.evaluate(() => window.__answers.cloud_session_load);
  const create = (name, accessScope) =>
    fetch(`${CLOUD}/v1/cloud/agents`, {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
      body: JSON.stringify({ name, role: "Helper", systemPrompt: "Help.", accessScope }),
    }).then((r) => r.json());
  const { agent } = await create("Scout", "private");
  await create("Herald", "participant_conversations");
  // the Factory reads the account's agents again when it is opened
  await page.getByRole("button", { name: "Chats", exact: true }).click();
  await page.getByRole("button", { name: "Factory", exact: true }).click();
  await page.getByRole("tab", { name: /^Agent \d+$/ }).click();
  await page.getByRole("button", { name: /Herald/ }).click();
  await page.getByRole("heading", { name: "Herald" }).waitFor();
  // a shared agent is not deleted here
  assert.equal(await page.getByRole("button", { name: "Delete agent" }).count(), 0);
  await page.getByRole("button", { name: /Scout/ }).click();
  await page.getByRole("heading", { name: "Scout" }).waitFor();
  await page.getByRole("button", { name: "Delete agent" }).click();
  const asking = page.getByRole("group", { name: "Delete Scout" });
  await asking.getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("button", { name: "Delete agent" }).click();
  await asking.getByRole("button", { name: "Delete", exact: true }).click();
  await page.getByText("Deleted Scout.").waitFor();
  assert.equal(await page.getByRole("button", { name: /Scout/ }).count(), 0);
  // the window's own agent is inspected in its place
  await page.locator(".tamsu-agent-inspection").getByText("My agent").waitFor();
  const log = await (await fetch(`${CLOUD}/__fake/log`)).json();
  assert.deepEqual(
    log.filter((r) => r.method === "DELETE" && r.path.startsWith("/v1/cloud/agents/")).map((r) => r.path),
    [`/v1/cloud/agents/${agent.agentId}`],
  );
});
