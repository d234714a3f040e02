// The Factory's library data: the installed skills, one skill's files as the library shows them, and the kinds
// the library lists.
import { useCallback, useEffect, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import type { InstalledSkill } from "./CommunitySkills";
import type { LibraryArtifact } from "./publishing";

export type LibKind = "skill" | "tool" | "plugin";

export function useInstalledSkillLibrary() {
  const [skills, setSkills] = useState<InstalledSkill[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const refresh = useCallback(async () => {
    setLoading(true);
    try {
      setSkills((await desktopCommand<InstalledSkill[]>("desktop_skill_library_list")) ?? []);
      setError(null);
    } catch {
      setError("Tamsu could not load the installed skill library.");
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => void refresh(), [refresh]);
  return { skills, loading, error, refresh };
}

export type InstalledSkillLibrary = ReturnType<typeof useInstalledSkillLibrary>;

type SkillDetail = { files?: Array<{ path: string; text?: boolean }>; skillMd?: string };

/** One installed skill's files, the file chosen (SKILL.md first) and its text as last read. */
export function useSkillDetail(skill: InstalledSkill) {
  const [detail, setDetail] = useState<SkillDetail | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [file, setFile] = useState<string | null>(null);
  const [text, setText] = useState<{ path: string; value: string | null; error?: string } | null>(null);
  useEffect(() => {
    setDetail(null);
    setError(null);
    setFile(null);
    desktopCommand<SkillDetail>("desktop_skill_library_detail", { skillId: skill.id }).then(
      (d) => {
        setDetail(d);
        const files = d?.files ?? [];
        setFile(files.find((f) => f.path === "SKILL.md")?.path ?? files[0]?.path ?? null);
      },
      () => setError(`Unable to inspect ${skill.name}.`),
    );
  }, [skill.id, skill.name]);
  useEffect(() => {
    if (!file || file === "SKILL.md") return;
    let live = true;
    setText({ path: file, value: null });
    desktopCommand<string>("desktop_skill_library_read_file", { skillId: skill.id, path: file }).then(
      (value) => live && setText({ path: file, value: typeof value === "string" ? value : "" }),
      () => live && setText({ path: file, value: null, error: `Unable to read ${file}.` }),
    );
    return () => {
      live = false;
    };
  }, [file, skill.id]);
  return { detail, error, file, setFile, text };
}

export interface LibraryQuery {
  library: InstalledSkillLibrary;
  artifacts: Record<"tool" | "plugin", LibraryArtifact[]>;
  // The agents whose loaded skills tell which use a skill.
  agents: ReadonlyArray<{ name: string; skills: readonly string[] }>;
  kind: LibKind;
  mode: "mine" | "community";
  search: string;
  selected: string | null;
}

/** What the Lib section lists of the shown kind for its search, and the item chosen. */
export function libraryListing({ library, artifacts, agents, kind, mode, search, selected }: LibraryQuery) {
  const counts = { skill: library.skills.length, tool: artifacts.tool.length, plugin: artifacts.plugin.length };
  const query = search.trim().toLowerCase();
  const matches = (...texts: string[]) => !query || texts.some((t) => t.toLowerCase().includes(query));
  const skillUsers = (name: string) => agents.filter((a) => a.skills.includes(name)).map((a) => a.name);
  const shownSkills =
    kind === "skill"
      ? library.skills.filter((s) =>
          matches(s.name, s.description ?? "", s.enabled ? "Enabled" : "Disabled", ...skillUsers(s.name)),
        )
      : [];
  const shownArtifacts =
    kind === "skill" ? [] : artifacts[kind].filter((a) => matches(a.name, a.description, a.status, ...a.usedBy));
  const skill = kind === "skill" ? (library.skills.find((s) => s.id === selected) ?? null) : null;
  const artifact = kind !== "skill" ? (artifacts[kind].find((a) => a.id === selected) ?? null) : null;
  const community = kind === "skill" && mode === "community";
  return { counts, skillUsers, shownSkills, shownArtifacts, skill, artifact, community };
}
