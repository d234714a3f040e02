// Inline pieces of a text: links, code, emphasis, and inside plain text mentions and emoji.
import { visibleText } from "../shared/visibleText";
import type { MentionRecord } from "../transcript/types";

export type Inline =
  | { kind: "link"; label: string; href: string }
  | { kind: "code"; text: string }
  | { kind: "strong"; children: Inline[] }
  | { kind: "em"; children: Inline[] }
  | { kind: "text"; text: string };

/** http or https, with a host, without a user name or password. */
export function parseValidUrl(text: string): URL | null {
  try {
    const url = new URL(text);
    if (url.protocol !== "http:" && url.protocol !== "https:") return null;
    if (!url.hostname || url.username || url.password) return null;
    return url;
  } catch {
    return null;
  }
}

const TRAILING_PUNCTUATION = new Set([".", ",", "!", "?", ";", ":", "。", "，", "！", "？", "；", "："]);
const CLOSERS: Record<string, string> = { ")": "(", "]": "[", "}": "{" };
const BARE_LINK_STOP = /[\s<>"'\u201C\u201D\u2018\u2019`]/;

function count(text: string, char: string): number {
  let total = 0;
  for (const c of text) if (c === char) total += 1;
  return total;
}

/** The bare link starting at `start`, with trailing punctuation and unmatched closers cut off. */
export function readBareLink(text: string, start: number): string | null {
  if (!/^https?:\/\//i.test(text.slice(start, start + 8))) return null;
  let end = start;
  while (end < text.length && !BARE_LINK_STOP.test(text[end])) end += 1;
  let link = text.slice(start, end);
  for (;;) {
    const last = link[link.length - 1];
    if (TRAILING_PUNCTUATION.has(last)) {
      link = link.slice(0, -1);
      continue;
    }
    const opener = CLOSERS[last];
    if (opener && count(link, last) > count(link, opener)) {
      link = link.slice(0, -1);
      continue;
    }
    break;
  }
  return link;
}

/** "[label](url)" at `start`, brackets escapable, the URL with balanced parentheses and no blanks. */
function readMarkdownLink(text: string, start: number): { label: string; href: string; end: number } | null {
  if (text[start] !== "[") return null;
  let index = start + 1;
  let label = "";
  let depth = 0;
  for (; index < text.length; index += 1) {
    const char = text[index];
    if (char === "\\" && index + 1 < text.length) {
      label += text[index + 1];
      index += 1;
      continue;
    }
    if (char === "[") depth += 1;
    if (char === "]") {
      if (depth === 0) break;
      depth -= 1;
    }
    label += char;
  }
  if (text[index] !== "]" || text[index + 1] !== "(") return null;
  index += 2;
  let href = "";
  depth = 0;
  for (; index < text.length; index += 1) {
    const char = text[index];
    if (/\s/.test(char)) return null;
    if (char === "\\" && index + 1 < text.length) {
      href += text[index + 1];
      index += 1;
      continue;
    }
    if (char === "(") depth += 1;
    if (char === ")") {
      if (depth === 0) break;
      depth -= 1;
    }
    href += char;
  }
  if (text[index] !== ")") return null;
  return { label, href, end: index + 1 };
}

function pushText(out: Inline[], text: string): void {
  if (!text) return;
  const last = out[out.length - 1];
  if (last && last.kind === "text") last.text += text;
  else out.push({ kind: "text", text });
}

/** Scans a text left to right into links, code, strong and em. */
export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let index = 0;
  while (index < text.length) {
    const char = text[index];
    if (char === "[") {
      const link = readMarkdownLink(text, index);
      if (link && parseValidUrl(link.href)) {
        out.push({ kind: "link", label: link.label, href: link.href });
        index = link.end;
        continue;
      }
    }
    if (char === "h" || char === "H") {
      const link = readBareLink(text, index);
      if (link) {
        if (parseValidUrl(link)) out.push({ kind: "link", label: link, href: link });
        else pushText(out, link);
        index += Math.max(link.length, 1);
        continue;
      }
    }
    if (char === "`") {
      const close = text.indexOf("`", index + 1);
      if (close > index + 1) {
        out.push({ kind: "code", text: text.slice(index + 1, close) });
        index = close + 1;
        continue;
      }
    }
    if (text.startsWith("**", index)) {
      let close = text.indexOf("**", index + 2);
      while (close !== -1 && text[close + 2] === "*") close += 1;
      if (close > index + 2) {
        out.push({ kind: "strong", children: parseInline(text.slice(index + 2, close)) });
        index = close + 2;
        continue;
      }
    }
    if (char === "*" && text[index + 1] !== " ") {
      const close = text.indexOf("*", index + 1);
      if (close > index + 1 && text[close - 1] !== " ") {
        out.push({ kind: "em", children: parseInline(text.slice(index + 1, close)) });
        index = close + 1;
        continue;
      }
    }
    pushText(out, char);
    index += 1;
  }
  return out;
}

/** How a link whose label is its own address is shown. */
export function linkDisplayLabel(label: string, href: string): string {
  if (label !== href || label.length <= 48) return label;
  const url = parseValidUrl(href);
  if (!url) return label;
  const host = url.hostname.replace(/^www\./, "");
  const segments = url.pathname.split("/").filter(Boolean);
  const last = segments[segments.length - 1] ?? "";
  if (/^[A-Za-z0-9]{20,}$/.test(last)) return host;
  const shown = `${host}${url.pathname === "/" ? "" : url.pathname}`;
  return shown.length > 48 ? `${shown.slice(0, 47)}…` : shown;
}

export type TextPiece =
  | { kind: "text"; text: string }
  | { kind: "mention"; text: string; mention: MentionRecord }
  | { kind: "shortcode"; text: string; name: string }
  | { kind: "emoji"; text: string };

const BEFORE_BLOCKERS = /[\p{L}\p{N}._%+-]/u;
const AFTER_BLOCKERS = /[\p{L}\p{N}._'-]/u;
const MENTION_WORD = /@(?:my tamsu|[\p{L}\p{N}][\p{L}\p{N}._'-]{0,63})/giu;
const SHORTCODE = /:blob:([A-Za-z0-9_+-]+):/g;
const EMOJI = /\p{Extended_Pictographic}(?:\uFE0F|\u200D\p{Extended_Pictographic}|\p{Emoji_Modifier})*/gu;

export function mentionKindOf(name: string): "agent" | "person" {
  const word = name.replace(/^@/, "").normalize("NFKC").toLowerCase();
  return word === "tamsu" || word === "didizoz" || word.endsWith("tamsu") ? "agent" : "person";
}

interface Span {
  start: number;
  end: number;
  piece: TextPiece;
}

function overlaps(spans: Span[], start: number, end: number): boolean {
  return spans.some((span) => start < span.end && end > span.start);
}

function isFullStop(text: string, index: number): boolean {
  return text[index] === "." && !/[\p{L}\p{N}]/u.test(text[index + 1] ?? "");
}

/** Splits plain text into emoji, shortcodes and mentions; known mentions are placed first. */
export function splitTextPieces(text: string, known: MentionRecord[] = []): TextPiece[] {
  const spans: Span[] = [];
  for (const match of text.matchAll(SHORTCODE)) {
    const start = match.index ?? 0;
    spans.push({ start, end: start + match[0].length, piece: { kind: "shortcode", text: match[0], name: match[1] } });
  }
  for (const match of text.matchAll(EMOJI)) {
    const start = match.index ?? 0;
    const end = start + match[0].length;
    if (!overlaps(spans, start, end)) spans.push({ start, end, piece: { kind: "emoji", text: match[0] } });
  }
  for (const mention of known) {
    if (typeof mention.start !== "number" || typeof mention.length !== "number") continue;
    const start = mention.start;
    const end = start + mention.length;
    if (start < 0 || end > text.length || overlaps(spans, start, end)) continue;
    spans.push({ start, end, piece: { kind: "mention", text: visibleText(text.slice(start, end)), mention } });
  }
  for (const match of text.matchAll(MENTION_WORD)) {
    const start = match.index ?? 0;
    let word = match[0];
    while (/[._'-]$/.test(word)) word = word.slice(0, -1);
    const end = start + word.length;
    if (word.length < 2) continue;
    if (start > 0 && BEFORE_BLOCKERS.test(text[start - 1])) continue;
    const after = text[end];
    if (after !== undefined && AFTER_BLOCKERS.test(after) && !isFullStop(text, end)) continue;
    if (overlaps(spans, start, end)) continue;
    spans.push({
      start,
      end,
      piece: { kind: "mention", text: word, mention: { label: word, kind: mentionKindOf(word) } },
    });
  }
  spans.sort((a, b) => a.start - b.start);
  const pieces: TextPiece[] = [];
  let cursor = 0;
  for (const span of spans) {
    if (span.start > cursor) pieces.push({ kind: "text", text: text.slice(cursor, span.start) });
    pieces.push(span.piece);
    cursor = span.end;
  }
  if (cursor < text.length) pieces.push({ kind: "text", text: text.slice(cursor) });
  return pieces;
}

export function mentionAriaLabel(mention: MentionRecord, label: string): string {
  return mention.kind === "all" ? `${label}, all people in this group` : `${label}, ${mention.kind} mention`;
}
