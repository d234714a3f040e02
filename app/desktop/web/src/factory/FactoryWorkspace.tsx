// The open build's workspace: Files, Runs and History of a skill, tool or
// plugin build (Blueprint first for agents), and the footer that publishes.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { AvatarPicker, type AvatarChoice } from "./AvatarPicker";
import { ModelRoutingPopover } from "./ModelRoutingPopover";
import type { ChatModelOption } from "../models/modelChoice";
import { changesHeading, cloudAgentChanges, localAgentChanges, type ChosenAvatar, type DraftChange } from "./changes";
import type { ConfigEdit } from "./localAgentConfig";
import { BuildFiles } from "./AgentFiles";
import type { BuilderStatus, BuildSessionState } from "./buildSession";
import { capabilityDescription, capabilityNameOf, renamedCapability, withCapability } from "./publishing";
import { normalizedSkillName, type ArtifactKind, type FactoryDraft } from "./targets";

type Tab = "files" | "blueprint" | "capabilities" | "runs" | "history";
type CapabilityKind = "skill" | "tool" | "plugin";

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
  if (testing) return { title: "Testing the candidate runtime", text: "Tamsu is starting a disposable session with the candidate prompt and skills." };
  const report = status.testReport;
  if (report && report.fingerprint === status.validation.fingerprint) return { title: report.passed ? "Runtime test passed" : "Runtime test failed", text: report.summary ?? "" };
  return { title: "Runtime test required", text: "Run a new test after every file change." };
}

export function publishLabel(kind: ArtifactKind, creating: boolean, state: { publishing: boolean; testing: boolean }): string {
  if (state.testing) return "Testing…";
  if (state.publishing) return "Publishing…";
  if (kind === "agent") return creating ? "Publish agent" : "Publish";
  return `Publish ${kind}`;
}

function fileLabel(path: string) {
  const at = path.lastIndexOf("/");
  return { name: at >= 0 ? path.slice(at + 1) : path, folder: at >= 0 ? path.slice(0, at) : "" };
}

function FilesTab({ status, readFile, writeFile, disabled }: { status: BuilderStatus; readFile(path: string): Promise<unknown>; writeFile(path: string, content: string): Promise<unknown>; disabled: boolean }) {
  const files = status.validation.files ?? [];
  const [chosen, setChosen] = useState<string>(files[0]?.path ?? "agent.json");
  const [text, setText] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const fingerprint = status.validation.fingerprint;
  useEffect(() => {
    let live = true;
    setText(null);
    setError(null);
    readFile(chosen).then(
      (value) => {
        if (!live) return;
        const content = typeof value === "string" ? value : typeof (value as { content?: unknown })?.content === "string" ? (value as { content: string }).content : "";
        setText(content);
        setSaved(content);
      },
      () => live && setError("Unable to read the draft file."),
    );
    return () => {
      live = false;
    };
  }, [chosen, fingerprint, readFile]);
  const changed = text !== null && text !== saved;
  return (
    <div className="tamsu-factory-files">
      <ul aria-label="Draft files">
        {files.map((file) => {
          const { name, folder } = fileLabel(file.path);
          return (
            <li key={file.path}>
              <button type="button" aria-pressed={file.path === chosen} aria-label={file.valid ? file.path : `${file.path}, needs attention`} onClick={() => setChosen(file.path)}>
                {name} <span className="tamsu-note">{folder}</span>
                {!file.valid && <span className="tamsu-pill">Needs attention</span>}
              </button>
            </li>
          );
        })}
      </ul>
      {error ? (
        <p role="alert">{error}</p>
      ) : text === null ? (
        <p>Loading draft file…</p>
      ) : (
        <>
          <textarea aria-label={`Edit ${chosen}`} value={text} disabled={disabled} onChange={(e) => setText(e.target.value)} rows={16} />
          {changed ? (
            <button
              type="button"
              disabled={saving || disabled}
              onClick={() => {
                setSaving(true);
                writeFile(chosen, text).then(
                  () => setSaved(text),
                  () => setError("Unable to save the draft file."),
                ).finally(() => setSaving(false));
              }}
            >
              {saving ? "Saving…" : "Save"}
            </button>
          ) : (
            <span className="tamsu-note">Saved</span>
          )}
        </>
      )}
    </div>
  );
}

