// The agent threads started from a session (its cloud subsessions): the list
// read page after page, again 3 s after each load ends, kept or emptied on a
// failure by its status, and dropped when the account changed meanwhile.
import type { ThreadSnapshot } from "../activity/taskProjection";
import { Signal, type Readable } from "../shared/store";

export const THREADS_REFRESH_MS = 3000;
export const THREADS_FAILED = "Could not refresh Agent threads. Check access or try again.";
export const REPEATED_CURSOR = "Repeated page cursor";

export interface AgentThread extends ThreadSnapshot {
  sessionId: string;
  parentRequestId: string | null;
  title: string;
  agentName: string;
  ownerName: string;
  ownerAccountId: string | null;
  runtime: "mac" | "cloud";
  version: number;
}

export interface ThreadListState {
  parentSessionId: string | null;
  threads: AgentThread[];
  // No list of the current parent has arrived yet.
  loading: boolean;
  error: string | null;
}

export interface ThreadListPorts {
  // The signed-in account, or null when signed out.
  accountId: () => string | null;
  page: (parentSessionId: string, after?: string) => Promise<unknown>;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

type Json = Record<string, unknown>;
const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const timeMs = (v: unknown) =>
  num(v) ?? (typeof v === "string" && Number.isFinite(Date.parse(v)) ? Date.parse(v) : null);

export function threadOf(value: unknown): AgentThread | null {
  if (!value || typeof value !== "object") return null;
  const t = value as Json;
  const sessionId = text(t.sessionId) || text(t.id);
  if (!sessionId) return null;
  const status = text(t.status) || "running";
  const runtime = text(t.runtime ?? t.executionRuntime).toLowerCase();
  return {
    sessionId,
    parentRequestId: text(t.parentRequestId) || null,
    title: text(t.title),
    agentName: text(t.agentName) || "Agent",
    ownerName: text(t.ownerName) || text(t.ownerDisplayName),
    ownerAccountId: text(t.ownerAccountId) || null,
    status,
    running: t.running === true || status === "running",
    queued: t.queued === true,
    live: t.live !== false,
    startedAtMs: timeMs(t.startedAtMs ?? t.startedAt),
    finishedAtMs: timeMs(t.finishedAtMs ?? t.finishedAt),
    runtime: runtime.includes("cloud") ? "cloud" : "mac",
    version: num(t.version) ?? 0,
  };
}

function pageItems(page: unknown): { items: unknown[]; next: string } {
  if (Array.isArray(page)) return { items: page, next: "" };
  const p = (page ?? {}) as Json;
  const list = [p.subsessions, p.items, p.tasks, p.threads].find(Array.isArray) as unknown[] | undefined;
  return { items: list ?? [], next: text(p.nextCursor) };
}

const statusOf = (error: unknown) =>
  error && typeof error === "object" && typeof (error as { status?: unknown }).status === "number"
    ? (error as { status: number }).status
    : 0;

export class AgentThreadList implements Readable<ThreadListState> {
  private state: ThreadListState = { parentSessionId: null, threads: [], loading: false, error: null };
  private readonly changed = new Signal();
  private readonly lists = new Map<string, AgentThread[]>();
  private generation = 0;
  private timer: unknown = null;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly ports: ThreadListPorts) {
    this.setTimer = ports.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = ports.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  readonly subscribe = this.changed.subscribe;

  getSnapshot = () => this.state;

  private set(patch: Partial<ThreadListState>) {
    this.state = { ...this.state, ...patch };
    this.changed.notify();
  }

  /** Follows the threads of a parent session (none stops). */
  follow(parentSessionId: string | null) {
    if (parentSessionId === this.state.parentSessionId) return;
    this.generation += 1;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    const known = parentSessionId ? this.lists.get(parentSessionId) : undefined;
    this.set({ parentSessionId, threads: known ?? [], loading: Boolean(parentSessionId) && !known, error: null });
    if (parentSessionId) void this.load();
  }

  /** Everything is forgotten when the cloud session changes. */
  reset() {
    const parent = this.state.parentSessionId;
    this.lists.clear();
    this.follow(null);
    if (parent) this.follow(parent);
  }

  stop() {
    this.follow(null);
  }

  async load(): Promise<void> {
    const parent = this.state.parentSessionId;
    if (!parent) return;
    const generation = this.generation;
    const account = this.ports.accountId();
    const done = (patch: Partial<ThreadListState>) => {
      if (generation !== this.generation) return;
      if (patch.threads) this.lists.set(parent, patch.threads);
      this.set({ loading: false, ...patch });
      this.timer = this.setTimer(() => {
        this.timer = null;
        if (generation === this.generation) void this.load();
      }, THREADS_REFRESH_MS);
    };
    if (!account) return done({ threads: [], error: null });
    try {
      const seen = new Set<string>();
      const threads: AgentThread[] = [];
      let after: string | undefined;
      for (;;) {
        const { items, next } = pageItems(await this.ports.page(parent, after));
        for (const item of items) {
          const t = threadOf(item);
          if (t && !threads.some((k) => k.sessionId === t.sessionId)) threads.push(t);
        }
        if (!next) break;
        if (seen.has(next)) throw new Error(REPEATED_CURSOR);
        seen.add(next);
        after = next;
      }
      if (account !== this.ports.accountId()) return done({});
      done({ threads, error: null });
    } catch (error) {
      if (account !== this.ports.accountId()) return done({});
      const status = statusOf(error);
      if (status === 401 || status === 403 || status === 404) done({ threads: [], error: THREADS_FAILED });
      else done({ threads: (this.lists.get(parent) ?? []).map((t) => ({ ...t, live: false })), error: THREADS_FAILED });
    }
  }
}
