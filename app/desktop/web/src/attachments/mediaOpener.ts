// Opening the media preview window: in the desktop shell the shell makes the
// window with the request and the opener answers its ready event with the
// request, until the window is destroyed; in a plain browser the request is
// stored for a popup of the same page, watched until it closes.
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell, listenDesktopEvent } from "../bridge/desktop";
import { emitTo, windowOp } from "../bridge/window";
import { mediaRequestKey } from "./mediaRequest";
import { resolveTheme, storedThemeMode, systemPrefersDark } from "../window/theme";

export const MEDIA_WINDOW_LABEL = "media-preview";
export const DEFAULT_MEDIA_TITLE = "Tamsu Media";
export const NOT_CREATED = "Media preview window was not created";
export const BLOCKED = "The media preview window was blocked";
export const UNPREPARED = "Unable to prepare the media preview";
const CLOSE_POLL_MS = 250;

export interface MediaRequest {
  requestId: string;
  theme?: "light" | "dark";
  [key: string]: unknown;
}

export interface MediaOpenerPorts {
  desktop: boolean;
  listen: <T>(event: string, handler: (payload: T) => void) => () => void;
  emit: (event: string, payload: unknown) => Promise<void>;
  open: (args: { requestId: string; title: string; payload: MediaRequest }) => Promise<unknown>;
  windows: () => Promise<string[]>;
  store: (key: string, value: string) => void;
  unstore: (key: string) => void;
  popup: (url: string, name: string, features: string) => { closed: boolean } | null;
  theme: () => "light" | "dark";
  every: (run: () => void, ms: number) => () => void;
}

interface Open {
  requestId: string;
  stop: () => void;
}

export class MediaPreviewOpener {
  private current: Open | null = null;
  private listeners = 0;

  constructor(private readonly ports: MediaOpenerPorts) {}

  /** The event listeners the opener holds for its window (none once the window is gone). */
  get listenerCount() {
    return this.listeners;
  }

  /**
   * Opens the window for the request; `onClose` runs once the window has gone. `held` (the picture the
   * window starts from, kept in the preview cache) is let go when the window goes or does not come.
   */
  async open(
    request: MediaRequest,
    title: string | null | undefined,
    onClose?: () => void,
    held?: { release(): void } | null,
  ): Promise<void> {
    const payload: MediaRequest = { ...request, theme: request.theme ?? this.ports.theme() };
    const name = title?.trim() || DEFAULT_MEDIA_TITLE;
    const key = mediaRequestKey(payload.requestId);
    // The shell replaces an open preview window: what was kept for it goes now.
    this.current?.stop();
    let kept = held ?? null;
    const letGo = () => {
      kept?.release();
      kept = null;
    };
    try {
      if (!this.ports.desktop) return this.openPopup(payload, key, letGo, onClose);
      await this.openWindow(payload, key, name, letGo, onClose);
    } catch (error) {
      letGo();
      throw error;
    }
  }

  private async openWindow(
    payload: MediaRequest,
    key: string,
    name: string,
    letGo: () => void,
    onClose?: () => void,
  ): Promise<void> {
    try {
      this.ports.store(key, JSON.stringify(payload));
    } catch {
      // the window gets the request from the shell or over the ready event
    }
    const stops: Array<() => void> = [];
    let done = false;
    const stop = () => {
      if (done) return;
      done = true;
      for (const s of stops) s();
      this.listeners -= stops.length;
      this.ports.unstore(key);
      letGo();
      if (this.current?.requestId === payload.requestId) this.current = null;
    };
    const listen = <T>(event: string, handler: (p: T) => void) => {
      stops.push(this.ports.listen<T>(event, handler));
      this.listeners++;
    };
    listen<{ requestId?: string }>("tamsu://attachment-media-ready", (p) => {
      if (p?.requestId === payload.requestId)
        void this.ports.emit("tamsu://attachment-media-state", payload).catch(() => undefined);
    });
    listen<{ label?: string }>("tamsu://window-destroyed", (p) => {
      if (p?.label !== MEDIA_WINDOW_LABEL) return;
      // A replaced window is destroyed while its successor already stands under the same label.
      void this.ports.windows().then(
        (labels) => {
          if (labels.includes(MEDIA_WINDOW_LABEL)) return;
          stop();
          onClose?.();
        },
        () => undefined,
      );
    });
    this.current = { requestId: payload.requestId, stop };
    try {
      await this.ports.open({ requestId: payload.requestId, title: name, payload });
      const labels = await this.ports.windows().catch(() => [] as string[]);
      if (!labels.includes(MEDIA_WINDOW_LABEL)) throw new Error(NOT_CREATED);
    } catch (error) {
      stop();
      throw error;
    }
  }

  private openPopup(payload: MediaRequest, key: string, letGo: () => void, onClose?: () => void): void {
    try {
      this.ports.store(key, JSON.stringify(payload));
    } catch {
      throw new Error(UNPREPARED);
    }
    const query = new URLSearchParams({ mediaPreview: "1", mediaPreviewRequest: payload.requestId });
    const popup = this.ports.popup(
      `${location.pathname}?${query.toString()}`,
      `tamsu-${MEDIA_WINDOW_LABEL}`,
      "popup=yes,width=1080,height=760,resizable=yes",
    );
    if (!popup) {
      this.ports.unstore(key);
      throw new Error(BLOCKED);
    }
    let stopPoll = () => {};
    const stop = () => {
      stopPoll();
      this.listeners--;
      this.ports.unstore(key);
      letGo();
      if (this.current?.requestId === payload.requestId) this.current = null;
    };
    this.listeners++;
    stopPoll = this.ports.every(() => {
      if (!popup.closed) return;
      stop();
      onClose?.();
    }, CLOSE_POLL_MS);
    this.current = { requestId: payload.requestId, stop };
  }
}

const windowPorts: MediaOpenerPorts = {
  get desktop() {
    return isDesktopShell();
  },
  listen: listenDesktopEvent,
  emit: (event, payload) => emitTo(MEDIA_WINDOW_LABEL, event, payload),
  open: (args) => desktopCommand("desktop_open_media_preview_window", { ...args }),
  windows: async () => {
    const labels = await windowOp<unknown>("get_all_windows");
    return Array.isArray(labels) ? labels.filter((l): l is string => typeof l === "string") : [];
  },
  store: (key, value) => localStorage.setItem(key, value),
  unstore: (key) => {
    try {
      localStorage.removeItem(key);
    } catch {
      // storage failures are ignored
    }
  },
  popup: (url, name, features) => window.open(url, name, features),
  theme: () => resolveTheme(storedThemeMode(), systemPrefersDark()),
  every: (run, ms) => {
    const timer = setInterval(run, ms);
    return () => clearInterval(timer);
  },
};

/** What a view asks of its window's opener. */
export type PreviewWindowOpener = Pick<MediaPreviewOpener, "open">;

/** A window's opener, over its own window operations and storage. */
export function createMediaPreviewOpener(): PreviewWindowOpener {
  return new MediaPreviewOpener(windowPorts);
}
