// The event sheet: adds, reviews, edits and repeats an event, previews a
// series' dates, removes a saved event, and reviews a cancellation.
import { useEffect, useMemo, useRef, useState } from "react";
import type { CalendarSyncState } from "./calendarSync";
import { DigestSheet, LinkList, eventTimeText, removesDeviceCopy } from "./DigestSheets";
import {
  REMINDER_CHOICES,
  chooseFrequency,
  eventToSave,
  initialForm,
  plainDescription,
  withStart,
  type EventForm,
  type EventReview,
  type SavedEvent,
} from "./eventEditor";
import { relatedLinks } from "./pageModel";
import { PeopleRow } from "./DigestPeople";
import type { CalendarRecurrence, CloudCalendarEvent, DigestSource } from "./types";

const deviceZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone;
const PREVIEW_DELAY_MS = 200;
const WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
const FREQUENCIES: Array<[CalendarRecurrence["frequency"] | "none", string]> = [
  ["none", "Does not repeat"],
  ["daily", "Daily"],
  ["weekly", "Weekly"],
  ["monthly", "Monthly"],
  ["yearly", "Yearly"],
];

export function seriesDateText(event: CloudCalendarEvent, device = deviceZone()): string {
  if (event.allDay) return event.startAt.slice(0, 10);
  const at = new Date(event.startAt);
  const local = at.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  const zone = event.timezone;
  if (!zone || zone === device) return local;
  try {
    const there = at.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short", timeZone: zone });
    return `${local} (${there} · ${zone})`;
  } catch {
    return `${at.toISOString()} · UTC (meeting timezone: ${zone})`;
  }
}

type Preview = { key: string; status: "loading" | "ready" | "error"; dates: CloudCalendarEvent[]; error?: string };

export interface EventEditorProps {
  accountId: string;
  review: EventReview;
  sources: DigestSource[];
  sync: CalendarSyncState;
  error: string | null;
  busy: boolean;
  previewSeries(event: CloudCalendarEvent, signal: AbortSignal): Promise<CloudCalendarEvent[]>;
  onSave(event: SavedEvent, asSeries: boolean): Promise<boolean>;
  onRemove(): Promise<void>;
  onClose(): void;
  onOpenSources?(ids: string[]): void;
  now?: () => number;
}

export function DigestEventEditor(props: EventEditorProps) {
  const { review } = props;
  if (review.candidate?.calendarAction === "delete") return <CancellationReview {...props} />;
  return <EventEditorForm {...props} />;
}

function CancellationReview({ review, sources, onRemove, onClose, error, busy }: EventEditorProps) {
  const series = review.series;
  return (
    <DigestSheet title="Review cancellation" error={error} onClose={onClose}>
      <h3>{review.event.title}</h3>
      {series.length ? (
        <>
          <p>{series.length} events in this series</p>
          <ul>
            {series.map((e) => (
              <li key={e.id}>{eventTimeText(e)}</li>
            ))}
          </ul>
        </>
      ) : (
        <p>{eventTimeText(review.event)}</p>
      )}
      <LinkList links={relatedLinks(review.event, sources)} />
      <p>
        {series.length
          ? "These events will be removed from your personal Tamsu calendar."
          : "Only this event will be removed from your personal Tamsu calendar."}{" "}
        Source calendars and invitations stay unchanged.
      </p>
      <footer>
        <button type="button" onClick={onClose}>
          Keep event
        </button>
        <button type="button" disabled={busy} onClick={() => void onRemove()}>
          Confirm removal
        </button>
      </footer>
    </DigestSheet>
  );
}

