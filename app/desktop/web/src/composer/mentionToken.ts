// The "@" token under the caret and the own agent's address at the start of a shared message.

export interface MentionToken {
  start: number;
  end: number;
  text: string;
  quoted: boolean;
  query: string;
}

/** The token from the last "@" before the caret, or null when no menu opens. */
export function mentionTokenAt(draft: string, caret: number): MentionToken | null {
  const before = draft.slice(0, caret);
  const at = before.lastIndexOf("@");
  if (at < 0) return null;
  const token = before.slice(at + 1);
  if (token.length > 512 || token.includes("\n")) return null;
  const quoted = token.startsWith('"') || token.startsWith("'");
  if (quoted) {
    const close = token.indexOf(token[0], 1);
    if (close >= 0 && close < token.length - 1) return null;
  } else if (/\s/.test(token)) return null;
  const bare = quoted ? token.slice(1).replace(/["']$/, "") : token;
  return { start: at, end: caret, text: token, quoted, query: bare.replace(/\s+/g, " ").toLowerCase() };
}

const OWN_AGENT_PREFIX = /^@(?:my\s+)?tamsu(?=$|\s|[:;,.!?\u2014-])/i;

/** "@tamsu" or "@my tamsu" at the start becomes the agent's handle unless a mention there already names an agent. */
export function rewriteOwnAgentPrefix(text: string, handle: string, firstMentionIsAgentAtStart: boolean): string {
  if (firstMentionIsAgentAtStart) return text;
  const match = OWN_AGENT_PREFIX.exec(text);
  return match ? `@${handle}${text.slice(match[0].length)}` : text;
}
