// A chat with one of the account's own cloud agents: a local agent chat
// whose session names the agent and carries its definition, so that its
// turns answer as that agent and the chat goes up to the account's own agent
// conversation aimed at it. Choosing the agent again opens its latest chat.
import type { CanonicalSession, JsonObject } from "../transcript/canonical";
import { ownedAgentIdentityId, ownedAgentIdentity } from "../transcript/canonical";

export const AGENT_IDENTITY_FAILED = "Unable to resolve agent identity.";

/** What a chat needs of an agent view of an own definition. */
export interface OwnCloudAgent {
  cloudAgentId: string;
  name: string;
  role: string;
  systemPrompt: string;
  cloudAgentSourceSummary?: string | null;
  cloudAgentBoundaries: string[];
  cloudAgentSkills: Array<{ name: string; description: string; content?: string | null }>;
  loadedTools: string[];
  loadedPlugins: string[];
  cloudAgentOwnerAccountId: string;
}

export interface AgentChatDeps {
  accountId: string;
  profileIdentityId: () => string | null;
  sessions: () => readonly CanonicalSession[];
  command: (name: string, args: Record<string, unknown>) => Promise<unknown>;
  uuid: () => string;
  open: (sessionId: string) => Promise<void>;
}

/** The agent's latest open local chat, or null. */
export function latestCloudAgentChat(
  sessions: readonly CanonicalSession[],
  cloudAgentId: string,
): CanonicalSession | null {
  let best: CanonicalSession | null = null;
  for (const s of sessions) {
    if (s.kind !== "direct-agent" || s.status !== "active" || s.metadata?.cloudAgentId !== cloudAgentId) continue;
    if (!best || (s.lastMessageAtMs ?? s.updatedAtMs) > (best.lastMessageAtMs ?? best.updatedAtMs)) best = s;
  }
  return best;
}

// The definition the session answers with (read by each send) and the agent it is aimed at.
function agentMetadata(agent: OwnCloudAgent): JsonObject {
  return {
    createdFrom: "chat-create-flow",
    cloudAgentId: agent.cloudAgentId,
    cloudAgentName: agent.name,
    cloudAgentRole: agent.role,
    cloudAgentSystemPrompt: agent.systemPrompt,
    cloudAgentSourceSummary: agent.cloudAgentSourceSummary ?? "",
    cloudAgentBoundaries: agent.cloudAgentBoundaries,
    cloudAgentSkills: agent.cloudAgentSkills.map((s) => ({
      name: s.name,
      description: s.description,
      content: s.content ?? "",
    })),
    cloudAgentTools: agent.loadedTools,
    cloudAgentPlugins: agent.loadedPlugins,
    cloudAgentOwnerAccountId: agent.cloudAgentOwnerAccountId,
  };
}

/** Opens the agent's latest chat, else makes its first one (the agent's identity saved first). */
export async function startChatWithCloudAgent(agent: OwnCloudAgent, deps: AgentChatDeps): Promise<string> {
  const latest = latestCloudAgentChat(deps.sessions(), agent.cloudAgentId);
  if (latest) {
    await deps.open(latest.id);
    return latest.id;
  }
  const profile = deps.profileIdentityId();
  if (!profile) throw new Error("Local profile identity is not ready yet.");
  const identity = ownedAgentIdentityId(agent.cloudAgentId);
  try {
    await deps.command("desktop_canonical_upsert_identity_fast", {
      request: ownedAgentIdentity(agent.cloudAgentId, agent.name.trim(), profile, deps.accountId),
    });
  } catch {
    throw new Error(AGENT_IDENTITY_FAILED);
  }
  const id = `session:direct-agent:${deps.uuid()}`;
  await deps.command("desktop_canonical_open_or_create_session_fast", {
    request: {
      id,
      kind: "direct-agent",
      title: agent.name.trim() || "New session",
      status: "active",
      createdByIdentityId: profile,
      primaryIdentityId: identity,
      // Each chat stands alone, as the chats made from the account's own agent conversation do.
      relationshipIdentityId: null,
      participantIdentityIds: [profile, identity],
      metadata: agentMetadata(agent),
    },
  });
  await deps.open(id);
  return id;
}
