import { describe, expect, it } from "vitest";
import { codeLanguage, highlightLine } from "../../src/text/codeLanguage";
import {
  DIAGRAM_LIMITS,
  flowRanks,
  parseDiagram,
  shownSource,
  SOURCE_SHOWN,
  type FlowDiagram,
} from "../../src/text/diagram";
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
    const diagram = parseDiagram(
      "%% a comment\nsequenceDiagram\nAlice->>Bob: Hi\nBob-->>Alice: Hello\nBob->>Carol: Pass",
    );
    expect(diagram).toMatchObject({
      kind: "sequence",
      participants: ["Alice", "Bob", "Carol"],
      width: 450,
      height: 264,
    });
    expect(diagram && diagram.kind === "sequence" && diagram.messages[1]).toEqual({
      from: "Bob",
      to: "Alice",
      text: "Hello",
      dashed: true,
    });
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

  it.each(["classDiagram\nA <|-- B", "sequenceDiagram\nnothing here", "", "pie\nno numbers"])(
    "%j shows its source",
    (code) => {
      expect(parseDiagram(code)).toBeNull();
    },
  );

  const chain = (count: number) =>
    ["graph TD", ...Array.from({ length: count - 1 }, (_, i) => `n${i} --> n${i + 1}`)].join("\n");

  it("draws a diagram up to its bounds and shows the source of one past any of them", () => {
    const atBound = parseDiagram(chain(DIAGRAM_LIMITS.nodes));
    expect(atBound && atBound.kind === "flow" && atBound.nodes.length).toBe(DIAGRAM_LIMITS.nodes);
    const star = ["graph LR", ...Array.from({ length: DIAGRAM_LIMITS.edges + 1 }, (_, i) => `a --> b${i % 10}`)].join(
      "\n",
    );
    const long = "x".repeat(DIAGRAM_LIMITS.labelCharacters + 1);
    const messages = [
      "sequenceDiagram",
      ...Array.from({ length: DIAGRAM_LIMITS.messages + 1 }, () => "A->>B: hi"),
    ].join("\n");
    for (const code of [
      chain(DIAGRAM_LIMITS.nodes + 1),
      star,
      `graph TD\nA[${long}] --> B`,
      `pie\n${long}: 1`,
      messages,
      `graph TD\nA --> B\n%% ${long.repeat(200)}`,
    ]) {
      expect(parseDiagram(code)).toBeNull();
    }
  });

  it("shows a source up to its first lines and characters, and marks what it leaves out", () => {
    const lines = (count: number) => Array.from({ length: count }, (_, i) => `n${i} --> n${i + 1}`).join("\n");
    expect(shownSource(lines(SOURCE_SHOWN.lines))).toBe(lines(SOURCE_SHOWN.lines));
    expect(shownSource(lines(16_000))).toBe(`${lines(SOURCE_SHOWN.lines)}\n…`);
    const wide = "x".repeat(SOURCE_SHOWN.characters + 5);
    expect(shownSource(wide)).toBe(`${"x".repeat(SOURCE_SHOWN.characters)}\n…`);
  });

  it("turns down a 16,000-node chain at once", () => {
    const started = performance.now();
    expect(parseDiagram(chain(16_000))).toBeNull();
    // Generous for a loaded machine: the window measures the page's own gap.
    expect(performance.now() - started).toBeLessThan(1000);
  });

  it("ranks a flow by its longest chain in linear time, entering a cycle at its first node", () => {
    const flow = (edges: Array<[string, string]>, ids: string[]): FlowDiagram => ({
      kind: "flow",
      direction: "TD",
      nodes: ids.map((id) => ({ id, label: id, shape: "box" })),
      edges: edges.map(([from, to]) => ({ from, to, dashed: false, thick: false, label: "" })),
    });
    const ranks = (d: FlowDiagram) => Object.fromEntries(flowRanks(d));
    expect(
      ranks(
        flow(
          [
            ["a", "b"],
            ["b", "c"],
            ["a", "c"],
            ["d", "d"],
          ],
          ["a", "b", "c", "d"],
        ),
      ),
    ).toEqual({ a: 0, b: 1, c: 2, d: 0 });
    expect(
      ranks(
        flow(
          [
            ["a", "b"],
            ["b", "c"],
            ["c", "a"],
            ["c", "d"],
          ],
          ["a", "b", "c", "d"],
        ),
      ),
    ).toEqual({ a: 0, b: 1, c: 2, d: 3 });
    // Ranked by rounds over every edge, a chain this long takes billions of steps.
    const ids = Array.from({ length: 60_000 }, (_, i) => `n${i}`);
    const long = flow(
      ids.slice(1).map((id, i) => [ids[i], id]),
      ids,
    );
    const started = performance.now();
    expect(flowRanks(long).get("n59999")).toBe(59_999);
    expect(performance.now() - started).toBeLessThan(1000);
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
