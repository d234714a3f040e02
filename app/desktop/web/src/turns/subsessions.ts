// The account's background subsessions (child sessions its agent started
// here) as the cloud keeps them: while one runs, its copy is written every
// 1.5 s and each accepted write moves the back end's lease on its turn, so a
// subsession whose copy the cloud no longer takes stops by itself; a stop
// asked in the cloud cancels it here. The messages that others send to a
// subsession run here too, each under a lease of its own.
import { buildExecutionSnapshot } from "../activity/executionSnapshot";
import type { CloudApiClient, Json } from "../cloud/api";
import { ReplyMemo } from "../cloud/request";
import { encodeAgentResponse, type DeliveryState } from "../envelopes/agentResponse";
import { Signal, type Readable } from "../shared/store";
import { ExecutionLease, realClock, type LeaseClock } from "./lease";
import { turnViewOf, type TurnSnapshot } from "./snapshots";

export const SUBSESSION_SYNC_MS = 1500;
const LEASE_AHEAD_MS = 30000;
export const SIGN_IN_TO_SYNC = "Sign in to synchronize this task.";
export const NO_REQUEST_IDENTITY = "This task has no shared request identity.";
export const ACCOUNT_CHANGED = "Account changed.";

export interface SubsessionSnapshot {
  sessionId: string;
  parentSessionId: string;
  parentRequestId: string | null;
  title: string;
  status: string;
  messages: unknown[];
  activity: unknown;
  turnId: string | null;
  canResume: boolean;
}

// What a view shows of a subsession this desktop keeps in the cloud.
export interface SubsessionView {
  status: string | null;
  // A stop asked in the cloud is cancelling the local turn.
  stopping: boolean;
  // Why its copy cannot be kept in the cloud (shown as "Sync unavailable").
  unavailable: string | null;
}

// The subsessions' views of this window, by session id: what the transcript's rows show.
export class SubsessionViews implements Readable<ReadonlyMap<string, SubsessionView>> {
  private views: ReadonlyMap<string, SubsessionView> = new Map();
  private readonly changed = new Signal();
  readonly subscribe = this.changed.subscribe;
  readonly getSnapshot = () => this.views;

  note(sessionId: string, change: Partial<SubsessionView>) {
    const had = this.views.get(sessionId) ?? { status: null, stopping: false, unavailable: null };
    const next = { ...had, ...change };
    if (next.status === had.status && next.stopping === had.stopping && next.unavailable === had.unavailable) return;
    this.views = new Map(this.views).set(sessionId, next);
    this.changed.notify();
  }
}

/** The status a background session's row reads. */
export function subsessionStatusLabel(status: string | null | undefined): string {
  const s = (status ?? "").trim().toLowerCase();
  if (s === "running") return "Running";
  if (s === "stopped" || s === "cancelled") return "Stopped";
  if (s === "failed") return "Failed";
  if (s === "done" || s === "completed" || s === "complete" || s === "succeeded") return "Done";
  return "Status unavailable";
}

export interface SubsessionPorts {
  client: Pick<
    CloudApiClient,
    | "agentSubsession"
    | "putAgentSubsession"
    | "pendingAgentSubsessionMessages"
    | "claimDesktopRun"
    | "desktopRunStep"
    | "desktopRunProgress"
  >;
  // The stored session of the signed-in account.
  session: () => Promise<{ token: string; accountId: string } | null>;
  invoke: <T>(name: string, args: Record<string, unknown>) => Promise<T>;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
  clock?: LeaseClock;
  report?: (line: string, error: unknown) => void;
  views: SubsessionViews;
}

const statusOf = (error: unknown) =>
  error && typeof error === "object" && typeof (error as { status?: unknown }).status === "number"
    ? (error as { status: number }).status
    : 0;
const errorText = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

export class SubsessionSync {
  // The running loop of each account and subsession, as the promise of its first write.
  private readonly loops = new Map<string, Promise<void>>();
  private readonly views: SubsessionViews;

  constructor(private readonly ports: SubsessionPorts) {
    this.views = ports.views;
  }

  private sleep(ms: number) {
    return this.ports.sleep ? this.ports.sleep(ms) : new Promise<void>((resolve) => setTimeout(resolve, ms));
  }

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  private report(line: string, error: unknown) {
    if (this.ports.report) this.ports.report(line, error);
    else console.warn(line, errorText(error));
  }

  private note(sessionId: string, change: Partial<SubsessionView>) {
    this.views.note(sessionId, change);
  }

  /** Keeps the subsession's cloud copy while it runs; settles with its first write (a second call joins the loop). */
  async sync(sessionId: string): Promise<void> {
    const stored = await this.ports.session();
    if (!stored) {
      this.note(sessionId, { unavailable: SIGN_IN_TO_SYNC });
      throw new Error(SIGN_IN_TO_SYNC);
    }
    const key = `${stored.accountId}\u0000${sessionId}`;
    let first = this.loops.get(key);
    if (!first) {
      first = this.loop(stored.accountId, sessionId, () => this.loops.delete(key));
      this.loops.set(key, first);
    }
    return first;
  }

