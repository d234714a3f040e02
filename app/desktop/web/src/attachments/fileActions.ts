// Getting the file of an attachment, downloading it, opening or revealing
// it, saving it elsewhere, and cancelling its upload. A file that would run
// as a program is never opened: it is shown in its folder instead.
import { byteList } from "../bridge/commands";
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { cacheAttachmentBytes, cachedAttachmentPath, downloadAttachment } from "../cloud/attachments";
import type { CloudApiClient } from "../cloud/api";
import { cloudSessionStore } from "../cloud/sessionStore";
import { isActivePhase, type UploadProgress } from "./delivery";
import { displayName, isRunnableFile, type ViewAttachment } from "../media/rules";

export interface FileActionDeps {
  client: CloudApiClient | null;
  command: typeof desktopCommand;
  desktop: () => boolean;
  session: () => Promise<{ token: string; accountId: string } | null>;
}

export const defaultFileActionDeps = (client: CloudApiClient | null): FileActionDeps => ({
  client,
  command: desktopCommand,
  desktop: isDesktopShell,
  session: () => cloudSessionStore.load(),
});

const message = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : typeof error === "string" && error ? error : fallback;

/** The local file of an attachment, or null when it has neither a path nor an attachment id. */
export async function obtainFile(a: ViewAttachment, deps: FileActionDeps): Promise<string | null> {
  if (a.localPath) return a.localPath;
  if (!a.attachmentId) return null;
  const session = await deps.session();
  if (!session?.token) throw new Error("Not signed in.");
  const name = a.name?.trim() ? a.name : "attachment.bin";
  if (deps.desktop())
    return (
      (await cachedAttachmentPath(a.attachmentId, name)) ??
      (await downloadAttachment(session.token, a.attachmentId, name))
    );
  if (!deps.client) throw new Error("Attachment is not available locally.");
  const blob = await deps.client.attachmentContent(session.token, a.attachmentId, false);
  const bytes = new Uint8Array(await blob.arrayBuffer());
  try {
    return await cacheAttachmentBytes(a.attachmentId, name, bytes);
  } catch {
    const stored = await deps.command<{ path: string }>("desktop_chat_store_attachment", {
      name,
      data: byteList(bytes),
    });
    return stored.path;
  }
}

export async function downloadFile(a: ViewAttachment, deps: FileActionDeps): Promise<string | null> {
  try {
    const path = await obtainFile(a, deps);
    if (!path) return null;
    const saved = await deps.command<string>("desktop_chat_download_attachment", { path, name: a.name ?? null });
    const video = a.livePhoto?.video;
    if (video?.attachmentId) {
      const session = await deps.session();
      if (!session?.token) throw new Error("Sign in to download the Live Photo originals.");
      const base = (a.name ?? "Live Photo").replace(/\.[^.]*$/, "");
      const motion = await obtainFile({ kind: "file", name: `${base}.mov`, attachmentId: video.attachmentId }, deps);
      if (motion) await deps.command("desktop_chat_download_attachment", { path: motion, name: `${base}.mov` });
    }
    return saved;
  } catch (error) {
    throw new Error(message(error, "Unable to download attachment"));
  }
}

export async function revealFile(a: ViewAttachment, deps: FileActionDeps): Promise<void> {
  let path: string | null;
  try {
    path = await obtainFile(a, deps);
  } catch (error) {
    throw new Error(message(error, "Unable to show in folder"));
  }
  if (!path) throw new Error("Attachment is not available locally.");
  try {
    await deps.command("desktop_reveal_in_finder", { path });
  } catch (error) {
    throw new Error(message(error, "Unable to show in folder"));
  }
}

/**
 * Opens a downloaded or local file with the local application, unless it
 * would run as a program: then it is shown in its folder. Returns what was done.
 */
export async function openFile(
  a: ViewAttachment,
  path: string,
  deps: FileActionDeps,
  executable = false,
): Promise<"opened" | "revealed"> {
  if (isRunnableFile(a.name, executable) || isRunnableFile(path, false)) {
    await revealFile({ ...a, localPath: path }, deps);
    return "revealed";
  }
  try {
    await deps.command("desktop_open_external_url", { url: path });
    return "opened";
  } catch (error) {
    // The system's opener ran and found nothing to open the file with (xdg-open's "action failed").
    if (/^External open command failed with status exit status: [34]$/.test(message(error, "")))
      throw new Error(`No application on this computer opens ${displayName(a)}.`);
    throw new Error(message(error, "Unable to open attachment"));
  }
}

export async function saveFileAs(a: ViewAttachment, deps: FileActionDeps): Promise<string | null> {
  try {
    const path = await obtainFile(a, deps);
    if (!path) throw new Error("Attachment is not available locally.");
    return await deps.command<string | null>("desktop_save_attachment_as", { path, name: a.name ?? null });
  } catch (error) {
    throw new Error(message(error, "Unable to save attachment"));
  }
}

export interface CancellableUploads {
  progress(path: string): UploadProgress | null;
  setPhase(path: string, phase: "cancelled"): void;
  /** Marks the Live Photo group registered under the still's path as cancelled; returns its part paths. */
  cancelGroup(path: string): string[];
  /** Cancels through the table's own back end (else `cancelUpload` with the bridge). */
  cancel?(path: string): Promise<void>;
}

/** Cancels the running uploads of a path and of its Live Photo parts. */
export async function cancelUpload(
  path: string,
  uploads: CancellableUploads,
  command: typeof desktopCommand = desktopCommand,
): Promise<void> {
  const parts = uploads.cancelGroup(path);
  const requests: string[] = [];
  for (const p of [path, ...parts]) {
    const progress = uploads.progress(p);
    if (!progress || !isActivePhase(progress.phase)) continue;
    uploads.setPhase(p, "cancelled");
    if (progress.requestId) requests.push(progress.requestId);
  }
  await Promise.all(
    requests.map((requestId) => command("desktop_cloud_attachment_cancel", { requestId }).catch(() => {})),
  );
}

/** What the download control offers and how it reads. */
export function downloadLabels(a: ViewAttachment, downloadedPath: string | null, form: "menu" | "icon"): string {
  if (form === "menu") {
    if (a.livePhoto?.video) return "Download Live Photo originals";
    return downloadedPath ? "Download again" : "Download";
  }
  return downloadedPath ? "Downloaded to Downloads" : "Download";
}

export function downloadOffered(a: ViewAttachment, desktop: boolean): boolean {
  return (desktop && !!a.localPath) || !!a.attachmentId;
}

/** The saved-media list an image can go to, or null for files that are no saved-media kind. */
export function savedMediaItem(
  a: ViewAttachment,
  stickerMessage: boolean,
): { list: "My GIFs" | "My Stickers"; label: string } | null {
  if (a.kind !== "image") return null;
  const type = (a.mimeType ?? "").toLowerCase();
  const name = (a.name ?? "").toLowerCase();
  const gif = type === "image/gif" || name.endsWith(".gif");
  const still = ["image/png", "image/jpeg", "image/webp"].includes(type) || /\.(?:png|jpe?g|webp)$/.test(name);
  if (!gif && !still) return null;
  const list = gif ? "My GIFs" : "My Stickers";
  return { list, label: `${stickerMessage ? "Save to" : "Add to"} ${list}` };
}
