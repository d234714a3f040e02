// The Digest destination: the brief, the next steps and the calendar of the
// signed-in account, the agenda sidebar with proposals and the sync state,
// and the sheets for sources, calendar settings, import and events.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { WorkspacePageProps } from "../window/workspacePages";
import { handReminders } from "./background";
import { CalendarImportDialog } from "./CalendarImportDialog";
import { entryDays } from "./calendarLayout";
import { DigestCloudClient } from "./cloudClient";
import { DigestCalendar } from "./DigestCalendarViews";
import { CalendarSettingsSheet, LinkList, SourceSheet } from "./DigestSheets";
import { DigestEventEditor } from "./EventEditor";
import { PeopleRow } from "./DigestPeople";
import { reviewProposal, type EventReview } from "./eventEditor";
import {
  SIDEBAR_DEFAULT,
  SIDEBAR_KEY,
  SIDEBAR_MAX,
  SIDEBAR_MIN,
  calendarEntries,
  candidateActionLabel,
  candidateApplies,
  candidateStateLabel,
  clampSidebarWidth,
  digestPageStatus,
  digestStatusLine,
  evidenceGroups,
  evidenceLabel,
  isSeriesCancellation,
  relatedLinks,
  syncStatusLine,
  visibleItems,
  type CalendarEntry,
} from "./pageModel";
import { localTimeZone } from "./localZone";
import { useWindowState } from "../window/windowState";
import { requestCalendarSync } from "./syncStorage";
import type { CalendarCandidate, CloudCalendarEvent, DigestItem, DigestSource } from "./types";
import { useStore } from "../shared/store";
import "./digest.css";

// The agenda's formatters, made once: a toLocale…String call with options
// builds one each time, a third of a millisecond for every event shown.
const AGENDA_DAY = new Intl.DateTimeFormat(undefined, { weekday: "short", month: "short", day: "numeric" });
const AGENDA_TIME = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
const PROPOSAL_TIME = new Intl.DateTimeFormat(undefined, { dateStyle: "short", timeStyle: "short" });
const formatted = (format: Intl.DateTimeFormat, date: Date) =>
  Number.isNaN(date.getTime()) ? "Invalid Date" : format.format(date);

export const DIGEST_POLL_INTERVAL = 5000;

