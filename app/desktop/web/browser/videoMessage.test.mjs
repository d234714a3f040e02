// A video message recorded with chromium's fake camera: the recorder hands
// the MP4 to the stand-in desktop second by second, the review plays it and
// makes its poster, and "Send video" sends it with an empty text.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopAnswers, launch, openPage, serveDist, startCloud } from "./support.mjs";

const T = Date.UTC(2026, 11, 16, 9, 0);
let cloud;
let CLOUD;
let site;
let browser;
let me;
before(async () => {
  ({ cloud, origin: CLOUD } = await startCloud());
  site = await serveDist();
  browser = await launch(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
  const reply = await (
    await fetch(`${CLOUD}/v1/cloud/auth/signup`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        email: "video@example.test",
        password: "long enough",
        device: { keyAlgorithm: "p256", publicKey: "k", displayName: "d" },
      }),
    })
  ).json();
  me = {
    token: reply.session.token,
    accountId: reply.account.accountId,
    expiresAt: reply.session.expiresAt,
    deviceId: null,
  };
});
after(async () => {
  await browser?.close();
  await site?.close();
  await cloud?.close();
});

const calls = (page, prefix) => page.evaluate((p) => window.__calls.filter((c) => c[0].startsWith(p)), prefix);

async function until(page, predicate, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await predicate()) return;
    await page.waitForTimeout(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

test("a recorded video streams to the desktop, is reviewed with its poster and sent", async () => {
  const session = { id: "s1", title: "Video", updatedAtMs: T, messageCount: 0 };
  const { page, context } = await openPage(
    browser,
    site.url,
    desktopAnswers({
      cloud_session_load: me,
      cloud_account_storage_activate: { accountId: me.accountId, storageRoot: "/tmp/x", requiresReload: false },
      desktop_chat_state: {
        activeSessionId: "s1",
        sessions: [session],
        activeSession: { ...session, messages: [] },
        localAgent: { label: "Tamsu" },
        slashCommands: [],
      },
      desktop_chat_attachment_stream_start: "stream-9",
      desktop_chat_attachment_stream_append: null,
      desktop_chat_attachment_stream_finish: { path: "/store/Video.mp4", name: "Video.mp4", sizeBytes: 1000 },
      desktop_chat_attachment_stream_cancel: null,
      desktop_chat_discard_attachment: null,
      desktop_chat_session_active_turn: null,
      desktop_chat_start_message: { __error: "stop here" },
    }),
  );
  await page.getByRole("button", { name: "Record video" }).click();
  await page.getByLabel("Live camera preview").waitFor({ timeout: 15000 });
  await page.getByText(/^0:0[1-9] \/ 1:00$/).waitFor({ timeout: 15000 });
  // At least one second's data reached the desktop before stopping.
  await until(
    page,
    async () => (await calls(page, "desktop_chat_attachment_stream_append")).length >= 1,
    "an appended second",
  );
  await page.getByRole("button", { name: "Stop" }).click();
  const review = page.getByRole("dialog", { name: "Review Video.mp4" });
  await review.waitFor({ timeout: 15000 });
  const send = review.getByRole("button", { name: "Send video" });
  await until(page, async () => send.isEnabled(), "the review to play and make its poster");
  const [start] = await calls(page, "desktop_chat_attachment_stream_start");
  assert.match(start[1].name, /^Video \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.mp4$/);
  const appended = await calls(page, "desktop_chat_attachment_stream_append");
  assert.ok(appended.every(([, args]) => args.streamId === "stream-9" && args.data.length > 0));
  assert.equal((await calls(page, "desktop_chat_attachment_stream_finish")).length, 1);
  await send.click();
  await until(page, async () => (await calls(page, "desktop_chat_start_message")).length === 1, "the send");
  const [[, sent]] = await calls(page, "desktop_chat_start_message");
  assert.equal(sent.text, "");
  assert.deepEqual(sent.attachmentPaths, ["/store/Video.mp4"]);
  assert.equal(await review.count(), 0);
  await context.close();
});
