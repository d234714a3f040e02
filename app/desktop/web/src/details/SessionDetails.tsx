// The detail pages of a chat (Info, Artifacts, Tasks), shown in place of the
// transcript when their destination is chosen in the conversation header.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { isDesktopShell } from "../bridge/desktop";
import type { TranscriptRow, TurnView } from "../transcript/types";
import { displayName, type ChatConversation } from "../chats/conversation";
import { ArtifactPreview, ArtifactPreviewWindow } from "./ArtifactPreview";
import type { AgentThread, AgentThreadList } from "./agentThreads";
import { collectArtifacts, normalizePath, pathHint, sourceLines, type ArtifactEntry } from "../activity/artifacts";
import { SourcePreview, sourceName } from "./SourcePreview";
import {
  TASK_LABELS,
  backgroundSessions,
  projectTasks,
  statusWord,
  threadElapsed,
  threadStatusLabel,
  type TaskCard,
} from "../activity/taskProjection";
import { useWindowState } from "../window/windowState";
import { artifactItems, taskEntries } from "../sessionActivity/fromTurn";
import type { SessionActivityState } from "../sessionActivity/records";
import {
  runState,
  runSummary,
  runText,
  scheduledTaskState,
  scheduledTaskText,
  scheduledTimeLabel,
  type ScheduledRun,
  type ScheduledTask,
} from "../cloudAgents/definitions";
import { sessionScheduledTasks, type ScheduledTasksState } from "../cloudAgents/store";
import { findPinnedRow, rowIds } from "../chats/pins";
import { infoParticipants, presenceSummary, type SessionFacts } from "./sessionInfo";
import { useContactCardOpener } from "../people/ContactCard";
import { useStore } from "../shared/store";
import "./details.css";
import type { DetailTab } from "./tabs";

export interface SessionDetailsProps {
  tab: Exclude<DetailTab, "Messages">;
  conversation: ChatConversation;
  rows: readonly TranscriptRow[];
  liveTurn: TurnView | null;
  // The session's working folder, the preview base of its artifacts (none for collaboration chats).
  baseRoot: string | null;
  threads?: AgentThreadList | null;
  // The account's scheduled tasks, polled while the Tasks page is shown.
  scheduled?: ScheduledTasksState | null;
  // The session's own model settings, on the Info page of a desktop session.
  modelSettings?: ReactNode;
  // Opens an agent thread in the side chat.
  onOpenThread?: (thread: AgentThread) => void;
  // Shows a message of this chat in its transcript (by any id it is known by).
  onOpenMessage?: (ids: string[]) => void;
  // Shows an artifact (by its path) on the Artifacts page.
  onOpenArtifact?: (path: string) => void;
  // The artifact the Artifacts page shows first (one a task card opened).
  artifact?: string | null;
  // The Info page's facts of the session (its context snapshots, its project, the viewer's own identities), and
  // whether its first page is still being read.
  facts?: SessionFacts | null;
  syncing?: boolean;
  // A project's pages: its shared sources pinned first on Artifacts, and what an empty page says.
  pinned?: ArtifactEntry[];
  emptyText?: string;
  // The file of an edit row shown in place of the Artifacts page, and its closing.
  source?: { path: string; diff: string } | null;
  onCloseSource?: () => void;
}

const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// The ids the cloud may keep a chat's activity under: its own, its canonical session's and its group's.
export function activitySessionIds(c: ChatConversation): string[] {
  const ids = [c.canonicalSessionId, c.id, c.participantSpaceId, /^session:group:(.+)$/.exec(c.id)?.[1]];
  return [...new Set(ids.filter((id): id is string => Boolean(id)))];
}

// What other devices and members recorded for the chat, read again each time a page shows it.
function useSessionActivity(conversation: ChatConversation): { state: SessionActivityState; ids: string[] } {
  const store = useWindowState().activity.store;
  const state = useStore(store);
  const ids = activitySessionIds(conversation);
  const key = ids.join("\n");
  useEffect(() => {
    for (const id of key.split("\n")) void store.refresh(id).catch(() => {});
  }, [store, key]);
  return { state, ids };
}

