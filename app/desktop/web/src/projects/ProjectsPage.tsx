// The Projects page: the project list with its sessions, the selected
// session's transcript and composer, and the detail rail (Info, Context,
// Artifacts with folder browsing, Tasks).
import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { WorkspacePageProps } from "../window/workspacePages";
import { desktopCommand } from "../bridge/commands";
import { desktopCommandErrorMessage, isDesktopShell } from "../bridge/desktop";
import { TranscriptRowView } from "../conversation/TranscriptRowView";
import { TurnRowKeys } from "../conversation/transcriptLayout";
import { ArtifactPreview } from "../details/ArtifactPreview";
import { SessionDetails } from "../details/SessionDetails";
import { formatSize } from "../activity/artifacts";
import { liveTurnRow, storedRowIdOf } from "../transcript/turns";
import type { TranscriptRow, TurnView } from "../transcript/types";
import { transcriptOf, type DesktopChatState } from "../chats/chatState";
import { titleFromMessage, type ChatConversation } from "../chats/conversation";
import { useWindowState } from "../window/windowState";
import { useDetailRail } from "../window/railResize";
import { CreateProjectDialog, moveSessionToProject } from "./CreateProjectDialog";
import {
  buildProjectList,
  projectDraftId,
  resolveProjectSelection,
  searchProjects,
  SELECT_PROJECT_FIRST,
  type CanonicalProjectSession,
  type DesktopProject,
  type ProjectGroup,
} from "./projectList";
import type { CanonicalSession } from "../transcript/canonical";
import { useStore } from "../shared/store";
import { projectContextRows, sharedSourceEntries } from "./projectRail";
import "./projects.css";

interface ChatStateProject extends DesktopProject {
  id?: string;
  // The project's shared context, which only the shown session's detail carries.
  sharedContext?: string | null;
  backgroundSystem?: string | null;
  sharedSources?: Array<{ label: string; path?: string | null; detail?: string | null }>;
}

const failure = (error: unknown, fallback: string) => {
  const text = error === null || error === undefined ? "" : desktopCommandErrorMessage(error);
  return text && text !== "Desktop command failed" ? text : fallback;
};

type RailTab = "Info" | "Context" | "Artifacts" | "Tasks";

const NO_SESSIONS: readonly CanonicalSession[] = [];

function canonicalProjectSession(s: CanonicalSession): CanonicalProjectSession {
  return {
    id: s.id,
    kind: s.kind,
    title: s.title,
    archived: s.status === "archived" || s.metadata?.archived === true,
    projectId: s.projectId ?? null,
    metadata: (s.metadata ?? null) as Record<string, unknown> | null,
    lastMessageAtMs: s.lastMessageAtMs ?? null,
    updatedAtMs: s.updatedAtMs,
    createdAtMs: s.createdAtMs,
    hasMessages: typeof s.lastMessageAtMs === "number",
  };
}

