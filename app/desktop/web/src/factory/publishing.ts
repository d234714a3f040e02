// Publishing a finished skill, tool or plugin build: tested first unless it
// is ready, then installed (skills) or recorded as a published definition,
// retargeted to the artifact's key and marked published.
import type { BuilderStatus } from "./buildSession";
import { artifactTargetKey, parseTargetKey, type ArtifactKind } from "./targets";

export interface PublishPorts {
  accountId: string | null;
  testDraft(): Promise<BuilderStatus | null>;
  retarget(targetKey: string): Promise<BuilderStatus>;
  markPublished(): Promise<BuilderStatus>;
  installSkill(args: { draftId: string; skillName: string; scope: "global"; expectedFingerprint: string }): Promise<{ id?: string; name?: string } | null>;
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

async function readyStatus(status: BuilderStatus | null, ports: PublishPorts): Promise<BuilderStatus> {
  if (!status) throw new Error("The Factory draft is unavailable.");
  if (status.publishReady) return status;
  ports.progress("Testing the draft before publishing…");
  const tested = await ports.testDraft();
  if (!tested?.publishReady) throw new Error(tested?.testReport?.summary || "The agent test did not pass. Review Runs and try again.");
  return tested;
}

export async function publishArtifactBuild(kind: "skill" | "tool" | "plugin", status: BuilderStatus | null, ports: PublishPorts): Promise<Published> {
  ports.progress(publishProgressText(kind, true));
  const ready = await readyStatus(status, ports);
  if (kind === "skill") {
    const skill = ready.draft.skills[0];
    if (!skill) throw new Error("The Factory draft does not contain an installable skill.");
    const installed = await ports.installSkill({ draftId: ready.draftId, skillName: skill.name, scope: "global", expectedFingerprint: ready.validation.fingerprint });
    const id = installed?.id || skill.name;
    await ports.retarget(artifactTargetKey(ports.accountId, "skill", id));
    await ports.markPublished();
    await ports.reloadLibrary();
    return { kind, artifactId: id, message: `${installed?.name || skill.name} was published to Lib and remains disabled until it is managed in Build.` };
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

// Library tools and plugins: published definitions of Factory builds.
export interface LibraryArtifact {
  id: string;
  kind: "tool" | "plugin";
  name: string;
  description: string;
  status: string;
}

export function publishedArtifacts(builds: Array<{ targetKey: string; artifactKind: string; name: string; lifecycle: string }>, kind: "tool" | "plugin"): LibraryArtifact[] {
  const out = new Map<string, LibraryArtifact>();
  for (const build of builds) {
    const parsed = parseTargetKey(build.targetKey);
    if (build.lifecycle !== "published" || parsed?.kind !== kind || !parsed.artifactId) continue;
    const id = parsed.artifactId;
    const name = id.startsWith(`${kind}:`) ? id.slice(kind.length + 1) : build.name;
    if (!name) continue;
    out.set(name, { id, kind, name, description: `Published Tamsu Factory ${kind} definition.`, status: "Published" });
  }
  return [...out.values()].sort((a, b) => a.name.localeCompare(b.name));
}
