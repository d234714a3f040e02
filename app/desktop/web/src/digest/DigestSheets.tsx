// The digest page's sheets: the modal frame, the source messages, the
// calendar settings, and what the event sheet shares.
import { useRef, useState, type ReactNode } from "react";
import { desktopCommand } from "../bridge/commands";
import type { CalendarSyncState } from "./calendarSync";
import type { RelatedLink } from "./pageModel";
import { readSyncBaseline, readSyncPreferences, writeSyncPreferences } from "./syncStorage";
import type { CloudCalendarEvent, DigestSource } from "./types";
import { useEscapeLayer } from "../shared/escape";
import { useModalFocus } from "../shared/modalFocus";

export function DigestSheet(props: {
  title: string;
  error?: string | null;
  onClose(): void;
  children: ReactNode;
  role?: "dialog" | "alertdialog";
}) {
  const sheet = useRef<HTMLElement>(null);
  const close = useRef(props.onClose);
  close.current = props.onClose;
  useEscapeLayer(() => close.current());
  useModalFocus(sheet);
  return (
    <div className="tamsu-sheet-backdrop">
      <section
        ref={sheet}
        className="tamsu-sheet"
        role={props.role ?? "dialog"}
        aria-modal="true"
        aria-label={props.title}
        tabIndex={-1}
      >
        <header className="tamsu-sheet-head">
          <h2>{props.title}</h2>
          <button type="button" onClick={props.onClose}>
            Close
          </button>
        </header>
        {props.error && (
          <p role="alert" className="tamsu-error">
            {props.error}
          </p>
        )}
        {props.children}
      </section>
    </div>
  );
}

export function openExternal(url: string) {
  void desktopCommand("desktop_open_external_url", { url }).catch(() => {});
}

export function LinkList({ links }: { links: RelatedLink[] }) {
  if (!links.length) return null;
  return (
    <ul className="digest-links">
      {links.map((link) => (
        <li key={link.url}>
          <a
            href={link.url}
            onClick={(event) => {
              if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
              event.preventDefault();
              openExternal(link.url);
            }}
          >
            {link.label}
          </a>{" "}
          <span className="tamsu-note">{link.text}</span>
        </li>
      ))}
    </ul>
  );
}

export function SourceSheet(props: { ids: string[]; sources: DigestSource[]; onClose(): void }) {
  const wanted = new Set(props.ids);
  const shown = props.sources
    .filter((s) => wanted.has(s.id))
    .sort((a, b) => (a.createdAt ?? "").localeCompare(b.createdAt ?? ""));
  return (
    <DigestSheet title={shown[0]?.sessionTitle || "Source unavailable"} onClose={props.onClose}>
      {shown.length === 0 ? (
        <p>This message is no longer included or accessible. Refresh the digest.</p>
      ) : (
        <ul className="digest-sources">
          {shown.map((s) => (
            <li key={s.id}>
              <div className="tamsu-note">
                @{s.senderName ?? "Unknown"} · {s.createdAt ? new Date(s.createdAt).toLocaleString() : ""}
              </div>
              <div className="digest-source-text">{s.text}</div>
            </li>
          ))}
        </ul>
      )}
    </DigestSheet>
  );
}

export function CalendarSettingsSheet(props: { accountId: string; sync: CalendarSyncState; onClose(): void }) {
  const [preferences, setPreferences] = useState(() => readSyncPreferences(props.accountId));
  const change = (next: typeof preferences) => {
    setPreferences(next);
    writeSyncPreferences(props.accountId, next);
  };
  const calendars = props.sync.calendars;
  return (
    <DigestSheet title="Calendar settings" onClose={props.onClose}>
      <p>
        Every calendar on this computer stays in sync with your private Tamsu calendar automatically. Turn a calendar
        off to keep it out of Tamsu.
      </p>
      {calendars.length === 0 ? (
        <p>No device calendars were found yet. They appear here after the first sync.</p>
      ) : (
        <ul className="digest-calendars">
          {calendars.map((calendar) => (
            <li key={calendar.id}>
              <label>
                <input
                  type="checkbox"
                  checked={!preferences.excludedCalendarIds.includes(calendar.id)}
                  onChange={(event) =>
                    change({
                      ...preferences,
                      excludedCalendarIds: event.target.checked
                        ? preferences.excludedCalendarIds.filter((id) => id !== calendar.id)
                        : [...preferences.excludedCalendarIds, calendar.id],
                    })
                  }
                />
                {calendar.title}
              </label>
            </li>
          ))}
        </ul>
      )}
      <label>
        <input
          type="checkbox"
          checked={preferences.outbound}
          onChange={(event) => change({ ...preferences, outbound: event.target.checked })}
        />
        Add events created in Tamsu to my device calendar
      </label>
      {preferences.outbound && (
        <label className="tamsu-field">
          <span>Add them to</span>
          <select
            value={preferences.targetCalendarId ?? ""}
            onChange={(event) => change({ ...preferences, targetCalendarId: event.target.value || null })}
          >
            <option value="">System default calendar</option>
            {calendars
              .filter((c) => c.allowsModifications)
              .map((c) => (
                <option key={c.id} value={c.id}>
                  {c.title}
                </option>
              ))}
          </select>
        </label>
      )}
      <p className="tamsu-note">
        Turning a calendar off removes its events from Tamsu. Source calendars are never changed by that choice. No
        invitations are sent.
      </p>
      <footer>
        <button type="button" onClick={props.onClose}>
          Done
        </button>
      </footer>
    </DigestSheet>
  );
}

export function eventTimeText(event: CloudCalendarEvent): string {
  if (event.allDay)
    return new Date(`${event.startAt.slice(0, 10)}T00:00:00`).toLocaleDateString(undefined, { dateStyle: "medium" });
  return new Date(event.startAt).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

// Whether removing also removes the device copy: a device mirror whose
// calendar, by the sync baseline, allows modifications.
export function removesDeviceCopy(accountId: string, event: CloudCalendarEvent, sync: CalendarSyncState): boolean {
  const uid = event.externalUid ?? "";
  if (!uid.startsWith("device:")) return false;
  const calendarId = readSyncBaseline(accountId)[uid]?.calendarId;
  return !!calendarId && sync.calendars.some((c) => c.id === calendarId && c.allowsModifications);
}
