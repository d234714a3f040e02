// The emoji thumbnails: atlases of square tiles in reading order, their
// manifest, the CSS that draws one tile, and a preload of every atlas.
export interface ThumbnailSheet {
  name: string;
  rows: number;
}

export interface ThumbnailManifest {
  tileSize: number;
  columns: number;
  perSheet: number;
  catalogSha256: string;
  sourceImagesSha256: string;
  sheets: ThumbnailSheet[];
  ids: string[];
  staticSymbolIds: string[];
}

export interface ThumbnailStyle {
  backgroundImage: string;
  backgroundSize: string;
  backgroundPosition: string;
}

import builtAtlases from "virtual:tamsu-emoji-atlases";

/** The built atlases by sheet name ("atlas-0" …), as addresses of the bundle. */
export function atlasUrls(files: Record<string, string> = builtAtlases): Map<string, string> {
  return new Map(Object.entries(files).filter(([name]) => /^atlas-\d+$/.test(name)));
}

// Same for every window: the build's thumbnail manifest, read once for the page.
let manifest: Promise<ThumbnailManifest> | null = null;

export function loadThumbnailManifest(): Promise<ThumbnailManifest> {
  manifest ??= import("@tamsu-emoji/thumbnails.json").then((module) => module.default as ThumbnailManifest);
  return manifest;
}

const percent = (value: number) => `${Number(value.toFixed(4))}%`;

/** The background that draws the thumbnail of `id`; an id the atlases do not hold is an error. */
export function thumbnailStyle(m: ThumbnailManifest, urls: Map<string, string>, id: string): ThumbnailStyle {
  const index = m.ids.indexOf(id);
  const sheet = index < 0 ? undefined : m.sheets[Math.floor(index / m.perSheet)];
  const url = sheet ? urls.get(sheet.name) : undefined;
  if (!sheet || !url) throw new Error("Noto thumbnail must belong to the bundled catalog.");
  const place = index % m.perSheet;
  const column = place % m.columns;
  const row = Math.floor(place / m.columns);
  return {
    backgroundImage: `url("${url}")`,
    backgroundSize: `${m.columns * 100}% ${sheet.rows * 100}%`,
    backgroundPosition: `${percent((column * 100) / (m.columns - 1))} ${sheet.rows > 1 ? percent((row * 100) / (sheet.rows - 1)) : "0%"}`,
  };
}

// Same for every window: the build's atlases, fetched once for the page.
let preload: Promise<void> | null = null;

/**
 * Puts every atlas behind one hidden 1 × 1 element and decodes each once, so
 * the picker opens with its images ready; later calls share the first one.
 */
export function preloadThumbnails(urls: Map<string, string> = atlasUrls(), doc: Document = document): Promise<void> {
  preload ??= (async () => {
    const list = [...urls.values()];
    if (list.length === 0) return;
    const holder = doc.createElement("div");
    holder.setAttribute("aria-hidden", "true");
    Object.assign(holder.style, {
      position: "fixed",
      width: "1px",
      height: "1px",
      opacity: "0",
      pointerEvents: "none",
      backgroundImage: list.map((url) => `url("${url}")`).join(", "),
    });
    doc.body.appendChild(holder);
    await Promise.all(
      list.map(async (url) => {
        const image = new Image();
        image.src = url;
        await image.decode().catch(() => undefined);
      }),
    );
  })();
  return preload;
}
