import { describe, expect, it } from "vitest";
import {
  calendarEntries,
  candidateActionLabel,
  candidateApplies,
  candidateStateLabel,
  clampSidebarWidth,
  digestPageStatus,
  digestStatusLine,
  evidenceGroups,
  evidenceLabel,
  relatedLinks,
  syncStatusLine,
} from "../../src/digest/pageModel";
import type { CalendarSyncState } from "../../src/digest/calendarSync";
import type { CalendarCandidate, CloudCalendarEvent, DigestDocument } from "../../src/digest/types";

const doc = (over: Partial<DigestDocument> = {}): DigestDocument => ({ accountId: "a", ...over });
const snapshot = { claims: [], suggestions: [], calendarCandidates: [] };

describe("digest page status", () => {
  it.each([
    [null, null, "loading"],
    [null, "Could not refresh your digest. Retrying…", "unreachable"],
    [doc({ status: "updating", errorCode: "missing_provider_auth" }), null, "preparing"],
    [doc({ status: "loading" }), null, "preparing"],
    [doc({ errorCode: "missing_provider_auth" }), null, "needsProvider"],
    [doc({ errorCode: "provider_auth_rejected" }), null, "providerRejected"],
    [doc({ errorCode: "provider_unavailable", status: "error" }), null, "providerUnavailable"],
    [doc({ status: "error", errorCode: "boom" }), null, "failed"],
    [doc({ status: "ready" }), "Could not refresh your digest. Retrying…", "ready"],
    [doc({ snapshot, status: "updating", errorCode: "missing_provider_auth" }), null, "ready"],
  ] as const)("%j with error %j is %s", (digest, error, status) => {
    expect(digestPageStatus(digest, error)).toBe(status);
  });

  it.each([
    [doc({ snapshot }), false, "Up to date", null],
    [doc({ snapshot, status: "updating" }), false, "Up to date · Updating…", null],
    [doc({ snapshot, errorCode: "provider_unavailable" }), false, "Up to date · Provider unavailable", "refresh"],
    [doc({ snapshot, errorCode: "quota" }), false, "Up to date · Last update failed", "refresh"],
    [doc({ snapshot, errorCode: "missing_provider_auth" }), false, "Up to date · Connect a model provider", "settings"],
    [doc({ snapshot, errorCode: "quota" }), true, "Saving changes…", null],
  ])("a ready line of %j (saving %s) reads %s", (digest, saving, text, action) => {
    expect(digestStatusLine("ready", digest, saving)).toMatchObject({ text, action });
  });
});

const saved = (id: string, over: Partial<CloudCalendarEvent> = {}): CloudCalendarEvent => ({
  id,
  title: id,
  startAt: "2026-06-12T09:00:00Z",
  endAt: null,
  allDay: false,
  description: "",
  sourceIds: [],
  revision: 2,
  reminderAt: null,
  ...over,
});
const proposal = (over: Partial<CalendarCandidate>): CalendarCandidate => ({
  id: "p",
  title: "Lunch",
  text: "",
  sourceIds: [],
  ...over,
});

describe("calendar proposals", () => {
  it.each([
    [
      "a cancellation of a removed event",
      proposal({ calendarAction: "delete", existingEventId: "gone" }),
      [saved("e")],
      false,
      "Cancellation to review",
      "Review cancellation",
    ],
    [
      "a cancellation of a never-saved event",
      proposal({ calendarAction: "delete", existingEventId: "e" }),
      [saved("e", { revision: 0 })],
      false,
      "Cancellation to review",
      "Review cancellation",
    ],
    [
      "a cancellation of a saved event",
      proposal({ calendarAction: "delete", existingEventId: "e" }),
      [saved("e")],
      true,
      "Cancellation to review",
      "Review cancellation",
    ],
    [
      "a series cancellation with one occurrence left",
      proposal({ calendarAction: "delete", calendarScope: "series", existingSeriesId: "s" }),
      [saved("o1", { seriesId: "s" })],
      true,
      "Cancellation to review",
      "Review cancellation",
    ],
    ["an add already in the calendar", proposal({}), [saved("digest-p")], true, "Scheduled", "View event"],
    [
      "an add as a series already in the calendar",
      proposal({}),
      [saved("o1", { seriesId: "digest-p" })],
      true,
      "Scheduled",
      "View event",
    ],
    ["a new add", proposal({}), [], true, "To review", "Review & add"],
    [
      "an update",
      proposal({ calendarAction: "update", existingEventId: "e" }),
      [saved("e")],
      true,
      "To review",
      "Review change",
    ],
  ])("%s", (_name, candidate, events, applies, state, action) => {
    expect(candidateApplies(candidate, events)).toBe(applies);
    expect(candidateStateLabel(candidate, events)).toBe(state);
    expect(candidateActionLabel(candidate, events)).toBe(action);
  });
});

