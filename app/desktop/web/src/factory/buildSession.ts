// The controller of one open Factory build: opening and recovery, the
// builder conversation with its turn polling, and the draft-changing
// operations, serialised through one queue that always reads the newest
// status. A generation counter drops answers of an earlier opened build.
import type { FactoryDraft } from "./targets";
import { Signal, type Readable } from "../shared/store";

export interface BuilderStatus {
  draftId: string;
  targetKey: string;
  sessionId: string | null;
  lifecycle: string;
  publishReady: boolean;
  validation: {
    valid: boolean;
    fingerprint: string;
    errors?: string[];
    files?: Array<{ path: string; kind: string; valid: boolean }>;
  };
  testReport?: { passed: boolean; fingerprint: string; summary?: string } | null;
  // Absent while the workspace does not read as an agent definition.
  draft: FactoryDraft | null;
}

export interface BuilderOpen {
  status: BuilderStatus;
  session?: unknown;
}

export interface TurnState {
  id?: string;
  completed?: boolean;
  succeeded?: boolean;
  error?: string | null;
}

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface BuildSessionState {
  status: BuilderStatus | null;
  detail: unknown;
  activeTurn: TurnState | null;
  optimisticPrompt: string | null;
  optimisticAttachments: string[];
  opening: boolean;
  testing: boolean;
  updating: boolean;
  error: string | null;
  sessionUnavailable: boolean;
}

const EMPTY: BuildSessionState = {
  status: null,
  detail: null,
  activeTurn: null,
  optimisticPrompt: null,
  optimisticAttachments: [],
  opening: false,
  testing: false,
  updating: false,
  error: null,
  sessionUnavailable: false,
};

export const TURN_POLL_MS = 160;
const CHANGED_ELSEWHERE = "changed in another session";

function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return fallback;
}

export class FactoryBuildSession implements Readable<BuildSessionState> {
  private invoke: Invoke;
  private sleep: (ms: number) => Promise<void>;
  private generation = 0;
  private queue: Promise<unknown> = Promise.resolve();
  private queued = 0;
  private state: BuildSessionState = EMPTY;
  private readonly changed = new Signal();
  onResolved: ((status: BuilderStatus) => void) | null = null;

