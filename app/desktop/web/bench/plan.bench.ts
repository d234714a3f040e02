// planCalendarSync over 1,000 device and 1,000 cloud events (not run by CI).
// Run: npx vite-node bench/plan.bench.ts (node), node bench/plan.bench.mjs (chromium)
import { eventFingerprint, planCalendarSync, type SyncBaseline } from "../src/digest/syncPlan";

const now = new Date("2026-06-10T12:00:00Z");
const at = (i: number) => new Date(Date.UTC(2026, 5, 1 + (i % 60), 8 + (i % 10))).toISOString();
const device = Array.from({ length: 1000 }, (_, i) => ({
  id: `d${i}`,
  title: `Event ${i}`,
  startAt: at(i),
  endAt: null,
  allDay: false,
  description: "",
  externalUid: `device:e${i}`,
  deviceId: `eds${i}`,
  calendarId: "home",
  modifiedAt: now.toISOString(),
}));
const cloud = Array.from({ length: 1000 }, (_, i) => ({
  id: `c${i}`,
  title: i % 3 ? `Event ${i}` : `Changed ${i}`,
  startAt: at(i),
  endAt: null,
  allDay: false,
  description: "",
  sourceIds: [],
  externalUid: i < 800 ? `device:e${i}` : null,
  revision: 2,
  reminderAt: null,
  updatedAt: now.toISOString(),
}));
const baseline: SyncBaseline = {};
for (const d of device.slice(0, 800))
  baseline[d.externalUid] = {
    serverId: `c${d.id.slice(1)}`,
    fingerprint: eventFingerprint(d),
    revision: 2,
    calendarId: "home",
  };
const times: number[] = [];
for (let run = 0; run < 20; run += 1) {
  const started = performance.now();
  planCalendarSync({
    deviceEvents: device,
    cloudEvents: cloud,
    baseline,
    excludedCalendarIds: [],
    readOnlyCalendarIds: [],
    outbound: { enabled: true, targetCalendarId: null },
    installationId: "i",
    now,
  });
  times.push(performance.now() - started);
}
times.sort((a, b) => a - b);
console.log(`planCalendarSync 1000x1000: median ${times[10].toFixed(2)} ms, worst ${times[19].toFixed(2)} ms`);