type DraftStatus = BuilderStatus & { draft: FactoryDraft };
const hasDraft = (status: BuilderStatus): status is DraftStatus => status.draft !== null;

function RunsTab({ status, testing, onTest, disabled }: { status: BuilderStatus; testing: boolean; onTest(): void; disabled: boolean }) {
  const files = status.validation.files ?? [];
  const check = testCheck(status, testing);
  return (
    <section aria-label="Validate and test">
      <h3>Validate and test</h3>
      <button type="button" disabled={disabled || testing || !status.validation.valid} onClick={onTest}>
        {testing ? "Testing…" : "Test draft"}
      </button>
      <div className="tamsu-check">
        {status.validation.valid ? (
          <>
            <strong>Files are valid</strong>
            <p>{files.length} draft files passed structural validation.</p>
          </>
        ) : (
          <>
            <strong>Draft needs attention</strong>
            <p>{(status.validation.errors ?? []).join(" ")}</p>
          </>
        )}
      </div>
      <div className="tamsu-check">
        <strong>{check.title}</strong>
        <p>{check.text}</p>
      </div>
    </section>
  );
}

function EditorDialog({ title, heading, text, field, value, maxLength, placeholder, closeLabel, onKeep, onClose, multiline }: {
  title: string;
  heading: string;
  text: string;
  field: string;
  value: string;
  maxLength?: number;
  placeholder?: string;
  closeLabel: string;
  multiline?: boolean;
  onKeep(value: string): void;
  onClose(): void;
}) {
  const [draft, setDraft] = useState(value);
  return (
    <div role="dialog" aria-modal="true" aria-label={title} className="tamsu-settings-confirm">
      <h3>{heading}</h3>
      <p className="tamsu-note">{text}</p>
      <label>
        {field}
        {multiline ? (
          <textarea value={draft} rows={10} onChange={(e) => setDraft(e.target.value)} />
        ) : (
          <input required value={draft} maxLength={maxLength} placeholder={placeholder} onChange={(e) => setDraft(e.target.value)} />
        )}
      </label>
      <button type="button" aria-label={closeLabel} onClick={onClose}>
        ×
      </button>
      <button type="button" onClick={() => onKeep(draft)}>
        Keep in draft
      </button>
    </div>
  );
}

const ACCESS_CHOICES: Array<{ value: FactoryDraft["access"]; label: string; text: string }> = [
  { value: "only-me", label: "Only me", text: "Only you can use this agent. It stays synced privately to your Cloud account." },
  { value: "participant-conversations", label: "People in my chats can mention it", text: "People in contact and group chats that include you can @mention this agent." },
];

// The access row's menu: both choices, moved through with the arrow keys.
export function AccessMenu({ value, onChoose }: { value: FactoryDraft["access"]; onChoose?(value: FactoryDraft["access"]): void }) {
  const [open, setOpen] = useState(false);
  const items = useRef<Array<HTMLButtonElement | null>>([]);
  const button = useRef<HTMLButtonElement>(null);
  const current = ACCESS_CHOICES.find((c) => c.value === value) ?? ACCESS_CHOICES[0];
  useEffect(() => {
    if (open) items.current[Math.max(0, ACCESS_CHOICES.indexOf(current))]?.focus();
  }, [open, current]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const onKey = (event: KeyboardEvent) => {
    const at = items.current.findIndex((item) => item === document.activeElement);
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : ACCESS_CHOICES.length - 1;
      items.current[(Math.max(0, at) + step) % ACCESS_CHOICES.length]?.focus();
    } else if (event.key === "Escape") {
      event.preventDefault();
      close();
    }
  };
  return (
    <>
      {current.label} <span className="tamsu-note">{current.text}</span>
      {onChoose && (
        <button ref={button} type="button" aria-haspopup="menu" aria-expanded={open} aria-label="Edit access" onClick={() => setOpen((o) => !o)}>
          Edit
        </button>
      )}
      {open && onChoose && (
        <div role="menu" aria-label="Access" onKeyDown={onKey}>
          {ACCESS_CHOICES.map((choice, i) => (
            <button
              key={choice.value}
              ref={(el) => void (items.current[i] = el)}
              type="button"
              role="menuitemradio"
              aria-checked={choice.value === value}
              onClick={() => {
                close();
                if (choice.value !== value) onChoose(choice.value);
              }}
            >
              {choice.label} <span className="tamsu-note">{choice.text}</span>
            </button>
          ))}
        </div>
      )}
    </>
  );
}

