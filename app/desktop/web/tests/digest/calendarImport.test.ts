import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { CloudAuthError } from "../../src/cloud/request";
import {
  fetchCalendarLink,
  importCalendarEvents,
  normalisedCalendarLink,
  toCloudEvent,
  type AdapterEvent,
} from "../../src/digest/calendarImport";
import type { CloudCalendarEvent } from "../../src/digest/types";

const adapterEvent = (over: Partial<AdapterEvent> = {}): AdapterEvent => ({
  id: "ics:day",
  uid: "day",
  title: "Holiday",
  description: "",
  location: "",
  allDay: true,
  date: "2026-05-01",
  endDate: "2026-05-02",
  time: "",
  endTime: "",
  endDateExclusive: "2026-05-02",
  startAt: "2026-04-30T22:00:00.000Z",
  endAt: "2026-05-01T22:00:00.000Z",
  recurring: false,
  ...over,
});

const event = (id: string, over: Partial<CloudCalendarEvent> = {}): CloudCalendarEvent => ({
  id,
  title: id,
  startAt: "2026-05-01T09:00:00Z",
  endAt: null,
  allDay: false,
  description: "",
  sourceIds: [],
  externalUid: `ics:${id}`,
  reminderAt: null,
  revision: 0,
  ...over,
});

describe("toCloudEvent", () => {
  it("turns an all-day day into UTC midnights with the hashed id", async () => {
    expect(await toCloudEvent(adapterEvent())).toEqual({
      id: `ics-${createHash("sha256").update("ics:day").digest("hex")}`,
      title: "Holiday",
      startAt: "2026-05-01T00:00:00Z",
      endAt: "2026-05-02T00:00:00Z",
      allDay: true,
      description: "",
      sourceIds: [],
      externalUid: "ics:day",
      reminderAt: null,
      revision: 0,
    });
  });

  it("keeps timed instants and sends an end equal to the start as null", async () => {
    const timed = adapterEvent({
      allDay: false,
      startAt: "2026-05-01T09:00:00.000Z",
      endAt: "2026-05-01T09:00:00.000Z",
      endDateExclusive: null,
    });
    expect(await toCloudEvent(timed)).toMatchObject({
      startAt: "2026-05-01T09:00:00.000Z",
      endAt: null,
      allDay: false,
    });
  });
});

describe("importCalendarEvents", () => {
  it("counts known ids, known uids and repeats within the batch as duplicates", async () => {
    const saved: string[] = [];
    const report = await importCalendarEvents(
      [event("a"), event("b"), event("c", { externalUid: "ics:known" }), event("d"), event("d")],
      [event("a", { externalUid: null }), event("x", { externalUid: "ics:known" })],
      async (e) => void saved.push(e.id),
    );
    expect(report).toEqual({ imported: 2, duplicates: 3, skipped: [] });
    expect(saved).toEqual(["b", "d"]);
    const again = await importCalendarEvents([event("b"), event("d")], [event("b"), event("d")], async () => {});
    expect(again).toEqual({ imported: 0, duplicates: 2, skipped: [] });
  });

  it("skips invalid dates and events the cloud refuses with 400 or 422, and stops on anything else", async () => {
    let calls = 0;
    const save = async (e: CloudCalendarEvent) => {
      calls++;
      if (e.id === "refused") throw new CloudAuthError("Title too long.", "unknown", 422);
      if (e.id === "bad-request") throw new CloudAuthError("", "unknown", 400);
      if (e.id === "down") throw new CloudAuthError("Server unavailable.", "server_error", 503);
    };
    const run = importCalendarEvents(
      [
        event("ok"),
        event("nodate", { startAt: "never", title: "" }),
        event("backwards", { endAt: "2026-05-01T08:00:00Z" }),
        event("refused"),
        event("bad-request"),
        event("down", { title: "Dinner" }),
        event("after"),
      ],
      [],
      save,
    );
    await expect(run).rejects.toThrow(
      "Imported 1 events before stopping at “Dinner”. Server unavailable. Retry to continue; saved events will not be duplicated.",
    );
    expect(calls).toBe(4);
    const report = await importCalendarEvents(
      [event("nodate", { startAt: "never", title: "" }), event("refused"), event("bad-request")],
      [],
      save,
    );
    expect(report.skipped).toEqual([
      { title: "Untitled event", reason: "Start date is missing or invalid." },
      { title: "refused", reason: "Title too long." },
      { title: "bad-request", reason: "Could not save this event." },
    ]);
  });
});

describe("calendar links", () => {
  it.each([
    ["webcal://cal.example.test/a.ics", "https://cal.example.test/a.ics"],
    ["  WEBCAL://cal.example.test/a.ics ", "https://cal.example.test/a.ics"],
    ["https://cal.example.test/a.ics?x=1", "https://cal.example.test/a.ics?x=1"],
  ])("normalises %s", (link, url) => {
    expect(normalisedCalendarLink(link)).toBe(url);
  });

  it.each([
    "http://cal.example.test/a.ics",
    "https://me:pw@cal.example.test/a.ics",
    "https://me@cal.example.test/a.ics",
    "ftp://x",
    "not a link",
  ])("refuses %s before any request", async (link) => {
    let asked = false;
    const fetcher = (async () => {
      asked = true;
      return new Response("");
    }) as typeof fetch;
    await expect(fetchCalendarLink(link, fetcher)).rejects.toThrow(
      "Use an HTTPS calendar link without embedded login credentials.",
    );
    expect(asked).toBe(false);
  });

  it.each([
    [
      "an error status",
      () => new Response("no", { status: 404 }),
      "Could not fetch this calendar. Download its ICS file instead.",
    ],
    ["more than 1 MB", () => new Response(new Uint8Array(1000001)), "Choose a calendar smaller than 1 MB."],
    ["bytes that are not UTF-8", () => new Response(new Uint8Array([0xff, 0xfe, 0x41])), ""],
  ])("outside the desktop refuses %s", async (_name, reply, message) => {
    const failure = await fetchCalendarLink("https://cal.example.test/a.ics", (async () =>
      reply()) as typeof fetch).catch((e) => e);
    expect(failure).toBeInstanceOf(Error);
    if (message) expect(failure.message).toBe(message);
  });

  it("outside the desktop reads a calendar of exactly 1 MB", async () => {
    const text = "A".repeat(1000000);
    expect(
      await fetchCalendarLink("https://cal.example.test/a.ics", (async () => new Response(text)) as typeof fetch),
    ).toHaveLength(1000000);
  });
});
