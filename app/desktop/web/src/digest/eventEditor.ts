// The event under review or edit: what a proposal shows (`reviewProposal`),
// the editor's form, repeat rules and the event it saves.
import { addedEventOf, isDeleteProposal, isSeriesCancellation, relatedLinks } from "./pageModel";
import type { CalendarCandidate, CalendarRecurrence, CloudCalendarEvent, DigestSource } from "./types";

export interface EventReview {
  event: CloudCalendarEvent;
  candidate: CalendarCandidate | null;
  changed: CloudCalendarEvent | null;
  series: CloudCalendarEvent[];
}

const SOURCE_IDS_KEPT = 20;

function shifted(value: string | null | undefined, ms: number): string | null {
  if (!value) return null;
  const at = Date.parse(value);
  return Number.isFinite(at) ? new Date(at + ms).toISOString() : value;
}

export function reviewProposal(
  candidate: CalendarCandidate,
  events: CloudCalendarEvent[],
  sources: DigestSource[],
  digestTimezone: string | null | undefined,
): EventReview {
  if (isSeriesCancellation(candidate)) {
    const series = events
      .filter((e) => e.seriesId === candidate.existingSeriesId)
      .sort((a, b) => Date.parse(a.startAt) - Date.parse(b.startAt));
    if (!series.length) throw new Error("This series changed. Refresh before reviewing its cancellation.");
    return { event: series[0], candidate, changed: null, series };
  }
  if (candidate.calendarAction === "update" || isDeleteProposal(candidate)) {
    const changed = events.find(
      (e) => e.id === candidate.existingEventId && e.revision === candidate.existingEventRevision,
    );
    if (!changed) throw new Error("This event changed. Refresh and review the latest suggestion.");
    if (isDeleteProposal(candidate)) return { event: changed, candidate, changed, series: [] };
    const startAt = candidate.startAt || changed.startAt;
    const shift =
      Number.isFinite(Date.parse(startAt)) && Number.isFinite(Date.parse(changed.startAt))
        ? Date.parse(startAt) - Date.parse(changed.startAt)
        : 0;
    const ids = [...new Set([...changed.sourceIds, ...candidate.sourceIds])].slice(-SOURCE_IDS_KEPT);
    return {
      event: {
        ...changed,
        title: candidate.title,
        startAt,
        endAt: candidate.endAt || shifted(changed.endAt, shift),
        reminderAt: shifted(changed.reminderAt, shift),
        timezone: candidate.timezone || changed.timezone || null,
        sourceIds: ids,
      },
      candidate,
      changed,
      series: [],
    };
  }
  const existing = addedEventOf(candidate, events);
  if (existing) return { event: existing, candidate, changed: null, series: [] };
  return {
    event: {
      id: `digest-${candidate.id}`,
      title: candidate.title,
      startAt: candidate.startAt ?? "",
      endAt: candidate.endAt ?? null,
      allDay: false,
      description: candidate.text,
      sourceIds: candidate.sourceIds,
      revision: 0,
      reminderAt: null,
      links: relatedLinks(candidate, sources, true).map((l) => ({ url: l.url })),
      timezone: candidate.recurrence?.timezone || candidate.timezone || digestTimezone || null,
      recurrence: candidate.recurrence ?? null,
    },
    candidate,
    changed: null,
    series: [],
  };
}

// The form of the editor: local date ("YYYY-MM-DD") or local date and time ("YYYY-MM-DDTHH:mm") texts.
export interface EventForm {
  title: string;
  allDay: boolean;
  start: string;
  end: string;
  reminder: number | null;
  recurrence: CalendarRecurrence | null;
}

export const REMINDER_CHOICES: Array<{ minutes: number | null; label: string }> = [
  { minutes: null, label: "No reminder" },
  { minutes: 0, label: "At start" },
  { minutes: 5, label: "5 minutes before" },
  { minutes: 10, label: "10 minutes before" },
  { minutes: 15, label: "15 minutes before" },
  { minutes: 60, label: "1 hour before" },
];

