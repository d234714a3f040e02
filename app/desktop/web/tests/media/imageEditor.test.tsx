import { render, screen } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { ImageEditorDialog } from "../../src/media/ImageEditorDialog";

const MiB = 1024 * 1024;
afterEach(() => vi.unstubAllGlobals());

test.each<[string, number, number, { width: number; height: number } | "fails" | null, string]>([
  ["a stated size over 64 MiB, before reading", 70 * MiB, 10, null, "This image is too large to edit in Tamsu."],
  ["bytes read over 64 MiB", 1000, 64 * MiB + 1, null, "This image is too large to edit in Tamsu."],
  [
    "8000 × 6000 pixels",
    1000,
    10,
    { width: 8000, height: 6000 },
    "This image has too many pixels to edit safely in Tamsu.",
  ],
  ["bytes that do not decode", 1000, 10, "fails", "Tamsu could not read this image."],
])("the editor refuses %s", async (_case, stated, read, decoded, sentence) => {
  const close = vi.fn();
  vi.stubGlobal("createImageBitmap", async () => {
    if (decoded === "fails") throw new Error("bad image");
    return { ...(decoded ?? { width: 10, height: 10 }), close };
  });
  const reads: string[] = [];
  const deps = { read: async (path: string) => (reads.push(path), new Uint8Array(read)), store: vi.fn() };
  render(
    <ImageEditorDialog
      image={{ id: "a", name: "big.jpg", path: "/store/big.jpg", mimeType: "image/jpeg", sizeBytes: stated }}
      deps={deps}
      onClose={() => {}}
      onSave={() => {}}
    />,
  );
  expect(await screen.findByRole("alert")).toHaveProperty("textContent", sentence);
  expect(reads).toEqual(stated > 64 * MiB ? [] : ["/store/big.jpg"]);
  if (decoded && decoded !== "fails") expect(close).toHaveBeenCalled();
  expect(screen.getByRole("button", { name: "Done editing image" })).toHaveProperty("disabled", true);
});
