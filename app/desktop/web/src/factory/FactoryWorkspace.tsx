// The open build's workspace: Files, Runs and History of a skill, tool or
// plugin build (Blueprint first for agents), and the footer that publishes.
// Its rules are in buildWorkspace; the Blueprint and Capabilities tabs are views of their own.
import { useState } from "react";
import type { ChatModelOption } from "../models/modelChoice";
import type { ChosenAvatar } from "./changes";
import type { ConfigEdit } from "./localAgentConfig";
import { BuildFiles } from "./AgentFiles";
import type { BuilderStatus, BuildSessionState } from "./buildSession";
import { BlueprintTab, type AvatarRow } from "./BlueprintTab";
import { CapabilitiesTab } from "./CapabilitiesTab";
import {
  fileLabel,
  hasDraft,
  publishLabel,
  testCheck,
  useDraftFile,
  workspaceBuild,
  workspaceTabs,
  type capabilityList,
  type Tab,
} from "./buildWorkspace";
import type { ArtifactKind, FactoryDraft } from "./targets";

function FilesTab({
  status,
  readFile,
  writeFile,
  disabled,
}: {
  status: BuilderStatus;
  readFile(path: string): Promise<unknown>;
  writeFile(path: string, content: string): Promise<unknown>;
  disabled: boolean;
}) {
  const files = status.validation.files ?? [];
  const [chosen, setChosen] = useState<string>(files[0]?.path ?? "agent.json");
  const { text, setText, error, saving, changed, save } = useDraftFile(
    chosen,
    status.validation.fingerprint,
    readFile,
    writeFile,
  );
  return (
    <div className="tamsu-factory-files">
      <ul aria-label="Draft files">
        {files.map((file) => {
          const { name, folder } = fileLabel(file.path);
          return (
            <li key={file.path}>
              <button
                type="button"
                aria-pressed={file.path === chosen}
                aria-label={file.valid ? file.path : `${file.path}, needs attention`}
                onClick={() => setChosen(file.path)}
              >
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
          <textarea
            aria-label={`Edit ${chosen}`}
            value={text}
            disabled={disabled}
            onChange={(e) => setText(e.target.value)}
            rows={16}
          />
          {changed ? (
            <button type="button" disabled={saving || disabled} onClick={save}>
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

function RunsTab({
  status,
  testing,
  onTest,
  disabled,
}: {
  status: BuilderStatus;
  testing: boolean;
  onTest(): void;
  disabled: boolean;
}) {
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
  localAgent?: {
    configPath: string | null;
    settingsPath?: string | null;
    fallbackChanged?: boolean;
    history: ConfigEdit[];
  };
  // The local agent's fallback model, kept beside the draft, which has none.
  fallback?: { model: string | null; onChange(model: string | null): void };
  // What the agent did, shown in Runs while there is no build.
  agentRuns?: AgentRuns;
  modelOptions?: readonly ChatModelOption[];
  // The agent whose prompt and identity files a skill, tool or plugin build
  // shows until the builder tells its draft files.
  filesAgent?: { systemPrompt: string; identityFiles: readonly string[] } | null;
  onIdentityFileSaved?(path: string): Promise<string | null> | void;
  // Saves the files agent's prompt into its configuration file; absent when it keeps none.
  onSavePrompt?(text: string): Promise<string>;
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
            {r.title} <span className="tamsu-note">{r.preview || "No messages yet"}</span>{" "}
            {r.time && <time>{r.time}</time>}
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
  const local = props.localAgent;
  const { status, busy, changes, editable, publishable, footer } = workspaceBuild(props);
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
          <BuildFiles
            agent={props.filesAgent ?? null}
            onSaved={props.onIdentityFileSaved}
            onSavePrompt={props.onSavePrompt}
          />
        ) : !status ? (
          <p>Opening the private Factory workspace…</p>
        ) : tab === "files" ? (
          <FilesTab status={status} readFile={props.readFile} writeFile={props.writeFile} disabled={busy} />
        ) : (tab === "blueprint" || tab === "capabilities") && !hasDraft(status) ? (
          // A workspace that does not read as a definition has no draft: what is wrong with it instead.
          <p>{(status.validation.errors ?? []).join(" ")}</p>
        ) : tab === "blueprint" && hasDraft(status) ? (
          <BlueprintTab
            status={status}
            onUpdate={busy ? undefined : props.updateDraft}
            avatar={props.avatar}
            changes={changes}
            modelOptions={props.modelOptions}
            fallback={props.fallback}
          />
        ) : tab === "capabilities" && hasDraft(status) ? (
          <CapabilitiesTab
            status={status}
            known={props.known ?? { skills: [], tools: [], plugins: [] }}
            editable={editable}
            canAdd={!local || !!local.configPath}
            onUpdate={busy ? undefined : props.updateDraft}
          />
        ) : tab === "runs" ? (
          <RunsTab status={status} testing={state.testing} onTest={props.onTest} disabled={busy && !state.testing} />
        ) : (
          <HistoryTab history={local?.history} />
        )}
      </div>
      {status && status.lifecycle !== "published" && (!changes || changes.length > 0) && (
        <footer className="tamsu-factory-footer">
          <span>{footer}</span>
          <button type="button" disabled={busy} onClick={props.onDiscard}>
            Discard
          </button>
          <button type="button" disabled={!publishable} onClick={props.onPublish}>
            {publishLabel(kind, props.creating, {
              publishing: props.publishing,
              testing: state.testing && props.publishing,
            })}
          </button>
        </footer>
      )}
    </section>
  );
}