function isoDay(d: Date): string {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

function readSidebarWidth(): number {
  try {
    const stored = Number(localStorage.getItem(SIDEBAR_KEY));
    return stored ? stored : SIDEBAR_DEFAULT;
  } catch {
    return SIDEBAR_DEFAULT;
  }
}

function EvidenceRow({
  sourceIds,
  sources,
  onOpen,
}: {
  sourceIds: string[];
  sources: DigestSource[];
  onOpen(ids: string[]): void;
}) {
  return (
    <div className="digest-evidence">
      {evidenceGroups(sourceIds, sources).map((group) => (
        <button key={group.sources[0].id} type="button" onClick={() => onOpen(group.sources.map((s) => s.id))}>
          {evidenceLabel(group)}
        </button>
      ))}
    </div>
  );
}

export function DigestPage({ accountId, onOpenSettings }: WorkspacePageProps) {
  if (!accountId) return <div className="tamsu-empty">Sign in to open your digest.</div>;
  return <DigestPageFor accountId={accountId} onOpenSettings={onOpenSettings} />;
}

function DigestPageFor({
  accountId,
  onOpenSettings,
}: {
  accountId: string;
  onOpenSettings?: (section?: string) => void;
}) {
  const { digests, calendarSync } = useWindowState();
  const store = digests.for(accountId);
  const state = useStore(store);
  const sync = useStore(calendarSync.for(accountId));
  const today = new Date();
  const [view, setView] = useState<"brief" | "tasks" | "calendar">("brief");
  const [month, setMonth] = useState(isoDay(today).slice(0, 7));
  const [selectedDay, setSelectedDay] = useState(isoDay(today));
  const [sourceIds, setSourceIds] = useState<string[] | null>(null);
  const [openEvent, setOpenEvent] = useState<EventReview | null>(null);
  const [importing, setImporting] = useState(false);
  const [settings, setSettings] = useState(false);
  const [busy, setBusy] = useState(false);
  const [pageError, setPageError] = useState<string | null>(null);
  const [reminderStatus, setReminderStatus] = useState("unknown");
  const [sidebar, setSidebar] = useState(() => clampSidebarWidth(readSidebarWidth()));
  const [, setTick] = useState(0);
  const pageRef = useRef<HTMLDivElement>(null);

  // Polling: at once on mount, then every 5 s while the document is visible.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let stopped = false;
    const turn = (force: boolean) => {
      const run =
        force || document.visibilityState === "visible" ? store.refresh().catch(() => null) : Promise.resolve(null);
      void run.then(() => {
        if (!stopped) timer = setTimeout(() => turn(false), DIGEST_POLL_INTERVAL);
      });
    };
    const onVisible = () => {
      if (document.visibilityState !== "visible") return;
      if (timer) clearTimeout(timer);
      timer = null;
      turn(true);
    };
    turn(true);
    document.addEventListener("visibilitychange", onVisible);
    const redraw = setInterval(() => setTick((t) => t + 1), 30000);
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      clearInterval(redraw);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [store]);

  // Reminders follow every change of the event list once the calendar loaded.
  const reminderKey = JSON.stringify(state.events.map((e) => [e.id, e.title, e.startAt, e.reminderAt, e.revision]));
  useEffect(() => {
    if (!state.calendarLoaded) return;
    handReminders(accountId, state.events, false).then(setReminderStatus, () => setReminderStatus("error"));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reminderKey, state.calendarLoaded, accountId]);

  const run = useCallback(
    async (action: () => Promise<unknown>) => {
      setBusy(true);
      setPageError(null);
      try {
        await action();
        await store.refresh(true).catch(() => {});
        requestCalendarSync(accountId);
      } catch (error) {
        setPageError(messageOf(error, "Could not complete this action."));
        await store.refresh(true).catch(() => {});
      } finally {
        setBusy(false);
      }
    },
    [store, accountId],
  );
  const client = useMemo(() => new DigestCloudClient({ accountId }), [accountId]);

  const digest = state.digest;
  const status = digestPageStatus(digest, state.digestError);
  const line = digestStatusLine(status, digest, state.pendingMutationKeys.length > 0);
  const sources = digest?.sources ?? [];
  const candidates = useMemo(
    () => (digest?.snapshot?.calendarCandidates ?? []).filter((c) => candidateApplies(c, state.events)),
    [digest, state.events],
  );
  const entries = useMemo(() => calendarEntries(state.events, candidates), [state.events, candidates]);
  const lineAction = () => {
    if (line.action === "reload") void store.refresh(true).catch(() => {});
    else if (line.action === "settings") onOpenSettings?.("auth");
    else if (line.action === "refresh") void run(() => client.refresh());
  };

  // An event sheet from a proposal closes once the proposal or a source is gone.
  useEffect(() => {
    if (!openEvent) return;
    const ids = new Set(sources.map((s) => s.id));
    const proposalGone =
      openEvent.candidate &&
      openEvent.event.revision === 0 &&
      !candidates.some((c) => c.id === openEvent.candidate?.id);
    if (proposalGone || openEvent.event.sourceIds.some((id) => !ids.has(id))) setOpenEvent(null);
  });

  const openSaved = (event: CloudCalendarEvent) => setOpenEvent({ event, candidate: null, changed: null, series: [] });
  const openEntry = (entry: CalendarEntry) => {
    if (entry.event && !entry.candidate) openSaved(entry.event);
    else if (entry.candidate) reviewCandidate(entry.candidate);
  };
  const reviewCandidate = (candidate: CalendarCandidate) => {
    setPageError(null);
    try {
      setOpenEvent(reviewProposal(candidate, state.events, sources, digest?.timezone));
    } catch (error) {
      setPageError(messageOf(error, "Could not review this event."));
    }
  };

  const dayEvents = useMemo(
    () =>
      state.events.filter((e) =>
        entryDays({ key: e.id, startAt: e.startAt, endAt: e.endAt, allDay: e.allDay }).includes(selectedDay),
      ),
    [state.events, selectedDay],
  );
  const syncLine = syncStatusLine(sync, new Date());
  const items = (list: DigestItem[] | undefined, empty: string, restoreLabel: string) => {
    if (status !== "ready") return <div className="digest-placeholder" aria-hidden="true" />;
    const { shown, dismissed } = visibleItems(list, digest);
    return (
      <>
        {shown.length === 0 && <p>{empty}</p>}
        {shown.map((item) => (
          <article key={item.id} className="digest-item">
            <h3>{item.title}</h3>
            <p>{item.text}</p>
            <PeopleRow item={item} sources={sources} accountId={accountId} onOpen={setSourceIds} />
            <EvidenceRow sourceIds={item.sourceIds} sources={sources} onOpen={setSourceIds} />
            <button
              type="button"
              aria-label={`Dismiss ${item.title}`}
              disabled={busy || state.pendingMutationKeys.includes(`feedback:${item.id}`)}
              onClick={() => void store.setFeedback(item.id, true).catch(() => {})}
            >
              Dismiss
            </button>
          </article>
        ))}
        {dismissed.length > 0 && (
          <button
            type="button"
            disabled={busy || dismissed.some((i) => state.pendingMutationKeys.includes(`feedback:${i.id}`))}
            onClick={() => dismissed.forEach((i) => void store.setFeedback(i.id, false).catch(() => {}))}
          >
            {restoreLabel}
          </button>
        )}
      </>
    );
  };

  const pageWidth = pageRef.current?.getBoundingClientRect().width || 1120;
  const setWidth = (width: number, store = true) => {
    const next = clampSidebarWidth(width, pageWidth);
    setSidebar(next);
    if (store) {
      try {
        localStorage.setItem(SIDEBAR_KEY, String(next));
      } catch {
        // kept for this page only
      }
    }
  };
  const sheetOpen = !!(sourceIds || openEvent || importing || settings);

  return (
    <div className="digest-page" ref={pageRef} style={{ gridTemplateColumns: `1fr 6px ${sidebar}px` }}>
      <div className="digest-main">
        <header className="digest-header">
          <h1>Digest</h1>
          <button
            type="button"
            disabled={busy}
            onClick={() => void run(async () => setReminderStatus(await handReminders(accountId, state.events, true)))}
          >
            Enable calendar reminders
          </button>
          <button
            type="button"
            disabled={busy || digest?.status === "updating"}
            onClick={() => void run(() => client.refresh())}
          >
            Refresh digest
          </button>
        </header>
        <p
          className="digest-status"
          title={status === "ready" ? "Updates a few minutes after your conversations go quiet" : undefined}
        >
          {line.text}
          {line.action && (line.action !== "settings" || onOpenSettings) && (
            <>
              {" · "}
              <button type="button" disabled={busy} onClick={lineAction}>
                {line.actionLabel}
              </button>
            </>
          )}
        </p>
        {state.mutationError && (
          <p role="alert" className="tamsu-error">
            {state.mutationError}{" "}
            {state.canRetryMutation && (
              <button type="button" onClick={() => void store.retryMutation().catch(() => {})}>
                Try again
              </button>
            )}
          </p>
        )}
        {((pageError && !sheetOpen) || (digest && (state.digestError || state.calendarError))) && (
          <p role="status" className="tamsu-warning">
            {(!sheetOpen && pageError) || state.digestError || state.calendarError}
          </p>
        )}
        {reminderStatus === "denied" && (
          <p className="tamsu-warning">
            Device notifications are off. Enable them in system settings to receive reminders.
          </p>
        )}
        <nav aria-label="Digest views" className="digest-views">
          {(
            [
              ["brief", "Brief"],
              ["tasks", "Next steps"],
              ["calendar", "Calendar"],
            ] as const
          ).map(([id, label]) => (
            <button key={id} type="button" aria-pressed={view === id} onClick={() => setView(id)}>
              {label}
            </button>
          ))}
        </nav>
        {view === "brief" &&
          items(
            digest?.snapshot?.claims,
            sources.length ? "No brief entries to show." : "No conversations to summarize yet.",
            "Restore dismissed entries",
          )}
        {view === "tasks" && (
          <>
            <h2>AI suggestions</h2>
            {items(digest?.snapshot?.suggestions, "No suggestions to show.", "Restore dismissed suggestions")}
          </>
        )}
        {view === "calendar" &&
          (!state.calendarLoaded ? (
            state.calendarError ? (
              <p>
                Calendar could not load.{" "}
                <button type="button" disabled={busy} onClick={() => void store.refresh(true).catch(() => {})}>
                  {busy ? "Retrying…" : "Try again"}
                </button>
              </p>
            ) : (
              <p>Loading calendar…</p>
            )
          ) : (
            <DigestCalendar
              month={month}
              selectedDay={selectedDay}
              entries={entries}
              onMonth={setMonth}
              onSelectDay={setSelectedDay}
              onOpen={openEntry}
            />
          ))}
      </div>
      <div
        role="separator"
        aria-label="Resize calendar sidebar"
        aria-orientation="vertical"
        aria-valuemin={SIDEBAR_MIN}
        aria-valuemax={SIDEBAR_MAX}
        aria-valuenow={sidebar}
        tabIndex={0}
        className="digest-separator"
        onDoubleClick={() => setWidth(SIDEBAR_DEFAULT)}
        onKeyDown={(event) => {
          const next = { ArrowLeft: sidebar + 16, ArrowRight: sidebar - 16, Home: SIDEBAR_MIN, End: SIDEBAR_MAX }[
            event.key
          ];
          if (next !== undefined) {
            event.preventDefault();
            setWidth(next);
          }
        }}
        onPointerDown={(event) => {
          if (event.button !== 0) return;
          const startX = event.clientX;
          const startWidth = sidebar;
          let last = startWidth;
          const onMove = (move: PointerEvent) => {
            last = startWidth - (move.clientX - startX);
            setWidth(last, false);
          };
          const onUp = () => {
            window.removeEventListener("pointermove", onMove);
            window.removeEventListener("pointerup", onUp);
            setWidth(last);
          };
          window.addEventListener("pointermove", onMove);
          window.addEventListener("pointerup", onUp);
        }}
      />
      <aside className="digest-agenda" aria-label="Agenda">
        <h2>{formatted(AGENDA_DAY, new Date(`${selectedDay}T00:00:00`))}</h2>
        <p className="tamsu-note">{localTimeZone()}</p>
        {!state.calendarLoaded ? (
          <p>Loading calendar…</p>
        ) : dayEvents.length === 0 ? (
          <p>No events scheduled for this day.</p>
        ) : (
          <ul className="digest-day-events">
            {dayEvents.map((e) => (
              <li key={e.id}>
                <button type="button" onClick={() => openSaved(e)}>
                  <span>{e.allDay ? "All day" : formatted(AGENDA_TIME, new Date(e.startAt))}</span> {e.title}
                </button>
                <LinkList links={relatedLinks(e, sources)} />
              </li>
            ))}
          </ul>
        )}
        <h2>From your chats</h2>
        <p className="tamsu-note">Review proposed additions, changes and cancellations.</p>
        {candidates.length === 0
          ? status === "ready" && <p>New arrangements will appear here.</p>
          : candidates.map((c) => {
              const series = isSeriesCancellation(c)
                ? state.events.filter((e) => e.seriesId === c.existingSeriesId)
                : [];
              return (
                <article key={c.id} className="digest-proposal">
                  <span className="digest-proposal-state">{candidateStateLabel(c, state.events)}</span>
                  <h3>{c.title}</h3>
                  <p className="tamsu-note">
                    {series.length
                      ? `${series.length} events in this series`
                      : c.startAt
                        ? formatted(PROPOSAL_TIME, new Date(c.startAt))
                        : "Date or time not agreed"}
                  </p>
                  <PeopleRow item={c} sources={sources} accountId={accountId} onOpen={setSourceIds} />
                  <EvidenceRow sourceIds={c.sourceIds} sources={sources} onOpen={setSourceIds} />
                  <LinkList links={relatedLinks(c, sources, true)} />
                  <button type="button" onClick={() => reviewCandidate(c)}>
                    {candidateActionLabel(c, state.events)}
                  </button>
                </article>
              );
            })}
        <h2>Your calendars</h2>
        <p className="digest-sync">
          {syncLine.text}
          {syncLine.action === "retry" && (
            <button
              type="button"
              onClick={() =>
                sync.heldDeletes ? calendarSync.confirmHeldDeletes(accountId) : requestCalendarSync(accountId)
              }
            >
              {syncLine.actionLabel}
            </button>
          )}
        </p>
        {sync.phase !== "unavailable" && (
          <button type="button" onClick={() => setSettings(true)}>
            Calendar settings
          </button>
        )}
        <button type="button" onClick={() => setImporting(true)}>
          Import ICS
        </button>
      </aside>
      {settings && <CalendarSettingsSheet accountId={accountId} sync={sync} onClose={() => setSettings(false)} />}
      {importing && (
        <CalendarImportDialog
          onClose={() => setImporting(false)}
          loadExisting={async () => {
            const events = await client.calendar();
            return Array.isArray(events) ? (events as CloudCalendarEvent[]) : [];
          }}
          save={(event) => client.saveEvent(event)}
          onImported={() => {
            void store.refresh(true).catch(() => {});
            requestCalendarSync(accountId);
          }}
        />
      )}
      {openEvent && (
        <DigestEventEditor
          key={`${openEvent.candidate?.id ?? ""}:${openEvent.event.id}`}
          accountId={accountId}
          review={openEvent}
          sources={sources}
          sync={sync}
          error={pageError}
          busy={busy}
          onOpenSources={setSourceIds}
          previewSeries={(event, signal) => client.previewSeries(event, signal)}
          onClose={() => {
            setOpenEvent(null);
            setPageError(null);
          }}
          onSave={async (saved, asSeries) => {
            let ok = false;
            await run(async () => {
              await (asSeries ? client.saveSeries(saved) : client.saveEvent(saved));
              ok = true;
            });
            if (ok) setOpenEvent(null);
            return ok;
          }}
          onRemove={async () => {
            const { event, candidate, series } = openEvent;
            setOpenEvent(null);
            await (candidate && isSeriesCancellation(candidate) && series.length
              ? store.removeEvents(series, candidate.existingSeriesId)
              : store.removeEvents([event])
            ).catch(() => {});
          }}
        />
      )}
      {sourceIds && <SourceSheet ids={sourceIds} sources={sources} onClose={() => setSourceIds(null)} />}
    </div>
  );
}
