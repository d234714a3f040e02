import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, expect, test } from "vitest";
import { MessageAttachments } from "../../src/attachments/MessageAttachments";
import { createMediaPreviewOpener } from "../../src/attachments/mediaOpener";
import type { ViewAttachment } from "../../src/attachments/rules";
import { TileSources } from "../../src/attachments/tileSource";
import { WindowContext } from "../../src/app/windowContext";
import { createWindowState } from "../../src/app/windowState";
import { CloudApiClient } from "../../src/cloud/api";
import { TestServer } from "../support/httpServer";

const revoke = URL.revokeObjectURL;
afterEach(() => {
  cleanup();
  URL.revokeObjectURL = revoke;
});

test("a shown preview's decoded pixels count in the window's preview memory: past the budget the oldest picture is let go", async () => {
  const revoked: string[] = [];
  URL.revokeObjectURL = (url: string) => void revoked.push(url);
  let made = 0;
  const tiles = new TileSources({
    desktop: false,
    session: async () => ({ token: "tok", accountId: "acc" }),
    content: async () => new Blob([new Uint8Array(1000)], { type: "image/png" }),
    setPreview: async () => undefined,
    makePreview: async () => null,
    cachedPath: async () => null,
    readFile: async () => new Uint8Array(0),
    toUrl: () => `blob:preview-${++made}`,
  });
  const windowState = { ...createWindowState(), media: { tiles, preview: createMediaPreviewOpener() } };
  const photo = (n: number): ViewAttachment => ({ kind: "image", name: `photo-${n}.png`, mimeType: "image/png", attachmentId: `att_${n}`, previewAttachmentId: `att_${n}_pv`, sizeBytes: 50000 });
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

const cloud = new TestServer();
beforeAll(() => cloud.start());
afterAll(() => cloud.stop());

const content = (id: string) => `/v1/cloud/attachments/${id}/content`;
const previewContent = (id: string) => `/v1/cloud/attachments/${id}/preview-content`;

test.each<[string, ViewAttachment, number, string, string[]]>([
  ["its preview attachment answers with an error", { kind: "image", name: "cat.jpg", mimeType: "image/jpeg", attachmentId: "att_c", previewAttachmentId: "att_c_pv", sizeBytes: 50000 }, 500, "att_c_pv", [previewContent("att_c_pv"), content("att_c")]],
  // No preview could be made from the file here (makePreview gives none), and the cloud has none either.
  ["it has no preview at all", { kind: "image", name: "raw.jpg", mimeType: "image/jpeg", attachmentId: "att_r", sizeBytes: 50000 }, 404, "att_r", [content("att_r"), previewContent("att_r"), content("att_r")]],
])("an image whose preview download fails shows its whole content when %s; when that fails too the tile says so", async (_case, photo, status, previewId, asked) => {
  const id = photo.attachmentId!;
  const client = new CloudApiClient({ origin: cloud.origin });
  const tilesOver = () =>
    new TileSources({
      desktop: false,
      session: async () => ({ token: "tok", accountId: "acc" }),
      content: (token, attachmentId, preview, signal) => client.attachmentContent(token, attachmentId, preview, signal),
      setPreview: async () => undefined,
      makePreview: async () => null,
      cachedPath: async () => null,
      readFile: async () => new Uint8Array(0),
      toUrl: (blob) => `blob:${blob.size}:${blob.type}`,
    });
  const show = (tiles: TileSources) =>
    render(
      <WindowContext.Provider value={{ ...createWindowState(), media: { tiles, preview: createMediaPreviewOpener() } }}>
        <MessageAttachments attachments={[photo]} own={false} />
      </WindowContext.Provider>,
    );
  const seen = () => cloud.seen.splice(0).map((r) => r.url);
  cloud.reply("GET", previewContent(previewId), status, { message: "no preview" });
  cloud.on("GET", content(id), (_req, res) => void res.writeHead(200, { "content-type": "image/jpeg" }).end(Buffer.alloc(7)));
  const shown = show(tilesOver());
  expect((await screen.findByAltText(photo.name!)).getAttribute("src")).toBe("blob:7:image/jpeg");
  expect(seen()).toEqual(asked);
  shown.unmount();

  cloud.reply("GET", content(id), 500, { message: "gone" });
  show(tilesOver());
  expect(await screen.findByText("Preview unavailable")).toBeTruthy();
  expect(seen()).toEqual(asked);
});
