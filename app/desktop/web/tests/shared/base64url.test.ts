import { describe, expect, it } from "vitest";
import { base64UrlFromBytes, base64UrlFromText, readBase64Url, textFromBase64Url } from "../../src/shared/base64url";

describe("URL-safe Base64 by table", () => {
  it("agrees with node's encoding for every remainder and all byte values", () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    for (let n = 0; n <= 7; n += 1) {
      const bytes = all.subarray(250 - n, 250);
      expect(base64UrlFromBytes(bytes)).toBe(Buffer.from(bytes).toString("base64url"));
      expect(Array.from(readBase64Url(base64UrlFromBytes(bytes))!)).toEqual(Array.from(bytes));
    }
    expect(base64UrlFromBytes(all)).toBe(Buffer.from(all).toString("base64url"));
    const long = new Uint8Array(40000).map((_, i) => (i * 7) & 255);
    expect(Array.from(readBase64Url(base64UrlFromBytes(long))!)).toEqual(Array.from(long));
  });

  it.each([
    ["a length of 4n+1", "abcde"],
    ["standard alphabet", "ab+/"],
    ["padding", "ab=="],
    ["a non-ASCII letter", "abé"],
    ["a space", "ab c"],
  ])("reads %s as no Base64", (_, text) => {
    expect(readBase64Url(text)).toBeNull();
  });
});

describe("text through URL-safe Base64 of its UTF-8", () => {
  it("agrees with node's UTF-8 and Base64 for every width of character", () => {
    for (const text of [
      "",
      "a",
      "ab",
      "abc",
      "\ufeffmark",
      "é",
      "€ sign",
      "😀 and 𝄞",
      "\u0000\u007f\u0080\u07ff\u0800\uffff",
      `${"x".repeat(20000)}ü`,
      "y".repeat(3072),
      `{"z":"${"z".repeat(2500)}"}`,
    ]) {
      const expected = Buffer.from(text, "utf8").toString("base64url");
      expect(base64UrlFromText(text)).toBe(expected);
      expect(textFromBase64Url(expected)).toBe(text);
      expect(textFromBase64Url(`prefix:${expected}`, 7)).toBe(text);
      expect(base64UrlFromText(text, "prefix:")).toBe(`prefix:${expected}`);
    }
    expect(base64UrlFromText("lone \ud800 surrogate")).toBe(
      Buffer.from("lone \ufffd surrogate", "utf8").toString("base64url"),
    );
  });

  it.each([
    ["an overlong slash", [0xc0, 0xaf]],
    ["an overlong three-byte form", [0xe0, 0x80, 0xaf]],
    ["an encoded surrogate", [0xed, 0xa0, 0x80]],
    ["a code point past U+10FFFF", [0xf4, 0x90, 0x80, 0x80]],
    ["a cut sequence", [0x61, 0xe2, 0x82]],
    ["a lone continuation byte", [0x80]],
  ])("reads %s as no text", (_, bytes) => {
    expect(textFromBase64Url(Buffer.from(bytes).toString("base64url"))).toBeNull();
  });
});
