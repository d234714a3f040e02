// The agents the Factory's Agent section lists: the agents of the hosts (the
// cloud's one agent is the user's own), else the desktop's local agent, then
// the user's cloud agents and those shared with the user, each as one record
// the list, the inspection and the builds read.
import type { CloudAgentDefinition } from "../cloudAgents/definitions";
import type { SharedAgentSummary } from "../cloudAgents/store";
import type { CloudHost } from "../directChats/host";
import type { FactoryDraft } from "./targets";
import { configFileOf, type LocalAgentConfig } from "./localAgentConfig";
import { ROUTE_UNAVAILABLE, type LocalAgentPrefs } from "./localAgentRoute";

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
  fallbackModel: string | null;
  // How it is reached, and the tasks it runs.
  messaging: string;
  tasks: number;
  collaborationConfig: string | null;
  contactId: string | null;
  cloud: CloudAgentDefinition | null;
  identityFiles: string[];
  // The local agent's configuration file, when its runtime exposes one.
  configPath: string | null;
  activities: string[];
}

// What the desktop chat state tells of the local agent.
export interface LocalAgentProfile {
  label?: string;
  systemPrompt?: string;
  loadedSkills?: string[];
  loadedTools?: string[];
  loadedPlugins?: string[];
  identityFiles?: string[];
  defaultProvider?: string;
  defaultModel?: string;
  lastActivities?: string[];
}

const sorted = (list: readonly string[]) => [...list].sort((a, b) => a.localeCompare(b));
const textList = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];

// The local agent: its configuration file's values where it has one, else
// what the runtime shows (the library's enabled skills for its skills).
export function localAgentView(
  label: string,
  profile: LocalAgentProfile | null | undefined,
  enabledSkills: string[],
  config?: LocalAgentConfig | null,
  prefs?: LocalAgentPrefs,
): AgentView {
  const identityFiles = textList(profile?.identityFiles);
  return {
    id: LOCAL_AGENT_ID,
    name: label.trim() || "Tamsu",
    role: "Local desktop agent",
    status: "Active",
    owned: true,
    local: true,
    accessScope: prefs?.access === "participant-conversations" ? "participant_conversations" : null,
    systemPrompt: config?.systemPrompt ?? (typeof profile?.systemPrompt === "string" ? profile.systemPrompt : ""),
    skills: sorted(config?.loadedSkills ?? enabledSkills),
    tools: sorted(config?.loadedTools ?? textList(profile?.loadedTools)),
    plugins: sorted(config?.loadedPlugins ?? textList(profile?.loadedPlugins)),
    model: profile?.defaultModel || null,
    provider: profile?.defaultProvider || null,
    thinking: null,
    fallbackModel: prefs?.fallbackModel ?? null,
    messaging: "Local runtime",
    tasks: 0,
    collaborationConfig: "Local runtime",
    contactId: null,
    cloud: null,
    identityFiles,
    configPath: configFileOf(identityFiles),
    activities: textList(profile?.lastActivities),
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
    fallbackModel: null,
    messaging: "Cloud synced",
    tasks: 0,
    collaborationConfig: "Agent",
    contactId: `cloud-agent:${agent.agentId}`,
    cloud: agent,
    identityFiles: [],
    configPath: null,
    activities: [],
  };
}

/** An agent another account shares with the user's chats: listed to inspect, never built here. */
export function sharedAgentView(agent: SharedAgentSummary): AgentView {
  return {
    id: `shared-agent:${agent.agentId}`,
    name: agent.name,
    role: agent.role,
    status: "Shared",
    owned: false,
    local: false,
    accessScope: agent.accessScope,
    systemPrompt: "",
    skills: [],
    tools: [],
    plugins: [],
    model: null,
    provider: null,
    thinking: null,
    fallbackModel: null,
    messaging: `Shared by ${agent.ownerDisplayName || "a contact"}`,
    tasks: 0,
    collaborationConfig: "Agent",
    contactId: `cloud-agent:${agent.agentId}`,
    cloud: null,
    identityFiles: [],
    configPath: null,
    activities: agent.description ? [agent.description] : [],
  };
}

