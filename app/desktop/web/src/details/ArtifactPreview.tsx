// The preview of one artifact by its kind. Pages and SVG written by an agent
// run in a frame whose sandbox allows scripts only: no same origin, no top
// navigation, no pop-ups, no forms, and a policy that allows no requests.
import { useEffect, useRef, useState } from "react";
import { trapFocus } from "../people/ContactCard";
import { desktopCommand } from "../bridge/commands";
import { desktopCommandErrorMessage, isDesktopShell } from "../bridge/desktop";
import { CodeBlock } from "../text/CodeBlock";
import { MessageText } from "../text/MessageText";
import { Diagram } from "../text/Diagram";
import {
  PREVIEW_SANDBOX,
  isMissingFileError,
  prettyJson,
  previewKind,
  sourceLanguage,
  tablePreview,
} from "../activity/artifacts";
import { useEscapeLayer } from "../shared/escape";

export interface ArtifactPreviewData {
  path: string;
  lines: Array<{ number: number; text: string }>;
  truncated: boolean;
}

const FRAME_POLICY =
  "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:; form-action 'none'";

export function framedDocument(content: string, kind: "page" | "svg", rail: boolean): string {
  const policy = `<meta http-equiv="Content-Security-Policy" content="${FRAME_POLICY}">`;
  const railStyle = rail
    ? '<style data-tamsu-artifact-preview="rail">html,body{margin:0;max-width:100%;overflow-x:hidden}img,svg{max-width:100%;height:auto}</style>'
    : "";
  const body =
    kind === "svg" ? `<body style="margin:0;display:flex;justify-content:center">${content}</body>` : content;
  return `<!doctype html><html><head>${policy}${railStyle}</head>${body}</html>`;
}

export function SandboxedFrame({
  content,
  kind,
  rail = false,
  title,
}: {
  content: string;
  kind: "page" | "svg";
  rail?: boolean;
  title: string;
}) {
  return (
    <iframe
      className="artifact-frame"
      title={title}
      sandbox={PREVIEW_SANDBOX}
      referrerPolicy="no-referrer"
      srcDoc={framedDocument(content, kind, rail)}
    />
  );
}

export function PreviewBody({ path, text, rail = false }: { path: string; text: string; rail?: boolean }) {
  if (!text.trim()) return <p className="artifact-note">This artifact is empty.</p>;
  const kind = previewKind(path);
  const name = path.split("/").pop() ?? path;
  switch (kind) {
    case "page":
    case "svg":
      return <SandboxedFrame content={text} kind={kind} rail={rail} title={name} />;
    case "markdown":
      return <MessageText text={text} />;
    case "diagram":
      return <Diagram code={text} />;
    case "json":
      return <CodeBlock code={prettyJson(text)} language="json" />;
    case "table": {
      const table = tablePreview(text, path);
      if (!table || (table.header.length === 0 && table.rows.length === 0))
        return <p className="artifact-note">This table is empty.</p>;
      return (
        <table className="artifact-table">
          <thead>
            <tr>
              {table.header.map((h, i) => (
                <th key={i}>{h}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {table.rows.map((row, r) => (
              <tr key={r}>
                {row.map((cell, c) => (
                  <td key={c}>{cell}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      );
    }
    case "image":
      return <img className="artifact-image" alt={name} src={text.startsWith("data:") ? text : path} />;
    default:
      return <CodeBlock code={text} language={sourceLanguage(path)} />;
  }
}

type Load =
  | { state: "loading" }
  | { state: "ready"; data: ArtifactPreviewData }
  | { state: "missing" }
  | { state: "failed"; message: string };

// Same for every window: a memo of the back end's reads of a file, which are the program's.
const cache = new Map<string, ArtifactPreviewData>();

export function ArtifactPreview({
  path,
  baseRoot,
  cacheKey,
  rail = false,
}: {
  path: string | null;
  baseRoot: string | null;
  cacheKey?: string;
  rail?: boolean;
}) {
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const key = `${baseRoot ?? ""}\u0000${path ?? ""}\u0000${cacheKey ?? ""}`;
  useEffect(() => {
    if (!path || !isDesktopShell()) return;
    const known = cache.get(key);
    if (known) {
      setLoad({ state: "ready", data: known });
      return;
    }
    let current = true;
    setLoad({ state: "loading" });
    desktopCommand<ArtifactPreviewData>("desktop_chat_artifact_preview", { path, baseRoot }).then(
      (data) => {
        if (!current) return;
        cache.set(key, data);
        setLoad({ state: "ready", data });
      },
      (error) => {
        if (!current) return;
        const message = desktopCommandErrorMessage(error);
        setLoad(isMissingFileError(message) ? { state: "missing" } : { state: "failed", message });
      },
    );
    return () => {
      current = false;
    };
  }, [key, path, baseRoot]);

  if (!isDesktopShell()) return <p className="artifact-note">Artifact previews are available in the desktop app.</p>;
  if (!path) return <p className="artifact-note">Select an artifact to load its preview.</p>;
  if (load.state === "loading") return <p className="artifact-note">Loading artifact preview…</p>;
  if (load.state === "missing")
    return (
      <div className="artifact-missing">
        <strong>File is not on disk yet</strong>
        <p>
          Tamsu tracked this related path from the project/session, but the file does not currently exist. It may have
          been moved, deleted, or not created by the agent yet.
        </p>
      </div>
    );
  if (load.state === "failed")
    return (
      <div className="artifact-missing">
        <strong>Unable to preview this file</strong>
        <p>{load.message || "Unable to load artifact preview"}</p>
      </div>
    );
  const text = load.data.lines.map((l) => l.text).join("\n");
  return (
    <div className="artifact-preview">
      <PreviewBody path={path} text={text} rail={rail} />
      {load.data.truncated ? <p className="artifact-note">Preview truncated for large files.</p> : null}
    </div>
  );
}

/** The full preview of one artifact over the window; Escape or its close button ends it. */
export function ArtifactPreviewWindow({
  path,
  baseRoot,
  cacheKey,
  onClose,
}: {
  path: string;
  baseRoot: string | null;
  cacheKey?: string;
  onClose: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => box.current?.querySelector<HTMLButtonElement>("button")?.focus(), []);
  useEscapeLayer(onClose);
  return (
    <div
      ref={box}
      className="artifact-window"
      role="dialog"
      aria-modal="true"
      aria-label="Artifact preview window"
      onKeyDown={(event) => trapFocus(event, box.current)}
    >
      <header>
        <strong>{path.split("/").pop() || path}</strong> <span className="detail-muted">{path}</span>
        <button type="button" aria-label="Close preview window" onClick={onClose}>
          ×
        </button>
      </header>
      <ArtifactPreview path={path} baseRoot={baseRoot} cacheKey={cacheKey} />
    </div>
  );
}
