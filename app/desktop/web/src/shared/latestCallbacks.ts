// Callbacks handed to memoised children stay the same functions from render to render: each calls the latest one
// given, and is absent while none is. A child whose content did not change is then not drawn again when its
// parent is (a transcript's rows, on each scroll of the list; the conversation page, on each change of the
// workspace).
import { useRef } from "react";
import { sameData } from "./sameData";

type Callback = ((...args: never[]) => unknown) | undefined;

export function useLatestCallbacks<T extends Record<string, Callback>>(callbacks: T): T {
  const latest = useRef(callbacks);
  latest.current = callbacks;
  const stable = useRef(new Map<string, (...args: never[]) => unknown>());
  const out: Record<string, Callback> = {};
  for (const key of Object.keys(callbacks)) {
    let call = stable.current.get(key);
    if (!call) {
      call = (...args: never[]) => latest.current[key]?.(...args);
      stable.current.set(key, call);
    }
    out[key] = callbacks[key] ? call : undefined;
  }
  return out as T;
}

/** The value given, or the one given before while it holds the same data: a memoised child is not drawn again for
 * a copy of what it was given. */
export function useSameData<T>(value: T): T {
  const kept = useRef(value);
  if (!sameData(kept.current, value)) kept.current = value;
  return kept.current;
}
