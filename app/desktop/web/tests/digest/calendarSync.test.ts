import { afterEach, describe, expect, it, vi } from "vitest";
import {
  CalendarAccessError,
  HELD_DELETES,
  UNREADABLE_CALENDAR,
  CalendarSyncStates,
  runCalendarSync,
  startCalendarSync,
  syncDebounceMs,
  type CalendarSyncDependencies,
} from "../../src/digest/calendarSync";
import { eventFingerprint, type SyncBaseline } from "../../src/digest/syncPlan";
import { readSyncPreferences, writeSyncPreferences } from "../../src/digest/syncStorage";
import type { CloudCalendarEvent, DeviceCalendarEvent } from "../../src/digest/types";

const NOW = new Date("2026-06-10T12:00:00Z");

function cloudEvent(id: string, over: Partial<CloudCalendarEvent> = {}): CloudCalendarEvent {
  return {
    id,
    title: `Event ${id}`,
    startAt: "2026-06-12T09:00:00Z",
    endAt: "2026-06-12T10:00:00Z",
    allDay: false,
    description: "",
    sourceIds: [],
    revision: 1,
    reminderAt: null,
    ...over,
  };
}

function deviceEvent(uid: string, over: Partial<DeviceCalendarEvent> = {}): DeviceCalendarEvent {
  return {
    id: uid,
    title: `Event ${uid}`,
    startAt: "2026-06-12T09:00:00Z",
    endAt: "2026-06-12T10:00:00Z",
    allDay: false,
    description: "",
    externalUid: uid,
    deviceId: `eds:${uid}`,
    calendarId: "home",
    modifiedAt: "2026-06-01T00:00:00Z",
    ...over,
  };
}

// A device calendar and a cloud calendar held in memory, speaking the shapes
// of the desktop commands and of the cloud's sync request.
function world(
  options: { device?: DeviceCalendarEvent[]; cloud?: unknown; baseline?: SyncBaseline; permission?: string } = {},
) {
  const device = [...(options.device ?? [])];
  const cloud: unknown = options.cloud ?? [];
  let baseline: SyncBaseline = options.baseline ?? {};
  const log: string[] = [];
  let nextUid = 1;
  const deps: CalendarSyncDependencies & {
    log: string[];
    device: DeviceCalendarEvent[];
    cloudList(): CloudCalendarEvent[];
    baseline(): SyncBaseline;
  } = {
    isNative: true,
    log,
    device,
    cloudList: () => cloud as CloudCalendarEvent[],
    baseline: () => baseline,
    access: async (request) => {
      log.push(`access ${request}`);
      return options.permission ?? "granted";
    },
    calendars: async () => [
      { id: "home", title: "Home", allowsModifications: true },
      { id: "work", title: "Work", allowsModifications: true },
    ],
    readEvents: async () => device.map((e) => ({ ...e })),
    writeEvent: async (event, target) => {
      const uid = event.externalUid?.startsWith("device:") ? event.externalUid : `device:new-${nextUid++}`;
      log.push(`write ${event.id} ${target.calendarId} -> ${uid}`);
      return { externalUid: uid, deviceId: `eds:${uid}` };
    },
    deleteEvent: async (target) => {
      log.push(`delete ${target.externalUid}`);
      const at = device.findIndex((e) => e.externalUid === target.externalUid);
      if (at >= 0) device.splice(at, 1);
    },
    watch: () => () => {},
    serverEvents: async () => cloud,
    serverSync: async ({ upserts, deletes }) => {
      log.push(
        `sync +${upserts.map((e) => `${e.id}=${e.externalUid ?? ""}`).join(",")} -${deletes.map((d) => d.id).join(",")}`,
      );
      const list = cloud as CloudCalendarEvent[];
      const saved = upserts.map((e) => ({ ...e, revision: e.revision + 1 }));
      for (const event of saved) {
        const at = list.findIndex((e) => e.id === event.id);
        if (at >= 0) list[at] = event;
        else list.push(event);
      }
      for (const d of deletes)
        list.splice(
          list.findIndex((e) => e.id === d.id),
          1,
        );
      return { saved, deleted: deletes.map((d) => d.id), skipped: [] };
    },
    preferences: () => ({ excludedCalendarIds: [], targetCalendarId: "work", outbound: true }),
    installationId: () => "inst-1",
    readBaseline: () => baseline,
    writeBaseline: (next) => {
      baseline = JSON.parse(JSON.stringify(next));
    },
    afterServerChange: async () => log.push("refresh"),
    now: () => NOW,
  };
  return deps;
}

