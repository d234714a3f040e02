// What the contact card of a person shows beside the person: the content
// shared in the conversations with them, the groups in common, and where the
// card stands beside the element that opened it.
import type { ChatConversation } from "../chats/conversation";
import type { TranscriptRow } from "../transcript/types";
import { sameIdentity } from "./groupRules";

export interface SharedContent {
  photos: number;
  videos: number;
  files: number;
  links: number;
  groups: Array<{ id: string; title: string; memberCount: number }>;
}

const VIDEO_EXTENSIONS = [".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"];
const URL_PATTERN = /https?:\/\/[^\s<>"']+/gi;
const TRAILING = /[.,;:!?)\]}'"\u00BB\u201D\u2019]+$/;

const isVideo = (a: { mimeType?: string; name: string }) =>
  (a.mimeType ?? "").toLowerCase().startsWith("video/") ||
  VIDEO_EXTENSIONS.some((ext) => a.name.toLowerCase().endsWith(ext));

/** The http and https addresses of a text, trailing punctuation removed. */
export function linksIn(text: string): string[] {
  return [...text.matchAll(URL_PATTERN)]
    .map((m) => m[0].replace(TRAILING, ""))
    .filter((url) => /^https?:\/\/[^/]/i.test(url));
}

const involves = (c: ChatConversation, personIds: readonly string[]) =>
  (c.canonicalParticipants ?? []).some((p) =>
    personIds.some((id) => sameIdentity(p.id, id) || (!!p.humanId && sameIdentity(p.humanId, id))),
  );

/**
 * Counts over the direct conversations with the person (those whose id names the
 * account, or whose only other participant is the person) and the groups both are in.
 */
export function sharedContent(conversations: readonly ChatConversation[], accountId: string): SharedContent {
  const ids = [accountId, `human:${accountId}`];
  const direct = conversations.filter(
    (c) => c.type !== "group" && (c.id.includes(encodeURIComponent(accountId)) || involves(c, ids)),
  );
  const groups = conversations.filter((c) => c.type === "group" && involves(c, ids));
  const rows: TranscriptRow[] = direct.flatMap((c) => c.messages);
  const links = new Set<string>();
  let photos = 0;
  let videos = 0;
  let files = 0;
  for (const row of rows) {
    for (const a of row.attachments ?? []) {
      if (isVideo(a)) videos += 1;
      else if (a.kind === "image") photos += 1;
      else files += 1;
    }
    for (const url of linksIn(row.text ?? "")) links.add(url);
  }
  const bySpace = new Map<string, { id: string; title: string; memberCount: number }>();
  for (const g of groups) {
    const key = g.participantSpaceId ?? g.id;
    if (!bySpace.has(key))
      bySpace.set(key, {
        id: g.id,
        title: g.customGroupName || g.name,
        memberCount: g.canonicalParticipants?.length ?? g.participants.length,
      });
  }
  return { photos, videos, files, links: links.size, groups: [...bySpace.values()] };
}

const counted = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The lines of "Shared content", only counts above 0; null when nothing is shared. */
export function sharedContentLines(s: SharedContent): string[] | null {
  const lines = [
    s.photos ? counted(s.photos, "photo", "photos") : null,
    s.videos ? counted(s.videos, "video", "videos") : null,
    s.files ? counted(s.files, "file", "files") : null,
    s.links ? counted(s.links, "shared link", "shared links") : null,
    s.groups.length ? counted(s.groups.length, "group in common", "groups in common") : null,
  ].filter((l): l is string => l !== null);
  return lines.length ? lines : null;
}

export const NOTHING_SHARED = "Shared photos, videos, files, and links will appear here.";

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The card's box: right of the anchor with a 10 px gap, else left of it, else centred; 12 px from the window's edges. */
export function cardPlacement(
  anchor: Rect | null,
  windowWidth: number,
  windowHeight: number,
): { left: number; top: number; width: number; maxHeight: number } {
  const margin = 12;
  const width = Math.min(304, windowWidth - 2 * margin);
  const maxHeight = Math.min(640, windowHeight - 2 * margin);
  const clampTop = (top: number) => Math.max(margin, Math.min(top, windowHeight - margin - maxHeight));
  if (!anchor)
    return {
      left: Math.max(margin, (windowWidth - width) / 2),
      top: Math.max(margin, (windowHeight - maxHeight) / 2),
      width,
      maxHeight,
    };
  if (anchor.right + 10 + width <= windowWidth - margin)
    return { left: anchor.right + 10, top: clampTop(anchor.top), width, maxHeight };
  if (anchor.left - 10 - width >= margin)
    return { left: anchor.left - 10 - width, top: clampTop(anchor.top), width, maxHeight };
  return {
    left: Math.max(margin, (windowWidth - width) / 2),
    top: Math.max(margin, (windowHeight - maxHeight) / 2),
    width,
    maxHeight,
  };
}
