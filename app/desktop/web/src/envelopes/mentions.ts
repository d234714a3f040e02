// Mention records and the "@all" of a group conversation.
import { isObj, str, type Obj } from "./codec";

export interface Mention {
  label: string;
  targetKind: "agent" | "person" | "all";
  targetIdentityId?: string;
  startUtf16?: number;
  lengthUtf16?: number;
  displayText?: string;
  sourceHostId?: string;
  nodeId?: string;
  humanId?: string;
  agentId?: string;
  displayLabel?: string;
}

export const MAX_MENTIONS = 32;

function limited(value: unknown, max: number): string | undefined {
  const s = str(value);
  return s !== null && s.length <= max ? s : undefined;
}

export function readMention(value: unknown): Mention | null {
  if (!isObj(value)) return null;
  const label = (str(value.label) ?? "").trim();
  if (label.length < 1 || label.length > 256) return null;
  const kind = value.targetKind;
  if (kind !== "agent" && kind !== "person" && kind !== "all") return null;
  const m: Mention = { label, targetKind: kind };
  const target = limited(value.targetIdentityId, 256);
  if (target !== undefined) m.targetIdentityId = target;
  const display = limited(value.displayText, 256);
  if (display !== undefined) m.displayText = display;
  for (const key of ["sourceHostId", "nodeId", "humanId", "agentId", "displayLabel"] as const) {
    const v = limited(value[key], 256);
    if (v !== undefined) m[key] = v;
  }
  const hasStart = value.startUtf16 !== undefined && value.startUtf16 !== null;
  const hasLength = value.lengthUtf16 !== undefined && value.lengthUtf16 !== null;
  if (kind === "all") {
    const start = value.startUtf16;
    if (label.toLowerCase() !== "all" || (display ?? "").toLowerCase() !== "@all") return null;
    if (value.lengthUtf16 !== 4 || typeof start !== "number" || !Number.isSafeInteger(start) || start < 0) return null;
    if (!target?.startsWith("group:") || target.length <= "group:".length) return null;
    m.startUtf16 = start;
    m.lengthUtf16 = 4;
    return m;
  }
  if (!hasStart && !hasLength) return m;
  const start = value.startUtf16;
  const length = value.lengthUtf16;
  if (typeof start !== "number" || !Number.isSafeInteger(start) || start < 0) return null;
  if (typeof length !== "number" || !Number.isSafeInteger(length) || length < 1) return null;
  if (!display?.startsWith("@") || display.length !== length || !target) return null;
  if (kind === "agent" && !target.startsWith("agent:")) return null;
  if (kind === "person" && !target.startsWith("human:")) return null;
  m.startUtf16 = start;
  m.lengthUtf16 = length;
  return m;
}

export function readMentions(value: unknown): Mention[] {
  if (!Array.isArray(value)) return [];
  const out: Mention[] = [];
  for (const item of value) {
    const m = readMention(item);
    if (m) out.push(m);
    if (out.length === MAX_MENTIONS) break;
  }
  return out;
}

const BEFORE = /[\p{L}\p{N}._%+-]/u;
const AFTER = /[\p{L}\p{N}_'-]/u;

export function allMentions(text: string, groupIdentityId: string): Mention[] {
  const out: Mention[] = [];
  const lower = text.toLowerCase();
  let at = lower.indexOf("@all");
  while (at >= 0) {
    const before = at > 0 ? text[at - 1] : "";
    const after = text[at + 4] ?? "";
    if ((!before || !BEFORE.test(before)) && (!after || !AFTER.test(after))) {
      out.push({
        label: "all",
        targetKind: "all",
        targetIdentityId: groupIdentityId,
        startUtf16: at,
        lengthUtf16: 4,
        displayText: text.slice(at, at + 4),
        displayLabel: "All",
      });
    }
    at = lower.indexOf("@all", at + 1);
  }
  return out;
}

export function mergeMentions(...lists: Mention[][]): Mention[] {
  const seen = new Map<string, Mention>();
  const unpositioned: Mention[] = [];
  for (const list of lists) {
    for (const m of list) {
      if (m.startUtf16 === undefined) unpositioned.push(m);
      else if (!seen.has(`${m.startUtf16}:${m.lengthUtf16}`)) seen.set(`${m.startUtf16}:${m.lengthUtf16}`, m);
    }
  }
  return [...[...seen.values()].sort((a, b) => (a.startUtf16 ?? 0) - (b.startUtf16 ?? 0)), ...unpositioned].slice(
    0,
    MAX_MENTIONS,
  );
}

export function mentionDrawnAt(text: string, m: Mention): boolean {
  return (
    m.startUtf16 !== undefined &&
    m.displayText !== undefined &&
    text.slice(m.startUtf16, m.startUtf16 + (m.lengthUtf16 ?? 0)) === m.displayText
  );
}

export type { Obj };