export interface AvatarRow {
  choice: AvatarChoice | null;
  seed: string;
  imageUrl?: string | null;
  cloudOrigin: string;
  onChange(choice: AvatarChoice): void;
}

function BlueprintTab({
  status,
  onUpdate,
  avatar,
  changes,
  modelOptions,
  accessEditable = true,
}: {
  accessEditable?: boolean;
  status: DraftStatus;
  onUpdate?(change: (draft: FactoryDraft) => FactoryDraft, notice?: string): void;
  avatar?: AvatarRow;
  // An existing agent's changes; none for a new build.
  changes?: DraftChange[];
  modelOptions?: readonly ChatModelOption[];
}) {
  const draft = status.draft;
  const prompt = draft.systemPrompt.replace(/\s+/g, " ").trim();
  const [editing, setEditing] = useState<"prompt" | "name" | "route" | null>(null);
  return (
    <>
      <dl className="tamsu-blueprint">
        <dt>Name</dt>
        <dd>
          {draft.name || "Unnamed agent"} <span className="tamsu-note">Shown in chats, mentions, and replies.</span>
          {onUpdate && (
            <button type="button" aria-label="Edit agent name" onClick={() => setEditing("name")}>
              Edit
            </button>
          )}
        </dd>
        {avatar && (
          <>
            <dt>Avatar</dt>
            <dd>
              <AvatarPicker
                choice={avatar.choice}
                seed={avatar.seed}
                imageUrl={avatar.imageUrl}
                name={draft.name}
                cloudOrigin={avatar.cloudOrigin}
                uploadLabel="Upload agent avatar"
                randomLabel="Generate random agent avatar"
                disabled={!onUpdate}
                onChange={avatar.onChange}
              />
            </dd>
          </>
        )}
        <dt>Prompt</dt>
        <dd>
          {prompt ? "Configured" : "Not configured"} <span className="tamsu-note">{prompt ? (prompt.length > 92 ? `${prompt.slice(0, 92)}…` : prompt) : "No prompt configured."}</span>
          {onUpdate && (
            <button type="button" aria-label="Edit system prompt" onClick={() => setEditing("prompt")}>
              Edit
            </button>
          )}
        </dd>
        <dt>Model</dt>
        <dd>
          {changes ? (
            // An existing agent's route; a new build's falls back to the signed-in route.
            <>
              {draft.model || "No default model"} <span className="tamsu-note">{draft.provider || "Runtime default"}</span>
            </>
          ) : (
            <>
              {draft.model || "Uses authenticated runtime default"} <span className="tamsu-note">{draft.provider || "Tamsu Factory uses your active authenticated route"}</span>
            </>
          )}
          {onUpdate && modelOptions && modelOptions.length > 0 && (
            <button type="button" aria-label="Edit model routing" onClick={() => setEditing("route")}>
              Edit
            </button>
          )}
        </dd>
        <dt>Skills</dt>
        <dd>
          {draft.skills.length} loaded <span className="tamsu-note">{draft.skills.length ? draft.skills.map((s) => s.name).join(", ") : "No skills selected"}</span>
        </dd>
        <dt>Tools</dt>
        <dd>
          {draft.tools.length} selected <span className="tamsu-note">{draft.tools.length ? draft.tools.join(", ") : "No tools selected"}</span>
        </dd>
        <dt>Access</dt>
        <dd>
          <AccessMenu
            value={draft.access}
            onChoose={
              onUpdate && accessEditable
                ? (access) => {
                    onUpdate((d) => ({ ...d, access }), "Access change added to the reviewable draft.");
                  }
                : undefined
            }
          />
        </dd>
      </dl>
      <p>
        <strong>{changes ? changesHeading(changes.length) : "Build ready to review"}</strong>{" "}
        <span className="tamsu-note">{status.validation.valid ? "Validation passed. Nothing is live until you publish." : (status.validation.errors?.[0] ?? "Nothing is live until you publish.")}</span>
      </p>
      {changes && changes.length > 0 && (
        <ul className="tamsu-change-list" aria-label="Draft changes">
          {changes.map((change) => (
            <li key={change.label}>
              {change.label}
              {change.detail && <span className="tamsu-note"> {change.detail}</span>}
            </li>
          ))}
        </ul>
      )}
      {editing === "prompt" && onUpdate && (
        <EditorDialog
          title="Edit system prompt"
          heading="System prompt"
          text="Changes stay in the draft until you publish them."
          field="Instructions"
          value={draft.systemPrompt}
          multiline
          closeLabel="Close system prompt editor"
          onClose={() => setEditing(null)}
          onKeep={(value) => {
            onUpdate((d) => ({ ...d, systemPrompt: value }));
            setEditing(null);
          }}
        />
      )}
      {editing === "route" && onUpdate && modelOptions && (
        <ModelRoutingPopover
          options={modelOptions}
          model={draft.model}
          thinking={draft.thinking}
          onClose={() => setEditing(null)}
          onSave={(route) => {
            onUpdate((d) => ({ ...d, ...route }), "Model routing change added to the reviewable draft.");
          }}
        />
      )}
      {editing === "name" && onUpdate && (
        <EditorDialog
          title="Edit agent name"
          heading="Agent name"
          text="This is the name people see in chats, mentions, and replies."
          field="Name"
          value={draft.name}
          maxLength={120}
          placeholder="Tamsu"
          closeLabel="Close agent name editor"
          onClose={() => setEditing(null)}
          onKeep={(value) => {
            if (value.trim()) onUpdate((d) => ({ ...d, name: value.trim() }));
            setEditing(null);
          }}
        />
      )}
    </>
  );
}

