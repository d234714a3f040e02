import type { EmojiData } from "../../src/emoji/picker";

// A small stand-in for the generated catalogues.
export const fixture: EmojiData = {
  emoji: [
    { id: "1f600", value: "😀", name: "grinning face", keywords: ["smile", "happy"], category: "Smileys and emotions" },
    {
      id: "1f60d",
      value: "😍",
      name: "smiling face with heart-eyes",
      keywords: ["love", "heart"],
      category: "Smileys and emotions",
    },
    { id: "1f44d", value: "👍", name: "thumbs up", keywords: ["yes", "like"], category: "People" },
    { id: "1f525", value: "🔥", name: "fire", keywords: ["flame", "hot"], category: "Travel and places" },
    { id: "1f496", value: "💖", name: "sparkling heart", keywords: ["love"], category: "Symbols" },
    { id: "1f1e9_1f1ea", value: "🇩🇪", name: "flag: Germany", keywords: ["DE"], category: "Flags" },
    ...Array.from({ length: 30 }, (_, i) => ({
      id: `e${i}`,
      value: `x${i}`,
      name: `filler ${i}`,
      keywords: [],
      category: "Objects",
    })),
  ],
  stickers: [
    { id: "blob_wave", file: "blob_wave.webp", animated: true },
    { id: "blob_smile", file: "blob_smile.webp", animated: false },
    { id: "blob-cat", file: "blob-cat.webp", animated: false },
    { id: "blob_heart_eyes", file: "blob_heart_eyes.webp", animated: true },
    { id: "blob_thumbs_up", file: "blob_thumbs_up.webp", animated: false },
    { id: "blob_sad", file: "blob_sad.webp", animated: false },
  ],
};
