// The digest in chromium: the calendar reader's two static scripts in a real
// browser worker, and the Digest page of a signed-in workspace against the
// fake cloud with a stand-in desktop calendar.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopAnswers, launch, openPage, serveDist, startCloud } from "./support.mjs";

let cloud;
let CLOUD;
let site;
let browser;
let page;
before(async () => {
  ({ cloud, origin: CLOUD } = await startCloud());
  site = await serveDist();
  browser = await launch();
  page = await browser.newPage();
  await page.goto(site.url);
  // The first worker start compiles the parser; it is not what the tests measure.
  await parseInPage("", "2026-01-01", "2026-01-02");
});
after(async () => {
  await browser?.close();
  await site?.close();
  await cloud?.close();
});

// Parses in a worker made from the served scripts; answers {result} or {error}.
function parseInPage(text, from, to) {
  return page.evaluate(
    async ({ text, from, to }) => {
      const scripts = await Promise.all(
        ["/digest/ical.js", "/digest/import.js"].map((p) => fetch(p).then((r) => r.text())),
      );
      const handler = `self.onmessage = (m) => { try { self.postMessage({ result: self.DigestICS.parse(m.data.text, m.data.from, m.data.to) }); } catch (e) { self.postMessage({ error: e.message }); } };`;
      const url = URL.createObjectURL(
        new Blob([...scripts.map((s) => `${s}\n;`), handler], { type: "text/javascript" }),
      );
      const worker = new Worker(url);
      URL.revokeObjectURL(url);
      const started = performance.now();
      const answer = await new Promise((resolve) => {
        worker.onmessage = (m) => resolve(m.data);
        worker.onerror = (e) => resolve({ error: `worker error: ${e.message}` });
        worker.postMessage({ text, from, to });
      });
      worker.terminate();
      return { ...answer, ms: performance.now() - started };
    },
    { text, from, to },
  );
}

const calendar = (...events) =>
  ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//t//EN", ...events, "END:VCALENDAR", ""].join("\r\n");

test("the served parser and adapter expand a weekly series and keep its warnings in a worker", async () => {
  const text = calendar(
    [
      "BEGIN:VEVENT",
      "UID:w",
      "SUMMARY:Weekly",
      "DTSTART:20260420T090000Z",
      "DTEND:20260420T100000Z",
      "RRULE:FREQ=WEEKLY;COUNT=10",
      "END:VEVENT",
    ].join("\r\n"),
    ["BEGIN:VEVENT", "UID:h", "SUMMARY:Hourly", "DTSTART:20260504T090000Z", "RRULE:FREQ=HOURLY", "END:VEVENT"].join(
      "\r\n",
    ),
  );
  const answer = await parseInPage(text, "2026-05-01", "2026-06-01");
  assert.equal(answer.error, undefined, `${answer.ms}`);
  assert.deepEqual(
    answer.result.events.map((e) => e.startAt),
    ["2026-05-04T09:00:00.000Z", "2026-05-11T09:00:00.000Z", "2026-05-18T09:00:00.000Z", "2026-05-25T09:00:00.000Z"],
  );
  assert.deepEqual(answer.result.warnings, [
    "Hourly: Use daily, weekly, monthly or yearly recurrence.",
    "Occurrences outside the selected date range were not imported.",
  ]);
});

test("a fatal limit reaches the page as the worker's error", async () => {
  const answer = await parseInPage(calendar(), "2026-05-01", "2027-05-03");
  assert.equal(answer.error, "Choose an import range of up to one year.");
});

const post = (path, body) =>
  fetch(CLOUD + path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });

const WORKSPACE = {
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
  desktop_digest_calendar_access: "granted",
  desktop_digest_calendars: [{ id: "home", title: "Home", allowsModifications: true }],
  desktop_digest_calendar_events: [],
  desktop_digest_calendar_observe: null,
  desktop_digest_calendar_write: { externalUid: "device:eds-1", deviceId: "eds-1" },
  desktop_digest_reminders: "granted",
};

