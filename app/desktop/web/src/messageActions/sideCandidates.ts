// Which chats the Ask Agent side chat can show: the own agent's private
// sessions (forks under their parents), and the one it suggests for a page.
import { readConversationKey } from "../chats/keys";
import type { ChatConversation } from "../chats/conversation";
import { agentSessions, MAX_FORK_DEPTH } from "../chats/sidebar";

export interface SideCandidate {
  conversation: ChatConversation;
  depth: number;
}

const bare = (id: string) => id.replace(/^human:/, "");
const isGroupId = (id: string | undefined) => Boolean(id && /^session:group[:-]/.test(id));

/** A private session of the own agent: not a draft, group or shared chat, and nobody else human in it. */
export function isPrivateAgentChat(conversation: ChatConversation, viewerId: string): boolean {
  if (conversation.type !== "owned-agent" || conversation.archived) return false;
  if (conversation.id.startsWith("draft:") || isGroupId(conversation.id) || isGroupId(conversation.canonicalSessionId))
    return false;
  if (readConversationKey(conversation.id)?.kind === "person") return false;
  if (conversation.sessionSource === "bridge-session-thread") return false;
  const viewer = bare(viewerId);
  return !(conversation.canonicalParticipants ?? []).some(
    (p) => p.kind === "human" && (!viewer || bare(p.id) !== viewer),
  );
}

export function askAgentCandidates(conversations: readonly ChatConversation[], viewerId: string): SideCandidate[] {
  const own = conversations.filter((c) => isPrivateAgentChat(c, viewerId));
  return agentSessions(own).map((s) => ({ conversation: s.conversation, depth: Math.min(s.depth, MAX_FORK_DEPTH) }));
}

// The peers a conversation is with: its cloud key's peer and its participant space.
function peersOf(conversation: ChatConversation): string[] {
  return [readConversationKey(conversation.id)?.peerAccountId, conversation.participantSpaceId].filter(
    (p): p is string => Boolean(p),
  );
}

/** The suggested side chat of a page: the private chat paired with a person chat (the same peer), else the first. */
export function suggestedSideChat(
  page: ChatConversation,
  candidates: readonly SideCandidate[],
): ChatConversation | null {
  const others = candidates.filter((c) => c.conversation.id !== page.id);
  if (page.type === "person") {
    const peers = peersOf(page);
    const paired = peers.length
      ? others.find((c) => peersOf(c.conversation).some((p) => peers.includes(p)))
      : undefined;
    if (paired) return paired.conversation;
  }
  return others[0]?.conversation ?? null;
}
