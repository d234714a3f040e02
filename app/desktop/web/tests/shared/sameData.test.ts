import { describe, expect, it } from "vitest";
import { sameData } from "../../src/shared/sameData";

describe("sameData", () => {
  // Each pair with what their JSON texts say, where those texts are a fair judge.
  const row = {
    id: "m1",
    text: "hello",
    attachments: [{ kind: "image", previewUrl: null }],
    cloud: { version: 2, reactions: [] },
  };
  it.each<[string, unknown, unknown, boolean]>([
    ["equal copies", row, structuredClone(row), true],
    ["keys in another order", { a: 1, b: [1, 2] }, { b: [1, 2], a: 1 }, true],
    ["a property set to undefined beside one absent", { a: 1, b: undefined }, { a: 1 }, true],
    ["a nested value changed", row, { ...row, cloud: { version: 3, reactions: [] } }, false],
    ["an element added to an array", [1, 2], [1, 2, 3], false],
    ["a property added", { a: 1 }, { a: 1, b: null }, false],
    ["null beside an absent property", { a: null }, {}, false],
    ["an array beside an object", [], {}, false],
    ["a number beside its text", { n: 1 }, { n: "1" }, false],
  ])("%s", (_, a, b, same) => {
    expect(sameData(a, b)).toBe(same);
    expect(sameData(b, a)).toBe(same);
    if (same) expect(JSON.stringify(a)?.length).toBe(JSON.stringify(b)?.length);
    else expect(JSON.stringify(a)).not.toBe(JSON.stringify(b));
  });

  it("takes anything but plain objects and arrays as the same only as itself", () => {
    const when = new Date(0);
    expect(sameData(when, when)).toBe(true);
    expect(sameData(new Date(0), new Date(0))).toBe(false);
    expect(sameData(new Map([[1, 2]]), new Map())).toBe(false);
    expect(sameData(Number.NaN, Number.NaN)).toBe(true);
  });
});