describe("runCalendarSync", () => {
  it("claims a cloud-made event, writes it to the target calendar and saves it back with its device uid", async () => {
    const deps = world({ cloud: [cloudEvent("c1", { revision: 2 })] });
    const outcome = await runCalendarSync(deps);
    expect(deps.log.filter((l) => !l.startsWith("access"))).toEqual([
      "sync +c1=claim:inst-1 -",
      "write c1 work -> device:new-1",
      "sync +c1=device:new-1 -",
      "refresh",
    ]);
    expect(deps.baseline()["device:new-1"]).toMatchObject({ serverId: "c1", revision: 4, calendarId: "work" });
    expect(outcome).toMatchObject({ changed: true, syncedCount: 1 });
  });

  it("a second run over an agreed pair changes nothing", async () => {
    const deps = world({ cloud: [cloudEvent("c1", { revision: 2 })] });
    await runCalendarSync(deps);
    deps.device.push(deviceEvent("device:new-1", { title: "Event c1", calendarId: "work" }));
    deps.log.length = 0;
    const outcome = await runCalendarSync(deps);
    expect(deps.log.filter((l) => !l.startsWith("access"))).toEqual([]);
    expect(outcome.changed).toBe(false);
  });

  it("asks for access only when undetermined and reports a refusal with its permission", async () => {
    const deps = world({ permission: "denied" });
    const failure = await runCalendarSync(deps).catch((e) => e);
    expect(failure).toBeInstanceOf(CalendarAccessError);
    expect(failure).toMatchObject({ message: "Calendar access is off.", permission: "denied" });
    expect(deps.log).toEqual(["access false"]);
    const undetermined = world({ permission: "notDetermined" });
    await expect(runCalendarSync(undetermined)).rejects.toBeInstanceOf(CalendarAccessError);
    expect(undetermined.log).toEqual(["access false", "access true"]);
  });

  it.each([null, { events: [] }, "[]", undefined])(
    "fails before planning when the calendar reply is %j",
    async (reply) => {
      const deps = world({
        device: [deviceEvent("device:a")],
        baseline: { "device:a": { serverId: "c", fingerprint: "", revision: 1 } },
      });
      deps.serverEvents = async () => reply;
      await expect(runCalendarSync(deps)).rejects.toThrow(UNREADABLE_CALENDAR);
      expect(deps.log.filter((l) => !l.startsWith("access"))).toEqual([]);
    },
  );

  function mirrored(count: number) {
    const device = Array.from({ length: count }, (_, i) => deviceEvent(`device:e${i}`));
    const baseline: SyncBaseline = {};
    for (const e of device)
      baseline[e.externalUid as string] = {
        serverId: `s-${e.id}`,
        fingerprint: eventFingerprint(e),
        revision: 1,
        calendarId: "home",
      };
    return { device, baseline };
  }

  it("holds back deletes of every remembered device event and carries them out on retry, once", async () => {
    const deps = world({ ...mirrored(5), cloud: [] });
    const held = await runCalendarSync(deps).catch((e) => e);
    expect(held.message).toBe(HELD_DELETES);
    expect(deps.device).toHaveLength(5);
    expect(Object.values(deps.baseline()).every((e) => !e.suppressed)).toBe(true);
    // A plain second run still holds them.
    await expect(runCalendarSync(deps)).rejects.toThrow(HELD_DELETES);
    expect(deps.device).toHaveLength(5);
    await runCalendarSync(deps, { allowMassDeviceDeletes: true });
    expect(deps.device).toHaveLength(0);
    expect(Object.values(deps.baseline()).every((e) => e.suppressed)).toBe(true);
  });

  it.each([
    ["four remembered events all gone", 4, 4],
    ["five of six remembered events gone", 6, 5],
  ])("deletes at once with %s", async (_name, total, gone) => {
    const { device, baseline } = mirrored(total);
    const cloud = device
      .slice(gone)
      .map((e) => cloudEvent(`s-${e.id}`, { title: e.title, externalUid: e.externalUid }));
    const deps = world({ device, baseline, cloud });
    await runCalendarSync(deps);
    expect(deps.device).toHaveLength(total - gone);
  });

  it("goes on after a failed device write and reports the first failure after saving what it can", async () => {
    const deps = world({ device: [deviceEvent("device:up")], cloud: [cloudEvent("c1", { revision: 2 })] });
    deps.writeEvent = async () => {
      throw new Error("");
    };
    await expect(runCalendarSync(deps)).rejects.toThrow("Could not write an event to the device calendar.");
    expect(deps.cloudList().map((e) => e.id)).toContain("device:up");
  });

  it("reports a full cloud calendar after recording what was saved", async () => {
    const deps = world({ device: [deviceEvent("device:up")] });
    const sync = deps.serverSync;
    deps.serverSync = async (request) => ({ ...(await sync(request)), skipped: [{ id: "x" }] });
    await expect(runCalendarSync(deps)).rejects.toThrow("Your Tamsu calendar is full. Older events were not synced.");
    expect(deps.baseline()["device:up"]).toMatchObject({ serverId: "device:up", calendarId: "home" });
  });

  it("drops the baseline entry of a confirmed cloud delete", async () => {
    const { device, baseline } = mirrored(1);
    const deps = world({
      device,
      baseline,
      cloud: [cloudEvent("s-device:e0", { externalUid: "device:e0", title: device[0].title })],
    });
    deps.preferences = () => ({ excludedCalendarIds: ["home"], targetCalendarId: null, outbound: true });
    await runCalendarSync(deps);
    expect(deps.cloudList()).toEqual([]);
    expect(deps.baseline()).toEqual({});
    expect(deps.device).toHaveLength(1);
  });

  it("takes part with the first 50 calendars only", async () => {
    const deps = world();
    deps.calendars = async () =>
      Array.from({ length: 60 }, (_, i) => ({ id: `c${i}`, title: `C${i}`, allowsModifications: true }));
    let asked: string[] = [];
    deps.readEvents = async (ids) => {
      asked = ids;
      return [];
    };
    const outcome = await runCalendarSync(deps);
    expect(asked).toHaveLength(50);
    expect(outcome.calendars.at(-1)?.id).toBe("c49");
  });
});

