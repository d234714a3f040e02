import { describe, expect, it } from "vitest";
import {
  eventFingerprint,
  planCalendarSync,
  syncWindow,
  type PlanInput,
  type SyncBaseline,
} from "../../src/digest/syncPlan";
import type { CloudCalendarEvent, DeviceCalendarEvent } from "../../src/digest/types";

const NOW = new Date("2026-06-10T12:00:00Z");

function device(uid: string, over: Partial<DeviceCalendarEvent> = {}): DeviceCalendarEvent {
  return {
    id: `dev-${uid}`,
    title: "Dentist",
    startAt: "2026-06-12T09:00:00Z",
    endAt: "2026-06-12T10:00:00Z",
    allDay: false,
    description: "",
    externalUid: uid,
    deviceId: `eds-${uid}`,
    calendarId: "home",
    modifiedAt: "2026-06-01T00:00:00Z",
    ...over,
  };
}

function cloud(id: string, over: Partial<CloudCalendarEvent> = {}): CloudCalendarEvent {
  return {
    id,
    title: "Dentist",
    startAt: "2026-06-12T09:00:00Z",
    endAt: "2026-06-12T10:00:00Z",
    allDay: false,
    description: "",
    sourceIds: [],
    revision: 3,
    reminderAt: null,
    updatedAt: "2026-06-01T00:00:00Z",
    ...over,
  };
}

function plan(over: Partial<PlanInput>) {
  return planCalendarSync({
    deviceEvents: [],
    cloudEvents: [],
    baseline: {},
    excludedCalendarIds: [],
    readOnlyCalendarIds: [],
    outbound: { enabled: true, targetCalendarId: "work" },
    installationId: "inst-1",
    now: NOW,
    ...over,
  });
}

const agreed = (uid: string, serverId: string, event: Partial<CloudCalendarEvent> = {}): SyncBaseline => ({
  [uid]: { serverId, fingerprint: eventFingerprint(cloud(serverId, event)), revision: 3, calendarId: "home" },
});

describe("eventFingerprint", () => {
  it.each([
    [
      "milliseconds and offsets normalise to whole-second UTC",
      { startAt: "2026-06-12T11:00:00.000+02:00" },
      { startAt: "2026-06-12T09:00:00Z" },
      true,
    ],
    [
      "titles and descriptions are trimmed, a missing description is empty",
      { title: " Dentist ", description: null },
      { description: "" },
      true,
    ],
    [
      "all-day events compare by date only",
      { allDay: true, startAt: "2026-06-12T00:00:00Z", endAt: "2026-06-13T05:00:00Z" },
      { allDay: true, startAt: "2026-06-12", endAt: "2026-06-13" },
      true,
    ],
    ["the all-day flag counts", { allDay: true }, { allDay: false }, false],
    ["a changed end counts", { endAt: "2026-06-12T10:30:00Z" }, {}, false],
  ])("%s", (_name, a, b, same) => {
    const base = cloud("x");
    expect(eventFingerprint({ ...base, ...a }) === eventFingerprint({ ...base, ...b })).toBe(same);
  });

  it("keeps text that does not parse unchanged", () => {
    expect(eventFingerprint({ title: "a", startAt: "soon", endAt: "", allDay: false })).toBe(
      JSON.stringify(["a", "soon", "", false, ""]),
    );
  });
});

describe("syncWindow", () => {
  it("runs from local midnight 30 days back to local midnight 180 days ahead", () => {
    const { from, to } = syncWindow(new Date(2026, 5, 10, 15, 30));
    expect(new Date(from).getTime()).toBe(new Date(2026, 4, 11).getTime());
    expect(new Date(to).getTime()).toBe(new Date(2026, 11, 7).getTime());
  });
});

