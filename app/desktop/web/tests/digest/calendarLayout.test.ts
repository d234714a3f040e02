import { describe, expect, it } from "vitest";
import {
  entryDays,
  layoutDayTimeline,
  monthCellEntries,
  monthGridDays,
  placementStyle,
  weekScrollTop,
} from "../../src/digest/calendarLayout";

const at = (h: number, m = 0, day = 10) => new Date(2026, 5, day, h, m).toISOString();
const DAY = new Date(2026, 5, 10);

describe("layoutDayTimeline", () => {
  it("gives three overlapping events three lanes and a later event a cluster of its own", () => {
    const placed = layoutDayTimeline(DAY, [
      { key: "c", startAt: at(9, 30), endAt: at(11) },
      { key: "a", startAt: at(9), endAt: at(10) },
      { key: "b", startAt: at(9), endAt: at(10, 30) },
      { key: "d", startAt: at(11), endAt: at(12) },
    ]);
    expect(placed.map((p) => [p.key, p.lane, p.lanes])).toEqual([
      ["a", 0, 3],
      ["b", 1, 3],
      ["c", 2, 3],
      ["d", 0, 1],
    ]);
    expect(placementStyle(placed[1])).toMatchObject({
      left: `calc(${100 / 3}% + 2px)`,
      width: `calc(${100 / 3}% - 4px)`,
    });
  });

  it("reuses a lane freed inside a cluster", () => {
    const placed = layoutDayTimeline(DAY, [
      { key: "long", startAt: at(9), endAt: at(12) },
      { key: "early", startAt: at(9), endAt: at(10) },
      { key: "late", startAt: at(10), endAt: at(11) },
    ]);
    expect(placed.map((p) => [p.key, p.lane, p.lanes])).toEqual([
      ["early", 0, 2],
      ["long", 1, 2],
      ["late", 0, 2],
    ]);
  });

  it.each([
    ["a 5-minute event is drawn 26 px high", { startAt: at(9), endAt: at(9, 5) }, 540, 540 + 1560 / 64, 26],
    ["an event without end lasts 30 minutes", { startAt: at(9) }, 540, 570, 32],
    ["an event past midnight ends the first day", { startAt: at(23), endAt: at(1, 0, 11) }, 1380, 1440, 64],
    ["an event from the day before starts at the top", { startAt: at(22, 0, 9), endAt: at(1) }, 0, 60, 64],
    ["an end before the start keeps the shortest height", { startAt: at(9), endAt: at(8) }, 540, 540 + 1560 / 64, 26],
  ])("%s", (_name, entry, start, end, height) => {
    const [p] = layoutDayTimeline(DAY, [{ key: "x", ...entry }]);
    expect([p.startMinute, p.endMinute]).toEqual([start, end]);
    expect(placementStyle(p).height).toBeCloseTo(height, 5);
  });

  it("leaves out all-day entries and entries without a valid start", () => {
    expect(
      layoutDayTimeline(DAY, [
        { key: "a", startAt: "2026-06-10", allDay: true },
        { key: "b", startAt: "soon" },
      ]),
    ).toEqual([]);
  });
});

describe("entry days", () => {
  it.each([
    [
      "an all-day event ending the next day",
      { startAt: "2026-06-10T00:00:00Z", endAt: "2026-06-11T00:00:00Z", allDay: true },
      ["2026-06-10"],
    ],
    [
      "a three-day all-day event",
      { startAt: "2026-06-10", endAt: "2026-06-13", allDay: true },
      ["2026-06-10", "2026-06-11", "2026-06-12"],
    ],
    ["an all-day event without end", { startAt: "2026-06-10", endAt: null, allDay: true }, ["2026-06-10"]],
    ["a timed event ending at midnight", { startAt: at(22), endAt: at(0, 0, 11) }, ["2026-06-10"]],
    ["a timed event past midnight", { startAt: at(22), endAt: at(0, 1, 11) }, ["2026-06-10", "2026-06-11"]],
  ])("%s", (_name, entry, days) => {
    expect(entryDays({ key: "x", ...entry })).toEqual(days);
  });
});

describe("month grid", () => {
  it.each([
    [3, 120, 3, 0],
    [4, 120, 2, 2],
    [0, 120, 0, 0],
    [1, 40, 0, 1],
    [6, 200, 6, 0],
    [7, 200, 5, 2],
  ])("%i entries in a %i px cell show %i with %i more", (count, height, shown, hidden) => {
    expect(monthCellEntries(count, height)).toEqual({ shown, hidden });
  });

  it("starts on the Sunday on or before the first and holds 42 days", () => {
    const days = monthGridDays(2026, 1);
    expect(days).toHaveLength(42);
    expect(days[0].getDay()).toBe(0);
    expect([days[0].getMonth(), days[0].getDate()]).toEqual([1, 1]);
    const march = monthGridDays(2026, 2);
    expect([march[0].getMonth(), march[0].getDate()]).toEqual([2, 1]);
    const may = monthGridDays(2026, 4);
    expect([may[0].getMonth(), may[0].getDate()]).toEqual([3, 26]);
  });

  it("scrolls the week to an hour before the first entry", () => {
    expect(weekScrollTop(0, 100)).toBe(0);
    expect(weekScrollTop(540, 100)).toBe(100 + 8 * 64 - 40);
    expect(weekScrollTop(30, 100)).toBe(60);
  });
});
