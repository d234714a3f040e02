// Live agent turns: how long they worked, whether they show, whether they can be stopped, and stop notices.
import type { ToolEntry, TranscriptRow, TurnView } from "./types";
import { timeLabel } from "./wording";

const PLACEHOLDER_TURN_PREFIXES = ["local-agent-starting:", "turn:no-provider-pending:"];

/** Turns that only hold a place while a real one starts never count as running. */
export function isPlaceholderTurnId(id: string): boolean {
  return PLACEHOLDER_TURN_PREFIXES.some((prefix) => id.startsWith(prefix));
}

/** "Worked for …" once both ends of the turn are known. */
export function durationLabel(startedAtMs?: number | null, completedAtMs?: number | null): string | null {
  if (typeof startedAtMs !== "number" || typeof completedAtMs !== "number") return null;
  if (!Number.isFinite(startedAtMs) || !Number.isFinite(completedAtMs)) return null;
  const seconds = Math.round(Math.max(0, completedAtMs - startedAtMs) / 1000);
  if (seconds < 1) return "Worked for <1s";
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = seconds % 60;
  const parts: string[] = [];
  if (hours) parts.push(`${hours}h`);
  if (minutes) parts.push(`${minutes}m`);
  if (rest || (!hours && !minutes)) parts.push(`${rest}s`);
  return `Worked for ${parts.join(" ")}`;
}

// Leading and trailing \s match what trim() removes, so long answers are tested without a trimmed copy.
const STOP_TEXT =
  /^\s*(?:stopped|(?:request|response) (?:cancelled|canceled|stopped)(?: by (?:sender|agent owner|participant))?)[.!]?\s*$/i;

export function isStopText(text: string | null | undefined): boolean {
  return typeof text === "string" && STOP_TEXT.test(text);
}

export interface StopSplit {
  answer: string;
  error: string | null;
  notice: string | null;
}

/** A finished answer or error that only says the turn stopped becomes the notice; the answer is then blank. */
export function splitStopNotice(answer: string, error: string | null | undefined, cancelled: boolean): StopSplit {
  const fromAnswer = isStopText(answer) ? answer.trim() : "";
  const fromError = error && isStopText(error) ? error.trim() : "";
  if (fromAnswer || fromError) {
    // The notice naming who stopped wins, the answer's first.
    const notice = fromAnswer.includes(" by ")
      ? fromAnswer
      : fromError.includes(" by ")
        ? fromError
        : fromAnswer || fromError;
    return { answer: "", error: null, notice };
  }
  return { answer, error: error ?? null, notice: cancelled ? "Response stopped" : null };
}

const PLACEHOLDER_TEXT = /^\s*(?:queued|processing|requesting)(?:\.{1,3}|\u2026)?\s*$/i;

/** Texts an agent posts while it has nothing to say yet. */
export function isPlaceholderReplyText(text: string | null | undefined): boolean {
  return typeof text === "string" && PLACEHOLDER_TEXT.test(text);
}

const VISIBLE_STATUSES = new Set([
  "preparing",
  "streaming",
  "processing",
  "thinking",
  "writing",
  "tooling",
  "running",
  "retrying",
  "cancelling",
  "compacting",
  "compacted",
  "compaction_failed",
]);

const HIDING_REQUEST_CHIPS = new Set(["draft", "sending", "queued", "pending", "failed", "cancelled"]);

function waitsForAnotherAgent(turn: TurnView): boolean {
  return Boolean(turn.pendingCollaborationAgentRequest?.requestId);
}

/** Whether a live turn row is shown; `request` is the user row the turn answers, when known. */
export function isTurnVisible(turn: TurnView, request?: TranscriptRow | null): boolean {
  if (turn.completed) return true;
  const chip = request?.statusChips?.[0]?.toLowerCase();
  if (chip && HIDING_REQUEST_CHIPS.has(chip)) return false;
  if (turn.thinkingText || turn.tools.length > 0) return true;
  if (turn.assistantText && !isPlaceholderReplyText(turn.assistantText)) return true;
  if (turn.localExecutionStarted) return true;
  if (waitsForAnotherAgent(turn)) return false;
  return VISIBLE_STATUSES.has(turn.status);
}

/** A turn that may be stopped. */
export function isTurnActive(turn: TurnView, request?: TranscriptRow | null): boolean {
  if (turn.completed || isPlaceholderTurnId(turn.id)) return false;
  if (["starting", "queued", "cancelled", "failed"].includes(turn.status)) return false;
  return isTurnVisible(turn, request) || waitsForAnotherAgent(turn);
}

function longer(a: string | undefined, b: string | undefined): string {
  const left = a ?? "";
  const right = b ?? "";
  return right.length > left.length ? right : left;
}

function minDefined(a?: number | null, b?: number | null): number | null {
  if (typeof a !== "number") return typeof b === "number" ? b : null;
  if (typeof b !== "number") return a;
  return Math.min(a, b);
}

function maxDefined(a?: number | null, b?: number | null): number | null {
  if (typeof a !== "number") return typeof b === "number" ? b : null;
  if (typeof b !== "number") return a;
  return Math.max(a, b);
}

