// The full-window screen of the gate while the session loads and the first
// data syncs: three pulsing dots, and "Retry sync" after a failure.
export interface SyncScreenProps {
  status?: "syncing" | "error";
  onRetry?: () => void;
  visible?: boolean;
}

export function SyncScreen({ status = "syncing", onRetry, visible = true }: SyncScreenProps) {
  return (
    <div
      className={`app-sync-screen${visible ? "" : " is-hidden"}`}
      role="status"
      aria-live="polite"
      aria-label={status === "error" ? "Cloud sync timed out" : "Preparing Tamsu Cloud"}
      aria-busy={visible && status === "syncing"}
      aria-hidden={visible ? undefined : true}
      data-status={status}
    >
      <div className="app-sync-dots" aria-hidden="true">
        <span />
        <span />
        <span />
      </div>
      {status === "error" && onRetry ? (
        <button type="button" className="app-sync-retry" onClick={onRetry}>
          Retry sync
        </button>
      ) : null}
    </div>
  );
}
