// The session rail's width, dragged by its edge within the layout's clamps and kept across reloads, and the
// window's minimum size that follows the rails shown.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { isDesktopShell } from "../bridge/desktop";
import { quietly, windowOp } from "../bridge/window";
import { MINIMUM_WINDOW_HEIGHT, SESSION_RAIL_DEFAULT, clampSessionRail, minimumWindowWidth } from "./layout";

export const SESSION_RAIL_WIDTH_KEY = "tamsu.sessionRailWidth.v1";
const KEY_STEP = 16;

export function readRailWidth(storage: Pick<Storage, "getItem"> | null): number {
  try {
    const stored = Number(storage?.getItem(SESSION_RAIL_WIDTH_KEY));
    return Number.isFinite(stored) && stored > 0 ? stored : SESSION_RAIL_DEFAULT;
  } catch {
    return SESSION_RAIL_DEFAULT;
  }
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** The rail's shown width (the stored one clamped to the window), and the handle that drags it. */
export function useSessionRail(open: boolean) {
  const [stored, setStored] = useState(() => readRailWidth(storage()));
  const [windowWidth, setWindowWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const resized = () => setWindowWidth(window.innerWidth);
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);
  useEffect(() => {
    if (!isDesktopShell()) return;
    void quietly(() => windowOp("set_min_size", { width: minimumWindowWidth(open, false), height: MINIMUM_WINDOW_HEIGHT }));
  }, [open]);
  const width = clampSessionRail(stored, windowWidth, false);
  const drag = useRef<{ x: number; width: number } | null>(null);
  const save = (next: number) => {
    const clamped = clampSessionRail(next, window.innerWidth, false);
    setStored(clamped);
    try {
      storage()?.setItem(SESSION_RAIL_WIDTH_KEY, String(Math.round(clamped)));
    } catch {
      // storage failures are ignored
    }
  };
  const handle = {
    role: "separator",
    "aria-orientation": "vertical" as const,
    "aria-label": "Resize chat list",
    "aria-valuenow": Math.round(width),
    tabIndex: 0,
    className: "tamsu-rail-resizer",
    "data-tamsu-window-drag": "false",
    onPointerDown: (event: PointerEvent<HTMLDivElement>) => {
      if (event.button !== 0) return;
      event.preventDefault();
      try {
        event.currentTarget.setPointerCapture(event.pointerId);
      } catch {
        // a pointer the page cannot capture still drags while it stays over the edge
      }
      drag.current = { x: event.clientX, width };
    },
    onPointerMove: (event: PointerEvent<HTMLDivElement>) => {
      if (drag.current) setStored(clampSessionRail(drag.current.width + event.clientX - drag.current.x, window.innerWidth, false));
    },
    onPointerUp: (event: PointerEvent<HTMLDivElement>) => {
      if (!drag.current) return;
      save(drag.current.width + event.clientX - drag.current.x);
      drag.current = null;
    },
    onKeyDown: (event: KeyboardEvent<HTMLDivElement>) => {
      if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
      event.preventDefault();
      save(width + (event.key === "ArrowRight" ? KEY_STEP : -KEY_STEP));
    },
  };
  return { width, handle };
}
