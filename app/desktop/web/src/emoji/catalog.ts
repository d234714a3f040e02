// The emoji catalogue generated at build time from the pinned emoji package
// (a build without it carries an empty one). It loads on first use, as a
// module of its own.
export const EMOJI_CATEGORIES = [
  "Smileys and emotions",
  "People",
  "Animals and nature",
  "Food and drink",
  "Travel and places",
  "Activities and events",
  "Objects",
  "Symbols",
  "Flags",
] as const;
export type EmojiCategory = (typeof EMOJI_CATEGORIES)[number];

export interface EmojiEntry {
  // Code points in lower-case hexadecimal without leading zeros, joined by "_" ("1f642_200d_2194_fe0f").
  id: string;
  value: string;
  name: string;
  keywords: string[];
  category: EmojiCategory;
}

export interface EmojiCatalog {
  schema: 1;
  source: string;
  sourceSha256: string;
  license: string;
  emoji: EmojiEntry[];
}

// Same for every window: the catalogue the build made, read once for the page.
let catalog: Promise<EmojiCatalog> | null = null;

export function loadEmojiCatalog(): Promise<EmojiCatalog> {
  catalog ??= import("@tamsu-emoji/catalog.json").then((module) => module.default as EmojiCatalog);
  return catalog;
}