const withoutScheme = (url: string) => url.replace(/^https?:\/\//, "");

// One record per agent of the hosts (each host and agent once); without any,
// the local agent alone; then the cloud agents not listed yet, by name. The
// local agent's own configuration is shown on the host agent that is active,
// and its configured name (`localName`) on the default one.
export function agentDirectory(
  hosts: readonly CloudHost[],
  local: AgentView | null,
  localName: string | null,
  definitions: readonly AgentView[],
): AgentView[] {
  const out: AgentView[] = [];
  const listed = new Set<string>();
  const hostAgents = new Set<string>();
  for (const host of hosts) {
    for (const agent of host.agents) {
      const key = JSON.stringify([host.id, agent.id]);
      if (hostAgents.has(key)) continue;
      hostAgents.add(key);
      const active = agent.id === host.activeAgentId;
      const mine = active ? local : null;
      const server = withoutScheme(host.endpoint);
      out.push({
        id: agent.id,
        name: (agent.isDefault || active ? localName?.trim() : null) || agent.label,
        role: "My agent",
        status: agent.isActive
          ? "Active"
          : agent.isDefault
            ? "Default"
            : agent.registered
              ? "Registered"
              : "Local only",
        owned: true,
        // The collaboration default is the user's own local agent.
        local: agent.isDefault,
        accessScope: mine?.accessScope ?? null,
        systemPrompt: mine?.systemPrompt ?? "",
        skills: mine?.skills ?? [],
        tools: mine?.tools ?? [],
        plugins: mine?.plugins ?? [],
        model: agent.defaultModel || local?.model || agent.runtime,
        provider: local?.provider || host.ownerName,
        thinking: agent.thinking,
        fallbackModel: agent.fallbackModel ?? mine?.fallbackModel ?? null,
        messaging: "Direct local chat",
        tasks: 0,
        collaborationConfig: server,
        contactId: `collaboration-agent:${host.id}:${agent.id}`,
        cloud: null,
        identityFiles: mine?.identityFiles ?? [],
        configPath: mine?.configPath ?? null,
        activities: mine
          ? mine.activities
          : [`Human ID: ${host.humanId}`, `Node ID: ${agent.nodeId}`, `Discovery: ${host.discoveryMode}`],
      });
      listed.add(agent.id);
    }
  }
  if (out.length === 0 && local) {
    out.push(local);
    listed.add(local.id);
  }
  const rest = definitions.filter(
    (d) => !listed.has(d.id) && !(d.cloud && listed.has(`cloud-agent:${d.cloud.agentId}`)),
  );
  return [...out, ...[...rest].sort((a, b) => a.name.localeCompare(b.name))];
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
    boundaries: [],
    access: agent.accessScope === "participant_conversations" ? "participant-conversations" : "only-me",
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
  // The chosen avatar, stored as the account's agent avatar; absent when no account holds it.
  saveAvatar?(): Promise<unknown>;
  // Saves the configuration file; absent when the runtime exposes none.
  saveConfig?(draft: FactoryDraft): Promise<string>;
  // Saves the route (with the fallback model chosen on the page); absent when the runtime keeps none.
  saveRoute?(draft: FactoryDraft, fallbackModel: string | null): Promise<string>;
  // Remembers a changed access setting.
  saveAccess?(access: FactoryDraft["access"]): void;
}

const sameSet = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x) => b.includes(x));

// Publishing the local agent's draft: the runtime's skills switched off and
// on one by one, a changed name and a chosen avatar, a changed route, then the
// configuration file when the prompt or a capability list changed, and a
// changed access remembered. The build stays a draft of the agent. A route
// change where the runtime keeps none fails the publish before anything is changed.
export async function publishLocalAgent(
  saved: FactoryDraft,
  draft: FactoryDraft,
  ports: LocalAgentPorts,
  avatarChosen = false,
  fallback: { saved: string | null; chosen: string | null } = { saved: null, chosen: null },
): Promise<string> {
  ports.progress(`Publishing ${saved.name}…`);
  const routeChanged =
    draft.model !== saved.model ||
    draft.provider !== saved.provider ||
    draft.thinking !== saved.thinking ||
    fallback.chosen !== fallback.saved;
  if (routeChanged && !ports.saveRoute) throw new Error(ROUTE_UNAVAILABLE);
  if (avatarChosen && !ports.saveAvatar)
    throw new Error("Local agent identity updates are unavailable in this session.");
  const before = saved.skills.map((s) => s.name);
  const after = draft.skills.map((s) => s.name);
  for (const name of before) if (!after.includes(name)) await ports.setSkillEnabled(name, false);
  for (const name of after) if (!before.includes(name)) await ports.setSkillEnabled(name, true);
  const name = draft.name.trim();
  if (name && name !== saved.name.trim()) await ports.rename(name);
  if (avatarChosen) await ports.saveAvatar?.();
  if (routeChanged) ports.progress(await ports.saveRoute!(draft, fallback.chosen));
  const configChanged =
    draft.systemPrompt !== saved.systemPrompt ||
    !sameSet(before, after) ||
    !sameSet(draft.tools, saved.tools) ||
    !sameSet(draft.plugins, saved.plugins);
  if (configChanged && ports.saveConfig) ports.progress(await ports.saveConfig(draft));
  if (draft.access !== saved.access) ports.saveAccess?.(draft.access);
  return `${name || saved.name} is published and ready.`;
}
