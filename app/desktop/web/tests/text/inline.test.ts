import { describe, expect, it } from "vitest";
import { linkDisplayLabel, parseInline, splitTextPieces } from "../../src/text/inline";

describe("inline pieces", () => {
  it("a bare link keeps its own parentheses and leaves the outer one and the full stop", () => {
    expect(parseInline("(see https://en.wikipedia.org/wiki/Foo_(bar)).")).toEqual([
      { kind: "text", text: "(see " },
      {
        kind: "link",
        label: "https://en.wikipedia.org/wiki/Foo_(bar)",
        href: "https://en.wikipedia.org/wiki/Foo_(bar)",
      },
      { kind: "text", text: ")." },
    ]);
  });

  it.each([
    ["https://user:pw@example.com/x", [{ kind: "text", text: "https://user:pw@example.com/x" }]],
    ["ftp://example.com", [{ kind: "text", text: "ftp://example.com" }]],
    [
      "go https://a.com/x）。",
      [
        { kind: "text", text: "go " },
        { kind: "link", label: "https://a.com/x）", href: "https://a.com/x）" },
        { kind: "text", text: "。" },
      ],
    ],
    [
      "go https://a.com/x, then",
      [
        { kind: "text", text: "go " },
        { kind: "link", label: "https://a.com/x", href: "https://a.com/x" },
        { kind: "text", text: ", then" },
      ],
    ],
    ["[the (docs\\]](https://a.com/p_(1))", [{ kind: "link", label: "the (docs]", href: "https://a.com/p_(1)" }]],
    ["[bad](javascript:alert(1))", [{ kind: "text", text: "[bad](javascript:alert(1))" }]],
    [
      "`a*b*` **bold *em*** *x*",
      [
        { kind: "code", text: "a*b*" },
        { kind: "text", text: " " },
        {
          kind: "strong",
          children: [
            { kind: "text", text: "bold " },
            { kind: "em", children: [{ kind: "text", text: "em" }] },
          ],
        },
        { kind: "text", text: " " },
        { kind: "em", children: [{ kind: "text", text: "x" }] },
      ],
    ],
  ])("%j", (text, pieces) => {
    expect(parseInline(text)).toEqual(pieces);
  });

  it.each([
    ["https://short.io/a", "https://short.io/a", "https://short.io/a"],
    [
      "https://www.example.com/a/very/long/path/that/keeps/going/on",
      "https://www.example.com/a/very/long/path/that/keeps/going/on",
      "example.com/a/very/long/path/that/keeps/going/on",
    ],
    [
      "https://www.example.com/a/very/long/path/that/keeps/going/on/and/on/x",
      "https://www.example.com/a/very/long/path/that/keeps/going/on/and/on/x",
      "example.com/a/very/long/path/that/keeps/going/o…",
    ],
    [
      "https://docs.example.com/share/AbCdEf0123456789GhIjKl",
      "https://docs.example.com/share/AbCdEf0123456789GhIjKl",
      "docs.example.com",
    ],
    ["label", "https://www.example.com/a/very/long/path/that/keeps/going/on/and/on/x", "label"],
  ])("label of %s", (label, href, shown) => {
    expect(linkDisplayLabel(label, href)).toBe(shown);
  });
});

describe("mentions and emoji", () => {
  it("an at-sign name before a full stop is a mention; one inside an address is not", () => {
    expect(splitTextPieces("ask @bob. mail me@host.com")).toEqual([
      { kind: "text", text: "ask " },
      { kind: "mention", text: "@bob", mention: { label: "@bob", kind: "person" } },
      { kind: "text", text: ". mail me@host.com" },
    ]);
  });

  it("knows agents by name and keeps known mentions first", () => {
    const pieces = splitTextPieces("hey @My Tamsu and @AnnaTamsu and @Team 🎉 :blob:wave:", [
      { label: "@Team", kind: "all", start: 33, length: 5 },
    ]);
    expect(pieces.filter((piece) => piece.kind !== "text")).toEqual([
      { kind: "mention", text: "@My Tamsu", mention: { label: "@My Tamsu", kind: "agent" } },
      { kind: "mention", text: "@AnnaTamsu", mention: { label: "@AnnaTamsu", kind: "agent" } },
      { kind: "mention", text: "@Team", mention: { label: "@Team", kind: "all", start: 33, length: 5 } },
      { kind: "emoji", text: "🎉" },
      { kind: "shortcode", text: ":blob:wave:", name: "wave" },
    ]);
  });

  it("shows a known mention without the characters that would reorder the text after it", () => {
    const text = "hi @Ana\u202e(x) ok";
    const mention = { label: "@Ana", kind: "person" as const, start: 3, length: 8 };
    expect(splitTextPieces(text, [mention])).toEqual([
      { kind: "text", text: "hi " },
      { kind: "mention", text: "@Ana(x)", mention },
      { kind: "text", text: " ok" },
    ]);
  });

  it("a name glued to a word after it is no mention", () => {
    expect(splitTextPieces("50%@x a+@y @z!").map((piece) => piece.kind)).toEqual(["text", "mention", "text"]);
  });
});
