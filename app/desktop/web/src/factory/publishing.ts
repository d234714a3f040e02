// Publishing a finished skill, tool or plugin build: tested first unless it
// is ready, then installed (skills) or recorded as a published definition,
// retargeted to the artifact's key and marked published.
import type { BuilderStatus } from "./buildSession";
import {
  artifactTargetKey,
  normalizedSkillName,
  parseTargetKey,
  type ArtifactKind,
  type FactoryDraft,
} from "./targets";

export interface PublishPorts {
  accountId: string | null;
  testDraft(): Promise<BuilderStatus | null>;
  retarget(targetKey: string): Promise<BuilderStatus>;
  markPublished(): Promise<BuilderStatus>;
  installSkill(args: {
    draftId: string;
    skillName: string;
    scope: "global";
    expectedFingerprint: string;
  }): Promise<{ id?: string; name?: string } | null>;
  reloadLibrary(): Promise<unknown>;
  reloadBuilds(): void;
  progress(text: string): void;
}

export interface Published {
  message: string;
  kind: ArtifactKind;
  artifactId: string;
}

export function publishProgressText(kind: ArtifactKind, creating: boolean, agentName?: string | null): string {
  if (kind === "skill") return "Installing the reviewed skill…";
  if (kind === "tool" || kind === "plugin") return `Publishing the ${kind} definition…`;
  if (creating) return "Publishing the Agent…";
  return `Publishing ${agentName || "agent"}…`;
}

export function publishFailureText(kind: ArtifactKind): string {
  return `Tamsu could not ${kind === "skill" ? "install this skill" : "publish this agent draft"}.`;
}

async function readyStatus(
  status: BuilderStatus | null,
  ports: PublishPorts,
): Promise<BuilderStatus & { draft: FactoryDraft }> {
  if (!status?.draft) throw new Error("The Factory draft is unavailable.");
  if (status.publishReady) return { ...status, draft: status.draft };
  ports.progress("Testing the draft before publishing…");
  const tested = await ports.testDraft();
  if (!tested?.publishReady)
    throw new Error(tested?.testReport?.summary || "The agent test did not pass. Review Runs and try again.");
  if (!tested.draft) throw new Error("The Factory draft is unavailable.");
  return { ...tested, draft: tested.draft };
}

// The directory's boundaries: trimmed, blanks and repeats dropped.
const boundaryList = (boundaries: readonly string[] | undefined) => [
  ...new Set((boundaries ?? []).map((b) => b.trim()).filter(Boolean)),
];

export async function publishArtifactBuild(
  kind: "skill" | "tool" | "plugin",
  status: BuilderStatus | null,
  ports: PublishPorts,
): Promise<Published> {
  ports.progress(publishProgressText(kind, true));
  const ready = await readyStatus(status, ports);
  if (kind === "skill") {
    const skill = ready.draft.skills[0];
    if (!skill) throw new Error("The Factory draft does not contain an installable skill.");
    const installed = await ports.installSkill({
      draftId: ready.draftId,
      skillName: skill.name,
      scope: "global",
      expectedFingerprint: ready.validation.fingerprint,
    });
    const id = installed?.id || skill.name;
    await ports.retarget(artifactTargetKey(ports.accountId, "skill", id));
    await ports.markPublished();
    await ports.reloadLibrary();
    return {
      kind,
      artifactId: id,
      message: `${installed?.name || skill.name} was published to Lib and remains disabled until it is managed in Build.`,
    };
  }
  const name = (kind === "tool" ? ready.draft.tools : ready.draft.plugins)[0];
  if (!name) throw new Error(`The Factory draft does not contain a ${kind} definition.`);
  const artifactId = `${kind}:${name}`;
  await ports.retarget(artifactTargetKey(ports.accountId, kind, artifactId));
  await ports.markPublished();
  ports.reloadBuilds();
  return { kind, artifactId, message: `${name} was published to Lib.` };
}