describe("planCalendarSync with a device event and its cloud copy", () => {
  const uid = "device:abc";
  it.each([
    {
      name: "agreeing copies record the baseline and change nothing",
      d: {},
      c: { externalUid: uid },
      baseline: {},
      expect: { upserts: 0, writes: 0, baselined: true },
    },
    {
      name: "agreeing copies found through the baseline but bound to another uid are rebound",
      d: {},
      c: { externalUid: "ics:other" },
      baseline: agreed(uid, "srv"),
      expect: { upserts: 1, writes: 0, baselined: false, uid },
    },
    {
      name: "without a baseline the newer device copy wins",
      d: { title: "Dentist (moved)", modifiedAt: "2026-06-05T00:00:00Z" },
      c: { externalUid: uid, title: "Dentist old", updatedAt: "2026-06-04T00:00:00Z" },
      baseline: {},
      expect: { upserts: 1, writes: 0, title: "Dentist (moved)" },
    },
    {
      name: "without a baseline the newer cloud copy wins",
      d: { title: "Dentist old", modifiedAt: "2026-06-04T00:00:00Z" },
      c: { externalUid: uid, title: "Dentist (moved)", updatedAt: "2026-06-05T00:00:00Z" },
      baseline: {},
      expect: { upserts: 0, writes: 1, title: "Dentist (moved)" },
    },
    {
      name: "equal modification times favour the device",
      d: { title: "Device", modifiedAt: "2026-06-05T00:00:00Z" },
      c: { externalUid: uid, title: "Cloud", updatedAt: "2026-06-05T00:00:00Z" },
      baseline: {},
      expect: { upserts: 1, writes: 0, title: "Device" },
    },
    {
      name: "a time that does not parse favours the device",
      d: { title: "Device", modifiedAt: "garbage" },
      c: { externalUid: uid, title: "Cloud", updatedAt: "2026-06-05T00:00:00Z" },
      baseline: {},
      expect: { upserts: 1, writes: 0, title: "Device" },
    },
    {
      name: "only the device changed since the agreement: the device wins although older",
      d: { title: "Device edit", modifiedAt: "2026-06-01T00:00:00Z" },
      c: { externalUid: uid, updatedAt: "2026-06-09T00:00:00Z" },
      baseline: agreed(uid, "srv"),
      expect: { upserts: 1, writes: 0, title: "Device edit" },
    },
    {
      name: "only the cloud changed since the agreement: the cloud wins although older",
      d: { modifiedAt: "2026-06-09T00:00:00Z" },
      c: { externalUid: uid, title: "Cloud edit", updatedAt: "2026-06-01T00:00:00Z" },
      baseline: agreed(uid, "srv"),
      expect: { upserts: 0, writes: 1, title: "Cloud edit" },
    },
    {
      name: "both changed: the newer modification wins",
      d: { title: "Device edit", modifiedAt: "2026-06-02T00:00:00Z" },
      c: { externalUid: uid, title: "Cloud edit", updatedAt: "2026-06-03T00:00:00Z" },
      baseline: agreed(uid, "srv"),
      expect: { upserts: 0, writes: 1, title: "Cloud edit" },
    },
  ])("$name", ({ d, c, baseline, expect: want }) => {
    const result = plan({ deviceEvents: [device(uid, d)], cloudEvents: [cloud("srv", c)], baseline });
    expect(result.upserts).toHaveLength(want.upserts);
    expect(result.deviceWrites).toHaveLength(want.writes);
    expect(result.deletes).toHaveLength(0);
    if (want.baselined !== undefined) expect(uid in result.baseline).toBe(want.baselined);
    if (want.uid) expect(result.upserts[0].externalUid).toBe(want.uid);
    if (want.upserts) expect(result.deviceUidByServerId).toEqual({ srv: uid });
    const chosen = want.upserts ? result.upserts[0] : result.deviceWrites[0]?.event;
    if (want.title) expect(chosen.title).toBe(want.title);
  });

  it("writes the cloud version to the device event it pairs with", () => {
    const result = plan({
      deviceEvents: [device(uid, { modifiedAt: "2026-06-01T00:00:00Z" })],
      cloudEvents: [cloud("srv", { externalUid: uid, title: "Cloud edit" })],
      baseline: agreed(uid, "srv"),
    });
    expect(result.deviceWrites).toEqual([
      {
        event: expect.objectContaining({ id: "srv", title: "Cloud edit", externalUid: uid }),
        deviceId: "eds-device:abc",
        calendarId: "home",
        deviceStartAt: "2026-06-12T09:00:00Z",
      },
    ]);
  });

  it("never writes cloud changes into a read-only calendar but still sends its own changes", () => {
    const cloudWins = plan({
      deviceEvents: [device(uid)],
      cloudEvents: [cloud("srv", { externalUid: uid, title: "Cloud edit" })],
      baseline: agreed(uid, "srv"),
      readOnlyCalendarIds: ["home"],
    });
    expect(cloudWins.deviceWrites).toEqual([]);
    const deviceWins = plan({
      deviceEvents: [device(uid, { title: "Device edit" })],
      cloudEvents: [cloud("srv", { externalUid: uid })],
      baseline: agreed(uid, "srv"),
      readOnlyCalendarIds: ["home"],
    });
    expect(deviceWins.upserts.map((e) => e.title)).toEqual(["Device edit"]);
  });

  it("takes the device version of a copy bound to another device event without taking its uid", () => {
    const result = plan({
      deviceEvents: [device(uid, { title: "Device edit", modifiedAt: "2026-06-09T00:00:00Z" })],
      cloudEvents: [cloud("srv", { externalUid: "device:other" })],
      baseline: agreed(uid, "srv"),
    });
    expect(result.upserts[0]).toMatchObject({ id: "srv", title: "Device edit", externalUid: "device:other" });
  });

  it("finds the copy of an occurrence by its series uid and start", () => {
    const occurrence = "device:series:occurrence:1781254800";
    const result = plan({
      deviceEvents: [device(occurrence)],
      cloudEvents: [cloud("srv", { externalUid: "device:series:2026-06-12T09:00:00Z" })],
    });
    expect(result.upserts).toEqual([expect.objectContaining({ id: "srv", externalUid: occurrence })]);
  });
});

