// The month grid and the week time grid of the personal calendar with the
// proposals that still need review.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import {
  dayKey,
  entryDays,
  layoutDayTimeline,
  monthCellEntries,
  monthGridDays,
  placementStyle,
  weekScrollTop,
  weekStart,
  HOUR_PX,
} from "./calendarLayout";
import { localTimeZone } from "./localZone";
import type { CalendarEntry } from "./pageModel";

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

// Formatters made once: building one per cell was most of a month's render.
const FULL_DATE = new Intl.DateTimeFormat(undefined, { dateStyle: "full" });
const MONTH_TITLE = new Intl.DateTimeFormat(undefined, { month: "long", year: "numeric" });
const SHORT_DAY = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
const SHORT_DAY_YEAR = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", year: "numeric" });
const SHORT_WEEKDAY = new Intl.DateTimeFormat(undefined, { weekday: "short" });

// A click made by the keyboard (Enter or Space) has no pointer position.
const fromKeyboard = (event: ReactMouseEvent) => event.detail === 0;

function twoDigitTime(iso: string): string {
  const d = new Date(iso);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

function parseDay(day: string): Date {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y, m - 1, d);
}

function entriesByDay(entries: CalendarEntry[]): Map<string, CalendarEntry[]> {
  const map = new Map<string, CalendarEntry[]>();
  for (const entry of entries) {
    for (const day of entryDays({ key: entry.key, startAt: entry.startAt, endAt: entry.endAt, allDay: entry.allDay })) {
      const list = map.get(day) ?? [];
      list.push(entry);
      map.set(day, list);
    }
  }
  for (const list of map.values()) list.sort((a, b) => a.startAt.localeCompare(b.startAt));
  return map;
}

function hoverText(entry: CalendarEntry): string {
  if (!entry.candidate) return entry.title;
  return `${entry.cancellation ? "Cancellation to review: " : "To review: "}${entry.title}`;
}

export interface CalendarViewProps {
  month: string;
  selectedDay: string;
  entries: CalendarEntry[];
  today?: Date;
  onMonth(month: string): void;
  onSelectDay(day: string): void;
  onOpen(entry: CalendarEntry): void;
}

export function DigestCalendar(props: CalendarViewProps) {
  const [mode, setMode] = useState<{ view: "month" | "week"; instant: boolean; moved: boolean }>({
    view: "month",
    instant: true,
    moved: false,
  });
  const frame = useRef<HTMLDivElement>(null);
  // Focus follows the switch: the week's heading, or the selected day's number in the month.
  useEffect(() => {
    if (!mode.moved) return;
    const target = frame.current?.querySelector<HTMLElement>(
      mode.view === "week" ? ".digest-week h3" : ".digest-day.selected .digest-day-number",
    );
    target?.focus();
  }, [mode]);
  return (
    <div ref={frame} key={mode.view} className={`digest-calendar-view${mode.instant ? "" : " digest-view-enter"}`}>
      {mode.view === "month" ? (
        <DigestMonthView
          {...props}
          onOpenWeek={(day, keyboard) => {
            props.onSelectDay(day);
            setMode({ view: "week", instant: Boolean(keyboard), moved: true });
          }}
        />
      ) : (
        <DigestWeekView
          {...props}
          onMonthView={(keyboard) => setMode({ view: "month", instant: Boolean(keyboard), moved: true })}
        />
      )}
    </div>
  );
}