describe("startCalendarSync", () => {
  afterEach(() => vi.useRealTimers());
  const states = new CalendarSyncStates();

  it("debounces triggers into one run, offers the held deletes for retry and runs them on confirmation", async () => {
    vi.useFakeTimers({ now: NOW });
    const { device, baseline } = (() => {
      const d = Array.from({ length: 5 }, (_, i) => deviceEvent(`device:e${i}`));
      const b: SyncBaseline = {};
      for (const e of d)
        b[e.externalUid as string] = { serverId: `s${e.id}`, fingerprint: eventFingerprint(e), revision: 1 };
      return { device: d, baseline: b };
    })();
    const deps = world({ device, baseline });
    let runs = 0;
    const access = deps.access;
    deps.access = (request) => {
      if (!request) runs++;
      return access(request);
    };
    const stop = startCalendarSync(states, "acct", deps);
    writeSyncPreferences("other", readSyncPreferences("other"));
    writeSyncPreferences("acct", readSyncPreferences("acct"));
    await vi.advanceTimersByTimeAsync(1499);
    expect(runs).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs).toBe(1);
    expect(states.for("acct").getSnapshot()).toMatchObject({ phase: "error", error: HELD_DELETES, heldDeletes: true });

    states.confirmHeldDeletes("acct");
    await vi.advanceTimersByTimeAsync(1500);
    expect(runs).toBe(2);
    expect(deps.device).toHaveLength(0);
    expect(states.for("acct").getSnapshot()).toMatchObject({ phase: "synced", error: null, syncedCount: 5 });

    stop();
    expect(states.for("acct").getSnapshot()).toMatchObject({
      phase: "idle",
      permission: "notDetermined",
      syncedCount: 0,
    });
    writeSyncPreferences("acct", readSyncPreferences("acct"));
    await vi.advanceTimersByTimeAsync(5000);
    expect(runs).toBe(2);
  });

  it.each([
    ["production", 1500],
    ["development", 1500],
    ["e2e", 150],
  ])("in a %s bundle pauses %i ms for changes that come together", (mode, ms) => {
    expect(syncDebounceMs(mode)).toBe(ms);
  });

  it("outside the desktop shell only reports that sync is unavailable", () => {
    const deps = world();
    deps.isNative = false;
    startCalendarSync(states, "browser", deps);
    expect(states.for("browser").getSnapshot()).toMatchObject({ phase: "unavailable", permission: "unavailable" });
    expect(deps.log).toEqual([]);
  });
});

describe("sync preferences", () => {
  it("read a field of the wrong type as its default", () => {
    localStorage.setItem(
      "tamsu.digest.calendarSync.preferences:a",
      JSON.stringify({ excludedCalendarIds: "home", targetCalendarId: 4, outbound: false }),
    );
    expect(readSyncPreferences("a")).toEqual({ excludedCalendarIds: [], targetCalendarId: null, outbound: false });
    localStorage.setItem("tamsu.digest.calendarSync.preferences:b", "not json");
    expect(readSyncPreferences("b")).toEqual({ excludedCalendarIds: [], targetCalendarId: null, outbound: true });
  });
});
