// Geometry of the digest calendar: which days an entry belongs to, how many
// entries a month cell shows, and the lanes of a day's time grid.

export interface TimedEntry {
  key: string;
  startAt: string;
  endAt?: string | null;
  allDay?: boolean;
}

export interface TimelinePlacement {
  key: string;
  startMinute: number;
  endMinute: number;
  lane: number;
  lanes: number;
}

export const HOUR_PX = 64;
const MINUTE_PX = HOUR_PX / 60;
const SHORTEST_MINUTES = 1560 / 64;
const DEFAULT_MINUTES = 30;

function localDay(value: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${value.getFullYear()}-${p(value.getMonth() + 1)}-${p(value.getDate())}`;
}

export function dayKey(value: Date): string {
  return localDay(value);
}

function addDays(day: string, count: number): string {
  const [y, m, d] = day.split("-").map(Number);
  return localDay(new Date(y, m - 1, d + count));
}

// The local days (YYYY-MM-DD) an entry belongs to.
export function entryDays(entry: TimedEntry): string[] {
  if (entry.allDay) {
    const start = entry.startAt.slice(0, 10);
    const end = entry.endAt ? entry.endAt.slice(0, 10) : null;
    if (!end || end <= start) return [start];
    const days: string[] = [];
    for (let day = start; day < end && days.length < 400; day = addDays(day, 1)) days.push(day);
    return days;
  }
  const start = new Date(entry.startAt);
  if (Number.isNaN(start.getTime())) return [];
  const first = localDay(start);
  const endMs = entry.endAt ? Date.parse(entry.endAt) : Number.NaN;
  if (Number.isNaN(endMs) || endMs <= start.getTime()) return [first];
  const last = localDay(new Date(endMs - 1));
  const days: string[] = [];
  for (let day = first; day <= last && days.length < 400; day = addDays(day, 1)) days.push(day);
  return days;
}

// How many entries a month cell of the given height shows, and how many
// are behind its "more" button.
export function monthCellEntries(count: number, cellHeight = 120): { shown: number; hidden: number } {
  const available = Math.max(0, cellHeight - 40);
  if (count <= Math.floor((available + 3) / 25)) return { shown: count, hidden: 0 };
  const shown = Math.max(0, Math.floor((available - 18) / 25));
  return { shown, hidden: count - shown };
}

// The 42 days of a month grid, from the Sunday on or before the first.
export function monthGridDays(year: number, month: number): Date[] {
  const first = new Date(year, month, 1);
  const start = new Date(year, month, 1 - first.getDay());
  return Array.from({ length: 42 }, (_, i) => new Date(start.getFullYear(), start.getMonth(), start.getDate() + i));
}

export function weekStart(day: Date): Date {
  return new Date(day.getFullYear(), day.getMonth(), day.getDate() - day.getDay());
}

function minuteOfDay(value: Date, dayStart: number): number {
  if (value.getTime() <= dayStart) return 0;
  return value.getHours() * 60 + value.getMinutes() + value.getSeconds() / 60;
}

export function layoutDayTimeline(day: Date, entries: TimedEntry[]): TimelinePlacement[] {
  const dayStart = new Date(day.getFullYear(), day.getMonth(), day.getDate()).getTime();
  const nextDay = new Date(day.getFullYear(), day.getMonth(), day.getDate() + 1).getTime();
  const placed: Array<{ key: string; start: number; end: number }> = [];
  for (const entry of entries) {
    if (entry.allDay) continue;
    const startMs = Date.parse(entry.startAt);
    if (Number.isNaN(startMs)) continue;
    const parsedEnd = entry.endAt ? Date.parse(entry.endAt) : Number.NaN;
    const endMs = Number.isNaN(parsedEnd) ? startMs + DEFAULT_MINUTES * 60000 : parsedEnd;
    const start = startMs < dayStart ? 0 : minuteOfDay(new Date(startMs), dayStart);
    let end = endMs >= nextDay ? 1440 : minuteOfDay(new Date(endMs), dayStart);
    if (end <= start) end = start + Math.max(1, (endMs - startMs) / 60000);
    placed.push({ key: entry.key, start, end: Math.min(1440, Math.max(end, start + SHORTEST_MINUTES)) });
  }
  placed.sort((a, b) => a.start - b.start || a.end - b.end || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));

  const out: TimelinePlacement[] = [];
  let cluster: TimelinePlacement[] = [];
  let laneEnds: number[] = [];
  let clusterEnd = -Infinity;
  const close = () => {
    for (const item of cluster) item.lanes = laneEnds.length;
    cluster = [];
    laneEnds = [];
  };
  for (const item of placed) {
    if (cluster.length && item.start >= clusterEnd) close();
    let lane = laneEnds.findIndex((end) => end <= item.start);
    if (lane < 0) {
      lane = laneEnds.length;
      laneEnds.push(item.end);
    } else laneEnds[lane] = item.end;
    const placement = { key: item.key, startMinute: item.start, endMinute: item.end, lane, lanes: 1 };
    cluster.push(placement);
    out.push(placement);
    clusterEnd = cluster.length === 1 ? item.end : Math.max(clusterEnd, item.end);
  }
  close();
  return out;
}

export function placementStyle(p: TimelinePlacement) {
  return {
    top: p.startMinute * MINUTE_PX,
    height: Math.max(18, (p.endMinute - p.startMinute) * MINUTE_PX),
    left: `calc(${(p.lane * 100) / p.lanes}% + 2px)`,
    width: `calc(${100 / p.lanes}% - 4px)`,
  };
}

// Where the week grid scrolls for a day whose first timed entry starts at
// minute r (540, nine o'clock, without one).
export function weekScrollTop(minute: number, gridOffset: number): number {
  if (minute === 0) return 0;
  return gridOffset + (Math.max(0, minute - 60) * HOUR_PX) / 60 - 40;
}
