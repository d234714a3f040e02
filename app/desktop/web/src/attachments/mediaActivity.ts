// Whether a tile's media may move: within two viewport heights of the visible
// transcript and while the window is shown. An inactive GIF shows a still
// frame made at its first load.
import { useCallback, useState, type RefCallback } from "react";
import { useStore, type Readable } from "../shared/store";

export const STILL_MAX_SIDE = 360;

export function stillSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, STILL_MAX_SIDE / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** A PNG still of a loaded image, or null when the page cannot draw it. */
export function stillFrame(image: HTMLImageElement): string | null {
  try {
    const size = stillSize(image.naturalWidth, image.naturalHeight);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d");
    if (!context) return null;
    context.drawImage(image, 0, 0, size.width, size.height);
    const url = canvas.toDataURL("image/png");
    return url.startsWith("data:image/png") ? url : null;
  } catch {
    return null;
  }
}

const scrollParent = (element: Element | null): Element | null => {
  for (let at = element?.parentElement ?? null; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return null;
};

interface NearWatch {
  observer: IntersectionObserver;
  watchers: Map<Element, (near: boolean) => void>;
}

// One observer per scroll box, shared by every tile drawn in it.
// Same for every window: keyed by the scroll boxes of the page's one document, which is the window's.
const watches = new WeakMap<Element | Document, NearWatch>();

function watchNear(element: Element, onChange: (near: boolean) => void): () => void {
  const root = scrollParent(element);
  const key = root ?? document;
  let watch = watches.get(key);
  if (!watch) {
    const watchers = new Map<Element, (near: boolean) => void>();
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) watchers.get(entry.target)?.(entry.isIntersecting);
      },
      { root, rootMargin: "200% 0px 200% 0px" },
    );
    watch = { observer, watchers };
    watches.set(key, watch);
  }
  const { observer, watchers } = watch;
  watchers.set(element, onChange);
  observer.observe(element);
  return () => {
    observer.unobserve(element);
    watchers.delete(element);
    if (watchers.size > 0) return;
    observer.disconnect();
    watches.delete(key);
  };
}

const onVisibility = (listener: () => void) => {
  document.addEventListener("visibilitychange", listener);
  return () => document.removeEventListener("visibilitychange", listener);
};
const pageShown: Readable<boolean> = {
  getSnapshot: () => document.visibilityState !== "hidden",
  subscribe: onVisibility,
};

/**
 * Whether the element's media may move, measured against the transcript's scroll box (a hidden
 * page has no box, so it counts as out of view). Returns the ref to put on whichever element
 * the tile draws, so a tile that changes its element (loading, then the picture) stays watched;
 * taking the element draws the tile no second time.
 */
export function useMediaActive(): [boolean, RefCallback<Element>] {
  const [near, setNear] = useState(true);
  const shown = useStore(pageShown);
  const watch = useCallback((element: Element | null) => {
    if (!element || typeof IntersectionObserver === "undefined") return;
    return watchNear(element, setNear);
  }, []);
  return [near && shown, watch];
}
