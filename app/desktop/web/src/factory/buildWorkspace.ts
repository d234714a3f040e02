// The rules of the open build's workspace: which tabs a build shows, what its test and publish buttons say, the
// capabilities a draft may load, what it changed against the saved agent and whether it may be published, and the
// draft file the Files tab edits.
import { useEffect, useState } from "react";
import { cloudAgentChanges, localAgentChanges, type ChosenAvatar } from "./changes";
import type { BuilderStatus, BuildSessionState } from "./buildSession";
import { capabilityDescription } from "./publishing";
import type { ArtifactKind, FactoryDraft } from "./targets";

export type Tab = "files" | "blueprint" | "capabilities" | "runs" | "history";
export type CapabilityKind = "skill" | "tool" | "plugin";

export function workspaceTabs(kind: ArtifactKind): Array<{ id: Tab; label: string }> {
  return kind === "agent"
    ? [
        { id: "blueprint", label: "Blueprint" },
        { id: "capabilities", label: "Capabilities" },
        { id: "runs", label: "Runs" },
        { id: "history", label: "History" },
      ]
    : [
        { id: "files", label: "Files" },
        { id: "runs", label: "Runs" },
        { id: "history", label: "History" },
      ];
}

export function testCheck(status: BuilderStatus, testing: boolean): { title: string; text: string } {
  if (testing)
    return {
      title: "Testing the candidate runtime",
      text: "Tamsu is starting a disposable session with the candidate prompt and skills.",
    };
  const report = status.testReport;
  if (report && report.fingerprint === status.validation.fingerprint)
    return { title: report.passed ? "Runtime test passed" : "Runtime test failed", text: report.summary ?? "" };
  return { title: "Runtime test required", text: "Run a new test after every file change." };
}

export function publishLabel(
  kind: ArtifactKind,
  creating: boolean,
  state: { publishing: boolean; testing: boolean },
): string {
  if (state.testing) return "Testing…";
  if (state.publishing) return "Publishing…";
  if (kind === "agent") return creating ? "Publish agent" : "Publish";
  return `Publish ${kind}`;
}

export function fileLabel(path: string) {
  const at = path.lastIndexOf("/");
  return { name: at >= 0 ? path.slice(at + 1) : path, folder: at >= 0 ? path.slice(0, at) : "" };
}

export const ACCESS_CHOICES: Array<{ value: FactoryDraft["access"]; label: string; text: string }> = [
  {
    value: "only-me",
    label: "Only me",
    text: "Only you can use this agent. It stays synced privately to your Cloud account.",
  },
  {
    value: "participant-conversations",
    label: "People in my chats can mention it",
    text: "People in contact and group chats that include you can @mention this agent.",
  },
];

export type DraftStatus = BuilderStatus & { draft: FactoryDraft };
export const hasDraft = (status: BuilderStatus): status is DraftStatus => status.draft !== null;

export interface Capability {
  kind: CapabilityKind;
  name: string;
  description: string;
  loaded: boolean;
}

// Every known skill, tool and plugin with whether the draft loads it, by name then kind.
export function capabilityList(
  draft: FactoryDraft,
  known: { skills: Array<{ name: string; description?: string | null }>; tools: string[]; plugins: string[] },
): Capability[] {
  const out = new Map<string, Capability>();
  const add = (kind: CapabilityKind, name: string, loaded: boolean, description?: string | null) => {
    const key = `${kind}:${name}`;
    const before = out.get(key);
    out.set(key, {
      kind,
      name,
      loaded: loaded || Boolean(before?.loaded),
      description: before?.description ?? capabilityDescription(kind, name, description),
    });
  };
  for (const s of known.skills) add("skill", s.name, false, s.description);
  for (const t of known.tools) add("tool", t, false);
  for (const p of known.plugins) add("plugin", p, false);
  for (const s of draft.skills) add("skill", s.name, true, s.description);
  for (const t of draft.tools) add("tool", t, true);
  for (const p of draft.plugins) add("plugin", p, true);
  return [...out.values()].sort((a, b) => a.name.localeCompare(b.name) || a.kind.localeCompare(b.kind));
}

/** One draft file of the Files tab: its text as read (read again when the draft changes), as edited, and its saving. */
export function useDraftFile(
  chosen: string,
  fingerprint: BuilderStatus["validation"]["fingerprint"],
  readFile: (path: string) => Promise<unknown>,
  writeFile: (path: string, content: string) => Promise<unknown>,
) {
  const [text, setText] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    let live = true;
    setText(null);
    setError(null);
    readFile(chosen).then(
      (value) => {
        if (!live) return;
        const content =
          typeof value === "string"
            ? value
            : typeof (value as { content?: unknown })?.content === "string"
              ? (value as { content: string }).content
              : "";
        setText(content);
        setSaved(content);
      },
      () => live && setError("Unable to read the draft file."),
    );
    return () => {
      live = false;
    };
  }, [chosen, fingerprint, readFile]);
  const save = () => {
    if (text === null) return;
    setSaving(true);
    writeFile(chosen, text)
      .then(
        () => setSaved(text),
        () => setError("Unable to save the draft file."),
      )
      .finally(() => setSaving(false));
  };
  return { text, setText, error, saving, changed: text !== null && text !== saved, save };
}

export interface WorkspaceBuild {
  kind: ArtifactKind;
  creating: boolean;
  state: BuildSessionState;
  publishing: boolean;
  baseline?: FactoryDraft;
  baselineAvatar?: ChosenAvatar;
  localAgent?: { configPath: string | null; settingsPath?: string | null; fallbackChanged?: boolean };
}

/** What the open build changed, what it may change, whether it may be published, and what its footer says. */
export function workspaceBuild({
  kind,
  creating,
  state,
  publishing,
  baseline,
  baselineAvatar,
  localAgent: local,
}: WorkspaceBuild) {
  const status = state.status;
  const busy = state.opening || state.testing || state.updating || publishing || Boolean(state.activeTurn);
  const draft = status?.draft;
  const changes =
    baseline && draft
      ? local
        ? localAgentChanges(baseline, draft, {
            config: !!local.configPath,
            route: !!local.settingsPath,
            fallbackChanged: local.fallbackChanged,
            avatar: baselineAvatar,
          })
        : cloudAgentChanges(baseline, draft, baselineAvatar)
      : undefined;
  // Kinds the draft may change: a local agent without a configuration file changes only its skills.
  const editable: CapabilityKind[] =
    local && !local.configPath ? ["skill"] : kind === "agent" ? ["skill", "tool", "plugin"] : [kind];
  const publishable =
    !busy &&
    !!status &&
    status.lifecycle !== "published" &&
    status.validation.valid &&
    !!draft &&
    !(kind === "skill" && !draft.skills.length) &&
    !(kind === "tool" && !draft.tools.length) &&
    !(kind === "plugin" && !draft.plugins.length) &&
    !(changes && changes.length === 0);
  const footer =
    kind !== "agent"
      ? `${kind[0].toUpperCase()}${kind.slice(1)} draft`
      : creating
        ? "New agent build"
        : changes
          ? `${changes.length} unpublished change${changes.length === 1 ? "" : "s"}`
          : "Agent draft";
  return { status, busy, changes, editable, publishable, footer };
}
