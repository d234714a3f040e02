// Site icons of links: one address per host, the most recent 256 hosts remembered, transparent icons missing.
import { parseValidUrl } from "./inline";

export const SITE_ICON_HOSTS = 256;

export class SiteIconHosts {
  private readonly hosts = new Map<string, string>();
  private readonly missing = new Set<string>();

  /** The icon address of a link's host, or null when the host's icon is known to be missing. */
  iconFor(href: string): string | null {
    const url = parseValidUrl(href);
    if (!url) return null;
    const host = url.hostname;
    if (this.missing.has(host)) return null;
    let icon = this.hosts.get(host);
    if (icon) this.hosts.delete(host);
    else icon = `https://${host}/favicon.ico`;
    this.hosts.set(host, icon);
    while (this.hosts.size > SITE_ICON_HOSTS) {
      const oldest = this.hosts.keys().next().value as string;
      this.hosts.delete(oldest);
      this.missing.delete(oldest);
    }
    return icon;
  }

  markMissing(href: string): void {
    const url = parseValidUrl(href);
    if (url && this.hosts.has(url.hostname)) this.missing.add(url.hostname);
  }
}

/** An icon whose pixels are all transparent counts as missing. */
export function allTransparent(alpha: ArrayLike<number>): boolean {
  for (let index = 3; index < alpha.length; index += 4) if (alpha[index] !== 0) return false;
  return true;
}
