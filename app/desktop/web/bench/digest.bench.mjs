// Figures of the digest (not run by CI): a 1 MB calendar file of 500 weekly
// definitions over one year through the served reader scripts in a chromium
// worker. Run: TAMSU_WEB_DIST=<dist> node bench/digest.bench.mjs
import { launch, serveDist } from "../browser/support.mjs";

const pad = (n) => String(n).padStart(2, "0");
function bigCalendar() {
  const events = [];
  for (let i = 0; i < 500; i += 1) {
    const day = 1 + (i % 28);
    events.push(
      [
        "BEGIN:VEVENT",
        `UID:bench-${i}@tamsu`,
        `SUMMARY:Weekly meeting ${i}`,
        `DTSTART:202601${pad(day)}T${pad(8 + (i % 10))}0000Z`,
        `DTEND:202601${pad(day)}T${pad(9 + (i % 10))}0000Z`,
        "RRULE:FREQ=WEEKLY;COUNT=2",
        `DESCRIPTION:${"x".repeat(1700)}`,
        "END:VEVENT",
      ].join("\r\n"),
    );
  }
  return ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//bench//EN", ...events, "END:VCALENDAR", ""].join("\r\n");
}

const site = await serveDist();
const browser = await launch();
const page = await browser.newPage();
await page.goto(site.url);
const text = bigCalendar();
const times = [];
for (let run = 0; run < 4; run += 1) {
  times.push(
    await page.evaluate(
      async ({ text }) => {
        const scripts = await Promise.all(
          ["/digest/ical.js", "/digest/import.js"].map((p) => fetch(p).then((r) => r.text())),
        );
        const handler = `self.onmessage = (m) => { try { self.postMessage({ result: self.DigestICS.parse(m.data.text, m.data.from, m.data.to) }); } catch (e) { self.postMessage({ error: e.message }); } };`;
        const url = URL.createObjectURL(
          new Blob([...scripts.map((s) => `${s}\n;`), handler], { type: "text/javascript" }),
        );
        const started = performance.now();
        const worker = new Worker(url);
        const answer = await new Promise((resolve) => {
          worker.onmessage = (m) => resolve(m.data);
          worker.postMessage({ text, from: "2026-01-01", to: "2027-01-01" });
        });
        worker.terminate();
        return { ms: performance.now() - started, events: answer.result?.events.length, error: answer.error };
      },
      { text },
    ),
  );
}
console.log(
  `ICS ${(text.length / 1e6).toFixed(2)} MB, 500 definitions:`,
  times.map((t) => `${t.ms.toFixed(0)} ms (${t.events ?? t.error} occurrences)`).join(", "),
);
await browser.close();
await site.close();
