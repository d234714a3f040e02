// Artifacts of a conversation: the files the agent's tools touched, their
// class (deliverable, related file, memory), kinds, previews and sizes.
import type { ToolEntry, TranscriptRow } from "../transcript/types";
import { parseDiff } from "../text/diff";

export type FileKind = "code" | "document" | "file";
export type ArtifactCategory = "artifact" | "related" | "memory";

export interface ArtifactEntry {
  id: string;
  path: string;
  name: string;
  kind: FileKind;
  category: ArtifactCategory;
  summary: string;
  timeLabel: string;
  live: boolean;
  pinned: boolean;
  changed: boolean;
  order: number;
}

const CODE = new Set(
  "c cc cpp cs css go h hpp html java js json jsx kt mjs php py rb rs scss sh sql swift toml ts tsx vue xml yaml yml".split(
    " ",
  ),
);
const DOCUMENT = new Set("adoc csv ipynb markdown md mdx pdf rst rtf txt".split(" "));

export function normalizePath(path: string): string {
  return path.replace(/\\/g, "/").replace(/^\.\//, "");
}

export function extensionOf(path: string): string {
  const name = normalizePath(path).split("/").pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function fileKind(path: string): FileKind {
  const ext = extensionOf(path);
  if (CODE.has(ext)) return "code";
  if (DOCUMENT.has(ext)) return "document";
  return "file";
}

const CONFIG_NAMES = new Set([
  "package.json",
  "package-lock.json",
  "pnpm-lock.yaml",
  "yarn.lock",
  "bun.lockb",
  "cargo.toml",
  "cargo.lock",
  "tsconfig.json",
  "vite.config.ts",
  "vite.config.js",
  ".gitignore",
]);
const CONFIG_PATTERN = /^[^/]+\.config\.(js|ts|cjs|mjs|cts|mts)$/;
const RC_PATTERN = /^\.?[a-z0-9_-]+rc(\.[a-z0-9]+)?$/;
const SOURCE_DIRS = new Set(["src", "test", "tests", "__tests__"]);
const CODE_PARENTS = new Set([
  "agent",
  "app",
  "components",
  "crates",
  "features",
  "lib",
  "pages",
  "packages",
  "scripts",
]);
const DELIVERABLE_DIRS = /^(artifacts?|deliverables?|plans?|reports?|outputs?|prototypes?|dashboards?)$/;
const DELIVERABLE_WORDS = [
  "artifact",
  "plan",
  "report",
  "summary",
  "brief",
  "spec",
  "proposal",
  "dashboard",
  "prototype",
  "visualization",
  "contract",
  "agreement",
  "clause",
  "notice",
];

function parts(path: string): { dirs: string[]; name: string } {
  const segs = normalizePath(path).toLowerCase().split("/").filter(Boolean);
  return { dirs: segs.slice(0, -1), name: segs[segs.length - 1] ?? "" };
}

export function isSkillPath(path: string): boolean {
  const { dirs, name } = parts(path);
  return dirs.includes("skills") || name === "skill.md";
}

export function isConfigPath(path: string): boolean {
  const { name } = parts(path);
  return CONFIG_NAMES.has(name) || CONFIG_PATTERN.test(name) || RC_PATTERN.test(name);
}

export function isMemoryPath(path: string, tool?: string): boolean {
  return (
    (tool ?? "").toLowerCase() === "reflection" ||
    `/${normalizePath(path).toLowerCase()}`.includes("/reflection-lessons/")
  );
}

function deliverable(dirs: string[], name: string, ext: string): boolean {
  if (dirs.some((d) => DELIVERABLE_DIRS.test(d))) return true;
  if (DELIVERABLE_WORDS.some((w) => name.includes(w))) return true;
  return ["html", "pdf", "svg", "ipynb"].includes(ext) && !dirs.includes("src");
}

const writes = (tool: string) => /write|edit|patch/.test(tool.toLowerCase());
export const isWriteLike = (tool: string) => /write|edit|patch|create|delete|remove|unlink/.test(tool.toLowerCase());

export function artifactCategory(path: string, tool: string, isArtifactPath = false): ArtifactCategory {
  if (isMemoryPath(path, tool)) return "memory";
  const { dirs, name } = parts(path);
  const ext = name.lastIndexOf(".") > 0 ? name.slice(name.lastIndexOf(".") + 1) : "";
  const skill = dirs.includes("skills") || name === "skill.md";
  const config = CONFIG_NAMES.has(name) || CONFIG_PATTERN.test(name) || RC_PATTERN.test(name);
  const source = dirs.some((d) => SOURCE_DIRS.has(d)) || (CODE.has(ext) && dirs.some((d) => CODE_PARENTS.has(d)));
  if (skill || config || source) return "related";
  if (isArtifactPath || (writes(tool) && deliverable(dirs, name, ext))) return "artifact";
  return "related";
}

const PATH_KEYS = ["path", "file_path", "filepath", "file", "target_file"];

// Same for every window: a memo of each tool record, which is never changed.
const pathsOfTool = new WeakMap<object, ReadonlyArray<{ path: string; artifact: boolean }>>();

export function toolPaths(
  tool: Pick<ToolEntry, "name" | "arguments" | "artifactPath">,
): ReadonlyArray<{ path: string; artifact: boolean }> {
  let known = pathsOfTool.get(tool);
  if (!known) {
    known = pathsNamedBy(tool);
    pathsOfTool.set(tool, known);
  }
  return known;
}

// What a tool naming no path gives (shared; never changed).
const NO_PATHS: ReadonlyArray<{ path: string; artifact: boolean }> = Object.freeze([]);

/** The paths a tool call names, read afresh (for callers that keep what they read per turn). */
export function pathsNamedBy(
  tool: Pick<ToolEntry, "name" | "arguments" | "artifactPath">,
): ReadonlyArray<{ path: string; artifact: boolean }> {
  const named = /read|open|view|file|write|edit|patch/.test(tool.name.toLowerCase());
  if (!named && !tool.artifactPath?.trim()) return NO_PATHS;
  const out: Array<{ path: string; artifact: boolean }> = [];
  if (named) {
    const seen = new Set<string>();
    let args: Record<string, unknown> = {};
    try {
      const parsed = JSON.parse(tool.arguments || "{}");
      if (parsed && typeof parsed === "object") args = parsed;
    } catch {
      // unreadable arguments name no path
    }
    for (const key of PATH_KEYS) {
      const v = args[key];
      const path = typeof v === "string" ? v.trim() : "";
      if (path && !seen.has(normalizePath(path))) {
        seen.add(normalizePath(path));
        out.push({ path, artifact: false });
      }
    }
  }
  if (tool.artifactPath?.trim()) {
    const p = normalizePath(tool.artifactPath.trim());
    const known = out.find((o) => normalizePath(o.path) === p);
    if (known) known.artifact = true;
    else out.push({ path: tool.artifactPath.trim(), artifact: true });
  }
  return out;
}

const RUNNING = new Set(["running", "pending", "started", "streaming", "in_progress"]);
const toolRunning = (t: ToolEntry) => RUNNING.has(t.status);
const toolDone = (t: ToolEntry) => ["done", "complete", "completed"].includes(t.status) && !t.isError;

function summaryFor(category: ArtifactCategory, tool: string, live: boolean): string {
  const base =
    category === "memory"
      ? "Scoped reflection memory"
      : category === "related"
        ? `Related file from ${tool}`
        : /edit|patch/.test(tool.toLowerCase())
          ? `Updated artifact with ${tool}`
          : `Created artifact with ${tool}`;
  return live ? `${base} • in progress` : base;
}

// Collects the artifact entries over the rows (and a live turn) in order.
export function collectArtifacts(
  rows: readonly TranscriptRow[],
  liveTools: readonly ToolEntry[] = [],
  pinned: ArtifactEntry[] = [],
): ArtifactEntry[] {
  const byId = new Map<string, ArtifactEntry>();
  const changed = new Set<string>();
  // An edit row's file (a change an edit call of the own agent made) is a related, changed file of its own.
  const consider = (tool: ToolEntry, order: number, time: string, editRow = false) => {
    const live = toolRunning(tool);
    for (const { path, artifact } of editRow ? [{ path: tool.artifactPath ?? "", artifact: false }] : toolPaths(tool)) {
      const id = normalizePath(path);
      const category = editRow ? "related" : artifactCategory(path, tool.name, artifact);
      const entry: ArtifactEntry = {
        id,
        path,
        name: id.split("/").pop() ?? id,
        kind: fileKind(path),
        category,
        summary: editRow ? "Related edited file" : summaryFor(category, tool.name, live),
        timeLabel: time,
        live,
        pinned: false,
        changed: false,
        order,
      };
      if (
        !live &&
        isWriteLike(tool.name) &&
        !tool.isError &&
        category !== "memory" &&
        !isSkillPath(path) &&
        !isConfigPath(path)
      )
        changed.add(id);
      const earlier = byId.get(id);
      if (
        earlier &&
        ((earlier.pinned && earlier.order > order) || (earlier.category === "artifact" && category !== "artifact"))
      )
        continue;
      byId.set(id, entry);
    }
  };
  rows.forEach((row, r) => {
    (row.turn?.tools ?? []).forEach((t, i) => consider(t, r * 10 + i, row.time));
    if (row.edit?.path.trim())
      consider(
        {
          id: row.edit.toolCallId,
          name: "edit",
          status: "done",
          arguments: "",
          artifactPath: row.edit.path.trim(),
          isError: false,
        },
        r * 10,
        row.time,
        true,
      );
  });
  liveTools.forEach((t, i) => consider(t, rows.length * 10 + i, "Live"));
  for (const p of pinned) byId.set(p.id, { ...p, pinned: true, timeLabel: "Pinned" });
  const rank: Record<string, number> = { artifact: 0, related: 1, memory: 2 };
  return [...byId.values()]
    .map((e) => ({ ...e, changed: changed.has(e.id) }))
    .filter((e) => e.pinned || e.category === "artifact" || e.changed)
    .sort((a, b) =>
      a.pinned !== b.pinned
        ? a.pinned
          ? -1
          : 1
        : (rank[a.category] ?? 3) - (rank[b.category] ?? 3) || b.order - a.order,
    );
}

export interface ChangedFile {
  path: string;
  status: "deleted" | "new" | "modified";
  artifactId: string;
  added: number;
  removed: number;
}

export function changedFiles(turn: { tools: readonly ToolEntry[]; status?: string }): ChangedFile[] {
  const out: ChangedFile[] = [];
  for (const tool of turn.tools) {
    if (!isWriteLike(tool.name) || tool.isError) continue;
    if (!(toolDone(tool) || (turn.status === "complete" && !toolRunning(tool)))) continue;
    const name = tool.name.toLowerCase();
    const status = /delete|remove|unlink/.test(name) ? "deleted" : /write|create/.test(name) ? "new" : "modified";
    let added = 0;
    let removed = 0;
    for (const line of `${tool.resultText ?? ""}\n${tool.liveOutput ?? ""}`.split("\n")) {
      if (line.startsWith("+") && !line.startsWith("+++")) added += 1;
      else if (line.startsWith("-") && !line.startsWith("---")) removed += 1;
    }
    for (const { path } of toolPaths(tool)) {
      if (isMemoryPath(path, tool.name) || isSkillPath(path) || isConfigPath(path)) continue;
      out.push({ path, status, artifactId: normalizePath(path), added, removed });
    }
  }
  return out;
}

export type PreviewKind = "page" | "svg" | "markdown" | "diagram" | "json" | "table" | "image" | "source";

export function previewKind(path: string): PreviewKind {
  const ext = extensionOf(path);
  if (ext === "html" || ext === "htm") return "page";
  if (ext === "svg") return "svg";
  if (ext === "md" || ext === "mdx") return "markdown";
  if (ext === "mmd" || ext === "mermaid") return "diagram";
  if (ext === "json") return "json";
  if (ext === "csv" || ext === "tsv") return "table";
  if (["png", "jpg", "jpeg", "gif", "webp", "avif"].includes(ext)) return "image";
  return "source";
}

const LANGUAGES: Record<string, string> = {
  js: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  jsx: "javascript",
  ts: "typescript",
  tsx: "typescript",
  py: "python",
  sh: "bash",
  zsh: "bash",
  bash: "bash",
  rs: "rust",
  css: "css",
  scss: "css",
  html: "html",
  htm: "html",
  svg: "html",
  yaml: "yaml",
  yml: "yaml",
  md: "markdown",
  mdx: "markdown",
  mmd: "mermaid",
  mermaid: "mermaid",
};

export function sourceLanguage(path: string): string {
  const ext = extensionOf(path);
  return LANGUAGES[ext] ?? (ext || "text");
}

export function prettyJson(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

export function parseDelimited(text: string, delimiter: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  for (let i = 0; i < text.length; i += 1) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') {
        field += '"';
        i += 1;
      } else if (ch === '"') quoted = false;
      else field += ch;
    } else if (ch === '"' && field === "") quoted = true;
    else if (ch === delimiter) {
      row.push(field);
      field = "";
    } else if (ch === "\n" || ch === "\r") {
      if (ch === "\r" && text[i + 1] === "\n") i += 1;
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
    } else field += ch;
  }
  if (field !== "" || row.length) {
    row.push(field);
    rows.push(row);
  }
  return rows.filter((r) => !(r.length === 1 && r[0] === ""));
}

