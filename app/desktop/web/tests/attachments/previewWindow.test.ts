import { expect, test } from "vitest";
import type { ViewAttachment } from "../../src/media/rules";
import { openPreviewWindow } from "../../src/attachments/tileMedia";
import { TileSources } from "../../src/attachments/tileSource";
import { AttachmentTables } from "../../src/attachments/windowUploads";

const task = () => new Promise((resolve) => setTimeout(resolve, 0));

test("the preview window opened from a tile still drawing the blob its picture moved away from starts from an address that stays", async () => {
  const revoke = URL.revokeObjectURL;
  const revoked: string[] = [];
  URL.revokeObjectURL = (url: string) => void revoked.push(url);
  try {
    const tiles = new TileSources(new AttachmentTables(), {
      desktop: true,
      session: async () => ({ token: "tok", accountId: "acc" }),
      // (jsdom's Blob has no arrayBuffer.)
      content: async () =>
        Object.assign(new Blob([new Uint8Array(8)], { type: "image/png" }), {
          arrayBuffer: async () => new Uint8Array(8).buffer,
        }),
      setPreview: async () => undefined,
      makePreview: async () => null,
      cachedPath: async () => null,
      store: async (key) => `/cache/${key}`,
      fileUrl: (path) => `file:${path}`,
      decode: async () => () => undefined,
      readFile: async () => new Uint8Array(8),
      toUrl: (blob) => `blob:${blob.size}:${blob.type}`,
    });
    const photo: ViewAttachment = {
      kind: "image",
      name: "p.jpg",
      mimeType: "image/jpeg",
      attachmentId: "att_p",
      previewAttachmentId: "att_pv",
    };
    const blob = await tiles.load(photo, new AbortController().signal);
    expect(blob).toBe("blob:8:image/png");
    // The tile draws the blob and holds it; meanwhile its copy is written and the picture moves there.
    const tile = tiles.hold(photo)!;
    await task().then(task);
    expect(tiles.known(photo)).toBe("file:/cache/preview:att_pv");

    const opened: Array<{ url: string | null | undefined; held: { release(): void } | null | undefined }> = [];
    const preview = {
      open: async (
        request: { initialPreviewUrl?: string | null },
        _title: unknown,
        _onClose?: () => void,
        held?: { release(): void } | null,
      ) => void opened.push({ url: request.initialPreviewUrl, held }),
    };
    await openPreviewWindow(
      { tiles, preview } as unknown as Parameters<typeof openPreviewWindow>[0],
      [photo],
      photo,
      blob,
    );
    // The tile draws the copy now and lets its blob go.
    tile.release();
    expect(revoked).toEqual([blob]);
    expect(opened.map((o) => o.url)).toEqual(["file:/cache/preview:att_pv"]);
    // Closed, the window gives its hold back: the picture stays in the cache as any other.
    opened[0].held?.release();
    expect(revoked).toEqual([blob]);
  } finally {
    URL.revokeObjectURL = revoke;
  }
});
