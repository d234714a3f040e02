// Following a turn of the back end: it does not push, so the interface polls.
import { desktopCommand } from "../bridge/commands";
import type { TurnSnapshot } from "./snapshots";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function turnState(turnId: string): Promise<TurnSnapshot> {
  return desktopCommand<TurnSnapshot>("desktop_chat_turn_state", { turnId });
}

// Until completed, reading again every 500 ms (requests from the cloud).
export async function waitForTurn(turnId: string, onSnapshot: (s: TurnSnapshot) => void = () => {}, periodMs = 500): Promise<TurnSnapshot> {
  for (;;) {
    const snapshot = await turnState(turnId);
    onSnapshot(snapshot);
    if (snapshot.completed) return snapshot;
    await sleep(periodMs);
  }
}

export interface LocalWatcherCallbacks {
  show: (s: TurnSnapshot) => void;
  finished: (s: TurnSnapshot) => void | Promise<void>;
  failed: (message: string) => void;
}

const watching = new Map<string, Promise<void>>();

// The user's own turn in the chat: at most one watcher per turn, every 60 ms.
export function watchLocalTurn(turnId: string, callbacks: LocalWatcherCallbacks, first?: TurnSnapshot, periodMs = 60): Promise<void> {
  const running = watching.get(turnId);
  if (running) return running;
  const work = (async () => {
    try {
      let snapshot = first ?? (await turnState(turnId));
      callbacks.show(snapshot);
      while (!snapshot.completed) {
        await sleep(periodMs);
        snapshot = await turnState(turnId);
        callbacks.show(snapshot);
      }
      await callbacks.finished(snapshot);
    } catch (error) {
      callbacks.failed(error instanceof Error && error.message ? error.message : "Unable to stream chat turn");
    } finally {
      watching.delete(turnId);
    }
  })();
  watching.set(turnId, work);
  return work;
}