export interface Capability {
  kind: CapabilityKind;
  name: string;
  description: string;
  loaded: boolean;
}

// Every known skill, tool and plugin with whether the draft loads it, by name then kind.
export function capabilityList(draft: FactoryDraft, known: { skills: Array<{ name: string; description?: string | null }>; tools: string[]; plugins: string[] }): Capability[] {
  const out = new Map<string, Capability>();
  const add = (kind: CapabilityKind, name: string, loaded: boolean, description?: string | null) => {
    const key = `${kind}:${name}`;
    const before = out.get(key);
    out.set(key, { kind, name, loaded: loaded || Boolean(before?.loaded), description: before?.description ?? capabilityDescription(kind, name, description) });
  };
  for (const s of known.skills) add("skill", s.name, false, s.description);
  for (const t of known.tools) add("tool", t, false);
  for (const p of known.plugins) add("plugin", p, false);
  for (const s of draft.skills) add("skill", s.name, true, s.description);
  for (const t of draft.tools) add("tool", t, true);
  for (const p of draft.plugins) add("plugin", p, true);
  return [...out.values()].sort((a, b) => a.name.localeCompare(b.name) || a.kind.localeCompare(b.kind));
}

const SOURCES = [
  { id: "catalog", label: "Catalog", field: "Capability name", placeholder: "navigate-knowledge" },
  { id: "local", label: "Local path", field: "Local path", placeholder: "./skills/review" },
  { id: "repository", label: "Repository", field: "Repository URL or package", placeholder: "github:team/review-skill" },
] as const;

