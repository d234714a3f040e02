import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, expect, test, vi } from "vitest";
import { MessageAttachments } from "../../src/attachments/MessageAttachments";
import { createMediaPreviewOpener } from "../../src/attachments/mediaOpener";
import type { ViewAttachment } from "../../src/media/rules";
import { assetAddress, createTileSources, TileSources, type TileSourceDeps } from "../../src/attachments/tileSource";
import { WindowContext } from "../../src/window/windowContext";
import { createWindowState } from "../../src/app/windowComposition";
import type { WindowState } from "../../src/window/windowState";
import { CloudApiClient } from "../../src/cloud/api";
import { forgetAttachmentPaths } from "../../src/cloud/attachments";
import { installFakeDesktop } from "../support/fakeDesktop";
import { TestServer } from "../support/httpServer";
import { AttachmentTables } from "../../src/attachments/windowUploads";

// A window whose pictures of tiles are the test's own.
const windowWithMedia = (media: Omit<WindowState["media"], "tables">): WindowState => {
  const state = createWindowState();
  return { ...state, media: { ...state.media, ...media } };
};

const revoke = URL.revokeObjectURL;
afterEach(() => {
  cleanup();
  URL.revokeObjectURL = revoke;
});

// A window's tiles outside the desktop: each preview a download of 1,000 bytes, shown from a blob address of its own.
function downloadedTiles(): TileSources {
  let made = 0;
  return new TileSources(new AttachmentTables(), {
    desktop: false,
    session: async () => ({ token: "tok", accountId: "acc" }),
    content: async () => new Blob([new Uint8Array(1000)], { type: "image/png" }),
    setPreview: async () => undefined,
    makePreview: async () => null,
    cachedPath: async () => null,
    store: async () => "",
    fileUrl: (path) => `file:${path}`,
    decode: async () => () => undefined,
    readFile: async () => new Uint8Array(0),
    toUrl: () => `blob:preview-${++made}`,
  });
}

test("a shown preview's decoded pixels count in the window's preview memory: past the budget the oldest picture is let go", async () => {
  const revoked: string[] = [];
  URL.revokeObjectURL = (url: string) => void revoked.push(url);
  const tiles = downloadedTiles();
  const windowState = windowWithMedia({ tiles, preview: createMediaPreviewOpener() });
  const photo = (n: number): ViewAttachment => ({
    kind: "image",
    name: `photo-${n}.png`,
    mimeType: "image/png",
    attachmentId: `att_${n}`,
    previewAttachmentId: `att_${n}_pv`,
    sizeBytes: 50000,
  });
  const shown = render(
    <WindowContext.Provider value={windowState}>
      <MessageAttachments attachments={[photo(1)]} own={false} />
      <MessageAttachments attachments={[photo(2)]} own={false} />
    </WindowContext.Provider>,
  );
  const first = (await screen.findByAltText("photo-1.png")) as HTMLImageElement;
  const second = (await screen.findByAltText("photo-2.png")) as HTMLImageElement;
  const firstUrl = first.getAttribute("src")!;
  // Each preview is 1,000 bytes, decoded to 2048 × 2048: two of them are past 33554432 bytes.
  for (const image of [first, second]) {
    Object.defineProperty(image, "naturalWidth", { value: 2048 });
    Object.defineProperty(image, "naturalHeight", { value: 2048 });
    fireEvent.load(image);
  }
  expect([tiles.known(photo(1)), tiles.known(photo(2))]).toEqual([null, second.getAttribute("src")]);
  // The picture on screen stays valid until its tile lets go of it.
  expect(revoked).toEqual([]);
  shown.unmount();
  expect(revoked).toEqual([firstUrl]);
});

