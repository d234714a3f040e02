import { describe, expect, it } from "vitest";
import {
  EmojiIndex,
  filterItems,
  quickSet,
  reactionPickerStart,
  readRecents,
  recordRecent,
  RECENTS_KEY,
  type KeyStore,
} from "../../src/emoji/picker";
import { fixture } from "./fixture";

const index = new EmojiIndex(fixture);
const memory = (initial?: string): KeyStore & { value: string | null } => {
  const s = { value: initial ?? null, getItem: () => s.value, setItem: (_k: string, v: string) => void (s.value = v) };
  return s;
};

describe("emoji items", () => {
  it("makes catalogue and sticker-style items with their texts", () => {
    expect(index.noto[0]).toMatchObject({
      source: "noto",
      key: "noto:1f600",
      storageId: "noto:1f600",
      name: "grinning face",
      text: "😀",
      reaction: "😀",
      search: "grinning face smile happy smileys and emotions",
    });
    expect(index.blob[0]).toMatchObject({
      source: "blob",
      key: "blob:blob_wave",
      storageId: "blob_wave",
      name: "blob wave",
      text: ":blob:blob_wave:",
      reaction: "blob:blob_wave",
      animated: true,
    });
  });

  it("finds items by their text and reaction value", () => {
    expect(index.lookupText("👍")?.key).toBe("noto:1f44d");
    expect(index.lookupText("👍\uFE0F")?.key).toBe("noto:1f44d");
    expect(index.lookupText(":blob:blob-cat:")?.key).toBe("blob:blob-cat");
    expect(index.lookupText(":blob:blob_cat:")).toBeNull();
    expect(index.lookupText(":blob:blob_wave: :blob:blob_wave:")).toBeNull();
    expect(index.lookupText("noto:1f44d")).toBeNull();
    expect(index.lookupReaction("blob:blob_smile")?.name).toBe("blob smile");
    expect(index.lookupReaction("🔥")?.name).toBe("fire");
  });
});

describe("emoji search", () => {
  it("finds keywords the name lacks", () => {
    expect(filterItems(index.noto, "  HEART ").map((i) => i.name)).toEqual([
      "smiling face with heart-eyes",
      "sparkling heart",
    ]);
    expect(filterItems(index.noto, "love").map((i) => i.name)).toEqual([
      "smiling face with heart-eyes",
      "sparkling heart",
    ]);
    expect(filterItems(index.noto, "flags").map((i) => i.name)).toEqual(["flag: Germany"]);
    expect(filterItems(index.blob, "heart eyes").map((i) => i.key)).toEqual(["blob:blob_heart_eyes"]);
    expect(filterItems(index.noto, "   ")).toHaveLength(index.noto.length);
    expect(filterItems(index.noto, "zzz")).toEqual([]);
  });
});

describe("recents and the quick set", () => {
  it("keeps the latest 24 of 25 chosen, newest first", () => {
    const store = memory();
    const chosen = [...index.noto.slice(0, 19), ...index.blob];
    expect(chosen).toHaveLength(25);
    for (const item of chosen) recordRecent(index, item, store);
    const recents = readRecents(index, store);
    expect(recents).toHaveLength(24);
    expect(recents[0]).toBe(chosen[24]);
    expect(recents.at(-1)).toBe(chosen[1]);
    expect(recents).not.toContain(chosen[0]);
  });

  it("moves a chosen item to the front instead of repeating it", () => {
    const store = memory();
    recordRecent(index, index.noto[0], store);
    recordRecent(index, index.blob[1], store);
    expect(recordRecent(index, index.noto[0], store).map((i) => i.storageId)).toEqual(["noto:1f600", "blob_smile"]);
    expect(JSON.parse(store.value!)).toEqual(["noto:1f600", "blob_smile"]);
  });

  it.each([
    ["not json", []],
    ['{"a":1}', []],
    ['["noto:gone", 5, "blob_smile", "blob_smile"]', ["blob_smile"]],
  ])("reads the stored value %j as %j and drops unknown ids when writing", (stored, expected) => {
    const store = memory(stored);
    expect(readRecents(index, store).map((i) => i.storageId)).toEqual(expected);
    recordRecent(index, index.noto[2], store);
    expect(JSON.parse(store.value!)).toEqual(["noto:1f44d", ...expected]);
  });

  it("works on when storage fails", () => {
    const broken: KeyStore = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(readRecents(index, broken)).toEqual([]);
    expect(recordRecent(index, index.noto[0], broken).map((i) => i.key)).toEqual(["noto:1f600"]);
  });

  it("fills the quick set with the first catalogue emoji and still stickers", () => {
    expect(quickSet(index, []).map((i) => i.key)).toEqual([
      "noto:1f600",
      "noto:1f60d",
      "noto:1f44d",
      "blob:blob_smile",
      "blob:blob-cat",
      "blob:blob_thumbs_up",
    ]);
    const recents = [index.blob[0], index.noto[1]];
    expect(quickSet(index, recents).map((i) => i.key)).toEqual([
      "blob:blob_wave",
      "noto:1f60d",
      "noto:1f600",
      "noto:1f44d",
      "blob:blob_smile",
      "blob:blob-cat",
    ]);
    expect([reactionPickerStart([]), reactionPickerStart(recents)]).toEqual(["noto", "recent"]);
  });

  it("uses the key the other views read", () => {
    expect(RECENTS_KEY).toBe("tamsu.blob-emoji.recents");
  });
});

import { NOT_IN_CATALOGUE, notoEmojiAddress, notoFormats } from "../../src/emoji/notoImages";

describe("the catalogue emoji's large pictures", () => {
  it("are the service's 512 px files of catalogue emoji only", () => {
    expect(
      notoFormats(false).map((f) => notoEmojiAddress("1f1e9_1f1ea", index.notoIds, f, "https://img.test")),
    ).toEqual(["https://img.test/s/e/notoemoji/latest/1f1e9_1f1ea/512.png"]);
    expect(notoFormats(true).map((f) => notoEmojiAddress("1f525", index.notoIds, f, "https://img.test"))).toEqual([
      "https://img.test/s/e/notoemoji/latest/1f525/512.webp",
      "https://img.test/s/e/notoemoji/latest/1f525/512.gif",
    ]);
    for (const id of ["blob_smile", "1f642"])
      expect(() => notoEmojiAddress(id, index.notoIds)).toThrow(NOT_IN_CATALOGUE);
  });
});