// The name a build shows: its first skill, tool or plugin, else a new build's kind.
export function buildName(kind: ArtifactKind, status: BuilderStatus | null): string {
  const draft = status?.draft;
  if (kind === "skill") return draft?.skills[0]?.name || "New skill";
  if (kind === "tool") return draft?.tools[0] || "New tool";
  if (kind === "plugin") return draft?.plugins[0] || "New plugin";
  return draft?.name || "New agent";
}

// Library tools and plugins: published definitions of Factory builds, and
// the ones agents load.
export interface LibraryArtifact {
  id: string;
  kind: "tool" | "plugin";
  name: string;
  description: string;
  status: string;
  // Names of the agents that load it.
  usedBy: string[];
}

export function publishedArtifacts(
  builds: Array<{ targetKey: string; artifactKind: string; name: string; lifecycle: string }>,
  kind: "tool" | "plugin",
  agents: ReadonlyArray<{ name: string; tools: readonly string[]; plugins: readonly string[] }> = [],
): LibraryArtifact[] {
  const users = (name: string) =>
    agents.filter((a) => (kind === "tool" ? a.tools : a.plugins).includes(name)).map((a) => a.name);
  const out = new Map<string, LibraryArtifact>();
  for (const build of builds) {
    const parsed = parseTargetKey(build.targetKey);
    if (build.lifecycle !== "published" || parsed?.kind !== kind || !parsed.artifactId) continue;
    const id = parsed.artifactId;
    const name = id.startsWith(`${kind}:`) ? id.slice(kind.length + 1) : build.name;
    if (!name) continue;
    out.set(name, {
      id,
      kind,
      name,
      description: `Published Tamsu Factory ${kind} definition.`,
      status: "Published",
      usedBy: users(name),
    });
  }
  for (const agent of agents) {
    for (const name of kind === "tool" ? agent.tools : agent.plugins) {
      if (!name || out.has(name)) continue;
      const usedBy = users(name);
      const description = `${kind === "tool" ? "Runtime tool" : "Plugin"} used by ${usedBy.length} ${usedBy.length === 1 ? "agent" : "agents"}.`;
      out.set(name, { id: `${kind}:${name}`, kind, name, description, status: "Available", usedBy });
    }
  }
  return [...out.values()].sort((a, b) => a.name.localeCompare(b.name));
}

/** The "Used by" line of a library item. */
export const usedByText = (usedBy: readonly string[]) => (usedBy.length ? usedBy.join(", ") : "Not used by an agent");
export const capital = (text: string) => `${text[0].toUpperCase()}${text.slice(1)}`;

export interface NewAgentPorts extends Omit<PublishPorts, "installSkill" | "reloadLibrary"> {
  createAgent(request: Record<string, unknown>): Promise<{ agentId?: string; id?: string; name?: string }>;
  // The avatar chosen on the page, if any.
  avatar?: { action: "upload"; uploadedAsset: string } | { action: "regenerate"; seed: string } | null;
}

// What a new agent build sends to the cloud agent directory.
export function newAgentRequest(draft: FactoryDraft, avatar?: NewAgentPorts["avatar"]): Record<string, unknown> {
  return {
    // A new agent has no avatar version yet.
    ...(avatar ? { avatarMutation: { ...avatar, expectedVersion: 0 } } : {}),
    accessScope: draft.access === "participant-conversations" ? "participant_conversations" : "private",
    name: draft.name,
    role: draft.role,
    description: draft.description,
    systemPrompt: draft.systemPrompt,
    sourceSummary: draft.sourceSummary ?? "",
    boundaries: boundaryList(draft.boundaries),
    skills: draft.skills.map((s) => ({ name: s.name, description: s.description, content: s.content })),
    modelRouting: {
      defaultModel: draft.model,
      defaultAuthProvider: draft.provider,
      thinking: draft.thinking,
      tools: draft.tools,
      plugins: draft.plugins,
    },
  };
}

