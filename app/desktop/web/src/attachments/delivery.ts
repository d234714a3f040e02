// The delivery state drawn over a collage or a video card, and the upload
// state of a file chip, from the upload progress of a path or the row's chip.
import type { Readable } from "../shared/store";

export type UploadPhase = "preparing" | "uploading" | "finishing" | "complete" | "failed" | "cancelled";

export interface UploadProgress {
  phase: UploadPhase;
  uploadedBytes: number;
  totalBytes: number | null;
  error?: string | null;
  requestId?: string | null;
}

/** Where the latest upload progress of a local path is read (the bridge's per-path table), told of each change. */
export interface UploadProgressSource extends Readable<unknown> {
  get(path: string): UploadProgress | null;
}

export type DeliveryKind = "uploading" | "delivering" | "sent" | "delivered" | "read" | "partial" | "failed";

export interface DeliveryState {
  kind: DeliveryKind;
  label: string;
  checks: 0 | 1 | 2;
  error?: string;
}

const ACTIVE: ReadonlySet<UploadPhase> = new Set(["preparing", "uploading", "finishing"]);
export const isActivePhase = (phase: UploadPhase | null | undefined) => !!phase && ACTIVE.has(phase);

/** The delivery state for "image" or "video" overlays, or null for no overlay. */
export function deliveryState(
  progress: UploadProgress | null,
  chip: string | null | undefined,
  noun: "image" | "video" = "image",
): DeliveryState | null {
  if (progress?.phase === "failed")
    return { kind: "failed", label: "Sending failed", checks: 0, error: progress.error || "Sending failed" };
  if (progress?.phase === "cancelled")
    return { kind: "failed", label: "Sending cancelled", checks: 0, error: "Sending cancelled" };
  if (progress && isActivePhase(progress.phase)) return { kind: "uploading", label: `Sending ${noun}`, checks: 0 };
  const word = (chip ?? "")
    .trim()
    .toLowerCase()
    .replace(/[\s-]+/g, "_");
  switch (word) {
    case "sending":
    case "pending":
    case "pending_send":
      if (noun === "video" && progress?.phase === "complete") return null;
      return { kind: "uploading", label: `Sending ${noun}`, checks: 0 };
    case "processing":
    case "awaiting_reply":
      return { kind: "delivering", label: `Delivering ${noun}`, checks: 0 };
    case "sent":
      return { kind: "sent", label: "Sent", checks: 1 };
    case "delivered":
      return { kind: "delivered", label: "Delivered", checks: 1 };
    case "read":
    case "responded":
      return { kind: "read", label: "Read", checks: 2 };
    case "partial":
      return { kind: "partial", label: "Partially delivered", checks: 0 };
    case "failed":
    case "processing_failed":
    case "cancelled":
      return { kind: "failed", label: "Sending failed", checks: 0 };
    default:
      return null;
  }
}

/** Whole percent of an upload, or null without a total. */
export function uploadPercent(progress: UploadProgress | null, knownSize?: number | null): number | null {
  if (!progress) return null;
  const total =
    progress.totalBytes && progress.totalBytes > 0
      ? progress.totalBytes
      : knownSize && knownSize > 0
        ? knownSize
        : null;
  if (!total) return null;
  const done = Math.min(Math.max(progress.uploadedBytes, 0), total);
  return Math.max(0, Math.min(100, Math.round((done / total) * 100)));
}

/** Whether the ring cancels: while preparing or uploading, on video cards also while finishing. */
export function ringCancels(progress: UploadProgress | null, noun: "image" | "video"): boolean {
  const phase = progress?.phase;
  return phase === "preparing" || phase === "uploading" || (noun === "video" && phase === "finishing");
}

/** The chip's upload text and its spoken label while the message is sending. */
export function chipUploadState(
  progress: UploadProgress | null,
  knownSize?: number | null,
): { text: string; label: string } {
  const percent = uploadPercent(progress, knownSize);
  switch (progress?.phase) {
    case "preparing":
      return { text: "Preparing…", label: "Preparing attachment" };
    case "uploading":
      if (percent !== null) return { text: `Uploading ${percent}%`, label: `Uploading attachment, ${percent}%` };
      break;
    case "finishing":
      return { text: "Finishing…", label: "Finishing attachment upload" };
  }
  return { text: "Sending…", label: "Sending attachment" };
}

/** The key image of a collage: the last one shown, or the first while collapsed. */
export function keyIndex(count: number, collapsed: boolean): number {
  return collapsed ? 0 : Math.max(0, count - 1);
}
