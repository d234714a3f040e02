import { describe, expect, it } from "vitest";
import { visibleText } from "../../src/shared/visibleText";

describe("a name or file name as shown", () => {
  it.each([
    ["Ana\u202e)troppuS usmaT(", "Ana)troppuS usmaT("],
    ["invoice\u202efdp.exe", "invoicefdp.exe"],
    ["\u2067Bob\u2069 \u200fand\u200e \u061cCy\u202a\u202b\u202c\u202d", "Bob and Cy"],
    ["Read\u001b[31m this\u0000\u0007\u007f\u0085 now", "Read[31m this now"],
    ["two\nlines\tand\rtabs", "two lines and tabs"],
    ["שלום Ada 😀 日本", "שלום Ada 😀 日本"],
  ])("%j reads %j", (name, shown) => {
    expect(visibleText(name)).toBe(shown);
  });
});
