// What a window's root hands down to its parts. The root holds the window's
// notices and makes the rest of its state when a part first asks for it, with
// the composition the root view gave once it read it, so the sign-in page's
// entry reads none of the workspace's modules.
import { createContext, useContext } from "react";
import { createWindowNotices, type WindowNotices } from "./windowNotices";

/** What every window's state holds; `WindowState` (windowState.ts) is the whole of it. */
export interface WindowStateBase {
  /** What one part tells the others (open the settings, a contact card; a discussion was read…). */
  readonly notices: WindowNotices;
}

type Composition = (notices: WindowNotices) => WindowStateBase;

// Same for every window: it is the code that makes a state, not a state.
let composition: Composition | null = null;

/** Given by the root view once it has read the module that composes a window's state. */
export function composeWindowsWith(make: Composition) {
  composition = make;
}

export class WindowRoot {
  readonly notices = createWindowNotices();
  private made: WindowStateBase | null = null;

  /** The window's state, made once with the root's notices. */
  state(): WindowStateBase {
    if (this.made) return this.made;
    if (!composition)
      throw new Error("A part of the window asked for the window's state before its composition was read");
    return (this.made = composition(this.notices));
  }
}

/** A window's root, or the state itself where a test hands one down. */
export const WindowContext = createContext<WindowRoot | WindowStateBase | null>(null);

// A view drawn outside any window's root (a test of one view) shares a root of its own with its siblings,
// made when the first such view asks.
// Same for every window: no window's views read it, as each stands under its window's root.
let detached: WindowRoot | null = null;

export function useWindowRoot(): WindowRoot | WindowStateBase {
  return useContext(WindowContext) ?? (detached ??= new WindowRoot());
}

/** What one part of the window tells the others, without the rest of its state. */
export function useWindowNotices(): WindowNotices {
  return useWindowRoot().notices;
}
