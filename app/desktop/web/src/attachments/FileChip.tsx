// A file of a bubble as a chip that opens or downloads it, with its menu (show in folder, save as, copy the name)
// and the cancel of its upload.
import { useEffect, useState } from "react";
import { isActivePhase, type UploadProgressSource } from "./delivery";
import { downloadLabels, revealFile, saveFileAs, type CancellableUploads } from "./fileActions";
import { chipBadge, fileFamily, sizeLabel, type ViewAttachment } from "../media/rules";
import { useFileChip } from "./fileChip";
import { deps, stopUpload } from "./tileMedia";
import { useEscapeLayer } from "../shared/escape";

function FileMenu({
  a,
  at,
  onClose,
  onDownloaded,
}: {
  a: ViewAttachment;
  at: { x: number; y: number };
  onClose: () => void;
  onDownloaded: (path: string) => void;
}) {
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    const press = (e: PointerEvent) => {
      if (!(e.target as Element | null)?.closest?.(".tamsu-file-menu")) onClose();
    };
    window.addEventListener("pointerdown", press);
    return () => window.removeEventListener("pointerdown", press);
  }, [onClose]);
  useEscapeLayer(onClose);
  const run = (work: () => Promise<unknown>) => () =>
    void work().catch((e) => setNote(e instanceof Error ? e.message : String(e)));
  return (
    <div className="tamsu-file-menu" role="menu" style={{ left: at.x, top: at.y }}>
      <button
        type="button"
        role="menuitem"
        onClick={run(async () => {
          await revealFile(a, deps());
          onClose();
        })}
      >
        Show in folder
      </button>
      <button
        type="button"
        role="menuitem"
        onClick={run(async () => {
          const saved = await saveFileAs(a, deps());
          if (saved) onDownloaded(saved);
          onClose();
        })}
      >
        Save As…
      </button>
      <button
        type="button"
        role="menuitem"
        onClick={run(async () => {
          try {
            await navigator.clipboard.writeText(a.name ?? "");
          } catch {
            throw new Error("Unable to copy");
          }
          setNote("Copied");
          setTimeout(onClose, 600);
        })}
      >
        Copy Filename
      </button>
      {note && <p role="status">{note}</p>}
    </div>
  );
}

function CancelUpload({ name, onCancel }: { name: string; onCancel: () => void }) {
  const [asking, setAsking] = useState(false);
  return (
    <>
      <button
        type="button"
        aria-label={`Cancel upload of ${name}`}
        title="Cancel upload"
        onClick={() => setAsking(true)}
      >
        ×
      </button>
      {asking && (
        <div role="alertdialog" aria-label="Cancel upload?" className="tamsu-confirm">
          <p>Cancel upload?</p>
          <p>Uploaded parts will be discarded. You can retry this message later.</p>
          <button type="button" autoFocus onClick={() => setAsking(false)}>
            Keep uploading
          </button>
          <button
            type="button"
            onClick={() => {
              setAsking(false);
              onCancel();
            }}
          >
            Cancel upload
          </button>
        </div>
      )}
    </>
  );
}

export function FileChip({
  a,
  sending,
  progress,
  uploads,
}: {
  a: ViewAttachment;
  sending: boolean;
  progress?: UploadProgressSource | null;
  uploads?: CancellableUploads | null;
}) {
  const {
    p,
    name,
    base,
    extension,
    inert,
    upload,
    busy,
    downloaded,
    setDownloaded,
    error,
    menu,
    setMenu,
    click,
    onContext,
    label,
  } = useFileChip(a, sending, progress);
  return (
    <div className="tamsu-file-chip-wrap">
      <button
        type="button"
        className={`tamsu-file-chip tamsu-family-${fileFamily(name, a.mimeType, a.kind)}`}
        aria-label={label}
        title={`${label} · Right-click for file actions`}
        disabled={inert}
        onClick={() => void click()}
        onContextMenu={onContext}
      >
        <span className="tamsu-chip-badge">{chipBadge(name, a.mimeType)}</span>
        <span className="tamsu-chip-name">
          <span className="tamsu-chip-base">{base}</span>
          {extension}
        </span>
        <span className="tamsu-chip-meta" aria-label={upload?.label}>
          {upload ? upload.text : (sizeLabel(a.sizeBytes) ?? "")}
        </span>
        <span className="tamsu-chip-end" aria-hidden="true">
          {busy ? "…" : downloaded ? "✓" : "↓"}
        </span>
      </button>
      {p && uploads && a.localPath && isActivePhase(p.phase) && !a.mimeType?.startsWith("video/") && (
        <CancelUpload name={name} onCancel={() => void stopUpload(a.localPath!, uploads)} />
      )}
      {menu && <FileMenu a={a} at={menu} onClose={() => setMenu(null)} onDownloaded={setDownloaded} />}
      {error && (
        <p role="alert" className="tamsu-chip-error">
          {error}
        </p>
      )}
      {!menu && downloaded && <span className="tamsu-visually-hidden">{downloadLabels(a, downloaded, "icon")}</span>}
    </div>
  );
}