  private loop(accountId: string, sessionId: string, ended: () => void): Promise<void> {
    // Settled once: by the first write, by a failure before it, or by the loop's end.
    const outcome = { resolve: () => {}, reject: (_error: unknown) => {} };
    const first = new Promise<void>((resolve, reject) => Object.assign(outcome, { resolve, reject }));
    const written = () => outcome.resolve();
    void (async () => {
      let known: number | null = null;
      try {
        for (;;) {
          const token = await this.token(accountId);
          const snapshot = await this.ports.invoke<SubsessionSnapshot>("desktop_chat_subsession_snapshot", {
            sessionId,
          });
          const running = snapshot.status === "running";
          this.note(sessionId, { status: snapshot.status, ...(running ? {} : { stopping: false }) });
          if (!snapshot.parentRequestId) throw new Error(NO_REQUEST_IDENTITY);
          try {
            if (known === null) {
              const cloud = await this.read(token, sessionId);
              await this.token(accountId);
              if (cloud?.status === "stopped" && running) return await this.stop(sessionId, snapshot);
              known = num(cloud?.version) ?? 0;
            }
            const before = this.now();
            const body: Json = {
              parentSessionId: snapshot.parentSessionId,
              parentRequestId: snapshot.parentRequestId,
              title: snapshot.title,
              status: snapshot.status,
              messages: snapshot.messages as Json[],
              activity: snapshot.activity as Json,
              expectedVersion: known,
            };
            await this.token(accountId);
            const reply = (await this.ports.client.putAgentSubsession(token, sessionId, body)) as Json | null;
            known = num(reply?.version) ?? known + 1;
            written();
            this.note(sessionId, { unavailable: null });
            if (reply?.status === "stopped" && running) return await this.stop(sessionId, snapshot);
            if (reply?.hasFollowupExecution === true || !running) return;
            if (snapshot.turnId)
              await this.ports.invoke("desktop_chat_renew_execution_lease", {
                turnId: snapshot.turnId,
                deadlineMs: before + LEASE_AHEAD_MS,
              });
          } catch (error) {
            const status = statusOf(error);
            if (status === 400 || status === 401 || status === 403) throw error;
            // Read again at the next pass: the cloud may hold a newer copy.
            known = null;
            this.report("[cloud-agent-subsession] sync failed", error);
          }
          await this.sleep(SUBSESSION_SYNC_MS);
        }
      } catch (error) {
        this.note(sessionId, { unavailable: errorText(error) || "Could not synchronize this agent task." });
        outcome.reject(error);
      } finally {
        ended();
        written();
      }
    })();
    return first;
  }

  // The token of the stored session, while it is still the loop's account.
  private async token(accountId: string): Promise<string> {
    const stored = await this.ports.session();
    if (!stored) throw new Error(SIGN_IN_TO_SYNC);
    if (stored.accountId !== accountId) throw new Error(ACCOUNT_CHANGED);
    return stored.token;
  }

  private async read(token: string, sessionId: string): Promise<Json | null> {
    try {
      return (await this.ports.client.agentSubsession(token, sessionId, false)) as Json | null;
    } catch (error) {
      if (statusOf(error) === 404) return null;
      throw error;
    }
  }

  private async stop(sessionId: string, snapshot: SubsessionSnapshot) {
    this.note(sessionId, { stopping: true });
    if (snapshot.turnId)
      await this.ports
        .invoke("desktop_chat_cancel_turn", { turnId: snapshot.turnId })
        .catch((error) => this.report("[cloud-agent-subsession] stop failed", error));
  }
}

export interface PendingSubsessionMessage {
  runId: string;
  subsessionId: string;
  messageId: string;
  senderAccountId: string;
  text: string;
  contextMessages: unknown[];
}

function pendingOf(value: unknown): PendingSubsessionMessage | null {
  const v = (value ?? {}) as Record<string, unknown>;
  const text = (k: string) => (typeof v[k] === "string" ? (v[k] as string) : "");
  if (!text("runId") || !text("subsessionId") || !text("messageId") || !text("senderAccountId")) return null;
  return {
    runId: text("runId"),
    subsessionId: text("subsessionId"),
    messageId: text("messageId"),
    senderAccountId: text("senderAccountId"),
    text: text("text"),
    contextMessages: Array.isArray(v.contextMessages) ? v.contextMessages : [],
  };
}

const POLL_MS = 1000;

