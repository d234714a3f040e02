// Escape closes what opened last. Each popover, menu and dialog, while open,
// puts its close on one stack, and a single listener on the window gives each
// press to the top of it; only when nothing is open does the press reach the
// page's fallback (stopping a running answer). A field or list that takes
// Escape for itself (a rename it cancels, the composer's suggestions) calls
// preventDefault in its own handler, which runs first, and the press goes no
// further.
import { useEffect, useRef } from "react";

type Ref<T> = { current: T };

// Same for every window: the Escape key of the page's one document goes to its topmost layer.
const layers: Array<Ref<() => void>> = [];
const fallbacks: Array<Ref<(event: KeyboardEvent) => void>> = [];
let listening = false;

function onKey(event: KeyboardEvent) {
  if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
  const top = layers[layers.length - 1];
  if (top) {
    event.preventDefault();
    top.current();
    return;
  }
  fallbacks[fallbacks.length - 1]?.current(event);
}

function join<T>(stack: Array<Ref<T>>, entry: Ref<T>): () => void {
  stack.push(entry);
  if (!listening && typeof window !== "undefined") {
    window.addEventListener("keydown", onKey);
    listening = true;
  }
  return () => {
    const at = stack.lastIndexOf(entry);
    if (at >= 0) stack.splice(at, 1);
  };
}

/** While `open`, Escape calls `close`, unless something opened after it is still open and takes the press. */
export function useEscapeLayer(close: () => void, open = true) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => (open ? join(layers, latest) : undefined), [open]);
}

/** While `active`, an Escape no open layer took goes to `handle`, which may still leave it alone. */
export function useEscapeFallback(handle: (event: KeyboardEvent) => void, active = true) {
  const latest = useRef(handle);
  latest.current = handle;
  useEffect(() => (active ? join(fallbacks, latest) : undefined), [active]);
}
