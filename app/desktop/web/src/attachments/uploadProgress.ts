// The latest upload progress of every local file path in this window, fed by
// the back end's "cloud-attachment-upload-progress" events, and the shared
// upload: calls for the same account, path and content type join one running
// upload, and a finished one is reused for five minutes.
import type { UploadPhase, UploadProgress, UploadProgressSource } from "./delivery";
import { cancelUpload, type CancellableUploads } from "./fileActions";
import type { LivePhotoGroups } from "../media/uploadPreparation";
import { Signal } from "../shared/store";

type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = <T = unknown>(event: string, handler: (payload: T) => void) => () => void;

export const PROGRESS_EVENT = "cloud-attachment-upload-progress";
export const FINAL_KEEP_MS = 5 * 60_000;

export interface UploadResult {
  attachmentId: string;
  objectKey?: string;
  sizeBytes: number | null;
  contentType?: string | null;
  sha256Hex?: string | null;
  finalizedAt?: string | null;
}

export interface UploadTableDeps {
  invoke: Invoke;
  listen: Listen;
  newId: () => string;
  now: () => number;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  groups?: LivePhotoGroups;
}

interface ProgressEvent {
  requestId?: string;
  phase?: string;
  uploadedBytes?: number;
  totalBytes?: number;
}

const PHASES: ReadonlySet<string> = new Set(["preparing", "uploading", "finishing", "complete", "failed", "cancelled"]);
const FINAL: ReadonlySet<UploadPhase> = new Set(["complete", "failed", "cancelled"]);
const text = (error: unknown) =>
  error instanceof Error && error.message
    ? error.message
    : typeof error === "string" && error
      ? error
      : "Unable to upload attachment.";

export class UploadProgressTable implements UploadProgressSource, CancellableUploads {
  private entries = new Map<string, UploadProgress>();
  private expiry = new Map<string, unknown>();
  private readonly changed = new Signal();
  private running = new Map<string, { promise: Promise<UploadResult>; finishedAt: number | null }>();

  constructor(private readonly deps: UploadTableDeps) {}

  get(path: string): UploadProgress | null {
    return this.entries.get(path) ?? null;
  }

  progress(path: string): UploadProgress | null {
    return this.get(path);
  }

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = this.changed.getSnapshot;

  setPhase(path: string, phase: "cancelled"): void {
    const entry = this.entries.get(path);
    if (entry) this.put(path, { ...entry, phase });
  }

  cancelGroup(path: string): string[] {
    return this.deps.groups?.cancel(path) ?? [];
  }

  cancel(path: string): Promise<void> {
    return cancelUpload(path, this, this.deps.invoke as never);
  }

  /** Empties the table (the cloud account changed). */
  clear(): void {
    for (const handle of this.expiry.values()) this.deps.clearTimer(handle);
    this.expiry.clear();
    this.entries.clear();
    this.running.clear();
    this.emit();
  }

  private emit() {
    this.changed.notify();
  }

  private put(path: string, progress: UploadProgress) {
    // A newer upload of the path replaces the old entry and its removal.
    const old = this.expiry.get(path);
    if (old !== undefined) {
      this.deps.clearTimer(old);
      this.expiry.delete(path);
    }
    this.entries.set(path, progress);
    if (FINAL.has(progress.phase)) {
      const handle = this.deps.setTimer(() => {
        if (this.entries.get(path) === progress) this.entries.delete(path);
        this.expiry.delete(path);
        this.emit();
      }, FINAL_KEEP_MS);
      this.expiry.set(path, handle);
    }
    this.emit();
  }

  /** Uploads a file of the local attachment storage, or joins the upload of the same account, path and type. */
  upload(path: string, contentType: string | null, expectedAccountId: string | null): Promise<UploadResult> {
    const key = JSON.stringify([expectedAccountId, path, contentType]);
    const known = this.running.get(key);
    if (known && (known.finishedAt === null || this.deps.now() - known.finishedAt < FINAL_KEEP_MS))
      return known.promise;
    const entry = { promise: null as unknown as Promise<UploadResult>, finishedAt: null as number | null };
    entry.promise = this.run(path, contentType, expectedAccountId).then(
      (result) => {
        entry.finishedAt = this.deps.now();
        return result;
      },
      (error) => {
        if (this.running.get(key) === entry) this.running.delete(key);
        throw error;
      },
    );
    this.running.set(key, entry);
    return entry.promise;
  }

  private cancelled(path: string, requestId: string): boolean {
    const current = this.entries.get(path);
    return current?.requestId === requestId && current.phase === "cancelled";
  }

  private async run(path: string, contentType: string | null, expectedAccountId: string | null): Promise<UploadResult> {
    const requestId = this.deps.newId();
    let last: UploadProgress = { phase: "preparing", uploadedBytes: 0, totalBytes: null, requestId };
    this.put(path, last);
    const stop = this.deps.listen<ProgressEvent>(PROGRESS_EVENT, (payload) => {
      if (!payload || payload.requestId !== requestId || !PHASES.has(String(payload.phase))) return;
      // A cancel pressed here is final even when a late progress event follows it.
      if (this.cancelled(path, requestId)) return;
      const total =
        Number.isFinite(payload.totalBytes) && (payload.totalBytes as number) > 0
          ? (payload.totalBytes as number)
          : last.totalBytes;
      last = {
        phase: payload.phase as UploadPhase,
        uploadedBytes: Math.max(0, Number(payload.uploadedBytes) || 0),
        totalBytes: total,
        requestId,
      };
      this.put(path, last);
    });
    try {
      const result = await this.deps.invoke<UploadResult>("desktop_cloud_attachment_upload", {
        requestId,
        path,
        contentType,
        expectedAccountId,
      });
      // The back end may finish just as a cancel is pressed: the cancel the user saw holds, and nothing is sent.
      if (this.cancelled(path, requestId)) throw new Error("Upload cancelled.");
      const total = Math.max(last.totalBytes ?? 0, result?.sizeBytes ?? 0) || null;
      this.put(path, { phase: "complete", uploadedBytes: total ?? last.uploadedBytes, totalBytes: total, requestId });
      return result;
    } catch (error) {
      const cancelled = last.phase === "cancelled" || this.cancelled(path, requestId);
      this.put(
        path,
        cancelled ? { ...last, phase: "cancelled", error: null } : { ...last, phase: "failed", error: text(error) },
      );
      throw error;
    } finally {
      stop();
    }
  }
}
