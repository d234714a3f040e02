// What the digest page shows, worked out from the document, the calendar
// and the sync state: the page status, the proposals that still apply, the
// related links, the evidence groups, the sync line and the sidebar width.
import type { CalendarSyncState } from "./calendarSync";
import type { CalendarCandidate, CloudCalendarEvent, DigestDocument, DigestItem, DigestSource } from "./types";

export type DigestPageStatus =
  | "loading"
  | "unreachable"
  | "preparing"
  | "needsProvider"
  | "providerRejected"
  | "providerUnavailable"
  | "failed"
  | "ready";

export function digestPageStatus(digest: DigestDocument | null, digestError: string | null): DigestPageStatus {
  if (!digest) return digestError ? "unreachable" : "loading";
  if (!digest.snapshot) {
    if (digest.status === "updating" || digest.status === "loading") return "preparing";
    if (digest.errorCode === "missing_provider_auth") return "needsProvider";
    if (digest.errorCode === "provider_auth_rejected") return "providerRejected";
    if (digest.errorCode === "provider_unavailable") return "providerUnavailable";
    if (digest.status === "error") return "failed";
  }
  return "ready";
}

export type StatusAction = "reload" | "settings" | "refresh" | null;

export interface StatusLine {
  text: string;
  action: StatusAction;
  actionLabel?: string;
}

const NOT_READY: Record<Exclude<DigestPageStatus, "ready">, StatusLine> = {
  loading: { text: "Loading…", action: null },
  unreachable: { text: "Couldn't reach Tamsu", action: "reload", actionLabel: "Try again" },
  preparing: { text: "Preparing your digest…", action: null },
  needsProvider: {
    text: "Connect a model provider to get your digest",
    action: "settings",
    actionLabel: "Open settings",
  },
  providerRejected: {
    text: "Your model provider sign-in didn't work",
    action: "settings",
    actionLabel: "Open settings",
  },
  providerUnavailable: {
    text: "Your model provider is unavailable right now",
    action: "refresh",
    actionLabel: "Try again",
  },
  failed: { text: "Your digest couldn't be prepared", action: "refresh", actionLabel: "Try again" },
};

