// The emoji index of the window (the catalogue with the build's sticker-style
// set) and the thumbnail manifest, loaded once and shared by the pickers, the
// reaction strip, the reaction chips and message texts.
import { useEffect, useState } from "react";
import { loadEmojiCatalog } from "./catalog";
import { EmojiIndex } from "./picker";
import { loadThumbnailManifest, preloadThumbnails, type ThumbnailManifest } from "./thumbnails";

export interface PickerData {
  index: EmojiIndex;
  manifest: ThumbnailManifest | null;
}

// Same for every window: the picker's data from the build's files, read once for the page.
let shared: Promise<PickerData> | null = null;
let loaded: PickerData | null = null;

export function loadPickerData(): Promise<PickerData> {
  shared ??= Promise.all([loadEmojiCatalog(), import("./stickerSet"), loadThumbnailManifest().catch(() => null)]).then(
    ([catalog, { STICKERS }, manifest]) => {
      void preloadThumbnails().catch(() => undefined);
      loaded = { index: new EmojiIndex({ emoji: catalog.emoji, stickers: STICKERS }), manifest };
      return loaded;
    },
  );
  return shared;
}

/** The shared data once loaded (at once when it already is); loading starts when `enabled`. */
export function usePickerData(enabled = true): PickerData | null {
  const [data, setData] = useState<PickerData | null>(loaded);
  useEffect(() => {
    if (!enabled || data) return;
    let live = true;
    loadPickerData().then(
      (value) => live && setData(value),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [enabled, data]);
  return data;
}
