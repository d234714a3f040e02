// One agent thread followed by its view: the cloud snapshot read again after
// 1.5 s while followed closely, running or not loaded yet (else after 10 s),
// the local turn of a thread this desktop runs, and stopping it.
import type { TranscriptRow, TurnView } from "../transcript/types";
import { timeLabel } from "../transcript/wording";
import { threadOf, type AgentThread } from "./agentThreads";
import { Signal, type Readable } from "../shared/store";

export const FOLLOW_FAST_MS = 1500;
export const FOLLOW_SLOW_MS = 10000;
export const THREAD_UNAVAILABLE = "This task is not available. Check access or try again after synchronization.";
export const SIGN_IN_TO_VIEW = "Sign in to view this task.";
export const STOP_FAILED = "Could not stop this task. Try again.";
export const STOP_UNCONFIRMED = "Could not confirm that this task stopped. Try again.";

type Json = Record<string, unknown>;
type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export interface ThreadMessage {
  id: string;
  text: string;
  senderAccountId: string | null;
  senderName: string;
  senderKind: "agent" | "human";
  requestState: string | null;
  createdAtMs: number | null;
}

export interface ThreadParticipant {
  accountId: string;
  name: string;
  kind: "agent" | "human";
  handle: string;
}

export interface ThreadDetail extends AgentThread {
  agentAvatarUrl: string | null;
  participants: ThreadParticipant[];
  messages: ThreadMessage[];
  // The tools of the thread's current activity.
  activityTools: TurnView["tools"];
  hasFollowUpExecution: boolean;
}

export interface AgentThreadState {
  sessionId: string | null;
  thread: ThreadDetail | null;
  error: string | null;
  localTurn: TurnView | null;
  stopping: boolean;
  stopError: string | null;
}

