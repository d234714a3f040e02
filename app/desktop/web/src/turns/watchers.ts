// Following a turn of the back end: the interface polls it, and the back end
// says when the user's own turn changed, so that one is read at once.
import { desktopCommand } from "../bridge/commands";
import { listenDesktopEvent } from "../bridge/desktop";
import { Signal } from "../shared/store";
import type { TurnView } from "../transcript/types";
import { turnViewOf, type TurnSnapshot } from "./snapshots";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function turnState(turnId: string): Promise<TurnSnapshot> {
  return desktopCommand<TurnSnapshot>("desktop_chat_turn_state", { turnId });
}

export interface LocalWatcherCallbacks {
  show: (s: TurnSnapshot) => void;
  finished: (s: TurnSnapshot) => void | Promise<void>;
  failed: (message: string) => void;
}

interface Watch {
  work: Promise<void>;
  listeners: Set<LocalWatcherCallbacks>;
  last: TurnSnapshot | null;
}

export const TURN_CHANGED_EVENT = "tamsu://chat-turn-changed";

// Waits for the back end's word that the turn changed, at most `periodMs`; a
// word heard while a read runs makes the next wait end at once. The back end
// says it once until the turn is read again, so a word from before the watcher
// listened is made good by reading at once (`heard`).
function turnChanges(turnId: string, heard: boolean) {
  let wake: (() => void) | null = null;
  const stop = listenDesktopEvent<{ turnId?: string } | null>(TURN_CHANGED_EVENT, (payload) => {
    if (payload?.turnId !== turnId) return;
    heard = true;
    wake?.();
  });
  const next = (periodMs: number) =>
    new Promise<void>((resolve) => {
      if (heard) {
        heard = false;
        return resolve();
      }
      const timer = setTimeout(() => wake?.(), periodMs);
      wake = () => {
        clearTimeout(timer);
        wake = null;
        heard = false;
        resolve();
      };
    });
  return { next, stop };
}

/** The turns a window follows: one watcher per turn, and every turn its watchers saw finish. */
export class TurnWatchers {
  // Every turn a watcher saw finish (its tools may name the background sessions it started).
  readonly finished = new Signal<[TurnSnapshot]>();
  private readonly watching = new Map<string, Watch>();

  // Until completed, reading again every 500 ms (requests from the cloud).
  async waitFor(
    turnId: string,
    onSnapshot: (s: TurnSnapshot) => void = () => {},
    periodMs = 500,
  ): Promise<TurnSnapshot> {
    for (;;) {
      const snapshot = await turnState(turnId);
      onSnapshot(snapshot);
      if (snapshot.completed) {
        this.finished.notify(snapshot);
        return snapshot;
      }
      await sleep(periodMs);
    }
  }

  // The user's own turn in the chat: at most one watcher per turn, every 60 ms
  // and whenever the back end says it changed. A second caller for the same turn
  // joins the running watcher and is shown its latest snapshot at once.
  watchLocal(turnId: string, callbacks: LocalWatcherCallbacks, first?: TurnSnapshot, periodMs = 60): Promise<void> {
    const running = this.watching.get(turnId);
    if (running) {
      running.listeners.add(callbacks);
      if (running.last) callbacks.show(running.last);
      return running.work;
    }
    const watch: Watch = { work: Promise.resolve(), listeners: new Set([callbacks]), last: null };
    const show = (snapshot: TurnSnapshot) => {
      watch.last = snapshot;
      for (const listener of [...watch.listeners]) listener.show(snapshot);
    };
    const changes = turnChanges(turnId, first !== undefined);
    watch.work = (async () => {
      try {
        let snapshot = first ?? (await turnState(turnId));
        show(snapshot);
        while (!snapshot.completed) {
          await changes.next(periodMs);
          snapshot = await turnState(turnId);
          show(snapshot);
        }
        this.watching.delete(turnId);
        this.finished.notify(snapshot);
        await Promise.all([...watch.listeners].map((listener) => listener.finished(snapshot)));
      } catch (error) {
        const message = error instanceof Error && error.message ? error.message : "Unable to stream chat turn";
        for (const listener of [...watch.listeners]) listener.failed(message);
      } finally {
        changes.stop();
        this.watching.delete(turnId);
      }
    })();
    this.watching.set(turnId, watch);
    return watch.work;
  }

  /** Follows one of the user's own turns, as the views follow it: a failure to read it is a failed turn. */
  readonly follow: WatchTurn = (turnId, push) => {
    let stopped = false;
    const show = (snapshot: TurnSnapshot) => {
      if (!stopped) push(turnViewOf(snapshot));
    };
    void this.watchLocal(turnId, {
      show,
      finished: show,
      failed: (message) => {
        if (stopped) return;
        push({
          id: turnId,
          sessionId: "",
          prompt: "",
          status: "failed",
          message: "Failed",
          assistantText: "",
          thinkingText: "",
          tools: [],
          completed: true,
          succeeded: false,
          error: message,
        });
      },
    });
    return () => {
      stopped = true;
    };
  };
}

/** Follows one turn until it finishes; returns a function that stops following. */
export type WatchTurn = (turnId: string, onSnapshot: (turn: TurnView) => void) => () => void;

declare module "../window/windowState" {
  interface WindowState {
    /** The back end's turns this window follows. */
    readonly turns: TurnWatchers;
  }
}
