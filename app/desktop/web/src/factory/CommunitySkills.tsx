// The community skill browser of the Lib section: catalogue choice, search,
// review of the exact files with the catalogue's verdict, and installation
// of the reviewed version; plus the source label of installed skills.
import { useEffect, useRef, useState } from "react";
import { desktopCommand } from "../bridge/commands";

export interface CommunitySkillSummary {
  id: string;
  provider: string;
  owner?: string | null;
  slug: string;
  name: string;
  description?: string | null;
  version?: string | null;
  downloads?: number | null;
  sourceUrl?: string | null;
  installed?: boolean;
}

export interface CommunitySkillDetail {
  skill: CommunitySkillSummary;
  files: Array<{ path: string; text?: string | null }>;
  skillMd?: string | null;
  securityStatus?: string | null;
  securitySummary?: string | null;
  reviewDigest: string;
}

export interface InstalledSkill {
  id: string;
  name: string;
  description?: string | null;
  enabled?: boolean;
  origin?: string | null;
  scope?: string | null;
  sourceLabel?: string | null;
  version?: string | null;
  provider?: string | null;
  owner?: string | null;
  sourceUrl?: string | null;
  fileCount?: number;
}

export const SECOND_CATALOGUE_NAME = "skills.sh";
const KNOWN = ["clawhub", "skills-sh"];
export const SEARCH_DEBOUNCE_MS = 320;

export function catalogueChoices(listed: unknown): string[] {
  const list = Array.isArray(listed)
    ? listed.filter((p): p is string => typeof p === "string" && KNOWN.includes(p))
    : [];
  return list.length ? [...new Set(list)] : ["clawhub"];
}

export function catalogueLabel(provider: string): string {
  if (provider === "clawhub") return "ClawHub";
  if (provider === "skills-sh") return SECOND_CATALOGUE_NAME;
  return provider;
}

export function skillSourceLabel(skill: InstalledSkill): string {
  if (skill.provider) return skill.provider === "skills-sh" ? SECOND_CATALOGUE_NAME : skill.provider;
  if (skill.origin === "built") return "Tamsu Factory";
  if (skill.origin === "project" || skill.scope === "project") return "This project";
  if (skill.origin === "community") return "Community";
  if (skill.scope === "package") return "Installed package";
  if (
    ["installed", "external"].includes(skill.origin ?? "") ||
    ["global", "shared", "external"].includes(skill.scope ?? "")
  )
    return "Local library";
  const label = (skill.sourceLabel ?? "").replace(/^settings:/i, "").trim();
  return label || "Local library";
}

export function installedMatch(summary: CommunitySkillSummary, installed: InstalledSkill[]): InstalledSkill | null {
  return (
    installed.find(
      (s) =>
        s.provider === summary.provider &&
        (s.owner ?? "") === (summary.owner ?? "") &&
        ((!!s.sourceUrl && s.sourceUrl === summary.sourceUrl) || s.name === summary.slug),
    ) ?? null
  );
}

export function installCount(downloads: number | null | undefined): string {
  const n = downloads ?? 0;
  const text =
    n >= 1000 ? new Intl.NumberFormat("en", { notation: "compact", maximumFractionDigits: 1 }).format(n) : String(n);
  return `${text} installs`;
}

function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  return typeof error === "string" && error ? error : fallback;
}