describe("planCalendarSync with one side missing", () => {
  it("uploads a new device event as a new cloud event", () => {
    const result = plan({ deviceEvents: [device("device:new", { endAt: "2026-06-12T09:00:00Z", description: null })] });
    expect(result.upserts).toEqual([
      {
        id: "dev-device:new",
        title: "Dentist",
        startAt: "2026-06-12T09:00:00Z",
        endAt: null,
        allDay: false,
        description: "",
        sourceIds: [],
        externalUid: "device:new",
        revision: 0,
        reminderAt: null,
      },
    ]);
    expect(result.deviceUidByServerId).toEqual({ "dev-device:new": "device:new" });
  });

  it("deletes the device copy once when its cloud copy is gone and keeps the entry suppressed", () => {
    const baseline = agreed("device:gone", "srv");
    const first = plan({ deviceEvents: [device("device:gone")], baseline });
    expect(first.deviceDeletes).toEqual([
      { deviceId: "eds-device:gone", externalUid: "device:gone", startAt: "2026-06-12T09:00:00Z" },
    ]);
    expect(first.baseline["device:gone"].suppressed).toBe(true);
    const again = plan({ deviceEvents: [device("device:gone")], baseline: first.baseline });
    expect(again.deviceDeletes).toEqual([]);
    expect(again.upserts).toEqual([]);
  });

  it("never deletes from a read-only calendar", () => {
    const result = plan({
      deviceEvents: [device("device:gone")],
      baseline: agreed("device:gone", "srv"),
      readOnlyCalendarIds: ["home"],
    });
    expect(result.deviceDeletes).toEqual([]);
  });

  it("removes from the cloud only the events of an excluded calendar that were synced before", () => {
    const result = plan({
      deviceEvents: [
        device("device:synced", { calendarId: "private" }),
        device("device:never", { calendarId: "private" }),
      ],
      cloudEvents: [cloud("s1", { externalUid: "device:synced" }), cloud("s2", { externalUid: "device:never" })],
      baseline: agreed("device:synced", "s1"),
      excludedCalendarIds: ["private"],
    });
    expect(result.deletes.map((e) => e.id)).toEqual(["s1"]);
    expect(result.deviceDeletes).toEqual([]);
    expect(result.upserts).toEqual([]);
    expect(result.baseline).toEqual({});
  });

  it("prefers the copy outside an excluded calendar, else the later modified one", () => {
    const result = plan({
      deviceEvents: [
        device("device:dup", { calendarId: "private", title: "Hidden" }),
        device("device:dup", { calendarId: "home", title: "Shown" }),
        device("device:twice", { title: "Old", modifiedAt: "2026-06-01T00:00:00Z" }),
        device("device:twice", { title: "New", modifiedAt: "2026-06-02T00:00:00Z" }),
        device("device:tie", { title: "First", modifiedAt: "x" }),
        device("device:tie", { title: "Second", modifiedAt: "x" }),
      ],
      excludedCalendarIds: ["private"],
    });
    expect(result.upserts.map((e) => e.title)).toEqual(["Shown", "New", "First"]);
  });

  it("ignores device events without a uid", () => {
    expect(plan({ deviceEvents: [device("", { externalUid: null })] }).upserts).toEqual([]);
  });
});

