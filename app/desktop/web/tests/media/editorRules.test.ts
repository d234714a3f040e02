import { describe, expect, it } from "vitest";
import {
  EDITOR_MAX_BYTES,
  INSET,
  WHOLE,
  cropPixels,
  cropStart,
  editedOutput,
  isWhole,
  keyStep,
  moveBox,
  pixelRefusal,
  resizeBox,
  rotated,
  sizeRefusal,
  TOO_LARGE,
  TOO_MANY_PIXELS,
} from "../../src/media/editorRules";

const close = (b: { x: number; y: number; width: number; height: number }) =>
  Object.fromEntries(Object.entries(b).map(([k, v]) => [k, Math.round(v * 1e6) / 1e6]));

describe("image editor limits", () => {
  it.each([
    [EDITOR_MAX_BYTES, null],
    [EDITOR_MAX_BYTES + 1, TOO_LARGE],
    [70 * 1024 * 1024, TOO_LARGE],
    [undefined, null],
  ])("a file of %s bytes", (bytes, expected) => {
    expect(sizeRefusal(bytes)).toBe(expected);
  });

  it.each([
    [8000, 5000, null],
    [8000, 5001, TOO_MANY_PIXELS],
    [8000, 6000, TOO_MANY_PIXELS],
    [40_000_000, 1, null],
    [40_000_001, 1, TOO_MANY_PIXELS],
  ])("%i × %i pixels", (w, h, expected) => {
    expect(pixelRefusal(w, h)).toBe(expected);
  });
});

describe("crop box", () => {
  it("starts inset by 6 % on an uncropped image and crops to that box", () => {
    expect(cropStart(WHOLE)).toEqual(INSET);
    expect(cropStart({ x: 0, y: 0, width: 0.9995, height: 1 })).toEqual(INSET);
    const kept = { x: 0.1, y: 0.1, width: 0.5, height: 0.5 };
    expect(cropStart(kept)).toBe(kept);
    expect(isWhole(INSET)).toBe(false);
    expect(cropPixels(INSET, 400, 300)).toEqual({ x: 24, y: 18, width: 352, height: 264 });
  });

  it("keeps a moved box inside the image", () => {
    expect(close(moveBox(INSET, 0.5, -0.5))).toEqual({ x: 0.12, y: 0, width: 0.88, height: 0.88 });
  });

  it("keeps each side at least 0.12 while resizing", () => {
    expect(close(resizeBox(INSET, "se", -2, -2))).toEqual({ x: 0.06, y: 0.06, width: 0.12, height: 0.12 });
    expect(close(resizeBox(INSET, "nw", 2, 2))).toEqual({ x: 0.82, y: 0.82, width: 0.12, height: 0.12 });
    expect(close(resizeBox(INSET, "w", -1, 5))).toEqual({ x: 0, y: 0.06, width: 0.94, height: 0.88 });
  });

  it("moves by arrow keys and resizes with Shift", () => {
    expect(close(keyStep(INSET, "ArrowRight", false, false)!)).toEqual({ x: 0.07, y: 0.06, width: 0.88, height: 0.88 });
    expect(close(keyStep(INSET, "ArrowLeft", false, true)!)).toEqual({ x: 0.01, y: 0.06, width: 0.88, height: 0.88 });
    expect(close(keyStep(INSET, "ArrowDown", true, false)!)).toEqual({ x: 0.06, y: 0.06, width: 0.88, height: 0.89 });
    expect(keyStep(INSET, "Enter", false, false)).toBeNull();
  });

  it("computes pixel boxes from rounded edges, at least one pixel", () => {
    expect(cropPixels({ x: 0.333, y: 0, width: 0.333, height: 0.0001 }, 10, 10)).toEqual({
      x: 3,
      y: 0,
      width: 4,
      height: 1,
    });
  });

  it("rotating 400 × 300 gives 300 × 400 and resets the box", () => {
    expect(rotated(400, 300)).toEqual({ width: 300, height: 400, box: WHOLE });
  });
});

describe("edited image output", () => {
  it.each([
    ["photo.jpg", "image/jpeg", "image/jpeg", "photo.jpg"],
    ["photo.JPEG", "image/jpeg", "image/jpeg", "photo.JPEG"],
    ["photo.png", "image/jpeg", "image/jpeg", "photo.jpg"],
    ["art.webp", "image/webp", "image/webp", "art.webp"],
    ["scan.heic", "image/heic", "image/png", "scan.png"],
    ["shot.gif", "image/gif", "image/png", "shot.png"],
    [".png", "image/png", "image/png", "Edited image.png"],
    ["", null, "image/png", "Edited image.png"],
    ["noext", null, "image/png", "noext.png"],
  ])("%s (%s) is written as %s named %s", (name, type, outType, outName) => {
    expect(editedOutput(name, type)).toEqual({ mimeType: outType, name: outName });
  });
});

describe("preview sizes", () => {
  it("scales the longer side down to the limit and never up", async () => {
    const { scaledSize } = await import("../../src/media/previewImage");
    expect(scaledSize(4000, 3000, 960)).toEqual({ width: 960, height: 720 });
    expect(scaledSize(3000, 4000, 640)).toEqual({ width: 480, height: 640 });
    expect(scaledSize(200, 100, 960)).toEqual({ width: 200, height: 100 });
    expect(scaledSize(10000, 1, 960)).toEqual({ width: 960, height: 1 });
  });
});