  constructor(invoke: Invoke, sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms))) {
    this.invoke = invoke;
    this.sleep = sleep;
  }

  getState = () => this.state;

  readonly getSnapshot = this.getState;
  readonly subscribe = this.changed.subscribe;

  private set(change: Partial<BuildSessionState>) {
    this.state = { ...this.state, ...change };
    this.changed.notify();
  }

  private take(answer: BuilderOpen) {
    this.set({ status: answer.status, detail: answer.session ?? this.state.detail, sessionUnavailable: false });
    this.onResolved?.(answer.status);
  }

  async open(
    targetKey: string,
    sessionId: string | null,
    seed: FactoryDraft,
    enabled: boolean,
    inShell: boolean,
  ): Promise<void> {
    const generation = ++this.generation;
    this.queue = Promise.resolve();
    this.queued = 0;
    this.state = EMPTY;
    if (!inShell || !enabled) {
      this.set({ error: "Tamsu Factory requires the Tamsu desktop runtime." });
      return;
    }
    this.set({ opening: true });
    try {
      const answer = (await (sessionId
        ? this.invoke("desktop_agent_builder_open_session", { targetKey, sessionId, seed })
        : this.invoke("desktop_agent_builder_open", { targetKey, seed }))) as BuilderOpen;
      if (generation !== this.generation) return;
      this.take(answer);
    } catch (error) {
      if (generation !== this.generation) return;
      const text = messageOf(error, "Unable to open Tamsu Factory.");
      this.set({ error: text, sessionUnavailable: text.includes("Recover") || text.includes("unavailable") });
    } finally {
      if (generation === this.generation) this.set({ opening: false });
    }
  }

  async recover(targetKey: string, seed: FactoryDraft): Promise<void> {
    const generation = this.generation;
    try {
      const answer = (await this.invoke("desktop_agent_builder_recover", { targetKey, seed })) as BuilderOpen;
      if (generation === this.generation) {
        this.set({ error: null });
        this.take(answer);
      }
    } catch (error) {
      if (generation === this.generation)
        this.set({ error: messageOf(error, "Unable to recover this Factory build."), sessionUnavailable: true });
    }
  }

  private async reload(): Promise<void> {
    const status = this.state.status;
    if (!status) return;
    const generation = this.generation;
    const [fresh, detail] = await Promise.all([
      this.invoke("desktop_agent_builder_status", { draftId: status.draftId }) as Promise<BuilderStatus>,
      status.sessionId
        ? this.invoke("desktop_chat_session_detail", { sessionId: status.sessionId })
        : Promise.resolve(this.state.detail),
    ]);
    if (generation === this.generation) this.set({ status: fresh, detail });
  }

  async send(text: string, attachmentPaths: string[], route: unknown): Promise<void> {
    const status = this.state.status;
    if ((!text.trim() && attachmentPaths.length === 0) || !status || this.state.activeTurn || this.state.opening)
      return;
    const generation = this.generation;
    this.set({ optimisticPrompt: text, optimisticAttachments: attachmentPaths, error: null });
    try {
      const started = (await this.invoke("desktop_chat_start_message", {
        sessionId: status.sessionId,
        text,
        attachmentPaths,
        route,
      })) as { turnId?: string; id?: string };
      const turnId = started?.turnId ?? started?.id ?? "";
      let turn: TurnState = { id: turnId };
      while (generation === this.generation) {
        turn = ((await this.invoke("desktop_chat_turn_state", { turnId })) as TurnState) ?? {};
        if (generation !== this.generation) return;
        this.set({ activeTurn: { ...turn, id: turnId } });
        if (turn.completed) break;
        await this.sleep(TURN_POLL_MS);
      }
      if (generation !== this.generation) return;
      await this.reload().catch(() => {});
      this.set({
        activeTurn: null,
        optimisticPrompt: null,
        optimisticAttachments: [],
        error: turn.succeeded === false ? turn.error || "Tamsu Factory could not complete the request." : null,
      });
    } catch (error) {
      if (generation !== this.generation) return;
      this.set({ error: messageOf(error, "Tamsu Factory could not complete the request.") });
      await this.reload().catch(() => {});
      this.set({ activeTurn: null, optimisticPrompt: null, optimisticAttachments: [] });
    }
  }

  async stop(): Promise<void> {
    const turnId = this.state.activeTurn?.id;
    if (!turnId) return;
    await this.invoke("desktop_chat_cancel_turn", { turnId }).catch(() =>
      this.set({ error: "Unable to stop the active Tamsu Factory turn." }),
    );
  }

  // Runs after every queued change, with the newest status.
  private enqueue<T>(work: (status: BuilderStatus) => Promise<T>): Promise<T> {
    const generation = this.generation;
    this.queued += 1;
    this.set({ updating: true });
    const run = this.queue
      .catch(() => {})
      .then(async () => {
        if (generation !== this.generation) throw new Error("This Factory build was closed.");
        const status = this.state.status;
        if (!status) throw new Error("Tamsu Factory draft is unavailable.");
        return work(status);
      });
    this.queue = run;
    const settle = () => {
      if (generation !== this.generation) return;
      this.queued -= 1;
      this.set({ updating: this.queued > 0 });
    };
    run.then(settle, settle);
    return run;
  }

  private failed(error: unknown, fallback: string): string {
    const text = messageOf(error, fallback);
    this.set({ error: text });
    if (text.includes(CHANGED_ELSEWHERE)) void this.reload().catch(() => {});
    return text;
  }

  updateDraft(change: FactoryDraft | ((draft: FactoryDraft) => FactoryDraft)): Promise<boolean> {
    return this.enqueue(async (status) => {
      const current = status.draft;
      const draft = typeof change !== "function" ? change : current ? change(current) : null;
      if (!draft) throw new Error("The Factory draft is unavailable.");
      const next = (await this.invoke("desktop_agent_builder_update_draft", {
        draftId: status.draftId,
        draft,
        expectedFingerprint: status.validation.fingerprint,
      })) as BuilderStatus;
      this.set({ status: next, error: null });
      return true;
    }).catch((error) => {
      this.failed(error, "Unable to update the agent draft.");
      return false;
    });
  }

  writeFile(path: string, content: string): Promise<BuilderStatus> {
    return this.enqueue(async (status) => {
      const next = (await this.invoke("desktop_agent_builder_write_file", {
        draftId: status.draftId,
        path,
        content,
        expectedFingerprint: status.validation.fingerprint,
      })) as BuilderStatus;
      this.set({ status: next, error: null });
      return next;
    }).catch((error) => {
      throw new Error(this.failed(error, "Unable to save the Factory file."));
    });
  }

  readFile(path: string): Promise<unknown> {
    const status = this.state.status;
    if (!status) return Promise.reject(new Error("Tamsu Factory draft is unavailable."));
    return this.invoke("desktop_agent_builder_read_file", { draftId: status.draftId, path });
  }

  testDraft(): Promise<BuilderStatus | null> {
    if (this.state.testing) return Promise.resolve(null);
    this.set({ testing: true });
    return this.enqueue(async (status) => {
      const next = (await this.invoke("desktop_agent_builder_test", {
        draftId: status.draftId,
        expectedFingerprint: status.validation.fingerprint,
      })) as BuilderStatus;
      this.set({ status: next });
      return next;
    })
      .catch((error) => {
        this.failed(error, "Unable to test the agent draft.");
        return null;
      })
      .finally(() => this.set({ testing: false }));
  }

  markPublished(): Promise<BuilderStatus> {
    return this.enqueue(async (status) => {
      const next = (await this.invoke("desktop_agent_builder_mark_published", {
        draftId: status.draftId,
        expectedFingerprint: status.validation.fingerprint,
      })) as BuilderStatus;
      this.set({ status: next });
      return next;
    });
  }

  retarget(targetKey: string): Promise<BuilderStatus> {
    return this.enqueue(async (status) => {
      const next = (await this.invoke("desktop_agent_builder_retarget", {
        draftId: status.draftId,
        targetKey,
      })) as BuilderStatus;
      this.set({ status: next });
      this.onResolved?.(next);
      return next;
    });
  }

  discard(): Promise<boolean> {
    return this.enqueue(async (status) => {
      await this.invoke("desktop_agent_builder_discard", {
        draftId: status.draftId,
        expectedFingerprint: status.validation.fingerprint,
      });
      this.set({ status: null, detail: null, activeTurn: null, optimisticPrompt: null, optimisticAttachments: [] });
      return true;
    }).catch((error) => {
      this.failed(error, "Unable to discard the Factory draft.");
      return false;
    });
  }
}
