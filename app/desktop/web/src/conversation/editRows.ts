// Edit rows: each file change an edit call of the own agent made in a session of this device stands as a row of
// its own after the answer, with its diff, so it can be read, opened and undone there.
import { parseDiff, diffCounts, type DiffLine } from "../text/diff";
import type { TranscriptRow } from "../transcript/types";

const APPLIED = /^Applied (\d+)\/(\d+) edit\(s\) to (.+)$/;

/** The path an edit call's arguments name, or null. */
function editedPath(argumentsText: string): string | null {
  try {
    const args = JSON.parse(argumentsText) as { path?: unknown };
    return typeof args.path === "string" && args.path.trim() ? args.path : null;
  } catch {
    return null;
  }
}

/** The rows with an edit row after each finished answer of the own agent for every edit call that changed a file. */
export function withEditRows(rows: TranscriptRow[], sessionId: string | null): TranscriptRow[] {
  if (
    !sessionId ||
    !rows.some(
      (row) => row.role === "owned-agent" && row.turn?.completed && row.turn.tools.some((tool) => tool.name === "edit"),
    )
  )
    return rows;
  const out: TranscriptRow[] = [];
  for (const row of rows) {
    out.push(row);
    if (row.role !== "owned-agent" || !row.turn?.completed) continue;
    for (const tool of row.turn.tools) {
      if (tool.name !== "edit" || !tool.resultText) continue;
      const [first, ...rest] = tool.resultText.split("\n");
      const applied = APPLIED.exec(first.trim());
      const path = editedPath(tool.arguments) ?? applied?.[3];
      if (!applied || Number(applied[1]) < 1 || !path) continue;
      const errors = rest.indexOf("Errors:");
      const diff = (errors >= 0 ? rest.slice(0, errors) : rest).join("\n");
      out.push({
        id: `${row.id ?? row.turn.id}#edit:${tool.id}`,
        role: "edit",
        sender: row.sender,
        text: first.trim(),
        detail: tool.detail,
        time: row.time,
        timestampMs: row.timestampMs,
        edit: { sessionId, toolCallId: tool.id, path, diff },
      });
    }
  }
  return out;
}

/** An edit row's diff lines and what they add and remove. */
export function editDiff(diff: string): { lines: DiffLine[]; additions: number; deletions: number } {
  const lines = parseDiff(diff);
  return { lines, ...diffCounts(lines) };
}
