// The tool timeline of an agent turn: thinking line, topic, summary line and layer groups.
import { durationLabel, isTurnActive } from "../transcript/turns";
import type { ToolEntry, TurnView } from "../transcript/types";
import {
  ARGUMENT_KEYS,
  isAttachedImagePath,
  isToolDone,
  isToolFailed,
  isToolRunning,
  runningTimeLabel,
  runningToolLine,
  shortToolLabel,
  activeToolLabel,
  toolArgumentObject,
  toolLayer,
  toolStatusWord,
  type ToolLayer,
} from "./toolLabels";

export const DEFAULT_THINKING_LINE = "Thinking through the request";

export function thinkingLine(thinkingText: string | null | undefined): string {
  for (const raw of (thinkingText ?? "").split("\n")) {
    let line = raw.trim().replace(/^[-*] /, "");
    line = line
      .replace(/\*\*|__/g, "")
      .replace(/`([^`]*)`/g, "$1")
      .trim()
      .replace(/[.\u3002]$/, "")
      .trim();
    if (!line) continue;
    return line.length > 96 ? `${line.slice(0, 93).trim()}…` : line;
  }
  return DEFAULT_THINKING_LINE;
}

const LEAD_INS = [
  /^the user\s+(?:wants|asked|needs|would like)(?:\s+me)?(?:\s+to)?\b/i,
  /^i\s+(?:need|should|will|am going)\s+to\b/i,
  /^we\s+(?:need|should|will)\s+to\b/i,
];

export function thinkingTopic(thinkingText: string | null | undefined): string {
  const line = thinkingLine(thinkingText);
  if (line === DEFAULT_THINKING_LINE) return "";
  let topic = line;
  for (const lead of LEAD_INS) topic = topic.replace(lead, "");
  return topic.trim();
}

function lowerFirst(text: string): string {
  return text ? text[0].toLowerCase() + text.slice(1) : text;
}

/** The one line that sums up a turn's activity; `runningElapsedMs` is the running time of its running tool. */
export function timelineSummary(turn: TurnView, runningElapsedMs?: number | null): string {
  const duration = durationLabel(turn.startedAtMs, turn.completedAtMs);
  if (duration) return duration;
  const running = turn.tools.find(isToolRunning);
  if (!turn.completed && running) return runningToolLine(running, runningElapsedMs);
  const topic = thinkingTopic(turn.thinkingText);
  if (!turn.completed && isTurnActive(turn)) return topic ? `Thinking about ${lowerFirst(topic)}` : "Thinking";
  if (turn.completed && topic) return topic;
  if (turn.completed && turn.tools.length > 0) {
    return `Used ${turn.tools.length} ${turn.tools.length === 1 ? "tool" : "tools"} · completed`;
  }
  if (turn.completed && turn.thinkingText) return "Reasoning trace";
  if (turn.completed) return "Assistant activity";
  return "Thinking and tool use · running…";
}

export interface LayerGroup {
  layer: ToolLayer;
  tools: ToolEntry[];
  failed: boolean;
  running: boolean;
  title: string;
  labels: string;
}

export function layerGroups(tools: ToolEntry[]): LayerGroup[] {
  const groups = new Map<ToolLayer, ToolEntry[]>();
  for (const tool of tools) {
    const layer = toolLayer(tool);
    const list = groups.get(layer);
    if (list) list.push(tool);
    else groups.set(layer, [tool]);
  }
  return [...groups].map(([layer, members]) => {
    const distinct = [...new Set(members.map(shortToolLabel))];
    const shown = distinct.slice(0, 3).join(" · ");
    const labels = distinct.length > 3 ? `${shown} · ${distinct.length - 3} more` : shown;
    return {
      layer,
      tools: members,
      failed: members.some(isToolFailed),
      running: members.some(isToolRunning),
      title: `${layer} × ${members.length}`,
      labels,
    };
  });
}

export interface ToolRowView {
  title: string;
  layer: ToolLayer;
  stateWord: string;
  runningTime: string | null;
  failureDetail: string | null;
  ariaLabel: string;
  blocks: Array<{ title: string; text: string; wrapped: boolean; columns: boolean }>;
}

/** Arguments as shown in the details: attached image paths hidden, then re-indented; otherwise as sent. */
export function displayedArguments(tool: ToolEntry): string {
  const object = toolArgumentObject(tool);
  if (!object) return tool.arguments;
  let changed = false;
  const copy: Record<string, unknown> = { ...object };
  for (const key of ARGUMENT_KEYS.path) {
    const value = copy[key];
    if (typeof value === "string" && isAttachedImagePath(value)) {
      copy[key] = "[attached image]";
      changed = true;
    }
  }
  return changed ? JSON.stringify(copy, null, 2) : tool.arguments;
}

/** Output that reads as columns starts unwrapped. */
export function looksLikeColumns(text: string): boolean {
  const lines = text.split("\n").filter((line) => line.trim());
  if (lines.length < 3) return false;
  const gapped = lines.filter((line) => /\S(?: {2,}|\t)\S/.test(line)).length;
  const rule = lines.some((line) => /^[-= ]{6,}$/.test(line) && /[-=]/.test(line));
  return gapped >= 2 || rule;
}

export function toolRowView(tool: ToolEntry, runningElapsedMs?: number | null): ToolRowView {
  const running = isToolRunning(tool);
  const failed = isToolFailed(tool);
  const title = running ? activeToolLabel(tool) : shortToolLabel(tool);
  const stateWord = failed ? "error" : isToolDone(tool) ? "done" : toolStatusWord(tool);
  const runningTime = running && typeof runningElapsedMs === "number" ? runningTimeLabel(runningElapsedMs) : null;
  const detailText = (tool.detail || tool.status || "").trim();
  const failureDetail = failed && detailText && detailText.toLowerCase() !== stateWord ? detailText : null;
  const reachOut = tool.name.trim().toLowerCase() === "reach_out";
  const blocks: ToolRowView["blocks"] = [];
  if (tool.arguments) {
    blocks.push({
      title: reachOut ? "Request" : "Arguments",
      text: displayedArguments(tool),
      wrapped: true,
      columns: false,
    });
  }
  for (const [label, text] of [
    ["Live output", tool.liveOutput],
    [reachOut ? "Participant response" : "Result", tool.resultText],
  ] as const) {
    if (!text) continue;
    const columns = looksLikeColumns(text);
    blocks.push({ title: label, text, wrapped: !columns, columns });
  }
  const aria = [title, stateWord, runningTime, failureDetail].filter(Boolean).join(", ");
  return { title, layer: toolLayer(tool), stateWord, runningTime, failureDetail, ariaLabel: aria, blocks };
}
