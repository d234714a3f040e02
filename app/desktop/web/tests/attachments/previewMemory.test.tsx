import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, test } from "vitest";
import { MessageAttachments } from "../../src/attachments/MessageAttachments";
import { createMediaPreviewOpener } from "../../src/attachments/mediaOpener";
import type { ViewAttachment } from "../../src/attachments/rules";
import { TileSources } from "../../src/attachments/tileSource";
import { WindowContext } from "../../src/app/windowContext";
import { createWindowState } from "../../src/app/windowState";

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
