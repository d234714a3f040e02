// One sync run between the device calendars and the personal cloud
// calendar, and the per-account scheduler that runs it.
import { eventFingerprint, planCalendarSync, syncWindow, type DeviceWrite, type SyncBaseline } from "./syncPlan";
import { SYNC_PREFERENCES_EVENT, type CalendarSyncPreferences } from "./syncStorage";
import type { CloudCalendarEvent, DeviceCalendar, DeviceCalendarEvent } from "./types";
import { Store } from "../shared/store";

export interface ServerSyncResult {
  saved?: CloudCalendarEvent[];
  deleted?: string[];
  skipped?: unknown[];
}

export interface CalendarSyncDependencies {
  isNative: boolean;
  access(request: boolean): Promise<string>;
  calendars(): Promise<DeviceCalendar[]>;
  readEvents(calendarIds: string[], from: string, to: string): Promise<DeviceCalendarEvent[]>;
  writeEvent(
    event: CloudCalendarEvent,
    options: { deviceId: string | null; calendarId: string | null; deviceStartAt: string | null },
  ): Promise<{ externalUid?: string | null; deviceId?: string | null }>;
  deleteEvent(target: { deviceId: string; externalUid: string; startAt: string }): Promise<unknown>;
  watch(onChange: () => void): () => void;
  /** Told when the account's digest saw the cloud calendar change. */
  serverChanged?(onChange: () => void): () => void;
  serverEvents(): Promise<unknown>;
  serverSync(request: {
    upserts: CloudCalendarEvent[];
    deletes: Array<{ id: string; revision: number }>;
  }): Promise<ServerSyncResult>;
  preferences(): CalendarSyncPreferences;
  installationId(): string;
  readBaseline(): SyncBaseline;
  writeBaseline(baseline: SyncBaseline): void;
  afterServerChange(): Promise<unknown>;
  now(): Date;
}

export class CalendarAccessError extends Error {
  readonly permission: string;
  constructor(permission: string) {
    super("Calendar access is off.");
    this.name = "CalendarAccessError";
    this.permission = permission;
  }
}

export const UNREADABLE_CALENDAR = "Could not read your Tamsu calendar. Device events were kept.";
export const HELD_DELETES =
  "Your Tamsu calendar came back empty, so device events were kept. Choose Retry to remove them.";
const FULL_CALENDAR = "Your Tamsu calendar is full. Older events were not synced.";
const MAX_CALENDARS = 50;
const MASS_DELETE_MINIMUM = 5;

export interface CalendarSyncOutcome {
  calendars: DeviceCalendar[];
  permission: string;
  syncedCount: number;
  changed: boolean;
  heldDeletes: boolean;
}

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message
    ? error.message
    : typeof error === "string" && error
      ? error
      : fallback;
}

