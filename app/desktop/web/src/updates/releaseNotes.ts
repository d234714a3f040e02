// "What's New": which releases qualify, their highlights (built in for the
// versions this build knows, else parsed from the release notes) and the
// release metadata the dialog accepts.

export type HighlightKind = "sign-in" | "collaboration" | "general";

export interface ReleaseHighlight {
  category: string;
  title: string;
  detail?: string;
  kind: HighlightKind;
}

const VERSION = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/;
const BETA = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)-beta\.(0|[1-9]\d*)$/;

export function validVersion(version: string | null | undefined): string | null {
  const trimmed = (version ?? "").trim();
  return VERSION.test(trimmed) ? trimmed : null;
}

// Only beta releases have a manual download; on Linux it is the package of
// the install folder for this processor.
export function manualDownloadUrl(
  webOrigin: string,
  version: string | null | undefined,
  arch = "x86_64",
): string | undefined {
  if (!version || !BETA.test(version)) return undefined;
  const v = encodeURIComponent(version);
  return `${webOrigin}/updates/releases/${v}/Tamsu_${v}_linux-${encodeURIComponent(arch)}.tar.gz`;
}

const h = (category: string, title: string, detail: string, kind: HighlightKind = "general"): ReleaseHighlight => ({
  category,
  title,
  detail,
  kind,
});

export const BUILT_IN_HIGHLIGHTS: Record<string, ReleaseHighlight[]> = {
  "0.0.2-beta.3": [
    h(
      "Group planning",
      "Turn conversations into shared plans with Zorv",
      "Zorv creates current, confirmable plan cards from group context and keeps participants and status in sync.",
      "collaboration",
    ),
    h(
      "Voice messages",
      "Send voice messages without waiting for transcription",
      "Mac and iPhone send recordings immediately while transcription completes, and iPhone hold-to-talk starts faster.",
    ),
    h(
      "Discussions and replies",
      "Quote messages or open a focused discussion",
      "Clearer reply actions, steadier message layout, and refined bubble tails make conversation threads easier to follow.",
      "collaboration",
    ),
    h(
      "Reliable agents",
      "Use an available provider automatically",
      "Agent and group sessions recover stale routes by selecting a configured provider and compatible model without showing a false no-provider error.",
    ),
  ],
  "0.0.2-beta.2": [
    h(
      "Desktop chats",
      "Keep your place in longer conversations",
      "Older history loads more steadily, media previews reuse loaded images, and unread replies stay in order.",
    ),
    h(
      "Local agents",
      "Continue working in the folder you chose",
      "Workspace selection survives follow-ups and resumed sessions. Owner-only macOS application automation is now available.",
    ),
    h(
      "iPhone messages",
      "React to individual photos",
      "Each photo has its own reaction and deletion controls, with steadier message menus and chat scrolling.",
    ),
    h(
      "History and notifications",
      "Pick up conversations with less clutter",
      "History recovery avoids repeat uploads and preserves original dates on iPhone. Read messages clear their delivered iPhone notifications.",
    ),
  ],
  "0.0.1-beta.14": [
    h(
      "Large attachments",
      "Large files upload without freezing the composer",
      "Resumable uploads support files up to 2 GiB with progress, cancellation, retry, and restart recovery.",
    ),
    h(
      "Shared identity",
      "People and agents keep the same avatar everywhere",
      "Canonical avatars now stay consistent across Factory, conversations, mentions, profiles, calls, macOS, and iOS.",
      "collaboration",
    ),
    h(
      "iPhone navigation",
      "Agents and Account are now first-class destinations",
      "Root tabs, full-page destinations, and compact floating menus make frequent iPhone workflows easier to reach.",
    ),
    h(
      "Reliable agents and calls",
      "Factory sessions, Support, and calls converge cleanly",
      "Agent identity and routing persist correctly, while call state resists delayed events and reports clearer media diagnostics.",
      "collaboration",
    ),
  ],
  "0.0.1-beta.13": [
    h(
      "iPhone companion",
      "Your chats, agents, calls, and media now travel with you",
      "The native iPhone app now includes Contact and Agent conversations, Digest, Ask Agent, calls, session details, expressive media, profiles, and presence.",
    ),
    h(
      "Reliable collaboration",
      "Chats and agent work converge cleanly across devices",
      "Reliable sync v2 keeps messages, group handoffs, agent replies, read state, and runtime routes consistent without duplicate execution.",
      "collaboration",
    ),
    h(
      "Calls and devices",
      "Review active devices and start native calls",
      "Manage signed-in installations and use synchronized audio, video, and group-call history across macOS and iOS.",
      "collaboration",
    ),
    h(
      "Chat polish",
      "Messages stay compact, readable, and correctly delivered",
      "Refined composer behavior, mentions, partial agent output, receipts, media previews, scrolling, timestamps, and expandable tool activity.",
    ),
  ],
  "0.0.1-beta.12": [
    h(
      "Sign in",
      "Social sign-in stays available in packaged Cloud builds",
      "Google and GitHub sign-in remain available when capability discovery is unavailable. Debug-only server guidance no longer leaks into the user build.",
      "sign-in",
    ),
    h(
      "Group collaboration",
      "Group agents can mention people and their Tamsu agents",
      "Mentions now carry authorization, attribution, and reply-history handling across the shared conversation.",
      "collaboration",
    ),
  ],
};

