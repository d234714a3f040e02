import { describe, expect, it } from "vitest";
import {
  activeToolLabel,
  commandKind,
  runningTimeLabel,
  runningToolLine,
  shortToolLabel,
  toolLayer,
} from "../../src/activity/toolLabels";
import { layerGroups, thinkingLine, thinkingTopic, timelineSummary, toolRowView } from "../../src/activity/timeline";
import type { ToolEntry, TurnView } from "../../src/transcript/types";

function tool(name: string, args: Record<string, unknown> | string = {}, extra: Partial<ToolEntry> = {}): ToolEntry {
  return {
    id: extra.id ?? name,
    name,
    status: extra.status ?? "done",
    arguments: typeof args === "string" ? args : JSON.stringify(args),
    ...extra,
  };
}

function turn(extra: Partial<TurnView> = {}): TurnView {
  return {
    id: "t1",
    sessionId: "s1",
    prompt: "",
    status: "running",
    message: "",
    assistantText: "",
    thinkingText: "",
    tools: [],
    completed: false,
    succeeded: false,
    ...extra,
  };
}

describe("command kinds", () => {
  it.each([
    ["pnpm --dir app test", "Run tests"],
    ["git log --grep fix", "Search code"],
    ["cargo build --release", "Build project"],
    ["df -h", "Check disk usage"],
    ["pwd", "Check working directory"],
    ["find . -name x", "Find files"],
    ["ls -la", "List files"],
    ["cat README.md", "Inspect file"],
    ["git status", "Inspect repository"],
    ["git pull --rebase", "Update repository"],
    ["npm run lint", "Run lint"],
    ["npx tsc --noEmit", "Run typecheck"],
    ["npm run build", "Build project"],
    ["python3 script.py", "Run script"],
    ["echo dust", "Run script"],
  ])("%s → %s", (command, label) => {
    expect(commandKind(command)).toBe(label);
  });
});

describe("tool labels", () => {
  it.each([
    // name, args, short, active
    ["write_file", { path: "src/a.ts" }, "Edit file", "Editing file: src/a.ts"],
    ["apply_patch", {}, "Edit files", "Editing"],
    ["list_dir", {}, "Find files", "Finding files"],
    ["view_dir", {}, "Read context", "Reading"],
    ["read_file", { path: "/tmp/pi-clipboard-abc_12.PNG" }, "Read file", "Reading attached image"],
    ["read_file", { file_path: "src/main.cpp" }, "Read file", "Reading file: src/main.cpp"],
    ["bash", { command: "pnpm test" }, "Run tests", "Running command: pnpm test"],
    ["bash", {}, "Run script", "Running command"],
    ["grep_search", { pattern: "foo" }, "Search code", "Searching: foo"],
    ["web_fetch", { url: "https://example.com" }, "Fetch web page", "Fetching URL: https://example.com"],
    ["inspect_image", { path: "a.png" }, "Inspect image", "Inspecting image: a.png"],
    ["reach_out", {}, "Contact participant", "Contacting participant"],
    ["update_plan", {}, "Update plan", "Updating plan"],
    ["task_operator", {}, "Coordinate task", "Coordinating task"],
    ["reflection", {}, "Save lesson", "Saving lesson"],
    ["calendar_lookup", {}, "calendar_lookup", "Using observation tool"],
  ])("%s %j", (name, args, short, active) => {
    const entry = tool(name, args);
    expect(shortToolLabel(entry)).toBe(short);
    expect(activeToolLabel(entry)).toBe(active);
  });

  it("clips long commands to 96 characters", () => {
    const label = activeToolLabel(tool("bash", { command: `echo ${"x".repeat(200)}` }));
    expect(label).toBe(`Running command: echo ${"x".repeat(90)}…`);
  });

  it.each([
    [{ name: "custom", toolLayer: "planning" }, "Planning"],
    [{ name: "custom", toolLayer: "Reflection" }, "Reflection"],
    [{ name: "custom", toolLayer: "weird" }, "Observation"],
    [{ name: "run_terminal" }, "Execution"],
    [{ name: "reach_out" }, "Operator"],
    [{ name: "update_plan" }, "Planning"],
  ])("layer of %j is %s", (extra, layer) => {
    expect(toolLayer(tool(extra.name, {}, extra))).toBe(layer);
  });

  it("running lines and times", () => {
    expect(runningTimeLabel(12_900)).toBe("12s");
    expect(runningTimeLabel(65_000)).toBe("1m 05s");
    expect(runningToolLine(tool("write_file", { path: "a.ts" }, { status: "running" }), 3_000)).toBe(
      "Execution: editing file: a.ts · 3s",
    );
  });
});

