// The emoji picker's items, search, recents and quick set, over the emoji
// catalogue ("Noto Emoji") and the sticker-style set ("Blob Emoji").

export interface CatalogueEntry {
  id: string;
  value: string;
  name: string;
  keywords: readonly string[];
  category: string;
}

export interface StickerEntry {
  id: string;
  file: string;
  animated: boolean;
  sizeBytes?: number;
  sha256?: string;
}

export interface EmojiData {
  emoji: readonly CatalogueEntry[];
  stickers: readonly StickerEntry[];
}

export type Collection = "recent" | "noto" | "blob";

export interface PickerItem {
  source: "noto" | "blob";
  key: string;
  storageId: string;
  name: string;
  search: string;
  /** The text inserted into a message. */
  text: string;
  /** The reaction value. */
  reaction: string;
  animated: boolean;
  entry: CatalogueEntry | StickerEntry;
}

export const RECENTS_KEY = "tamsu.blob-emoji.recents";
export const RECENTS_LIMIT = 24;
export const QUICK_SET_SIZE = 6;

export const COLLECTION_NAMES: Record<Collection, string> = {
  recent: "Recently used",
  noto: "Noto Emoji",
  blob: "Blob Emoji",
};
export const TAB_NAMES: Record<Collection, string> = { recent: "Recent", noto: "Noto Emoji", blob: "Blob Emoji" };

const BLOB_TOKEN = /^:blob:([A-Za-z0-9_-]+):$/;

export class EmojiIndex {
  readonly noto: PickerItem[];
  readonly blob: PickerItem[];
  /** The ids of the bundled catalogue, the only emoji the image service is asked for. */
  readonly notoIds: ReadonlySet<string>;
  private byStorage = new Map<string, PickerItem>();
  private byText = new Map<string, PickerItem>();
  private byReaction = new Map<string, PickerItem>();

  constructor(data: EmojiData) {
    this.noto = data.emoji.map((e) => ({
      source: "noto",
      key: `noto:${e.id}`,
      storageId: `noto:${e.id}`,
      name: e.name,
      search: [e.name, ...e.keywords, e.category].join(" ").toLowerCase(),
      text: e.value,
      reaction: e.value,
      animated: false,
      entry: e,
    }));
    this.notoIds = new Set(data.emoji.map((e) => e.id));
    this.blob = data.stickers.map((s) => {
      const name = s.id.replace(/_/g, " ");
      return {
        source: "blob",
        key: `blob:${s.id}`,
        storageId: s.id,
        name,
        search: name.toLowerCase(),
        text: `:blob:${s.id}:`,
        reaction: `blob:${s.id}`,
        animated: s.animated,
        entry: s,
      };
    });
    for (const item of [...this.noto, ...this.blob]) {
      if (!this.byStorage.has(item.storageId)) this.byStorage.set(item.storageId, item);
      if (!this.byText.has(item.text)) this.byText.set(item.text, item);
      if (!this.byReaction.has(item.reaction)) this.byReaction.set(item.reaction, item);
    }
  }

  byStorageId(id: string) {
    return this.byStorage.get(id) ?? null;
  }

  /** A catalogue emoji by its characters, or a sticker-style emoji by its single ":blob:" token. */
  lookupText(text: string): PickerItem | null {
    const t = text.trim();
    const token = BLOB_TOKEN.exec(t);
    if (token) return this.byStorage.get(token[1])?.source === "blob" ? this.byStorage.get(token[1])! : null;
    // The same emoji written with or without its emoji-presentation selector.
    const item = this.byText.get(t) ?? this.byText.get(t.endsWith("\uFE0F") ? t.slice(0, -1) : `${t}\uFE0F`);
    return item?.source === "noto" ? item : null;
  }

  lookupReaction(value: string): PickerItem | null {
    return this.byReaction.get(value) ?? null;
  }

  collection(c: Collection, recents: readonly PickerItem[]): PickerItem[] {
    return c === "noto" ? this.noto : c === "blob" ? this.blob : [...recents];
  }
}

/** The items shown for a search: the trimmed lower-case query contained in the search text. */
export function filterItems(items: readonly PickerItem[], query: string): PickerItem[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...items];
  return items.filter((i) => i.search.includes(q));
}

export interface KeyStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function storage(): KeyStore | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function readRecents(index: EmojiIndex, store: KeyStore | null = storage()): PickerItem[] {
  let ids: unknown;
  try {
    ids = JSON.parse(store?.getItem(RECENTS_KEY) ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(ids)) return [];
  const out: PickerItem[] = [];
  for (const id of ids) {
    const item = typeof id === "string" ? index.byStorageId(id) : null;
    if (item && !out.includes(item)) out.push(item);
    if (out.length === RECENTS_LIMIT) break;
  }
  return out;
}

/** Puts an item at the front of the recents and returns the new list. */
export function recordRecent(index: EmojiIndex, item: PickerItem, store: KeyStore | null = storage()): PickerItem[] {
  const next = [item, ...readRecents(index, store).filter((i) => i.storageId !== item.storageId)].slice(
    0,
    RECENTS_LIMIT,
  );
  try {
    store?.setItem(RECENTS_KEY, JSON.stringify(next.map((i) => i.storageId)));
  } catch {
    // works on without storage
  }
  return next;
}

/** The quick reaction row: the recents, then the first three catalogue emoji and three still stickers. */
export function quickSet(index: EmojiIndex, recents: readonly PickerItem[]): PickerItem[] {
  const defaults = [...index.noto.slice(0, 3), ...index.blob.filter((b) => !b.animated).slice(0, 3)];
  const out = [...recents];
  for (const d of defaults) if (!out.some((i) => i.storageId === d.storageId)) out.push(d);
  return out.slice(0, QUICK_SET_SIZE);
}

/** The reaction picker opens on the recents when there are any. */
export const reactionPickerStart = (recents: readonly PickerItem[]): Collection => (recents.length ? "recent" : "noto");
