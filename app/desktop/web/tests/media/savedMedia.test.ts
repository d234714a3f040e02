import { describe, expect, it } from "vitest";
import { isStickerMessage } from "../../src/attachments/MediaMenuSection";
import { saveToLibrary, type SaveMediaDeps } from "../../src/attachments/saveMedia";
import {
  addToLibrary,
  LIBRARY_KEY,
  libraryKey,
  matchesSavedMedia,
  MIGRATED_KEY,
  readLibrary,
} from "../../src/media/savedMedia";

function memory(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  return {
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, v),
    key: (i: number) => [...map.keys()][i] ?? null,
    get length() {
      return map.size;
    },
    map,
  };
}

const item = (path: string, createdAtMs: number, extra: Record<string, unknown> = {}) => ({
  id: `sticker:${path}`,
  kind: "sticker",
  name: "cat.png",
  path,
  mimeType: "image/png",
  sizeBytes: 10,
  createdAtMs,
  ...extra,
});

describe("the saved stickers and GIFs", () => {
  it("are read newest first without broken items, and an older bare list goes once to the first account", () => {
    const store = memory({
      [LIBRARY_KEY]: JSON.stringify([
        item("/a", 1),
        item("/b", 5),
        { id: "x", kind: "gif" },
        item("/c", 3, { kind: "photo" }),
      ]),
    });
    expect(readLibrary(store, "acct_1").map((i) => i.path)).toEqual(["/b", "/a"]);
    expect(store.getItem(MIGRATED_KEY)).toBe("acct_1");
    expect(JSON.parse(store.getItem(libraryKey("acct_1"))!)).toHaveLength(2);
    expect(readLibrary(store, "acct_2")).toEqual([]);
    expect(libraryKey("a/b")).toBe(`${LIBRARY_KEY}.a%2Fb`);
  });

  it("put a new item first and replace one with the same path; any account's item marks a sticker", () => {
    const store = memory();
    addToLibrary(store, "acct_1", { ...item("/a", 1), kind: "sticker" } as never);
    addToLibrary(store, "acct_1", { ...item("/b", 2), kind: "sticker" } as never);
    const list = addToLibrary(store, "acct_1", { ...item("/a", 3), name: "Cat.PNG", kind: "sticker" } as never);
    expect(list.map((i) => [i.path, i.name])).toEqual([
      ["/a", "Cat.PNG"],
      ["/b", "cat.png"],
    ]);
    expect(matchesSavedMedia(store, { name: "CAT.png", mimeType: "IMAGE/PNG", sizeBytes: 10 })).toBe(true);
    expect(matchesSavedMedia(store, { name: "cat.png", mimeType: "image/png", sizeBytes: 11 })).toBe(false);
    expect(
      isStickerMessage(
        { attachments: [{ kind: "image", name: "cat.png", mimeType: "image/png", sizeBytes: 10 }] },
        store,
      ),
    ).toBe(true);
  });

  it.each([
    [[{ kind: "image", name: "s.webp", subtype: "sticker" }], undefined, true],
    [[{ kind: "image", name: "s.webp" }], "sticker", true],
    [[{ kind: "image", name: "s.webp" }], "text", false],
    [
      [
        { kind: "image", name: "s.webp", subtype: "sticker" },
        { kind: "image", name: "t.png" },
      ],
      undefined,
      false,
    ],
    [[{ kind: "file", name: "s.webp", subtype: "sticker" }], "sticker", false],
  ])("reads %j of kind %s as a sticker message: %s", (attachments, messageKind, sticker) => {
    expect(isStickerMessage({ attachments: attachments as never, messageKind }, memory())).toBe(sticker);
  });
});

function saveDeps(over: Partial<SaveMediaDeps> = {}) {
  const storage = memory();
  const stored: Array<[string, number]> = [];
  const synced: string[] = [];
  const deps: SaveMediaDeps = {
    session: async () => ({ token: "tok", accountId: "acct_1" }),
    readFile: async () => new Uint8Array(5),
    content: async () => new Uint8Array(7),
    fetchAddress: async () => new Uint8Array(9),
    storeFile: async (name, bytes) => {
      stored.push([name, bytes.length]);
      return `/store/${name}`;
    },
    storage,
    startSync: (accountId) => synced.push(accountId),
    now: () => 42,
    ...over,
  };
  return { deps, storage, stored, synced };
}

describe("saving an image to the saved media", () => {
  it("keeps the cloud content as a local file, puts it first and starts the library's cloud sync", async () => {
    const { deps, storage, stored, synced } = saveDeps();
    const saved = await saveToLibrary(
      { kind: "image", name: "party.gif", attachmentId: "att_g", widthPixels: 20, heightPixels: 10 },
      false,
      deps,
    );
    expect(saved).toMatchObject({
      id: "gif:/store/party.gif",
      kind: "gif",
      mimeType: "image/gif",
      sizeBytes: 7,
      width: 20,
      height: 10,
      attachmentId: "att_g",
      createdAtMs: 42,
    });
    expect(stored).toEqual([["party.gif", 7]]);
    expect(readLibrary(storage, "acct_1")[0].id).toBe("gif:/store/party.gif");
    expect(synced).toEqual(["acct_1"]);
  });

  it.each<[string, Parameters<typeof saveToLibrary>[0], Partial<SaveMediaDeps>, string]>([
    [
      "signed out",
      { kind: "image", name: "a.png", attachmentId: "x" },
      { session: async () => null },
      "Sign in to save this media.",
    ],
    ["no source at all", { kind: "image", name: "a.png" }, {}, "The original media is not available."],
    [
      "a failed download",
      { kind: "image", name: "a.png", attachmentId: "x" },
      { content: async () => Promise.reject(new Error("500")) },
      "Unable to download the original media.",
    ],
    [
      "no saved-media kind",
      { kind: "image", name: "a.heic", mimeType: "image/heic", localPath: "/a.heic" },
      {},
      "Unable to save this media.",
    ],
  ])("refuses %s", async (_name, a, over, message) => {
    const { deps, storage, synced } = saveDeps(over);
    await expect(saveToLibrary(a, false, deps)).rejects.toThrow(message);
    expect(readLibrary(storage, "acct_1")).toEqual([]);
    expect(synced).toEqual([]);
  });
});
