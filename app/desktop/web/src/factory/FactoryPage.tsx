// The Factory destination: the Build section (builds, one open build with
// its builder conversation, status label and publishing of a skill build)
// and the Lib section (installed skills and the community browser).
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { WorkspacePageProps } from "../app/workspacePages";
import { desktopCommand } from "../bridge/commands";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { FactoryBuildSession } from "./buildSession";
import { CommunitySkillBrowser, skillSourceLabel, type InstalledSkill } from "./CommunitySkills";
import { artifactTargetKey, buildStatusLabel, createTargetKey, newBuildSeed, parseTargetKey, type ArtifactKind, type FactoryDraft } from "./targets";

interface BuildSummary {
  draftId: string;
  targetKey: string;
  sessionId: string | null;
  artifactKind: ArtifactKind;
  name: string;
  lifecycle: string;
  updatedAtMs: number;
  available: boolean;
}

function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  return typeof error === "string" && error ? error : fallback;
}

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

function InstalledSkillView({ skill }: { skill: InstalledSkill }) {
  const [detail, setDetail] = useState<{ files?: Array<{ path: string }>; skillMd?: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setDetail(null);
    desktopCommand<{ files?: Array<{ path: string }>; skillMd?: string }>("desktop_skill_library_detail", { skillId: skill.id }).then(setDetail, () => setError(`Unable to inspect ${skill.name}.`));
  }, [skill.id, skill.name]);
  return (
    <article className="tamsu-lib-item">
      <h3>{skill.name}</h3>
      <p className="tamsu-note">Skill · {skill.enabled ? "Enabled" : "Disabled"}</p>
      <h4>About</h4>
      <p>{skill.description || "No description."}</p>
      <h4>Details</h4>
      <dl>
        <dt>Status</dt>
        <dd>{skill.enabled ? "Enabled" : "Disabled"}</dd>
        <dt>Source</dt>
        <dd>{skillSourceLabel(skill)}</dd>
        <dt>Version</dt>
        <dd>{skill.version || "Unversioned"}</dd>
        <dt>Files</dt>
        <dd>{skill.fileCount ?? detail?.files?.length ?? 0}</dd>
      </dl>
      {error && <p role="alert" className="tamsu-error">{error}</p>}
      {detail?.skillMd && <pre className="tamsu-file-preview">{detail.skillMd}</pre>}
    </article>
  );
}

function LibSection({ library }: { library: ReturnType<typeof useInstalledSkillLibrary> }) {
  const [mode, setMode] = useState<"mine" | "community">("mine");
  const [selected, setSelected] = useState<string | null>(null);
  const skill = library.skills.find((s) => s.id === selected) ?? null;
  return (
    <section aria-label="Lib" className="tamsu-lib">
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
      {mode === "community" ? (
        <CommunitySkillBrowser installed={library.skills} onInstalled={() => void library.refresh()} />
      ) : (
        <div className="tamsu-lib-body">
          {library.error && <p role="alert" className="tamsu-error">{library.error}</p>}
          <ul>
            {library.skills.map((s) => (
              <li key={s.id}>
                <button type="button" aria-pressed={s.id === selected} onClick={() => setSelected(s.id)}>
                  {s.name}
                </button>
              </li>
            ))}
          </ul>
          {skill ? (
            <InstalledSkillView skill={skill} />
          ) : (
            <div>
              <h3>No skill selected</h3>
              <p>Choose a skill to inspect.</p>
            </div>
          )}
        </div>
      )}
    </section>
  );
}

