// What a window's root hands down to its parts. The root holds the window's
// notices and makes the rest of its state when a part first asks for it, so
// the sign-in page's entry reads none of the workspace's modules.
import { createContext, useContext } from "react";
import type { WindowState } from "./windowState";
import { createWindowNotices, type WindowNotices } from "./windowNotices";

export class WindowRoot {
  readonly notices = createWindowNotices();
  private state: WindowState | null = null;

  /** The window's state, made once by `make` with the root's notices. */
  stateMadeBy(make: (notices: WindowNotices) => WindowState): WindowState {
    return (this.state ??= make(this.notices));
  }
}

/** A window's root, or the state itself where a test hands one down. */
export const WindowContext = createContext<WindowRoot | WindowState | null>(null);

// A view drawn outside any window's root (a test of one view) shares a root of its own with its siblings,
// made when the first such view asks.
let detached: WindowRoot | null = null;

export function useWindowRoot(): WindowRoot | WindowState {
  return useContext(WindowContext) ?? (detached ??= new WindowRoot());
}

/** What one part of the window tells the others, without the rest of its state. */
export function useWindowNotices(): WindowNotices {
  return useWindowRoot().notices;
}
