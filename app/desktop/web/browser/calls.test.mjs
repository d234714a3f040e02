// A call in chromium with its fake camera and microphone: started from a
// direct chat's header against the fake cloud and its loopback media room, the full
// call surface rings, lists the devices, mutes, connects once the other
// person joins, and ends the call in the cloud.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { WebSocket } from "ws";
import { CHAT_SYNC_ANSWERS, desktopAnswers, launch, openWindows, serveDist, startCloud } from "./support.mjs";

let cloud;
let CLOUD;
let site;
let browser;
before(async () => {
  ({ cloud, origin: CLOUD } = await startCloud());
  site = await serveDist();
  browser = await launch(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
});
after(async () => {
  await browser?.close();
  await site?.close();
  await cloud?.close();
});

async function call(method, path, token, body) {
  const reply = await fetch(CLOUD + path, {
    method,
    headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  return text ? JSON.parse(text) : null;
}

async function signUp(email, displayName) {
  const reply = await call("POST", "/v1/cloud/auth/signup", null, {
    email,
    password: "long enough",
    displayName,
    device: { keyAlgorithm: "p256", publicKey: "k", displayName: "d" },
  });
  return { token: reply.session.token, accountId: reply.account.accountId, expiresAt: reply.session.expiresAt };
}

async function until(check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("a voice call from a direct chat rings, shows the devices, mutes, connects and ends", async () => {
  await call("POST", "/__fake/reset");
  const ana = await signUp("ana@example.test", "Ana");
  const ben = await signUp("ben@example.test", "Ben");
  const asked = await call("POST", "/v1/cloud/contacts/requests", ana.token, { peerAccountId: ben.accountId });
  await call("POST", `/v1/cloud/contacts/requests/${asked.request.requestId}/accept`, ben.token);

  const { page, context, windows } = await openWindows(
    browser,
    site.url,
    desktopAnswers({
      // The chat sync a desktop's back end answers: a first call into a direct chat looks the chat up in it.
      ...CHAT_SYNC_ANSWERS,
      cloud_session_load: { ...ben, deviceId: null },
      cloud_account_storage_activate: { accountId: ben.accountId, storageRoot: "/tmp/x", requiresReload: false },
    }),
  );
  await page.getByRole("button", { name: "Contacts" }).click();
  await page.getByRole("region", { name: "Other users" }).getByRole("button", { name: /Ana/ }).click();
  // The direct chat with Ana, opened from her details; the call starts from its header.
  await page.getByRole("region", { name: "Ana contact details" }).getByRole("button", { name: "Message" }).click();
  await page.getByRole("button", { name: "Start voice call" }).click();

  // The call moves into its own window, which shows the full surface.
  const callWindow = await until(() => windows.get("call"));
  const surface = callWindow.getByRole("dialog", { name: "Ana call" });
  await surface.locator(".app-call-status", { hasText: "Ringing…" }).waitFor({ timeout: 10000 });
  // Ana is invited in the cloud.
  const ringing = await until(async () => (await call("GET", "/v2/calls/active", ana.token))?.calls?.[0]?.call);
  assert.equal(ringing.state, "ringing");
  assert.equal(ringing.kind, "voice");

  // The fake devices, the active one marked; the microphone muted and back.
  await surface.getByRole("button", { name: "Choose call devices" }).click();
  const microphones = callWindow
    .getByRole("menu", { name: "Call devices" })
    .getByRole("group", { name: "Microphone" })
    .getByRole("menuitemradio");
  assert.ok((await microphones.count()) >= 1);
  assert.match((await microphones.allTextContents()).join(" "), /Fake/);
  assert.equal(
    await callWindow
      .getByRole("menu", { name: "Call devices" })
      .getByRole("group", { name: "Microphone" })
      .getByRole("menuitemradio", { checked: true })
      .count(),
    1,
  );
  await callWindow.keyboard.press("Escape");
  await surface.getByRole("button", { name: "Mute microphone" }).click();
  await surface.getByRole("button", { name: "Unmute microphone", pressed: true }).waitFor();
  await surface.getByRole("button", { name: "Unmute microphone" }).click();
  await surface.getByRole("button", { name: "Mute microphone", pressed: false }).waitFor();

  // Ana answers on her device and joins the room: the call runs.
  const joined = await call("POST", `/v2/calls/${ringing.id}/join`, ana.token, {});
  const address = new URL(joined.media.url);
  address.searchParams.set("access_token", joined.media.token);
  const room = new WebSocket(address.toString());
  await new Promise((resolve, reject) => room.once("message", resolve).once("error", reject));
  await surface.locator(".app-call-status", { hasText: /^Connected · \d+:\d\d$/ }).waitFor({ timeout: 10000 });

  // The main window knows the call runs elsewhere.
  await page.getByRole("button", { name: "Return to call" }).waitFor();
  await surface.getByRole("button", { name: "End call" }).click();
  // The window closes itself once the call has ended.
  await until(() => !windows.has("call"), 10000);
  await page.getByRole("button", { name: "Start voice call" }).waitFor({ timeout: 10000 });
  const ended = await until(async () =>
    (await call("GET", "/__fake/state"))?.calls?.find((c) => c.id === ringing.id && c.state === "ended"),
  );
  assert.equal(ended.state, "ended");
  room.close();
  await context.close();
});
