// Rows of the local agent runtime's transcript, their merge with canonical rows, and live turn updates.
import type { Json } from "./canonical";
import { readAttachments } from "./messageRead";
import { entryRowId, mergeTurnSnapshots, sameTurnSnapshot } from "./turns";
import type { ToolEntry, TranscriptRow, TurnView } from "./types";
import { normalisedText, timeLabel } from "./wording";

/** One entry of a desktop session's transcript as the back end sends it. */
export interface RuntimeEntry {
  role: "user" | "assistant" | "system" | string;
  sender?: string | null;
  text: string;
  detail?: string | null;
  timeLabel?: string;
  timestampMs?: number;
  failed?: boolean;
  cancelled?: boolean;
  thinkingText?: string | null;
  tools?: Array<Partial<ToolEntry> & { id: string; name: string }>;
  entryId?: string | null;
  renderId?: string | null;
  replyToMessageId?: string | null;
  // A user entry's files, as the turn's attachment records name them.
  attachments?: Json[];
}

const MODEL_CHANGE_DETAILS = new Set(["Model updated", "Thinking updated", "Runtime updated"]);

function isModelChange(row: TranscriptRow): boolean {
  return (
    row.role === "system" &&
    (MODEL_CHANGE_DETAILS.has(row.detail ?? "") || /^(?:Switched model to |Thinking set to |Model: )/.test(row.text))
  );
}

function tools(entry: RuntimeEntry): ToolEntry[] {
  return (entry.tools ?? []).map((tool) => ({
    id: tool.id,
    name: tool.name,
    status: tool.status || "done",
    arguments: tool.arguments ?? "",
    liveOutput: tool.liveOutput || undefined,
    resultText: tool.resultText ?? undefined,
    detail: tool.detail ?? undefined,
    artifactPath: tool.artifactPath ?? undefined,
    toolLayer: tool.toolLayer ?? undefined,
    isError: Boolean(tool.isError),
  }));
}

export function runtimeRows(
  sessionId: string,
  entries: RuntimeEntry[],
  agentName: string,
  humanName = "Me",
): TranscriptRow[] {
  const rows: TranscriptRow[] = [];
  entries.forEach((entry, index) => {
    const id =
      entry.renderId ||
      (entry.entryId
        ? entryRowId(sessionId, entry.entryId)
        : `desktop-message:${sessionId}:${entry.timestampMs ?? 0}:${index}:${entry.role}`);
    const time = entry.timeLabel || (typeof entry.timestampMs === "number" ? timeLabel(entry.timestampMs) : "");
    const base = { id, entryId: entry.entryId ?? undefined, time, timestampMs: entry.timestampMs };
    if (entry.role === "assistant") {
      const entryTools = tools(entry);
      if (!entry.text && !entry.thinkingText && entryTools.length === 0 && !entry.failed && !entry.cancelled) return;
      const status = entry.failed ? "failed" : entry.cancelled ? "cancelled" : "complete";
      const turn: TurnView = {
        id: `desktop-turn:${id}`,
        sessionId,
        prompt: "",
        status,
        message:
          entry.detail ||
          (entry.failed ? "Request failed" : entry.cancelled ? "Response stopped" : "Response complete"),
        assistantText: entry.text,
        thinkingText: entry.thinkingText ?? "",
        tools: entryTools,
        completed: true,
        succeeded: !entry.failed && !entry.cancelled,
        error: entry.failed ? entry.detail || entry.text || "Request failed" : null,
        replyToMessageId: entry.replyToMessageId ?? null,
      };
      rows.push({
        ...base,
        role: "owned-agent",
        sender: agentName || "Tamsu",
        senderOwnerName: "You",
        senderType: "agent",
        text: "",
        turn,
      });
      return;
    }
    const row: TranscriptRow =
      entry.role === "user"
        ? {
            ...base,
            role: "user",
            sender: humanName,
            senderType: "human",
            isOwnMessage: true,
            text: entry.text,
            replyToMessageId: entry.replyToMessageId ?? undefined,
          }
        : {
            ...base,
            role: "system",
            sender: entry.sender || "Tamsu",
            text: entry.text,
            detail: entry.detail ?? undefined,
          };
    const attachments = entry.role === "user" ? readAttachments({ attachments: entry.attachments ?? [] }) : undefined;
    if (attachments) row.attachments = attachments;
    if (isModelChange(row) && rows.length && isModelChange(rows[rows.length - 1])) rows[rows.length - 1] = row;
    else rows.push(row);
  });
  return rows;
}

function contentKey(row: TranscriptRow): string {
  const body = row.turn ? row.turn.assistantText || row.turn.error || row.text : row.text;
  return [row.role, row.role === "owned-agent" ? "" : row.time, normalisedText(body ?? "")].join("\0");
}

