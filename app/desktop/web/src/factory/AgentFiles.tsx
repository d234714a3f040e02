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

export function AgentFiles({ files, onSaved }: { files: readonly string[]; onSaved?(path: string): Promise<string | null> | void }) {
  const [chosen, setChosen] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [text, setText] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setSaved(null);
    setText(null);
    setEditing(false);
    setNotice(null);
    setError(null);
    if (!chosen) return;
    let live = true;
    invokeDesktopCommand("desktop_read_workspace_text_file", { path: chosen }).then(
      (value) => {
        if (!live) return;
        const content = typeof value === "string" ? value : "";
        setSaved(content);
        setText(content);
      },
      (e) => live && setError(messageOf(e) || `Unable to read ${chosen}.`),
    );
    return () => {
      live = false;
    };
  }, [chosen]);
  if (!files.length) return <p>No files.</p>;
  const changed = text !== null && saved !== null && text !== saved;
  const save = async () => {
    if (!chosen || text === null) return;
    setSaving(true);
    setError(null);
    setNotice(`Saving to ${chosen}…`);
    try {
      await invokeDesktopCommand("desktop_write_workspace_text_file", { path: chosen, contents: text });
      setSaved(text);
      setEditing(false);
      setNotice(`Saved ${chosen}`);
      const after = await onSaved?.(chosen);
      if (after) setNotice(after);
    } catch (e) {
      setNotice(null);
      setError(messageOf(e) || "Unable to save file");
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="tamsu-agent-files">
      <ul aria-label="Identity files">
        {files.map((path) => {
          const name = path.slice(path.lastIndexOf("/") + 1);
          return (
            <li key={path}>
              {editableIdentityFile(path) ? (
                <button type="button" aria-pressed={path === chosen} onClick={() => setChosen(path)}>
                  {name} <span className="tamsu-note">{path}</span>
                </button>
              ) : (
                <>
                  {name} <span className="tamsu-note">{path}</span>
                </>
              )}
            </li>
          );
        })}
      </ul>
      {chosen && (
        <div className="tamsu-agent-file">
          {error && <p role="alert">{error}</p>}
          {text === null ? (
            !error && <p>Loading…</p>
          ) : editing ? (
            <>
              <textarea aria-label={`Contents of ${chosen}`} value={text} rows={14} disabled={saving} onChange={(e) => {
                setText(e.target.value);
                setNotice(e.target.value === saved ? "Editing file contents" : "Unsaved file changes");
              }} />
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
      )}
    </div>
  );
}