describe("thinking line and topic", () => {
  it.each([
    ["- **The user wants me to** fix the build.", "The user wants me to fix the build", "fix the build"],
    ["\n\n  I need to check `config.ts`。", "I need to check config.ts", "check config.ts"],
    ["We should to go", "We should to go", "go"],
    ["", "Thinking through the request", ""],
    [`${"a".repeat(120)}`, `${"a".repeat(93)}…`, `${"a".repeat(93)}…`],
  ])("%j", (text, line, topic) => {
    expect(thinkingLine(text)).toBe(line);
    expect(thinkingTopic(text)).toBe(topic);
  });
});

describe("timeline summary", () => {
  it.each([
    [turn({ startedAtMs: 0, completedAtMs: 3_725_000, completed: true }), "Worked for 1h 2m 5s"],
    [turn({ tools: [tool("bash", { command: "ls" }, { status: "running" })] }), "Execution: running command: ls"],
    [turn({ thinkingText: "- **The user wants me to** fix the build." }), "Thinking about fix the build"],
    [turn({ thinkingText: "" }), "Thinking"],
    [turn({ completed: true, thinkingText: "I will to plan the trip." }), "plan the trip"],
    [turn({ completed: true, tools: [tool("a"), tool("b")] }), "Used 2 tools · completed"],
    [turn({ completed: true, tools: [tool("a")] }), "Used 1 tool · completed"],
    [turn({ completed: true }), "Assistant activity"],
    [turn({ status: "queued" }), "Thinking and tool use · running…"],
  ])("%#: %s", (view, summary) => {
    expect(timelineSummary(view)).toBe(summary);
  });
});

describe("layer groups and tool rows", () => {
  it("shows three distinct labels and counts the rest", () => {
    const groups = layerGroups([
      tool("read_file", { path: "a" }),
      tool("grep"),
      tool("list_dir"),
      tool("web_fetch"),
      tool("read_file", { path: "b" }, { id: "r2", status: "failed" }),
      tool("bash", { command: "ls" }),
    ]);
    expect(groups.map((group) => group.title)).toEqual(["Observation × 5", "Execution × 1"]);
    expect(groups[0].labels).toBe("Read file · Search code · Find files · 1 more");
    expect(groups[0].failed).toBe(true);
    expect(groups[1].failed).toBe(false);
  });

  it("hides an attached image path in the arguments", () => {
    const view = toolRowView(tool("read_file", { path: "pi-clipboard-xyz.png", limit: 3 }));
    expect(view.blocks[0]).toMatchObject({ title: "Arguments", wrapped: true });
    expect(view.blocks[0].text).toBe('{\n  "path": "[attached image]",\n  "limit": 3\n}');
  });

  it("names a failed tool with its detail and starts column output unwrapped", () => {
    const view = toolRowView(
      tool("bash", { command: "ls -l" }, { status: "failed", detail: "exit 2", resultText: "a  b\nc  d\ne  f" }),
    );
    expect(view.ariaLabel).toBe("List files, error, exit 2");
    expect(view.blocks[1]).toMatchObject({ title: "Result", wrapped: false, columns: true });
  });

  it("names the reach_out blocks after the participant", () => {
    const view = toolRowView(tool("reach_out", { to: "x" }, { resultText: "ok" }));
    expect(view.blocks.map((block) => block.title)).toEqual(["Request", "Participant response"]);
  });
});
