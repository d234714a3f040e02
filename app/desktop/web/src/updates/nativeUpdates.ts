// The window's update controller over the host's update facility.
import { desktopCommand } from "../bridge/commands";
import { invokeDirect, isDesktopShell, listenDesktopEvent } from "../bridge/desktop";
import { UpdateController, type DownloadEvent, type FoundUpdate } from "./controller";

const PRODUCT_WEB_ORIGIN = "https://tamsu.app";
const DOWNLOAD_EVENT = "tamsu://update-download";

interface CheckedUpdate {
  rid: number;
  currentVersion: string;
  version: string;
  body?: string | null;
}

// The host's update facility: check, then download, verify and install the
// checked release while it reports the download.
function nativeAdapter() {
  return {
    isNative: isDesktopShell(),
    webOrigin: PRODUCT_WEB_ORIGIN,
    currentVersion: () => invokeDirect<string>("plugin:app|version"),
    relaunch: () => desktopCommand<void>("desktop_relaunch_after_update"),
    async check(): Promise<FoundUpdate | null> {
      const found = await invokeDirect<CheckedUpdate | null>("plugin:updater|check", {});
      if (!found) return null;
      return {
        currentVersion: found.currentVersion,
        version: found.version,
        body: found.body,
        async downloadAndInstall(onEvent: (event: DownloadEvent) => void) {
          const stop = listenDesktopEvent<DownloadEvent & { rid?: number }>(DOWNLOAD_EVENT, (event) => {
            if (event && (event.rid === undefined || event.rid === found.rid)) onEvent(event);
          });
          try {
            await invokeDirect("plugin:updater|download_and_install", { rid: found.rid });
          } finally {
            stop();
          }
        },
        close: () => invokeDirect("plugin:resources|close", { rid: found.rid }).then(() => undefined),
      };
    },
  };
}

/** A window's update controller over the host's facility. */
export function createUpdateController(): UpdateController {
  return new UpdateController(nativeAdapter());
}
