// The two-way reconciliation of device calendar events with the personal
// cloud calendar, as a pure decision over both lists and the remembered
// baseline of the last agreement.
import type { CloudCalendarEvent, DeviceCalendarEvent } from "./types";

export interface SyncBaselineEntry {
  serverId: string;
  fingerprint: string;
  revision: number;
  calendarId?: string | null;
  suppressed?: boolean;
}

export type SyncBaseline = Record<string, SyncBaselineEntry>;

export interface DeviceWrite {
  event: CloudCalendarEvent;
  deviceId: string | null;
  calendarId: string | null;
  deviceStartAt: string | null;
}

export interface DeviceDelete {
  deviceId: string;
  externalUid: string;
  startAt: string;
}

export interface CalendarSyncPlan {
  upserts: CloudCalendarEvent[];
  deletes: CloudCalendarEvent[];
  deviceWrites: DeviceWrite[];
  deviceDeletes: DeviceDelete[];
  claims: CloudCalendarEvent[];
  deviceUidByServerId: Record<string, string>;
  baseline: SyncBaseline;
}

export interface PlanInput {
  deviceEvents: DeviceCalendarEvent[];
  cloudEvents: CloudCalendarEvent[];
  baseline: SyncBaseline;
  excludedCalendarIds: string[];
  readOnlyCalendarIds: string[];
  outbound: { enabled: boolean; targetCalendarId: string | null };
  installationId: string;
  now: Date;
}

type Timed = {
  title?: string | null;
  startAt?: string | null;
  endAt?: string | null;
  allDay?: boolean;
  description?: string | null;
};

function normalisedTime(value: string | null | undefined, allDay: boolean): string {
  if (!value) return "";
  if (allDay) return value.slice(0, 10);
  const ms = Date.parse(value);
  if (Number.isNaN(ms)) return value;
  return new Date(ms).toISOString().replace(/\.\d{3}Z$/, "Z");
}

export function eventFingerprint(event: Timed): string {
  const allDay = event.allDay === true;
  return JSON.stringify([
    (event.title ?? "").trim(),
    normalisedTime(event.startAt, allDay),
    normalisedTime(event.endAt, allDay),
    allDay,
    (event.description ?? "").trim(),
  ]);
}

// From local midnight 30 days back to local midnight 180 days ahead.
export function syncWindow(now: Date): { from: string; to: string } {
  const day = (offset: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate() + offset).toISOString();
  return { from: day(-30), to: day(180) };
}

export const OCCURRENCE_SUFFIX = /:occurrence:-?\d+$/;

function time(value: string | null | undefined): number {
  return value ? Date.parse(value) : Number.NaN;
}

function endOrNull(startAt: string, endAt: string | null | undefined): string | null {
  return endAt && endAt !== startAt ? endAt : null;
}

// The device copy wins unless the cloud copy is provably newer.
function deviceIsNewer(device: DeviceCalendarEvent, cloud: CloudCalendarEvent): boolean {
  const d = time(device.modifiedAt);
  const c = time(cloud.updatedAt);
  return Number.isNaN(d) || Number.isNaN(c) || d >= c;
}

function dedupeDeviceEvents(events: DeviceCalendarEvent[], excluded: Set<string>): DeviceCalendarEvent[] {
  const byUid = new Map<string, DeviceCalendarEvent>();
  for (const event of events) {
    const uid = event.externalUid;
    if (!uid) continue;
    const seen = byUid.get(uid);
    if (!seen) {
      byUid.set(uid, event);
      continue;
    }
    const seenOut = excluded.has(seen.calendarId);
    const nextOut = excluded.has(event.calendarId);
    if (seenOut !== nextOut) {
      if (seenOut) byUid.set(uid, event);
      continue;
    }
    if (time(event.modifiedAt) > time(seen.modifiedAt)) byUid.set(uid, event);
  }
  return [...byUid.values()];
}

