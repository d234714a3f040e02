// The delivery state drawn over a bubble's images or video: the upload ring (a cancel while it may), delivering,
// failed or partial with a retry, else the time and checks (given a time: a message of media alone).
import { deliveryState, ringCancels, uploadPercent } from "./delivery";
import { sizeLabel } from "../media/rules";
import type { useProgress } from "./tileMedia";

export function DeliveryOverlay({
  progress,
  chip,
  time,
  noun,
  onRetry,
  retrying,
  onCancel,
  knownSize,
}: {
  progress: ReturnType<typeof useProgress>;
  chip?: string | null;
  time?: string;
  noun: "image" | "video";
  onRetry?: () => void;
  retrying?: boolean;
  onCancel?: () => void;
  knownSize?: number;
}) {
  const state = deliveryState(progress, chip, noun);
  if (!state) return null;
  if (state.kind === "uploading") {
    const percent = uploadPercent(progress, knownSize);
    const sizes = progress?.totalBytes
      ? `${sizeLabel(progress.uploadedBytes) ?? ""} / ${sizeLabel(progress.totalBytes) ?? ""}`
      : null;
    const ring = (
      <span
        className="tamsu-ring"
        data-percent={percent ?? ""}
        style={{ ["--percent" as string]: `${percent ?? 0}` }}
        aria-hidden="true"
      />
    );
    return (
      <div
        className="tamsu-delivery tamsu-delivery-uploading"
        role="status"
        aria-label={[state.label, percent !== null ? `${percent}%` : null, sizes].filter(Boolean).join(", ")}
      >
        {ringCancels(progress, noun) && onCancel ? (
          <button type="button" className="tamsu-ring-button" aria-label={`Cancel ${noun} upload`} onClick={onCancel}>
            {ring}
          </button>
        ) : (
          ring
        )}
        {sizes && <span className="tamsu-sizes">{sizes}</span>}
      </div>
    );
  }
  if (state.kind === "delivering")
    return (
      <div className="tamsu-delivery" role="status" aria-label={state.label}>
        <span className="tamsu-spinner" aria-hidden="true" />
        Delivering…
      </div>
    );
  if (state.kind === "failed" || state.kind === "partial") {
    const word = state.kind === "failed" ? "Failed" : "Partial";
    return onRetry ? (
      <button
        type="button"
        className="tamsu-delivery tamsu-delivery-failed"
        aria-label={retrying ? `Retrying ${noun}` : `Retry sending ${noun}`}
        title={state.error}
        disabled={retrying}
        onClick={onRetry}
      >
        {retrying ? "Retrying…" : `${word} · Retry`}
      </button>
    ) : (
      <div className="tamsu-delivery tamsu-delivery-failed" role="status" title={state.error}>
        {state.kind === "failed"
          ? state.error === "Sending cancelled"
            ? "Sending cancelled"
            : "Failed"
          : "Partially delivered"}
      </div>
    );
  }
  // With words beside the media the message's footer holds its time and delivery.
  if (!time) return null;
  return (
    <div className="tamsu-delivery" role="status" aria-label={state.label}>
      {time} <span aria-hidden="true">{state.checks === 2 ? "✓✓" : "✓"}</span>
    </div>
  );
}
