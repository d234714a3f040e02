// Keys of direct cloud conversations and the session ids they carry.
import { directSessionId } from "../sync/wire";

const PREFIX = "cloud:conversation:";
const BRIDGE = "bridge:cloud:";

export type ConversationKind = "person" | "agent";

export interface ConversationKey {
  peerAccountId: string;
  kind: ConversationKind;
  sessionId: string | null;
}

export function conversationKey(peerAccountId: string, kind: ConversationKind, sessionId?: string | null): string {
  const base = `${PREFIX}${encodeURIComponent(peerAccountId.trim())}:${kind}`;
  return sessionId ? `${base}:session:${encodeURIComponent(sessionId)}` : base;
}

function decode(part: string): string | null {
  try {
    return decodeURIComponent(part).trim();
  } catch {
    return null;
  }
}

export function readConversationKey(key: string): ConversationKey | null {
  const bridge = key.startsWith(BRIDGE);
  if (!bridge && !key.startsWith(PREFIX)) return null;
  const rest = key.slice(bridge ? BRIDGE.length : PREFIX.length);
  const cut = rest.indexOf(":session:");
  let peerPart = cut >= 0 ? rest.slice(0, cut) : rest;
  const sessionPart = cut >= 0 ? rest.slice(cut + ":session:".length) : null;
  let kind: ConversationKind = "agent";
  if (peerPart.endsWith(":person")) {
    kind = "person";
    peerPart = peerPart.slice(0, -":person".length);
  } else if (!bridge && peerPart.endsWith(":agent")) {
    peerPart = peerPart.slice(0, -":agent".length);
  }
  const peer = bridge ? peerPart.trim() : decode(peerPart);
  const session = sessionPart === null ? null : decode(sessionPart);
  if (!peer || (sessionPart !== null && session === null)) return null;
  return { peerAccountId: peer, kind, sessionId: session || null };
}

export const isConversationKey = (text: string) => readConversationKey(text) !== null;

export { directSessionId };

export const systemAgentSessionId = (accountId: string, agentId: string) =>
  `session:direct-system-agent:${encodeURIComponent(accountId)}:${encodeURIComponent(agentId)}`;

export function systemAgentOfSession(sessionId: string): string | null {
  const prefix = "session:direct-system-agent:";
  if (!sessionId.startsWith(prefix)) return null;
  const parts = sessionId.slice(prefix.length).split(":");
  if (parts.length !== 2) return null;
  return decode(parts[1]) || null;
}