export interface AgentThreadPorts {
  accountId: () => string | null;
  snapshot: (sessionId: string, includeMessages: boolean) => Promise<unknown>;
  stop: (sessionId: string, expectedStartedAtMs: number) => Promise<unknown>;
  invoke: Invoke;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const timeMs = (v: unknown) =>
  typeof v === "number" && Number.isFinite(v)
    ? v
    : typeof v === "string" && Number.isFinite(Date.parse(v))
      ? Date.parse(v)
      : null;
const statusOf = (error: unknown) =>
  error && typeof error === "object" && typeof (error as { status?: unknown }).status === "number"
    ? (error as { status: number }).status
    : 0;
const handleOf = (name: string) => name.replace(/[^\p{L}\p{N}]/gu, "").toLowerCase();

function messageOf(value: unknown): ThreadMessage | null {
  if (!value || typeof value !== "object") return null;
  const m = value as Json;
  const id = text(m.id) || text(m.messageId);
  if (!id) return null;
  const kind = text(m.senderKind ?? m.role).toLowerCase();
  return {
    id,
    text: typeof m.text === "string" ? m.text : "",
    senderAccountId: text(m.senderAccountId) || null,
    senderName: text(m.senderName ?? m.senderDisplayName),
    senderKind: kind === "agent" || kind === "assistant" ? "agent" : "human",
    requestState: text(m.requestState) || null,
    createdAtMs: timeMs(m.createdAtMs ?? m.createdAt),
  };
}

function participantOf(value: unknown): ThreadParticipant | null {
  if (!value || typeof value !== "object") return null;
  const p = value as Json;
  const accountId = text(p.accountId) || text(p.id);
  const name = text(p.displayName ?? p.name) || accountId;
  if (!accountId) return null;
  const handle = text(p.handle) || handleOf(name);
  return { accountId, name, kind: text(p.kind) === "agent" ? "agent" : "human", handle: handle.toLowerCase() };
}

/** A thread snapshot as the cloud sends it (the record itself, or under `subsession`). */
export function threadDetailOf(value: unknown): ThreadDetail | null {
  const raw = (
    value && typeof value === "object" && "subsession" in (value as Json) ? (value as Json).subsession : value
  ) as Json | null;
  const base = threadOf(raw);
  if (!base || !raw) return null;
  const list = (v: unknown) => (Array.isArray(v) ? v : []);
  const messagesRaw = list(raw.messages).length ? list(raw.messages) : list((value as Json).messages);
  const activity = (raw.activity ?? {}) as Json;
  return {
    ...base,
    agentAvatarUrl: text(raw.agentAvatarUrl) || null,
    participants: list(raw.participants)
      .map(participantOf)
      .filter((p): p is ThreadParticipant => p !== null),
    messages: messagesRaw.map(messageOf).filter((m): m is ThreadMessage => m !== null),
    activityTools: Array.isArray(activity.tools) ? (activity.tools as TurnView["tools"]) : [],
    hasFollowUpExecution: raw.hasFollowUpExecution === true,
  };
}

// The snapshot is replaced only when one of these changed.
function sameSnapshot(a: ThreadDetail, b: ThreadDetail): boolean {
  return (
    a.version === b.version &&
    a.live === b.live &&
    a.queued === b.queued &&
    a.startedAtMs === b.startedAtMs &&
    a.agentName === b.agentName &&
    a.ownerName === b.ownerName &&
    a.agentAvatarUrl === b.agentAvatarUrl &&
    JSON.stringify(a.participants) === JSON.stringify(b.participants)
  );
}

const turnRuns = (turn: TurnView | null) => Boolean(turn && !turn.completed);

export class AgentThreadFollower implements Readable<AgentThreadState> {
  private state: AgentThreadState = {
    sessionId: null,
    thread: null,
    error: null,
    localTurn: null,
    stopping: false,
    stopError: null,
  };
  private readonly changed = new Signal();
  private following = false;
  private account: string | null = null;
  private failures = 0;
  private generation = 0;
  private cloudTimer: unknown = null;
  private turnTimer: unknown = null;
  // The snapshot a stop returned, when newer than the one read.
  private stoppedSnapshot: ThreadDetail | null = null;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly ports: AgentThreadPorts) {
    this.setTimer = ports.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = ports.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  readonly subscribe = this.changed.subscribe;

  getSnapshot = () => this.state;

  private set(patch: Partial<AgentThreadState>) {
    this.state = { ...this.state, ...patch };
    this.changed.notify();
  }

  /** Follows one thread (closely: with its messages and the fast pace); null stops. */
  follow(sessionId: string | null, closely = true) {
    if (sessionId === this.state.sessionId && closely === this.following) return;
    const same = sessionId === this.state.sessionId;
    this.halt();
    this.following = closely;
    this.account = this.ports.accountId();
    if (!same) {
      this.failures = 0;
      this.stoppedSnapshot = null;
      this.set({ sessionId, thread: null, error: null, localTurn: null, stopping: false, stopError: null });
    }
    if (sessionId) {
      void this.readCloud();
      void this.readTurn();
    }
  }

  /** Everything is read again from the start (the cloud session changed). */
  reset() {
    const { sessionId } = this.state;
    const closely = this.following;
    this.follow(null);
    if (sessionId) this.follow(sessionId, closely);
  }

  stop() {
    this.follow(null);
  }

  private halt() {
    this.generation += 1;
    for (const timer of [this.cloudTimer, this.turnTimer]) if (timer !== null) this.clearTimer(timer);
    this.cloudTimer = this.turnTimer = null;
  }

  async readCloud(): Promise<void> {
    const sessionId = this.state.sessionId;
    if (!sessionId) return;
    const generation = this.generation;
    const account = this.ports.accountId();
    if (!account || account !== this.account) {
      this.set({ thread: null, error: SIGN_IN_TO_VIEW });
      return;
    }
    const known = this.state.thread;
    try {
      let next = threadDetailOf(await this.ports.snapshot(sessionId, this.following && !known));
      if (generation !== this.generation || this.ports.accountId() !== account) return;
      // A close follower reads a changed version again with its messages.
      if (next && this.following && known && next.version !== known.version && next.messages.length === 0) {
        next = threadDetailOf(await this.ports.snapshot(sessionId, true)) ?? next;
        if (generation !== this.generation || this.ports.accountId() !== account) return;
      }
      if (!next) throw new Error(THREAD_UNAVAILABLE);
      this.failures = 0;
      const kept =
        known && next.version === known.version && next.messages.length === 0
          ? { ...next, messages: known.messages }
          : next;
      if (!known || !sameSnapshot(known, kept)) this.set({ thread: kept, error: null });
      else if (this.state.error) this.set({ error: null });
    } catch (error) {
      if (generation !== this.generation) return;
      this.failures += 1;
      const status = statusOf(error);
      if (this.failures >= 3 || status === 401 || status === 403 || status === 404)
        this.set({ thread: null, error: THREAD_UNAVAILABLE });
    }
    if (generation !== this.generation) return;
    const thread = this.state.thread;
    const fast = this.following || !thread || Boolean(thread.running);
    this.cloudTimer = this.setTimer(
      () => {
        this.cloudTimer = null;
        if (generation === this.generation) void this.readCloud();
      },
      fast ? FOLLOW_FAST_MS : FOLLOW_SLOW_MS,
    );
  }

  /** The thread's local turn: its session's active turn, else the last known one while unfinished. */
  async readTurn(): Promise<void> {
    const sessionId = this.state.sessionId;
    if (!sessionId) return;
    const generation = this.generation;
    try {
      let turn = await this.ports.invoke<TurnView | null>("desktop_chat_session_active_turn", { sessionId });
      const last = this.state.localTurn;
      if (!turn && last && !last.completed)
        turn = await this.ports.invoke<TurnView>("desktop_chat_turn_state", { turnId: last.id });
      if (generation !== this.generation) return;
      if (turn || !last?.completed) this.set({ localTurn: turn ?? last ?? null });
    } catch {
      // the last known turn stays
    }
    if (generation !== this.generation) return;
    this.turnTimer = this.setTimer(
      () => {
        this.turnTimer = null;
        if (generation === this.generation) void this.readTurn();
      },
      turnRuns(this.state.localTurn) ? FOLLOW_FAST_MS : FOLLOW_SLOW_MS,
    );
  }

  /** The cloud snapshot that counts: the newest of the read one and a stop's, of the same owner and at least its version. */
  private cloudSnapshot(): ThreadDetail | null {
    const read = this.state.thread;
    const stopped = this.stoppedSnapshot;
    if (!read) return stopped;
    if (stopped && stopped.ownerAccountId === read.ownerAccountId && stopped.version >= read.version) return stopped;
    return read;
  }

  /** Which turn is shown: the local one, unless the cloud's started later. */
  shownTurnIsLocal(): boolean {
    const local = this.state.localTurn;
    if (!local) return false;
    const cloud = this.cloudSnapshot();
    const localStart = local.startedAtMs ?? 0;
    return !(cloud?.startedAtMs && cloud.startedAtMs > localStart);
  }

  private ownedRunning(): ThreadDetail | null {
    const cloud = this.cloudSnapshot();
    const viewer = this.ports.accountId();
    return cloud && viewer && cloud.ownerAccountId === viewer && cloud.running ? cloud : null;
  }

  canStop(): boolean {
    return turnRuns(this.state.localTurn) || this.ownedRunning() !== null;
  }

  isStopping(): boolean {
    return this.state.stopping || this.state.localTurn?.status === "cancelling";
  }

  async stopThread(): Promise<void> {
    const sessionId = this.state.sessionId;
    if (!sessionId || this.state.stopping || !this.canStop()) return;
    const generation = this.generation;
    this.set({ stopping: true, stopError: null });
    try {
      const owned = this.ownedRunning();
      if (owned?.startedAtMs) {
        const owner = owned.ownerAccountId;
        if (this.ports.accountId() !== owner) throw new Error("Account changed.");
        const returned = threadDetailOf(await this.ports.stop(sessionId, owned.startedAtMs));
        if (generation !== this.generation) return;
        if (returned) this.stoppedSnapshot = returned;
      }
      const local = this.state.localTurn;
      if (local && !local.completed) {
        await this.ports.invoke("desktop_chat_cancel_turn", { turnId: local.id });
        try {
          const after = await this.ports.invoke<TurnView>("desktop_chat_turn_state", { turnId: local.id });
          if (generation === this.generation) this.set({ localTurn: after });
        } catch {
          if (generation === this.generation) this.set({ stopping: false, stopError: STOP_UNCONFIRMED });
          return;
        }
      }
      if (generation === this.generation) this.set({ stopping: false });
    } catch (error) {
      if (generation !== this.generation) return;
      const message = error instanceof Error && error.message === "Account changed." ? error.message : STOP_FAILED;
      this.set({ stopping: false, stopError: message });
    }
  }
}

const PLACEHOLDER_STATES = new Set(["queued", "pending", "leased"]);
const FINISHED_STATES = new Set(["completed", "failed", "cancelled"]);

/** The thread as transcript rows: placeholders left out, agent answers with their turns, the running turn on the last free answer. */
export function threadRows(thread: ThreadDetail, viewerAccountId: string | null): TranscriptRow[] {
  const ownedByViewer = Boolean(viewerAccountId && thread.ownerAccountId === viewerAccountId);
  const owner = ownedByViewer ? "You" : thread.ownerName || "Owner";
  const runningLive = thread.running && thread.live && !thread.hasFollowUpExecution;
  const rows: TranscriptRow[] = [];
  for (const m of thread.messages) {
    const isAgent = m.senderKind === "agent";
    if (
      isAgent &&
      m.requestState &&
      (PLACEHOLDER_STATES.has(m.requestState) || (m.requestState === "running" && !m.text.trim() && !thread.live))
    )
      continue;
    const time = m.createdAtMs ? timeLabel(m.createdAtMs) : "";
    if (!isAgent) {
      const mine = Boolean(viewerAccountId && m.senderAccountId === viewerAccountId);
      rows.push({
        id: m.id,
        role: mine ? "user" : "person",
        sender: mine ? "You" : m.senderName || "Task",
        isOwnMessage: mine,
        senderType: "human",
        text: m.text,
        time,
        ...(m.createdAtMs ? { timestampMs: m.createdAtMs } : {}),
      });
      continue;
    }
    const row: TranscriptRow = {
      id: m.id,
      role: ownedByViewer ? "owned-agent" : "external-agent",
      sender: thread.agentName,
      senderOwnerName: owner,
      senderType: "agent",
      text: m.text,
      time,
      ...(m.createdAtMs ? { timestampMs: m.createdAtMs } : {}),
    };
    const state = m.requestState;
    if (state && !(state === "running" && !thread.live)) {
      const finished = FINISHED_STATES.has(state);
      row.turn = {
        id: `thread:${m.id}`,
        sessionId: thread.sessionId,
        prompt: "",
        status: state,
        message: "",
        assistantText: m.text,
        thinkingText: "",
        tools: thread.activityTools,
        completed: finished,
        succeeded: state === "completed",
      };
    }
    rows.push(row);
  }
  if (runningLive) {
    const turn: TurnView = {
      id: `runtime:${thread.sessionId}`,
      sessionId: thread.sessionId,
      prompt: "",
      status: "running",
      message: "",
      assistantText: "",
      thinkingText: "",
      tools: thread.activityTools,
      completed: false,
      succeeded: false,
    };
    const agentRows = rows
      .map((r, i) => [r, i] as const)
      .filter(([r]) => r.role === "owned-agent" || r.role === "external-agent");
    const free = [...agentRows].reverse().find(([r]) => !thread.messages.find((m) => m.id === r.id)?.requestState);
    if (free) rows[free[1]] = { ...free[0], turn: { ...turn, assistantText: free[0].text } };
    else {
      const at = agentRows.length ? agentRows[agentRows.length - 1][1] + 1 : 0;
      rows.splice(at, 0, {
        id: turn.id,
        role: ownedByViewer ? "owned-agent" : "external-agent",
        sender: thread.agentName,
        senderOwnerName: owner,
        senderType: "agent",
        text: "",
        time: "",
        turn,
      });
    }
  }
  return rows;
}

/**
 * The rows a thread's view shows: while this desktop runs the thread's turn and the cloud's snapshot did not
 * start later, that local turn stands in for the cloud's running one, with its own progress.
 */
export function shownThreadRows(
  thread: ThreadDetail,
  viewerAccountId: string | null,
  localTurn: TurnView | null,
  localShown: boolean,
): TranscriptRow[] {
  if (!localShown || !localTurn || localTurn.completed) return threadRows(thread, viewerAccountId);
  const rows = threadRows({ ...thread, running: false }, viewerAccountId);
  return [
    ...rows,
    {
      id: `local:${localTurn.id}`,
      role: "owned-agent",
      sender: thread.agentName,
      senderOwnerName: "You",
      senderType: "agent",
      text: "",
      time: "",
      turn: localTurn,
    },
  ];
}

/** A mention in a thread's composer: "@" and letters or digits naming exactly one member other than the viewer. */
export function threadMentions(
  text: string,
  thread: ThreadDetail,
  viewerAccountId: string | null,
): ThreadParticipant[] {
  const members = thread.participants.filter((p) => p.accountId !== viewerAccountId);
  const found: ThreadParticipant[] = [];
  for (const match of text.matchAll(/(?<![\p{L}\p{N}@])@([\p{L}\p{N}]+)/gu)) {
    const handle = match[1].toLowerCase();
    const named = members.filter((p) => p.handle === handle);
    if (named.length === 1 && !found.includes(named[0])) found.push(named[0]);
  }
  return found;
}