const isoTime = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime())
    ? iso
    : `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
};

/** The artifacts the cloud holds for the chat as artifact entries, after the ones of this device. */
export function cloudArtifactEntries(
  state: SessionActivityState,
  sessionIds: readonly string[],
  local: readonly ArtifactEntry[],
): ArtifactEntry[] {
  const known = new Set(local.map((e) => normalizePath(e.path)));
  const out: ArtifactEntry[] = [];
  for (const id of sessionIds) {
    for (const item of artifactItems(state, id, isoTime)) {
      const path = normalizePath(item.path);
      if (known.has(path)) continue;
      known.add(path);
      out.push({
        id: path,
        path: item.path,
        name: item.name,
        kind: item.kind as ArtifactEntry["kind"],
        category: item.category as ArtifactEntry["category"],
        summary: item.summary,
        timeLabel: item.timeLabel,
        live: false,
        pinned: false,
        changed: true,
        order: -1,
      });
    }
  }
  return out;
}

/** The cloud's task records of the chat as task cards. */
export function cloudTaskCards(state: SessionActivityState, sessionIds: readonly string[]): TaskCard[] {
  const out: TaskCard[] = [];
  for (const id of sessionIds) {
    for (const entry of taskEntries(state, id)) {
      const status = statusWord(entry.status);
      out.push({
        id: entry.sourceRequestId || entry.id,
        sequence: Number.MAX_SAFE_INTEGER,
        title: entry.target.name || entry.sourceRequestId || "Cloud task",
        summary:
          entry.error ??
          (status === "active"
            ? "Last reported as running. No current execution timing is available."
            : `Synced Cloud task by ${entry.initiator.name}.`),
        status,
        target: `ID: ${entry.sourceRequestId}`,
        participants: entry.participants.map((p) => p.name),
        subtasks: [],
        keys: [],
        artifacts: [],
        time: entry.updatedAtMs ? isoTime(new Date(entry.updatedAtMs).toISOString()) : "",
        live: false,
        finished: status !== "active" && status !== "planned",
        succeeded: status === "completed" || status === "closed",
      });
    }
  }
  return out;
}
const collaboration = (c: ChatConversation) => c.desktopRuntimeBacked === false;

// The sessions a chat handed work to: the background sessions its answers started, and the agent threads listed for it.
export function delegationCount(
  rows: readonly TranscriptRow[],
  liveTurn: TurnView | null,
  threads: readonly AgentThread[] = [],
): number {
  const ids = new Set<string>();
  for (const turn of [...rows.map((r) => r.turn), liveTurn])
    if (turn) for (const s of backgroundSessions(turn)) ids.add(s.sessionId);
  for (const t of threads) ids.add(t.sessionId);
  return ids.size;
}

interface InfoProps {
  conversation: ChatConversation;
  rows: readonly TranscriptRow[];
  liveTurn: TurnView | null;
  threads?: AgentThreadList | null;
  modelSettings?: ReactNode;
  facts?: SessionFacts | null;
  syncing?: boolean;
}

function InfoPage({ conversation, rows, liveTurn, threads, modelSettings, facts, syncing: pending }: InfoProps) {
  const list = useStore(threads);
  const openContactCard = useContactCardOpener();
  const people = infoParticipants(conversation, facts?.viewerIds ?? []);
  const messages = rows.filter((r) => r.role !== "system").length;
  const last = [...rows].reverse().find((r) => r.role !== "system");
  // A transcript still being read shows no count it would soon contradict.
  const syncing = (pending || conversation.desktopRuntimeTranscriptLoaded === false) && messages <= 1;
  const delegations = delegationCount(rows, liveTurn, list?.threads ?? []);
  const project = facts?.project ?? null;
  const sources = project?.sharedSources ?? [];
  return (
    <div className="detail-page">
      <section>
        <h4>Overview</h4>
        <p>{displayName(conversation)}</p>
        <dl>
          <dt>Canonical graph</dt>
          <dd>{`${plural(people.length, "participant")} • ${syncing ? "Syncing history…" : plural(messages, "message")} • ${plural(delegations, "delegation")}`}</dd>
          <dt>Context cache</dt>
          <dd>{plural(facts?.contextSnapshots ?? 0, "snapshot")}</dd>
          <dt>Presence</dt>
          <dd>{presenceSummary(conversation) || "No one online"}</dd>
          <dt>Last active</dt>
          <dd>{last?.time || conversation.updatedAtLabel || "--:--"}</dd>
        </dl>
      </section>
      {modelSettings ? (
        <section>
          <h4>Model</h4>
          {modelSettings}
        </section>
      ) : null}
      <section>
        <h4>Participants</h4>
        <ul aria-label="Participants" className="detail-people">
          {people.map((p) => (
            <li key={p.key}>
              <span className="detail-avatar" aria-hidden="true">
                {p.name.trim().charAt(0).toUpperCase()}
              </span>
              <span>{p.name}</span>
              {p.detail ? <span className="detail-muted">{p.detail}</span> : null}
              {p.accountId ? (
                <button
                  type="button"
                  aria-label={`Open ${p.name} profile`}
                  onClick={(e) =>
                    openContactCard({
                      accountId: p.accountId!,
                      name: p.name,
                      anchor: e.currentTarget.getBoundingClientRect(),
                    })
                  }
                >
                  Profile
                </button>
              ) : null}
            </li>
          ))}
        </ul>
      </section>
      <section>
        <h4>Related project</h4>
        {project ? (
          <p>
            {project.name} <span className="detail-muted">{project.root}</span>
          </p>
        ) : (
          <p>No related project.</p>
        )}
      </section>
      <section>
        <h4>Shared context</h4>
        <p>{project?.sharedContext || "No shared context yet."}</p>
      </section>
      <section>
        <h4>Background system</h4>
        <p>{project?.backgroundSystem || "No background system prompt."}</p>
      </section>
      <section>
        <h4>Shared information sources</h4>
        {sources.length ? (
          <ul aria-label="Shared information sources">
            {sources.map((source) => (
              <li key={`${source.label}\n${source.path ?? ""}`}>
                {source.label}{" "}
                <span className="detail-muted">{source.detail || source.path || "Shared source for this project"}</span>
              </li>
            ))}
          </ul>
        ) : (
          <p>No shared project sources configured yet.</p>
        )}
      </section>
    </div>
  );
}

function ArtifactRow({ entry, selected, onSelect }: { entry: ArtifactEntry; selected: boolean; onSelect: () => void }) {
  return (
    <li>
      <button type="button" aria-current={selected ? "true" : undefined} onClick={onSelect}>
        <span>{entry.name}</span>{" "}
        {pathHint(entry.path) ? <span className="detail-muted">{pathHint(entry.path)}</span> : null}{" "}
        <span className="detail-muted">{entry.summary}</span>{" "}
        <span className="detail-muted">
          {entry.pinned ? "pinned" : entry.live ? "Live" : entry.timeLabel || "Ready"}
        </span>
      </button>
    </li>
  );
}

function ArtifactsPage({
  conversation,
  rows,
  liveTurn,
  baseRoot,
  artifact,
  pinned,
  emptyText,
}: Omit<SessionDetailsProps, "tab" | "threads">) {
  const activity = useSessionActivity(conversation);
  const local = useMemo(
    () => collectArtifacts(rows, liveTurn && !liveTurn.completed ? liveTurn.tools : [], pinned),
    [rows, liveTurn, pinned],
  );
  const entries = useMemo(
    () => [...local, ...cloudArtifactEntries(activity.state, activity.ids, local)],
    [local, activity.state, activity.ids.join("\n")],
  );
  const fromCloud = (e: ArtifactEntry) => e.order === -1;
  const artifacts = entries.filter((e) => e.category === "artifact");
  const related = entries.filter((e) => e.category === "related");
  const [chosen, setChosen] = useState<string | null>(artifact ? normalizePath(artifact) : null);
  useEffect(() => {
    if (artifact) setChosen(normalizePath(artifact));
  }, [artifact]);
  const selected = entries.find((e) => e.id === chosen) ?? artifacts[0] ?? related[0] ?? null;
  const [full, setFull] = useState<string | null>(null);
  const previewBase = (e: ArtifactEntry) => (collaboration(conversation) || e.pinned || fromCloud(e) ? null : baseRoot);
  if (entries.length === 0) {
    return (
      <div className="detail-page">
        <h4>Artifacts</h4>
        <p>
          {emptyText ??
            (collaboration(conversation)
              ? "No generated code or docs in this chat yet."
              : "No generated code or docs in this session yet.")}
        </p>
      </div>
    );
  }
  return (
    <div className="detail-page">
      {artifacts.length ? (
        <section>
          <h4>Generated artifacts</h4>
          <ul aria-label="Generated artifacts">
            {artifacts.map((e) => (
              <ArtifactRow key={e.id} entry={e} selected={selected?.id === e.id} onSelect={() => setChosen(e.id)} />
            ))}
          </ul>
        </section>
      ) : null}
      {related.length ? (
        <section>
          <h4>Related changed files</h4>
          <ul aria-label="Related changed files">
            {related.map((e) => (
              <ArtifactRow key={e.id} entry={e} selected={selected?.id === e.id} onSelect={() => setChosen(e.id)} />
            ))}
          </ul>
        </section>
      ) : null}
      {!isDesktopShell() ? (
        <p>Artifact previews are available in the desktop app.</p>
      ) : selected ? (
        <>
          <div className="detail-actions">
            <button type="button" aria-label={`Open ${selected.name}`} onClick={() => setFull(selected.id)}>
              Open
            </button>
          </div>
          <ArtifactPreview
            path={selected.path}
            baseRoot={previewBase(selected)}
            cacheKey={`${selected.timeLabel}|${selected.live}`}
            rail
          />
          {full === selected.id ? (
            <ArtifactPreviewWindow
              path={selected.path}
              baseRoot={previewBase(selected)}
              cacheKey={`${selected.timeLabel}|${selected.live}`}
              onClose={() => setFull(null)}
            />
          ) : null}
        </>
      ) : (
        <p>Select an artifact to load its preview.</p>
      )}
    </div>
  );
}

const normalName = (name: string) => name.replace(/\s+/g, " ").trim().toLowerCase();
const GENERIC_NAME = /^(?:user|person|participant|member|human)\s*#?\s*(\d+)$/;

/** Up to four of the chat's participants a task names: by name, or a generic "user <n>" by that number. */
export function taskTargetParticipants(named: readonly string[], participants: readonly string[]): string[] {
  const out: string[] = [];
  for (const raw of named) {
    const name = normalName(raw);
    const number = GENERIC_NAME.exec(name)?.[1];
    const found =
      participants.find((p) => normalName(p) === name) ??
      (number ? participants.find((p) => new RegExp(`(?:^|\\D)${number}$`).test(normalName(p))) : undefined);
    if (found && !out.includes(found)) out.push(found);
    if (out.length === 4) break;
  }
  return out;
}

function TaskRow({
  task,
  participants,
  onOpenMessage,
  onOpenArtifact,
}: {
  task: TaskCard;
  participants: readonly string[];
  onOpenMessage?: (ids: string[]) => void;
  onOpenArtifact?: (path: string) => void;
}) {
  const targets = taskTargetParticipants(task.participants, participants);
  return (
    <li className="detail-task">
      <strong>{task.title}</strong> <span className="detail-badge">{TASK_LABELS[task.status]}</span>
      <p>{task.summary || task.target || (task.status === "active" ? "Task is running." : "No run details yet.")}</p>
      {task.subtasks.length ? (
        <p className="detail-muted">
          {task.subtasks.some((s) => s.status === "active")
            ? plural(task.subtasks.filter((s) => s.status === "active").length, "active subtask")
            : plural(task.subtasks.length, "subtask")}
        </p>
      ) : null}
      <p className="detail-muted">
        {task.duration && task.status === "active" ? `Running · ${task.duration}` : task.time}
      </p>
      {targets.length ? (
        <ul className="detail-people" aria-label="Task target participants">
          {targets.map((name) => (
            <li key={name} title={name}>
              <span className="detail-avatar" aria-hidden="true">
                {name.trim().charAt(0).toUpperCase()}
              </span>
              <span>{name}</span>
            </li>
          ))}
        </ul>
      ) : null}
      <div className="detail-actions">
        {task.responseId && onOpenMessage ? (
          <button type="button" onClick={() => onOpenMessage([task.responseId!])}>
            Jump to related response
          </button>
        ) : null}
        {task.artifacts.length && onOpenArtifact ? (
          <button type="button" onClick={() => onOpenArtifact(task.artifacts[0])}>
            Open related artifact
          </button>
        ) : null}
      </div>
    </li>
  );
}

const RUN_STATE: Record<string, string> = {
  completed: "Done",
  failed: "Failed",
  waiting: "Needs input",
  active: "Active",
};

function ScheduledRunRow({
  run,
  rows,
  onOpenMessage,
}: {
  run: ScheduledRun;
  rows: readonly TranscriptRow[];
  onOpenMessage?: (ids: string[]) => void;
}) {
  const response = run.resultMessage ? findPinnedRow(rows, run.resultMessage) : null;
  const body = (
    <>
      <span className="detail-badge">{RUN_STATE[runState(run)]}</span> <span>{runText(run)}</span>{" "}
      <span className="detail-muted">
        {runSummary(run, response ? response.turn?.assistantText || response.text : null)}
      </span>
    </>
  );
  return (
    <li>
      {response && onOpenMessage ? (
        <button type="button" className="detail-run" onClick={() => onOpenMessage(rowIds(response))}>
          {body}
        </button>
      ) : (
        body
      )}
    </li>
  );
}

// A task's own controls: pause or resume, run now, delete; one change at a time.
function ScheduledTaskControls({ state, task }: { state: ScheduledTasksState; task: ScheduledTask }) {
  const [busy, setBusy] = useState(false);
  const title = task.title || "Scheduled task";
  const act = (change: (taskId: string) => Promise<void>) => () => {
    setBusy(true);
    void change(task.taskId).finally(() => setBusy(false));
  };
  const paused = task.status === "paused";
  return (
    <div className="detail-actions" role="group" aria-label={`${title} controls`}>
      <button type="button" disabled={busy} onClick={act(paused ? state.resume : state.pause)}>
        {paused ? "Resume" : "Pause"}
      </button>
      <button type="button" disabled={busy} onClick={act(state.runNow)}>
        Run now
      </button>
      <button type="button" disabled={busy} onClick={act(state.remove)}>
        Delete
      </button>
    </div>
  );
}

// The session's scheduled tasks: polled every 10 s while shown, and once more when the live turn completes.
function ScheduledTasks({
  state,
  sessionId,
  rows,
  liveTurn,
  onOpenMessage,
}: {
  state: ScheduledTasksState;
  sessionId: string;
  rows: readonly TranscriptRow[];
  liveTurn: TurnView | null;
  onOpenMessage?: (ids: string[]) => void;
}) {
  useStore(state);
  useEffect(() => state.start(), [state]);
  const finished = Boolean(liveTurn?.completed);
  useEffect(() => {
    if (finished) void state.refresh();
  }, [state, finished, liveTurn?.id]);
  const tasks = sessionScheduledTasks(state.tasks, sessionId);
  if (!tasks.length && !state.error) return null;
  const now = new Date();
  return (
    <section>
      <h4>Scheduled tasks</h4>
      {state.error ? <p className="detail-error">{state.error}</p> : null}
      <ul aria-label="Scheduled tasks">
        {tasks.map((t) => {
          const runs = (state.runsByTaskId[t.taskId] ?? []).slice(0, 5);
          return (
            <li key={t.taskId} className="detail-task">
              <strong>{t.title || "Scheduled task"}</strong>{" "}
              <span className="detail-badge">{TASK_LABELS[scheduledTaskState(t)]}</span>
              <p>{scheduledTaskText(t)}</p>
              <p className="detail-muted">{scheduledTimeLabel(t, now)}</p>
              <ScheduledTaskControls state={state} task={t} />
              {runs.length ? (
                <>
                  <p className="detail-muted">{plural(runs.length, "run")}</p>
                  <ul aria-label={`${t.title || "Scheduled task"} runs`}>
                    {runs.map((run) => (
                      <ScheduledRunRow key={run.runId} run={run} rows={rows} onOpenMessage={onOpenMessage} />
                    ))}
                  </ul>
                </>
              ) : null}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function TasksPage({
  conversation,
  rows,
  liveTurn,
  threads,
  scheduled,
  onOpenThread,
  onOpenMessage,
  onOpenArtifact,
  emptyText,
}: Omit<SessionDetailsProps, "tab" | "baseRoot">) {
  const list = useStore(threads);
  const parent = conversation.canonicalSessionId ?? conversation.id;
  useEffect(() => {
    threads?.follow(parent);
  }, [threads, parent]);
  useEffect(() => () => threads?.stop(), [threads]);
  const [now, setNow] = useState(() => Date.now());
  const running = Boolean(list?.threads.some((t) => t.running && t.live));
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);
  const projection = useMemo(() => projectTasks({ rows, liveTurn }), [rows, liveTurn]);
  const activity = useSessionActivity(conversation);
  const threadIds = new Set(
    (list?.threads ?? []).flatMap((t) => [t.sessionId, t.parentRequestId ?? ""]).filter(Boolean),
  );
  // Cloud tasks the chat's own answers or threads already show are not repeated.
  const seen = new Set<string>();
  const tasks = [...projection.tasks, ...cloudTaskCards(activity.state, activity.ids)].filter((t) => {
    const keys = [`id:${t.id}`, `title:${t.title.toLowerCase()}`];
    if (threadIds.has(t.id) || keys.some((k) => seen.has(k))) return false;
    keys.forEach((k) => seen.add(k));
    return true;
  });
  const empty = !list?.threads.length && tasks.length === 0;
  return (
    <div className="detail-page">
      {threads ? (
        <section>
          <h4>Agent threads</h4>
          {list?.loading ? <p>Loading Agent threads…</p> : null}
          {list?.error ? <p className="detail-error">{list.error}</p> : null}
          <ul aria-label="Agent threads">
            {(list?.threads ?? []).map((t) => (
              <li key={t.sessionId} className="detail-task">
                <strong>{t.title || "Agent session"}</strong>
                <p>{`${t.agentName} · Owner · ${t.ownerName || "You"}`}</p>
                <p className="detail-muted">
                  {[
                    threadStatusLabel(t),
                    threadElapsed(t, now),
                    t.runtime === "cloud" ? "Cloud runtime" : "Mac runtime",
                  ]
                    .filter(Boolean)
                    .join(" · ")}
                </p>
                {onOpenThread ? (
                  <button
                    type="button"
                    aria-label={`Open Agent thread: ${t.title || "Agent session"}`}
                    onClick={() => onOpenThread(t)}
                  >
                    Open
                  </button>
                ) : null}
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {scheduled ? (
        <ScheduledTasks
          state={scheduled}
          sessionId={parent}
          rows={rows}
          liveTurn={liveTurn}
          onOpenMessage={onOpenMessage}
        />
      ) : null}
      {tasks.length ? (
        <section>
          <h4>Other task activity</h4>
          <ul aria-label="Other task activity">
            {tasks.map((t) => (
              <TaskRow
                key={t.id}
                task={t}
                participants={conversation.participants}
                onOpenMessage={onOpenMessage}
                onOpenArtifact={onOpenArtifact}
              />
            ))}
          </ul>
        </section>
      ) : null}
      {empty && !list?.loading ? (
        <p>
          {emptyText ??
            (collaboration(conversation)
              ? "No planning or execution task activity in this chat yet."
              : "No planning or execution task activity in this session yet.")}
        </p>
      ) : null}
    </div>
  );
}

export function SessionDetails(props: SessionDetailsProps) {
  const source = props.tab === "Artifacts" ? (props.source ?? null) : null;
  return (
    <div
      className="session-details"
      role="region"
      aria-label={`${source ? sourceName(source.path) : props.tab} destination`}
    >
      {source ? (
        <SourcePreview path={source.path} lines={sourceLines(source.diff)} onClose={() => props.onCloseSource?.()} />
      ) : null}
      {props.tab === "Info" ? (
        <InfoPage
          conversation={props.conversation}
          rows={props.rows}
          liveTurn={props.liveTurn}
          threads={props.threads}
          modelSettings={props.modelSettings}
          facts={props.facts}
          syncing={props.syncing}
        />
      ) : null}
      {props.tab === "Artifacts" && !source ? (
        <ArtifactsPage
          conversation={props.conversation}
          rows={props.rows}
          liveTurn={props.liveTurn}
          baseRoot={props.baseRoot}
          artifact={props.artifact}
          pinned={props.pinned}
          emptyText={props.emptyText}
        />
      ) : null}
      {props.tab === "Tasks" ? (
        <TasksPage
          conversation={props.conversation}
          rows={props.rows}
          liveTurn={props.liveTurn}
          threads={props.threads}
          scheduled={props.scheduled}
          onOpenThread={props.onOpenThread}
          onOpenMessage={props.onOpenMessage}
          onOpenArtifact={props.onOpenArtifact}
          emptyText={props.emptyText}
        />
      ) : null}
    </div>
  );
}
