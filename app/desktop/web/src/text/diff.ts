// Tool output: terminal colours removed, diffs recognised and numbered.

const ANSI = /(?:\u001b|\\u001b|\\x1b|\\033|\^\[)\[[0-9;?]*[A-Za-z]/g;

export function stripTerminalCodes(text: string): string {
  return text.replace(ANSI, "");
}

const HUNK = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/;
const APPLIED = /^Applied \d+\/\d+ edit\(s\)/;
const NUMBERED = /^\s*(\d+)\s*[:|]?\s?([+-]?)(.*)$/;
// The edit tool's form: the sign before the number, the number of the old file's line for a removal and of the new
// file's for the others.
const SIGNED = /^\s*([+-])\s*(\d+) ?(.*)$/;

function isDiffLine(line: string): boolean {
  return (
    HUNK.test(line) ||
    line.startsWith("diff --git ") ||
    line.startsWith("--- ") ||
    line.startsWith("+++ ") ||
    /^(?:\s*\d+\s*[:|]?\s?)?[+-]/.test(line)
  );
}

export function looksLikeDiff(text: string): boolean {
  const lines = stripTerminalCodes(text).split("\n");
  if (lines.some((line) => HUNK.test(line) || APPLIED.test(line))) return true;
  return lines.filter(isDiffLine).length >= 2;
}

export interface DiffLine {
  kind: "file" | "hunk" | "del" | "add" | "context";
  text: string;
  oldLine: number | null;
  newLine: number | null;
}

export function parseDiff(text: string): DiffLine[] {
  const out: DiffLine[] = [];
  let oldLine = 0;
  let newLine = 0;
  let inHunk = false;
  // Lines added less lines removed so far in the signed form: an unchanged line's old number lies that far back.
  let shift = 0;
  for (const line of stripTerminalCodes(text).split("\n")) {
    const hunk = HUNK.exec(line);
    if (hunk) {
      oldLine = Number(hunk[1]);
      newLine = Number(hunk[2]);
      inHunk = true;
      out.push({ kind: "hunk", text: line, oldLine: null, newLine: null });
      continue;
    }
    if (APPLIED.test(line) || line.startsWith("diff --git ") || line.startsWith("--- ") || line.startsWith("+++ ")) {
      out.push({ kind: "file", text: line, oldLine: null, newLine: null });
      continue;
    }
    if (!inHunk) {
      const signed = SIGNED.exec(line);
      if (signed) {
        const number = Number(signed[2]);
        const added = signed[1] === "+";
        shift += added ? 1 : -1;
        out.push({
          kind: added ? "add" : "del",
          text: signed[3],
          oldLine: added ? null : number,
          newLine: added ? number : null,
        });
        continue;
      }
      const numbered = NUMBERED.exec(line);
      if (numbered) {
        const number = Number(numbered[1]);
        const kind = numbered[2] === "+" ? "add" : numbered[2] === "-" ? "del" : "context";
        out.push({
          kind,
          text: numbered[3],
          oldLine: kind === "add" ? null : kind === "context" ? number - shift : number,
          newLine: kind === "del" ? null : number,
        });
        continue;
      }
    }
    if (line.startsWith("-")) {
      out.push({ kind: "del", text: line.slice(1), oldLine: inHunk ? oldLine++ : null, newLine: null });
    } else if (line.startsWith("+")) {
      out.push({ kind: "add", text: line.slice(1), oldLine: null, newLine: inHunk ? newLine++ : null });
    } else {
      const body = line.startsWith(" ") ? line.slice(1) : line;
      out.push({ kind: "context", text: body, oldLine: inHunk ? oldLine++ : null, newLine: inHunk ? newLine++ : null });
    }
  }
  return out;
}

/** The lines a diff adds and removes. */
export function diffCounts(lines: readonly DiffLine[]): { additions: number; deletions: number } {
  return {
    additions: lines.filter((line) => line.kind === "add").length,
    deletions: lines.filter((line) => line.kind === "del").length,
  };
}