export async function publishNewAgent(status: BuilderStatus | null, ports: NewAgentPorts): Promise<Published> {
  ports.progress(publishProgressText("agent", true));
  const ready = await readyStatus(status, {
    ...ports,
    installSkill: async () => null,
    reloadLibrary: async () => null,
  });
  const created = await ports.createAgent(newAgentRequest(ready.draft, ports.avatar));
  const agentId = created.agentId || created.id;
  if (!agentId) throw new Error("Agent response was invalid.");
  await ports.retarget(artifactTargetKey(ports.accountId, "agent", agentId));
  await ports.markPublished();
  ports.reloadBuilds();
  return {
    kind: "agent",
    artifactId: agentId,
    message: `${created.name || ready.draft.name} was created and is ready.`,
  };
}

export const TOOL_DESCRIPTIONS: Record<string, string> = {
  bash: "Run shell commands in the private agent workspace.",
  edit: "Make precise changes to workspace files.",
  find: "Find files and folders by name.",
  grep: "Search text across workspace files.",
  ls: "List files and folders in the workspace.",
  read: "Read files from the workspace.",
  web_fetch: "Read content from a web page.",
  web_search: "Search the web for current information.",
  write: "Create or replace workspace files.",
};

const spaced = (name: string) => name.replace(/[-_]/g, " ");

export function capabilityDescription(kind: "skill" | "tool" | "plugin", name: string, known?: string | null): string {
  if (kind === "skill")
    return known && known !== "Focused instructions for this agent." ? known : `Reusable guidance for ${spaced(name)}.`;
  if (kind === "tool") return TOOL_DESCRIPTIONS[name] ?? `Use ${name} in this agent.`;
  return `Extend this agent with ${name}.`;
}

// Switching a capability on or off in a draft; lists stay sorted by name.
export function withCapability(
  draft: FactoryDraft,
  kind: "skill" | "tool" | "plugin",
  name: string,
  on: boolean,
  knownDescription?: string | null,
): FactoryDraft {
  if (kind === "skill") {
    const rest = draft.skills.filter((s) => s.name !== name);
    const skills = on
      ? [
          ...rest,
          {
            name,
            description: capabilityDescription("skill", name, knownDescription),
            path: `skills/${name}/SKILL.md`,
            content: "",
          },
        ]
      : rest;
    return { ...draft, skills: skills.sort((a, b) => a.name.localeCompare(b.name)) };
  }
  const key = kind === "tool" ? "tools" : "plugins";
  const rest = draft[key].filter((n) => n !== name);
  return { ...draft, [key]: (on ? [...rest, name] : rest).sort((a, b) => a.localeCompare(b)) };
}

// The seed of an existing cloud agent's build.
export function existingAgentSeed(agent: {
  name: string;
  role: string;
  systemPrompt: string;
  description?: string;
  sourceSummary?: string;
  boundaries: string[];
  accessScope: string;
  skills: Array<{ name: string; description: string; content?: string }>;
  modelRouting: {
    defaultModel?: string;
    defaultAuthProvider?: string;
    thinking?: string;
    tools?: string[];
    plugins?: string[];
  };
}): FactoryDraft {
  return {
    name: agent.name || "Agent",
    role: agent.role,
    description: agent.description || agent.sourceSummary || agent.role,
    systemPrompt: agent.systemPrompt,
    sourceSummary: agent.sourceSummary ?? "",
    boundaries: [...agent.boundaries],
    access: agent.accessScope === "participant_conversations" ? "participant-conversations" : "only-me",
    provider: agent.modelRouting.defaultAuthProvider ?? null,
    model: agent.modelRouting.defaultModel ?? null,
    thinking: agent.modelRouting.thinking ?? null,
    tools: agent.modelRouting.tools ?? [],
    plugins: agent.modelRouting.plugins ?? [],
    skills: agent.skills.map((s) => ({
      name: s.name,
      description: s.description,
      path: `skills/${s.name}/SKILL.md`,
      content: s.content ?? "",
    })),
  };
}