async function until(check, ms = 2500) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 100));
  }
}

const soon = new Date(Date.now() + 2 * 86400000);
soon.setUTCHours(9, 0, 0, 0);
const EMAIL = "digest@example.test";
const ACCOUNT = "acct_digestpage01";

// One signed-in workspace for the page tests, its digest seeded in the fake cloud.
let signedIn;
async function digestPage() {
  if (signedIn) return signedIn;
  await post("/__fake/reset", {});
  await fetch(`${CLOUD}/__fake/next-account?id=${ACCOUNT}`);
  // The device calendar holds what the sync wrote to it, so a later run finds it there.
  const written = {
    id: "eds-1",
    deviceId: "eds-1",
    calendarId: "home",
    externalUid: "device:eds-1",
    title: "Dentist",
    startAt: soon.toISOString(),
    endAt: null,
    allDay: false,
    description: "",
  };
  const answers = {
    ...WORKSPACE,
    desktop_digest_calendar_events: { __after: "desktop_digest_calendar_write", before: [], then: [written] },
  };
  const { page, context } = await openPage(browser, site.url, desktopAnswers(answers));
  await page.getByRole("tab", { name: "Sign up" }).click();
  await page.getByLabel("Email").fill(EMAIL);
  await page.getByLabel("Password", { exact: true }).fill("long enough");
  await page.getByLabel("Confirm Password").fill("long enough");
  await page.getByRole("button", { name: "Create account" }).click();
  await until(async () => (await post("/__fake/digest", { email: EMAIL })).ok, 10000);
  await post("/__fake/digest", {
    email: EMAIL,
    digest: {
      updatedAt: new Date().toISOString(),
      sources: [
        {
          id: "m1",
          sessionId: "c1",
          sessionTitle: "Team chat",
          senderName: "Ada",
          senderAccountId: "acct_ada",
          text: "Lunch on Friday? https://acme.zoom.us/j/1",
        },
      ],
      snapshot: {
        claims: [
          {
            id: "claim-1",
            title: "Lunch planned",
            text: "Ada proposed lunch.",
            sourceIds: ["m1"],
            ownerAccountId: "acct_ada",
          },
        ],
        suggestions: [],
        calendarCandidates: [
          { id: "p1", title: "Team lunch", text: "Lunch", sourceIds: ["m1"], startAt: soon.toISOString() },
        ],
      },
    },
    events: [
      {
        id: "cloud-1",
        title: "Dentist",
        startAt: soon.toISOString(),
        endAt: null,
        allDay: false,
        description: "",
        sourceIds: [],
        revision: 2,
        reminderAt: null,
      },
    ],
  });
  await page.locator(".app-workspace-host:not([hidden])").waitFor({ timeout: 10000 });
  await page.getByRole("button", { name: "Digest", exact: true }).click();
  signedIn = { page, context };
  return signedIn;
}

const calendarOf = async () => (await (await fetch(`${CLOUD}/__fake/calendar?email=${EMAIL}`)).json()).events;

test("a digest with a claim and a proposal appears and a dismissal reaches the cloud", async () => {
  const { page } = await digestPage();
  await page.getByRole("heading", { name: "Lunch planned" }).waitFor({ timeout: 5000 });
  await page.getByRole("button", { name: "Review & add" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "↗ Team chat" }).count(), 2);
  await page.getByRole("button", { name: "Dismiss Lunch planned" }).click();
  await page.getByRole("button", { name: "Restore dismissed entries" }).waitFor();
  const log = await (await fetch(`${CLOUD}/__fake/log`)).json();
  assert.ok(
    log.some(
      (e) => e.method === "PUT" && e.path === "/v1/cloud/digest/items/claim-1/feedback" && e.body.dismissed === true,
    ),
  );
});