function EventEditorForm(props: EventEditorProps) {
  const { review, sources } = props;
  const event = review.event;
  const isNew = event.revision === 0;
  const loaded = useMemo(() => initialForm(event), [event]);
  const [form, setForm] = useState<EventForm>(loaded);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [attempt, setAttempt] = useState(0);
  const now = props.now ?? Date.now;
  const repeating = isNew && form.recurrence !== null;

  // The event the form would save, or why it cannot.
  const built = useMemo(() => {
    try {
      return { event: eventToSave(event, loaded, form, now(), isNew), error: null };
    } catch (failure) {
      return {
        event: null,
        error: failure instanceof Error && failure.message ? failure.message : "Check the event dates.",
      };
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [event, loaded, form, isNew]);
  const previewKey = repeating && built.event ? JSON.stringify([built.event, attempt]) : null;
  const requestPreview = useRef(props.previewSeries);
  requestPreview.current = props.previewSeries;
  useEffect(() => {
    if (!previewKey || !built.event) return;
    const controller = new AbortController();
    const target = built.event;
    const timer = setTimeout(() => {
      setPreview({ key: previewKey, status: "loading", dates: [] });
      requestPreview.current(target, controller.signal).then(
        (dates) => !controller.signal.aborted && setPreview({ key: previewKey, status: "ready", dates }),
        (failure) => {
          if (controller.signal.aborted) return;
          const message = failure instanceof Error ? failure.message : "";
          setPreview({
            key: previewKey,
            status: "error",
            dates: [],
            error: /timed out/i.test(message) ? "Loading dates timed out." : message || "Could not load dates.",
          });
        },
      );
    }, PREVIEW_DELAY_MS);
    return () => {
      clearTimeout(timer);
      controller.abort();
    };
  }, [previewKey, built.event]);
  const previewReady = !repeating || (preview?.key === previewKey && preview.status === "ready");

  const set = (change: Partial<EventForm>) => setForm((f) => ({ ...f, ...change }));
  const setRecurrence = (change: Partial<CalendarRecurrence>) =>
    setForm((f) => (f.recurrence ? { ...f, recurrence: { ...f.recurrence, ...change } } : f));
  const submit = async () => {
    if (!previewReady) return;
    if (!built.event) return setError(built.error);
    if (!form.title.trim()) return setError("Add a title.");
    setError(null);
    try {
      await props.onSave(built.event, repeating);
    } catch (failure) {
      setError(failure instanceof Error && failure.message ? failure.message : "Could not save this event.");
    }
  };
  const changed = review.changed;
  const title = isNew ? "Review calendar event" : "Edit event";
  const submitLabel = repeating
    ? "Confirm series"
    : review.candidate?.calendarAction === "update"
      ? "Confirm change"
      : !isNew
        ? "Save event"
        : "Add to calendar";
  const recurrence = form.recurrence;
  const withSources = event.sourceIds.length > 0;
  return (
    <>
      <DigestSheet title={title} error={props.error ?? error} onClose={props.onClose}>
        {review.candidate?.calendarAction === "update" && changed && (
          <p className="tamsu-note">
            Currently: {changed.title} · {eventTimeText(changed)}
          </p>
        )}
        <form
          className="digest-event-form"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <label>
            Title
            <input required maxLength={500} value={form.title} onChange={(e) => set({ title: e.target.value })} />
          </label>
          <label>
            {form.allDay ? "Start date" : "Start time"}
            <input
              type={form.allDay ? "date" : "datetime-local"}
              value={form.start}
              onChange={(e) => setForm((f) => withStart(f, e.target.value))}
            />
          </label>
          <label>
            {form.allDay ? "End date (exclusive)" : "End time (optional)"}
            <input
              type={form.allDay ? "date" : "datetime-local"}
              min={form.start}
              value={form.end}
              onChange={(e) => set({ end: e.target.value })}
            />
          </label>
          {!form.allDay && (
            <label>
              Remind me
              <select
                value={form.reminder === null ? "" : String(form.reminder)}
                onChange={(e) => set({ reminder: e.target.value === "" ? null : Number(e.target.value) })}
              >
                {REMINDER_CHOICES.map((c) => (
                  <option key={c.label} value={c.minutes === null ? "" : String(c.minutes)}>
                    {c.label}
                  </option>
                ))}
              </select>
            </label>
          )}
          <p className="tamsu-note">
            Shown in {deviceZone()}
            {event.timezone ? ` · Event timezone: ${event.timezone}` : ""} · Personal calendar. No invitations are sent.
          </p>
          {isNew && (
            <fieldset>
              <legend>Repeat</legend>
              <label>
                Frequency
                <select
                  value={recurrence?.frequency ?? "none"}
                  onChange={(e) =>
                    setForm((f) =>
                      chooseFrequency(
                        f,
                        e.target.value as CalendarRecurrence["frequency"] | "none",
                        event.timezone,
                        deviceZone(),
                      ),
                    )
                  }
                >
                  {FREQUENCIES.map(([value, label]) => (
                    <option key={value} value={value}>
                      {label}
                    </option>
                  ))}
                </select>
              </label>
              {recurrence && (
                <>
                  <label>
                    Every
                    <input
                      type="number"
                      min={1}
                      max={99}
                      value={recurrence.interval}
                      onChange={(e) =>
                        setRecurrence({ interval: Math.min(99, Math.max(1, Number(e.target.value) || 1)) })
                      }
                    />
                  </label>
                  <label>
                    Meeting timezone
                    <input
                      required
                      value={recurrence.timezone}
                      onChange={(e) => setRecurrence({ timezone: e.target.value })}
                    />
                  </label>
                  {recurrence.frequency === "weekly" && (
                    <div role="group" aria-label="Weekdays">
                      {WEEKDAYS.map((day, i) => (
                        <label key={day}>
                          <input
                            type="checkbox"
                            checked={recurrence.weekdays.includes(i + 1)}
                            onChange={(e) =>
                              setRecurrence({
                                weekdays: e.target.checked
                                  ? [...recurrence.weekdays, i + 1].sort((a, b) => a - b)
                                  : recurrence.weekdays.filter((d) => d !== i + 1),
                              })
                            }
                          />
                          {day}
                        </label>
                      ))}
                    </div>
                  )}
                  <label>
                    Ends
                    <select
                      value={recurrence.until ? "until" : "count"}
                      onChange={(e) =>
                        setRecurrence(
                          e.target.value === "until"
                            ? { until: form.start.slice(0, 10), count: null }
                            : { until: null, count: 12 },
                        )
                      }
                    >
                      <option value="count">After a number of occurrences</option>
                      <option value="until">On a date (inclusive)</option>
                    </select>
                  </label>
                  {recurrence.until ? (
                    <label>
                      Last date
                      <input
                        type="date"
                        value={recurrence.until}
                        onChange={(e) => setRecurrence({ until: e.target.value })}
                      />
                    </label>
                  ) : (
                    <label>
                      Occurrences
                      <input
                        type="number"
                        min={1}
                        max={250}
                        value={recurrence.count ?? 12}
                        onChange={(e) =>
                          setRecurrence({ count: Math.min(250, Math.max(1, Number(e.target.value) || 1)) })
                        }
                      />
                    </label>
                  )}
                </>
              )}
            </fieldset>
          )}
          {repeating && (
            <section className="digest-series-preview" aria-label="Series dates" aria-live="polite">
              {!built.event ? (
                <p>{built.error}</p>
              ) : !preview || preview.key !== previewKey || preview.status === "loading" ? (
                <p>Loading dates…</p>
              ) : preview.status === "error" ? (
                <p>
                  {preview.error}{" "}
                  <button type="button" onClick={() => setAttempt((n) => n + 1)}>
                    Retry
                  </button>
                </p>
              ) : preview.dates.length === 0 ? (
                <p>No dates match this rule.</p>
              ) : (
                <>
                  <p>{preview.dates.length} dates</p>
                  <ul>
                    {preview.dates.map((d, i) => (
                      <li key={`${d.id}:${i}`}>{seriesDateText(d)}</li>
                    ))}
                  </ul>
                </>
              )}
            </section>
          )}
          {event.seriesId && (
            <p className="tamsu-note">
              Part of a repeating series. Editing or removing here affects only this occurrence.
            </p>
          )}
          <LinkList links={relatedLinks(event, sources)} />
          {withSources ? (
            <PeopleRow
              item={{ sourceIds: event.sourceIds, ownerAccountId: review.candidate?.ownerAccountId }}
              sources={sources}
              accountId={props.accountId}
              onOpen={(ids) => props.onOpenSources?.(ids)}
              withMessages
            />
          ) : (
            event.description && <p className="digest-description">{plainDescription(event.description)}</p>
          )}
          <footer>
            {!isNew && (
              <button type="button" onClick={() => setConfirming(true)}>
                Remove event
              </button>
            )}
            <button type="button" onClick={props.onClose}>
              Cancel
            </button>
            <button type="submit" disabled={props.busy || !previewReady}>
              {submitLabel}
            </button>
          </footer>
        </form>
      </DigestSheet>
      {confirming && (
        <DigestSheet title="Remove this event?" role="alertdialog" onClose={() => !props.busy && setConfirming(false)}>
          <p>{event.title}</p>
          <p>
            {removesDeviceCopy(props.accountId, event, props.sync)
              ? "It is removed from your Tamsu calendar and from your device calendar."
              : "It is removed from your Tamsu calendar."}
          </p>
          <footer>
            <button type="button" disabled={props.busy} onClick={() => setConfirming(false)}>
              Keep event
            </button>
            <button type="button" disabled={props.busy} onClick={() => void props.onRemove()}>
              {props.busy ? "Removing…" : "Remove"}
            </button>
          </footer>
        </DigestSheet>
      )}
    </>
  );
}