export function tablePreview(text: string, path: string): { header: string[]; rows: string[][] } | null {
  const all = parseDelimited(text, extensionOf(path) === "tsv" ? "\t" : ",");
  if (all.length === 0) return null;
  const header = all[0].map((h, i) => (h.trim() ? h : `Column ${i + 1}`));
  return { header, rows: all.slice(1) };
}

export function formatSize(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "File";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function pathHint(path: string): string {
  const segs = normalizePath(path).split("/").filter(Boolean);
  const parents = segs.slice(0, -1);
  if (parents.length <= 2) return parents.join("/");
  return `…/${parents.slice(-2).join("/")}`;
}

export function isMissingFileError(message: string): boolean {
  const m = message.toLowerCase();
  return m.includes("not found") || m.includes("no such file") || m.includes("os error 2");
}

// The sandbox of agent-written pages: scripts may run, nothing else; never
// the page's own origin, so a preview reaches neither the parent nor a bridge.
export const PREVIEW_SANDBOX = "allow-scripts";

export interface SourceLine {
  number: number | null;
  text: string;
  added: boolean;
}

/** The lines an edit's diff leaves in its file (what it kept and what it added, not what it removed), with their numbers. */
export function sourceLines(diff: string): SourceLine[] {
  return parseDiff(diff)
    .filter((line) => line.kind === "add" || line.kind === "context")
    .map((line) => ({ number: line.newLine, text: line.text, added: line.kind === "add" }));
}