export function DigestMonthView(props: CalendarViewProps & { onOpenWeek(day: string, fromKeyboard?: boolean): void }) {
  const today = props.today ?? new Date();
  const [year, month] = props.month.split("-").map(Number);
  const days = useMemo(() => monthGridDays(year, month - 1), [year, month]);
  const byDay = useMemo(() => entriesByDay(props.entries), [props.entries]);
  const todayKey = dayKey(today);
  const grid = useRef<HTMLDivElement>(null);
  const [cellHeight, setCellHeight] = useState(120);
  useLayoutEffect(() => {
    const node = grid.current;
    if (!node || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const height = node.getBoundingClientRect().height / 6;
      if (height > 0) setCellHeight(height);
    });
    observer.observe(node);
    return () => observer.disconnect();
  }, []);
  const shift = (delta: number) => {
    const d = new Date(year, month - 1 + delta, 1);
    props.onMonth(`${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}`);
  };
  const title = MONTH_TITLE.format(new Date(year, month - 1, 1));
  return (
    <div className="digest-month">
      <header className="digest-calendar-head">
        <h3>{title}</h3>
        <button type="button" onClick={() => shift(-1)}>
          Previous month
        </button>
        <button
          type="button"
          onClick={() => {
            props.onMonth(dayKey(today).slice(0, 7));
            props.onSelectDay(dayKey(today));
          }}
        >
          Today
        </button>
        <button type="button" onClick={() => shift(1)}>
          Next month
        </button>
        <span className="digest-legend">
          <i className="scheduled" /> Scheduled <i className="review" /> To review
        </span>
      </header>
      <div className="digest-weekdays">
        {WEEKDAYS.map((d) => (
          <span key={d}>{d}</span>
        ))}
      </div>
      <div className="digest-month-grid" ref={grid}>
        {days.map((date) => {
          const key = dayKey(date);
          const list = byDay.get(key) ?? [];
          const { shown, hidden } = monthCellEntries(list.length, cellHeight);
          const outside = date.getMonth() !== month - 1;
          return (
            <div
              key={key}
              className={`digest-day${outside ? " outside" : ""}${key === props.selectedDay ? " selected" : ""}${key === todayKey ? " today" : ""}`}
              data-day={key}
              onClick={(event) => {
                if (event.target === event.currentTarget) props.onOpenWeek(key);
              }}
            >
              <button
                type="button"
                className="digest-day-number"
                aria-label={FULL_DATE.format(date)}
                aria-pressed={key === props.selectedDay}
                onClick={(event) => props.onOpenWeek(key, fromKeyboard(event))}
              >
                {date.getDate()}
              </button>
              {list.slice(0, shown).map((entry) => (
                <button
                  key={entry.key}
                  type="button"
                  className={`digest-entry${entry.candidate ? " review" : ""}`}
                  title={hoverText(entry)}
                  onClick={() => props.onOpen(entry)}
                >
                  <span>{entry.allDay ? "All day" : twoDigitTime(entry.startAt)}</span>{" "}
                  {entry.cancellation ? `Cancel: ${entry.title}` : entry.title}
                </button>
              ))}
              {hidden > 0 && (
                <button
                  type="button"
                  className="digest-more"
                  onClick={(event) => props.onOpenWeek(key, fromKeyboard(event))}
                >
                  +{hidden} more
                </button>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function timeRange(entry: CalendarEntry): string {
  const start = new Date(entry.startAt);
  const text = (d: Date) => `${d.getHours()}:${String(d.getMinutes()).padStart(2, "0")}`;
  return entry.endAt ? `${text(start)} – ${text(new Date(entry.endAt))}` : text(start);
}

export function DigestWeekView(props: CalendarViewProps & { onMonthView(fromKeyboard?: boolean): void }) {
  const today = props.today ?? new Date();
  const first = weekStart(parseDay(props.selectedDay));
  const firstKey = dayKey(first);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const days = useMemo(
    () => Array.from({ length: 7 }, (_, i) => new Date(first.getFullYear(), first.getMonth(), first.getDate() + i)),
    [firstKey],
  );
  const byDay = useMemo(() => entriesByDay(props.entries), [props.entries]);
  const scroller = useRef<HTMLDivElement>(null);
  const zone = localTimeZone();
  const move = (delta: number) => {
    const d = parseDay(props.selectedDay);
    const next = new Date(d.getFullYear(), d.getMonth(), d.getDate() + delta);
    props.onSelectDay(dayKey(next));
    props.onMonth(dayKey(next).slice(0, 7));
  };
  useEffect(() => {
    const list = byDay.get(props.selectedDay) ?? [];
    const timed = layoutDayTimeline(
      parseDay(props.selectedDay),
      list.map((e) => ({ key: e.key, startAt: e.startAt, endAt: e.endAt, allDay: e.allDay })),
    );
    const minute = timed.length ? timed[0].startMinute : list.length ? 0 : 540;
    const node = scroller.current;
    if (node) node.scrollTop = weekScrollTop(minute, 0);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.selectedDay]);
  const last = days[6];
  const range = `${SHORT_DAY.format(first)} – ${SHORT_DAY_YEAR.format(last)}`;
  const allDay = days.some((d) => (byDay.get(dayKey(d)) ?? []).some((e) => e.allDay));
  return (
    <div className="digest-week">
      <header className="digest-calendar-head">
        <button type="button" onClick={(event) => props.onMonthView(fromKeyboard(event))}>
          Month
        </button>
        <h3 tabIndex={-1}>{range}</h3>
        <button type="button" onClick={() => move(-7)}>
          Previous week
        </button>
        <button type="button" onClick={() => props.onSelectDay(dayKey(today))}>
          Today
        </button>
        <button type="button" onClick={() => move(7)}>
          Next week
        </button>
        <span className="digest-legend">Scheduled · To review · {zone}</span>
      </header>
      <div className="digest-week-heads">
        {days.map((d) => (
          <button
            key={dayKey(d)}
            type="button"
            aria-pressed={dayKey(d) === props.selectedDay}
            onClick={() => props.onSelectDay(dayKey(d))}
          >
            {SHORT_WEEKDAY.format(d)} {d.getDate()}
          </button>
        ))}
      </div>
      {allDay && (
        <div className="digest-week-allday">
          <span>All day</span>
          {days.map((d) => (
            <div key={dayKey(d)}>
              {(byDay.get(dayKey(d)) ?? [])
                .filter((e) => e.allDay)
                .map((e) => (
                  <button
                    key={e.key}
                    type="button"
                    className="digest-entry"
                    title={hoverText(e)}
                    onClick={() => props.onOpen(e)}
                  >
                    {e.title}
                  </button>
                ))}
            </div>
          ))}
        </div>
      )}
      <div className="digest-week-scroll" ref={scroller}>
        <div className="digest-week-grid" style={{ height: 24 * HOUR_PX }}>
          <div className="digest-hours">
            {Array.from({ length: 24 }, (_, h) => (
              <span key={h} style={{ top: h * HOUR_PX }}>{`${String(h).padStart(2, "0")}:00`}</span>
            ))}
          </div>
          {days.map((d) => {
            const list = byDay.get(dayKey(d)) ?? [];
            const placed = layoutDayTimeline(
              d,
              list.map((e) => ({ key: e.key, startAt: e.startAt, endAt: e.endAt, allDay: e.allDay })),
            );
            const byKey = new Map(list.map((e) => [e.key, e]));
            return (
              <div key={dayKey(d)} className="digest-week-day" data-day={dayKey(d)}>
                {placed.map((p) => {
                  const entry = byKey.get(p.key)!;
                  const label = entry.candidate
                    ? `${entry.cancellation ? "Review cancellation: " : "Review: "}${entry.title}`
                    : entry.title;
                  return (
                    <button
                      key={p.key}
                      type="button"
                      className={`digest-timed${entry.candidate ? " review" : ""}`}
                      style={{ position: "absolute", ...placementStyle(p) }}
                      title={hoverText(entry)}
                      aria-label={label}
                      onClick={() => props.onOpen(entry)}
                    >
                      <strong>{entry.title}</strong> <span>{entry.cancellation ? "To cancel" : timeRange(entry)}</span>
                    </button>
                  );
                })}
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}
