import { describe, expect, it, vi } from "vitest";
import { atlasUrls, preloadThumbnails, thumbnailStyle, type ThumbnailManifest } from "../../src/emoji/thumbnails";

const ids = Array.from({ length: 514 }, (_, i) => `e${i}`);
const manifest: ThumbnailManifest = {
  tileSize: 64,
  columns: 16,
  perSheet: 256,
  catalogSha256: "",
  sourceImagesSha256: "",
  sheets: [
    { name: "atlas-0", rows: 16 },
    { name: "atlas-1", rows: 16 },
    { name: "atlas-2", rows: 1 },
  ],
  ids,
  staticSymbolIds: [],
};
const urls = atlasUrls({
  "atlas-0": "/assets/atlas-0-a.webp",
  "atlas-1": "/assets/atlas-1-b.webp",
  "atlas-2": "/assets/atlas-2-c.webp",
  other: "/o.webp",
});

describe("emoji thumbnails", () => {
  it.each([
    ["e0", "atlas-0", "1600% 1600%", "0% 0%"],
    ["e17", "atlas-0", "1600% 1600%", "6.6667% 6.6667%"],
    ["e255", "atlas-0", "1600% 1600%", "100% 100%"],
    ["e256", "atlas-1", "1600% 1600%", "0% 0%"],
    ["e513", "atlas-2", "1600% 100%", "6.6667% 0%"],
  ])("%s is drawn from %s at %s", (id, sheet, size, position) => {
    expect(thumbnailStyle(manifest, urls, id)).toEqual({
      backgroundImage: `url("${urls.get(sheet)}")`,
      backgroundSize: size,
      backgroundPosition: position,
    });
  });

  it("an id outside the atlases, or on a sheet without its file, is an error", () => {
    expect(() => thumbnailStyle(manifest, urls, "nope")).toThrow("Noto thumbnail must belong to the bundled catalog.");
    const missing = new Map(urls);
    missing.delete("atlas-1");
    expect(() => thumbnailStyle(manifest, missing, "e300")).toThrow(
      "Noto thumbnail must belong to the bundled catalog.",
    );
  });

  it("the preload puts every atlas behind one hidden element once and ignores decoding failures", async () => {
    const decode = vi.fn().mockRejectedValue(new Error("broken"));
    vi.stubGlobal(
      "Image",
      class {
        src = "";
        decode = decode;
      },
    );
    const first = preloadThumbnails(urls);
    expect(preloadThumbnails(urls)).toBe(first);
    await first;
    const holders = [...document.body.children].filter((el) =>
      (el as HTMLElement).style.backgroundImage.includes("atlas-"),
    );
    expect(holders).toHaveLength(1);
    expect((holders[0] as HTMLElement).style.backgroundImage.split("url(").length - 1).toBe(3);
    expect(decode).toHaveBeenCalledTimes(3);
    vi.unstubAllGlobals();
  });
});
