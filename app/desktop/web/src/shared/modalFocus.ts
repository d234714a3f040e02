// A modal dialog holds the keyboard while it is open: focus moves into it, Tab
// goes round its own controls only, and focus goes back where it was when it
// closes. With modals over one another the one opened last holds Tab.
import { useEffect, type RefObject } from "react";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Same for every window: the open dialogs of the page's one document, topmost last.
const open: HTMLElement[] = [];

function onKey(event: KeyboardEvent) {
  const node = open[open.length - 1];
  if (event.key !== "Tab" || !node) return;
  const items = [...node.querySelectorAll<HTMLElement>(FOCUSABLE)];
  if (!items.length) return;
  const at = items.indexOf(document.activeElement as HTMLElement);
  if (event.shiftKey && at <= 0) {
    event.preventDefault();
    items[items.length - 1].focus();
  } else if (!event.shiftKey && (at === -1 || at === items.length - 1)) {
    event.preventDefault();
    items[0].focus();
  }
}

/** While `active`, the dialog at `ref` holds focus; it starts on the first element `first` names, else its first control. */
export function useModalFocus(ref: RefObject<HTMLElement | null>, active = true, first = "input, select, textarea") {
  useEffect(() => {
    const node = ref.current;
    if (!active || !node) return;
    const before = document.activeElement as HTMLElement | null;
    (node.querySelector<HTMLElement>(first) ?? node.querySelector<HTMLElement>(FOCUSABLE) ?? node).focus();
    open.push(node);
    if (open.length === 1) window.addEventListener("keydown", onKey);
    return () => {
      open.splice(open.lastIndexOf(node), 1);
      if (!open.length) window.removeEventListener("keydown", onKey);
      if (before && document.contains(before)) before.focus();
    };
  }, [ref, active, first]);
}