const pad = (n: number) => String(n).padStart(2, "0");
export const localDate = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
export const localDateTime = (d: Date) => `${localDate(d)}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
const DAY_MS = 86_400_000;

// A form text as an instant: all-day dates at UTC midnight, times in local time.
export function formInstant(value: string, allDay: boolean): number {
  if (!value) return NaN;
  if (allDay) return Date.parse(`${value.slice(0, 10)}T00:00:00Z`);
  return new Date(value).getTime();
}

function formText(instant: number, allDay: boolean): string {
  const d = new Date(instant);
  return allDay ? `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}` : localDateTime(d);
}

export function initialForm(event: CloudCalendarEvent): EventForm {
  const startMs = Date.parse(event.startAt);
  const start = Number.isFinite(startMs)
    ? event.allDay
      ? event.startAt.slice(0, 10)
      : localDateTime(new Date(startMs))
    : "";
  const endMs = event.endAt ? Date.parse(event.endAt) : NaN;
  const own = Number.isFinite(endMs) && Number.isFinite(startMs) ? endMs - startMs : 0;
  const duration = own > 0 ? own : event.allDay ? DAY_MS : 30 * 60_000;
  const end = start ? formText(formInstant(start, event.allDay) + duration, event.allDay) : "";
  const reminderMs = event.reminderAt ? Date.parse(event.reminderAt) : NaN;
  let reminder: number | null = null;
  if (!event.allDay) {
    if (Number.isFinite(reminderMs) && Number.isFinite(startMs)) reminder = Math.round((startMs - reminderMs) / 60_000);
    else if (event.revision === 0 && !event.reminderAt) reminder = 10;
  }
  let recurrence = event.recurrence ?? null;
  if (recurrence && recurrence.count == null && !recurrence.until)
    recurrence = { ...recurrence, count: defaultCount(recurrence.frequency) };
  return { title: event.title, allDay: event.allDay, start, end, reminder, recurrence };
}

// Moves the end with the start so the duration stays the same.
export function withStart(form: EventForm, start: string): EventForm {
  const before = formInstant(form.start, form.allDay);
  const end = formInstant(form.end, form.allDay);
  if (!Number.isFinite(before) || !Number.isFinite(end) || !start) return { ...form, start };
  return { ...form, start, end: formText(formInstant(start, form.allDay) + (end - before), form.allDay) };
}

export const defaultCount = (frequency: CalendarRecurrence["frequency"]) => (frequency === "yearly" ? 5 : 12);

export function chooseFrequency(
  form: EventForm,
  frequency: CalendarRecurrence["frequency"] | "none",
  eventTimezone: string | null | undefined,
  deviceTimezone: string,
): EventForm {
  if (frequency === "none") return { ...form, recurrence: null };
  return {
    ...form,
    recurrence: {
      frequency,
      interval: 1,
      weekdays: [],
      timezone: eventTimezone || deviceTimezone,
      count: defaultCount(frequency),
      until: null,
    },
  };
}

export interface SavedEvent extends CloudCalendarEvent {
  confirmSingleOccurrence: boolean;
}

// The event as it is sent: the loaded instant for an unchanged field, else the chosen one.
export function eventToSave(
  event: CloudCalendarEvent,
  loaded: EventForm,
  form: EventForm,
  now: number,
  isNew: boolean,
): SavedEvent {
  if (!form.start) throw new Error("Choose the start date and time.");
  const instant = (value: string, loadedValue: string, loadedIso: string | null) =>
    value === loadedValue && loadedIso && Number.isFinite(Date.parse(loadedIso)) && form.allDay === event.allDay
      ? Date.parse(loadedIso)
      : formInstant(value, form.allDay);
  const start = instant(form.start, loaded.start, event.startAt);
  if (!Number.isFinite(start)) throw new Error("Choose the start date and time.");
  const end = form.end ? instant(form.end, loaded.end, event.endAt) : null;
  if (end !== null && (!Number.isFinite(end) || end <= start)) throw new Error("End must follow start.");
  let reminderAt: string | null = null;
  if (!form.allDay && form.reminder !== null) {
    const at = start - form.reminder * 60_000;
    if (at < now) throw new Error("That reminder time has passed. Choose No reminder or a later date.");
    reminderAt = new Date(at).toISOString();
  }
  const recurrence = isNew ? form.recurrence : (event.recurrence ?? null);
  return {
    ...event,
    title: form.title.trim(),
    allDay: form.allDay,
    startAt: new Date(start).toISOString(),
    endAt: end === null ? null : new Date(end).toISOString(),
    reminderAt,
    recurrence,
    timezone: recurrence?.timezone || event.timezone || null,
    confirmSingleOccurrence: isNew && !recurrence,
  };
}

// The description as plain text: block ends as line breaks, list items as bullets, other tags gone.
export function plainDescription(text: string): string {
  if (!/<[a-z!/][^>]*>/i.test(text)) return text.trim();
  return text
    .replace(/<br\s*\/?>/gi, "\n")
    .replace(/<li[^>]*>/gi, "• ")
    .replace(/<\/(p|div|li|tr|h[1-6])\s*>/gi, "\n")
    .replace(/<[^>]+>/g, "")
    .replace(/&nbsp;/g, " ")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&#39;|&apos;/g, "'")
    .replace(/&amp;/g, "&")
    .replace(/[ \t]+\n/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}
