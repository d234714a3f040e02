// Secrets never leave the desktop inside a published execution snapshot.

const REDACTED = "[redacted]";

const BEARER = /\bBearer\s+(?!\[redacted\])[A-Za-z0-9._~+/=-]+/g;

// Provider secret keys, code-host tokens, chat-workspace tokens, cloud API keys.
const KEY_PREFIXES =
  /(?<![A-Za-z0-9_-])(?:sk-|sk_|rk_|pk_live_|ghp_|gho_|ghu_|ghs_|ghr_|github_pat_|glpat-|xox[abprs]-|AIza|AKIA|ASIA)[A-Za-z0-9_-]{8,}/g;

// Header-like names whose value runs to the end of the line.
const LINE_VALUE = /\b((?:proxy-)?authorization|cookie)([ \t]*[:=])(?![ \t]*(?:Bearer )?\[redacted\])[^\r\n]*/gi;

const SENSITIVE_NAME = "authorization|cookie|credential|password|private.?key|secret|token|api.?key";

const QUOTED_VALUE = new RegExp(`(${SENSITIVE_NAME})([ \\t]*[:=][ \\t]*)("[^"\\r\\n]*"|'[^'\\r\\n]*')`, "gi");
const PLAIN_VALUE = new RegExp(
  `(${SENSITIVE_NAME})([ \\t]*[:=])(?![ \\t]*(?:Bearer )?\\[redacted\\])[ \\t]*[^\\s"';]+`,
  "gi",
);

const SENSITIVE_KEY = new RegExp(SENSITIVE_NAME, "i");

function separator(raw: string): string {
  return raw.replace(/[ \t]/g, "");
}

/** Redacts bearer tokens, known key shapes and the values of sensitive names in a text. */
export function redactText(text: string): string {
  if (!text) return text;
  return text
    .replace(BEARER, `Bearer ${REDACTED}`)
    .replace(KEY_PREFIXES, REDACTED)
    .replace(LINE_VALUE, (_all, name: string, sep: string) => `${name}${separator(sep)}${REDACTED}`)
    .replace(QUOTED_VALUE, (_all, name: string, sep: string) => `${name}${separator(sep)}${REDACTED}`)
    .replace(PLAIN_VALUE, (_all, name: string, sep: string) => `${name}${separator(sep)}${REDACTED}`);
}

function redactValue(value: unknown): unknown {
  if (typeof value === "string") return redactText(value);
  if (Array.isArray(value)) return value.map(redactValue);
  if (value && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [key, inner] of Object.entries(value as Record<string, unknown>)) {
      out[key] = SENSITIVE_KEY.test(key) ? REDACTED : redactValue(inner);
    }
    return out;
  }
  return value;
}

/** Tool arguments: parsed and rewritten compactly; text that does not parse is dropped. */
export function redactArguments(argumentsText: string): string {
  if (!argumentsText) return "";
  try {
    return JSON.stringify(redactValue(JSON.parse(argumentsText)));
  } catch {
    return "";
  }
}
