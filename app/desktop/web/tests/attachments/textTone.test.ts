import { describe, expect, it } from "vitest";
import { sampleSize, toneOf, toneRegion } from "../../src/attachments/textTone";

const pixels = (rgba: [number, number, number, number], n = 4) => Array.from({ length: n }, () => rgba).flat();

describe("the text tone over an image", () => {
  it.each([
    ["a light corner gives dark text", pixels([240, 240, 240, 255]), "dark"],
    ["a dark corner gives light text", pixels([20, 20, 30, 255]), "light"],
    ["mid grey just below the line gives light text", pixels([117, 117, 117, 255]), "light"],
    ["mid grey just above it gives dark text", pixels([119, 119, 119, 255]), "dark"],
    ["transparent pixels do not count", [...pixels([255, 255, 255, 5], 10), ...pixels([0, 0, 0, 255], 1)], "light"],
    ["a wholly transparent corner keeps the adaptive style", pixels([255, 255, 255, 0]), null],
  ])("%s", (_name, data, tone) => {
    expect(toneOf(data)).toBe(tone);
  });

  it("samples the bottom-right corner of the drawn picture, and nothing when too little of it is picture", () => {
    const tile = { width: 300, height: 200 };
    expect(toneRegion(tile, { x: 0, y: 0, width: 300, height: 200 })).toEqual({
      x: 180,
      y: 164,
      width: 120,
      height: 36,
    });
    expect(toneRegion({ width: 100, height: 100 }, { x: 0, y: 0, width: 100, height: 100 })).toEqual({
      x: 36,
      y: 72,
      width: 64,
      height: 28,
    });
    // A picture letterboxed above the corner leaves less than half of it.
    expect(toneRegion(tile, { x: 0, y: 0, width: 300, height: 170 })).toBeNull();
    expect(toneRegion(tile, { x: 0, y: 0, width: 300, height: 190 })).toEqual({
      x: 180,
      y: 164,
      width: 120,
      height: 26,
    });
    expect(sampleSize({ x: 0, y: 0, width: 120, height: 36 })).toEqual({ width: 48, height: 14 });
  });
});