/** The runtime rows keep their content and gain what canonical copies know; canonical-only rows slot in between. */
export function mergeRuntimeWithCanonical(runtime: TranscriptRow[], canonical: TranscriptRow[]): TranscriptRow[] {
  if (canonical.length === 0) return runtime;
  const byId = new Map<string, number>();
  const byKey = new Map<string, number[]>();
  canonical.forEach((row, index) => {
    if (row.id) byId.set(row.id, index);
    if (row.entryId) byId.set(row.entryId, index);
    if ((row.messageAction as { kind?: string } | undefined)?.kind === "forward") return;
    const key = contentKey(row);
    const list = byKey.get(key);
    if (list) list.push(index);
    else byKey.set(key, [index]);
  });
  const used = new Set<number>();
  const matchOf = new Array<number>(runtime.length).fill(-1);
  let last = -1;
  runtime.forEach((row, index) => {
    let found = [row.id, row.entryId]
      .map((id) => (id ? byId.get(id) : undefined))
      .find((value) => value !== undefined && !used.has(value));
    if (found === undefined) {
      const candidates = (byKey.get(contentKey(row)) ?? []).filter((candidate) => !used.has(candidate));
      found = candidates.find((candidate) => candidate > last) ?? candidates[0];
    }
    if (found !== undefined) {
      used.add(found);
      matchOf[index] = found;
      last = found;
    }
  });
  // A failed own-agent row still unmatched takes the only unused own-agent canonical row between matched user rows.
  runtime.forEach((row, index) => {
    if (matchOf[index] >= 0 || row.role !== "owned-agent" || row.turn?.status !== "failed") return;
    const before =
      matchOf
        .slice(0, index)
        .filter((value) => value >= 0)
        .pop() ?? -1;
    const after = matchOf.slice(index + 1).find((value) => value >= 0) ?? canonical.length;
    const free = canonical
      .map((_, i) => i)
      .filter((i) => i > before && i < after && !used.has(i) && canonical[i].role === "owned-agent");
    if (free.length === 1) {
      used.add(free[0]);
      matchOf[index] = free[0];
    }
  });
  const merged = runtime.map((row, index) => {
    const match = matchOf[index] >= 0 ? canonical[matchOf[index]] : null;
    if (!match) return row;
    const gained: Partial<TranscriptRow> = {
      replyAliasIds: [
        ...new Set([...(row.replyAliasIds ?? []), ...(match.replyAliasIds ?? []), match.id ?? ""].filter(Boolean)),
      ],
      isForkSnapshot: row.isForkSnapshot || match.isForkSnapshot,
      senderOwnerName: match.senderOwnerName ?? row.senderOwnerName,
      conversationSequence: match.conversationSequence ?? row.conversationSequence,
      clientMessageId: match.clientMessageId ?? row.clientMessageId,
    };
    if (row.role === "user") {
      gained.statusChips = match.statusChips ?? row.statusChips;
      gained.detail = match.detail ?? row.detail;
      // The runtime holds what the agent read of a voice message, its transcript under a header; the user sent the recording.
      if (match.voiceMessage)
        Object.assign(gained, { voiceMessage: match.voiceMessage, messageKind: match.messageKind, text: match.text });
    }
    return { ...row, ...gained };
  });
  const present = new Set(runtime.map((row) => row.id));
  const runtimeOf = new Map<number, number>();
  matchOf.forEach((canonicalIndex, runtimeIndex) => canonicalIndex >= 0 && runtimeOf.set(canonicalIndex, runtimeIndex));
  const before = new Map<number, TranscriptRow[]>();
  const after = new Map<number, TranscriptRow[]>();
  const atEnd: TranscriptRow[] = [];
  const add = (map: Map<number, TranscriptRow[]>, at: number, row: TranscriptRow) => {
    const list = map.get(at);
    if (list) list.push(row);
    else map.set(at, [row]);
  };
  // The next matched canonical row after each one, by a pointer over the
  // matched indexes in order: a search per row made 500 rows cost 250,000 steps.
  const matched = [...runtimeOf.keys()];
  const ascending = [...matched].sort((a, b) => a - b);
  // Past the last matched row every matched one lies before: the latest matched wins.
  const latest = matched.length ? matched[matched.length - 1] : undefined;
  let k = 0;
  canonical.forEach((row, index) => {
    while (k < ascending.length && ascending[k] <= index) k += 1;
    if (used.has(index) || (row.id && present.has(row.id))) return;
    if (k < ascending.length) {
      add(before, runtimeOf.get(ascending[k])!, row);
      return;
    }
    if (latest !== undefined) {
      add(after, runtimeOf.get(latest)!, row);
      return;
    }
    atEnd.push(row);
  });
  const out: TranscriptRow[] = [];
  merged.forEach((row, index) => {
    out.push(...(before.get(index) ?? []), row, ...(after.get(index) ?? []));
  });
  return [...out, ...atEnd];
}

export const LIVE_APPLY_MS = 96;

/**
 * Live snapshots of one watched turn, applied at most once per 96 ms: one that comes when nothing was applied in the
 * last 96 ms is applied at once, one that comes sooner is merged into what waits and applied when 96 ms have passed
 * since the last apply; the first and the final one at once.
 */
export class LiveTurnBuffer {
  private shown: TurnView | null = null;
  private pending: TurnView | null = null;
  // Runs for 96 ms after each apply.
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly apply: (turn: TurnView) => void) {}

  push(snapshot: TurnView): void {
    const first = this.shown === null && this.pending === null;
    const merged = this.pending
      ? mergeTurnSnapshots(this.pending, snapshot)
      : this.shown && this.shown.id === snapshot.id
        ? mergeTurnSnapshots(this.shown, snapshot)
        : snapshot;
    if (first || snapshot.completed || this.timer === null) this.flushWith(merged);
    else this.pending = merged;
  }

  private flushWith(turn: TurnView): void {
    this.pending = null;
    if (sameTurnSnapshot(this.shown, turn)) return;
    this.shown = turn;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.pending) this.flushWith(this.pending);
    }, LIVE_APPLY_MS);
    this.apply(turn);
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
