// Whether a tile's media may move: within two viewport heights of the visible
// transcript and while the window is shown. An inactive GIF shows a still
// frame made at its first load.
import { useEffect, useState } from "react";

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

/**
 * Whether the element's media may move, measured against the transcript's scroll box (a hidden
 * page has no box, so it counts as out of view). Returns the ref to put on whichever element
 * the tile draws, so a tile that changes its element (loading, then the picture) stays watched.
 */
export function useMediaActive(): [boolean, (element: Element | null) => void] {
  const [element, setElement] = useState<Element | null>(null);
  const [near, setNear] = useState(true);
  const [shown, setShown] = useState(() => typeof document === "undefined" || document.visibilityState !== "hidden");
  useEffect(() => {
    if (!element || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => setNear(entries.some((e) => e.isIntersecting)), { root: scrollParent(element), rootMargin: "200% 0px 200% 0px" });
    observer.observe(element);
    return () => observer.disconnect();
  }, [element]);
  useEffect(() => {
    const onChange = () => setShown(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", onChange);
    return () => document.removeEventListener("visibilitychange", onChange);
  }, []);
  return [near && shown, setElement];
}
