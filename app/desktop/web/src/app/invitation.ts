// Group invitation tokens and links.
const TOKEN = /^tamsu_gi_[A-Za-z0-9_-]{43}$/;
const WEB_HOSTS = new Set(["tamsu.app", "www.tamsu.app"]);
export const PENDING_INVITATION_KEY = "tamsu.pendingGroupInvitation.v1";

export function invitationToken(text: unknown): string | null {
  if (typeof text !== "string") return null;
  const trimmed = text.trim();
  if (TOKEN.test(trimmed)) return trimmed;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  const segments = url.pathname.split("/").filter(Boolean);
  if (url.protocol === "tamsu:") {
    // tamsu://group-invite/TOKEN, or tamsu:group-invite/TOKEN without the slashes
    const host = url.hostname || segments.shift() || "";
    if (host.toLowerCase() !== "group-invite") return null;
    const token = url.hostname ? segments[0] : segments[0];
    return token && TOKEN.test(token) ? token : null;
  }
  if (url.protocol === "https:" && WEB_HOSTS.has(url.hostname.toLowerCase()) && segments[0] === "g") {
    return segments[1] && TOKEN.test(segments[1]) ? segments[1] : null;
  }
  return null;
}

export function storedInvitation(): string | null {
  try {
    return invitationToken(localStorage.getItem(PENDING_INVITATION_KEY));
  } catch {
    return null;
  }
}

export function storeInvitation(token: string | null) {
  try {
    if (token) localStorage.setItem(PENDING_INVITATION_KEY, token);
    else localStorage.removeItem(PENDING_INVITATION_KEY);
  } catch {
    // ignored
  }
}