function FolderBrowser({ root }: { root: string }) {
  const [path, setPath] = useState<string | null>(null);
  const [listing, setListing] = useState<{
    path: string;
    parentPath?: string | null;
    entries: Array<{ path: string; name: string; isDirectory: boolean; sizeBytes?: number | null }>;
  } | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setError(null);
    setLoading(true);
    desktopCommand<typeof listing>("desktop_chat_artifact_directory", { path, baseRoot: root }).then(
      (value) => {
        if (!live) return;
        setListing(value);
        setLoading(false);
      },
      () => {
        if (!live) return;
        setError("Unable to browse project folder");
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [path, root]);
  const entries = listing?.entries ?? [];
  return (
    <div className="project-files">
      <h4>Project folder</h4>
      {listing?.parentPath && path ? (
        <button type="button" onClick={() => setPath(listing.parentPath ?? null)}>
          Parent folder
        </button>
      ) : null}
      {loading ? <p>Loading folder…</p> : null}
      {error ? <p className="project-error">{error}</p> : null}
      {listing && !loading ? (
        <p className="detail-muted">{entries.length === 1 ? "1 item" : `${entries.length} items`}</p>
      ) : null}
      <ul aria-label="Project files">
        {entries.map((e) => (
          <li key={e.path}>
            <button
              type="button"
              aria-label={e.name}
              aria-current={preview === e.path ? "true" : undefined}
              onClick={() => (e.isDirectory ? setPath(e.path) : setPreview(e.path))}
            >
              {e.isDirectory ? `${e.name}/` : e.name}
            </button>
            <span className="detail-muted">
              {e.isDirectory ? "Folder" : `Project folder file • ${formatSize(e.sizeBytes ?? null)}`}
            </span>
          </li>
        ))}
      </ul>
      {listing && !loading && entries.length === 0 ? <p>This folder is empty.</p> : null}
      {preview ? <ArtifactPreview path={preview} baseRoot={root} rail /> : null}
    </div>
  );
}

interface RailProps {
  project: ChatStateProject | null;
  group: ProjectGroup;
  sessionId: string | null;
  sessionName: string;
  rows: TranscriptRow[];
  liveTurn: TurnView | null;
  chats: Array<{ id: string; title: string }>;
  agentName: string;
  onMove?: (sessionId: string) => Promise<void>;
  // Where "Invite people" and "Invite agent" lead: the contacts, and the agents of the Factory.
  onInvite?: (whom: "people" | "agent") => void;
}

function DetailRail({
  project,
  group,
  sessionId,
  sessionName,
  rows,
  liveTurn,
  chats,
  agentName,
  onMove,
  onInvite,
}: RailProps) {
  const [tab, setTab] = useState<RailTab | null>(null);
  const [moving, setMoving] = useState("");
  const sources = project?.sharedSources ?? [];
  const pinned = useMemo(() => sharedSourceEntries(sources), [sources]);
  const draft = !sessionId || sessionId.startsWith("draft:project:");
  const context = projectContextRows({
    summary: group.summary,
    backgroundSystem: project?.backgroundSystem ?? null,
    sessionName,
    draft,
    rows,
    running: Boolean(liveTurn && !liveTurn.completed),
  });
  // The chat's own Artifacts and Tasks pages, for the shown project session.
  const conversation = useMemo<ChatConversation>(
    () => ({
      id: sessionId ?? projectDraftId(group.root),
      canonicalSessionId: sessionId ?? undefined,
      name: sessionName,
      type: "owned-agent",
      directness: "Project session",
      participants: [],
      messages: rows,
      unread: 0,
      desktopRuntimeBacked: true,
      updatedAtMs: 0,
      updatedAtLabel: "",
    }),
    [sessionId, sessionName, rows, group.root],
  );
  const rail = useDetailRail(tab !== null);
  return (
    <>
      {tab !== null && <div {...rail.handle} />}
      <aside
        className={`project-rail${tab === null ? " project-rail-collapsed" : ""}`}
        aria-label="Session details"
        style={tab === null ? undefined : { width: rail.width }}
      >
        <nav role="tablist" aria-label="Project detail pages">
          {(["Info", "Context", "Artifacts", "Tasks"] as RailTab[]).map((t) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={tab === t}
              onClick={() => setTab(tab === t ? null : t)}
            >
              {t}
            </button>
          ))}
        </nav>
        {tab === "Info" ? (
          <section>
            <h4>Overview</h4>
            <p>{project?.sharedContext || group.summary || "No shared project context yet."}</p>
            {project?.backgroundSystem ? <p>{project.backgroundSystem}</p> : null}
            <p>Shared sources: {sources.length}</p>
            <p>Root: {group.root}</p>
            <h4>Project info</h4>
            <p>
              {group.name} <span className="detail-muted">Project</span>{" "}
              <span className="provider-badge">{group.status}</span>
            </p>
            <dl>
              <dt>Sessions</dt>
              <dd>{group.sessions.length}</dd>
              <dt>Shared sources</dt>
              <dd>{sources.length}</dd>
            </dl>
            <h4>Project actions</h4>
            {onInvite ? (
              <>
                <button type="button" onClick={() => onInvite("people")}>
                  Invite people
                </button>
                <button type="button" onClick={() => onInvite("agent")}>
                  Invite agent
                </button>
              </>
            ) : null}
            <button type="button" onClick={() => setTab("Tasks")}>
              Review invites
            </button>
            {onMove && chats.length ? (
              <div className="project-move">
                <select aria-label="Chat to move" value={moving} onChange={(e) => setMoving(e.target.value)}>
                  {chats.map((c) => (
                    <option key={c.id} value={c.id}>
                      {c.title || "Untitled session"}
                    </option>
                  ))}
                </select>
                <button type="button" onClick={() => void onMove(moving || chats[0].id)}>
                  Move chat here
                </button>
              </div>
            ) : null}
            <h4>Members</h4>
            <ul aria-label="Members">
              {["Me", agentName].map((name) => (
                <li key={name}>
                  {name} <span className="detail-muted">Active</span>
                </li>
              ))}
            </ul>
          </section>
        ) : null}
        {tab === "Context" ? (
          <section>
            <h4>Project context</h4>
            <dl>
              {context.map(([label, value]) => (
                <Fragment key={label}>
                  <dt>{label}</dt>
                  <dd>{value}</dd>
                </Fragment>
              ))}
            </dl>
          </section>
        ) : null}
        {tab === "Artifacts" ? (
          <section>
            <SessionDetails
              tab="Artifacts"
              conversation={conversation}
              rows={rows}
              liveTurn={liveTurn}
              baseRoot={group.root}
              pinned={pinned}
              emptyText="No generated or related project files yet."
            />
            <FolderBrowser root={group.root} />
            <h4>Shared information sources</h4>
            {sources.length === 0 ? (
              <p>No shared project sources configured yet.</p>
            ) : (
              sources.map((s) => (
                <p key={s.label}>
                  {s.label} · {s.detail || "Shared source for this project"}
                </p>
              ))
            )}
          </section>
        ) : null}
        {tab === "Tasks" ? (
          <section>
            <SessionDetails
              tab="Tasks"
              conversation={conversation}
              rows={rows}
              liveTurn={liveTurn}
              baseRoot={group.root}
              emptyText="No planning or execution task activity in this project session yet."
            />
            <h4>Pending invites</h4>
            <p>0 · Membership approvals still waiting at the project level.</p>
          </section>
        ) : null}
      </aside>
    </>
  );
}

