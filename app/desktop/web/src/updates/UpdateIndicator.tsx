// The update button at the bottom of the navigation rail and its popover,
// over the page's one update controller and the host's update facility.
import { useEffect, useRef, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { CHECK_FAILED, type UpdateController, type UpdateState } from "./controller";
import { useWindowState } from "../window/windowState";
import { formatByteCount } from "./releaseNotes";
import { useStore } from "../shared/store";
import "./updates.css";
import { useEscapeLayer } from "../shared/escape";

const VISIBLE = new Set(["available", "downloading", "installing", "relaunching"]);

export function indicatorVisible(state: UpdateState): boolean {
  return VISIBLE.has(state.status) || (state.status === "failed" && state.failureStage === "install");
}

export function indicatorLabel(state: UpdateState): string {
  const v = state.latestVersion ?? "";
  switch (state.status) {
    case "available":
      return `Tamsu${v ? ` ${v}` : ""} is ready — open update options`;
    case "downloading":
      return `Downloading Tamsu${v ? ` ${v}` : ""}…`;
    case "installing":
      return `Installing Tamsu${v ? ` ${v}` : ""}…`;
    case "relaunching":
      return "Relaunching Tamsu…";
    default:
      return "Tamsu update needs attention";
  }
}

export function popoverTitle(state: UpdateState): string {
  switch (state.status) {
    case "checking":
      return "Checking for updates";
    case "up-to-date":
      return "Tamsu is up to date";
    case "downloading":
      return "Downloading update";
    case "installing":
      return "Installing update";
    case "relaunching":
      return "Relaunching Tamsu";
    case "failed":
      return state.failureStage === "check" ? "Couldn’t check for updates" : "Update failed";
    default:
      return "New Tamsu is here";
  }
}

export function statusLine(state: UpdateState): string {
  switch (state.status) {
    case "checking":
      return "Checking for Tamsu updates…";
    case "up-to-date":
      return state.currentVersion ? `Version ${state.currentVersion}` : "Latest version installed";
    case "downloading":
      return `Downloading update… ${formatByteCount(state.receivedBytes ?? 0)}${state.totalBytes !== undefined ? ` of ${formatByteCount(state.totalBytes)}` : ""}`;
    case "installing":
      return "Installing verified update…";
    case "relaunching":
      return "Relaunching Tamsu…";
    case "failed":
      return state.error || "Unable to install the verified update.";
    default:
      return "";
  }
}

function popoverText(state: UpdateState): string {
  switch (state.status) {
    case "up-to-date":
      return "Checked just now";
    case "available":
      return `${state.latestVersion ?? "Update"} · Ready to install.`;
    case "failed":
      return state.failureStage === "check"
        ? "The update server could not be reached. Your current app is unaffected."
        : `Tamsu ${state.latestVersion ?? "update"} could not be installed.`;
    case "downloading":
      return "Downloading and verifying the update.";
    case "installing":
      return "Finishing installation before Tamsu relaunches.";
    case "relaunching":
      return "The verified update is installed.";
    default:
      return "";
  }
}

export function progressPercent(state: UpdateState): number | null {
  if (state.status !== "downloading" || !state.totalBytes || state.totalBytes <= 0) return null;
  return Math.round(Math.min(100, ((state.receivedBytes ?? 0) / state.totalBytes) * 100));
}

export function UpdateIndicator({ controller: given }: { controller?: UpdateController }) {
  const own = useWindowState().updates;
  const controller = given ?? own;
  const state = useStore(controller);
  // A failure shown over the controller's state, until that state changes.
  const [override, setOverride] = useState<{ over: UpdateState; shown: UpdateState } | null>(null);
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: 12, bottom: 12 });
  const shown = override?.over === state ? override.shown : state;
  const reducedMotion =
    typeof window !== "undefined" && window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;

  useEffect(() => {
    queueMicrotask(() => {
      controller.check().catch((error: unknown) =>
        setOverride({
          over: controller.getState(),
          shown: {
            ...controller.getState(),
            status: "failed",
            failureStage: "check",
            error: error instanceof Error && error.message ? error.message : CHECK_FAILED,
          },
        }),
      );
    });
  }, [controller]);
  useEffect(() => {
    if (!open) return;
    const reposition = () => {
      const rect = button.current?.getBoundingClientRect();
      if (!rect) return;
      setPlace({
        left: Math.max(12, Math.min(rect.right + 8, window.innerWidth - 288 - 12)),
        bottom: Math.max(12, window.innerHeight - rect.bottom),
      });
    };
    reposition();
    const onPress = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!popover.current?.contains(target) && !button.current?.contains(target)) setOpen(false);
    };
    window.addEventListener("resize", reposition);
    window.addEventListener("pointerdown", onPress);
    return () => {
      window.removeEventListener("resize", reposition);
      window.removeEventListener("pointerdown", onPress);
    };
  }, [open]);
  useEscapeLayer(() => setOpen(false), open);

  if (!isDesktopShell() && !given) return null;
  if (!indicatorVisible(shown)) return null;
  const label = indicatorLabel(shown);
  // The host rejects with its sentence as a plain text.
  const message = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : "");
  const fail = (error: unknown) =>
    setOverride({
      over: controller.getState(),
      shown: {
        ...controller.getState(),
        status: "failed",
        failureStage: "install",
        error: message(error) || "Unable to install update",
      },
    });
  const busy = shown.status === "downloading" || shown.status === "installing" || shown.status === "relaunching";
  const percent = progressPercent(shown);
  return (
    <div className="tamsu-update">
      <button
        ref={button}
        type="button"
        className="tamsu-update-button"
        data-update-status={shown.status}
        title={label}
        aria-label={label}
        onClick={() => setOpen(!open)}
      >
        <img
          className="tamsu-update-blob"
          src={reducedMotion ? "/blob-wave-static.png" : "/blob-wave.gif"}
          alt=""
          aria-hidden="true"
        />
      </button>
      {shown.status === "available" && (
        <span
          role="status"
          className="tamsu-visually-hidden"
        >{`Tamsu ${shown.latestVersion ?? "update"} is ready to install`}</span>
      )}
      {open && (
        <div
          ref={popover}
          className="tamsu-update-popover"
          role="dialog"
          aria-label="Tamsu update status"
          style={{ left: place.left, bottom: place.bottom }}
        >
          <h3>{popoverTitle(shown)}</h3>
          <p>{popoverText(shown)}</p>
          {["failed", "downloading", "installing", "relaunching"].includes(shown.status) && (
            <p className="tamsu-note">{statusLine(shown)}</p>
          )}
          {percent !== null && <progress aria-label="Update download progress" max={100} value={percent} />}
          <div className="tamsu-update-actions">
            {shown.status === "failed" && shown.manualDownloadUrl && (
              <button
                type="button"
                onClick={() =>
                  void desktopCommand("desktop_open_external_url", { url: shown.manualDownloadUrl }).catch(() => {})
                }
              >
                Download manually
              </button>
            )}
            {shown.status === "available" && (
              <button type="button" aria-label="Update Tamsu now" onClick={() => void controller.install().catch(fail)}>
                Update now
              </button>
            )}
            {shown.status === "failed" && (
              <button type="button" onClick={() => void controller.retry().catch(fail)}>
                {shown.failureStage === "check" ? "Try again" : "Retry"}
              </button>
            )}
            {busy && (
              <button type="button" disabled>
                {shown.status === "downloading"
                  ? "Downloading…"
                  : shown.status === "installing"
                    ? "Installing…"
                    : "Relaunching…"}
              </button>
            )}
            {!busy && (
              <button type="button" aria-label="Close update status" onClick={() => setOpen(false)}>
                Close
              </button>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