export async function runCalendarSync(
  deps: CalendarSyncDependencies,
  options: { allowMassDeviceDeletes?: boolean } = {},
): Promise<CalendarSyncOutcome> {
  let permission = await deps.access(false);
  if (permission === "notDetermined") permission = await deps.access(true);
  if (permission !== "granted") throw new CalendarAccessError(permission);

  const calendars = (await deps.calendars()).slice(0, MAX_CALENDARS);
  const preferences = deps.preferences();
  const now = deps.now();
  const window = syncWindow(now);
  const deviceEvents = calendars.length
    ? await deps.readEvents(
        calendars.map((c) => c.id),
        window.from,
        window.to,
      )
    : [];
  const cloudReply = await deps.serverEvents();
  // A reply that is not a list must never read as "the cloud lost every event".
  if (!Array.isArray(cloudReply)) throw new Error(UNREADABLE_CALENDAR);
  const cloudEvents = cloudReply as CloudCalendarEvent[];
  const oldBaseline = deps.readBaseline();
  const installationId = deps.installationId();

  const plan = planCalendarSync({
    deviceEvents,
    cloudEvents,
    baseline: oldBaseline,
    excludedCalendarIds: preferences.excludedCalendarIds,
    readOnlyCalendarIds: calendars.filter((c) => !c.allowsModifications).map((c) => c.id),
    outbound: { enabled: preferences.outbound, targetCalendarId: preferences.targetCalendarId },
    installationId,
    now,
  });

  const errors: string[] = [];
  const baseline: SyncBaseline = { ...plan.baseline };
  const uidByServerId = plan.deviceUidByServerId;
  const deviceByUid = new Map(deviceEvents.filter((e) => e.externalUid).map((e) => [e.externalUid as string, e]));
  const remember = (event: CloudCalendarEvent, calendarId?: string | null) => {
    const uid = uidByServerId[event.id] ?? event.externalUid ?? "";
    if (!uid.startsWith("device:")) return;
    baseline[uid] = {
      serverId: event.id,
      fingerprint: eventFingerprint(event),
      revision: event.revision,
      calendarId: calendarId ?? deviceByUid.get(uid)?.calendarId ?? baseline[uid]?.calendarId ?? null,
    };
  };

  // Deleting every remembered device event at once is what an empty or
  // broken cloud answer looks like; such a batch waits for the user.
  const activeBaselined = Object.values(oldBaseline).filter((entry) => !entry.suppressed).length;
  const heldDeletes =
    !options.allowMassDeviceDeletes &&
    plan.deviceDeletes.length >= MASS_DELETE_MINIMUM &&
    plan.deviceDeletes.length >= activeBaselined;
  if (heldDeletes) {
    for (const held of plan.deviceDeletes)
      baseline[held.externalUid] = { ...oldBaseline[held.externalUid], suppressed: false };
    errors.push(HELD_DELETES);
  } else {
    for (const target of plan.deviceDeletes) {
      try {
        await deps.deleteEvent(target);
      } catch (error) {
        errors.push(messageOf(error, "Could not remove an event from the device calendar."));
      }
    }
  }

  let changed = false;
  const deviceWrites: DeviceWrite[] = [...plan.deviceWrites];
  if (plan.claims.length) {
    const claimed = await deps.serverSync({
      upserts: plan.claims.map((event) => ({ ...event, externalUid: `claim:${installationId}` })),
      deletes: [],
    });
    const saved = claimed.saved ?? [];
    for (const event of saved) {
      deviceWrites.push({
        event,
        deviceId: null,
        calendarId: preferences.targetCalendarId ?? null,
        deviceStartAt: null,
      });
    }
    if (saved.length) changed = true;
  }

  const upserts: CloudCalendarEvent[] = [...plan.upserts];
  for (const write of deviceWrites) {
    try {
      const written = await deps.writeEvent(write.event, {
        deviceId: write.deviceId,
        calendarId: write.calendarId,
        deviceStartAt: write.deviceStartAt,
      });
      const uid = written?.externalUid ?? "";
      if (uid && uid === write.event.externalUid) {
        remember(write.event, write.calendarId);
      } else if (uid) {
        baseline[uid] = {
          serverId: write.event.id,
          fingerprint: eventFingerprint(write.event),
          revision: write.event.revision,
          calendarId: write.calendarId,
        };
        uidByServerId[write.event.id] = uid;
        upserts.push({ ...write.event, externalUid: uid });
      }
    } catch (error) {
      errors.push(messageOf(error, "Could not write an event to the device calendar."));
    }
  }
  deps.writeBaseline(baseline);

  const upsertById = new Map<string, CloudCalendarEvent>();
  for (const event of upserts) {
    upsertById.delete(event.id);
    upsertById.set(event.id, event);
  }
  const deletes: CloudCalendarEvent[] = [];
  const deleteIds = new Set<string>();
  for (const event of plan.deletes) {
    if (upsertById.has(event.id) || deleteIds.has(event.id)) continue;
    deleteIds.add(event.id);
    deletes.push(event);
  }
  if (upsertById.size || deletes.length) {
    const result = await deps.serverSync({
      upserts: [...upsertById.values()],
      deletes: deletes.map((event) => ({ id: event.id, revision: event.revision })),
    });
    const saved = result.saved ?? [];
    for (const event of saved) remember(event);
    const confirmed = new Set(result.deleted ?? []);
    for (const event of deletes) {
      if (!confirmed.has(event.id)) continue;
      if (event.externalUid) {
        delete baseline[uidByServerId[event.id] ?? event.externalUid];
      } else {
        for (const [uid, entry] of Object.entries(baseline)) if (entry.serverId === event.id) delete baseline[uid];
      }
    }
    if (saved.length || confirmed.size) changed = true;
    if (Array.isArray(result.skipped) && result.skipped.length) errors.push(FULL_CALENDAR);
  }
  deps.writeBaseline(baseline);
  if (changed) await deps.afterServerChange().catch(() => {});

  if (errors.length) {
    const failure = new Error(errors[0]) as Error & { heldDeletes?: boolean };
    failure.heldDeletes = heldDeletes;
    throw failure;
  }
  return { calendars, permission, syncedCount: Object.keys(baseline).length, changed, heldDeletes };
}

export interface CalendarSyncState {
  phase: "idle" | "syncing" | "synced" | "permission" | "error" | "unavailable";
  permission: string;
  calendars: DeviceCalendar[];
  lastSyncedAt: string | null;
  error: string | null;
  syncedCount: number;
  heldDeletes: boolean;
}