export function ProjectsPage({ store }: WorkspacePageProps) {
  const watchTurn = useWindowState().turns.follow;
  const snapshot = useStore(store);
  const chatState = (snapshot?.chatState ?? null) as
    | (Omit<DesktopChatState, "projects"> & { projects?: ChatStateProject[] })
    | null;
  const projects: ChatStateProject[] = useMemo(
    () => (Array.isArray(chatState?.projects) ? chatState.projects : []),
    [chatState?.projects],
  );
  // The catalogue is read again whenever the workspace changes; its project sessions join the list.
  const catalogSessions = store?.canonicalSessions() ?? NO_SESSIONS;
  const canonical = useMemo(
    () => catalogSessions.filter((s) => s.kind === "project").map(canonicalProjectSession),
    [catalogSessions],
  );
  const groups = useMemo(() => buildProjectList(projects, canonical), [projects, canonical]);
  const [search, setSearch] = useState("");
  const [activeProjectId, setActiveProjectId] = useState<string | null>(null);
  const [activeSessionId, setActiveSessionId] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [creating, setCreating] = useState(false);
  const [draft, setDraft] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [live, setLive] = useState<TurnView | null>(null);
  const [sending, setSending] = useState(false);
  const remembered = useRef(new Map<string, string>());
  const composer = useRef<HTMLTextAreaElement>(null);
  const { group, sessionId } = resolveProjectSelection(groups, activeProjectId, activeSessionId, remembered.current);
  const shownSessionId = activeSessionId?.startsWith("draft:project:") ? activeSessionId : sessionId;
  const isDraft = !shownSessionId || shownSessionId.startsWith("draft:project:");
  const listed = projects.find((p) => p.root === group?.root) ?? null;
  const detailProject = (
    chatState?.activeSession as { project?: { root?: string; sharedContext?: string | null } | null } | null | undefined
  )?.project;
  const project =
    listed && detailProject?.root === listed.root
      ? { ...listed, sharedContext: detailProject.sharedContext ?? null }
      : listed;
  const rows = useMemo(() => {
    const detail = chatState?.activeSession;
    if (!detail || isDraft || detail.id !== shownSessionId) return [];
    return transcriptOf(detail, chatState?.localAgent?.label || "Tamsu");
  }, [chatState, isDraft, shownSessionId]);
  // The watched turn shows until the reloaded transcript holds its answer: its stored entry once the
  // turn names it, else an answer of the same text. Finished, its row is named as that entry.
  const shownLive = live && live.sessionId === shownSessionId ? live : null;
  const storedId = shownLive ? storedRowIdOf(shownLive) : null;
  const answered =
    shownLive?.completed &&
    rows.some(
      (r) =>
        (storedId !== null && r.id === storedId) ||
        (r.turn?.assistantText && r.turn.assistantText === shownLive.assistantText),
    );
  const shownRows =
    shownLive && !answered
      ? [
          ...rows,
          {
            ...liveTurnRow(shownLive, chatState?.localAgent?.label || "Tamsu", Date.now()),
            id: storedId ?? shownLive.id,
          },
        ]
      : rows;
  // A turn's row keeps the key it was drawn with when its stored entry takes its place, so what the
  // user opened in it stays open.
  const turnKeys = useRef({ session: shownSessionId, keys: new TurnRowKeys() });
  if (turnKeys.current.session !== shownSessionId)
    turnKeys.current = { session: shownSessionId, keys: new TurnRowKeys() };
  turnKeys.current.keys.note(shownLive);
  const rowKeys = turnKeys.current.keys.keysOf(shownRows);

  // Opening a project session that is not the runtime's active one loads it.
  useEffect(() => {
    if (!store || !shownSessionId || isDraft || chatState?.activeSessionId === shownSessionId) return;
    void desktopCommand<DesktopChatState>("desktop_chat_state", { activeSessionId: shownSessionId }).then(
      (state) => store.applyChatState(state),
      (e) => setError(failure(e, "Unable to open project session")),
    );
  }, [store, shownSessionId, isDraft, chatState?.activeSessionId]);

  const selectProject = (g: ProjectGroup) => {
    setActiveProjectId(g.id);
    setActiveSessionId(g.id === group?.id ? sessionId : (remembered.current.get(g.id) ?? g.sessions[0]?.id ?? null));
    setExpanded((s) => {
      const next = new Set(s);
      if (next.has(g.id)) next.delete(g.id);
      else next.add(g.id);
      return next;
    });
  };
  const selectSession = (g: ProjectGroup, id: string) => {
    remembered.current.set(g.id, id);
    setActiveProjectId(g.id);
    setActiveSessionId(id);
  };

  const reload = useCallback(async () => {
    if (!store) return;
    const state = await desktopCommand<DesktopChatState>("desktop_chat_state", {
      activeSessionId: chatState?.activeSessionId ?? null,
    });
    store.applyChatState(state);
  }, [store, chatState?.activeSessionId]);

  const send = async () => {
    const text = draft.trim();
    if (!text || sending || (live && !live.completed)) return;
    setError(null);
    if (!isDesktopShell() || !store) return;
    setSending(true);
    try {
      let target = isDraft ? null : shownSessionId;
      if (!target) {
        if (!group) throw new Error(SELECT_PROJECT_FIRST);
        const state = await desktopCommand<DesktopChatState>("desktop_chat_new_project_session", {
          projectRoot: group.root,
          title: titleFromMessage(text) || "New chat",
        });
        store.applyChatState(state);
        target = state.activeSessionId;
        selectSession(group, target);
      }
      setDraft("");
      composer.current?.focus();
      const first = await desktopCommand<{ id: string }>("desktop_chat_start_message", {
        sessionId: target,
        text,
        attachmentPaths: [],
      });
      const session = target;
      watchTurn(first.id, (turn) => {
        setLive({ ...turn, sessionId: session });
        if (turn.completed)
          void desktopCommand<DesktopChatState>("desktop_chat_state", { activeSessionId: session }).then((state) =>
            store.applyChatState(state),
          );
      });
    } catch (e) {
      setError(
        e instanceof Error && e.message === SELECT_PROJECT_FIRST
          ? SELECT_PROJECT_FIRST
          : failure(e, "Unable to send project message"),
      );
    } finally {
      setSending(false);
    }
  };

  const moveHere = async (id: string, g: ProjectGroup) => {
    setError(null);
    try {
      const moved = await moveSessionToProject(id, g.root);
      const state = moved.state as DesktopChatState | null;
      if (state && store) store.applyChatState(state);
      setActiveProjectId(moved.projectId);
      setActiveSessionId(moved.sessionId);
      setExpanded((s) => new Set(s).add(moved.projectId));
    } catch (e) {
      setError(e instanceof Error ? e.message : "Unable to move session to project");
    }
  };

  const shown = searchProjects(groups, search);
  return (
    <div className="projects-page">
      <aside className="projects-list" aria-label="Projects">
        <header>
          <h3>Projects</h3>
          <span>{groups.length} total</span>
          <button type="button" onClick={() => setCreating(true)}>
            Create project
          </button>
        </header>
        <input
          type="search"
          aria-label="Search projects"
          placeholder="Search projects"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        {groups.length === 0 ? (
          <div className="projects-empty">
            <h4>No project yet</h4>
            <p>Projects only appear after you explicitly start one from the + menu.</p>
          </div>
        ) : null}
        <ul>
          {shown.map((g) => (
            <li key={g.id}>
              <button
                type="button"
                className="project-row"
                aria-expanded={expanded.has(g.id)}
                aria-current={g.id === group?.id ? "true" : undefined}
                onClick={() => selectProject(g)}
              >
                <strong>{g.name}</strong> <span>{g.sessions.length} sessions</span>
              </button>
              {expanded.has(g.id) ? (
                <ul aria-label={`${g.name} sessions`}>
                  {g.sessions.map((s) => (
                    <li key={s.id}>
                      <button
                        type="button"
                        aria-current={s.id === shownSessionId ? "true" : undefined}
                        onClick={() => selectSession(g, s.id)}
                      >
                        {s.name}
                      </button>
                    </li>
                  ))}
                  <li>
                    <button
                      type="button"
                      onClick={() => {
                        setActiveProjectId(g.id);
                        setActiveSessionId(projectDraftId(g.id));
                        setDraft("");
                      }}
                    >
                      New session
                    </button>
                  </li>
                </ul>
              ) : null}
            </li>
          ))}
        </ul>
      </aside>
      <section className="project-main" aria-label="Project session">
        {group ? (
          <>
            <header>
              <h2>
                {isDraft
                  ? "New session"
                  : (group.sessions.find((s) => s.id === shownSessionId)?.name ?? "Project session")}
              </h2>
              <p>{group.root}</p>
            </header>
            <div className="project-transcript" role="log" aria-label="Project messages">
              {isDraft && shownRows.length === 0 ? (
                <p>Blank project drafts stay local until the first real send.</p>
              ) : null}
              {!isDraft && shownRows.length === 0 ? (
                <p>Write below or create a session to persist work under this project.</p>
              ) : null}
              {shownRows.map((row, i) => (
                <TranscriptRowView key={rowKeys[i]} row={row} grouped={false} separator={null} viewerId="" />
              ))}
            </div>
          </>
        ) : (
          <div className="projects-empty">
            <h3>Start a project session</h3>
            <p>Use the + menu to start a project. Normal chats should stay in Chats by default.</p>
          </div>
        )}
        {error ? (
          <p role="alert" className="project-error">
            {error}
          </p>
        ) : null}
        <div className="tamsu-composer">
          <textarea
            ref={composer}
            aria-label="Project message"
            placeholder="Post to this project session, ask a member, or start a new topic…"
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <div className="tamsu-composer-controls">
            <button
              type="button"
              className="tamsu-send"
              aria-label="Send project message"
              disabled={!draft.trim() || sending}
              onClick={() => void send()}
            >
              Send
            </button>
          </div>
        </div>
      </section>
      {group ? (
        <DetailRail
          project={project}
          group={group}
          sessionId={shownSessionId ?? null}
          sessionName={group.sessions.find((s) => s.id === shownSessionId)?.name ?? "New session"}
          rows={rows}
          liveTurn={shownLive}
          chats={chatState?.sessions ?? []}
          agentName={chatState?.localAgent?.label || "Tamsu"}
          onMove={store ? (id) => moveHere(id, group) : undefined}
          onInvite={store ? (whom) => store.setNav(whom === "people" ? "contacts" : "factory") : undefined}
        />
      ) : null}
      {creating ? (
        <CreateProjectDialog
          onClose={() => setCreating(false)}
          onCreated={(id) => {
            setCreating(false);
            setActiveProjectId(id);
            setActiveSessionId(null);
            setExpanded((s) => new Set(s).add(id));
            void reload();
          }}
        />
      ) : null}
    </div>
  );
}
