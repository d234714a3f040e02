// The agents the Factory's Agent section lists: the user's own local agent,
// the user's cloud agents and the cloud agents shared with the user, each as
// one record the list, the inspection and the builds read.
import type { CloudAgentDefinition } from "../cloudAgents/definitions";
import type { FactoryDraft } from "./targets";

export const LOCAL_AGENT_ID = "desktop:local-agent";

export interface AgentView {
  id: string;
  name: string;
  role: string;
  status: string;
  // The user's own local agent, or the user's own cloud agent.
  owned: boolean;
  local: boolean;
  accessScope: "private" | "participant_conversations" | null;
  systemPrompt: string;
  skills: string[];
  tools: string[];
  plugins: string[];
  model: string | null;
  provider: string | null;
  thinking: string | null;
  cloud: CloudAgentDefinition | null;
}

export function localAgentView(label: string, defaults: { defaultProvider?: string; defaultModel?: string } | null | undefined, enabledSkills: string[]): AgentView {
  return {
    id: LOCAL_AGENT_ID,
    name: label.trim() || "Tamsu",
    role: "",
    status: "Active",
    owned: true,
    local: true,
    accessScope: null,
    systemPrompt: "",
    skills: [...enabledSkills].sort((a, b) => a.localeCompare(b)),
    tools: [],
    plugins: [],
    model: defaults?.defaultModel || null,
    provider: defaults?.defaultProvider || null,
    thinking: null,
    cloud: null,
  };
}

export function cloudAgentView(agent: CloudAgentDefinition, accountId: string | null): AgentView {
  const routing = agent.modelRouting;
  return {
    id: agent.agentId,
    name: agent.name,
    role: agent.role,
    status: agent.status,
    owned: !!accountId && agent.ownerAccountId === accountId,
    local: false,
    accessScope: agent.accessScope === "participant_conversations" ? "participant_conversations" : "private",
    systemPrompt: agent.systemPrompt,
    skills: agent.skills.map((s) => s.name),
    tools: routing.tools ?? [],
    plugins: routing.plugins ?? [],
    model: routing.defaultModel ?? null,
    provider: routing.defaultAuthProvider ?? null,
    thinking: routing.thinking ?? null,
    cloud: agent,
  };
}

export function accessText(agent: AgentView): string {
  if (agent.accessScope === "participant_conversations") return "People in my chats can mention it";
  return agent.owned ? "Only me" : "Shared with me";
}

export const capabilityCount = (agent: AgentView) => agent.skills.length + agent.tools.length + agent.plugins.length;

/** Agents whose name, role or status holds the search, case-insensitive. */
export function matchingAgents(agents: readonly AgentView[], search: string): AgentView[] {
  const query = search.trim().toLowerCase();
  return agents.filter((a) => !query || [a.name, a.role, a.status].some((t) => t.toLowerCase().includes(query)));
}

// The seed of the local agent's build: what the runtime shows of it.
export function localAgentSeed(agent: AgentView): FactoryDraft {
  return {
    name: agent.name,
    role: agent.role || "Tamsu agent",
    description: agent.role || "Tamsu agent",
    systemPrompt: agent.systemPrompt,
    sourceSummary: "",
    boundaries: "",
    access: "only-me",
    provider: agent.provider,
    model: agent.model,
    thinking: agent.thinking,
    tools: agent.tools,
    plugins: agent.plugins,
    skills: agent.skills.map((name) => ({ name, description: "", path: `skills/${name}/SKILL.md`, content: "" })),
  };
}

export interface LocalAgentPorts {
  setSkillEnabled(name: string, enabled: boolean): Promise<unknown>;
  rename(name: string): Promise<unknown>;
  progress(text: string): void;
}

// Publishing the local agent's draft: the runtime's skills switched off and
// on one by one, then a changed name. The build stays a draft of the agent.
export async function publishLocalAgent(saved: FactoryDraft, draft: FactoryDraft, ports: LocalAgentPorts): Promise<string> {
  ports.progress(`Publishing ${saved.name}…`);
  const before = new Set(saved.skills.map((s) => s.name));
  const after = new Set(draft.skills.map((s) => s.name));
  for (const name of before) if (!after.has(name)) await ports.setSkillEnabled(name, false);
  for (const name of after) if (!before.has(name)) await ports.setSkillEnabled(name, true);
  const name = draft.name.trim();
  if (name && name !== saved.name.trim()) await ports.rename(name);
  return `${name || saved.name} is published and ready.`;
}
