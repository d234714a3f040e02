// The Notifications section of the account settings: the permission state
// of the desktop (or browser) and one switch per preference.
import { useCallback, useEffect, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { PREFERENCE_ROWS } from "./preferences";
import { useWindowState } from "../window/windowState";
import { useStore } from "../shared/store";

type Permission = string | "checking";

async function readPermission(shell: boolean): Promise<string> {
  if (shell) return desktopCommand<string>("desktop_notification_permission_state").catch(() => "unavailable");
  if (typeof Notification === "undefined") return "unavailable";
  return Notification.permission === "default" ? "prompt" : Notification.permission;
}

async function askPermission(shell: boolean): Promise<string> {
  if (shell) return desktopCommand<string>("desktop_request_notification_permission").catch(() => "unavailable");
  if (typeof Notification === "undefined") return "unavailable";
  try {
    const answer = await Notification.requestPermission();
    return answer === "default" ? "prompt" : answer;
  } catch {
    return "unavailable";
  }
}

export function permissionText(state: Permission, shell: boolean): { title: string; text: string } {
  switch (state) {
    case "granted":
      return {
        title: "Notifications are allowed",
        text: "Tamsu can alert you when new messages arrive while the app is in the background.",
      };
    case "denied":
      return {
        title: "Notifications are blocked",
        text: shell
          ? "Open system settings and allow notifications for Tamsu."
          : "Allow notifications for Tamsu in your browser settings.",
      };
    case "no-service":
      return {
        title: "No notification service is running",
        text: "This desktop has no notification service running, so Tamsu cannot show alerts. Start your desktop's notification service, then check again.",
      };
    case "checking":
      return { title: "Checking notification access", text: "Tamsu is checking your notification setting." };
    case "unavailable":
      return {
        title: "Notification access unavailable",
        text: `Try again to check the ${shell ? "desktop" : "browser"} notification setting.`,
      };
    default:
      return {
        title: shell ? "Allow notifications on this computer" : "Allow notifications in your browser",
        text: "Allow banners and sounds so Tamsu can alert you when new messages arrive in the background.",
      };
  }
}

export function NotificationSettings({ shell = isDesktopShell() }: { shell?: boolean }) {
  const store = useWindowState().notificationPreferences;
  const preferences = useStore(store);
  const [permission, setPermission] = useState<Permission>("checking");
  const [asking, setAsking] = useState(false);
  const check = useCallback(() => {
    void readPermission(shell).then(setPermission);
  }, [shell]);
  useEffect(() => {
    check();
    window.addEventListener("focus", check);
    return () => window.removeEventListener("focus", check);
  }, [check]);
  const { title, text } = permissionText(permission, shell);
  // The desktop's settings have no address to open on Linux: a blocked
  // state only explains where to change it.
  const button =
    permission === "granted" || permission === "checking" || (permission === "denied" && shell)
      ? null
      : permission === "unavailable" || permission === "no-service"
        ? "Check again"
        : "Allow notifications";
  return (
    <section className="tamsu-settings-section" aria-label="Notifications">
      <h3>{title}</h3>
      <p>{text}</p>
      {button && (
        <button
          type="button"
          disabled={asking}
          onClick={() => {
            if (permission === "unavailable" || permission === "no-service") return check();
            setAsking(true);
            void askPermission(shell)
              .then(setPermission)
              .finally(() => setAsking(false));
          }}
        >
          {asking ? "Requesting…" : button}
        </button>
      )}
      <h4>Preferences</h4>
      {PREFERENCE_ROWS.filter((row) => shell || !row.desktopOnly).map((row) => (
        <label key={row.key} className="tamsu-switch-row">
          <span>
            <strong>{row.label}</strong>
            <span className="tamsu-note">{row.description}</span>
          </span>
          <input
            type="checkbox"
            role="switch"
            checked={preferences[row.key]}
            onChange={(event) => store.set(row.key, event.target.checked)}
          />
        </label>
      ))}
    </section>
  );
}
