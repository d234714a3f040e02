// The open build's workspace: Files, Runs and History of a skill, tool or
// plugin build (Blueprint first for agents), and the footer that publishes.
import { useEffect, useState } from "react";
import type { BuilderStatus, BuildSessionState } from "./buildSession";
import type { ArtifactKind } from "./targets";

type Tab = "files" | "blueprint" | "runs" | "history";

export function workspaceTabs(kind: ArtifactKind): Array<{ id: Tab; label: string }> {
  return kind === "agent"
    ? [
        { id: "blueprint", label: "Blueprint" },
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

function BlueprintTab({ status }: { status: BuilderStatus }) {
  const draft = status.draft;
  const prompt = draft.systemPrompt.replace(/\s+/g, " ").trim();
  return (
    <dl className="tamsu-blueprint">
      <dt>Name</dt>
      <dd>{draft.name || "Unnamed agent"}</dd>
      <dt>Prompt</dt>
      <dd>{prompt ? (prompt.length > 92 ? `${prompt.slice(0, 92)}…` : prompt) : "No prompt configured."}</dd>
      <dt>Model</dt>
      <dd>{draft.model || "Uses authenticated runtime default"}</dd>
      <dt>Skills</dt>
      <dd>{draft.skills.length ? draft.skills.map((s) => s.name).join(", ") : "No skills selected"}</dd>
      <dt>Tools</dt>
      <dd>{draft.tools.length ? draft.tools.join(", ") : "No tools selected"}</dd>
      <dt>Access</dt>
      <dd>{draft.access === "participant-conversations" ? "People in my chats can mention it" : "Only me"}</dd>
    </dl>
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
}

export function FactoryWorkspace(props: FactoryWorkspaceProps) {
  const { kind, state } = props;
  const tabs = workspaceTabs(kind);
  const [tab, setTab] = useState<Tab>(tabs[0].id);
  const status = state.status;
  const busy = state.opening || state.testing || state.updating || props.publishing || Boolean(state.activeTurn);
  const draft = status?.draft;
  const publishable =
    !busy &&
    !!status &&
    status.lifecycle !== "published" &&
    status.validation.valid &&
    !!draft &&
    !(kind === "skill" && !draft.skills.length) &&
    !(kind === "tool" && !draft.tools.length) &&
    !(kind === "plugin" && !draft.plugins.length);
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
        {!status ? (
          <p>Opening the private Factory workspace…</p>
        ) : tab === "files" ? (
          <FilesTab status={status} readFile={props.readFile} writeFile={props.writeFile} disabled={busy} />
        ) : tab === "blueprint" ? (
          <BlueprintTab status={status} />
        ) : tab === "runs" ? (
          <RunsTab status={status} testing={state.testing} onTest={props.onTest} disabled={busy && !state.testing} />
        ) : (
          <div>
            <h3>No published changes yet</h3>
            <p>Saved and published configuration edits will appear here.</p>
          </div>
        )}
      </div>
      {status && status.lifecycle !== "published" && (
        <footer className="tamsu-factory-footer">
          <span>{kind === "agent" ? (props.creating ? "New agent build" : "Agent draft") : `${kind[0].toUpperCase()}${kind.slice(1)} draft`}</span>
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
