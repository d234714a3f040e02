// The frame of the workspace: destinations and the widths of its rails.

export const NAV_WIDTH = 72;
export const SESSION_RAIL_DEFAULT = 248;
export const SESSION_RAIL_MIN = 220;
export const DETAIL_RAIL_DEFAULT = 344;
export const DETAIL_RAIL_MIN = 300;
export const MAIN_MIN = 600;
export const RESIZE_SETTLE_MS = 120;
export const RESIZING_CLASS = "tamsu-native-window-resizing";

export type Destination = "chats" | "contacts" | "agents" | "digest" | "projects" | "settings";

export const NAV_ITEMS: Array<{ id: Destination; label: string }> = [
  { id: "chats", label: "Chats" },
  { id: "contacts", label: "Contacts" },
  { id: "agents", label: "Factory" },
  { id: "digest", label: "Digest" },
];

/** A stored or requested destination outside the four of the rail becomes Chats. */
export function railDestination(value: unknown): Destination {
  return NAV_ITEMS.some((item) => item.id === value) ? (value as Destination) : "chats";
}

export function clampSessionRail(width: number, windowWidth: number, detailShown: boolean): number {
  const max = Math.max(SESSION_RAIL_MIN, windowWidth - NAV_WIDTH - (detailShown ? DETAIL_RAIL_MIN : 0) - MAIN_MIN);
  return Math.min(Math.max(width, SESSION_RAIL_MIN), max);
}

export function clampDetailRail(width: number, windowWidth: number, leftWidth: number): number {
  const max = Math.max(DETAIL_RAIL_MIN, Math.min(1040, windowWidth - leftWidth - MAIN_MIN));
  return Math.min(Math.max(width, DETAIL_RAIL_MIN), max);
}

export function minimumWindowWidth(sessionRail: boolean, detailRail: boolean): number {
  return Math.max(
    980,
    NAV_WIDTH + (sessionRail ? SESSION_RAIL_MIN : 0) + MAIN_MIN + (detailRail ? DETAIL_RAIL_MIN : 0),
  );
}

export const MINIMUM_WINDOW_HEIGHT = 680;

export function documentTitle(totalUnread: number): string {
  return totalUnread > 0 ? `(${totalUnread}) Tamsu` : "Tamsu";
}

export function badgeText(count: number): string {
  return count > 99 ? "99+" : String(count);
}

export function unreadBadgeLabel(count: number, mentions: number): string {
  const messages = `${count} unread ${count === 1 ? "message" : "messages"}`;
  return mentions > 0 ? `${messages}, ${mentions} ${mentions === 1 ? "mention" : "mentions"} for you` : messages;
}
