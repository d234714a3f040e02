import { describe, expect, it } from "vitest";
import {
  chooseFrequency,
  eventToSave,
  initialForm,
  plainDescription,
  reviewProposal,
  withStart,
} from "../../src/digest/eventEditor";
import type { CalendarCandidate, CloudCalendarEvent } from "../../src/digest/types";

const event = (over: Partial<CloudCalendarEvent> = {}): CloudCalendarEvent => ({
  id: "e1",
  title: "Standup",
  startAt: "2026-05-04T09:00:00.000Z",
  endAt: "2026-05-04T09:30:00.000Z",
  allDay: false,
  description: "",
  sourceIds: ["s1"],
  revision: 3,
  reminderAt: "2026-05-04T08:50:00.000Z",
  ...over,
});
const candidate = (over: Partial<CalendarCandidate>): CalendarCandidate => ({
  id: "c1",
  title: "Standup moved",
  text: "Moved to ten",
  sourceIds: ["s2"],
  ...over,
});

describe("reviewProposal", () => {
  it("follows each kind of proposal", () => {
    const events = [
      event(),
      event({ id: "o2", seriesId: "ser", startAt: "2026-05-11T09:00:00.000Z" }),
      event({ id: "o1", seriesId: "ser", startAt: "2026-05-04T09:00:00.000Z" }),
    ];
    const update = reviewProposal(
      candidate({
        calendarAction: "update",
        existingEventId: "e1",
        existingEventRevision: 3,
        startAt: "2026-05-04T10:00:00.000Z",
      }),
      events,
      [],
      "Europe/Lisbon",
    );
    expect(update.event).toMatchObject({
      id: "e1",
      title: "Standup moved",
      startAt: "2026-05-04T10:00:00.000Z",
      endAt: "2026-05-04T10:30:00.000Z",
      reminderAt: "2026-05-04T09:50:00.000Z",
      sourceIds: ["s1", "s2"],
    });
    expect(update.changed?.title).toBe("Standup");

    const cancel = reviewProposal(
      candidate({ calendarAction: "delete", calendarScope: "series", existingSeriesId: "ser" }),
      events,
      [],
      null,
    );
    expect([cancel.event.id, cancel.series.map((e) => e.id)]).toEqual(["o1", ["o1", "o2"]]);

    const add = reviewProposal(
      candidate({
        startAt: "2026-05-06T12:00:00.000Z",
        recurrence: { frequency: "weekly", interval: 1, weekdays: [], timezone: "America/New_York" },
      }),
      events,
      [{ id: "s2", text: "see https://example.org/agenda" } as never],
      "Europe/Lisbon",
    );
    expect(add.event).toMatchObject({
      id: "digest-c1",
      revision: 0,
      description: "Moved to ten",
      timezone: "America/New_York",
      links: [{ url: "https://example.org/agenda" }],
    });
    const already = reviewProposal(candidate({}), [...events, event({ id: "digest-c1", revision: 1 })], [], null);
    expect(already.event.revision).toBe(1);
  });

  it.each([
    [
      "an update of an event edited meanwhile",
      candidate({ calendarAction: "update", existingEventId: "e1", existingEventRevision: 2 }),
      "This event changed. Refresh and review the latest suggestion.",
    ],
    [
      "a cancellation of a removed event",
      candidate({ calendarAction: "delete", existingEventId: "gone", existingEventRevision: 1 }),
      "This event changed. Refresh and review the latest suggestion.",
    ],
    [
      "a series cancellation without occurrences",
      candidate({ calendarAction: "delete", calendarScope: "series", existingSeriesId: "none" }),
      "This series changed. Refresh before reviewing its cancellation.",
    ],
  ])("refuses %s", (_, c, message) => {
    expect(() => reviewProposal(c, [event()], [], null)).toThrow(message);
  });
});

describe("the event editor's form", () => {
  const now = Date.parse("2026-05-01T00:00:00Z");

  it("starts from the event's own duration and reminder and keeps the duration when the start moves", () => {
    const form = initialForm(event());
    expect(form.reminder).toBe(10);
    const moved = withStart(form, "2026-05-05T07:15");
    expect(Date.parse(new Date(moved.end).toISOString()) - Date.parse(new Date(moved.start).toISOString())).toBe(
      30 * 60_000,
    );
    expect(initialForm(event({ revision: 0, reminderAt: null, endAt: null })).reminder).toBe(10);
    expect(initialForm(event({ allDay: true, startAt: "2026-05-04", endAt: null })).end).toBe("2026-05-05");
    expect(
      initialForm(event({ recurrence: { frequency: "yearly", interval: 1, weekdays: [], timezone: "UTC" } })).recurrence
        ?.count,
    ).toBe(5);
  });

  it("builds what it saves, with the loaded instant for an untouched field", () => {
    const loaded = initialForm(event());
    const saved = eventToSave(event(), loaded, loaded, now, false);
    expect(saved).toMatchObject({
      startAt: "2026-05-04T09:00:00.000Z",
      endAt: "2026-05-04T09:30:00.000Z",
      reminderAt: "2026-05-04T08:50:00.000Z",
      confirmSingleOccurrence: false,
    });
    const fresh = event({ revision: 0, id: "digest-c1" });
    const weekly = chooseFrequency(initialForm(fresh), "weekly", null, "Europe/Berlin");
    const series = eventToSave(fresh, initialForm(fresh), weekly, now, true);
    expect(series.recurrence).toEqual({
      frequency: "weekly",
      interval: 1,
      weekdays: [],
      timezone: "Europe/Berlin",
      count: 12,
      until: null,
    });
    expect([series.timezone, series.confirmSingleOccurrence]).toEqual(["Europe/Berlin", false]);
    expect(eventToSave(fresh, initialForm(fresh), initialForm(fresh), now, true).confirmSingleOccurrence).toBe(true);
    const allDay = { ...loaded, allDay: true, start: "2026-05-07", end: "", reminder: null };
    expect(eventToSave(event(), loaded, allDay, now, false)).toMatchObject({
      startAt: "2026-05-07T00:00:00.000Z",
      endAt: null,
      reminderAt: null,
      allDay: true,
    });
  });

  it.each([
    ["no start", { start: "" }, "Choose the start date and time."],
    ["an end before the start", { end: "2026-05-04T08:00" }, "End must follow start."],
    [
      "a reminder in the past",
      { start: "2026-04-30T09:00", end: "", reminder: 15 },
      "That reminder time has passed. Choose No reminder or a later date.",
    ],
  ])("refuses %s", (_, change, message) => {
    const loaded = initialForm(event());
    expect(() => eventToSave(event(), loaded, { ...loaded, ...change }, now, false)).toThrow(message);
  });

  it("reads a description's markup as plain text", () => {
    expect(
      plainDescription(
        "<p>Agenda&nbsp;&amp; notes</p><ul><li>One</li><li>Two &lt;b&gt;</li></ul><br><br><br><div>End </div>",
      ),
    ).toBe("Agenda & notes\n• One\n• Two <b>\n\nEnd");
    expect(plainDescription("  plain 1 < 2  ")).toBe("plain 1 < 2");
  });
});
