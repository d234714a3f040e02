// The sheet that copies events once from a calendar file, pasted text or a
// calendar link into the personal cloud calendar: input, review, report.
import { useRef, useState, type ChangeEvent } from "react";
import { fetchCalendarLink, importCalendarEvents, readCalendarFile, type ImportReport } from "./calendarImport";
import type { CloudCalendarEvent } from "./types";
import "./digest.css";
import { useEscapeLayer } from "../shared/escape";

export interface CalendarImportDialogProps {
  onClose(): void;
  // The cloud calendar's current events (a fresh read).
  loadExisting(): Promise<CloudCalendarEvent[]>;
  save(event: CloudCalendarEvent): Promise<unknown>;
  // Reload the store and ask for a device sync.
  onImported(): void;
  read?: typeof readCalendarFile;
  fetchLink?: (link: string) => Promise<string>;
  today?: Date;
}

const MAX_FILE_BYTES = 1000000;

function isoDay(day: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${day.getFullYear()}-${p(day.getMonth() + 1)}-${p(day.getDate())}`;
}

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

function occurrenceLabel(event: CloudCalendarEvent): string {
  if (event.allDay) return event.startAt.slice(0, 10);
  return new Date(event.startAt).toLocaleString(undefined, { dateStyle: "short", timeStyle: "short" });
}

export function CalendarImportDialog(props: CalendarImportDialogProps) {
  const today = props.today ?? new Date();
  const read = props.read ?? readCalendarFile;
  const fetchLink = props.fetchLink ?? ((link: string) => fetchCalendarLink(link));
  const [stage, setStage] = useState<"input" | "review" | "report">("input");
  useEscapeLayer(props.onClose);
  const [text, setText] = useState("");
  const [link, setLink] = useState("");
  const [from, setFrom] = useState(isoDay(today));
  const [to, setTo] = useState(isoDay(new Date(today.getFullYear() + 1, today.getMonth(), today.getDate())));
  const [busy, setBusy] = useState<"" | "link" | "read" | "import">("");
  const [error, setError] = useState<string | null>(null);
  const [events, setEvents] = useState<CloudCalendarEvent[]>([]);
  const [known, setKnown] = useState<Set<string>>(new Set());
  const [existing, setExisting] = useState<CloudCalendarEvent[]>([]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [warnings, setWarnings] = useState<string[]>([]);
  const [report, setReport] = useState<ImportReport | null>(null);
  // The file field keeps naming the file read until the text comes from elsewhere (typed, pasted or a link).
  const fileField = useRef<HTMLInputElement>(null);
  const forgetFile = () => {
    if (fileField.current) fileField.current.value = "";
  };

  const chooseFile = async (change: ChangeEvent<HTMLInputElement>) => {
    const file = change.target.files?.[0];
    if (!file) return;
    if (file.size > MAX_FILE_BYTES) {
      change.target.value = "";
      setError("Choose a file smaller than 1 MB.");
      return;
    }
    setError(null);
    setText(await file.text());
  };

  const loadLink = async () => {
    setBusy("link");
    setError(null);
    try {
      setText(await fetchLink(link));
      forgetFile();
      setLink("");
    } catch (e) {
      setError(messageOf(e, "Could not fetch calendar."));
    } finally {
      setBusy("");
    }
  };

  const preview = async () => {
    setBusy("read");
    setError(null);
    try {
      const [result, current] = await Promise.all([read(text, from, to), props.loadExisting()]);
      const knownKeys = new Set<string>();
      for (const e of current) {
        knownKeys.add(e.id);
        if (e.externalUid) knownKeys.add(e.externalUid);
      }
      const isKnown = (e: CloudCalendarEvent) =>
        knownKeys.has(e.id) || (!!e.externalUid && knownKeys.has(e.externalUid));
      setExisting(current);
      setKnown(new Set(result.events.filter(isKnown).map((e) => e.id)));
      setEvents(result.events);
      setSelected(new Set(result.events.filter((e) => !isKnown(e)).map((e) => e.id)));
      setWarnings(result.warnings);
      setStage("review");
    } catch (e) {
      setError(messageOf(e, "Could not import calendar."));
    } finally {
      setBusy("");
    }
  };

  const runImport = async () => {
    setBusy("import");
    setError(null);
    try {
      const chosen = events.filter((e) => selected.has(e.id));
      setReport(await importCalendarEvents(chosen, existing, props.save));
      setStage("report");
      props.onImported();
    } catch (e) {
      setError(messageOf(e, "Could not import events."));
    } finally {
      setBusy("");
    }
  };

  const toggle = (id: string) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setSelected(next);
  };

  const title = stage === "input" ? "Import ICS" : stage === "review" ? "Review import" : "Import complete";
  return (
    <div className="tamsu-sheet-backdrop">
      <section
        className="tamsu-sheet digest-import"
        role="dialog"
        aria-modal="true"
        aria-labelledby="digest-import-title"
      >
        <h2 id="digest-import-title">{title}</h2>
        {stage === "input" && (
          <>
            <label className="tamsu-field">
              <span>Paste calendar text</span>
              <textarea
                rows={8}
                placeholder="BEGIN:VCALENDAR…"
                value={text}
                onChange={(e) => {
                  setText(e.target.value);
                  forgetFile();
                }}
              />
            </label>
            <label className="tamsu-field">
              <span>Choose .ics file</span>
              <input ref={fileField} type="file" accept=".ics,text/calendar" onChange={(e) => void chooseFile(e)} />
            </label>
            <details>
              <summary>Import from a calendar link</summary>
              <label className="tamsu-field">
                <span>HTTPS or webcal link</span>
                <input type="url" value={link} onChange={(e) => setLink(e.target.value)} />
              </label>
              <button type="button" disabled={busy !== "" || !link.trim()} onClick={() => void loadLink()}>
                Load calendar text
              </button>
              <p className="tamsu-note">One-time import. The link is not stored.</p>
            </details>
            <div className="tamsu-row">
              <label className="tamsu-field">
                <span>From</span>
                <input type="date" value={from} onChange={(e) => setFrom(e.target.value)} />
              </label>
              <label className="tamsu-field">
                <span>Before</span>
                <input type="date" value={to} onChange={(e) => setTo(e.target.value)} />
              </label>
            </div>
            <p className="tamsu-note">One-time import, up to one year. Floating times use this device’s timezone.</p>
            {error && (
              <p role="alert" className="tamsu-error">
                {error}
              </p>
            )}
            <footer>
              <button type="button" onClick={props.onClose}>
                Cancel
              </button>
              <button type="button" disabled={!text.trim() || busy !== ""} onClick={() => void preview()}>
                {busy === "read" ? "Reading…" : "Preview events"}
              </button>
            </footer>
          </>
        )}
        {stage === "review" && (
          <>
            <p>{selected.size} occurrences selected</p>
            {warnings.map((warning) => (
              <p key={warning} className="tamsu-warning">
                {warning}
              </p>
            ))}
            <ul className="digest-import-list">
              {events.map((event) => (
                <li key={event.id}>
                  <label>
                    <input
                      type="checkbox"
                      checked={selected.has(event.id)}
                      disabled={known.has(event.id)}
                      onChange={() => toggle(event.id)}
                    />
                    <span>{event.title}</span> <time>{occurrenceLabel(event)}</time>
                  </label>
                </li>
              ))}
            </ul>
            <p className="tamsu-note">
              Alarms and invitations are not imported. You can set reminders after reviewing an event.
            </p>
            {error && (
              <p role="alert" className="tamsu-error">
                {error}
              </p>
            )}
            <footer>
              <button type="button" onClick={() => setStage("input")}>
                Back
              </button>
              <button type="button" disabled={selected.size === 0 || busy !== ""} onClick={() => void runImport()}>
                Import selected
              </button>
            </footer>
          </>
        )}
        {stage === "report" && report && (
          <>
            <p>
              {report.imported} {report.imported === 1 ? "event" : "events"} imported.
              {report.duplicates > 0 && ` ${report.duplicates} already in your calendar.`}
            </p>
            {report.skipped.length > 0 && (
              <>
                <p>
                  {report.skipped.length} {report.skipped.length === 1 ? "event was" : "events were"} skipped. Review
                  their details in the source calendar.
                </p>
                <ul>
                  {report.skipped.map((skip, index) => (
                    <li key={index}>
                      {skip.title}: {skip.reason}
                    </li>
                  ))}
                </ul>
              </>
            )}
            <footer>
              <button type="button" onClick={props.onClose}>
                Done
              </button>
            </footer>
          </>
        )}
      </section>
    </div>
  );
}