// What an existing agent's changes are counted against: its seed, but with the description the definition itself
// holds, so a draft that leaves an unset description unset changes nothing.
export function savedAgentBaseline(agent: Parameters<typeof existingAgentSeed>[0]): FactoryDraft {
  return { ...existingAgentSeed(agent), description: agent.description ?? "" };
}

export interface AgentUpdatePorts extends Omit<NewAgentPorts, "createAgent" | "avatar"> {
  updateAgent(agentId: string, changes: Record<string, unknown>): Promise<unknown>;
  // The avatar chosen on the page, with the agent's current avatar version.
  avatar?:
    | (({ action: "upload"; uploadedAsset: string } | { action: "regenerate"; seed: string }) & {
        expectedVersion: number;
      })
    | null;
}

// An existing cloud agent takes the draft's definition, then the build is marked published.
export async function publishCloudAgent(
  agent: { agentId: string; name: string; description?: string; accessScope: string },
  status: BuilderStatus | null,
  ports: AgentUpdatePorts,
): Promise<Published> {
  ports.progress(publishProgressText("agent", false, agent.name));
  const ready = await readyStatus(status, {
    ...ports,
    installSkill: async () => null,
    reloadLibrary: async () => null,
  });
  const draft = ready.draft;
  const request = newAgentRequest(draft);
  const changes: Record<string, unknown> = {
    name: draft.name || agent.name,
    role: draft.role,
    description: draft.description,
    systemPrompt: draft.systemPrompt,
    sourceSummary: request.sourceSummary,
    boundaries: request.boundaries,
    skills: draft.skills.map((s) => ({
      name: s.name,
      description: s.description || agent.description || "Configured in Tamsu Factory.",
      content: s.content,
    })),
    modelRouting: request.modelRouting,
  };
  if (request.accessScope !== agent.accessScope) changes.accessScope = request.accessScope;
  if (ports.avatar) changes.avatarMutation = ports.avatar;
  await ports.updateAgent(agent.agentId, changes);
  await ports.markPublished();
  ports.reloadBuilds();
  return { kind: "agent", artifactId: agent.agentId, message: `${draft.name || agent.name} is published and ready.` };
}

/** The capability name an entered catalog name, local path or repository names: its last segment, without ".git". */
export function capabilityNameOf(entered: string): string {
  const parts = entered.trim().replace(/\/$/, "").split(/[/\\]/);
  return (parts[parts.length - 1] ?? "").replace(/\.git$/i, "").trim();
}

// Renaming a capability of a draft: a skill takes the normalised name, its
// path and the "name:" line of its front matter; a tool or plugin is
// replaced in its list. Lists stay sorted by name.
export function renamedCapability(
  draft: FactoryDraft,
  kind: "skill" | "tool" | "plugin",
  from: string,
  to: string,
): FactoryDraft {
  if (kind === "skill") {
    const name = normalizedSkillName(to);
    if (!name) return draft;
    const skills = draft.skills.map((s) =>
      s.name === from
        ? {
            ...s,
            name,
            path: `skills/${name}/SKILL.md`,
            content: s.content.replace(
              /^(---\r?\n)([\s\S]*?)(\r?\n---)/,
              (_, open: string, block: string, close: string) =>
                open + block.replace(/^name:.*$/m, `name: ${name}`) + close,
            ),
          }
        : s,
    );
    return { ...draft, skills: skills.sort((a, b) => a.name.localeCompare(b.name)) };
  }
  const key = kind === "tool" ? "tools" : "plugins";
  const name = to.trim();
  if (!name) return draft;
  return {
    ...draft,
    [key]: [...new Set(draft[key].map((n) => (n === from ? name : n)))].sort((a, b) => a.localeCompare(b)),
  };
}
