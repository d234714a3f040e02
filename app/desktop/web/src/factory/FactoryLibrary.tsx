// The Factory's Lib section: the installed skills (with the community browser), the published tools and plugins,
// and the inspection of the one chosen.
import { useState } from "react";
import { CommunitySkillBrowser, skillSourceLabel, type InstalledSkill } from "./CommunitySkills";
import type { ListScroll } from "./listScroll";
import { capital, usedByText, type LibraryArtifact } from "./publishing";
import { libraryListing, useSkillDetail, type InstalledSkillLibrary, type LibKind } from "./skillLibrary";

function InstalledSkillView({ skill, usedBy, onEdit }: { skill: InstalledSkill; usedBy: string[]; onEdit(): void }) {
  const { detail, error, file, setFile, text } = useSkillDetail(skill);
  const chosen = detail?.files?.find((f) => f.path === file);
  return (
    <article className="tamsu-lib-item">
      <h3>{skill.name}</h3>
      <p className="tamsu-note">Skill · {skill.enabled ? "Enabled" : "Disabled"}</p>
      <button type="button" onClick={onEdit}>
        Edit in Build
      </button>
      <h4>About</h4>
      <p>{skill.description || "No description."}</p>
      <h4>Details</h4>
      <dl>
        <dt>Status</dt>
        <dd>{skill.enabled ? "Enabled" : "Disabled"}</dd>
        <dt>Used by</dt>
        <dd>{usedByText(usedBy)}</dd>
        <dt>Source</dt>
        <dd>{skillSourceLabel(skill)}</dd>
        <dt>Version</dt>
        <dd>{skill.version || "Unversioned"}</dd>
        <dt>Files</dt>
        <dd>{skill.fileCount ?? detail?.files?.length ?? 0}</dd>
      </dl>
      {error && (
        <p role="alert" className="tamsu-error">
          {error}
        </p>
      )}
      {detail?.files && detail.files.length > 0 && (
        <div role="tablist" aria-label="Skill files">
          {detail.files.map((f) => (
            <button
              key={f.path}
              type="button"
              role="tab"
              aria-selected={f.path === file}
              onClick={() => setFile(f.path)}
            >
              {f.path}
            </button>
          ))}
        </div>
      )}
      {file === "SKILL.md" || (!file && detail?.skillMd) ? (
        <pre className="tamsu-file-preview">{detail?.skillMd}</pre>
      ) : chosen && chosen.text === false ? (
        <p>No text preview is available.</p>
      ) : text?.path === file ? (
        text.error ? (
          <p role="alert">{text.error}</p>
        ) : text.value === null ? (
          <p>Loading file…</p>
        ) : (
          <pre className="tamsu-file-preview">{text.value}</pre>
        )
      ) : null}
    </article>
  );
}

function ArtifactView({ item, onEdit }: { item: LibraryArtifact; onEdit(): void }) {
  return (
    <article className="tamsu-lib-item">
      <h3>{item.name}</h3>
      <p className="tamsu-note">
        {capital(item.kind)} · {item.status}
      </p>
      <button type="button" onClick={onEdit}>
        Edit in Build
      </button>
      <h4>About</h4>
      <p>{item.description || "No description."}</p>
      <h4>Details</h4>
      <dl>
        <dt>Status</dt>
        <dd>{item.status}</dd>
        <dt>Used by</dt>
        <dd>{usedByText(item.usedBy)}</dd>
        <dt>Identifier</dt>
        <dd>{item.id}</dd>
      </dl>
      <div className="tamsu-definition-card">
        <strong>{item.name}</strong> <span className="tamsu-note">{capital(item.kind)}</span>
        <p>{item.description || "No description."}</p>
        <code>{item.id}</code>
        <button type="button" onClick={onEdit}>
          Change in Build
        </button>
      </div>
    </article>
  );
}

export function LibSection({
  library,
  artifacts,
  kind,
  onKind,
  selected,
  onSelect,
  onEdit,
  agents,
  search,
  onSearch,
  scroll,
}: {
  library: InstalledSkillLibrary;
  artifacts: Record<"tool" | "plugin", LibraryArtifact[]>;
  // The agents whose loaded skills tell which use a skill.
  agents: ReadonlyArray<{ name: string; skills: readonly string[] }>;
  kind: LibKind;
  onKind(kind: LibKind): void;
  selected: string | null;
  onSelect(id: string | null): void;
  onEdit(kind: LibKind, id: string): void;
  // The query of the shown kind; each kind keeps its own.
  search: string;
  onSearch(search: string): void;
  scroll: ListScroll;
}) {
  const [mode, setMode] = useState<"mine" | "community">("mine");
  const { counts, skillUsers, shownSkills, shownArtifacts, skill, artifact, community } = libraryListing({
    library,
    artifacts,
    agents,
    kind,
    mode,
    search,
    selected,
  });
  return (
    <section aria-label="Lib" className="tamsu-lib">
      <div role="tablist" aria-label="Library sections">
        {(["skill", "tool", "plugin"] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={k === kind} onClick={() => onKind(k)}>
            {capital(k)}s {counts[k]}
          </button>
        ))}
      </div>
      {kind === "skill" && (
        <header>
          <h2>Skills</h2>
          <div role="group" aria-label="Skill source">
            <button type="button" aria-pressed={mode === "mine"} onClick={() => setMode("mine")}>
              My skills {library.skills.length}
            </button>
            <button type="button" aria-pressed={mode === "community"} onClick={() => setMode("community")}>
              Community
            </button>
          </div>
        </header>
      )}
      {community ? <p className="tamsu-note">Community skills</p> : null}
      {community ? (
        <CommunitySkillBrowser installed={library.skills} onInstalled={() => void library.refresh()} />
      ) : (
        <div className="tamsu-lib-body">
          <input
            type="search"
            aria-label={`Search ${kind}s`}
            placeholder={`Search ${kind}s`}
            value={search}
            onChange={(e) => onSearch(e.target.value)}
          />
          {library.error && kind === "skill" && (
            <p role="alert" className="tamsu-error">
              {library.error}
            </p>
          )}
          {shownSkills.length + shownArtifacts.length === 0 && (
            <p className="tamsu-note">{`No ${kind}s match this search.`}</p>
          )}
          <ul key={kind} ref={scroll.ref} onScroll={scroll.onScroll}>
            {kind === "skill"
              ? shownSkills.map((s) => (
                  <li key={s.id}>
                    <button type="button" aria-pressed={s.id === selected} onClick={() => onSelect(s.id)}>
                      {s.name} <span className="tamsu-note">{s.enabled ? "Enabled" : "Disabled"}</span>
                    </button>
                  </li>
                ))
              : shownArtifacts.map((a) => (
                  <li key={a.id}>
                    <button type="button" aria-pressed={a.id === selected} onClick={() => onSelect(a.id)}>
                      {a.name} <span className="tamsu-note">{a.status}</span>
                    </button>
                  </li>
                ))}
          </ul>
          {skill ? (
            <InstalledSkillView
              skill={skill}
              usedBy={skillUsers(skill.name)}
              onEdit={() => onEdit("skill", skill.id)}
            />
          ) : artifact ? (
            <ArtifactView item={artifact} onEdit={() => onEdit(kind, artifact.id)} />
          ) : (
            <div>
              <h3>No {kind} selected</h3>
              <p>Choose a {kind} to inspect.</p>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
