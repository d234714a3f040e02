// The calendar reader's two static scripts in a real browser worker, as the
// digest page runs them: the parser, then the adapter, then the handler.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, serveDist } from "./support.mjs";

let site;
let browser;
let page;
before(async () => {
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
});

// Parses in a worker made from the served scripts; answers {result} or {error}.
function parseInPage(text, from, to) {
  return page.evaluate(
    async ({ text, from, to }) => {
      const scripts = await Promise.all(["/digest/ical.js", "/digest/import.js"].map((p) => fetch(p).then((r) => r.text())));
      const handler = `self.onmessage = (m) => { try { self.postMessage({ result: self.DigestICS.parse(m.data.text, m.data.from, m.data.to) }); } catch (e) { self.postMessage({ error: e.message }); } };`;
      const url = URL.createObjectURL(new Blob([...scripts.map((s) => s + "\n;"), handler], { type: "text/javascript" }));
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

const calendar = (...events) => ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//t//EN", ...events, "END:VCALENDAR", ""].join("\r\n");

test("the served parser and adapter expand a weekly series and keep its warnings in a worker", async () => {
  const text = calendar(
    ["BEGIN:VEVENT", "UID:w", "SUMMARY:Weekly", "DTSTART:20260420T090000Z", "DTEND:20260420T100000Z", "RRULE:FREQ=WEEKLY;COUNT=10", "END:VEVENT"].join("\r\n"),
    ["BEGIN:VEVENT", "UID:h", "SUMMARY:Hourly", "DTSTART:20260504T090000Z", "RRULE:FREQ=HOURLY", "END:VEVENT"].join("\r\n"),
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
