// The digest's work on every page of the workspace: the background refresh
// of the account's store and the device calendar sync, with the desktop
// commands as the device side and the cloud calendar as the other.
import { useEffect } from "react";
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell, listenDesktopEvent } from "../bridge/desktop";
import type { WorkspacePageProps } from "../window/workspacePages";
import { startCalendarSync, type CalendarSyncDependencies } from "./calendarSync";
import { DigestCloudClient } from "./cloudClient";
import type { DigestStores } from "./store";
import { useWindowState } from "../window/windowState";
import { installationIdFor, readSyncBaseline, readSyncPreferences, writeSyncBaseline } from "./syncStorage";
import type { CloudCalendarEvent, DeviceCalendar, DeviceCalendarEvent } from "./types";

export function nativeCalendarDependencies(stores: DigestStores, accountId: string): CalendarSyncDependencies {
  const client = new DigestCloudClient({ accountId });
  return {
    isNative: isDesktopShell(),
    access: (request) => desktopCommand<string>("desktop_digest_calendar_access", { request }),
    calendars: () => desktopCommand<DeviceCalendar[]>("desktop_digest_calendars"),
    readEvents: (calendarIds, from, to) =>
      desktopCommand<DeviceCalendarEvent[]>("desktop_digest_calendar_events", { calendarIds, from, to }),
    writeEvent: (event, options) =>
      desktopCommand<{ externalUid?: string; deviceId?: string }>("desktop_digest_calendar_write", {
        event,
        deviceId: options.deviceId,
        calendarId: options.calendarId,
        deviceStartAt: options.deviceStartAt,
      }),
    deleteEvent: (target) => desktopCommand("desktop_digest_calendar_delete", { ...target }),
    watch: (onChange) => {
      const stop = listenDesktopEvent("digest-calendar-changed", () => onChange());
      void desktopCommand("desktop_digest_calendar_observe").catch(() => {});
      return stop;
    },
    serverEvents: () => client.calendar(),
    serverSync: (request) => client.sync(request),
    preferences: () => readSyncPreferences(accountId),
    installationId: () => installationIdFor(accountId),
    readBaseline: () => readSyncBaseline(accountId),
    writeBaseline: (baseline) => writeSyncBaseline(accountId, baseline),
    afterServerChange: () => stores.for(accountId).refresh(true),
    serverChanged: (onChange) =>
      stores.serverChanged.subscribe((changed) => {
        if (changed === accountId) onChange();
      }),
    now: () => new Date(),
  };
}

// Each hand-over replaces the pending reminders with its list, so they go one at a time in the order made:
// two in flight at once may be applied the other way round, and an older list would cancel a newer reminder.
// Same for every window: the back end's reminders are the program's, so hand-overs queue in one line.
let lastHandOver: Promise<unknown> = Promise.resolve();

export function handReminders(
  accountId: string,
  events: CloudCalendarEvent[],
  requestPermission: boolean,
): Promise<string> {
  const list = events.map((e) => ({
    id: e.id,
    title: e.title,
    startAt: e.startAt,
    reminderAt: e.reminderAt,
    revision: e.revision,
  }));
  const handed = lastHandOver.then(() =>
    desktopCommand<string>("desktop_digest_reminders", { accountId, events: list, requestPermission }),
  );
  lastHandOver = handed.catch(() => {});
  return handed;
}

const BACKGROUND_SPACING_MS = 30000;

export function startBackgroundDigestRefresh(stores: DigestStores, accountId: string): () => void {
  let stopped = false;
  let running = false;
  let last = -Infinity;
  const attempt = () => {
    if (stopped || running || document.visibilityState !== "visible") return;
    if (Date.now() - last < BACKGROUND_SPACING_MS) return;
    running = true;
    last = Date.now();
    void stores
      .for(accountId)
      .refresh()
      .catch(() => {})
      .finally(() => {
        running = false;
      });
  };
  const first = setTimeout(attempt, 0);
  window.addEventListener("focus", attempt);
  document.addEventListener("visibilitychange", attempt);
  return () => {
    stopped = true;
    clearTimeout(first);
    window.removeEventListener("focus", attempt);
    document.removeEventListener("visibilitychange", attempt);
  };
}

export function DigestBackground({ accountId }: WorkspacePageProps) {
  const { digests, calendarSync } = useWindowState();
  useEffect(() => {
    if (!accountId) return;
    const stopRefresh = startBackgroundDigestRefresh(digests, accountId);
    const stopSync = startCalendarSync(calendarSync, accountId, nativeCalendarDependencies(digests, accountId));
    return () => {
      stopRefresh();
      stopSync();
    };
  }, [accountId, digests, calendarSync]);
  return null;
}
