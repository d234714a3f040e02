import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import ICAL from "ical.js";
import { describe, expect, it } from "vitest";

// The adapter runs as the worker runs it: a classic script after the parser,
// with the parser as the global ICAL.
const adapterText = readFileSync(resolve(__dirname, "../../public/digest/import.js"), "utf8");
const scope: { ICAL: unknown; DigestICS?: { parse(text: string, from: string, to: string): AdapterResult } } = { ICAL };
new Function("self", adapterText)(scope);
const adapter = scope.DigestICS!;

interface AdapterEvent {
  id: string;
  title: string;
  allDay: boolean;
  date: string;
  endDate: string;
  time: string;
  endDateExclusive: string | null;
  startAt: string;
  endAt: string;
  sourceTimezone: string;
  recurring: boolean;
}
interface AdapterResult {
  events: AdapterEvent[];
  warnings: string[];
}

function calendar(...events: string[]) {
  return ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//test//EN", ...events, "END:VCALENDAR", ""].join("\r\n");
}

function vevent(lines: string[]) {
  return ["BEGIN:VEVENT", ...lines, "END:VEVENT"].join("\r\n");
}

const BERLIN = [
  "BEGIN:VTIMEZONE",
  "TZID:Europe/Berlin",
  "BEGIN:STANDARD",
  "DTSTART:19701025T030000",
  "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU",
  "TZOFFSETFROM:+0200",
  "TZOFFSETTO:+0100",
  "END:STANDARD",
  "BEGIN:DAYLIGHT",
  "DTSTART:19700329T020000",
  "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
  "TZOFFSETFROM:+0100",
  "TZOFFSETTO:+0200",
  "END:DAYLIGHT",
  "END:VTIMEZONE",
].join("\r\n");

const single = (
  uid: string,
  start = "DTSTART:20260510T090000Z",
  end = "DTEND:20260510T100000Z",
  extra: string[] = [],
) => vevent([`UID:${uid}`, `SUMMARY:${uid} title`, start, end, ...extra]);

const parse = (text: string, from = "2026-05-01", to = "2026-06-01") => adapter.parse(text, from, to);

describe("calendar file adapter limits", () => {
  const padded = (filler: string, total: number) => {
    const body = calendar(single("a"));
    return body.replace(
      "PRODID:-//test//EN",
      `PRODID:-//test//EN\r\nX-PAD:${filler.padEnd(total - body.length - 8, "x")}`,
    );
  };
  it.each([
    ["exactly 1,000,000 ASCII characters pass", padded("", 1000000), null],
    [
      "1,000,000 characters with one é are larger than 1 MB",
      padded("é", 1000000),
      "Use an ICS file smaller than 1 MB.",
    ],
    ["1,000,001 characters are refused", padded("", 1000001), "Use an ICS file smaller than 1 MB."],
  ])("%s", (_name, text, error) => {
    expect(text.length).toBe(Number(_name.startsWith("1,000,001") ? 1000001 : 1000000));
    if (error) expect(() => parse(text)).toThrow(error);
    else expect(parse(text).events).toHaveLength(1);
  });

  it.each([
    ["2026-01-01", "2027-01-02", true],
    ["2026-01-01", "2027-01-03", false],
    ["2026-01-01", "2026-01-01", false],
    ["2026-01-02", "2026-01-01", false],
    ["2026-1-01", "2026-02-01", false],
    ["", "2026-02-01", false],
  ])("a range from %s before %s is accepted: %s", (from, to, ok) => {
    const run = () =>
      adapter.parse(calendar(single("a", "DTSTART:20260110T090000Z", "DTEND:20260110T100000Z")), from, to);
    if (ok) expect(run().events).toHaveLength(1);
    else expect(run).toThrow("Choose an import range of up to one year.");
  });

  it.each([
    ["a webcal link", " webcal://example.test/cal.ics", "This is a calendar link."],
    ["an https link", "HTTPS://example.test/cal.ics", "This is a calendar link."],
    ["garbage", "hello there", "This is not valid ICS content."],
    ["a calendar without its end", calendar(single("a")).replace(/END:VCALENDAR\s*$/, ""), "not valid ICS content"],
    ["a bare event", single("a"), "Paste a complete VCALENDAR file."],
    ["a calendar without events", calendar(), "No calendar events were found."],
    [
      "501 definitions",
      calendar(...Array.from({ length: 501 }, (_, i) => single(`e${i}`))),
      "This file has more than 500 event definitions. Export a smaller date range.",
    ],
  ])("refuses %s", (_name, text, error) => {
    expect(() => parse(text)).toThrow(error);
  });

  it("accepts a leading byte-order mark and 500 definitions", () => {
    const text = `\ufeff${calendar(...Array.from({ length: 500 }, (_, i) => single(`e${i}`)))}`;
    expect(parse(text).events).toHaveLength(500);
  });

  it("stops the whole file at the recurrence scan limit and at 1,001 occurrences", () => {
    const daily = (uid: string) => vevent([`UID:${uid}`, "DTSTART:20260101T090000Z", "RRULE:FREQ=DAILY"]);
    expect(() => adapter.parse(calendar(daily("a"), daily("b"), daily("c")), "2026-01-01", "2027-01-01")).toThrow(
      "More than 1,000 occurrences. Choose a shorter import range.",
    );
    const dailyOld = (uid: string) => vevent([`UID:${uid}`, "DTSTART:19900101T090000Z", "RRULE:FREQ=DAILY"]);
    expect(() => adapter.parse(calendar(dailyOld("a")), "2026-01-01", "2026-01-05")).toThrow(
      "Recurrence scan limit reached; choose a smaller export.",
    );
  });
});