// The answer a participant sees of a message to a subsession, as its turn stands.
function progressBody(messageId: string, turn: TurnSnapshot, nowMs: number): string {
  const built = buildExecutionSnapshot(turnViewOf(turn), nowMs);
  const succeeded = turn.completed && turn.succeeded === true;
  const deliveryState: DeliveryState = !turn.completed
    ? "processing"
    : turn.status === "cancelled"
      ? "cancelled"
      : succeeded
        ? "complete"
        : "failed";
  return encodeAgentResponse({
    requestId: messageId,
    text: (turn.assistantText ?? "").trim(),
    deliveryState,
    execution: {
      phase: !turn.completed ? "using-tool" : succeeded ? "complete" : "failed",
      summary: "",
      steps: [],
      tools: built.tools as never,
      startedAtMs: built.startedAtMs ?? null,
      updatedAtMs: nowMs,
      completed: turn.completed,
    },
  });
}

// What changes a published answer: the turn's status, text and tools.
const changeOf = (turn: TurnSnapshot) =>
  JSON.stringify([
    turn.status ?? "",
    turn.completed,
    turn.assistantText ?? "",
    (turn.tools ?? []).map((t) => [t.id, t.name, t.status, t.isError === true]),
  ]);

export class PendingSubsessionMessages {
  private readonly handled = new Set<string>();
  private readonly memo = new ReplyMemo();
  // The list last taken, with the account it was taken for: the same answer again (every second at idle) starts nothing new.
  private taken: { accountId: string; list: readonly Json[] } | null = null;

  constructor(private readonly ports: SubsessionPorts) {}

  private report(line: string, error: unknown) {
    if (this.ports.report) this.ports.report(line, error);
    else console.warn(line, errorText(error));
  }

  /** Starts every message the cloud queued for this account's subsessions that this page has not taken yet. */
  async run(): Promise<void> {
    const stored = await this.ports.session();
    if (!stored) return;
    const list = await this.ports.client.pendingAgentSubsessionMessages(stored.token, this.memo);
    if (this.taken?.list === list && this.taken.accountId === stored.accountId) return;
    this.taken = { accountId: stored.accountId, list };
    for (const raw of list) {
      const entry = pendingOf(raw);
      if (!entry) continue;
      const key = `${stored.accountId}\u0000${entry.runId}`;
      if (this.handled.has(key)) continue;
      this.handled.add(key);
      void this.handle(stored, entry).catch((error) => this.report("[cloud-agent-subsession] message failed", error));
    }
  }

  private async handle(stored: { token: string; accountId: string }, entry: PendingSubsessionMessage) {
    const { client, invoke } = this.ports;
    const snapshot = await invoke<SubsessionSnapshot>("desktop_chat_subsession_snapshot", {
      sessionId: entry.subsessionId,
    });
    if (!snapshot?.canResume) return;
    const request = {
      requestMessageId: entry.messageId,
      sessionId: entry.subsessionId,
      ownerAccountId: stored.accountId,
      requesterAccountId: entry.senderAccountId,
      prompt: entry.text,
      idempotencyKey: `subsession:${entry.messageId}`,
    };
    const lease = await ExecutionLease.acquire(
      client as CloudApiClient,
      stored.token,
      request,
      this.ports.clock ?? realClock,
    );
    if (!lease) return;
    let turnId: string | null = null;
    try {
      if (!(await lease.admitted())) return;
      let turn = await invoke<TurnSnapshot>("desktop_chat_start_message", {
        sessionId: entry.subsessionId,
        text: entry.text,
        attachmentPaths: [],
        route: null,
        contextMessages: lease.contextMessages(entry.contextMessages),
        scheduledTaskSessionId: snapshot.parentSessionId,
        requestMessageId: entry.messageId,
        executionLeaseDeadlineMs: lease.deadline,
      });
      turnId = turn.id;
      lease.attach(turn.id);
      let published = "";
      let revision = 0;
      for (;;) {
        const change = changeOf(turn);
        if (change !== published) {
          published = change;
          revision += 1;
          await lease.sendMessage(
            progressBody(entry.messageId, turn, this.ports.now?.() ?? Date.now()),
            `subsession:${entry.messageId}:${revision}`,
          );
        }
        if (turn.completed) return;
        await (this.ports.sleep
          ? this.ports.sleep(POLL_MS)
          : new Promise<void>((resolve) => setTimeout(resolve, POLL_MS)));
        turn = await invoke<TurnSnapshot>("desktop_chat_turn_state", { turnId });
      }
    } catch (error) {
      if (turnId) await invoke("desktop_chat_cancel_turn", { turnId }).catch(() => undefined);
      await lease.cancel().catch(() => undefined);
      throw error;
    } finally {
      lease.dispose();
    }
  }
}

declare module "../window/windowState" {
  interface WindowState {
    /** The background sessions' views this window follows. */
    readonly subsessions: SubsessionViews;
  }
}