test("a tile taken out of the page lets go of its picture at once; a tile drawn again keeps drawing it", async () => {
  const tiles = downloadedTiles();
  const windowState = windowWithMedia({ tiles, preview: createMediaPreviewOpener() });
  const photo = (n: number): ViewAttachment => ({
    kind: "image",
    name: `row-${n}.png`,
    mimeType: "image/png",
    attachmentId: `att_${n}`,
    previewAttachmentId: `att_${n}_pv`,
  });
  const rows = (shown: number[]) => (
    <WindowContext.Provider value={windowState}>
      {shown.map((n) => (
        <MessageAttachments key={n} attachments={[photo(n)]} own={false} />
      ))}
    </WindowContext.Provider>
  );
  const list = render(rows([1, 2]));
  const left = await screen.findByAltText("row-1.png");
  const kept = await screen.findByAltText("row-2.png");
  await Promise.resolve();
  const keptUrl = kept.getAttribute("src");
  expect([left.getAttribute("src"), keptUrl]).toEqual([
    expect.stringMatching(/^blob:preview-/),
    expect.stringMatching(/^blob:preview-/),
  ]);
  // The first row leaves the view and the list draws the second again.
  list.rerender(rows([2]));
  await Promise.resolve();
  expect([left.isConnected, left.hasAttribute("src"), kept.isConnected, kept.getAttribute("src")]).toEqual([
    false,
    false,
    true,
    keptUrl,
  ]);
});

test("a copy of the attachment cache the tile cannot draw (pruned since) is downloaded again and shown", async () => {
  let made = 0;
  const files = new Set<string>();
  const tiles = new TileSources(new AttachmentTables(), {
    desktop: true,
    session: async () => ({ token: "tok", accountId: "acc" }),
    content: async () =>
      Object.assign(new Blob([new Uint8Array(9)], { type: "image/webp" }), {
        arrayBuffer: async () => new Uint8Array(9).buffer,
      }),
    setPreview: async () => undefined,
    makePreview: async () => null,
    cachedPath: async (id) => (files.has(id) ? `/cache/${id}` : null),
    store: async (key) => (files.add(key), `/cache/${key}`),
    fileUrl: (path) => `tamsu-asset://localhost${path}`,
    decode: async () => () => undefined,
    readFile: async () => Promise.reject(new Error("No such file")),
    toUrl: () => `blob:preview-${++made}`,
  });
  const photo: ViewAttachment = {
    kind: "image",
    name: "cat.jpg",
    mimeType: "image/jpeg",
    attachmentId: "att_c",
    previewAttachmentId: "att_c_pv",
  };
  render(
    <WindowContext.Provider value={windowWithMedia({ tiles, preview: createMediaPreviewOpener() })}>
      <MessageAttachments attachments={[photo]} own={false} />
    </WindowContext.Provider>,
  );
  const image = await screen.findByAltText("cat.jpg");
  await vi.waitFor(() => expect(image.getAttribute("src")).toBe("tamsu-asset://localhost/cache/preview:att_c_pv"));
  // The back end's cache let the file go.
  files.clear();
  fireEvent.error(image);
  await vi.waitFor(() =>
    expect((screen.getByAltText("cat.jpg") as HTMLImageElement).getAttribute("src")).toBe(
      "tamsu-asset://localhost/cache/preview:att_c_pv",
    ),
  );
  expect([made, [...files]]).toEqual([2, ["preview:att_c_pv"]]);
  // The new copy cannot be drawn either: the tile says so, with no download after download.
  fireEvent.error(screen.getByAltText("cat.jpg"));
  expect(await screen.findByText("Preview unavailable")).toBeTruthy();
  await new Promise((resolve) => setTimeout(resolve, 50));
  expect(made).toBe(2);
});

const cloud = new TestServer();
beforeAll(() => cloud.start());
afterAll(() => cloud.stop());

const content = (id: string) => `/v1/cloud/attachments/${id}/content`;
const previewContent = (id: string) => `/v1/cloud/attachments/${id}/preview-content`;

