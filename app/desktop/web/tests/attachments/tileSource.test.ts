import { describe, expect, test } from "vitest";
import { TileSources, type TileSourceDeps } from "../../src/attachments/tileSource";
import type { ViewAttachment } from "../../src/media/rules";
import { CloudApiClient } from "../../src/cloud/api";
import { AttachmentTables } from "../../src/attachments/windowUploads";

function sources(over: Partial<TileSourceDeps> & { failFull?: boolean } = {}) {
  const asked: string[] = [];
  const deps: TileSourceDeps = {
    desktop: false,
    session: async () => ({ token: "tok", accountId: "acc" }),
    content: async (_token, id, preview) => {
      asked.push(`${preview ? "preview" : "content"}:${id}`);
      if (!preview && over.failFull) throw new Error("Could not download attachment.");
      // (jsdom's Blob has no arrayBuffer.)
      return Object.assign(new Blob([new Uint8Array(8)], { type: "image/png" }), {
        arrayBuffer: async () => new Uint8Array(8).buffer,
      });
    },
    setPreview: async (_token, id) => void asked.push(`set:${id}`),
    makePreview: async () => "data:image/webp;base64,RECOVERED",
    cachedPath: async () => null,
    store: async () => "",
    fileUrl: (path) => `file:${path}`,
    decode: async () => () => undefined,
    readFile: async () => new Uint8Array(4),
    toUrl: (blob) => `blob:${blob.size}:${blob.type}`,
    ...over,
  };
  return { tiles: new TileSources(new AttachmentTables(), deps), asked };
}

const load = (tiles: TileSources, a: ViewAttachment) => tiles.load(a, new AbortController().signal);

describe("the picture of a tile without a usable preview address", () => {
  test.each<[string, ViewAttachment, string[], string]>([
    [
      "a GIF takes its whole file",
      { kind: "image", name: "dance.gif", mimeType: "image/gif", attachmentId: "att_g" },
      ["content:att_g"],
      "blob:8:image/png",
    ],
    [
      "an image with a preview attachment takes that preview",
      { kind: "image", name: "p.jpg", mimeType: "image/jpeg", attachmentId: "att_p", previewAttachmentId: "att_pv" },
      ["preview:att_pv"],
      "blob:8:image/png",
    ],
    [
      "an image without one recovers a preview and sends it back",
      { kind: "image", name: "p.jpg", mimeType: "image/jpeg", attachmentId: "att_r", sizeBytes: 1000 },
      ["content:att_r", "set:att_r"],
      "data:image/webp;base64,RECOVERED",
    ],
  ])("%s", async (_case, a, asked, url) => {
    const s = sources();
    expect(await load(s.tiles, a)).toBe(url);
    expect(s.asked).toEqual(asked);
    // A second tile of the same attachment finds it without asking again.
    expect(await load(s.tiles, { ...a })).toBe(url);
    expect(s.asked).toEqual(asked);
  });

  test("a failed recovery falls back to the cloud's preview and is not tried again at once; without a session nothing is asked", async () => {
    const s = sources({ failFull: true });
    const a: ViewAttachment = { kind: "image", name: "p.jpg", mimeType: "image/jpeg", attachmentId: "att_x" };
    expect(await load(s.tiles, a)).toBe("blob:8:image/png");
    expect(s.asked).toEqual(["content:att_x", "preview:att_x"]);
    s.tiles.loaded.clear();
    await load(s.tiles, a);
    expect(s.asked).toEqual(["content:att_x", "preview:att_x", "preview:att_x"]);

    const signedOut = sources({ session: async () => null });
    expect(await load(signedOut.tiles, a)).toBeNull();
    expect(signedOut.asked).toEqual([]);
  });

  test("a video whose poster cannot be downloaded is never downloaded whole in its place", async () => {
    const s = sources({
      content: async (_token, id, preview) => {
        s.asked.push(`${preview ? "preview" : "content"}:${id}`);
        throw new Error("Could not download attachment preview.");
      },
    });
    expect(
      await load(s.tiles, {
        kind: "file",
        name: "clip.mp4",
        mimeType: "video/mp4",
        attachmentId: "att_v",
        previewAttachmentId: "att_v_pv",
      }),
    ).toBeNull();
    expect(s.asked).toEqual(["preview:att_v_pv"]);
  });

  test("in the desktop the cached local copy is shown without asking the cloud", async () => {
    const read: string[] = [];
    const s = sources({
      desktop: true,
      cachedPath: async (id) => (id === "att_l" ? `/cache/${id}.png` : null),
      readFile: async (path) => (read.push(path), new Uint8Array(3)),
    });
    expect(await load(s.tiles, { kind: "image", name: "p.png", mimeType: "image/png", attachmentId: "att_l" })).toBe(
      "blob:3:image/png",
    );
    expect(read).toEqual(["/cache/att_l.png"]);
    expect(s.asked).toEqual([]);
  });

  test("in the desktop an image with a file on this computer and no cloud copy shows that file", async () => {
    const read: string[] = [];
    const s = sources({ desktop: true, readFile: async (path) => (read.push(path), new Uint8Array(5)) });
    const a: ViewAttachment = { kind: "image", name: "dot.png", mimeType: "image/png", localPath: "/home/ada/dot.png" };
    expect(await load(s.tiles, a)).toBe("blob:5:image/png");
    expect(s.tiles.known({ ...a })).toBe("blob:5:image/png");
    expect([read, s.asked]).toEqual([["/home/ada/dot.png"], []]);
    // Outside the desktop there is no file to read.
    expect(await load(sources().tiles, a)).toBeNull();
  });
});

