// The "Create project" dialog (from a local folder or as a new folder) and
// the project operations over the desktop commands.
import { useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { desktopCommandErrorMessage } from "../bridge/desktop";
import { PanelButton } from "../shared/PanelButton";
import { projectId } from "./projectList";
import { useEscapeLayer } from "../shared/escape";

const failure = (error: unknown, fallback: string) => {
  const text = error === null || error === undefined ? "" : desktopCommandErrorMessage(error);
  return text && text !== "Desktop command failed" ? text : fallback;
};

export async function createProjectFromFolder(folderPath: string, name?: string | null): Promise<string> {
  try {
    return await desktopCommand<string>("desktop_project_create_from_folder", {
      folderPath: folderPath.trim(),
      name: name?.trim() || null,
    });
  } catch (error) {
    throw new Error(failure(error, "Unable to create project from folder"));
  }
}

export async function createNewProject(name: string, parentDir?: string | null): Promise<string> {
  try {
    return await desktopCommand<string>("desktop_project_create_new", {
      name: name.trim(),
      parentDir: parentDir?.trim() || null,
    });
  } catch (error) {
    throw new Error(failure(error, "Unable to create project"));
  }
}

export interface MovedSession {
  state: unknown;
  projectId: string;
  sessionId: string;
}

export async function moveSessionToProject(sessionId: string, projectRoot: string): Promise<MovedSession> {
  try {
    const state = await desktopCommand<{ sessions?: Array<{ id: string; cwd?: string; projectRoot?: string }> } | null>(
      "desktop_chat_move_session_to_project",
      { sessionId, projectRoot },
    );
    const moved = state?.sessions?.find((s) => s.id === sessionId);
    const root = moved?.projectRoot || projectRoot;
    return { state, projectId: projectId(root), sessionId };
  } catch (error) {
    throw new Error(failure(error, "Unable to move session to project"));
  }
}

type Tab = "folder" | "new";

export function CreateProjectDialog({
  onCreated,
  onClose,
}: {
  onCreated: (projectId: string, root: string) => void;
  onClose: () => void;
}) {
  const [tab, setTab] = useState<Tab>("folder");
  const [folderPath, setFolderPath] = useState("");
  const [displayName, setDisplayName] = useState("");
  const [name, setName] = useState("");
  const [parent, setParent] = useState("");
  const [busy, setBusy] = useState(false);
  useEscapeLayer(() => !busy && onClose());
  const [error, setError] = useState<string | null>(null);
  const ready = tab === "folder" ? folderPath.trim() !== "" : name.trim() !== "";

  const create = async () => {
    if (!ready || busy) return;
    setBusy(true);
    setError(null);
    try {
      const root =
        tab === "folder"
          ? await createProjectFromFolder(folderPath, displayName)
          : await createNewProject(name, parent);
      onCreated(projectId(root), root);
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Unable to create project");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="sign-in-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <form
        className="sign-in-dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Create project"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <h2>Create project</h2>
        <div role="tablist">
          <button type="button" role="tab" aria-selected={tab === "folder"} onClick={() => setTab("folder")}>
            From local folder
          </button>
          <button type="button" role="tab" aria-selected={tab === "new"} onClick={() => setTab("new")}>
            New folder
          </button>
        </div>
        {tab === "folder" ? (
          <div className="sign-in-form">
            <label>
              <span>Folder path</span>
              <input
                value={folderPath}
                onChange={(e) => setFolderPath(e.target.value)}
                placeholder="/home/you/work/project"
              />
              <small>Use a folder path without spaces.</small>
            </label>
            <label>
              <span>Display name optional</span>
              <input
                value={displayName}
                onChange={(e) => setDisplayName(e.target.value)}
                placeholder="Use folder name"
              />
            </label>
          </div>
        ) : (
          <div className="sign-in-form">
            <label>
              <span>Project name</span>
              <input value={name} onChange={(e) => setName(e.target.value)} placeholder="Website refresh" />
            </label>
            <label>
              <span>Parent folder optional</span>
              <input
                value={parent}
                onChange={(e) => setParent(e.target.value)}
                placeholder="Defaults to ~/TamsuProjects"
              />
              <small>Tamsu-created project paths cannot contain spaces.</small>
            </label>
          </div>
        )}
        {error ? (
          <p className="provider-error" role="alert">
            {error}
          </p>
        ) : null}
        <div className="sign-in-actions">
          <PanelButton disabled={busy} onActivate={onClose}>
            Cancel
          </PanelButton>
          <PanelButton disabled={!ready || busy} onActivate={() => void create()}>
            {busy ? "Creating…" : "Create project"}
          </PanelButton>
        </div>
      </form>
    </div>
  );
}