describe("planCalendarSync over cloud events without a device copy", () => {
  const inside = "2026-06-20T10:00:00Z";
  const outside = "2027-06-20T10:00:00Z";
  it.each([
    ["a cloud-made event in the window is claimed", { revision: 2, startAt: inside }, {}, true, "claims"],
    ["a cloud-made event outside the window is left", { revision: 2, startAt: outside }, {}, true, "none"],
    ["nothing is claimed with outbound off", { revision: 2, startAt: inside }, {}, false, "none"],
    ["a never-saved event is left", { revision: 0, startAt: inside }, {}, true, "none"],
    ["an imported event is left", { revision: 2, startAt: inside, externalUid: "ics:x" }, {}, true, "none"],
    [
      "a cloud-made event whose device copy vanished is deleted",
      { revision: 2, startAt: inside },
      { "device:was": { serverId: "e", fingerprint: "", revision: 2 } },
      true,
      "deletes",
    ],
    [
      "a device mirror whose device event is gone is deleted",
      { startAt: inside, externalUid: "device:was" },
      { "device:was": { serverId: "other", fingerprint: "", revision: 2 } },
      true,
      "deletes",
    ],
    ["a device mirror never seen here is left", { startAt: inside, externalUid: "device:elsewhere" }, {}, true, "none"],
    [
      "this installation's claim is written to the target calendar",
      { startAt: inside, externalUid: "claim:inst-1" },
      {},
      true,
      "writes",
    ],
    ["another installation's claim is left", { startAt: inside, externalUid: "claim:inst-2" }, {}, true, "none"],
  ] as const)("%s", (_name, over, baseline, enabled, where) => {
    const result = plan({
      cloudEvents: [cloud("e", over as Partial<CloudCalendarEvent>)],
      baseline: baseline as SyncBaseline,
      outbound: { enabled, targetCalendarId: "work" },
    });
    const found = {
      claims: result.claims.length,
      deletes: result.deletes.length,
      writes: result.deviceWrites.length,
    };
    expect(found).toEqual({
      claims: where === "claims" ? 1 : 0,
      deletes: where === "deletes" ? 1 : 0,
      writes: where === "writes" ? 1 : 0,
    });
    if (where === "writes")
      expect(result.deviceWrites[0]).toMatchObject({ calendarId: "work", deviceId: null, deviceStartAt: null });
  });
});