// Adds a capability to the draft, or renames one (`editing`).
function CapabilityForm({
  editable,
  editing,
  onSave,
  onCancel,
}: {
  editable: CapabilityKind[];
  editing?: { kind: CapabilityKind; name: string };
  onSave(kind: CapabilityKind, name: string): void;
  onCancel(): void;
}) {
  const [source, setSource] = useState<(typeof SOURCES)[number]["id"]>("catalog");
  const [kind, setKind] = useState<CapabilityKind>(editing?.kind ?? editable[0] ?? "skill");
  const [text, setText] = useState(editing?.name ?? "");
  const shown = SOURCES.find((s) => s.id === source)!;
  const name = capabilityNameOf(text);
  return (
    <div role="dialog" aria-label={editing ? `Edit ${editing.name}` : "Add capability"} className="tamsu-settings-confirm">
      {!editing && (
        <div role="radiogroup" aria-label="Source">
          {SOURCES.map((s) => (
            <label key={s.id}>
              <input type="radio" name="capability-source" checked={source === s.id} onChange={() => setSource(s.id)} /> {s.label}
            </label>
          ))}
        </div>
      )}
      <label>
        Capability type
        <select value={kind} disabled={!!editing} onChange={(e) => setKind(e.target.value as CapabilityKind)}>
          {(["skill", "tool", "plugin"] as const).map((k) => (
            <option key={k} value={k} disabled={!editable.includes(k)}>
              {`${k[0].toUpperCase()}${k.slice(1)}`}
              {editable.includes(k) ? "" : " · read only"}
            </option>
          ))}
        </select>
      </label>
      <label>
        {editing ? "Capability name" : shown.field}
        <input value={text} placeholder={editing ? "navigate-knowledge" : shown.placeholder} onChange={(e) => setText(e.target.value)} />
      </label>
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
      <button type="button" disabled={!name || !editable.includes(kind)} onClick={() => onSave(kind, name)}>
        {editing ? "Save to draft" : "Add to draft"}
      </button>
    </div>
  );
}

