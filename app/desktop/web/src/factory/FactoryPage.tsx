// The Factory destination: the rail (new builds, sections and their lists),
// the Build section (one open build with its builder conversation,
// workspace and publishing), the Agent section and the Lib section
// (installed skills with the community browser, published tools and plugins).
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ClipboardEvent, type UIEvent } from "react";
import { attachPaths, pickAndAttach } from "../composer/attachments";
import { localPathsOf, storeIncomingFiles } from "../composer/droppedFiles";
import type { StoredAttachment } from "../workspace/preferences";
import type { WorkspacePageProps } from "../app/workspacePages";
import { desktopCommand } from "../bridge/commands";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { FactoryBuildSession, type BuildSessionState } from "./buildSession";
import { FactoryWorkspace } from "./FactoryWorkspace";
import { buildName, existingAgentSeed, publishArtifactBuild, publishCloudAgent, publishFailureText, publishedArtifacts, publishNewAgent, TOOL_DESCRIPTIONS, usedByText, type LibraryArtifact } from "./publishing";
import type { CloudAgentDefinition } from "../cloudAgents/definitions";
import { useCurrentAccount } from "../app/currentAccount";
import { cloudHostRecord, hostAccountOf } from "../directChats/host";
import { randomAvatarSeed, type AvatarChoice } from "./AvatarPicker";
import { accessText, agentDirectory, capabilityCount, cloudAgentView, LOCAL_AGENT_ID, localAgentSeed, localAgentView, matchingAgents, publishLocalAgent, type AgentView, type LocalAgentProfile } from "./agentViews";
import { AgentFiles } from "./AgentFiles";
import { configFileOf, readConfigDraft, readLocalAgentConfig, saveLocalAgentConfig, writeConfigDraft, type ConfigDraft, type LoadedConfig } from "./localAgentConfig";
import { agentLabelOf } from "../workspace/chatState";
import { baseModelOptions } from "../models/ComposerModelBar";
import type { ChatModelOption } from "../models/modelChoice";
import { routeProviderOf, thinkingChoices } from "./ModelRoutingPopover";
import { ContextMeter } from "../conversation/ContextMeter";
import type { ContextWindowStatus } from "../conversation/contextMeter";
import { cloudSessionStore } from "../cloud/sessionStore";
import { CloudAgentStore } from "../cloudAgents/store";
import { onWindowAgents, windowAgents } from "../cloudAgents/windowAgents";
import { runtimeRows, type RuntimeEntry } from "../transcript/runtimeRows";
import { TranscriptRowView } from "../conversation/TranscriptRowView";
import { CommunitySkillBrowser, skillSourceLabel, type InstalledSkill } from "./CommunitySkills";
import { artifactTargetKey, buildStatusLabel, createTargetKey, existingSkillSeed, existingToolSeed, legacyAgentTargetKey, newBuildSeed, parseTargetKey, type ArtifactKind, type FactoryDraft } from "./targets";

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

type SkillDetail = { files?: Array<{ path: string; text?: boolean }>; skillMd?: string };