function BuildSection({ accountId, library }: { accountId: string | null; library: ReturnType<typeof useInstalledSkillLibrary> }) {
  const session = useMemo(() => new FactoryBuildSession((name, args) => invokeDesktopCommand(name, args)), []);
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const [builds, setBuilds] = useState<BuildSummary[]>([]);
  const [route, setRoute] = useState<{ targetKey: string; sessionId: string | null; kind: ArtifactKind; seed: FactoryDraft } | null>(null);
  const [prompt, setPrompt] = useState("");
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);
  const [publishing, setPublishing] = useState(false);
  const reloadBuilds = useCallback(() => {
    desktopCommand<BuildSummary[]>("desktop_agent_builder_list").then((list) => setBuilds(list ?? []), () => {});
  }, []);
  useEffect(() => reloadBuilds(), [reloadBuilds, state.status?.lifecycle, state.status?.sessionId, state.status?.validation.fingerprint]);
  useEffect(() => {
    session.onResolved = (status) => setRoute((r) => (r ? { ...r, targetKey: status.targetKey, sessionId: status.sessionId } : r));
  }, [session]);

  const open = (next: NonNullable<typeof route>) => {
    setRoute(next);
    setMessage(null);
    void session.open(next.targetKey, next.sessionId, next.seed, true, isDesktopShell());
  };
  const start = (kind: ArtifactKind) => open({ targetKey: createTargetKey(accountId, kind), sessionId: null, kind, seed: newBuildSeed(kind) });

  const publishSkill = async () => {
    if (publishing) return;
    setPublishing(true);
    setMessage({ text: "Installing the reviewed skill…", error: false });
    try {
      let status = state.status;
      if (!status) throw new Error("The Factory draft is unavailable.");
      if (!status.publishReady) {
        setMessage({ text: "Testing the draft before publishing…", error: false });
        const tested = await session.testDraft();
        if (!tested?.publishReady) throw new Error(tested?.testReport?.summary || "The agent test did not pass. Review Runs and try again.");
        status = tested;
      }
      const skill = status.draft.skills[0];
      if (!skill) throw new Error("The Factory draft does not contain an installable skill.");
      const installed = (await invokeDesktopCommand("desktop_agent_builder_install_skill", {
        draftId: status.draftId,
        skillName: skill.name,
        scope: "global",
        expectedFingerprint: status.validation.fingerprint,
      })) as { id?: string; name?: string } | null;
      await session.retarget(artifactTargetKey(accountId, "skill", installed?.id ?? skill.name));
      await session.markPublished();
      await library.refresh();
      setMessage({ text: `${installed?.name ?? skill.name} was published to Lib and remains disabled until it is managed in Build.`, error: false });
    } catch (error) {
      setMessage({ text: messageOf(error, "Tamsu could not install this skill."), error: true });
    } finally {
      setPublishing(false);
    }
  };

  const label = route ? buildStatusLabel(state.status, state.opening, false) : null;
  return (
    <section aria-label="Build" className="tamsu-build">
      <header>
        <h2>Build</h2>
        <button type="button" onClick={() => start("skill")}>New skill build</button>
      </header>
      <ul className="tamsu-build-list">
        {builds.map((b) => (
          <li key={b.draftId}>
            <button
              type="button"
              onClick={() => {
                const parsed = parseTargetKey(b.targetKey);
                const kind = parsed?.kind ?? b.artifactKind ?? "agent";
                open({ targetKey: b.targetKey, sessionId: b.sessionId, kind, seed: newBuildSeed(kind) });
              }}
            >
              {b.name} <span className="tamsu-note">{b.lifecycle === "published" ? "Published" : b.available ? "Private draft" : "Needs recovery"}</span>
            </button>
          </li>
        ))}
      </ul>
      {route && (
        <article className="tamsu-build-open">
          <p className="tamsu-build-status" data-status={label}>
            {label}
          </p>
          {state.error && <p role="alert" className="tamsu-error">{state.error}</p>}
          {state.sessionUnavailable && (
            <button type="button" onClick={() => void session.recover(route.targetKey, route.seed)}>
              Recover
            </button>
          )}
          {state.status && (
            <>
              <h3>{state.status.draft.name}</h3>
              {state.optimisticPrompt && <p className="tamsu-own">{state.optimisticPrompt}</p>}
              <form
                onSubmit={(event) => {
                  event.preventDefault();
                  const text = prompt;
                  setPrompt("");
                  void session.send(text, [], null);
                }}
              >
                <textarea aria-label="Message the builder" value={prompt} onChange={(e) => setPrompt(e.target.value)} rows={3} />
                {state.activeTurn ? (
                  <button type="button" onClick={() => void session.stop()}>Stop</button>
                ) : (
                  <button type="submit" disabled={!prompt.trim()}>Send</button>
                )}
              </form>
              <button type="button" disabled={state.testing} onClick={() => void session.testDraft()}>
                Test draft
              </button>
              {route.kind === "skill" && parseTargetKey(route.targetKey)?.creating && (
                <button type="button" disabled={publishing || !state.status.validation.valid} onClick={() => void publishSkill()}>
                  Publish
                </button>
              )}
            </>
          )}
          {message && (
            <p role={message.error ? "alert" : "status"} className={message.error ? "tamsu-error" : "tamsu-note"}>
              {message.text}
            </p>
          )}
        </article>
      )}
    </section>
  );
}

export function FactoryPage({ accountId }: WorkspacePageProps) {
  const [section, setSection] = useState<"build" | "library">("build");
  const library = useInstalledSkillLibrary();
  return (
    <div className="tamsu-factory">
      <header className="tamsu-factory-head">
        <h1>Tamsu Factory</h1>
        <nav aria-label="Factory sections">
          <button type="button" aria-pressed={section === "build"} onClick={() => setSection("build")}>Build</button>
          <button type="button" aria-pressed={section === "library"} onClick={() => setSection("library")}>Lib</button>
        </nav>
      </header>
      {section === "build" ? <BuildSection accountId={accountId} library={library} /> : <LibSection library={library} />}
    </div>
  );
}