const IDLE: CalendarSyncState = {
  phase: "idle",
  permission: "notDetermined",
  calendars: [],
  lastSyncedAt: null,
  error: null,
  syncedCount: 0,
  heldDeletes: false,
};

/** A window's state of each account's calendar sync, and the held deletes the user confirmed. */
export class CalendarSyncStates {
  private readonly holders = new Map<string, Store<CalendarSyncState>>();
  private readonly empty = new Store(IDLE);
  private readonly confirmed = new Set<string>();

  for(accountId: string | null | undefined): Store<CalendarSyncState> {
    if (!accountId) return this.empty;
    let holder = this.holders.get(accountId);
    if (!holder) {
      holder = new Store(IDLE);
      this.holders.set(accountId, holder);
    }
    return holder;
  }

  // The "Retry" of a run that held back device deletes: the next run of the
  // account carries them out, once.
  confirmHeldDeletes(accountId: string) {
    this.confirmed.add(accountId);
    window.dispatchEvent(new CustomEvent(SYNC_PREFERENCES_EVENT, { detail: { accountId } }));
  }

  /** Whether the next run may carry out the held deletes (asked once per run). */
  takeConfirmation(accountId: string): boolean {
    return this.confirmed.delete(accountId);
  }
}

// Changes that come together make one run after this pause. The end-to-end
// bundle pauses a tenth as long, so its window flows do not wait out the
// real pause; the mode is fixed when a bundle is built, so the release
// bundle holds only its own.
export function syncDebounceMs(mode: string): number {
  return mode === "e2e" ? 150 : 1500;
}
export const SYNC_DEBOUNCE_MS = syncDebounceMs(import.meta.env.MODE);
export const SYNC_INTERVAL_MS = 15 * 60 * 1000;
const FOCUS_SPACING_MS = 30000;

export function startCalendarSync(
  states: CalendarSyncStates,
  accountId: string,
  deps: CalendarSyncDependencies,
): () => void {
  const holder = states.for(accountId);
  if (!deps.isNative) {
    holder.set({ ...IDLE, phase: "unavailable", permission: "unavailable" });
    return () => {};
  }
  let stopped = false;
  let running = false;
  let again = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let lastFocusRun = 0;

  const run = async () => {
    if (stopped) return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    holder.set({ ...holder.getSnapshot(), phase: "syncing", error: null });
    const allowMassDeviceDeletes = states.takeConfirmation(accountId);
    try {
      const outcome = await runCalendarSync(deps, { allowMassDeviceDeletes });
      if (!stopped) {
        holder.set({
          phase: "synced",
          permission: outcome.permission,
          calendars: outcome.calendars,
          lastSyncedAt: deps.now().toISOString(),
          error: null,
          syncedCount: outcome.syncedCount,
          heldDeletes: false,
        });
      }
    } catch (error) {
      if (!stopped) {
        if (error instanceof CalendarAccessError) {
          holder.set({
            ...holder.getSnapshot(),
            phase: "permission",
            permission: error.permission,
            error: null,
            heldDeletes: false,
          });
        } else {
          holder.set({
            ...holder.getSnapshot(),
            phase: "error",
            error: messageOf(error, "Calendar sync failed."),
            heldDeletes: (error as { heldDeletes?: boolean }).heldDeletes === true,
          });
        }
      }
    } finally {
      running = false;
    }
    if (again && !stopped) {
      again = false;
      await run();
    }
  };
  const schedule = () => {
    if (stopped) return;
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      void run();
    }, SYNC_DEBOUNCE_MS);
  };
  const onAttention = () => {
    if (document.visibilityState !== "visible") return;
    const at = Date.now();
    if (at - lastFocusRun < FOCUS_SPACING_MS) return;
    lastFocusRun = at;
    schedule();
  };
  const onAccountEvent = (event: Event) => {
    if ((event as CustomEvent<{ accountId?: string }>).detail?.accountId === accountId) schedule();
  };

  schedule();
  const interval = setInterval(schedule, SYNC_INTERVAL_MS);
  const unwatch = deps.watch(schedule);
  window.addEventListener("focus", onAttention);
  document.addEventListener("visibilitychange", onAttention);
  window.addEventListener(SYNC_PREFERENCES_EVENT, onAccountEvent);
  const stopServer = deps.serverChanged?.(schedule) ?? (() => {});

  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    clearInterval(interval);
    unwatch();
    window.removeEventListener("focus", onAttention);
    document.removeEventListener("visibilitychange", onAttention);
    window.removeEventListener(SYNC_PREFERENCES_EVENT, onAccountEvent);
    stopServer();
    holder.set(IDLE);
  };
}

declare module "../window/windowState" {
  interface WindowState {
    /** Each account's device calendar sync. */
    readonly calendarSync: CalendarSyncStates;
  }
}
