import { describe, expect, it } from "vitest";
import {
  artifactCategory,
  changedFiles,
  collectArtifacts,
  fileKind,
  formatSize,
  isMissingFileError,
  pathHint,
  prettyJson,
  previewKind,
  sourceLanguage,
  tablePreview,
} from "../../src/activity/artifacts";
import type { ToolEntry, TranscriptRow } from "../../src/transcript/types";

const tool = (name: string, args: Record<string, unknown>, patch: Partial<ToolEntry> = {}): ToolEntry => ({
  id: `${name}-${JSON.stringify(args)}`,
  name,
  status: "completed",
  arguments: JSON.stringify(args),
  ...patch,
});
const row = (tools: ToolEntry[], time = "10:00"): TranscriptRow =>
  ({
    role: "owned-agent",
    sender: "Agent",
    text: "",
    time,
    turn: {
      id: "t",
      sessionId: "s",
      prompt: "",
      status: "complete",
      message: "",
      assistantText: "",
      thinkingText: "",
      tools,
      completed: true,
      succeeded: true,
    },
  }) as TranscriptRow;

describe("artifact classes", () => {
  it.each([
    ["reports/summary.md", "write_file", "artifact"],
    ["src/app.ts", "write_file", "related"],
    ["package.json", "write_file", "related"],
    ["docs/q3-proposal.txt", "write_file", "artifact"],
    ["out/chart.svg", "edit_file", "artifact"],
    ["src/chart.svg", "edit_file", "related"],
    ["notes/readme.md", "write_file", "related"],
    ["reports/summary.md", "read_file", "related"],
    ["reflection-lessons/x.md", "write_file", "memory"],
    ["anything.md", "reflection", "memory"],
    ["skills/my/tool.md", "write_file", "related"],
    [".eslintrc.json", "write_file", "related"],
    ["eslint.config.mjs", "write_file", "related"],
    ["app/ui.tsx", "write_file", "related"],
    [".\\plans\\launch.md", "write_file", "artifact"],
  ])("%s with %s is %s", (path, name, category) => {
    expect(artifactCategory(path, name)).toBe(category);
  });

  it.each([
    ["a.TS", "code"],
    ["b.mdx", "document"],
    ["c.bin", "file"],
    ["Makefile", "file"],
  ])("kind of %s", (path, kind) => {
    expect(fileKind(path)).toBe(kind);
  });
});

describe("collecting artifacts", () => {
  it("lists a written report as created, a written source file as related changed, and never package.json", () => {
    const entries = collectArtifacts([
      row([
        tool("write_file", { path: "reports/summary.md" }),
        tool("write_file", { path: "src/app.ts" }),
        tool("write_file", { path: "package.json" }),
      ]),
    ]);
    expect(entries.map((e) => [e.id, e.category, e.summary, e.changed])).toEqual([
      ["reports/summary.md", "artifact", "Created artifact with write_file", true],
      ["src/app.ts", "related", "Related file from write_file", true],
    ]);
  });

  it("keeps an artifact over a later read of the same path and marks live tools in progress", () => {
    const entries = collectArtifacts(
      [row([tool("edit_file", { file_path: "./plans/a.md" })]), row([tool("read_file", { path: "plans/a.md" })])],
      [tool("write_file", { path: "out/report.html" }, { status: "running" })],
    );
    expect(entries.map((e) => [e.id, e.summary, e.live])).toEqual([
      ["out/report.html", "Created artifact with write_file • in progress", true],
      ["plans/a.md", "Updated artifact with edit_file", false],
    ]);
  });

  it("reads an edit row's file as a related edited file, and keeps an edited artifact an artifact", () => {
    const edit = (path: string): TranscriptRow => ({
      id: `e:${path}`,
      role: "edit",
      sender: "Agent",
      text: "Applied 1/1 edit(s)",
      time: "10:01",
      edit: { sessionId: "s", toolCallId: `edit-${path}`, path, diff: "" },
    });
    const entries = collectArtifacts([
      row([tool("edit", { path: "src/app.ts" }), tool("edit", { path: "notes/plan.md" })]),
      edit("src/app.ts"),
      edit("notes/plan.md"),
    ]);
    expect(entries.map((e) => [e.id, e.category, e.summary, e.changed])).toEqual([
      ["notes/plan.md", "artifact", "Updated artifact with edit", true],
      ["src/app.ts", "related", "Related edited file", true],
    ]);
  });

  it("counts the changed files of a finished turn with their diff lines", () => {
    const files = changedFiles({
      status: "complete",
      tools: [
        tool("apply_patch", { path: "src/a.ts" }, { resultText: "--- a\n+++ b\n+x\n+y\n-z" }),
        tool("delete_file", { path: "old.txt" }),
        tool("write_file", { path: "tsconfig.json" }),
        tool("write_file", { path: "broken.md" }, { isError: true }),
      ],
    });
    expect(files.map((f) => [f.path, f.status, f.added, f.removed])).toEqual([
      ["src/a.ts", "modified", 2, 1],
      ["old.txt", "deleted", 0, 0],
    ]);
  });
});

describe("previews", () => {
  it.each([
    ["a.html", "page"],
    ["a.SVG", "svg"],
    ["a.mdx", "markdown"],
    ["a.mermaid", "diagram"],
    ["a.json", "json"],
    ["a.tsv", "table"],
    ["a.avif", "image"],
    ["a.rs", "source"],
  ])("kind of %s", (path, kind) => {
    expect(previewKind(path)).toBe(kind);
  });

  it.each([
    ["a.tsx", "typescript"],
    ["a.zsh", "bash"],
    ["a.yml", "yaml"],
    ["a.go", "go"],
    ["README", "text"],
  ])("language of %s", (path, lang) => {
    expect(sourceLanguage(path)).toBe(lang);
  });

  it("pretty-prints JSON and leaves broken JSON as it is", () => {
    expect(prettyJson('{"a":[1]}')).toBe('{\n  "a": [\n    1\n  ]\n}');
    expect(prettyJson('{"a":')).toBe('{"a":');
  });

  it("reads a CSV with quoted fields and names empty header cells", () => {
    expect(tablePreview('name,,"say ""hi"""\r\n"a,b",2,3\n', "t.csv")).toEqual({
      header: ["name", "Column 2", 'say "hi"'],
      rows: [["a,b", "2", "3"]],
    });
    expect(tablePreview("", "t.csv")).toBeNull();
    expect(tablePreview("a\tb\n1\t2", "t.tsv")?.rows).toEqual([["1", "2"]]);
  });

  it.each([
    [undefined, "File"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "2 KB"],
    [5 * 1024 * 1024 + 100000, "5.1 MB"],
  ])("size %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("hints the last two parent folders and recognises a missing file", () => {
    expect(pathHint("a/b/c/d.txt")).toBe("…/b/c");
    expect(pathHint("b/d.txt")).toBe("b");
    expect(isMissingFileError("No such file or directory (os error 2)")).toBe(true);
    expect(isMissingFileError("Permission denied")).toBe(false);
  });
});
