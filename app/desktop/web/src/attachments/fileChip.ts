// A file chip's state: opening the file here or downloading it first, its upload, and its menu.
import { useState, type MouseEvent as ReactMouseEvent } from "react";
import { isDesktopShell } from "../bridge/desktop";
import { chipUploadState, isActivePhase, type UploadProgressSource } from "./delivery";
import { downloadFile, openFile } from "./fileActions";
import { displayName, splitName, type ViewAttachment } from "../media/rules";
import { deps, useProgress } from "./tileMedia";

export function useFileChip(a: ViewAttachment, sending: boolean, progress?: UploadProgressSource | null) {
  const [downloaded, setDownloaded] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const p = useProgress(progress, a.localPath);
  const name = displayName(a);
  const { base, extension } = splitName(name);
  const desktop = isDesktopShell();
  const local = a.localPath ?? downloaded;
  const inert = !a.localPath && !a.attachmentId;
  const opens = desktop && !!local;
  const upload = sending || isActivePhase(p?.phase) ? chipUploadState(p, a.sizeBytes) : null;
  const click = async () => {
    if (inert || busy) return;
    setBusy(true);
    setError(null);
    try {
      if (opens) await openFile(a, local!, deps());
      else {
        const path = await downloadFile(a, deps());
        if (path) setDownloaded(path);
      }
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  // The chip's own menu, in place of the message's.
  const onContext = (e: ReactMouseEvent) => {
    e.preventDefault();
    if (inert) return;
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY });
  };
  const label = opens ? `Open ${name}` : `Download ${name}`;
  return {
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
  };
}
