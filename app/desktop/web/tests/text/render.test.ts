import { describe, expect, it } from "vitest";
import { codeLanguage, highlightLine } from "../../src/text/codeLanguage";
import { parseDiagram } from "../../src/text/diagram";
import { looksLikeDiff, parseDiff, stripTerminalCodes } from "../../src/text/diff";

describe("code languages", () => {
  it.each([
    ["tsx", "", "typescript"],
    ["PY3", "", "python"],
    ["zsh", "", "bash"],
    ["svg", "", "html"],
    ["mmd", "", "mermaid"],
    ["kotlin", "", "kotlin"],
    ["", '{"a": 1}', "json"],
    ["", "echo hi\n$ npm test", "bash"],
    ["", "fn main() { let mut x = 1; }", "rust"],
    ["", "const a: number = 1;\nexport default a;", "typescript"],
    ["", "const a = 1", "text"],
    ["", "plain words", "text"],
  ])("%s / %j → %s", (word, code, language) => {
    expect(codeLanguage(word, code)).toBe(language);
  });

  it("highlights strings, comments, keywords, numbers and literals", () => {
    expect(highlightLine('const x = "a" + 42; // note', "javascript")).toEqual([
      { kind: "keyword", text: "const" },
      { kind: "plain", text: " x = " },
      { kind: "string", text: '"a"' },
      { kind: "plain", text: " + " },
      { kind: "number", text: "42" },
      { kind: "plain", text: "; " },
      { kind: "comment", text: "// note" },
    ]);
    expect(highlightLine('"key": true', "json")).toEqual([
      { kind: "property", text: '"key"' },
      { kind: "plain", text: ": " },
      { kind: "literal", text: "true" },
    ]);
    expect(highlightLine("# just a comment", "python")).toEqual([{ kind: "comment", text: "# just a comment" }]);
  });
});

describe("diagrams", () => {
  it("reads a sequence diagram after comment lines", () => {
    const diagram = parseDiagram("%% a comment\nsequenceDiagram\nAlice->>Bob: Hi\nBob-->>Alice: Hello\nBob->>Carol: Pass");
    expect(diagram).toMatchObject({
      kind: "sequence",
      participants: ["Alice", "Bob", "Carol"],
      width: 450,
      height: 264,
    });
    expect(diagram && diagram.kind === "sequence" && diagram.messages[1]).toEqual({ from: "Bob", to: "Alice", text: "Hello", dashed: true });
  });

  it("scales pie slices to the largest", () => {
    expect(parseDiagram('pie title Pets\n"Dogs": 40\nCats: 20')).toEqual({
      kind: "pie",
      title: "Pets",
      slices: [
        { label: "Dogs", value: 40, share: 1 },
        { label: "Cats", value: 20, share: 0.5 },
      ],
    });
  });

  it("reads flowcharts with shapes and edge kinds", () => {
    expect(parseDiagram("graph LR\nA[Start] --> B{Ok?}\nB -.-> C(Done)\nB ==> A")).toEqual({
      kind: "flow",
      direction: "LR",
      nodes: [
        { id: "A", label: "Start", shape: "box" },
        { id: "B", label: "Ok?", shape: "diamond" },
        { id: "C", label: "Done", shape: "round" },
      ],
      edges: [
        { from: "A", to: "B", dashed: false, thick: false, label: "" },
        { from: "B", to: "C", dashed: true, thick: false, label: "" },
        { from: "B", to: "A", dashed: false, thick: true, label: "" },
      ],
    });
    expect(parseDiagram("flowchart\nX --> Y")).toMatchObject({ direction: "TD" });
  });

  it.each(["classDiagram\nA <|-- B", "sequenceDiagram\nnothing here", "", "pie\nno numbers"])("%j shows its source", (code) => {
    expect(parseDiagram(code)).toBeNull();
  });
});

describe("diffs", () => {
  it("removes terminal colours in both forms", () => {
    expect(stripTerminalCodes("\u001b[31mred\u001b[0m and \\x1b[1mbold\\x1b[0m")).toBe("red and bold");
  });

  it.each([
    ["@@ -1,2 +1,2 @@\n-a\n+b", true],
    ["Applied 1/1 edit(s) to src/a.ts", true],
    ["12 -old\n12 +new", true],
    ["+ only one line", false],
    ["plain\noutput", false],
  ])("%j is a diff: %s", (text, expected) => {
    expect(looksLikeDiff(text)).toBe(expected);
  });

  it("numbers hunk lines and resets at each hunk", () => {
    expect(parseDiff("--- a/x\n+++ b/x\n@@ -10,3 +20,3 @@\n ctx\n-old\n+new\n@@ -50 +60 @@\n same")).toEqual([
      { kind: "file", text: "--- a/x", oldLine: null, newLine: null },
      { kind: "file", text: "+++ b/x", oldLine: null, newLine: null },
      { kind: "hunk", text: "@@ -10,3 +20,3 @@", oldLine: null, newLine: null },
      { kind: "context", text: "ctx", oldLine: 10, newLine: 20 },
      { kind: "del", text: "old", oldLine: 11, newLine: null },
      { kind: "add", text: "new", oldLine: null, newLine: 21 },
      { kind: "hunk", text: "@@ -50 +60 @@", oldLine: null, newLine: null },
      { kind: "context", text: "same", oldLine: 50, newLine: 60 },
    ]);
  });

  it("takes leading numbers as line numbers before any hunk", () => {
    expect(parseDiff("Applied 2/3 edit(s) to src/a.ts\n7 -gone\n7 +here")).toEqual([
      { kind: "file", text: "Applied 2/3 edit(s) to src/a.ts", oldLine: null, newLine: null },
      { kind: "del", text: "gone", oldLine: 7, newLine: null },
      { kind: "add", text: "here", oldLine: null, newLine: 7 },
    ]);
  });
});