export function cleanNoteText(text: string): string {
  return text
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\*\*([^*]*)\*\*/g, "$1")
    .replace(/`([^`]*)`/g, "$1")
    .replace(/\s*\(\s*\[#\d+\](?:\s*,\s*\[#\d+\])*\s*\)\s*$/, "")
    .replace(/\s+/g, " ")
    .trim();
}

function kindOf(category: string, item: string): HighlightKind {
  const text = `${category} ${item}`.toLowerCase();
  if (/sign-in|sign in|signin|auth|google|github/.test(text)) return "sign-in";
  if (/group|mention|collaborat|participant/.test(text)) return "collaboration";
  return "general";
}

export function parseReleaseNotes(notes: string): ReleaseHighlight[] {
  const sections: Array<{ title: string; items: string[] }> = [];
  let current: { title: string; items: string[] } | null = null;
  let sinceHeading = 0;
  for (const raw of notes.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const heading = /^#{1,6}\s+(.+)$/.exec(line);
    if (heading) {
      current = { title: cleanNoteText(heading[1]), items: [] };
      sections.push(current);
      sinceHeading = 0;
      continue;
    }
    const bullet = /^[-*]\s+(.+)$/.exec(line);
    if (!current) {
      current = { title: "Highlights", items: [] };
      sections.push(current);
      sinceHeading = 0;
    }
    const text = cleanNoteText(bullet ? bullet[1] : line);
    if (bullet || sinceHeading === 0) {
      current.items.push(text);
      sinceHeading += 1;
    } else {
      current.items[current.items.length - 1] = `${current.items[current.items.length - 1]} ${text}`;
    }
  }
  const out: ReleaseHighlight[] = [];
  for (const section of sections) {
    if (!section.title) continue;
    for (const item of section.items) {
      if (!item) continue;
      const sentence = /^[\s\S]*?[.!?](?=\s|$)/.exec(item)?.[0] ?? item;
      const detail = item.slice(sentence.length).trim();
      out.push({
        category: section.title,
        title: sentence,
        ...(detail ? { detail } : {}),
        kind: kindOf(section.title, item),
      });
    }
  }
  return out;
}

export function releaseHighlights(version: string, notes: string): ReleaseHighlight[] {
  const builtIn = BUILT_IN_HIGHLIGHTS[version];
  if (builtIn) return builtIn.map((item) => ({ ...item }));
  return parseReleaseNotes(notes).slice(0, 4);
}

export interface ReleaseMetadata {
  version: string;
  notes: string;
  pubDate: string;
  changelogUrl?: string;
}

export function usableReleaseMetadata(value: unknown, runningVersion: string): ReleaseMetadata | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (v.schemaVersion !== 1 || v.version !== runningVersion) return null;
  const notes = typeof v.notes === "string" ? v.notes : "";
  if (!notes.trim() || notes.length > 16384) return null;
  const pubDate = typeof v.pubDate === "string" ? v.pubDate.trim() : "";
  if (!pubDate || Number.isNaN(Date.parse(pubDate))) return null;
  const out: ReleaseMetadata = { version: runningVersion, notes, pubDate };
  if (typeof v.changelogUrl === "string") {
    try {
      const url = new URL(v.changelogUrl);
      if (url.protocol === "https:" && !url.username && !url.password) out.changelogUrl = url.toString();
    } catch {
      // An unusable change-log address is left out.
    }
  }
  return out;
}

export function releaseLabel(version: string): string {
  const first = version.indexOf("-");
  if (first < 0) return version;
  const next = version.indexOf("-", first + 1);
  return version.slice(first + 1, next < 0 ? undefined : next);
}

export function formatByteCount(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}