// Two tasks: the first lets the copy's write end, the second runs after the task the move waits for.
const task = () => new Promise((resolve) => setTimeout(resolve, 0));
const settle = () => task().then(task);

describe("in the desktop a still shown from a blob moves to the attachment cache's copy", () => {
  const photo: ViewAttachment = {
    kind: "image",
    name: "p.jpg",
    mimeType: "image/jpeg",
    attachmentId: "att_p",
    previewAttachmentId: "att_pv",
  };
  const gif: ViewAttachment = { kind: "image", name: "dance.gif", mimeType: "image/gif", attachmentId: "att_g" };
  const fails = (what: string) => async () => Promise.reject(new Error(what));

  // A blob's bytes stay in the network process while it lives; the first showing never waits on the copy.
  test.each<[string, boolean, ViewAttachment, Partial<TileSourceDeps>, boolean, string, string[]]>([
    [
      "once the copy is written and decoded",
      true,
      photo,
      {},
      true,
      "file:/cache/preview:att_pv",
      ["file:/cache/preview:att_pv"],
    ],
    [
      "without a decode when no tile draws it",
      true,
      photo,
      { decode: fails("not asked") },
      false,
      "file:/cache/preview:att_pv",
      [],
    ],
    ["never when the copy cannot be written", true, photo, { store: fails("disk full") }, true, "blob:8:image/png", []],
    [
      "never when the copy cannot be decoded",
      true,
      photo,
      { decode: fails("undecodable") },
      true,
      "blob:8:image/png",
      ["file:/cache/preview:att_pv"],
    ],
    ["never for a GIF, whose animation would start again", true, gif, {}, true, "blob:8:image/png", []],
    [
      "never outside the desktop, with no copy written",
      false,
      photo,
      { store: fails("no back end") },
      true,
      "blob:8:image/png",
      [],
    ],
  ])("%s", async (_case, desktop, a, over, shown, after, decoded) => {
    const revoke = URL.revokeObjectURL;
    const revoked: string[] = [];
    URL.revokeObjectURL = (url: string) => void revoked.push(url);
    try {
      let written!: () => void;
      const writing = new Promise<void>((resolve) => (written = resolve));
      const asked: string[] = [];
      const store = over.store ?? (async (key: string) => `/cache/${key}`);
      const s = sources({
        desktop,
        ...over,
        store: async (key, bytes) => (await writing, store(key, bytes)),
        decode: async (url) => (asked.push(url), (over.decode ?? (async () => () => undefined))(url)),
      });
      expect(await load(s.tiles, a)).toBe("blob:8:image/png");
      const drawn: string[] = [];
      const stop = shown ? s.tiles.watch("blob:8:image/png", () => drawn.push(s.tiles.known({ ...a })!)) : () => {};
      written();
      await settle();
      const moved = after !== "blob:8:image/png";
      expect([s.tiles.known({ ...a }), asked, revoked, drawn]).toEqual([
        after,
        decoded,
        moved ? ["blob:8:image/png"] : [],
        moved && shown ? [after] : [],
      ]);
      stop();
    } finally {
      URL.revokeObjectURL = revoke;
    }
  });

  test("a copy whose size the window knows is drawn from its address without reading it; a later window reads it, shows its blob and moves", async () => {
    const read: string[] = [];
    const files = new Map<string, string>();
    const over: Partial<TileSourceDeps> = {
      desktop: true,
      store: async (key) => (files.set(key, `/cache/${key}`), `/cache/${key}`),
      cachedPath: async (id) => files.get(id) ?? null,
      readFile: async (path) => (read.push(path), new Uint8Array(8)),
    };
    const s = sources(over);
    await load(s.tiles, photo);
    await settle();
    // The window let the picture go (its minute unused, or the budget).
    s.tiles.loaded.clear();
    expect(await load(s.tiles, photo)).toBe("file:/cache/preview:att_pv");
    expect([s.asked, read]).toEqual([["preview:att_pv"], []]);

    const later = sources(over);
    expect(await load(later.tiles, photo)).toBe("blob:8:image/webp");
    await settle();
    expect([later.tiles.known({ ...photo }), later.asked, read]).toEqual([
      "file:/cache/preview:att_pv",
      [],
      ["/cache/preview:att_pv"],
    ]);
    // Its size now known, the same cost is counted as for the download.
    later.tiles.loaded.clear();
    expect(await load(later.tiles, photo)).toBe("file:/cache/preview:att_pv");
    expect(read).toHaveLength(1);
  });
});

test("a change of account empties the window's previews and image sizes", async () => {
  const { createTileSources, forgetAccountMedia } = await import("../../src/attachments/tileSource");
  const tables = new AttachmentTables();
  const { sentPreviews, imageSizes } = tables;
  sentPreviews.set("preview:att_1", "data:image/png;base64,AAAA");
  imageSizes.set("attachment:att_1", { width: 4, height: 3 });
  forgetAccountMedia(createTileSources(new CloudApiClient(), tables), tables);
  expect([sentPreviews.get("preview:att_1"), imageSizes.get("attachment:att_1")]).toEqual([undefined, undefined]);
});