const noPreview = async () => null;
test.each<[string, ViewAttachment, number, string, string[], string[], TileSourceDeps["makePreview"]]>([
  [
    "its preview attachment answers with an error",
    {
      kind: "image",
      name: "cat.jpg",
      mimeType: "image/jpeg",
      attachmentId: "att_c",
      previewAttachmentId: "att_c_pv",
      sizeBytes: 50000,
    },
    500,
    "att_c_pv",
    [previewContent("att_c_pv"), content("att_c")],
    [previewContent("att_c_pv"), content("att_c")],
    noPreview,
  ],
  // No preview could be made from the file here, and the cloud has none either: the file the recovery downloaded
  // is the one shown (when its download failed, the fall back asks again).
  [
    "it has no preview at all",
    { kind: "image", name: "raw.jpg", mimeType: "image/jpeg", attachmentId: "att_r", sizeBytes: 50000 },
    404,
    "att_r",
    [content("att_r"), previewContent("att_r")],
    [content("att_r"), previewContent("att_r"), content("att_r")],
    noPreview,
  ],
  [
    "its file cannot be decoded here and it has no preview",
    { kind: "image", name: "odd.jpg", mimeType: "image/jpeg", attachmentId: "att_o", sizeBytes: 50000 },
    404,
    "att_o",
    [content("att_o"), previewContent("att_o")],
    [content("att_o"), previewContent("att_o"), content("att_o")],
    () => Promise.reject(new Error("undecodable")),
  ],
])(
  "an image whose preview download fails shows its whole content, downloaded once, when %s; when that fails too the tile says so",
  async (_case, photo, status, previewId, asked, askedWhenGone, makePreview) => {
    const id = photo.attachmentId!;
    const client = new CloudApiClient({ origin: cloud.origin });
    const tilesOver = () =>
      new TileSources(new AttachmentTables(), {
        desktop: false,
        session: async () => ({ token: "tok", accountId: "acc" }),
        content: (token, attachmentId, preview, signal) =>
          client.attachmentContent(token, attachmentId, preview, signal),
        setPreview: async () => undefined,
        makePreview,
        cachedPath: async () => null,
        store: async () => "",
        fileUrl: (path) => `file:${path}`,
        decode: async () => () => undefined,
        readFile: async () => new Uint8Array(0),
        toUrl: (blob) => `blob:${blob.size}:${blob.type}`,
      });
    const show = (tiles: TileSources) =>
      render(
        <WindowContext.Provider value={windowWithMedia({ tiles, preview: createMediaPreviewOpener() })}>
          <MessageAttachments attachments={[photo]} own={false} />
        </WindowContext.Provider>,
      );
    const seen = () => cloud.seen.splice(0).map((r) => r.url);
    cloud.reply("GET", previewContent(previewId), status, { message: "no preview" });
    cloud.on(
      "GET",
      content(id),
      (_req, res) => void res.writeHead(200, { "content-type": "image/jpeg" }).end(Buffer.alloc(7)),
    );
    const shown = show(tilesOver());
    expect((await screen.findByAltText(photo.name!)).getAttribute("src")).toBe("blob:7:image/jpeg");
    expect(seen()).toEqual(asked);
    shown.unmount();

    cloud.reply("GET", content(id), 500, { message: "gone" });
    show(tilesOver());
    expect(await screen.findByText("Preview unavailable")).toBeTruthy();
    expect(seen()).toEqual(askedWhenGone);
  },
);

