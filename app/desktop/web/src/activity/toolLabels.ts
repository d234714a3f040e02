// Plain-word names for an agent's tool calls: layers, short and active labels, running lines.
import type { ToolEntry } from "../transcript/types";

export type ToolLayer = "Observation" | "Planning" | "Operator" | "Execution" | "Reflection";

export function toolStatusWord(tool: ToolEntry): string {
  if (tool.isError) return "error";
  return (tool.status || "pending").trim().toLowerCase() || "pending";
}

export function isToolFailed(tool: ToolEntry): boolean {
  const word = toolStatusWord(tool);
  return Boolean(tool.isError) || word === "error" || word.includes("failed");
}

export function isToolDone(tool: ToolEntry): boolean {
  return !isToolFailed(tool) && ["done", "complete", "completed"].includes(toolStatusWord(tool));
}

export function isToolRunning(tool: ToolEntry): boolean {
  return !isToolFailed(tool) && !isToolDone(tool);
}

export function toolArgumentObject(tool: ToolEntry): Record<string, unknown> | null {
  try {
    const parsed: unknown = JSON.parse(tool.arguments || "");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export const ARGUMENT_KEYS = {
  command: ["command", "cmd", "script", "input"],
  path: ["path", "file", "file_path", "target_file", "relative_path"],
  query: ["query", "pattern", "regex", "term", "search", "input"],
  address: ["url", "uri", "href", "link"],
} as const;

export function toolArgument(tool: ToolEntry, kind: keyof typeof ARGUMENT_KEYS): string | null {
  const object = toolArgumentObject(tool);
  if (!object) return null;
  for (const key of ARGUMENT_KEYS[kind]) {
    const value = object[key];
    if (typeof value === "string" && value.trim()) return value.trim();
  }
  return null;
}

export function clipText(text: string): string {
  const collapsed = text.replace(/\s+/g, " ").trim();
  if (collapsed.length <= 96) return collapsed;
  return `${collapsed.slice(0, 95).trimEnd()}…`;
}

const CLIPBOARD_IMAGE = /^pi-clipboard-[A-Za-z0-9_-]+\.(?:png|jpe?g|gif|webp|avif|heic|heif)$/i;

export function isAttachedImagePath(path: string): boolean {
  const segments = path.trim().split(/[/\\]/);
  return CLIPBOARD_IMAGE.test(segments[segments.length - 1] ?? "");
}

export function pathLabel(path: string): string {
  return isAttachedImagePath(path) ? "attached image" : clipText(path);
}

function normaliseLayerWord(text: string): string {
  return text
    .trim()
    .replace(/([a-z0-9])([A-Z])/g, "$1_$2")
    .replace(/[\s-]+/g, "_")
    .toLowerCase();
}

const LAYERS: Record<string, ToolLayer> = {
  observation: "Observation",
  planning: "Planning",
  operator: "Operator",
  execution: "Execution",
  reflection: "Reflection",
};

const SHELL_WORDS = ["bash", "shell", "command", "terminal"];

function hasAny(name: string, words: readonly string[]): boolean {
  return words.some((word) => name.includes(word));
}

export function toolLayer(tool: ToolEntry): ToolLayer {
  const named = LAYERS[normaliseLayerWord(tool.toolLayer ?? "")];
  if (named) return named;
  const name = tool.name.trim().toLowerCase();
  if (name === "reflection") return "Reflection";
  if (name === "update_plan") return "Planning";
  if (name === "task_operator" || name === "reach_out") return "Operator";
  if (hasAny(name, [...SHELL_WORDS, "edit", "write", "patch"])) return "Execution";
  return "Observation";
}

const COMMAND_RULES: Array<[RegExp, string]> = [
  [/\b(?:df|du)\b/, "Check disk usage"],
  [/^pwd(?: |$)/, "Check working directory"],
  [/\b(?:rg|grep|ag)\b/, "Search code"],
  [/\b(?:find|fd)\b/, "Find files"],
  [/\b(?:ls|tree)\b/, "List files"],
  [/\b(?:cat|sed|head|tail|less)\b/, "Inspect file"],
  [/\bgit (?:status|diff|log|show)\b/, "Inspect repository"],
  [/\bgit (?:fetch|pull)\b/, "Update repository"],
  [/\b(?:test|vitest|jest|tsx --test|cargo test|go test|pytest)\b/, "Run tests"],
  [/\b(?:lint|eslint|biome|ruff|clippy)\b/, "Run lint"],
  [/\b(?:typecheck|tsc|mypy)\b/, "Run typecheck"],
  [/\b(?:build|vite build|next build|cargo build)\b/, "Build project"],
];

/** What a shell command does, in two or three words. */
export function commandKind(command: string): string {
  const text = command
    .trim()
    .replace(/^(?:pnpm|npm|yarn|bun)\s+(?:--dir\s+\S+\s+)?/i, "")
    .replace(/\s+/g, " ")
    .toLowerCase();
  for (const [test, label] of COMMAND_RULES) if (test.test(text)) return label;
  return "Run script";
}

const FIXED_SHORT: Record<string, string> = {
  reach_out: "Contact participant",
  update_plan: "Update plan",
  task_operator: "Coordinate task",
  reflection: "Save lesson",
};

const FIXED_ACTIVE: Record<string, string> = {
  reach_out: "Contacting participant",
  update_plan: "Updating plan",
  task_operator: "Coordinating task",
  reflection: "Saving lesson",
};

export function shortToolLabel(tool: ToolEntry): string {
  const name = tool.name.trim().toLowerCase();
  if (FIXED_SHORT[name]) return FIXED_SHORT[name];
  if (hasAny(name, SHELL_WORDS)) {
    const command = toolArgument(tool, "command");
    return command ? commandKind(command) : "Run script";
  }
  if (hasAny(name, ["search", "grep"])) return "Search code";
  if (hasAny(name, ["read", "view", "cat"])) return toolArgument(tool, "path") ? "Read file" : "Read context";
  if (hasAny(name, ["list", "glob", "find", "dir"])) return "Find files";
  if (hasAny(name, ["edit", "write", "patch"])) return toolArgument(tool, "path") ? "Edit file" : "Edit files";
  if (hasAny(name, ["web_fetch", "browser_fetch"])) return "Fetch web page";
  if (name.includes("image")) return "Inspect image";
  return tool.name;
}

export function activeToolLabel(tool: ToolEntry): string {
  const name = tool.name.trim().toLowerCase();
  if (FIXED_ACTIVE[name]) return FIXED_ACTIVE[name];
  const path = toolArgument(tool, "path");
  if (hasAny(name, SHELL_WORDS)) {
    const command = toolArgument(tool, "command");
    return command ? `Running command: ${clipText(command)}` : "Running command";
  }
  if (hasAny(name, ["search", "grep"])) {
    const query = toolArgument(tool, "query");
    return query ? `Searching: ${clipText(query)}` : "Searching";
  }
  if (hasAny(name, ["read", "view", "cat"])) {
    if (!path) return "Reading";
    return isAttachedImagePath(path) ? "Reading attached image" : `Reading file: ${pathLabel(path)}`;
  }
  if (hasAny(name, ["edit", "write", "patch"])) return path ? `Editing file: ${pathLabel(path)}` : "Editing";
  if (hasAny(name, ["web_fetch", "browser_fetch"])) {
    const address = toolArgument(tool, "address");
    return address ? `Fetching URL: ${clipText(address)}` : "Fetching";
  }
  if (hasAny(name, ["list", "glob", "find", "dir"]))
    return path ? `Finding files: ${pathLabel(path)}` : "Finding files";
  if (name.includes("image")) {
    if (!path) return "Inspecting image";
    return isAttachedImagePath(path) ? "Inspecting attached image" : `Inspecting image: ${pathLabel(path)}`;
  }
  return `Using ${toolLayer(tool).toLowerCase()} tool`;
}

/** "12s" under a minute, else "1m 05s". */
export function runningTimeLabel(elapsedMs: number): string {
  const seconds = Math.max(0, Math.floor(elapsedMs / 1000));
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}m ${String(seconds % 60).padStart(2, "0")}s`;
}

function lowerFirst(text: string): string {
  return text ? text[0].toLowerCase() + text.slice(1) : text;
}

export function runningToolLine(tool: ToolEntry, elapsedMs?: number | null): string {
  const time = typeof elapsedMs === "number" ? ` · ${runningTimeLabel(elapsedMs)}` : "";
  return `${toolLayer(tool)}: ${lowerFirst(activeToolLabel(tool))}${time}`;
}

/** Counts how long the current running tool has run, from the moment it was first seen running. */
export class RunningToolClock {
  private toolId: string | null = null;
  private sinceMs = 0;

  elapsed(runningToolId: string | null, nowMs: number): number | null {
    if (!runningToolId) {
      this.toolId = null;
      return null;
    }
    if (runningToolId !== this.toolId) {
      this.toolId = runningToolId;
      this.sinceMs = nowMs;
    }
    return nowMs - this.sinceMs;
  }
}