describe("calendar file adapter events", () => {
  it("keeps the rest of the file when one event names a zone without definition", () => {
    const result = parse(
      calendar(
        single("good"),
        single("zoned", "DTSTART;TZID=Mars/Olympus:20260510T090000", "DTEND;TZID=Mars/Olympus:20260510T100000"),
      ),
    );
    expect(result.events.map((e) => e.title)).toEqual(["good title"]);
    expect(result.warnings).toEqual([
      "zoned title: Timezone Mars/Olympus has no VTIMEZONE definition. Export with timezone definitions or UTC dates.",
    ]);
  });

  it("reads a time in a defined zone as that zone's instant", () => {
    const result = parse(
      calendar(
        BERLIN,
        single("b", "DTSTART;TZID=Europe/Berlin:20260510T090000", "DTEND;TZID=Europe/Berlin:20260510T100000"),
      ),
    );
    expect(result.events[0]).toMatchObject({ startAt: "2026-05-10T07:00:00.000Z", sourceTimezone: "Europe/Berlin" });
  });

  it("reads a floating time in the device's zone", () => {
    const [event] = parse(calendar(single("f", "DTSTART:20260510T090000", "DTEND:20260510T093000"))).events;
    expect(event.startAt).toBe(new Date(2026, 4, 10, 9, 0).toISOString());
    expect(event).toMatchObject({ date: "2026-05-10", time: "09:00", allDay: false, endDateExclusive: null });
  });

  it("gives an all-day event its dates as written and an exclusive end", () => {
    const [event] = parse(calendar(single("d", "DTSTART;VALUE=DATE:20260501", "DTEND;VALUE=DATE:20260502"))).events;
    expect(event).toMatchObject({
      id: "ics:d",
      allDay: true,
      date: "2026-05-01",
      endDate: "2026-05-02",
      endDateExclusive: "2026-05-02",
      time: "",
      startAt: new Date(2026, 4, 1).toISOString(),
    });
  });

  it.each(["HOURLY", "MINUTELY", "SECONDLY"])("skips FREQ=%s with the frequency warning", (freq) => {
    const result = parse(
      calendar(
        vevent(["UID:r", "SUMMARY:Standup", "DTSTART:20260510T090000Z", `RRULE:FREQ=${freq};COUNT=3`]),
        single("ok"),
      ),
    );
    expect(result.events.map((e) => e.id)).toEqual(["ics:ok"]);
    expect(result.warnings).toEqual(["Standup: Use daily, weekly, monthly or yearly recurrence."]);
  });

  it.each([
    ["an impossible date", "DTSTART:20260230T090000Z", "Invalid calendar date."],
    ["an impossible time", "DTSTART:20260510T246000Z", "Invalid calendar time."],
  ])("skips %s with a warning", (_name, start, warning) => {
    const result = parse(calendar(single("bad", start, "DTEND:20260510T100000Z"), single("ok")));
    expect(result.events.map((e) => e.id)).toEqual(["ics:ok"]);
    expect(result.warnings).toEqual([`bad title: ${warning}`]);
  });

  it("warns for missing identity, a cancelled event, an orphan exception, alarms and out-of-range occurrences", () => {
    const result = parse(
      calendar(
        vevent(["SUMMARY:No id", "DTSTART:20260510T090000Z"]),
        single("gone", undefined, undefined, ["STATUS:CANCELLED"]),
        vevent(["UID:orphan", "RECURRENCE-ID:20260512T090000Z", "DTSTART:20260512T100000Z"]),
        single("alarm", undefined, undefined, ["BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT10M", "END:VALARM"]),
        single("later", "DTSTART:20260710T090000Z", "DTEND:20260710T100000Z"),
      ),
    );
    expect(result.events.map((e) => e.id)).toEqual(["ics:alarm"]);
    expect(result.warnings).toEqual([
      "No id: A valid UID is required to prevent duplicate imports.",
      "gone title: cancelled event skipped; existing imports are not automatically removed.",
      "A recurrence exception without its parent event was skipped.",
      "Occurrences outside the selected date range were not imported.",
      "ICS alarms are not activated automatically. Set reminders after import.",
    ]);
  });

  it("finds a weekly occurrence moved into the range from beyond it and stops the day after its recurrence day", () => {
    const result = adapter.parse(
      calendar(
        vevent(["UID:w", "SUMMARY:Weekly", "DTSTART:20260504T090000Z", "DTEND:20260504T100000Z", "RRULE:FREQ=WEEKLY"]),
        vevent([
          "UID:w",
          "SUMMARY:Moved in",
          "RECURRENCE-ID:20260608T090000Z",
          "DTSTART:20260515T090000Z",
          "DTEND:20260515T100000Z",
        ]),
        vevent(["UID:w", "RECURRENCE-ID:20260511T090000Z", "STATUS:CANCELLED", "DTSTART:20260511T090000Z"]),
      ),
      "2026-05-01",
      "2026-05-25",
    );
    expect(result.events.map((e) => [e.title, e.startAt.slice(0, 10)])).toEqual([
      ["Weekly", "2026-05-04"],
      ["Moved in", "2026-05-15"],
      ["Weekly", "2026-05-18"],
    ]);
    expect(result.events[1].id).toBe("ics:w:2026-06-08T09%3A00%3A00Z");
    expect(result.events.every((e) => e.recurring)).toBe(true);
    expect(result.warnings).toEqual(["Occurrences outside the selected date range were not imported."]);
  });

  it("imports a timed event that started before the range and ends inside it", () => {
    const result = parse(
      calendar(single("x", "DTSTART:20260430T220000Z", "DTEND:20260502T010000Z")),
      "2026-05-01",
      "2026-05-05",
    );
    expect(result.events).toHaveLength(1);
  });

  it("refuses an end before the start for that event only", () => {
    const result = parse(calendar(single("back", "DTSTART:20260510T100000Z", "DTEND:20260510T090000Z"), single("ok")));
    expect(result.warnings).toEqual(["back title: End precedes start."]);
    expect(result.events).toHaveLength(1);
  });
});