// Each window shows the picture from a blob at once; a still then moves to the copy's asset address (decoded first),
// a GIF keeps its blob.
test.each<[string, ViewAttachment, string, string, boolean]>([
  [
    "a photo's preview",
    {
      kind: "image",
      name: "cat.jpg",
      mimeType: "image/jpeg",
      attachmentId: "att_p",
      previewAttachmentId: "att_p/../pv",
    },
    "/v1/cloud/attachments/att_p%2F..%2Fpv/preview-content",
    "image/webp",
    true,
  ],
  [
    "a GIF's whole file",
    { kind: "image", name: "wave.gif", mimeType: "image/gif", attachmentId: "att_g" },
    content("att_g"),
    "image/gif",
    false,
  ],
])(
  "in the desktop %s is downloaded once: the next window shows the copy the back end keeps, without a download",
  async (_case, photo, path, type, moves) => {
    const desktop = installFakeDesktop();
    const createUrl = URL.createObjectURL;
    const decode = HTMLImageElement.prototype.decode;
    const decoded: string[] = [];
    const revoked: string[] = [];
    URL.createObjectURL = (blob: Blob) => `blob:${blob.size}:${blob.type}`;
    URL.revokeObjectURL = (url: string) => void revoked.push(url);
    // In the first window the decode ends at once, maybe before the tile watches its address; in the next when the
    // test has seen the blob.
    const decoding: Array<() => void> = [];
    let atOnce = true;
    HTMLImageElement.prototype.decode = function (this: HTMLImageElement) {
      decoded.push(`${this.crossOrigin}:${this.src}`);
      return atOnce ? Promise.resolve() : new Promise<void>((resolve) => decoding.push(resolve));
    };
    const decodedNow = () => vi.waitFor(() => expect(decoding).toHaveLength(1)).then(() => decoding.shift()!());
    const files = new Map<string, number[]>();
    const stored: string[] = [];
    const fileOf = (a: unknown) => {
      const { attachmentId, name } = a as { attachmentId: string; name: string };
      return `/cache/${encodeURIComponent(attachmentId)}-${name}`;
    };
    desktop.answer.set("cloud_session_load", () => ({
      token: "tok",
      accountId: "acc",
      expiresAt: "2099-01-01T00:00:00Z",
      deviceId: "d",
    }));
    desktop.answer.set("desktop_chat_cached_cloud_attachment_path", (a) => (files.has(fileOf(a)) ? fileOf(a) : null));
    desktop.answer.set("desktop_chat_cache_cloud_attachment", (a) => {
      stored.push((a as { attachmentId: string }).attachmentId);
      files.set(fileOf(a), (a as { data: number[] }).data);
      return fileOf(a);
    });
    desktop.answer.set(
      "desktop_chat_read_attachment",
      (a) => files.get((a as { path: string }).path) ?? Promise.reject("No such file"),
    );
    try {
      const client = new CloudApiClient({ origin: cloud.origin });
      const show = () =>
        render(
          <WindowContext.Provider
            value={windowWithMedia({
              tiles: createTileSources(client, new AttachmentTables()),
              preview: createMediaPreviewOpener(),
            })}
          >
            <MessageAttachments attachments={[photo]} own={false} />
          </WindowContext.Provider>,
        );
      const bytes = [1, 2, 3, 4, 5, 6, 7];
      cloud.on("GET", path, (_req, res) => void res.writeHead(200, { "content-type": type }).end(Buffer.from(bytes)));
      const copy = assetAddress(
        fileOf({ attachmentId: `preview:${photo.previewAttachmentId ?? photo.attachmentId}`, name: "attachment.bin" }),
      );
      const drawnFrom = async (url: string) => {
        const image = await screen.findByAltText(photo.name!);
        await vi.waitFor(() =>
          expect([image.getAttribute("src"), image.getAttribute("crossorigin")]).toEqual([
            url,
            url === copy ? "anonymous" : null,
          ]),
        );
      };
      const first = show();
      await vi.waitFor(() => expect(stored).toEqual([`preview:${photo.previewAttachmentId ?? photo.attachmentId}`]));
      await drawnFrom(moves ? copy : `blob:7:${type}`);
      expect([...files.values()]).toEqual([bytes]);
      expect(cloud.seen.splice(0).map((r) => r.url)).toEqual([path]);
      first.unmount();

      // A new window: neither the picture nor the path is in its memory.
      forgetAttachmentPaths();
      atOnce = false;
      show();
      await drawnFrom(`blob:7:${type}`);
      if (moves) await decodedNow().then(() => drawnFrom(copy));
      expect(cloud.seen.splice(0)).toEqual([]);
      expect(stored).toHaveLength(1);
      // Each blob went once its picture moved (the GIF's stays while shown).
      // (The first window decodes the copy only if its tile watched the blob by the time the copy was written.)
      await vi.waitFor(() =>
        expect([[...new Set(decoded)], revoked]).toEqual(
          moves ? [[`anonymous:${copy}`], [`blob:7:${type}`, `blob:7:${type}`]] : [[], []],
        ),
      );
    } finally {
      URL.createObjectURL = createUrl;
      HTMLImageElement.prototype.decode = decode;
      desktop.uninstall();
      forgetAttachmentPaths();
    }
  },
);
