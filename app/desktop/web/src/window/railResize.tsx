// The widths of the session rail and of the Projects page's detail rail, dragged by their inner edge within the
// layout's clamps and kept across reloads, and the window's minimum size that follows the rails shown.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { isDesktopShell } from "../bridge/desktop";
import { quietly, windowOp } from "../bridge/window";
import { useWindowState } from "./windowState";
import {
  DETAIL_RAIL_DEFAULT,
  MINIMUM_WINDOW_HEIGHT,
  NAV_WIDTH,
  SESSION_RAIL_DEFAULT,
  clampDetailRail,
  clampSessionRail,
  minimumWindowWidth,
} from "./layout";
import { type Store, useStore } from "../shared/store";

export const SESSION_RAIL_WIDTH_KEY = "tamsu.sessionRailWidth.v1";
export const DETAIL_RAIL_WIDTH_KEY = "tamsu.detailRailWidth.v1";
const KEY_STEP = 16;

export function readRailWidth(
  storage: Pick<Storage, "getItem"> | null,
  key = SESSION_RAIL_WIDTH_KEY,
  fallback = SESSION_RAIL_DEFAULT,
): number {
  try {
    const stored = Number(storage?.getItem(key));
    return Number.isFinite(stored) && stored > 0 ? stored : fallback;
  } catch {
    return fallback;
  }
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** What each rail's clamp needs of the other: whether the detail rail is open, and the width left of the main column. */
export interface RailFrame {
  detailShown: boolean;
  leftWidth: number;
}

const setFrame = (frame: Store<RailFrame>, patch: Partial<RailFrame>) => {
  const now = frame.getSnapshot();
  const next = { ...now, ...patch };
  if (next.detailShown !== now.detailShown || next.leftWidth !== now.leftWidth) frame.set(next);
};

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const resized = () => setWidth(window.innerWidth);
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);
  return width;
}

interface RailSpec {
  key: string;
  fallback: number;
  label: string;
  // Which way a drag to the right moves the rail's width: the session rail grows, the right-hand detail rail shrinks.
  growsRight: boolean;
  clamp: (width: number, windowWidth: number) => number;
}

/** A rail's shown width (the stored one clamped to the window) and the separator that drags it. */
function useRailWidth(spec: RailSpec) {
  const [stored, setStored] = useState(() => readRailWidth(storage(), spec.key, spec.fallback));
  const windowWidth = useWindowWidth();
  const width = spec.clamp(stored, windowWidth);
  const drag = useRef<{ x: number; width: number } | null>(null);
  const dragged = (event: PointerEvent) =>
    drag.current!.width + (event.clientX - drag.current!.x) * (spec.growsRight ? 1 : -1);
  const save = (next: number) => {
    const clamped = spec.clamp(next, window.innerWidth);
    setStored(clamped);
    try {
      storage()?.setItem(spec.key, String(Math.round(clamped)));
    } catch {
      // storage failures are ignored
    }
  };
  const handle = {
    role: "separator",
    "aria-orientation": "vertical" as const,
    "aria-label": spec.label,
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
      if (drag.current) setStored(spec.clamp(dragged(event), window.innerWidth));
    },
    onPointerUp: (event: PointerEvent<HTMLDivElement>) => {
      if (!drag.current) return;
      save(dragged(event));
      drag.current = null;
    },
    onKeyDown: (event: KeyboardEvent<HTMLDivElement>) => {
      if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
      event.preventDefault();
      save(width + ((event.key === "ArrowRight") === spec.growsRight ? KEY_STEP : -KEY_STEP));
    },
  };
  return { width, handle };
}

/** The session rail: its width leaves room for an open detail rail, and the window's minimum follows both. */
export function useSessionRail(open: boolean) {
  const { railFrame: frame } = useWindowState();
  const detailShown = useStore(frame, (f) => f.detailShown);
  const rail = useRailWidth({
    key: SESSION_RAIL_WIDTH_KEY,
    fallback: SESSION_RAIL_DEFAULT,
    label: "Resize chat list",
    growsRight: true,
    clamp: (width, windowWidth) => clampSessionRail(width, windowWidth, detailShown),
  });
  useEffect(() => setFrame(frame, { leftWidth: NAV_WIDTH + (open ? rail.width : 0) }), [frame, open, rail.width]);
  useEffect(() => {
    if (!isDesktopShell()) return;
    void quietly(() =>
      windowOp("set_min_size", { width: minimumWindowWidth(open, detailShown), height: MINIMUM_WINDOW_HEIGHT }),
    );
  }, [open, detailShown]);
  return rail;
}

/** The Projects page's detail rail, shown while one of its pages is open (collapsed to its tabs otherwise). */
export function useDetailRail(open: boolean) {
  const { railFrame: frame } = useWindowState();
  const leftWidth = useStore(frame, (f) => f.leftWidth);
  const rail = useRailWidth({
    key: DETAIL_RAIL_WIDTH_KEY,
    fallback: DETAIL_RAIL_DEFAULT,
    label: "Resize session details",
    growsRight: false,
    clamp: (width, windowWidth) => clampDetailRail(width, windowWidth, leftWidth),
  });
  useEffect(() => {
    setFrame(frame, { detailShown: open });
    return () => setFrame(frame, { detailShown: false });
  }, [frame, open]);
  return rail;
}

declare module "./windowState" {
  interface WindowState {
    /** What the session rail and the Projects page's detail rail need of each other. */
    readonly railFrame: Store<RailFrame>;
  }
}
