// Links open outside the page: through the back end in the desktop, else in a new tab without an opener.
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { parseValidUrl } from "./inline";

export function openExternalLink(href: string): void {
  if (!parseValidUrl(href)) return;
  if (isDesktopShell()) {
    void desktopCommand("desktop_open_external_url", { url: href }).catch(() => undefined);
    return;
  }
  window.open(href, "_blank", "noopener,noreferrer");
}
