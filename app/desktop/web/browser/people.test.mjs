// The contacts page in chromium against the fake cloud: a request from a
// second account accepted, a Tamsu ID looked up and asked.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopAnswers, launch, openPage, serveDist, startCloud } from "./support.mjs";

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

async function openContacts(me) {
  const opened = await openPage(
    browser,
    site.url,
    desktopAnswers({
      cloud_session_load: { ...me, deviceId: null },
      cloud_account_storage_activate: { accountId: me.accountId, storageRoot: "/tmp/x", requiresReload: false },
    }),
  );
  await opened.page.getByRole("button", { name: "Contacts" }).click();
  await opened.page.getByRole("heading", { name: "Contacts" }).waitFor();
  return opened;
}

test("an incoming contact request is accepted and the contact listed", async () => {
  await call("POST", "/__fake/reset");
  const ana = await signUp("ana@example.test", "Ana");
  const ben = await signUp("ben@example.test", "Ben");
  await call("POST", "/v1/cloud/contacts/requests", ana.token, {
    peerAccountId: ben.accountId,
    message: "Hello from Ana",
  });
  const { page, context } = await openContacts(ben);
  // No contact yet: the page says so, and how to have one.
  const none = page.getByText("No contacts yet. Add someone by their Tamsu ID, or accept a request they sent you.");
  await none.waitFor();
  const incoming = page.getByRole("region", { name: "Incoming contact requests" });
  await incoming.getByText("Ana wants to connect").waitFor();
  await incoming.getByText("Review 1 pending request.").waitFor();
  await incoming.getByRole("button", { name: "Accept" }).click();
  await incoming.waitFor({ state: "detached" });
  await none.waitFor({ state: "detached" });
  await page.getByRole("region", { name: "Other users" }).getByRole("button", { name: /Ana/ }).click();
  await page.getByRole("region", { name: "Ana contact details" }).waitFor();
  const contacts = await call("GET", "/v1/cloud/contacts", ana.token);
  assert.deepEqual(
    contacts.contacts.map((c) => c.accountId),
    [ben.accountId],
  );
  await context.close();
});

test("an incoming request is reviewed in its dialog, which closes on Escape and accepts it", async () => {
  await call("POST", "/__fake/reset");
  const ana = await signUp("ana@example.test", "Ana");
  const ben = await signUp("ben@example.test", "Ben");
  await call("POST", "/v1/cloud/contacts/requests", ana.token, {
    peerAccountId: ben.accountId,
    message: "We met at the fair",
  });
  const { page, context } = await openContacts(ben);
  const incoming = page.getByRole("region", { name: "Incoming contact requests" });
  await incoming.getByRole("button", { name: "Review" }).click();
  const review = page.getByRole("dialog", { name: "Request review" });
  await review.getByText("Ana wants to connect").waitFor();
  await review.getByText("We met at the fair").waitFor();
  await page.keyboard.press("Escape");
  await review.waitFor({ state: "detached" });
  await incoming.getByRole("button", { name: "Review" }).click();
  await review.getByRole("button", { name: "Close review" }).click();
  await review.waitFor({ state: "detached" });
  await incoming.getByRole("button", { name: "Review" }).click();
  await review.getByRole("button", { name: "Accept" }).click();
  // answered, the request leaves the page and its review with it
  await review.waitFor({ state: "detached" });
  await incoming.waitFor({ state: "detached" });
  await page.getByRole("region", { name: "Other users" }).getByRole("button", { name: /Ana/ }).waitFor();
  const sent = (await call("GET", "/__fake/log"))
    .filter((r) => r.method === "POST" && r.path.startsWith("/v1/cloud/contacts/requests/"))
    .map((r) => r.path.split("/").pop());
  assert.deepEqual(sent, ["accept"]);
  await context.close();
});

test("a Tamsu ID is looked up, previewed and asked once; one's own reads \"That's you\"", async () => {
  await call("POST", "/__fake/reset");
  const ana = await signUp("ana@example.test", "Ana");
  const ben = await signUp("ben@example.test", "Ben");
  const { tamsuId } = await call("POST", "/__fake/people/tamsu-id", null, { accountId: ana.accountId });
  const own = await call("POST", "/__fake/people/tamsu-id", null, { accountId: ben.accountId });
  const { page, context } = await openContacts(ben);
  await page.getByRole("button", { name: "Add", exact: true }).click();
  const form = page.getByRole("form", { name: "Add contact" });
  const field = form.getByLabel("Tamsu ID");
  await field.fill("0123");
  await form.getByRole("button", { name: "Search" }).click();
  await form.getByText("Enter a nine-digit Tamsu ID.").waitFor();
  await field.fill(`@${own.tamsuId.slice(0, 3)}-${own.tamsuId.slice(3)}`);
  await form.getByRole("button", { name: "Search" }).click();
  await form.getByText("That's you").waitFor();
  assert.equal(await form.getByRole("button", { name: "Send request" }).isDisabled(), true);
  await field.fill(tamsuId);
  await form.getByRole("button", { name: "Search" }).click();
  await form.getByText("Ana").waitFor();
  await form.getByRole("button", { name: "Send request" }).click();
  await form.getByText("Request sent. Track it under Sent invites while they review it.").waitFor();
  await page.getByRole("region", { name: "Sent contact invites" }).getByText("1 awaiting approval").waitFor();
  assert.equal(await form.getByRole("button", { name: "Request pending" }).isDisabled(), true);
  const requests = await call("GET", "/v1/cloud/contacts/requests", ana.token);
  assert.deepEqual(
    requests.requests.map((r) => [r.direction, r.fromAccountId]),
    [["incoming", ben.accountId]],
  );
  await context.close();
});