function InstalledSkillView({ skill, usedBy, onEdit }: { skill: InstalledSkill; usedBy: string[]; onEdit(): void }) {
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
      {error && <p role="alert" className="tamsu-error">{error}</p>}
      {detail?.files && detail.files.length > 0 && (
        <div role="tablist" aria-label="Skill files">
          {detail.files.map((f) => (
            <button key={f.path} type="button" role="tab" aria-selected={f.path === file} onClick={() => setFile(f.path)}>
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

type LibKind = "skill" | "tool" | "plugin";

type ListScroll = { ref(list: HTMLElement | null): void; onScroll(event: UIEvent<HTMLElement>): void };

// Each list of the rail and the library comes back where it was scrolled to.
function useListScroll(): (key: string) => ListScroll {
  const positions = useRef(new Map<string, number>());
  const handlers = useRef(new Map<string, ListScroll>());
  return useCallback((key: string) => {
    let handler = handlers.current.get(key);
    if (!handler) {
      handler = {
        ref: (list) => {
          if (list) list.scrollTop = positions.current.get(key) ?? 0;
        },
        onScroll: (event) => void positions.current.set(key, event.currentTarget.scrollTop),
      };
      handlers.current.set(key, handler);
    }
    return handler;
  }, []);
}
const capital = (text: string) => `${text[0].toUpperCase()}${text.slice(1)}`;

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

function LibSection({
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
  library: ReturnType<typeof useInstalledSkillLibrary>;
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
  const counts = { skill: library.skills.length, tool: artifacts.tool.length, plugin: artifacts.plugin.length };
  const query = search.trim().toLowerCase();
  const matches = (...texts: string[]) => !query || texts.some((t) => t.toLowerCase().includes(query));
  const skillUsers = (name: string) => agents.filter((a) => a.skills.includes(name)).map((a) => a.name);
  const shownSkills = kind === "skill" ? library.skills.filter((s) => matches(s.name, s.description ?? "", s.enabled ? "Enabled" : "Disabled", ...skillUsers(s.name))) : [];
  const shownArtifacts = kind === "skill" ? [] : artifacts[kind].filter((a) => matches(a.name, a.description, a.status, ...a.usedBy));
  const skill = kind === "skill" ? (library.skills.find((s) => s.id === selected) ?? null) : null;
  const artifact = kind !== "skill" ? (artifacts[kind].find((a) => a.id === selected) ?? null) : null;
  const community = kind === "skill" && mode === "community";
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
          <input type="search" aria-label={`Search ${kind}s`} placeholder={`Search ${kind}s`} value={search} onChange={(e) => onSearch(e.target.value)} />
          {library.error && kind === "skill" && <p role="alert" className="tamsu-error">{library.error}</p>}
          {shownSkills.length + shownArtifacts.length === 0 && <p className="tamsu-note">{`No ${kind}s match this search.`}</p>}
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
            <InstalledSkillView skill={skill} usedBy={skillUsers(skill.name)} onEdit={() => onEdit("skill", skill.id)} />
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

const SUGGESTIONS = (kind: ArtifactKind, creating: boolean): string[] =>
  kind === "agent"
    ? creating
      ? ["I want to create an agent that helps me with…", "Give this agent clear boundaries for…", "Suggest only the capabilities this agent needs"]
      : ["I want this agent to help me with…", "Review this agent for skills it does not need", "Suggest useful skills for this agent"]
    : [`I want to create a ${kind} for…`, `Define the inputs and outputs for this ${kind}`, `Review this ${kind} for unnecessary access`];

// The builder's model at start: the session's own, matched among the options, else written as provider/model, else the first option.
export function builderModelDefault(detail: { provider?: unknown; model?: unknown } | null, options: readonly ChatModelOption[]): string {
  const provider = typeof detail?.provider === "string" ? detail.provider : "";
  const model = typeof detail?.model === "string" ? detail.model : "";
  if (model) {
    const found = options.find((o) => o.value === model || o.value === `${provider}/${model}` || (o.provider === provider && o.value.endsWith(`/${model}`)));
    if (found) return found.value;
    if (provider) return `${provider}/${model}`;
  }
  return options[0]?.value ?? "";
}

function FactoryConversation({
  session,
  state,
  kind,
  creating,
  name,
  modelOptions,
}: {
  session: FactoryBuildSession;
  state: BuildSessionState;
  kind: ArtifactKind;
  creating: boolean;
  name: string;
  modelOptions: readonly ChatModelOption[];
}) {
  const [prompt, setPrompt] = useState("");
  const [model, setModel] = useState<string | null>(null);
  const [thinking, setThinking] = useState("medium");
  const [attachments, setAttachments] = useState<StoredAttachment[]>([]);
  const [attachError, setAttachError] = useState<string | null>(null);
  const shell = isDesktopShell();
  // New files join the list; one already listed by its path is left out.
  const add = (added: StoredAttachment[]) =>
    setAttachments((list) => {
      const out = [...list];
      for (const item of added) if (!out.some((a) => a.path === item.path)) out.push(item);
      return out;
    });
  const intake = { invoke: invokeDesktopCommand, now: () => new Date(), makePreview: async () => null };
  const detail = state.detail as { id?: string; messages?: RuntimeEntry[] } | null;
  const rows = useMemo(() => runtimeRows(detail?.id ?? "factory", detail?.messages ?? [], "Tamsu Factory"), [detail]);
  const sessionId = state.status?.sessionId ?? detail?.id ?? null;
  useEffect(() => {
    setPrompt("");
    setAttachments([]);
    setAttachError(null);
    setModel(null);
    setThinking("medium");
  }, [sessionId]);
  const chosenModel = model ?? builderModelDefault(detail as { provider?: unknown; model?: unknown } | null, modelOptions);
  const hasUserMessage = rows.some((r) => r.role === "user");
  const running = Boolean(state.activeTurn && !state.activeTurn.completed);
  const sendable = Boolean(prompt.trim() || attachments.length);
  const send = () => {
    const text = prompt;
    if (!sendable || running || state.opening || !state.status) return;
    const paths = attachments.map((a) => a.path);
    setPrompt("");
    setAttachments([]);
    const route = chosenModel ? { model: chosenModel, authProvider: routeProviderOf(chosenModel, modelOptions) || null, authChoice: null, thinking } : null;
    void session.send(text, paths, route);
  };
  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(event.clipboardData.files);
    if (files.length) {
      event.preventDefault();
      setAttachError(null);
      void storeIncomingFiles(files, intake).then(add, (error) => {
        add((error as { stored?: StoredAttachment[] }).stored ?? []);
        setAttachError("Unable to attach file.");
      });
      return;
    }
    const paths = shell ? localPathsOf(event.clipboardData.getData("text/plain")) : [];
    if (paths.length) {
      event.preventDefault();
      setAttachError(null);
      void attachPaths(invokeDesktopCommand, paths).then(add, () => setAttachError("Unable to attach file."));
    }
  };
  const choose = () => {
    setAttachError(null);
    void pickAndAttach(invokeDesktopCommand).then(add, () => setAttachError("Unable to choose files."));
  };
  return (
    <section className="tamsu-factory-conversation" aria-label="Builder conversation">
      {state.opening && <p>Opening the private Factory workspace…</p>}
      <div className="tamsu-factory-transcript" role="log" aria-label="Builder messages">
        {rows.map((row) => (
          <TranscriptRowView key={row.id} row={row} grouped={false} separator={null} viewerId="" />
        ))}
        {state.optimisticPrompt && (
          <p className="tamsu-own" data-row-id={`agent-builder-optimistic:${state.optimisticPrompt}`}>
            {state.optimisticPrompt}
          </p>
        )}
        {running && <p role="status">Tamsu Factory is working…</p>}
        {state.error && !state.sessionUnavailable && (
          <div role="alert" className="tamsu-error">
            <strong>Request failed</strong> {state.error}
          </div>
        )}
      </div>
      {!hasUserMessage && !state.optimisticPrompt && !running && (
        <ul className="tamsu-factory-suggestions" aria-label="Suggested requests">
          {SUGGESTIONS(kind, creating).map((text) => (
            <li key={text}>
              <button type="button" onClick={() => setPrompt(text)}>
                {text}
              </button>
            </li>
          ))}
        </ul>
      )}
      <form
        onSubmit={(event) => {
          event.preventDefault();
          send();
        }}
      >
        <textarea
          aria-label="Message Tamsu Factory"
          placeholder={creating ? "Describe what you want Tamsu Factory to build or change…" : `Ask Tamsu Factory to build or refine ${name}…`}
          value={prompt}
          rows={3}
          onChange={(e) => setPrompt(e.target.value)}
          onPaste={onPaste}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        {attachments.length > 0 && (
          <ul className="tamsu-factory-attachments" aria-label="Attachments">
            {attachments.map((a) => (
              <li key={a.path}>
                {a.name}
                <button type="button" aria-label={`Remove ${a.name}`} onClick={() => setAttachments((list) => list.filter((x) => x.path !== a.path))}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
        {attachError && <p role="alert">{attachError}</p>}
        {shell && (
          <button type="button" aria-label="Attach files" disabled={state.opening || running} onClick={choose}>
            +
          </button>
        )}
        <ContextMeter status={(detail as { contextWindowStatus?: ContextWindowStatus | null } | null)?.contextWindowStatus} />
        {modelOptions.length > 0 && (
          <>
            <select aria-label="Tamsu Factory model" value={chosenModel} onChange={(e) => setModel(e.target.value)}>
              {!modelOptions.some((o) => o.value === chosenModel) && <option value={chosenModel}>{chosenModel}</option>}
              {modelOptions.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label} · {o.providerLabel}
                </option>
              ))}
            </select>
            <select aria-label="Tamsu Factory thinking" value={thinking} onChange={(e) => setThinking(e.target.value)}>
              {[...new Set([...thinkingChoices(modelOptions.find((o) => o.value === chosenModel)), thinking])].map((level) => (
                <option key={level} value={level}>
                  {level}
                </option>
              ))}
            </select>
          </>
        )}
        {running ? (
          <button type="button" onClick={() => void session.stop()}>
            Stop Tamsu Factory
          </button>
        ) : (
          <button type="submit" disabled={state.opening || !state.status || !sendable}>
            Send to Tamsu Factory
          </button>
        )}
      </form>
    </section>
  );
}

// Deleting one of the account's private cloud agents, asked once more before it goes.
function DeleteAgent({ agent, onDelete }: { agent: AgentView; onDelete(): Promise<void> }) {
  const [asking, setAsking] = useState(false);
  const [deleting, setDeleting] = useState(false);
  if (!asking) {
    return (
      <button type="button" onClick={() => setAsking(true)}>
        Delete agent
      </button>
    );
  }
  return (
    <div role="group" aria-label={`Delete ${agent.name}`}>
      <p>{`Delete ${agent.name}? It is removed from your Cloud account and your chats.`}</p>
      <button type="button" disabled={deleting} onClick={() => setAsking(false)}>
        Cancel
      </button>
      <button
        type="button"
        disabled={deleting}
        onClick={() => {
          setDeleting(true);
          void onDelete().finally(() => {
            setDeleting(false);
            setAsking(false);
          });
        }}
      >
        {deleting ? "Deleting…" : "Delete"}
      </button>
    </div>
  );
}

function AgentInspection({ agent, onEdit, onFileSaved, onDelete }: { agent: AgentView | null; onEdit(): void; onFileSaved?(path: string): Promise<string | null>; onDelete?(agent: AgentView): Promise<void> }) {
  if (!agent) {
    return (
      <div>
        <h3>No agent selected</h3>
        <p>Choose an agent to inspect.</p>
      </div>
    );
  }
  const capabilities = [...agent.skills.map((s) => [s, "Skill"]), ...agent.tools.map((t) => [t, "Tool"]), ...agent.plugins.map((p) => [p, "Plugin"])];
  // Only the user's own agents open in Build.
  const edit = (label: string) =>
    agent.owned ? (
      <button type="button" onClick={onEdit}>
        {label}
      </button>
    ) : null;
  return (
    <article className="tamsu-agent-inspection">
      <h2>{agent.name}</h2>
      <p className="tamsu-note">{agent.role || "Tamsu agent"}</p>
      {edit("Edit in Build")}
      <h4>Profile</h4>
      <dl>
        <dt>Status</dt>
        <dd>{agent.status}</dd>
        <dt>Access</dt>
        <dd>{accessText(agent)}</dd>
        <dt>Runtime</dt>
        <dd>{agent.messaging}</dd>
        <dt>Tasks</dt>
        <dd>{agent.tasks}</dd>
      </dl>
      <h4>Instructions</h4>
      <p>{agent.systemPrompt || "No instructions."}</p>
      {edit("Change in Build")}
      <h4>Model and reasoning</h4>
      <dl>
        <dt>Model</dt>
        <dd>{agent.model || "Runtime default"}</dd>
        <dt>Provider</dt>
        <dd>{agent.provider || "Runtime default"}</dd>
        <dt>Reasoning</dt>
        <dd>{agent.thinking || "Model default"}</dd>
        <dt>Fallback</dt>
        <dd>{agent.fallbackModel || "None"}</dd>
      </dl>
      <h4>Capabilities</h4>
      {capabilities.length ? (
        <ul>
          {capabilities.map(([name, kind]) => (
            <li key={`${kind}:${name}`}>
              {name} <span className="tamsu-note">{kind}</span>
            </li>
          ))}
        </ul>
      ) : (
        <p>No capabilities.</p>
      )}
      {edit("Manage in Build")}
      <h4>Files</h4>
      <AgentFiles key={agent.id} files={agent.identityFiles} onSaved={agent.local ? onFileSaved : undefined} />
      {onDelete && agent.cloud && agent.owned && agent.accessScope === "private" ? <DeleteAgent key={agent.id} agent={agent} onDelete={() => onDelete(agent)} /> : null}
    </article>
  );
}

interface Route {
  targetKey: string;
  sessionId: string | null;
  kind: ArtifactKind;
  seed: FactoryDraft;
  returnTo: "build" | "library" | "agent";
}

function CreateMenu({ onStart, canCreateAgents }: { onStart(kind: ArtifactKind): void; canCreateAgents: boolean }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!menu.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      setOpen(false);
      button.current?.focus();
    };
    document.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);
  const items: Array<[ArtifactKind, string, string, boolean]> = [
    ["agent", "New agent", "Shape a private agent draft", canCreateAgents],
    ["skill", "New skill", "Add reusable guidance", true],
    ["tool", "New tool", "Define a focused capability", true],
    ["plugin", "New plugin", "Package an integration", true],
  ];
  return (
    <div className="tamsu-factory-create">
      <button ref={button} type="button" aria-label="Start a new Factory build" aria-expanded={open} onClick={() => setOpen(!open)}>
        +
      </button>
      {open && (
        <div ref={menu} role="menu" aria-label="New Factory build">
          {items.map(([kind, label, hint, enabled]) => (
            <button
              key={kind}
              type="button"
              role="menuitem"
              disabled={!enabled}
              onClick={() => {
                setOpen(false);
                onStart(kind);
              }}
            >
              <strong>{label}</strong> <span className="tamsu-note">{hint}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

// The account's default agent: its id, picture and current avatar version
// (from its picture's address, else from its cloud definition).
export function defaultAgentOf(account: Record<string, unknown> | null, definitions: readonly CloudAgentDefinition[]): { agentId: string; avatarUrl: string | null; version: number | null } | null {
  const agent = account?.defaultAgent as { agentId?: unknown; avatarUrl?: unknown } | null | undefined;
  if (!agent || typeof agent.agentId !== "string" || !agent.agentId) return null;
  const avatarUrl = typeof agent.avatarUrl === "string" && agent.avatarUrl ? agent.avatarUrl : null;
  const fromUrl = avatarUrl ? /[?&]version=(\d+)/.exec(avatarUrl) : null;
  const definition = definitions.find((d) => d.agentId === agent.agentId);
  const version = fromUrl ? Number(fromUrl[1]) : (definition?.avatar.version ?? null);
  return { agentId: agent.agentId, avatarUrl, version };
}

export function FactoryPage({ accountId, store }: WorkspacePageProps) {
  const { account, state: accountState } = useCurrentAccount();
  const noStore = useCallback(() => () => {}, []);
  const chatState = useSyncExternalStore(store ? store.subscribe : noStore, () => store?.getSnapshot().chatState ?? null);
  // New agents go to the signed-in account's cloud agent directory.
  // The window's directory of the account's agents, else one of the page's own.
  const directory = useSyncExternalStore(onWindowAgents, windowAgents);
  const agents = useMemo(() => directory?.store ?? (account ? new CloudAgentStore(account.client, () => cloudSessionStore.load()) : null), [account, directory]);
  const [ownAgents, setOwnAgents] = useState<CloudAgentDefinition[]>([]);
  const [agentSelected, setAgentSelected] = useState<string | null>(null);
  useEffect(() => {
    if (!agents) return;
    const update = () => setOwnAgents([...agents.definitions.values()].filter((d) => d.status === "active").sort((a, b) => a.name.localeCompare(b.name)));
    const stop = agents.subscribe(update);
    void agents.refreshDefinitions().catch(() => {});
    return stop;
  }, [agents]);
  const [section, setSection] = useState<"build" | "agent" | "library">("build");
  const [libKind, setLibKind] = useState<LibKind>("skill");
  const [libSearch, setLibSearch] = useState<Record<LibKind, string>>({ skill: "", tool: "", plugin: "" });
  const listScroll = useListScroll();
  const [libSelected, setLibSelected] = useState<string | null>(null);
  const library = useInstalledSkillLibrary();
  const profile = (chatState?.localAgent ?? null) as LocalAgentProfile | null;
  const configPath = isDesktopShell() ? configFileOf(profile?.identityFiles) : null;
  // The local agent's configuration file as last read, with its edit history.
  const [localConfig, setLocalConfig] = useState<LoadedConfig | null>(null);
  const profileRef = useRef({ profile, skills: library.skills });
  profileRef.current = { profile, skills: library.skills };
  const reloadConfig = useCallback(async (path: string) => {
    const { profile: p, skills } = profileRef.current;
    const current = {
      systemPrompt: typeof p?.systemPrompt === "string" ? p.systemPrompt : "",
      loadedSkills: skills.filter((s) => s.enabled).map((s) => s.name),
      loadedTools: p?.loadedTools ?? [],
      loadedPlugins: p?.loadedPlugins ?? [],
    };
    const loaded = await readLocalAgentConfig(invokeDesktopCommand, path, current);
    setLocalConfig(loaded);
    return loaded;
  }, []);
  useEffect(() => {
    setLocalConfig(null);
    if (configPath) void reloadConfig(configPath).catch(() => {});
  }, [configPath, reloadConfig]);
  const session = useMemo(() => new FactoryBuildSession((name, args) => invokeDesktopCommand(name, args)), []);
  // The signed-in account's own agent (else the local agent inside the shell), then the cloud agents, own and shared.
  const hostAccount = useMemo(() => hostAccountOf(accountState?.account ?? null), [accountState?.account]);
  const agentViews = useMemo(() => {
    const cloud = ownAgents.map((a) => cloudAgentView(a, accountId));
    const enabled = library.skills.filter((s) => s.enabled).map((s) => s.name);
    const local = isDesktopShell() ? localAgentView(agentLabelOf(chatState), profile, enabled, localConfig?.config) : null;
    const hosts = hostAccount ? [cloudHostRecord(hostAccount)] : [];
    return agentDirectory(hosts, local, chatState?.localAgent?.label?.trim() || null, cloud);
  }, [ownAgents, accountId, chatState, profile, library.skills, localConfig, hostAccount]);
  const [agentSearch, setAgentSearch] = useState("");
  // The account's default agent, which carries the local agent's avatar in the cloud.
  const defaultAgent = useMemo(() => defaultAgentOf(accountState?.account ?? null, ownAgents), [accountState?.account, ownAgents]);
  const modelOptions = useMemo(() => (isDesktopShell() ? baseModelOptions(chatState) : []), [chatState]);
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const [builds, setBuilds] = useState<BuildSummary[] | null>(null);
  const [route, setRoute] = useState<Route | null>(null);
  const [message, setMessage] = useState<{ text: string; tone: "info" | "success" | "error" } | null>(null);
  const [publishing, setPublishing] = useState(false);
  // The avatar chosen for a new agent build, sent when it is published.
  const [avatarChoice, setAvatarChoice] = useState<AvatarChoice | null>(null);
  const [buildSearch, setBuildSearch] = useState("");
  const reloadBuilds = useCallback(() => {
    desktopCommand<BuildSummary[]>("desktop_agent_builder_list").then((list) => setBuilds(list ?? []), () => setBuilds((b) => b ?? []));
  }, []);
  useEffect(() => reloadBuilds(), [reloadBuilds, state.status?.lifecycle, state.status?.sessionId, state.status?.validation.fingerprint]);
  useEffect(() => {
    session.onResolved = (status) => setRoute((r) => (r ? { ...r, targetKey: status.targetKey, sessionId: status.sessionId } : r));
  }, [session]);
  const artifacts = useMemo(() => ({ tool: publishedArtifacts(builds ?? [], "tool", agentViews), plugin: publishedArtifacts(builds ?? [], "plugin", agentViews) }), [builds, agentViews]);

  // A publish message belongs to the build it was about: another section drops it.
  const showSection = (next: typeof section) => {
    setSection(next);
    setMessage(null);
  };
  const open = (next: Route) => {
    setRoute(next);
    setMessage(null);
    // A new agent starts with a generated avatar of its own.
    setAvatarChoice(next.kind === "agent" && parseTargetKey(next.targetKey)?.creating ? { action: "regenerate", seed: randomAvatarSeed() } : null);
    setSection("build");
    void session.open(next.targetKey, next.sessionId, next.seed, true, isDesktopShell());
  };
  const start = (kind: ArtifactKind) => {
    if (kind === "agent" && !agents) return;
    open({ targetKey: createTargetKey(accountId, kind), sessionId: null, kind, seed: newBuildSeed(kind), returnTo: section });
  };
  // Routing into a build looks the build up first; meanwhile the page says so.
  const [routing, setRouting] = useState(0);
  const routed =
    <A extends unknown[]>(work: (...args: A) => Promise<void>) =>
    (...args: A) => {
      setRouting((n) => n + 1);
      void work(...args).finally(() => setRouting((n) => n - 1));
    };
  const findBuild = (targetKey: string) => (builds ?? []).find((b) => b.targetKey === targetKey) ?? null;
  // The build of the first candidate key: among the known builds, else in the
  // reloaded list, else as the back end resolves each key in turn.
  const locateBuild = async (keys: string[]): Promise<BuildSummary | null> => {
    const known = keys.map(findBuild).find(Boolean);
    if (known) return known;
    const list = await desktopCommand<BuildSummary[]>("desktop_agent_builder_list").catch(() => null);
    if (list) {
      setBuilds(list);
      const listed = keys.map((key) => list.find((b) => b.targetKey === key)).find(Boolean);
      if (listed) return listed;
    }
    for (const key of keys) {
      const resolved = await desktopCommand<BuildSummary | null>("desktop_agent_builder_resolve", { targetKey: key }).catch(() => null);
      if (resolved) return resolved;
    }
    return null;
  };
  const editArtifact = async (kind: LibKind, id: string) => {
    const key = `${accountId ? `account:${encodeURIComponent(accountId)}` : "device"}:${kind}:${encodeURIComponent(id)}`;
    let seed: FactoryDraft;
    if (kind === "skill") {
      const skill = library.skills.find((s) => s.id === id);
      const detail = await desktopCommand<{ skillMd?: string }>("desktop_skill_library_detail", { skillId: id }).catch(() => null);
      seed = existingSkillSeed({ name: skill?.name ?? id, description: skill?.description ?? "", content: detail?.skillMd ?? null });
    } else {
      const item = artifacts[kind].find((a) => a.id === id);
      seed = existingToolSeed(kind, { name: item?.name ?? id, description: item?.description ?? "" });
    }
    const found = await locateBuild([key]);
    open({ targetKey: key, sessionId: found?.sessionId ?? null, kind, seed, returnTo: "library" });
  };

  const editAgent = async (agent: CloudAgentDefinition) => {
    const keys = [artifactTargetKey(accountId, "agent", agent.agentId), legacyAgentTargetKey(accountId, agent.agentId)];
    const found = await locateBuild(keys);
    open({ targetKey: found?.targetKey ?? keys[0], sessionId: found?.sessionId ?? null, kind: "agent", seed: existingAgentSeed(agent), returnTo: "agent" });
  };

  const editLocalAgent = async (agent: AgentView) => {
    const key = artifactTargetKey(accountId, "agent", LOCAL_AGENT_ID);
    const found = await locateBuild([key]);
    const seed = localAgentSeed(agent);
    const unsaved = agent.configPath ? readConfigDraft(LOCAL_AGENT_ID) : null;
    if (unsaved) {
      seed.systemPrompt = unsaved.systemPrompt ?? seed.systemPrompt;
      seed.tools = unsaved.loadedTools ?? seed.tools;
      seed.plugins = unsaved.loadedPlugins ?? seed.plugins;
      if (unsaved.loadedSkills) seed.skills = localAgentSeed({ ...agent, skills: unsaved.loadedSkills }).skills;
    }
    open({ targetKey: found?.targetKey ?? key, sessionId: found?.sessionId ?? null, kind: "agent", seed, returnTo: "agent" });
  };

  // A listed build opens with the seed of the agent or library item it edits, else a new build's.
  const openSummary = async (b: BuildSummary) => {
    const parsed = parseTargetKey(b.targetKey);
    const kind = parsed?.kind ?? b.artifactKind ?? "agent";
    const id = parsed?.artifactId ?? null;
    let seed = newBuildSeed(kind);
    if (id && kind === "agent") {
      const agent = ownAgents.find((a) => a.agentId === id);
      if (agent) seed = existingAgentSeed(agent);
    } else if (id && kind === "skill") {
      const skill = library.skills.find((s) => s.id === id);
      if (skill) {
        const detail = await desktopCommand<{ skillMd?: string }>("desktop_skill_library_detail", { skillId: id }).catch(() => null);
        seed = existingSkillSeed({ name: skill.name, description: skill.description ?? "", content: detail?.skillMd ?? null });
      }
    } else if (id && (kind === "tool" || kind === "plugin")) {
      const item = artifacts[kind].find((a) => a.id === id);
      if (item) seed = existingToolSeed(kind, { name: item.name, description: item.description });
    }
    open({ targetKey: b.targetKey, sessionId: b.sessionId, kind, seed, returnTo: section });
  };

  // Archives a private cloud agent; the window's active agent, and the inspected one, fall back to the local agent.
  const deleteAgent = async (agent: AgentView) => {
    if (!directory) return;
    try {
      await directory.archiveCloudAgent({ id: agent.contactId ?? agent.id, cloudAgentId: agent.cloud?.agentId ?? null });
      // The local agent may be listed under its collaboration host's id.
      const active = directory.activeAgentId;
      setAgentSelected(agentViews.some((a) => a.id === active) ? active : (agentViews.find((a) => a.local)?.id ?? null));
      setMessage({ text: `Deleted ${agent.name}.`, tone: "success" });
    } catch (error) {
      setMessage({ text: messageOf(error, "Could not archive Agent."), tone: "error" });
    }
  };

  const publish = async () => {
    if (!route || publishing) return;
    setPublishing(true);
    try {
      const target = parseTargetKey(route.targetKey);
      if (route.kind === "agent" && target?.artifactId === LOCAL_AGENT_ID && state.status?.draft) {
        const local = agentViews.find((a) => a.local);
        const chosen = avatarChoice;
        const text = await publishLocalAgent(
          local ? localAgentSeed(local) : route.seed,
          state.status.draft,
          {
            progress: (text) => setMessage({ text, tone: "info" }),
            setSkillEnabled: (name, enabled) => invokeDesktopCommand("desktop_skill_library_set_enabled", { name, enabled }),
            rename: async (name) => {
              if (account?.state.account) await account.updateProfile({ agentDisplayName: name });
              await invokeDesktopCommand("desktop_chat_rename_agent", { name });
            },
            saveAvatar:
              account && defaultAgent && chosen
                ? () => account.updateProfile({ agentAvatarMutation: { ...chosen, ...(defaultAgent.version === null ? {} : { expectedVersion: defaultAgent.version }) } })
                : undefined,
            saveConfig:
              local?.configPath && localConfig
                ? async (draft) => {
                    const path = local.configPath!;
                    const next = { systemPrompt: draft.systemPrompt, loadedSkills: draft.skills.map((s) => s.name), loadedTools: draft.tools, loadedPlugins: draft.plugins };
                    const saved = await saveLocalAgentConfig(path, localConfig, next, { invoke: invokeDesktopCommand, progress: (text) => setMessage({ text, tone: "info" }) });
                    setLocalConfig(saved.loaded);
                    return saved.message;
                  }
                : undefined,
          },
          !!chosen,
        );
        setAvatarChoice(null);
        writeConfigDraft(LOCAL_AGENT_ID, null);
        await library.refresh();
        void invokeDesktopCommand("desktop_chat_state", { activeSessionId: null }).then((next) => next && store?.applyChatState(next as never), () => {});
        setMessage({ text, tone: "success" });
        return;
      }
      if (route.kind === "agent" && !target?.creating) {
        const agent = ownAgents.find((a) => a.agentId === target?.artifactId);
        if (!agents || !agent) throw new Error("Agent updates are unavailable in this session.");
        const updated = await publishCloudAgent(agent, state.status, {
          accountId,
          avatar: avatarChoice ? { ...avatarChoice, expectedVersion: agent.avatar.version } : null,
          testDraft: () => session.testDraft(),
          retarget: (key) => session.retarget(key),
          markPublished: () => session.markPublished(),
          reloadBuilds,
          progress: (text) => setMessage({ text, tone: "info" }),
          updateAgent: (id, changes) => (directory ? directory.updateCloudAgent({ id: `cloud-agent:${id}`, cloudAgentId: id }, changes) : agents.updateDefinition(id, changes)),
        });
        setAvatarChoice(null);
        setMessage({ text: updated.message, tone: "success" });
        return;
      }
      if (route.kind === "agent") {
        if (!agents) throw new Error("Agent updates are unavailable in this session.");
        const created = await publishNewAgent(state.status, {
          accountId,
          avatar: avatarChoice,
          testDraft: () => session.testDraft(),
          retarget: (key) => session.retarget(key),
          markPublished: () => session.markPublished(),
          reloadBuilds,
          progress: (text) => setMessage({ text, tone: "info" }),
          createAgent: async (request) => {
            if (directory) {
              const view = await directory.createCloudAgent(request);
              return { agentId: view.cloudAgentId, name: view.name };
            }
            const definition = await agents.createDefinition(request);
            return { agentId: definition.agentId, name: definition.name };
          },
        });
        setAvatarChoice(null);
        setMessage({ text: created.message, tone: "success" });
        return;
      }
      const published = await publishArtifactBuild(route.kind, state.status, {
        accountId,
        testDraft: () => session.testDraft(),
        retarget: (key) => session.retarget(key),
        markPublished: () => session.markPublished(),
        installSkill: (args) => invokeDesktopCommand("desktop_agent_builder_install_skill", { ...args }) as Promise<{ id?: string; name?: string } | null>,
        reloadLibrary: () => library.refresh(),
        reloadBuilds,
        progress: (text) => setMessage({ text, tone: "info" }),
      });
      setLibKind(published.kind as LibKind);
      setLibSelected(published.artifactId);
      setMessage({ text: published.message, tone: "success" });
    } catch (error) {
      setMessage({ text: messageOf(error, publishFailureText(route.kind)), tone: "error" });
    } finally {
      setPublishing(false);
    }
  };
  const discard = async () => {
    if (!route) return;
    if (await session.discard()) {
      setAvatarChoice(null);
      const back = route.returnTo;
      setRoute(null);
      setSection(back);
      reloadBuilds();
      if (parseTargetKey(route.targetKey)?.artifactId === LOCAL_AGENT_ID) {
        // The local agent goes back to what its configuration file holds.
        writeConfigDraft(LOCAL_AGENT_ID, null);
        const path = agentViews.find((a) => a.local)?.configPath ?? null;
        if (path) await reloadConfig(path).catch(() => {});
        setMessage({ text: path ? `Reverted to ${path}` : "Reverted to saved values", tone: "info" });
      }
    }
  };
  // Saving the configuration file as text reads the configuration again.
  const identityFileSaved = async (path: string) => {
    if (path !== configPath) return null;
    await reloadConfig(path);
    return `Loaded updated config from ${path}`;
  };

  const parsed = route ? parseTargetKey(route.targetKey) : null;
  const creating = parsed?.creating ?? false;
  // The saved cloud agent an agent build edits, which its changes are counted against.
  const editedAgent = route?.kind === "agent" && !creating ? ownAgents.find((a) => a.agentId === parsed?.artifactId) : undefined;
  const editedLocal = route?.kind === "agent" && parsed?.artifactId === LOCAL_AGENT_ID ? agentViews.find((a) => a.local) : undefined;
  // The local agent's configuration edits not yet published, kept beside the builder's draft.
  const localDraft = editedLocal?.configPath && state.status?.draft ? state.status.draft : null;
  let unsaved: string | null = null;
  if (localDraft && editedLocal) {
    const baseline = localAgentSeed(editedLocal);
    const out: ConfigDraft = {};
    const same = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x) => b.includes(x));
    if (localDraft.systemPrompt !== baseline.systemPrompt) out.systemPrompt = localDraft.systemPrompt;
    const skills = localDraft.skills.map((x) => x.name);
    if (!same(skills, baseline.skills.map((x) => x.name))) out.loadedSkills = skills;
    if (!same(localDraft.tools, baseline.tools)) out.loadedTools = localDraft.tools;
    if (!same(localDraft.plugins, baseline.plugins)) out.loadedPlugins = localDraft.plugins;
    unsaved = JSON.stringify(out);
  }
  useEffect(() => {
    if (unsaved === null) return;
    const out = JSON.parse(unsaved) as ConfigDraft;
    writeConfigDraft(LOCAL_AGENT_ID, Object.keys(out).length ? out : null);
  }, [unsaved]);
  const label = route ? buildStatusLabel(state.status, state.opening, route.kind === "agent" && parsed?.artifactId === LOCAL_AGENT_ID) : null;
  const name = route ? buildName(route.kind, state.status) : "";
  const libCount = library.skills.length + artifacts.tool.length + artifacts.plugin.length;
  const query = buildSearch.trim().toLowerCase();
  const shownBuilds = (builds ?? []).filter((b) => !query || [b.name, b.artifactKind, b.lifecycle].some((t) => (t ?? "").toLowerCase().includes(query)));
  return (
    <div className="tamsu-factory">
      <aside className="tamsu-factory-rail" aria-label="Factory">
        <header>
          <h1>Factory</h1>
          <CreateMenu onStart={start} canCreateAgents={agents !== null} />
        </header>
        <nav role="tablist" aria-label="Factory sections">
          <button type="button" role="tab" aria-selected={section === "build"} onClick={() => showSection("build")}>
            Build
          </button>
          <button type="button" role="tab" aria-selected={section === "agent"} onClick={() => showSection("agent")}>
            Agent {agentViews.length}
          </button>
          <button type="button" role="tab" aria-selected={section === "library"} onClick={() => showSection("library")}>
            Lib {libCount}
          </button>
        </nav>
        {section === "build" && (
          <>
            <input type="search" aria-label="Search builds" placeholder="Search builds" value={buildSearch} onChange={(e) => setBuildSearch(e.target.value)} />
            {shownBuilds.length === 0 ? (
              <p className="tamsu-note">Start a build with the + button.</p>
            ) : (
              <ul className="tamsu-build-list" {...listScroll("build")}>
                {shownBuilds.map((b) => (
                  <li key={b.draftId}>
                    <button
                      type="button"
                      aria-current={route?.targetKey === b.targetKey ? "true" : undefined}
                      onClick={() => routed(openSummary)(b)}
                    >
                      {b.name} <span className="tamsu-note">{b.available ? capital(b.artifactKind ?? "agent") : "Recover"}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
        {section === "agent" && (
          <>
            <input type="search" aria-label="Search agents" placeholder="Search agents" value={agentSearch} onChange={(e) => setAgentSearch(e.target.value)} />
            {matchingAgents(agentViews, agentSearch).length === 0 ? (
              <p className="tamsu-note">No agents match this search.</p>
            ) : (
              <ul className="tamsu-agent-list" {...listScroll("agent")}>
                {matchingAgents(agentViews, agentSearch).map((a) => (
                  <li key={a.id}>
                    <button type="button" aria-pressed={a.id === agentSelected} onClick={() => setAgentSelected(a.id)}>
                      {a.name}{" "}
                      <span className="tamsu-note">
                        {a.role || "Tamsu agent"} · {capabilityCount(a)} capabilities
                      </span>{" "}
                      <span className="tamsu-note">{a.status}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </aside>
      <main className="tamsu-factory-main">
        {routing > 0 && (
          <p role="status" className="tamsu-note">
            Opening the exact Factory build conversation…
          </p>
        )}
        {section === "library" ? (
          <LibSection
            library={library}
            artifacts={artifacts}
            kind={libKind}
            onKind={(k) => {
              setLibKind(k);
              setLibSelected(null);
            }}
            selected={libSelected}
            onSelect={setLibSelected}
            onEdit={(k, id) => routed(editArtifact)(k, id)}
            agents={agentViews}
            search={libSearch[libKind]}
            onSearch={(text) => setLibSearch((all) => ({ ...all, [libKind]: text }))}
            scroll={listScroll(`library:${libKind}`)}
          />
        ) : section === "agent" ? (
          <AgentInspection
            agent={agentViews.find((a) => a.id === agentSelected) ?? null}
            onFileSaved={identityFileSaved}
            onDelete={directory ? deleteAgent : undefined}
            onEdit={() => {
              const agent = agentViews.find((a) => a.id === agentSelected);
              if (agent?.local) routed(editLocalAgent)(agent);
              else if (agent?.cloud && agent.owned) routed(editAgent)(agent.cloud);
            }}
          />
        ) : !route ? (
          <div>
            {builds === null ? (
              <p>Loading builds…</p>
            ) : (
              <>
                <h3>No build selected</h3>
                <p>Choose a recent conversation or use + to start one.</p>
              </>
            )}
          </div>
        ) : (
          <article className="tamsu-build-open">
            <header>
              <button type="button" aria-label="Return to inspection" onClick={() => showSection(route.returnTo)}>
                ←
              </button>
              <h2>{name}</h2>
              <p className="tamsu-build-status" data-status={label}>
                {capital(route.kind)} · {label}
              </p>
            </header>
            {state.sessionUnavailable ? (
              <div>
                <h3>Build session unavailable</h3>
                <p>
                  {state.error || "The saved conversation cannot be opened."} The published {route.kind} remains unchanged.
                </p>
                <button type="button" onClick={() => showSection(route.returnTo)}>
                  Cancel
                </button>
                <button type="button" onClick={() => void session.recover(route.targetKey, route.seed)}>
                  Recover from published {route.kind}
                </button>
              </div>
            ) : (
              <div className="tamsu-build-body">
                <FactoryConversation session={session} state={state} kind={route.kind} creating={creating} name={name} modelOptions={modelOptions} />
                <FactoryWorkspace
                  kind={route.kind}
                  creating={creating}
                  state={state}
                  publishing={publishing}
                  onTest={() => void session.testDraft()}
                  onPublish={() => void publish()}
                  onDiscard={() => void discard()}
                  readFile={readFile(session)}
                  updateDraft={(change, notice) =>
                    void session.updateDraft(change).then((saved) => saved && setMessage({ text: notice ?? "Saved to the private agent draft.", tone: "success" }))
                  }
                  known={{ skills: library.skills, tools: [...new Set([...Object.keys(TOOL_DESCRIPTIONS), ...artifacts.tool.map((a) => a.name)])], plugins: artifacts.plugin.map((a) => a.name) }}
                  writeFile={(path, content) => session.writeFile(path, content)}
                  avatar={
                    route.kind === "agent" && creating && account && avatarChoice
                      ? { choice: avatarChoice, seed: avatarChoice.action === "regenerate" ? avatarChoice.seed : "", cloudOrigin: account.client.origin, onChange: setAvatarChoice }
                      : editedAgent && account
                        ? { choice: avatarChoice, seed: editedAgent.avatar.seed || editedAgent.agentId, imageUrl: editedAgent.avatarUrl ?? null, cloudOrigin: account.client.origin, onChange: setAvatarChoice }
                        : editedLocal && account && defaultAgent
                          ? { choice: avatarChoice, seed: defaultAgent.agentId, imageUrl: defaultAgent.avatarUrl, cloudOrigin: account.client.origin, onChange: setAvatarChoice }
                          : undefined
                  }
                  baselineAvatar={(editedAgent || editedLocal) && avatarChoice ? avatarChoice : null}
                  baseline={editedAgent ? existingAgentSeed(editedAgent) : editedLocal ? localAgentSeed(editedLocal) : undefined}
                  localAgent={editedLocal ? { configPath: editedLocal.configPath, history: localConfig?.config.editHistory ?? [] } : undefined}
                  agentRuns={editedLocal ? { reachouts: [], activities: editedLocal.activities } : undefined}
                  modelOptions={editedLocal ? undefined : modelOptions}
                  filesAgent={agentViews.find((a) => a.local) ?? null}
                  onIdentityFileSaved={identityFileSaved}
                />
              </div>
            )}
          </article>
        )}
        {message && (
          <p role={message.tone === "error" ? "alert" : "status"} className={`tamsu-toast tamsu-toast-${message.tone}`}>
            {message.text}
          </p>
        )}
      </main>
    </div>
  );
}

const readers = new WeakMap<FactoryBuildSession, (path: string) => Promise<unknown>>();
function readFile(session: FactoryBuildSession) {
  let reader = readers.get(session);
  if (!reader) {
    reader = (path: string) => session.readFile(path);
    readers.set(session, reader);
  }
  return reader;
}
