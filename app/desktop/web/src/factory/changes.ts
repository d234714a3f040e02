// The changes an existing cloud agent's draft makes to the saved agent, in
// the order the Blueprint lists them; publishing needs at least one.
import type { FactoryDraft } from "./targets";

export interface DraftChange {
  label: string;
  detail?: string;
}

const sameSet = (a: readonly string[], b: readonly string[]) => {
  const left = new Set(a);
  const right = new Set(b);
  return left.size === right.size && [...left].every((x) => right.has(x));
};

const entries = (list: readonly string[] | undefined) => (list ?? []).map((entry) => entry.trim()).filter(Boolean);

// A chosen avatar: an uploaded image or a new generated one.
export type ChosenAvatar = { action: "upload" | "regenerate" } | null | undefined;

export function cloudAgentChanges(saved: FactoryDraft, draft: FactoryDraft, avatar?: ChosenAvatar): DraftChange[] {
  const out: DraftChange[] = [];
  if (draft.systemPrompt !== saved.systemPrompt) out.push({ label: "System prompt updated" });
  const skills = draft.skills.map((s) => s.name);
  if (
    !sameSet(
      skills,
      saved.skills.map((s) => s.name),
    )
  )
    out.push({ label: "Skill selection updated", detail: `${skills.length} loaded` });
  if (!sameSet(draft.tools, saved.tools)) out.push({ label: "Tool selection updated" });
  if (!sameSet(draft.plugins, saved.plugins)) out.push({ label: "Plugin selection updated" });
  if (draft.name.trim() && draft.name.trim() !== saved.name.trim()) out.push({ label: "Agent name updated" });
  if (avatar)
    out.push({
      label: "Agent avatar updated",
      detail: avatar.action === "upload" ? "Uploaded image" : "Generated avatar",
    });
  if (draft.role.trim() !== saved.role.trim()) out.push({ label: "Agent role updated" });
  if (draft.description.trim() !== saved.description.trim())
    out.push(
      draft.description.trim()
        ? { label: "Agent description updated" }
        : { label: "Agent description updated", detail: "Cleared" },
    );
  if ((draft.sourceSummary ?? "").trim() !== (saved.sourceSummary ?? "").trim())
    out.push({ label: "Source summary updated" });
  const boundaries = entries(draft.boundaries);
  const before = entries(saved.boundaries);
  if (boundaries.length !== before.length || boundaries.some((b, i) => b !== before[i]))
    out.push({ label: "Agent boundaries updated", detail: `${boundaries.length} configured` });
  if (draft.access !== saved.access) out.push({ label: "Access policy updated" });
  if (draft.model !== saved.model || draft.provider !== saved.provider || draft.thinking !== saved.thinking)
    out.push({ label: "Model routing updated", detail: draft.model || "Runtime default" });
  return out;
}

export const changesHeading = (count: number) => `${count} ${count === 1 ? "change" : "changes"} ready to review`;

// The local agent's changes. Without a writable configuration file its
// runtime takes skill changes only; with one, also the prompt, tools and
// plugins, and the name and avatar as for any agent it owns. Its route counts
// where its settings file keeps one (a new fallback model is a route change
// too), and its access always (the window remembers it).
export function localAgentChanges(
  saved: FactoryDraft,
  draft: FactoryDraft,
  options: { config: boolean; route?: boolean; fallbackChanged?: boolean; avatar?: ChosenAvatar },
): DraftChange[] {
  const withConfig = new Set([
    "System prompt updated",
    "Skill selection updated",
    "Tool selection updated",
    "Plugin selection updated",
    "Agent name updated",
    "Agent avatar updated",
  ]);
  const out = cloudAgentChanges(saved, draft, options.avatar).filter(
    (change) =>
      change.label === "Skill selection updated" ||
      change.label === "Access policy updated" ||
      (options.config && withConfig.has(change.label)) ||
      (options.route && change.label === "Model routing updated"),
  );
  if (options.route && options.fallbackChanged && !out.some((change) => change.label === "Model routing updated"))
    out.push({ label: "Model routing updated", detail: draft.model || "Runtime default" });
  return out;
}
