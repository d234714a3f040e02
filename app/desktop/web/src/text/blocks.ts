// The block structure of a message text: code, tables, headings, quotes, lists and paragraphs.

export type CheckState = "checked" | "unchecked" | "none";

export interface ListItem {
  text: string;
  checked: CheckState;
  children: ListBlock[];
}

export interface ListBlock {
  kind: "list";
  ordered: boolean;
  items: ListItem[];
}

export type Block =
  | { kind: "code"; language: string; code: string }
  | { kind: "table"; headers: string[]; rows: string[][] }
  | { kind: "heading"; level: 1 | 2 | 3; text: string }
  | { kind: "blockquote"; text: string }
  | ListBlock
  | { kind: "paragraph"; text: string };

const FENCE = /^(`{3,})\s*([^\s`]*)\s*$/;
const HEADING = /^(#{1,3}) (.*)$/;
const LIST_ITEM = /^([ \t]*)([-*+]|\d+\.)[ \t]+(.*)$/;
const SEPARATOR_CELL = /^:?-{3,}:?$/;

function splitRow(line: string): string[] {
  let text = line.trim();
  if (text.startsWith("|")) text = text.slice(1);
  if (text.endsWith("|")) text = text.slice(0, -1);
  return text.split("|").map((cell) => cell.trim());
}

function isTableStart(lines: string[], index: number): boolean {
  const next = lines[index + 1];
  if (!lines[index].includes("|") || next === undefined || !next.includes("|")) return false;
  const cells = splitRow(next);
  return cells.length > 0 && cells.every((cell) => SEPARATOR_CELL.test(cell));
}

function indentWidth(text: string): number {
  let width = 0;
  for (const char of text) width += char === "\t" ? 4 : 1;
  return width;
}

function startsBlock(lines: string[], index: number): boolean {
  const line = lines[index];
  return (
    FENCE.test(line) || HEADING.test(line) || line.startsWith(">") || LIST_ITEM.test(line) || isTableStart(lines, index)
  );
}

function checkbox(text: string): { text: string; checked: CheckState } {
  const match = /^\[([ xX])\] (.*)$/.exec(text);
  if (!match) return { text, checked: "none" };
  return { text: match[2], checked: match[1] === " " ? "unchecked" : "checked" };
}

function parseList(lines: string[], start: number): { block: ListBlock; next: number } {
  const first = LIST_ITEM.exec(lines[start])!;
  const topOrdered = /\d/.test(first[2]);
  const root: ListBlock = { kind: "list", ordered: topOrdered, items: [] };
  // Each open level: its indentation and the list that takes items of that indentation.
  const stack: Array<{ indent: number; list: ListBlock }> = [{ indent: indentWidth(first[1]), list: root }];
  let index = start;
  for (; index < lines.length; index += 1) {
    const match = LIST_ITEM.exec(lines[index]);
    if (!match) break;
    const indent = indentWidth(match[1]);
    const ordered = /\d/.test(match[2]);
    while (stack.length > 1 && indent < stack[stack.length - 1].indent) stack.pop();
    let level = stack[stack.length - 1];
    if (stack.length === 1 && indent <= level.indent && ordered !== topOrdered) break;
    if (indent > level.indent) {
      const parent = level.list.items[level.list.items.length - 1];
      if (parent) {
        const nested: ListBlock = { kind: "list", ordered, items: [] };
        parent.children.push(nested);
        level = { indent, list: nested };
        stack.push(level);
      }
    }
    const { text, checked } = checkbox(match[3]);
    level.list.items.push({ text, checked, children: [] });
  }
  return { block: root, next: index };
}

/** Splits a text into blocks; `keepLineBreaks` keeps the lines of a paragraph apart (message texts). */
export function parseBlocks(source: string, keepLineBreaks = false): Block[] {
  const lines = source.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let index = 0;
  while (index < lines.length) {
    const line = lines[index];
    if (!line.trim()) {
      index += 1;
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const width = fence[1].length;
      const body: string[] = [];
      index += 1;
      while (index < lines.length) {
        const close = /^(`{3,})\s*$/.exec(lines[index]);
        if (close && close[1].length >= width) break;
        body.push(lines[index]);
        index += 1;
      }
      index += 1;
      blocks.push({ kind: "code", language: fence[2], code: body.join("\n") });
      continue;
    }
    if (isTableStart(lines, index)) {
      const headers = splitRow(line);
      const rows: string[][] = [];
      index += 2;
      while (index < lines.length && lines[index].trim() && lines[index].includes("|")) {
        rows.push(splitRow(lines[index]));
        index += 1;
      }
      blocks.push({ kind: "table", headers, rows });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ kind: "heading", level: heading[1].length as 1 | 2 | 3, text: heading[2].trim() });
      index += 1;
      continue;
    }
    if (line.startsWith(">")) {
      const quoted: string[] = [];
      while (index < lines.length && lines[index].startsWith(">")) {
        quoted.push(lines[index].replace(/^> ?/, ""));
        index += 1;
      }
      blocks.push({ kind: "blockquote", text: quoted.join("\n") });
      continue;
    }
    if (LIST_ITEM.test(line)) {
      const { block, next } = parseList(lines, index);
      blocks.push(block);
      index = next;
      continue;
    }
    const paragraph: string[] = [line];
    index += 1;
    while (index < lines.length && lines[index].trim() && !startsBlock(lines, index)) {
      paragraph.push(lines[index]);
      index += 1;
    }
    blocks.push({
      kind: "paragraph",
      text: keepLineBreaks ? paragraph.join("\n") : paragraph.map((part) => part.trim()).join(" "),
    });
  }
  return blocks;
}

const RESULT_HEADERS = ["step", "action", "expected result", "actual result", "status"];

/** A table with the five result headers is drawn as a list of result steps. */
export function isResultStepsTable(headers: string[]): boolean {
  const lower = headers.map((header) => header.trim().toLowerCase());
  return RESULT_HEADERS.every((header) => lower.includes(header));
}

export type StepTone = "success" | "danger" | "neutral";

export function resultStatusTone(status: string): StepTone {
  const word = status.trim().toLowerCase();
  if (["pass", "passed", "success", "succeeded", "complete", "completed", "resolved"].includes(word)) return "success";
  if (["fail", "failed", "error", "blocked"].includes(word)) return "danger";
  return "neutral";
}

export interface ResultStep {
  title: string;
  status: string;
  tone: StepTone;
  action: string;
  expected: string;
  actual: string;
}

export function resultSteps(headers: string[], rows: string[][]): ResultStep[] {
  const lower = headers.map((header) => header.trim().toLowerCase());
  const cell = (row: string[], name: string) => row[lower.indexOf(name)] ?? "";
  return rows.map((row) => {
    const step = cell(row, "step").trim();
    const status = cell(row, "status");
    return {
      title: step.toLowerCase().startsWith("step") ? step : `Step ${step}`,
      status,
      tone: resultStatusTone(status),
      action: cell(row, "action"),
      expected: cell(row, "expected result"),
      actual: cell(row, "actual result"),
    };
  });
}