test("an event made in the cloud calendar is claimed, written to the device calendar and saved back with its device uid", async () => {
  const { page } = await digestPage();
  // Its first run may have come before the event was made: a change elsewhere reaches the page on its
  // next run, which the page's own edits ask for like this.
  await page.evaluate(
    (accountId) =>
      window.dispatchEvent(new CustomEvent("tamsu:digest-calendar-sync-preferences", { detail: { accountId } })),
    ACCOUNT,
  );
  await until(async () => (await calendarOf()).some((e) => e.id === "cloud-1" && e.externalUid === "device:eds-1"));
  const writes = await page.evaluate(() =>
    window.__calls.filter((c) => c[0] === "desktop_digest_calendar_write").map((c) => c[1]),
  );
  assert.equal(writes.length, 1);
  assert.equal(writes[0].event.id, "cloud-1");
  assert.match(writes[0].event.externalUid, /^claim:/);
  await page.getByText(/Synced · 1 calendar/).waitFor({ timeout: 2000 });
});

test("importing the same calendar file twice gives only duplicates the second time", async () => {
  const { page } = await digestPage();
  const start = `${soon.toISOString().slice(0, 10).replaceAll("-", "")}T090000Z`;
  const ics = calendar(
    ["BEGIN:VEVENT", "UID:once@test", "SUMMARY:Imported talk", `DTSTART:${start}`, "END:VEVENT"].join("\r\n"),
  );
  for (const round of [1, 2]) {
    await page.getByRole("button", { name: "Import ICS" }).click();
    await page.getByLabel("Paste calendar text").fill(ics);
    await page.getByRole("button", { name: "Preview events" }).click();
    await page.getByRole("heading", { name: "Review import" }).waitFor();
    if (round === 2) {
      assert.equal(await page.getByRole("checkbox", { name: /Imported talk/ }).isDisabled(), true);
      assert.equal(await page.getByRole("button", { name: "Import selected" }).isDisabled(), true);
      await page.getByRole("button", { name: "Back" }).click();
      await page.getByRole("button", { name: "Cancel" }).click();
      break;
    }
    await page.getByRole("button", { name: "Import selected" }).click();
    await page.getByText("1 event imported.").waitFor();
    await page.getByRole("button", { name: "Done" }).click();
  }
  const imported = (await calendarOf()).filter((e) => e.externalUid?.startsWith("ics:"));
  assert.deepEqual(
    imported.map((e) => [e.title, e.externalUid]),
    [["Imported talk", "ics:once%40test"]],
  );
});

test("a proposal added as a weekly series previews its dates, keeps focus in the sheet and saves every occurrence", async () => {
  const { page } = await digestPage();
  await page.getByRole("button", { name: "Review & add" }).click();
  const sheet = page.getByRole("dialog", { name: "Review calendar event" });
  await sheet.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.closest(".tamsu-sheet") !== null), true);
  for (let i = 0; i < 30; i += 1) await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.closest(".tamsu-sheet") !== null), true);
  await sheet.getByText("Source messages · 1").waitFor();
  await sheet.getByLabel("Remind me").selectOption({ label: "No reminder" });
  await sheet.getByLabel("Frequency").selectOption("weekly");
  await sheet.getByRole("spinbutton", { name: "Occurrences" }).fill("3");
  await sheet.getByText("3 dates").waitFor({ timeout: 5000 });
  assert.equal(await sheet.getByRole("button", { name: "Confirm series" }).isDisabled(), false);
  await sheet.getByRole("button", { name: "Confirm series" }).click();
  await sheet.waitFor({ state: "detached", timeout: 5000 });
  const occurrences = (await calendarOf()).filter((e) => e.seriesId === "digest-p1");
  assert.equal(occurrences.length, 3);
  assert.deepEqual(
    occurrences.map((e) => Date.parse(e.startAt) - Date.parse(occurrences[0].startAt)),
    [0, 7, 14].map((d) => d * 86400000),
  );
  assert.equal(occurrences[0].recurrence.frequency, "weekly");
  await page.getByRole("button", { name: "View event" }).waitFor({ timeout: 5000 });
});