function mergeTool(older: ToolEntry, newer: ToolEntry): ToolEntry {
  return {
    ...older,
    ...newer,
    arguments: longer(older.arguments, newer.arguments),
    liveOutput: longer(older.liveOutput, newer.liveOutput),
    resultText: newer.resultText ?? older.resultText,
    detail: newer.detail ?? older.detail,
    artifactPath: newer.artifactPath ?? older.artifactPath,
    toolLayer: newer.toolLayer ?? older.toolLayer,
  };
}

/** A newer snapshot of the same turn, keeping what only the older one had. */
export function mergeTurnSnapshots(older: TurnView, newer: TurnView): TurnView {
  const newerById = new Map(newer.tools.map((tool) => [tool.id, tool]));
  const tools: ToolEntry[] = older.tools.map((tool) => {
    const next = newerById.get(tool.id);
    return next ? mergeTool(tool, next) : tool;
  });
  const known = new Set(older.tools.map((tool) => tool.id));
  for (const tool of newer.tools) if (!known.has(tool.id)) tools.push(tool);
  return {
    ...older,
    ...newer,
    assistantText: longer(older.assistantText, newer.assistantText),
    thinkingText: longer(older.thinkingText, newer.thinkingText),
    startedAtMs: minDefined(older.startedAtMs, newer.startedAtMs),
    completedAtMs: maxDefined(older.completedAtMs, newer.completedAtMs),
    tools,
  };
}

function sameTools(a: ToolEntry[], b: ToolEntry[]): boolean {
  if (a.length !== b.length) return false;
  return a.every((tool, index) => {
    const other = b[index];
    return (
      tool.id === other.id &&
      tool.name === other.name &&
      tool.status === other.status &&
      tool.arguments === other.arguments &&
      (tool.liveOutput ?? "") === (other.liveOutput ?? "") &&
      (tool.resultText ?? "") === (other.resultText ?? "") &&
      (tool.detail ?? "") === (other.detail ?? "") &&
      (tool.artifactPath ?? "") === (other.artifactPath ?? "") &&
      (tool.toolLayer ?? "") === (other.toolLayer ?? "") &&
      Boolean(tool.isError) === Boolean(other.isError)
    );
  });
}

/** Applying a snapshot equal to the shown one changes nothing. */
export function sameTurnSnapshot(a: TurnView | null | undefined, b: TurnView | null | undefined): boolean {
  if (!a || !b) return a === b;
  return (
    a.id === b.id &&
    a.sessionId === b.sessionId &&
    a.status === b.status &&
    a.message === b.message &&
    a.assistantText === b.assistantText &&
    a.thinkingText === b.thinkingText &&
    a.completed === b.completed &&
    a.succeeded === b.succeeded &&
    (a.startedAtMs ?? null) === (b.startedAtMs ?? null) &&
    (a.completedAtMs ?? null) === (b.completedAtMs ?? null) &&
    (a.transcriptEntryId ?? null) === (b.transcriptEntryId ?? null) &&
    (a.error ?? null) === (b.error ?? null) &&
    Boolean(a.transcriptRefreshRequired) === Boolean(b.transcriptRefreshRequired) &&
    sameTools(a.tools, b.tools)
  );
}

/** The row id of an entry of a desktop session's stored transcript. */
export function entryRowId(sessionId: string, entryId: string): string {
  return `desktop-entry:${sessionId}:${entryId}`;
}

/** The row id the stored entry of a finished turn has, once the turn names that entry. */
export function storedRowIdOf(turn: TurnView): string | null {
  return turn.completed && turn.sessionId && turn.transcriptEntryId
    ? entryRowId(turn.sessionId, turn.transcriptEntryId)
    : null;
}

/**
 * Whether the rows hold a live turn's answer already: its own row, its stored entry, or the canonical copy of that
 * entry. The back end writes the copies as the turn ends, before the turn says so: until then a copy of an answer
 * written since the turn started is its answer.
 */
export function holdsTurnAnswer(rows: readonly TranscriptRow[], turn: TurnView): boolean {
  const stored = storedRowIdOf(turn);
  const entry = stored ? turn.transcriptEntryId : null;
  const started = turn.startedAtMs ?? Infinity;
  return rows.some(
    (row) =>
      row.id === turn.id ||
      (stored !== null && (row.id === stored || row.desktopEntryId === entry)) ||
      (stored === null &&
        row.desktopEntryId !== undefined &&
        row.role === "owned-agent" &&
        Boolean(row.turn?.completed) &&
        (row.timestampMs ?? -Infinity) >= started),
  );
}

/** The row of a live turn of the own agent. */
export function liveTurnRow(turn: TurnView, agentName: string | undefined, nowMs: number): TranscriptRow {
  const at = turn.startedAtMs ?? turn.completedAtMs ?? nowMs;
  return {
    id: turn.id,
    role: "owned-agent",
    sender: agentName || "Tamsu",
    senderOwnerName: "You",
    senderType: "agent",
    text: turn.assistantText,
    time: timeLabel(at),
    timestampMs: at,
    replyToMessageId: turn.replyToMessageId ?? undefined,
    sourceMessage: turn.sourceMessage ?? undefined,
    turn,
  };
}
