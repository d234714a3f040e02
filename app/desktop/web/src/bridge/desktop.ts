// The one way the interface reaches the desktop back end: named commands
// (a JSON argument object in, a JSON value or an error sentence out) and
// events, through the bridge object the desktop web view defines before any
// page script runs. Outside the desktop (a plain browser) there is no bridge.

import { isMeasured, measuredCall } from "./performance";

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface NativeBridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<() => void>;
  readonly label?: string;
}

declare global {
  interface Window {
    __TAMSU__?: NativeBridge;
  }
}

export function nativeBridge(): NativeBridge | null {
  return typeof window !== "undefined" && window.__TAMSU__ ? window.__TAMSU__ : null;
}

export function isDesktopShell(): boolean {
  return nativeBridge() !== null;
}

// The label of this page's window ("main" when the bridge does not say).
export function currentWindowLabel(): string {
  return nativeBridge()?.label ?? "main";
}

const FALLBACK_MESSAGE = "Desktop command failed";

// Every command's refusal in a window that no end of the command bridge answers (the program's bridge script
// says it): the installation lacks what carries the page's messages, and no network is to blame.
export const INCOMPLETE_INSTALLATION =
  "This installation of Tamsu is incomplete: its window cannot reach the program. Reinstall Tamsu.";

export function desktopCommandErrorMessage(value: unknown): string {
  if (value instanceof Error && value.message.trim()) return value.message;
  if (typeof value === "string") return value.trim() ? value : FALLBACK_MESSAGE;
  if (value && typeof value === "object") {
    const record = value as Record<string, unknown>;
    for (const key of ["message", "error", "cause"]) {
      const field = record[key];
      if (typeof field === "string" && field.trim()) return field.trim();
    }
    try {
      return JSON.stringify(value);
    } catch {
      return FALLBACK_MESSAGE;
    }
  }
  return FALLBACK_MESSAGE;
}

export class DesktopCommandError extends Error {
  readonly command: string;
  readonly cause: unknown;
  constructor(command: string, cause: unknown) {
    super(desktopCommandErrorMessage(cause));
    this.name = "DesktopCommandError";
    this.command = command;
    this.cause = cause;
  }
}

// The shared call: no time-out and no retry; a rejection becomes an Error
// whose message is the back end's sentence. The answer is the bridge's own
// promise, carried on once: the polls call a few commands a second.
export function invokeDesktopCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) return Promise.reject(new DesktopCommandError(name, `${name} is only available in the desktop app`));
  const sent = () => bridge.invoke(name, args);
  return isMeasured(name) ? measuredCall(name, () => desktopAnswer<T>(name, sent)) : desktopAnswer<T>(name, sent);
}

// The answer of command `name` as the shared call gives it, also of one the page's bootstrap sent before the
// scripts loaded.
export function desktopAnswer<T = unknown>(name: string, sent: () => Promise<unknown>): Promise<T> {
  let answer: Promise<unknown>;
  try {
    answer = Promise.resolve(sent());
  } catch (error) {
    return Promise.reject(new DesktopCommandError(name, error));
  }
  return answer.then(undefined, (error: unknown) => {
    throw new DesktopCommandError(name, error);
  }) as Promise<T>;
}

// A direct call: the rejection value reaches the caller unchanged.
export async function invokeDirect<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) throw `${name} is only available in the desktop app`;
  return (await bridge.invoke(name, args)) as T;
}

// Subscribes to an event of the back end or of another window; the returned
// function removes the listener, also when called before the subscription
// completed.
export function listenDesktopEvent<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  const bridge = nativeBridge();
  if (!bridge) return () => {};
  let removed = false;
  let unlisten: (() => void) | null = null;
  bridge
    .listen(event, (e) => {
      if (!removed) handler(e.payload as T);
    })
    .then(
      (stop) => {
        if (removed) stop();
        else unlisten = stop;
      },
      () => {},
    );
  return () => {
    removed = true;
    unlisten?.();
    unlisten = null;
  };
}

// Calls of one setter run one at a time, and only the newest wanted value
// is applied after a running call (a request equal to the applied value
// with nothing running resolves at once). `initial`, when given, counts as
// applied already; `holds` tells whether a request would resolve at once.
export function serializeLatest<T>(
  apply: (value: T) => Promise<void>,
  same: (a: T, b: T) => boolean = Object.is,
  initial?: { value: T },
) {
  let running = false;
  let wanted: { value: T } | null = null;
  let applied: { value: T } | null = initial ?? null;
  let waiters: Array<{ value: T; resolve: () => void; reject: (e: unknown) => void }> = [];

  const run = async () => {
    running = true;
    let failure: { value: T; error: unknown } | null = null;
    while (wanted && !(applied && same(applied.value, wanted.value))) {
      const value = wanted.value;
      try {
        await apply(value);
        applied = { value };
      } catch (error) {
        // A failure for a value since replaced is dropped and the newer one tried.
        if (wanted && same(wanted.value, value)) {
          failure = { value, error };
          break;
        }
      }
    }
    running = false;
    const done = waiters;
    waiters = [];
    for (const w of done) {
      if (failure && same(w.value, failure.value)) w.reject(failure.error);
      else w.resolve();
    }
  };

  const holds = (value: T) => !running && applied !== null && same(applied.value, value);
  const set = (value: T): Promise<void> => {
    wanted = { value };
    if (holds(value)) return Promise.resolve();
    const done = new Promise<void>((resolve, reject) => waiters.push({ value, resolve, reject }));
    if (!running) void run();
    return done;
  };
  return Object.assign(set, { holds });
}