export function CommunitySkillBrowser(props: {
  installed: InstalledSkill[];
  onInstalled(entry: InstalledSkill): void;
}) {
  const [catalogues, setCatalogues] = useState<string[]>(["clawhub"]);
  const [provider, setProvider] = useState("clawhub");
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<CommunitySkillSummary[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<CommunitySkillSummary | null>(null);
  const [detail, setDetail] = useState<CommunitySkillDetail | null>(null);
  const [loadingDetail, setLoadingDetail] = useState(false);
  const [file, setFile] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [installedIds, setInstalledIds] = useState<Set<string>>(new Set());
  const generation = useRef(0);
  const detailGeneration = useRef(0);

  useEffect(() => {
    desktopCommand<unknown>("desktop_skill_community_providers").then(
      (list) => setCatalogues(catalogueChoices(list)),
      () => setCatalogues(["clawhub"]),
    );
  }, []);
  useEffect(() => {
    if (!catalogues.includes(provider)) setProvider("clawhub");
  }, [catalogues, provider]);

  useEffect(() => {
    const run = ++generation.current;
    const trimmed = query.trim();
    if (trimmed.length < 2) {
      setResults(null);
      setSearching(false);
      return;
    }
    const timer = setTimeout(() => {
      setSearching(true);
      setError(null);
      desktopCommand<CommunitySkillSummary[]>("desktop_skill_community_search", { provider, query: trimmed }).then(
        (found) => {
          if (run !== generation.current) return;
          setResults(Array.isArray(found) ? found : []);
          setSearching(false);
        },
        (e) => {
          if (run !== generation.current) return;
          setError(messageOf(e, "Tamsu could not search this community catalog."));
          setResults([]);
          setSearching(false);
        },
      );
    }, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [query, provider]);

  const choose = (next: string) => {
    setProvider(next);
    setResults(null);
    setSelected(null);
    setDetail(null);
    setFile(null);
    setError(null);
    detailGeneration.current += 1;
  };

  const inspect = (summary: CommunitySkillSummary) => {
    const run = ++detailGeneration.current;
    setSelected(summary);
    setDetail(null);
    setLoadingDetail(true);
    setError(null);
    desktopCommand<CommunitySkillDetail>("desktop_skill_community_detail", {
      provider,
      owner: summary.owner ?? null,
      slug: summary.slug,
      version: summary.version ?? null,
    }).then(
      (found) => {
        if (run !== detailGeneration.current) return;
        setDetail(found);
        setFile(found.files.some((f) => f.path === "SKILL.md") ? "SKILL.md" : (found.files[0]?.path ?? null));
        setLoadingDetail(false);
      },
      (e) => {
        if (run !== detailGeneration.current) return;
        setError(messageOf(e, `Tamsu could not inspect ${summary.name}.`));
        setLoadingDetail(false);
      },
    );
  };

  const install = async () => {
    if (!detail) return;
    setInstalling(true);
    setError(null);
    try {
      const entry = await desktopCommand<InstalledSkill>("desktop_skill_community_install", {
        provider,
        owner: detail.skill.owner ?? null,
        slug: detail.skill.slug,
        version: detail.skill.version ?? null,
        scope: "global",
        reviewedDigest: detail.reviewDigest,
      });
      setInstalledIds(new Set([...installedIds, detail.skill.id]));
      props.onInstalled(entry);
    } catch (e) {
      setError(messageOf(e, `Tamsu could not install ${detail.skill.name}.`));
    } finally {
      setInstalling(false);
    }
  };

  const isInstalled = (s: CommunitySkillSummary) =>
    !!s.installed || installedIds.has(s.id) || !!installedMatch(s, props.installed);
  const status = (detail?.securityStatus ?? "").toLowerCase();
  const clean = status === "clean" || status === "pass";
  const shownFile = detail?.files.find((f) => f.path === file);
  return (
    <div className="tamsu-community">
      <div role="group" aria-label="Community catalog">
        {catalogues.map((c) => (
          <button key={c} type="button" aria-pressed={c === provider} onClick={() => choose(c)}>
            {catalogueLabel(c)}
          </button>
        ))}
      </div>
      <input
        type="search"
        aria-label="Search community skills"
        placeholder={`Search ${catalogueLabel(provider)}`}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {query.trim().length < 2 && <p className="tamsu-note">Search by task, tool, or workflow.</p>}
      {searching && <p>Searching community skills…</p>}
      {error && (
        <p role="alert" className="tamsu-error">
          {error}
        </p>
      )}
      {results && !searching && !error && results.length === 0 && <p>No matching skills found.</p>}
      <ul className="tamsu-community-results">
        {(results ?? []).map((r) => (
          <li key={r.id}>
            <button type="button" aria-pressed={selected?.id === r.id} onClick={() => inspect(r)}>
              <strong>{r.name}</strong>{" "}
              <span className="tamsu-note">
                {r.owner ? `${r.owner} · ` : ""}
                {installCount(r.downloads)}
              </span>
              {isInstalled(r) && <span className="tamsu-pill">Installed</span>}
            </button>
          </li>
        ))}
      </ul>
      {!selected && (
        <div>
          <h4>Inspect before installing</h4>
          <p>Select a result to review its instructions, files, provenance, and available security report.</p>
        </div>
      )}
      {selected && loadingDetail && (
        <div>
          <h4>Inspecting community skill</h4>
          <p>Loading its manifest, files, and available security report.</p>
        </div>
      )}
      {detail && (
        <article className="tamsu-community-detail">
          <h4>{detail.skill.name}</h4>
          <p>{detail.skill.description || "No description provided."}</p>
          <p className="tamsu-note">{detail.skill.owner || catalogueLabel(provider)}</p>
          {detail.skill.sourceUrl && (
            <button
              type="button"
              onClick={() =>
                void desktopCommand("desktop_open_external_url", { url: detail.skill.sourceUrl }).catch(() => {})
              }
            >
              Open community source
            </button>
          )}
          <p
            className={clean ? "tamsu-verdict clean" : "tamsu-verdict warning"}
            data-verdict={clean ? "clean" : "warning"}
          >
            {detail.securityStatus ?? "unknown"} {detail.securitySummary ?? ""}
          </p>
          <p className="tamsu-note">
            {installCount(detail.skill.downloads)} · {detail.files.length} files
            {detail.skill.version ? ` · v${detail.skill.version}` : ""}
          </p>
          <p className="tamsu-note">Installs to your default agent and stays disabled until you enable it.</p>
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
          <pre className="tamsu-file-preview">
            {shownFile
              ? typeof shownFile.text === "string"
                ? shownFile.text
                : "Preview unavailable for this binary file."
              : ""}
          </pre>
          {isInstalled(detail.skill) ? (
            <span className="tamsu-pill">Installed</span>
          ) : (
            <button type="button" disabled={installing} onClick={() => void install()}>
              {installing ? "Installing" : "Install reviewed skill"}
            </button>
          )}
        </article>
      )}
    </div>
  );
}
