// The context-window meter: used share, used tokens and how close the session is to compressing.
import type { ContextWindowStatus } from "../chats/chatState";

export type MeterLevel = "threshold" | "near" | "normal" | "unknown";

export interface MeterFigures {
  percent: number | null;
  usedTokens: number | null;
  threshold: number;
  level: MeterLevel;
  usedLabel: string;
  leftLabel: string;
  tokensLabel: string;
  notice: string;
  noticeLevel: MeterLevel;
}

/** 999, 1.2k, 116k, 1.5M, 12M. */
export function shortNumber(value: number): string {
  if (value < 1000) return String(Math.round(value));
  if (value < 10_000) return `${(Math.round(value / 100) / 10).toFixed(1)}k`;
  if (value < 1_000_000) return `${Math.round(value / 1000)}k`;
  if (value < 10_000_000) return `${(Math.round(value / 100_000) / 10).toFixed(1)}M`;
  return `${Math.round(value / 1_000_000)}M`;
}

export function meterFigures(status: ContextWindowStatus): MeterFigures {
  const window = status.contextWindow;
  let percent: number | null = null;
  if (typeof status.usedTokens === "number" && window > 0) percent = (status.usedTokens / window) * 100;
  else if (typeof status.usedPercent === "number" && Number.isFinite(status.usedPercent)) percent = status.usedPercent;
  if (percent !== null) percent = Math.min(100, Math.max(0, percent));
  let used: number | null = null;
  if (typeof status.usedTokens === "number") used = Math.max(0, status.usedTokens);
  else if (typeof status.usedPercent === "number" && window > 0) used = Math.round((status.usedPercent / 100) * window);
  const threshold = typeof status.compactionThresholdPercent === "number" ? status.compactionThresholdPercent : 90;
  const level: MeterLevel =
    percent === null
      ? "unknown"
      : percent >= threshold
        ? "threshold"
        : percent >= Math.max(0, threshold - 10)
          ? "near"
          : "normal";
  let notice: string;
  if (!status.autoCompaction) notice = "Automatic compaction is off";
  else if (level === "threshold") notice = "Send your next message to compress this conversation first.";
  else if (level === "near") notice = "Near the compression threshold. Tamsu will compress before a future response.";
  else notice = "Plenty of context remains.";
  return {
    percent,
    usedTokens: used,
    threshold,
    level,
    usedLabel: percent === null ? "—" : `${Math.round(percent)}%`,
    leftLabel: percent === null ? "—" : `${Math.max(0, Math.round(100 - percent))}%`,
    tokensLabel: `${used === null ? "—" : shortNumber(used)} / ${shortNumber(window)} tokens used`,
    notice,
    noticeLevel: status.autoCompaction ? level : "unknown",
  };
}
