// Presence of contacts: the snapshot per account and the texts shown for it.

export interface PresenceEntry {
  status: "online" | "offline";
  lastSeenAt: string | null;
}

type Raw = Record<string, unknown>;

const text = (v: unknown) => (typeof v === "string" && v ? v : null);

/** Reads one presence record; the desktop variant takes desktop_online and desktop_last_seen_at. */
export function readPresence(raw: Raw, desktop = false): { accountId: string; entry: PresenceEntry } | null {
  const accountId = text(raw.account_id) ?? text(raw.accountId);
  if (!accountId) return null;
  if (desktop) {
    const online = raw.desktop_online === true;
    return { accountId, entry: { status: online ? "online" : "offline", lastSeenAt: text(raw.desktop_last_seen_at) } };
  }
  return {
    accountId,
    entry: {
      status: raw.status === "online" ? "online" : "offline",
      lastSeenAt: text(raw.last_seen_at) ?? text(raw.lastSeenAt),
    },
  };
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const two = (n: number) => String(n).padStart(2, "0");
const clock = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}`;
const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** The presence text in the viewer's time zone; `capital` for a text that starts a line. */
export function presenceText(entry: PresenceEntry | null | undefined, now: Date, capital = false): string {
  const out = presenceWords(entry, now);
  return capital ? out.charAt(0).toUpperCase() + out.slice(1) : out;
}

function presenceWords(entry: PresenceEntry | null | undefined, now: Date): string {
  if (entry?.status === "online") return "online";
  const seen = entry?.lastSeenAt ? new Date(entry.lastSeenAt) : null;
  if (!seen || Number.isNaN(seen.getTime())) return "last seen recently";
  if (sameDay(seen, now)) {
    if (Math.abs(now.getTime() - seen.getTime()) <= 60000) return "last seen just now";
    return `last seen today at ${clock(seen)}`;
  }
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(seen, yesterday)) return `last seen yesterday at ${clock(seen)}`;
  const year = seen.getFullYear() !== now.getFullYear() ? `, ${seen.getFullYear()}` : "";
  return `last seen ${MONTHS[seen.getMonth()]} ${seen.getDate()}${year} at ${clock(seen)}`;
}

export const PRESENCE_SUBJECT = "tamsu.events.presence.account.";
