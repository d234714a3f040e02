// Voice messages of the transcript in chromium with the stand-in desktop:
// native playback one message at a time, and a transcription revealed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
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
  browser = await launch();
  const reply = await (
    await fetch(`${CLOUD}/v1/cloud/auth/signup`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        email: "voice@example.test",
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

const voice = (id, path, at) => ({
  id,
  sessionId: "s1",
  senderIdentityId: "human:me",
  senderRole: "user",
  messageKind: "voice",
  contentText: "",
  status: "sent",
  sequenceNum: at,
  createdAtMs: T + at,
  content: {
    voiceMessage: {
      mediaId: null,
      localPath: path,
      mimeType: "audio/mp4",
      durationMs: 4000,
      waveformSamples: [0.2, 0.9, 0.4],
    },
  },
});

async function open(extra = {}) {
  const session = { id: "s1", title: "Voice", updatedAtMs: T, messageCount: 2 };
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
      desktop_canonical_session_catalog: {
        profile: { id: "p", humanIdentityId: "human:me" },
        identities: [{ id: "human:me", kind: "human", displayName: "Me" }],
        sessions: [
          {
            id: "s1",
            kind: "self-agent",
            title: "Voice",
            status: "active",
            createdByIdentityId: "human:me",
            createdAtMs: T,
            updatedAtMs: T,
          },
        ],
        participants: [],
      },
      desktop_canonical_session_messages: {
        messages: [voice("v1", "/store/one.m4a", 1), voice("v2", "/store/two.m4a", 2)],
        hasOlder: false,
      },
      desktop_chat_read_attachment: Array(2048).fill(1),
      desktop_voice_play: { path: "x", durationMs: 4000, currentMs: 0, playing: true, level: 0 },
      desktop_voice_pause: { currentMs: 1200 },
      desktop_voice_stop: null,
      desktop_voice_seek: { currentMs: 2000 },
      ...extra,
    }),
  );
  await page.locator(".tamsu-voice").nth(1).waitFor({ timeout: 8000 });
  return { page, context };
}

const calls = (page, prefix) =>
  page.evaluate(
    (p) => window.__calls.filter((c) => c[0].startsWith(p)).map((c) => `${c[0]} ${c[1]?.path ?? ""}`),
    prefix,
  );

test("starting a second voice message stops the first and resets its position", async () => {
  const { page, context } = await open();
  const [first, second] = [page.locator(".tamsu-voice").nth(0), page.locator(".tamsu-voice").nth(1)];
  await first.getByText("0:04").waitFor();
  await first.getByRole("button", { name: "Play voice message" }).click();
  await first.getByRole("button", { name: "Pause voice message" }).waitFor();
  await second.getByRole("button", { name: "Play voice message" }).click();
  await second.getByRole("button", { name: "Pause voice message" }).waitFor();
  await first.getByRole("button", { name: "Play voice message" }).waitFor();
  assert.equal(await first.getByRole("slider", { name: "Voice message position" }).inputValue(), "0");
  assert.deepEqual(await calls(page, "desktop_voice_"), [
    "desktop_voice_play /store/one.m4a",
    "desktop_voice_stop /store/one.m4a",
    "desktop_voice_play /store/two.m4a",
  ]);
  await second.getByRole("button", { name: "Pause voice message" }).click();
  await second.getByRole("button", { name: "Play voice message" }).waitFor();
  assert.equal(await second.getByRole("slider").getAttribute("aria-valuetext"), "0:01 of 0:04");
  await context.close();
});

test("a transcript is made on request, shown and hidden again", async () => {
  const { page, context } = await open({ desktop_voice_transcribe: "hello from the voice message" });
  const first = page.locator(".tamsu-voice").nth(0);
  await first.getByRole("button", { name: "Transcribe" }).click();
  await first.getByText("hello from the voice message").waitFor();
  await first.getByRole("button", { name: "Hide transcript" }).click();
  await first.getByRole("button", { name: "Show transcript" }).waitFor();
  assert.equal(await first.getByText("hello from the voice message").count(), 0);
  const transcribed = await page.evaluate(() =>
    window.__calls.filter((c) => c[0] === "desktop_voice_transcribe").map((c) => c[1].path),
  );
  assert.deepEqual(transcribed, ["/store/one.m4a"]);
  await context.close();
});

test("switching to another chat while recording drops the recording", async () => {
  const sessions = [
    { id: "s1", title: "Voice", updatedAtMs: T, messageCount: 2 },
    { id: "s2", title: "Errands", updatedAtMs: T - 60_000, messageCount: 0 },
  ];
  const canonical = (id, title, at) => ({
    id,
    kind: "self-agent",
    title,
    status: "active",
    createdByIdentityId: "human:me",
    createdAtMs: at,
    updatedAtMs: at,
  });
  const { page, context } = await open({
    desktop_chat_state: {
      activeSessionId: "s1",
      sessions,
      activeSession: { ...sessions[0], messages: [] },
      localAgent: { label: "Tamsu" },
      slashCommands: [],
    },
    desktop_canonical_session_catalog: {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [{ id: "human:me", kind: "human", displayName: "Me" }],
      sessions: [canonical("s1", "Voice", T), canonical("s2", "Errands", T - 60_000)],
      participants: [],
    },
    desktop_voice_record_start: null,
    desktop_voice_record_sample: { level: 0.5, durationMs: 100 },
    desktop_voice_record_cancel: null,
  });
  await page.getByRole("button", { name: "Record voice message" }).click();
  await page.getByText("Recording", { exact: true }).waitFor();
  await page.getByRole("complementary", { name: "Sessions" }).getByText("Errands").first().click();
  await page.locator(".tamsu-conversation-header h2", { hasText: "# Errands" }).waitFor();
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === "desktop_voice_record_cancel"), null, {
    polling: 50,
    timeout: 5000,
  });
  assert.equal(await page.getByText("Recording", { exact: true }).count(), 0);
  await context.close();
});

test("a browser that played sound leaves nothing in the temporary folder", async () => {
  const saved = { TMPDIR: process.env.TMPDIR, HOME: process.env.HOME };
  const temporary = mkdtempSync(join(tmpdir(), "tamsu-voice-tmp-"));
  // A home of its own: the audio client links its folder from the home and would reuse an older one.
  const home = mkdtempSync(join(tmpdir(), "tamsu-voice-home-"));
  process.env.TMPDIR = temporary;
  process.env.HOME = home;
  try {
    const own = await launch(["--autoplay-policy=no-user-gesture-required"]);
    const page = await own.newPage();
    await page.evaluate(async () => {
      const audio = new AudioContext();
      const tone = audio.createOscillator();
      tone.connect(audio.destination);
      tone.start();
      await new Promise((r) => setTimeout(r, 300));
      await audio.close();
    });
    await own.close();
    assert.deepEqual(readdirSync(temporary), []);
  } finally {
    for (const [name, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
    rmSync(temporary, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
});