function CapabilitiesTab({
  status,
  known,
  editable,
  canAdd,
  onUpdate,
}: {
  status: DraftStatus;
  known: Parameters<typeof capabilityList>[1];
  editable: CapabilityKind[];
  canAdd: boolean;
  onUpdate?(change: (draft: FactoryDraft) => FactoryDraft, notice?: string): void;
}) {
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<"all" | CapabilityKind>("all");
  const [loadedOnly, setLoadedOnly] = useState(false);
  const [form, setForm] = useState<{ kind: CapabilityKind; name: string } | "add" | null>(null);
  const query = search.trim().toLowerCase();
  const list = capabilityList(status.draft, known).filter(
    (c) => (filter === "all" || c.kind === filter) && (!loadedOnly || c.loaded) && (!query || c.name.toLowerCase().includes(query) || c.description.toLowerCase().includes(query)),
  );
  return (
    <section aria-label="Capabilities">
      <input type="search" aria-label="Search capabilities" value={search} onChange={(e) => setSearch(e.target.value)} />
      <div role="group" aria-label="Capability filter">
        {(["all", "skill", "tool", "plugin"] as const).map((f) => (
          <button key={f} type="button" aria-pressed={filter === f} onClick={() => setFilter(f)}>
            {f === "all" ? "All" : `${f[0].toUpperCase()}${f.slice(1)}s`}
          </button>
        ))}
        <label>
          <input type="checkbox" checked={loadedOnly} onChange={(e) => setLoadedOnly(e.target.checked)} /> Loaded only
        </label>
      </div>
      {onUpdate && canAdd && editable.length > 0 && (
        <button type="button" onClick={() => setForm("add")}>
          Add capability
        </button>
      )}
      {form && onUpdate && (
        <CapabilityForm
          editable={editable}
          editing={form === "add" ? undefined : form}
          onCancel={() => setForm(null)}
          onSave={(kind, name) => {
            const editing = form === "add" ? null : form;
            onUpdate((d) => (editing ? renamedCapability(d, kind, editing.name, name) : withCapability(d, kind, kind === "skill" ? normalizedSkillName(name) : name, true)));
            setForm(null);
          }}
        />
      )}
      {list.length === 0 ? (
        <div>
          <h3>No matching capabilities</h3>
          <p>Clear the filters or add a capability to the draft.</p>
        </div>
      ) : (
        <ul>
          {list.map((c) => {
            const canEdit = editable.includes(c.kind) && Boolean(onUpdate);
            return (
              <li key={`${c.kind}:${c.name}`}>
                <strong>{c.name}</strong> <span className="tamsu-note">{c.description}</span>
                <input
                  type="checkbox"
                  role="switch"
                  checked={c.loaded}
                  disabled={!canEdit}
                  title={canEdit ? undefined : "This capability is read only"}
                  aria-label={`${c.loaded ? "Remove" : "Add"} ${c.name} ${c.loaded ? "from" : "to"} this agent`}
                  onChange={(e) => {
                    // Read now: the controlled box is set back before the queued update runs.
                    const on = e.target.checked;
                    onUpdate?.((d) => withCapability(d, c.kind, c.name, on, c.description));
                  }}
                />
                {c.loaded && canEdit && (
                  <button type="button" aria-label={`Edit ${c.name}`} onClick={() => setForm({ kind: c.kind, name: c.name })}>
                    Edit
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export interface FactoryWorkspaceProps {
  kind: ArtifactKind;
  creating: boolean;
  state: BuildSessionState;
  publishing: boolean;
  onTest(): void;
  onPublish(): void;
  onDiscard(): void;
  readFile(path: string): Promise<unknown>;
  writeFile(path: string, content: string): Promise<unknown>;
  // Shows `notice`, else the generic one, once the draft has taken the change.
  updateDraft?(change: (draft: FactoryDraft) => FactoryDraft, notice?: string): void;
  known?: Parameters<typeof capabilityList>[1];
  // The avatar row of a build that may choose one.
  avatar?: AvatarRow;
  // The saved definition of the existing agent a build edits.
  baseline?: FactoryDraft;
  baselineAvatar?: ChosenAvatar;
  // The user's own local agent: with a configuration file it takes every
  // change of its configuration, without one only skill changes.
  localAgent?: { configPath: string | null; history: ConfigEdit[] };
  // What the agent did, shown in Runs while there is no build.
  agentRuns?: AgentRuns;
  modelOptions?: readonly ChatModelOption[];
  // The agent whose prompt and identity files a skill, tool or plugin build
  // shows until the builder tells its draft files.
  filesAgent?: { systemPrompt: string; identityFiles: readonly string[] } | null;
  onIdentityFileSaved?(path: string): Promise<string | null> | void;
}

export interface AgentRuns {
  reachouts: Array<{ id: string; title: string; preview?: string | null; time?: string | null }>;
  activities: string[];
  onOpenReachout?(id: string): void;
}

function AgentRunsView({ runs }: { runs?: AgentRuns }) {
  if (!runs || (!runs.reachouts.length && !runs.activities.length)) {
    return (
      <div>
        <h3>No runtime activity yet</h3>
        <p>Runs and direct reachouts will appear here when this agent starts working.</p>
      </div>
    );
  }
  return (
    <ul className="tamsu-agent-runs" aria-label="Agent runs">
      {runs.reachouts.map((r) => (
        <li key={r.id}>
          <button type="button" onClick={() => runs.onOpenReachout?.(r.id)}>
            {r.title} <span className="tamsu-note">{r.preview || "No messages yet"}</span> {r.time && <time>{r.time}</time>}
          </button>
        </li>
      ))}
      {runs.activities.map((text, i) => (
        <li key={`activity:${i}`}>
          {text} <span className="tamsu-pill">Recent</span>
        </li>
      ))}
    </ul>
  );
}

function HistoryTab({ history }: { history?: ConfigEdit[] }) {
  if (!history?.length) {
    return (
      <div>
        <h3>No published changes yet</h3>
        <p>Saved and published configuration edits will appear here.</p>
      </div>
    );
  }
  return (
    <section aria-label="Change history">
      <h3>Change history</h3>
      <ul>
        {history.map((edit, i) => (
          <li key={`${edit.timestamp}:${i}`}>
            {edit.action} <span className="tamsu-note">{edit.path}</span> <time>{edit.timestamp}</time>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function FactoryWorkspace(props: FactoryWorkspaceProps) {
  const { kind, state } = props;
  const tabs = workspaceTabs(kind);
  const [tab, setTab] = useState<Tab>(tabs[0].id);
  const status = state.status;
  const busy = state.opening || state.testing || state.updating || props.publishing || Boolean(state.activeTurn);
  const draft = status?.draft;
  const local = props.localAgent;
  const changes =
    props.baseline && draft
      ? local
        ? localAgentChanges(props.baseline, draft, { config: !!local.configPath, avatar: props.baselineAvatar })
        : cloudAgentChanges(props.baseline, draft, props.baselineAvatar)
      : undefined;
  // Kinds the draft may change: a local agent without a configuration file changes only its skills.
  const editable: CapabilityKind[] = local && !local.configPath ? ["skill"] : kind === "agent" ? ["skill", "tool", "plugin"] : [kind];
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
  return (
    <section className="tamsu-factory-workspace" aria-label="Build workspace">
      <div role="tablist" aria-label="Build workspace tabs">
        {tabs.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={t.id === tab} onClick={() => setTab(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={tabs.find((t) => t.id === tab)?.label}>
        {!status && tab === "runs" && !state.opening ? (
          <AgentRunsView runs={props.agentRuns} />
        ) : !status && tab === "history" && !state.opening ? (
          <HistoryTab history={local?.history} />
        ) : !status && tab === "files" ? (
          <BuildFiles agent={props.filesAgent ?? null} onSaved={props.onIdentityFileSaved} />
        ) : !status ? (
          <p>Opening the private Factory workspace…</p>
        ) : tab === "files" ? (
          <FilesTab status={status} readFile={props.readFile} writeFile={props.writeFile} disabled={busy} />
        ) : (tab === "blueprint" || tab === "capabilities") && !hasDraft(status) ? (
          // A workspace that does not read as a definition has no draft: what is wrong with it instead.
          <p>{(status.validation.errors ?? []).join(" ")}</p>
        ) : tab === "blueprint" && hasDraft(status) ? (
          <BlueprintTab status={status} onUpdate={busy ? undefined : props.updateDraft} avatar={props.avatar} changes={changes} modelOptions={props.modelOptions} accessEditable={!local} />
        ) : tab === "capabilities" && hasDraft(status) ? (
          <CapabilitiesTab status={status} known={props.known ?? { skills: [], tools: [], plugins: [] }} editable={editable} canAdd={!local || !!local.configPath} onUpdate={busy ? undefined : props.updateDraft} />
        ) : tab === "runs" ? (
          <RunsTab status={status} testing={state.testing} onTest={props.onTest} disabled={busy && !state.testing} />
        ) : (
          <HistoryTab history={local?.history} />
        )}
      </div>
      {status && status.lifecycle !== "published" && (!changes || changes.length > 0) && (
        <footer className="tamsu-factory-footer">
          <span>
            {kind !== "agent"
              ? `${kind[0].toUpperCase()}${kind.slice(1)} draft`
              : props.creating
                ? "New agent build"
                : changes
                  ? `${changes.length} unpublished change${changes.length === 1 ? "" : "s"}`
                  : "Agent draft"}
          </span>
          <button type="button" disabled={busy} onClick={props.onDiscard}>
            Discard
          </button>
          <button type="button" disabled={!publishable} onClick={props.onPublish}>
            {publishLabel(kind, props.creating, { publishing: props.publishing, testing: state.testing && props.publishing })}
          </button>
        </footer>
      )}
    </section>
  );
}
