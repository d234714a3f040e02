// How a Factory build is addressed (target keys), the seeds of new and
// edited builds, and the build's status label.

export type ArtifactKind = "agent" | "skill" | "tool" | "plugin";
const KINDS: readonly ArtifactKind[] = ["agent", "skill", "tool", "plugin"];

function randomId(): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  } catch {
    // Fall through to the time-based id.
  }
  return `${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export function targetPrefix(accountId: string | null | undefined): string {
  return accountId ? `account:${encodeURIComponent(accountId)}` : "device";
}

export function artifactTargetKey(
  accountId: string | null | undefined,
  kind: ArtifactKind,
  artifactId: string,
): string {
  return `${targetPrefix(accountId)}:${kind}:${encodeURIComponent(artifactId)}`;
}

// The form agents were stored under before ids were encoded.
export function legacyAgentTargetKey(accountId: string | null | undefined, agentId: string): string {
  return `${targetPrefix(accountId)}:agent:${agentId}`;
}

export function createTargetKey(
  accountId: string | null | undefined,
  kind: ArtifactKind,
  id: string = randomId(),
): string {
  return `${targetPrefix(accountId)}:create:${kind}:${encodeURIComponent(id)}`;
}

export interface ParsedTargetKey {
  kind: ArtifactKind;
  artifactId: string | null;
  creating: boolean;
}

export function parseTargetKey(key: string): ParsedTargetKey | null {
  let rest: string;
  if (key.startsWith("device:")) rest = key.slice("device:".length);
  else if (key.startsWith("account:")) {
    const colon = key.indexOf(":", "account:".length);
    if (colon < 0) return null;
    rest = key.slice(colon + 1);
  } else return null;
  for (const kind of KINDS) {
    if (rest.startsWith(`create:${kind}:`)) return { kind, artifactId: null, creating: true };
  }
  for (const kind of KINDS) {
    if (!rest.startsWith(`${kind}:`)) continue;
    const raw = rest.slice(kind.length + 1);
    if (!raw) return null;
    try {
      return { kind, artifactId: decodeURIComponent(raw), creating: false };
    } catch {
      return { kind, artifactId: raw, creating: false };
    }
  }
  return null;
}

export function normalizedSkillName(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 64)
    .replace(/-+$/, "");
}

export function skillPath(name: string): string {
  return `skills/${name}/SKILL.md`;
}

export interface DraftSkill {
  name: string;
  description: string;
  path: string;
  content: string;
}

export interface FactoryDraft {
  name: string;
  role: string;
  description: string;
  systemPrompt: string;
  sourceSummary?: string;
  // One boundary per entry, as the builder keeps them.
  boundaries?: string[];
  access: "only-me" | "participant-conversations";
  provider: string | null;
  model: string | null;
  thinking: string | null;
  tools: string[];
  plugins: string[];
  skills: DraftSkill[];
}

export interface RouteDefaults {
  provider: string | null;
  model: string | null;
  thinking: string | null;
}

const NO_ROUTE: RouteDefaults = { provider: null, model: null, thinking: null };

function draft(fields: Partial<FactoryDraft> & Pick<FactoryDraft, "name" | "role">): FactoryDraft {
  return {
    description: "",
    systemPrompt: "",
    access: "only-me",
    ...NO_ROUTE,
    tools: [],
    plugins: [],
    skills: [],
    ...fields,
  };
}

const NEW_SKILL_DESCRIPTION = "Describe when this skill should be used.";

export function newBuildSeed(kind: ArtifactKind, route: RouteDefaults = NO_ROUTE): FactoryDraft {
  if (kind === "agent") return draft({ name: "New agent", role: "Tamsu agent", ...route });
  if (kind === "skill") {
    return draft({
      name: "New skill build",
      role: "Reusable Tamsu skill",
      description: "A private Factory workspace for one reusable skill.",
      systemPrompt:
        "Build and maintain one focused, reusable Tamsu skill. Keep its scope narrow, instructions actionable, and permissions minimal.",
      skills: [
        {
          name: "new-skill",
          description: NEW_SKILL_DESCRIPTION,
          path: skillPath("new-skill"),
          content: `---\nname: new-skill\ndescription: "${NEW_SKILL_DESCRIPTION}"\n---\n\n# New skill\n\nDescribe the focused workflow this skill should guide.\n`,
        },
      ],
    });
  }
  return draft({
    name: kind === "tool" ? "New tool" : "New plugin",
    role: `Tamsu ${kind}`,
    description: `A private Factory workspace for one ${kind}.`,
    systemPrompt: `Define one focused Tamsu ${kind}, including its purpose, boundaries, inputs, outputs, and required setup.`,
    tools: kind === "tool" ? ["new-tool"] : [],
    plugins: kind === "plugin" ? ["new-plugin"] : [],
  });
}

export function existingSkillSeed(skill: { name: string; description: string; content?: string | null }): FactoryDraft {
  const name = normalizedSkillName(skill.name) || "skill";
  return draft({
    name: `${skill.name} skill`,
    role: "Reusable Tamsu skill",
    description: skill.description,
    systemPrompt: `Maintain the ${skill.name} skill without changing the published copy until this draft is tested and published.`,
    skills: skill.content
      ? [{ name, description: skill.description, path: skillPath(name), content: skill.content }]
      : [],
  });
}

export function existingToolSeed(kind: "tool" | "plugin", item: { name: string; description: string }): FactoryDraft {
  return draft({
    name: item.name,
    role: `Tamsu ${kind}`,
    description: item.description,
    systemPrompt: `Maintain the ${item.name} ${kind}. Keep its purpose, inputs, outputs, boundaries, and setup requirements explicit.`,
    tools: kind === "tool" ? [item.name] : [],
    plugins: kind === "plugin" ? [item.name] : [],
  });
}

export interface BuilderStatusView {
  lifecycle?: string | null;
  publishReady?: boolean;
  validation?: { valid?: boolean; fingerprint?: string | null } | null;
  testReport?: { passed?: boolean; fingerprint?: string | null } | null;
  draft?: unknown;
}

export type BuildStatusLabel =
  "Loading" | "Published" | "Needs setup" | "Ready to publish" | "Needs testing" | "Private draft";

export function buildStatusLabel(
  status: BuilderStatusView | null,
  opening: boolean,
  editsOwnLocalAgent: boolean,
): BuildStatusLabel {
  if (opening) return "Loading";
  if (status?.lifecycle === "published") return "Published";
  if (!status?.draft || status.validation?.valid === false) return "Needs setup";
  if (status.publishReady || editsOwnLocalAgent) return "Ready to publish";
  const report = status.testReport;
  if (!report || report.fingerprint !== status.validation?.fingerprint || !report.passed) return "Needs testing";
  return "Private draft";
}