describe("evidence and links", () => {
  const sources = [
    {
      id: "s1",
      sessionId: "c1",
      sessionTitle: "Team",
      text: "Join https://acme.zoom.us/j/123?pwd=x and https://acme.zoom.us/j/123?pwd=x",
    },
    {
      id: "s2",
      sessionId: "c2",
      sessionTitle: "Family",
      text: "calendar https://zoom.us/events/feed.ics, docs https://www.example.com/a/b",
    },
    {
      id: "s3",
      sessionId: "c1",
      sessionTitle: "Team",
      text: "https://user:pw@example.com/secret http://example.org/abcdefghijklmnopqrstuvwxyz0123",
    },
  ];

  it("groups sources by conversation in the order of the ids", () => {
    const groups = evidenceGroups(["s2", "s1", "missing", "s3"], sources);
    expect(groups.map(evidenceLabel)).toEqual(["↗ Family", "↗ Team · 2 messages"]);
  });

  it("labels Zoom meetings, drops repeats and credentials, and shortens the rest", () => {
    expect(relatedLinks({ sourceIds: ["s1", "s2", "s3"] }, sources, true)).toEqual([
      { url: "https://acme.zoom.us/j/123?pwd=x", label: "Open Zoom", text: "acme.zoom.us" },
      { url: "https://zoom.us/events/feed.ics", label: "Open link", text: "zoom.us/events/feed.ics" },
      { url: "https://www.example.com/a/b", label: "Open link", text: "example.com/a/b" },
      { url: "http://example.org/abcdefghijklmnopqrstuvwxyz0123", label: "Open link", text: "example.org" },
    ]);
  });

  it("prefers an event's own links, then its sources, then its description", () => {
    expect(
      relatedLinks({ links: [{ url: "https://a.test/x" }], sourceIds: ["s1"] }, sources).map((l) => l.url),
    ).toEqual(["https://a.test/x"]);
    expect(relatedLinks({ sourceIds: [], description: "see https://b.test/y" }, sources).map((l) => l.url)).toEqual([
      "https://b.test/y",
    ]);
    expect(relatedLinks({ sourceIds: [], description: "see https://b.test/y" }, sources, true)).toEqual([]);
    const many = Array.from({ length: 12 }, (_, i) => `https://c.test/${i}`).join(" ");
    expect(relatedLinks({ description: many }, [])).toHaveLength(10);
  });
});

describe("sync line and sidebar", () => {
  const state = (over: Partial<CalendarSyncState>): CalendarSyncState => ({
    phase: "idle",
    permission: "granted",
    calendars: [],
    lastSyncedAt: null,
    error: null,
    syncedCount: 0,
    heldDeletes: false,
    ...over,
  });
  const now = new Date("2026-06-10T12:00:00Z");
  const cal = { id: "c", title: "C", allowsModifications: true };
  it.each([
    [state({ phase: "syncing" }), " Syncing calendars…"],
    [state({ phase: "syncing", calendars: [cal] }), " Syncing 1 calendar…"],
    [
      state({ phase: "synced", calendars: [cal, cal], lastSyncedAt: "2026-06-10T11:59:30Z" }),
      " Synced · 2 calendars · just now",
    ],
    [state({ phase: "synced", lastSyncedAt: "2026-06-10T11:35:00Z" }), " Synced · 25 min ago"],
    [state({ phase: "error", error: "Boom." }), "Calendar sync paused: Boom. "],
    [state({ phase: "idle" }), "Preparing calendar sync…"],
  ])("%j reads %j", (s, text) => {
    expect(syncStatusLine(s, now).text).toBe(text);
  });

  it.each([
    [900, 1000, 500],
    [100, 1120, 240],
    [900, 1400, 560],
    [Number.NaN, 1120, 320],
  ])("a width of %d on a %d px page is %d", (width, page, shown) => {
    expect(clampSidebarWidth(width, page)).toBe(shown);
  });
});

describe("calendar entries", () => {
  it("draw events, proposals to review and one cancellation entry per series occurrence", () => {
    const events = [saved("e1"), saved("o1", { seriesId: "s" }), saved("o2", { seriesId: "s" }), saved("digest-added")];
    const entries = calendarEntries(events, [
      proposal({ id: "cancel-series", calendarAction: "delete", calendarScope: "series", existingSeriesId: "s" }),
      proposal({ id: "move", calendarAction: "update", existingEventId: "e1", startAt: "2026-06-13T09:00:00Z" }),
      proposal({ id: "added" }),
      proposal({ id: "undated" }),
      proposal({ id: "gone", calendarAction: "delete", existingEventId: "removed" }),
    ]);
    expect(entries.map((e) => e.key)).toEqual([
      "event:e1",
      "event:digest-added",
      "proposal:cancel-series:o1",
      "proposal:cancel-series:o2",
      "proposal:move",
    ]);
    expect(entries.find((e) => e.key === "proposal:move")).toMatchObject({
      startAt: "2026-06-13T09:00:00Z",
      cancellation: false,
    });
  });
});
