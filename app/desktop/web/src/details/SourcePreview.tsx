// An edit's file shown in place of the Artifacts page: its name and path, and
// the source lines the edit leaves with their numbers, what it added marked.
import type { SourceLine } from "../activity/artifacts";

export function SourcePreview({
  path,
  lines,
  onClose,
}: {
  path: string;
  lines: readonly SourceLine[];
  onClose: () => void;
}) {
  return (
    <div className="detail-page">
      <header className="detail-source-header">
        <strong>{sourceName(path)}</strong>
        <button type="button" aria-label="Close source preview" onClick={onClose}>
          ×
        </button>
      </header>
      <p className="detail-muted">{path}</p>
      <figure className="detail-source" aria-label="Source preview">
        <figcaption>Source preview</figcaption>
        <table>
          <tbody>
            {lines.map((line, i) => (
              <tr key={i} className={line.added ? "detail-source-added" : undefined}>
                <td className="detail-source-number">{line.number ?? ""}</td>
                <td>
                  <code>{line.text}</code>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </figure>
    </div>
  );
}

/** The last part of the path, else "Source preview". */
export const sourceName = (path: string) => path.split("/").filter(Boolean).pop() || "Source preview";