function shortDateTime(iso: string): string {
  return new Date(iso).toLocaleString(undefined, {
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export function digestStatusLine(status: DigestPageStatus, digest: DigestDocument | null, saving: boolean): StatusLine {
  if (status !== "ready") return NOT_READY[status];
  if (saving) return { text: "Saving changes…", action: null };
  const updated =
    digest?.updatedAt && !Number.isNaN(Date.parse(digest.updatedAt))
      ? `Updated ${shortDateTime(digest.updatedAt)}`
      : "Up to date";
  if (digest?.status === "updating") return { text: `${updated} · Updating…`, action: null };
  switch (digest?.errorCode ?? null) {
    case null:
    case undefined:
    case "":
      return { text: updated, action: null };
    case "missing_provider_auth":
      return { text: `${updated} · Connect a model provider`, action: "settings", actionLabel: "Open settings" };
    case "provider_auth_rejected":
      return { text: `${updated} · Provider sign-in didn't work`, action: "settings", actionLabel: "Open settings" };
    case "provider_unavailable":
      return { text: `${updated} · Provider unavailable`, action: "refresh", actionLabel: "Retry" };
    default:
      return { text: `${updated} · Last update failed`, action: "refresh", actionLabel: "Retry" };
  }
}

export function visibleItems(
  items: DigestItem[] | undefined,
  digest: DigestDocument | null,
): { shown: DigestItem[]; dismissed: DigestItem[] } {
  const dismissed = new Set((digest?.feedback ?? []).filter((f) => f.status === "dismissed").map((f) => f.id));
  const all = items ?? [];
  return { shown: all.filter((i) => !dismissed.has(i.id)), dismissed: all.filter((i) => dismissed.has(i.id)) };
}

export function isDeleteProposal(candidate: CalendarCandidate): boolean {
  return candidate.calendarAction === "delete";
}

export function isSeriesCancellation(candidate: CalendarCandidate): boolean {
  return isDeleteProposal(candidate) && candidate.calendarScope === "series" && !!candidate.existingSeriesId;
}

// A cancellation applies only while what it cancels is still saved.
export function candidateApplies(candidate: CalendarCandidate, events: CloudCalendarEvent[]): boolean {
  if (!isDeleteProposal(candidate)) return true;
  const saved = events.filter((e) => e.revision > 0);
  if (isSeriesCancellation(candidate)) return saved.some((e) => e.seriesId === candidate.existingSeriesId);
  return saved.some((e) => e.id === candidate.existingEventId);
}

export function addedEventOf(candidate: CalendarCandidate, events: CloudCalendarEvent[]): CloudCalendarEvent | null {
  const id = `digest-${candidate.id}`;
  return events.find((e) => e.id === id || (e.seriesId ? e.seriesId === id : false)) ?? null;
}

export function candidateNeedsReview(candidate: CalendarCandidate, events: CloudCalendarEvent[]): boolean {
  if (!candidateApplies(candidate, events)) return false;
  if (candidate.calendarAction === "update" || isDeleteProposal(candidate)) return true;
  return addedEventOf(candidate, events) === null;
}

export function candidateActionLabel(candidate: CalendarCandidate, events: CloudCalendarEvent[]): string {
  if (isDeleteProposal(candidate)) return "Review cancellation";
  if (candidate.calendarAction === "update") return "Review change";
  return addedEventOf(candidate, events) ? "View event" : "Review & add";
}

export function candidateStateLabel(candidate: CalendarCandidate, events: CloudCalendarEvent[]): string {
  if (isDeleteProposal(candidate)) return "Cancellation to review";
  return candidateNeedsReview(candidate, events) ? "To review" : "Scheduled";
}

// Sources grouped by conversation in the order of the item's source ids.
export function evidenceGroups(
  sourceIds: string[],
  sources: DigestSource[],
): Array<{ title: string; sources: DigestSource[] }> {
  const byId = new Map(sources.map((s) => [s.id, s]));
  const groups = new Map<string, { title: string; sources: DigestSource[] }>();
  for (const id of sourceIds) {
    const source = byId.get(id);
    if (!source) continue;
    const key = source.sessionId ?? source.sessionTitle ?? "";
    let group = groups.get(key);
    if (!group) {
      group = { title: source.sessionTitle || "Conversation", sources: [] };
      groups.set(key, group);
    }
    group.sources.push(source);
  }
  return [...groups.values()];
}

export function evidenceLabel(group: { title: string; sources: DigestSource[] }): string {
  return `↗ ${group.title}${group.sources.length > 1 ? ` · ${group.sources.length} messages` : ""}`;
}

const ZOOM_DOMAIN = "zoom.us";
const LINK = /\bhttps?:\/\/[^\s<>"')\]]+/gi;

function usableLink(text: string): URL | null {
  try {
    const url = new URL(text);
    if ((url.protocol !== "http:" && url.protocol !== "https:") || !url.hostname || url.username || url.password)
      return null;
    return url;
  } catch {
    return null;
  }
}

export interface RelatedLink {
  url: string;
  label: "Open Zoom" | "Open link";
  text: string;
}

function isZoomMeeting(url: URL): boolean {
  const host = url.hostname.toLowerCase();
  const zoom = host === ZOOM_DOMAIN || host.endsWith(`.${ZOOM_DOMAIN}`);
  return zoom && !/(\/ics|\.ics)\/?$/i.test(url.pathname);
}

export function shortenedLink(url: URL): string {
  const host = url.hostname.replace(/^www\./i, "");
  const segments = url.pathname.split("/").filter(Boolean);
  const last = segments[segments.length - 1] ?? "";
  if (/^[A-Za-z0-9]{20,}$/.test(last)) return host;
  const text = `${host}${url.pathname === "/" ? "" : url.pathname}`;
  return text.length > 48 ? `${text.slice(0, 48)}…` : text;
}

function linksIn(texts: string[]): string[] {
  return texts.flatMap((text) => (text.match(LINK) ?? []).map((link) => link.replace(/[.,;:!?]+$/, "")));
}

export function relatedLinks(
  subject: {
    links?: Array<{ url: string }> | null;
    sourceIds?: string[];
    description?: string | null;
    text?: string | null;
  },
  sources: DigestSource[],
  isProposal = false,
): RelatedLink[] {
  const sourceTexts = () => {
    const ids = new Set(subject.sourceIds ?? []);
    return linksIn(sources.filter((s) => ids.has(s.id)).map((s) => s.text ?? ""));
  };
  let raw: string[] = [];
  if (!isProposal && subject.links?.length) raw = subject.links.map((l) => l.url);
  else {
    raw = sourceTexts();
    if (!raw.length && !isProposal) raw = linksIn([subject.description ?? ""]);
  }
  const out: RelatedLink[] = [];
  const seen = new Set<string>();
  for (const text of raw) {
    const url = usableLink(text);
    if (!url || seen.has(url.href)) continue;
    seen.add(url.href);
    const zoom = isZoomMeeting(url);
    out.push({
      url: url.href,
      label: zoom ? "Open Zoom" : "Open link",
      text: zoom ? url.hostname : shortenedLink(url),
    });
    if (out.length === 10) break;
  }
  return out;
}

function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

export function syncRelativeTime(lastSyncedAt: string, now: Date): string {
  const seconds = (now.getTime() - Date.parse(lastSyncedAt)) / 1000;
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.round(seconds / 60)} min ago`;
  const at = new Date(lastSyncedAt);
  return `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
}

export interface SyncLine {
  text: string;
  action: "settings" | "retry" | null;
  actionLabel?: string;
}

export function syncStatusLine(state: CalendarSyncState, now: Date): SyncLine {
  switch (state.phase) {
    case "unavailable":
      return { text: "Device calendars sync automatically in the Tamsu desktop app.", action: null };
    case "permission":
      return {
        text: "Calendar access is off. Allow Tamsu to read your calendars in your desktop's calendar settings.",
        action: null,
      };
    case "error":
      return {
        text: `Calendar sync paused: ${state.error ?? "Calendar sync failed."} `,
        action: "retry",
        actionLabel: "Retry",
      };
    case "syncing":
      return {
        text: ` Syncing${state.calendars.length ? ` ${plural(state.calendars.length, "calendar")}` : " calendars"}…`,
        action: null,
      };
    case "synced": {
      const count = state.calendars.length ? ` · ${plural(state.calendars.length, "calendar")}` : "";
      const when = state.lastSyncedAt ? ` · ${syncRelativeTime(state.lastSyncedAt, now)}` : "";
      return { text: ` Synced${count}${when}`, action: null };
    }
    default:
      return { text: "Preparing calendar sync…", action: null };
  }
}

export const SIDEBAR_KEY = "tamsu.digest.sidebar-width.v1";
export const SIDEBAR_DEFAULT = 320;
export const SIDEBAR_MIN = 240;
export const SIDEBAR_MAX = 560;

export function clampSidebarWidth(width: number, pageWidth = 1120): number {
  const max = Math.min(SIDEBAR_MAX, pageWidth / 2);
  return Math.max(SIDEBAR_MIN, Math.min(max, Number.isFinite(width) ? width : SIDEBAR_DEFAULT));
}

export interface CalendarEntry {
  key: string;
  title: string;
  startAt: string;
  endAt: string | null;
  allDay: boolean;
  event: CloudCalendarEvent | null;
  candidate: CalendarCandidate | null;
  cancellation: boolean;
}

// One entry per cloud event (except those a listed cancellation targets) and
// per proposal that needs review; a series cancellation gives one entry per
// occurrence.
export function calendarEntries(events: CloudCalendarEvent[], candidates: CalendarCandidate[]): CalendarEntry[] {
  const pending = candidates.filter((c) => candidateNeedsReview(c, events));
  const cancelled = new Set<string>();
  for (const c of pending) {
    if (!isDeleteProposal(c)) continue;
    for (const e of events) {
      if (isSeriesCancellation(c) ? e.seriesId === c.existingSeriesId : e.id === c.existingEventId) cancelled.add(e.id);
    }
  }
  const out: CalendarEntry[] = events
    .filter((e) => !cancelled.has(e.id))
    .map((e) => ({
      key: `event:${e.id}`,
      title: e.title,
      startAt: e.startAt,
      endAt: e.endAt,
      allDay: e.allDay,
      event: e,
      candidate: null,
      cancellation: false,
    }));
  for (const c of pending) {
    if (isSeriesCancellation(c)) {
      for (const e of events.filter((e) => e.seriesId === c.existingSeriesId)) {
        out.push({
          key: `proposal:${c.id}:${e.id}`,
          title: e.title,
          startAt: e.startAt,
          endAt: e.endAt,
          allDay: e.allDay,
          event: e,
          candidate: c,
          cancellation: true,
        });
      }
      continue;
    }
    const changed = c.existingEventId ? (events.find((e) => e.id === c.existingEventId) ?? null) : null;
    const startAt = c.startAt || changed?.startAt;
    if (!startAt) continue;
    out.push({
      key: `proposal:${c.id}`,
      title: c.title,
      startAt,
      endAt: c.endAt ?? changed?.endAt ?? null,
      allDay: changed?.allDay ?? false,
      event: changed,
      candidate: c,
      cancellation: isDeleteProposal(c),
    });
  }
  return out;
}
