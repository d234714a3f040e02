// Render figures of the digest calendar (not run by CI): the month grid with
// 300 entries and the week grid with 60, in chromium against the fake cloud.
// Run under the port lock: TAMSU_WEB_DIST=<e2e dist> node bench/calendar.bench.mjs
import { createFakeCloud } from "../fakes/fake-cloud.mjs";
import { desktopAnswers, launch, openPage, serveDist } from "../browser/support.mjs";

const cloud = createFakeCloud();
await cloud.listen(17081);
const site = await serveDist();
const browser = await launch();
const { page } = await openPage(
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
    desktop_digest_calendar_access: "denied",
    desktop_digest_calendar_observe: null,
    desktop_digest_reminders: "granted",
  }),
);
await page.getByRole("tab", { name: "Sign up" }).click();
await page.getByLabel("Email").fill("bench@example.test");
await page.getByLabel("Password", { exact: true }).fill("long enough");
await page.getByLabel("Confirm Password").fill("long enough");
await page.getByRole("button", { name: "Create account" }).click();
await page.locator(".app-workspace-host:not([hidden])").waitFor({ timeout: 10000 });
const now = new Date();
const event = (i, day, hour) => ({
  id: `b${i}`,
  title: `Entry ${i}`,
  startAt: new Date(now.getFullYear(), now.getMonth(), day, hour).toISOString(),
  endAt: new Date(now.getFullYear(), now.getMonth(), day, hour + 1).toISOString(),
  allDay: false,
  description: "",
  sourceIds: [],
  revision: 1,
  reminderAt: null,
});
const week = now.getDate() - now.getDay();
const events = [
  ...Array.from({ length: 240 }, (_, i) => event(i, 1 + (i % 28), 8 + (i % 9))),
  ...Array.from({ length: 60 }, (_, i) => event(1000 + i, week + (i % 7), 7 + (i % 12))),
];
await fetch("http://127.0.0.1:17081/__fake/digest", {
  method: "POST",
  headers: { "content-type": "application/json" },
  body: JSON.stringify({
    email: "bench@example.test",
    digest: { snapshot: { claims: [], suggestions: [], calendarCandidates: [] } },
    events,
  }),
});
await page.getByRole("button", { name: "Digest", exact: true }).click();
await page.getByRole("button", { name: "Calendar", exact: true }).click();
await page.locator(".digest-month-grid").waitFor();
await page.waitForTimeout(6000);
const measure = (selector) =>
  page.evaluate(
    ({ selector }) =>
      new Promise((resolve) => {
        const started = performance.now();
        document.querySelector(selector).click();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - started), 0));
      }),
    { selector },
  );
// Twenty of each: on a loaded machine single frames vary threefold.
const ROUNDS = 20;
const month = [];
for (let i = 0; i < ROUNDS; i += 1)
  month.push(await measure(`.digest-calendar-head button:nth-of-type(${i % 2 ? 1 : 3})`));
await page.locator(".digest-day.today .digest-day-number").click();
await page.locator(".digest-week-grid").waitFor();
const weekTimes = [];
for (let i = 0; i < ROUNDS; i += 1)
  weekTimes.push(await measure(`.digest-week-heads button:nth-of-type(${1 + (i % 7)})`));
const summary = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  return `median ${sorted[sorted.length >> 1].toFixed(1)} ms (min ${sorted[0].toFixed(1)}, max ${sorted[sorted.length - 1].toFixed(1)})`;
};
console.log("month grid (300 entries in view):", summary(month));
console.log("week grid (60 entries):", summary(weekTimes));
await browser.close();
await site.close();
await cloud.close();