export function planCalendarSync(input: PlanInput): CalendarSyncPlan {
  const excluded = new Set(input.excludedCalendarIds);
  const readOnly = new Set(input.readOnlyCalendarIds);
  const plan: CalendarSyncPlan = {
    upserts: [],
    deletes: [],
    deviceWrites: [],
    deviceDeletes: [],
    claims: [],
    deviceUidByServerId: {},
    baseline: {},
  };
  const matched = new Set<string>();
  const byUid = new Map<string, CloudCalendarEvent>();
  const byId = new Map<string, CloudCalendarEvent>();
  for (const event of input.cloudEvents) {
    byId.set(event.id, event);
    if (event.externalUid && !byUid.has(event.externalUid)) byUid.set(event.externalUid, event);
  }
  const upsert = (event: CloudCalendarEvent, uid: string) => {
    plan.upserts.push(event);
    plan.deviceUidByServerId[event.id] = uid;
  };

  for (const device of dedupeDeviceEvents(input.deviceEvents, excluded)) {
    const uid = device.externalUid as string;
    const before = input.baseline[uid];
    const alternate = `${uid.replace(OCCURRENCE_SUFFIX, "")}:${device.startAt}`;
    const cloud = byUid.get(uid) ?? (before ? byId.get(before.serverId) : undefined) ?? byUid.get(alternate);
    const deviceReadOnly = readOnly.has(device.calendarId);

    if (excluded.has(device.calendarId)) {
      if (cloud) {
        matched.add(cloud.id);
        if (before) plan.deletes.push(cloud);
      }
      continue;
    }
    if (!cloud) {
      if (before) {
        if (!before.suppressed && !deviceReadOnly) {
          plan.deviceDeletes.push({ deviceId: device.deviceId, externalUid: uid, startAt: device.startAt });
        }
        plan.baseline[uid] = { ...before, suppressed: true };
      } else {
        upsert(
          {
            id: device.id,
            title: device.title,
            startAt: device.startAt,
            endAt: endOrNull(device.startAt, device.endAt),
            allDay: device.allDay,
            description: device.description ?? "",
            sourceIds: [],
            externalUid: uid,
            revision: 0,
            reminderAt: null,
          },
          uid,
        );
      }
      continue;
    }

    matched.add(cloud.id);
    const deviceFingerprint = eventFingerprint(device);
    const cloudFingerprint = eventFingerprint(cloud);
    const cloudUid = cloud.externalUid ?? null;
    const boundElsewhere = !!cloudUid && cloudUid.startsWith("device:") && cloudUid !== uid && cloudUid !== alternate;
    const needsRebinding = !boundElsewhere && cloudUid !== uid;
    const takeDevice = () =>
      upsert(
        {
          ...cloud,
          title: device.title,
          startAt: device.startAt,
          endAt: endOrNull(device.startAt, device.endAt),
          allDay: device.allDay,
          description: device.description ?? "",
          externalUid: boundElsewhere ? cloudUid : uid,
        },
        uid,
      );
    const takeCloud = () => {
      if (deviceReadOnly) return;
      plan.deviceWrites.push({
        event: { ...cloud, externalUid: uid },
        deviceId: device.deviceId,
        calendarId: device.calendarId,
        deviceStartAt: device.startAt,
      });
    };
    const byTime = () => (deviceIsNewer(device, cloud) ? takeDevice() : takeCloud());

    if (deviceFingerprint === cloudFingerprint) {
      if (needsRebinding) upsert({ ...cloud, externalUid: uid }, uid);
      else
        plan.baseline[uid] = {
          serverId: cloud.id,
          fingerprint: cloudFingerprint,
          revision: cloud.revision,
          calendarId: device.calendarId,
        };
    } else if (!before) {
      byTime();
    } else {
      const deviceChanged = deviceFingerprint !== before.fingerprint;
      const cloudChanged = cloudFingerprint !== before.fingerprint;
      if (deviceChanged && !cloudChanged) takeDevice();
      else if (cloudChanged && !deviceChanged) takeCloud();
      else byTime();
    }
  }

  const window = syncWindow(input.now);
  const from = Date.parse(window.from);
  const to = Date.parse(window.to);
  const inWindow = (event: CloudCalendarEvent) => {
    const start = Date.parse(event.startAt);
    return start >= from && start < to;
  };
  const baselinedServerIds = new Set(Object.values(input.baseline).map((entry) => entry.serverId));
  for (const event of input.cloudEvents) {
    if (matched.has(event.id)) continue;
    const uid = event.externalUid ?? "";
    if (uid.startsWith("claim:")) {
      if (uid === `claim:${input.installationId}` && input.outbound.enabled && inWindow(event)) {
        plan.deviceWrites.push({
          event,
          deviceId: null,
          calendarId: input.outbound.targetCalendarId,
          deviceStartAt: null,
        });
      }
    } else if (uid.startsWith("device:")) {
      if (Object.hasOwn(input.baseline, uid)) plan.deletes.push(event);
    } else if (!uid && event.revision !== 0) {
      if (baselinedServerIds.has(event.id)) plan.deletes.push(event);
      else if (input.outbound.enabled && inWindow(event)) plan.claims.push(event);
    }
  }
  return plan;
}
