// The identity files of an agent: each listed with its path; the ones the
// back end lets the interface write (AGENTS.md, CLAUDE.md, identity.md,
// config.json, settings.json) open as text and can be edited and saved.
import { useEffect, useState } from "react";
import { invokeDesktopCommand } from "../bridge/desktop";
import { editableIdentityFile } from "./localAgentConfig";

function messageOf(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  return typeof error === "string" && error ? error : "";
}

type OnSaved = (path: string) => Promise<string | null> | void;

// One save at a time, with what it says while it runs and after: `work` returns the notice to show (or null
// to keep the one it set), a failure shows its message or `failure`.
function useSave() {
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async (work: () => Promise<string | null>, failure: string) => {
    setSaving(true);
    setError(null);
    try {
      const said = await work();
      if (said) setNotice(said);
    } catch (e) {
      setNotice(null);
      setError(messageOf(e) || failure);
    } finally {
      setSaving(false);
    }
  };
  return { saving, notice, setNotice, error, setError, run };
}

// One identity file: read when chosen, shown, edited as text and saved.
function IdentityFileEditor({ path, onSaved }: { path: string; onSaved?: OnSaved }) {
  const [saved, setSaved] = useState<string | null>(null);
  const [text, setText] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const { saving, notice, setNotice, error, setError, run } = useSave();
  useEffect(() => {
    let live = true;
    invokeDesktopCommand("desktop_read_workspace_text_file", { path }).then(
      (value) => {
        if (!live) return;
        const content = typeof value === "string" ? value : "";
        setSaved(content);
        setText(content);
      },
      (e) => live && setError(messageOf(e) || `Unable to read ${path}.`),
    );
    return () => {
      live = false;
    };
  }, [path]);
  const changed = text !== null && saved !== null && text !== saved;
  const save = async () => {
    if (text === null) return;
    setNotice(`Saving to ${path}…`);
    await run(async () => {
      await invokeDesktopCommand("desktop_write_workspace_text_file", { path, contents: text });
      setSaved(text);
      setEditing(false);
      setNotice(`Saved ${path}`);
      return (await onSaved?.(path)) ?? null;
    }, "Unable to save file");
  };
  return (
    <div className="tamsu-agent-file">
      {error && <p role="alert">{error}</p>}
      {text === null ? (
        !error && <p>Loading…</p>
      ) : editing ? (
        <>
          <textarea
            aria-label={`Contents of ${path}`}
            value={text}
            rows={14}
            disabled={saving}
            onChange={(e) => {
              setText(e.target.value);
              setNotice(e.target.value === saved ? "Editing file contents" : "Unsaved file changes");
            }}
          />
          <button
            type="button"
            disabled={saving || !changed}
            onClick={() => {
              setText(saved);
              setEditing(false);
              setNotice("Reverted file draft");
            }}
          >
            Discard
          </button>
          <button type="button" disabled={saving || !changed} onClick={() => void save()}>
            Save file
          </button>
        </>
      ) : (
        <>
          {text ? <pre className="tamsu-file-preview">{text}</pre> : <p>No preview available.</p>}
          <button
            type="button"
            onClick={() => {
              setEditing(true);
              setNotice("Editing file contents");
            }}
          >
            Edit file
          </button>
        </>
      )}
      {notice && <p role="status">{notice}</p>}
    </div>
  );
}

function FileEntry({ path, chosen, onChoose }: { path: string; chosen: string | null; onChoose(path: string): void }) {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return (
    <li>
      {editableIdentityFile(path) ? (
        <button type="button" aria-pressed={path === chosen} onClick={() => onChoose(path)}>
          {name} <span className="tamsu-note">{path}</span>
        </button>
      ) : (
        <>
          {name} <span className="tamsu-note">{path}</span>
        </>
      )}
    </li>
  );
}

export function AgentFiles({ files, onSaved }: { files: readonly string[]; onSaved?: OnSaved }) {
  const [chosen, setChosen] = useState<string | null>(null);
  if (!files.length) return <p>No files.</p>;
  return (
    <div className="tamsu-agent-files">
      <ul aria-label="Identity files">
        {files.map((path) => (
          <FileEntry key={path} path={path} chosen={chosen} onChoose={setChosen} />
        ))}
      </ul>
      {chosen && <IdentityFileEditor key={chosen} path={chosen} onSaved={onSaved} />}
    </div>
  );
}

// The agent's prompt in the build's files: kept as it is typed in the agent's unsaved draft, saved into its
// configuration file; read only without one.
function PromptEditor({ prompt, onSavePrompt }: { prompt: string; onSavePrompt: (text: string) => Promise<string> }) {
  const [text, setText] = useState(prompt);
  const { saving, notice, error, run } = useSave();
  useEffect(() => setText(prompt), [prompt]);
  const save = () => run(() => onSavePrompt(text), "Unable to save agent config");
  return (
    <>
      {error && <p role="alert">{error}</p>}
      {notice && <p role="status">{notice}</p>}
      <textarea aria-label="System prompt" value={text} onChange={(e) => setText(e.target.value)} />
      <button type="button" disabled={saving || text === prompt} onClick={() => void save()}>
        {saving ? "Saving…" : "Save file"}
      </button>
    </>
  );
}

// The files of a new skill, tool or plugin build while the builder has not yet
// told its draft files: the agent's prompt (editable where the agent keeps a
// configuration file) and its identity files.
export function BuildFiles({
  agent,
  onSaved,
  onSavePrompt,
}: {
  agent: { systemPrompt: string; identityFiles: readonly string[] } | null;
  onSaved?: OnSaved;
  onSavePrompt?: (text: string) => Promise<string>;
}) {
  const [chosen, setChosen] = useState<string | null>(null);
  if (!agent) {
    return (
      <div>
        <h3>No agent selected</h3>
        <p>Select an agent to inspect its files.</p>
      </div>
    );
  }
  return (
    <div className="tamsu-agent-files">
      <ul aria-label="Build files">
        <li>
          <button type="button" aria-pressed={chosen === null} onClick={() => setChosen(null)}>
            System prompt <span className="tamsu-note">{onSavePrompt ? "Editable draft" : "Read only"}</span>
          </button>
        </li>
        {agent.identityFiles.map((path) => (
          <FileEntry key={path} path={path} chosen={chosen} onChoose={setChosen} />
        ))}
      </ul>
      {chosen ? (
        <IdentityFileEditor key={chosen} path={chosen} onSaved={onSaved} />
      ) : (
        <div className="tamsu-agent-file">
          <p className="tamsu-note">Reviewable draft</p>
          {onSavePrompt ? (
            <PromptEditor prompt={agent.systemPrompt} onSavePrompt={onSavePrompt} />
          ) : agent.systemPrompt ? (
            <pre className="tamsu-file-preview">{agent.systemPrompt}</pre>
          ) : (
            <p>No prompt available.</p>
          )}
        </div>
      )}
    </div>
  );
}
