// The sticker-style set ("Blob Emoji") the build carries, read with the emoji catalogue when a picker or an
// emoji text first needs the index (a sticker's image needs only its entry).
import catalogue from "virtual:tamsu-stickers";
import type { StickerEntry } from "./picker";

export const STICKERS: readonly StickerEntry[] = catalogue.emoji;
