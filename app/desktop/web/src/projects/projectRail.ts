// What the Projects page's detail rail tells of the shown project session: its
// shared sources as pinned related files, its members, and its context rows.
import { fileKind, normalizePath, type ArtifactEntry } from "../activity/artifacts";
import type { TranscriptRow } from "../transcript/types";

export interface SharedSource {
  label: string;
  path?: string | null;
  detail?: string | null;
}

/** The project's shared sources as pinned related entries of its Artifacts page. */
export function sharedSourceEntries(sources: readonly SharedSource[]): ArtifactEntry[] {
  return sources
    .filter((s) => (s.path ?? "").trim())
    .map((s, i) => {
      const path = s.path!.trim();
      return {
        id: normalizePath(path),
        path,
        name: s.label || path.split("/").pop() || path,
        kind: fileKind(path),
        category: "related",
        summary: s.detail || "Shared source for this project",
        timeLabel: "Related",
        live: false,
        pinned: true,
        changed: false,
        order: Number.MAX_SAFE_INTEGER - i,
      };
    });
}

const clip = (text: string) => (text.length > 160 ? `${text.slice(0, 159)}…` : text);
const rowText = (row: TranscriptRow) =>
  (row.text || row.turn?.assistantText || row.turn?.message || "").replace(/\s+/g, " ").trim();

/** The Context page's rows: the summary, background system, the session, its latest activity and message, and its status. */
export function projectContextRows(input: {
  summary: string;
  backgroundSystem: string | null;
  sessionName: string;
  draft: boolean;
  rows: readonly TranscriptRow[];
  running: boolean;
}): Array<[string, string]> {
  const activity = [...input.rows].reverse().find((r) => rowText(r));
  const message = [...input.rows].reverse().find((r) => r.role !== "system" && rowText(r));
  return [
    ["Project summary", input.summary || "—"],
    ["Background system", input.backgroundSystem || "—"],
    ["Active session", input.sessionName],
    ["Latest activity", activity ? clip(rowText(activity)) : "—"],
    ["Last active", activity?.time || "--:--"],
    ["Latest message", message ? clip(rowText(message)) : "—"],
    ["Session status", input.draft ? "Draft" : input.running ? "Running" : "Active"],
  ];
}
