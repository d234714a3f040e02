// The user's notification preferences, read once and kept in memory; every
// change is written whole and reaches every view that reads them.
import { Signal, type Readable } from "../shared/store";

export interface NotificationPreferences {
  messages: boolean;
  sound: boolean;
  previews: boolean;
  badge: boolean;
  dockBounce: boolean;
}

export const PREFERENCES_KEY = "tamsu.notification-preferences.v1";
const KEYS: Array<keyof NotificationPreferences> = ["messages", "sound", "previews", "badge", "dockBounce"];

export const PREFERENCE_ROWS: Array<{
  key: keyof NotificationPreferences;
  label: string;
  description: string;
  desktopOnly: boolean;
}> = [
  {
    key: "messages",
    label: "Message notifications",
    description: "Show an alert when a new message needs your attention.",
    desktopOnly: false,
  },
  {
    key: "sound",
    label: "Notification sound",
    description: "Play the system notification sound for message alerts.",
    desktopOnly: false,
  },
  {
    key: "previews",
    label: "Message previews",
    description: "Include the sender and a short message preview in alerts.",
    desktopOnly: false,
  },
  {
    key: "badge",
    label: "Launcher badge",
    description: "Show the total unread count on the Tamsu launcher icon.",
    desktopOnly: true,
  },
  {
    key: "dockBounce",
    label: "Window attention",
    description: "Mark the Tamsu window as needing attention once when Tamsu is in the background.",
    desktopOnly: true,
  },
];

function read(): NotificationPreferences {
  let stored: Record<string, unknown> = {};
  try {
    const value = JSON.parse(localStorage.getItem(PREFERENCES_KEY) ?? "{}");
    if (value && typeof value === "object" && !Array.isArray(value)) stored = value;
  } catch {
    stored = {};
  }
  const out = {} as NotificationPreferences;
  for (const key of KEYS) out[key] = stored[key] !== false;
  return out;
}

/** A window's preferences: read at first use, then kept. */
export class NotificationPreferencesStore implements Readable<NotificationPreferences> {
  private current: NotificationPreferences | null = null;
  private readonly changed = new Signal();

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = (): NotificationPreferences => {
    this.current ??= read();
    return this.current;
  };

  set(key: keyof NotificationPreferences, value: boolean) {
    this.current = { ...this.getSnapshot(), [key]: value };
    try {
      localStorage.setItem(PREFERENCES_KEY, JSON.stringify(this.current));
    } catch {
      // kept in memory
    }
    this.changed.notify();
  }
}

declare module "../window/windowState" {
  interface WindowState {
    readonly notificationPreferences: NotificationPreferencesStore;
  }
}
