import { describe, expect, it } from "vitest";
import { isResultStepsTable, parseBlocks, resultSteps } from "../../src/text/blocks";

describe("blocks", () => {
  it("parses every block kind in order", () => {
    const text = [
      "# Title",
      "",
      "Some *text*",
      "continues here",
      "> quoted",
      "> more",
      "",
      "- one",
      "  - nested [x] no",
      "  - [X] done",
      "- [ ] two",
      "1. switched",
      "",
      "| a | b |",
      "|---|:---:|",
      "| 1 | 2 |",
      "| 3 | 4 |",
      "",
      "```ts",
      "const a = 1;",
      "```",
    ].join("\r\n");
    expect(parseBlocks(text)).toEqual([
      { kind: "heading", level: 1, text: "Title" },
      { kind: "paragraph", text: "Some *text* continues here" },
      { kind: "blockquote", text: "quoted\nmore" },
      {
        kind: "list",
        ordered: false,
        items: [
          {
            text: "one",
            checked: "none",
            children: [
              {
                kind: "list",
                ordered: false,
                items: [
                  { text: "nested [x] no", checked: "none", children: [] },
                  { text: "done", checked: "checked", children: [] },
                ],
              },
            ],
          },
          { text: "two", checked: "unchecked", children: [] },
        ],
      },
      { kind: "list", ordered: true, items: [{ text: "switched", checked: "none", children: [] }] },
      {
        kind: "table",
        headers: ["a", "b"],
        rows: [
          ["1", "2"],
          ["3", "4"],
        ],
      },
      { kind: "code", language: "ts", code: "const a = 1;" },
    ]);
  });

  it("keeps message lines apart when asked", () => {
    expect(parseBlocks("line one\nline two", true)).toEqual([{ kind: "paragraph", text: "line one\nline two" }]);
  });

  it("a four-backtick fence is not closed by three", () => {
    expect(parseBlocks("````\n```\ninner\n```\n````\nafter")).toEqual([
      { kind: "code", language: "", code: "```\ninner\n```" },
      { kind: "paragraph", text: "after" },
    ]);
  });

  it("an unclosed fence runs to the end", () => {
    expect(parseBlocks("```py\nprint(1)\n\nprint(2)")).toEqual([
      { kind: "code", language: "py", code: "print(1)\n\nprint(2)" },
    ]);
  });

  it("tab indentation nests like four spaces", () => {
    const [list] = parseBlocks("- a\n\t- b\n- c");
    expect(list).toMatchObject({
      kind: "list",
      items: [{ text: "a", children: [{ items: [{ text: "b" }] }] }, { text: "c" }],
    });
  });

  it("a table with the five result headers in any case becomes result steps", () => {
    const [table] = parseBlocks(
      "| STEP | Action | Expected Result | actual result | Status |\n|---|---|---|---|---|\n| 1 | click | opens | opens | Passed |\n| step 2 | type | text | none | blocked |\n| 3 | x | y | z | skipped |",
    );
    if (table.kind !== "table") throw new Error("no table");
    expect(isResultStepsTable(table.headers)).toBe(true);
    expect(resultSteps(table.headers, table.rows)).toEqual([
      { title: "Step 1", status: "Passed", tone: "success", action: "click", expected: "opens", actual: "opens" },
      { title: "step 2", status: "blocked", tone: "danger", action: "type", expected: "text", actual: "none" },
      { title: "Step 3", status: "skipped", tone: "neutral", action: "x", expected: "y", actual: "z" },
    ]);
    expect(isResultStepsTable(["Step", "Action", "Status"])).toBe(false);
  });
});
