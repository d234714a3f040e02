import { describe, expect, it } from "vitest";
import { base64UrlFromBytes, bytesFromBase64Url } from "../../src/shared/base64url";

describe("URL-safe Base64 by table", () => {
  it("agrees with node's encoding for every remainder and all byte values", () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    for (let n = 0; n <= 7; n += 1) {
      const bytes = all.subarray(250 - n, 250);
      expect(base64UrlFromBytes(bytes)).toBe(Buffer.from(bytes).toString("base64url"));
      expect(Array.from(bytesFromBase64Url(base64UrlFromBytes(bytes))!)).toEqual(Array.from(bytes));
    }
    expect(base64UrlFromBytes(all)).toBe(Buffer.from(all).toString("base64url"));
    const long = new Uint8Array(40000).map((_, i) => (i * 7) & 255);
    expect(Array.from(bytesFromBase64Url(base64UrlFromBytes(long))!)).toEqual(Array.from(long));
  });

  it.each([["a length of 4n+1", "abcde"], ["standard alphabet", "ab+/"], ["padding", "ab=="], ["a non-ASCII letter", "abé"], ["a space", "ab c"]])("reads %s as no Base64", (_, text) => {
    expect(bytesFromBase64Url(text)).toBeNull();
  });
});
