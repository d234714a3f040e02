// The chat sync of the signed-in workspace, shared with the features that
// follow it: the running session, each page's interface events and the
// readiness. The workspace starts it once per account and reports here; the
// window's hub is part of its `WindowState`.
import { Signal } from "../shared/store";
import type { Readiness } from "./controller";
import type { InterfaceEvent } from "./engine";
import type { ChatSyncSession } from "./session";

export interface ChatSyncEvents {
  accountId: string;
  events: InterfaceEvent[];
}

// A listener that throws is logged and the others are still told.
function guarded<T>(listener: (value: T) => void): (value: T) => void {
  return (value) => {
    try {
      listener(value);
    } catch (error) {
      console.warn("[chat-sync] listener failed", error);
    }
  };
}

export class ChatSyncHub {
  private current: ChatSyncSession | null = null;
  private state: Readiness = "pending";
  private failing: string | null = null;
  private readonly pages = new Signal<[ChatSyncEvents]>();
  private readonly arriving = new Signal<[ChatSyncEvents]>();
  private readonly readinessChanges = new Signal<[Readiness]>();
  private readonly problemChanges = new Signal<[string | null]>();

  /** The chat sync of the signed-in account, or null while none runs. */
  session(): ChatSyncSession | null {
    return this.current;
  }

  readiness(): Readiness {
    return this.state;
  }

  /** The interface events of every page the sync applied, in order. */
  onEvents(listener: (page: ChatSyncEvents) => void): () => void {
    return this.pages.subscribe(guarded(listener));
  }

  /** Each page before the listeners of `onEvents` are told of it. */
  onPageArriving(listener: (page: ChatSyncEvents) => void): () => void {
    return this.arriving.subscribe(guarded(listener));
  }

  onReadiness(listener: (readiness: Readiness) => void): () => void {
    return this.readinessChanges.subscribe(guarded(listener));
  }

  /** Why the sync's runs keep failing, or null while they work. */
  problem(): string | null {
    return this.failing;
  }

  onProblem(listener: (problem: string | null) => void): () => void {
    return this.problemChanges.subscribe(guarded(listener));
  }

  // The owner of the sync (the workspace view) reports through these.
  publishSession(session: ChatSyncSession | null) {
    this.current = session;
    if (!session) {
      this.state = "pending";
      this.publishProblem(null);
    }
  }

  publishEvents(page: ChatSyncEvents) {
    if (!page.events.length) return;
    this.arriving.notify(page);
    this.pages.notify(page);
  }

  publishReadiness(next: Readiness) {
    this.state = next;
    this.readinessChanges.notify(next);
  }

  publishProblem(problem: string | null) {
    if (problem === this.failing) return;
    this.failing = problem;
    this.problemChanges.notify(problem);
  }
}
