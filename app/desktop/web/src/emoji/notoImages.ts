// The large pictures of the catalogue's emoji, from the public emoji image
// service: a still PNG at 512 px, and an animated WebP at 512 px with a GIF
// as its fallback. Only emoji of the bundled catalogue get an address.

// The end-to-end bundle names an address the back end refuses at once, so no window flow reaches the service.
const ORIGIN =
  (import.meta.env.VITE_TAMSU_EMOJI_IMAGE_ORIGIN ?? "").trim().replace(/\/+$/, "") || "https://fonts.gstatic.com";

export const NOT_IN_CATALOGUE = "Noto Emoji asset must come from the bundled catalog.";
export type NotoFormat = "png" | "webp" | "gif";

/** The 512 px picture of a catalogue emoji in the format asked for. */
export function notoEmojiAddress(
  id: string,
  catalogue: { has(id: string): boolean },
  format: NotoFormat = "png",
  origin = ORIGIN,
): string {
  if (!catalogue.has(id) || !/^[0-9a-f]+(?:_[0-9a-f]+)*$/.test(id)) throw new Error(NOT_IN_CATALOGUE);
  return `${origin}/s/e/notoemoji/latest/${id}/512.${format}`;
}

/** The formats tried in turn: the still picture, or the animation and then its GIF. */
export const notoFormats = (animated: boolean): NotoFormat[] => (animated ? ["webp", "gif"] : ["png"]);

type Watched = (near: boolean) => void;
// Same for every window: one observer of the page's one document, by its elements.
let watcher: IntersectionObserver | null = null;
const watched = new Map<Element, Watched>();

/**
 * Calls back once the element comes within 240 px of the visible area, through one watcher shared by the
 * window (at once where there is none); the returned function stops watching.
 */
export function whenNearView(element: Element, near: Watched): () => void {
  if (typeof IntersectionObserver === "undefined") {
    near(true);
    return () => {};
  }
  watcher ??= new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        const callback = watched.get(entry.target);
        watched.delete(entry.target);
        watcher?.unobserve(entry.target);
        callback?.(true);
      }
    },
    { rootMargin: "240px" },
  );
  watched.set(element, near);
  watcher.observe(element);
  return () => {
    watched.delete(element);
    watcher?.unobserve(element);
  };
}
