// The session rail: its two channels, participant spaces, forks, ordering, search and unread totals.
import { displayName, isPlaceholderName, sessionPreview, unreadOf, type ChatConversation } from "./conversation";

export type Channel = "contact" | "agent";
export type SpaceKind = "self" | "direct-human" | "direct-agent" | "group";

export interface RailPerson {
  id: string;
  name: string;
  kind: "human" | "agent";
}

/** What the rail needs of a conversation beyond the record itself. */
export interface RailEntry {
  conversation: ChatConversation;
  others: RailPerson[];
  // The viewer, when a canonical participant.
  viewer?: RailPerson;
  groupSpaceId?: string;
  customGroupName?: string;
  customGroupNameAtMs?: number;
  blank?: boolean;
}

const sameId = (a: string, b: string) => a === b || a.replace(/^human:/, "") === b.replace(/^human:/, "");

/** A conversation with nothing said yet and a placeholder name. */
export function isBlankConversation(conversation: ChatConversation): boolean {
  const said = conversation.messages.some(
    (row) =>
      row.role !== "system" && (row.text.trim() || (row.attachments?.length ?? 0) > 0 || row.turn?.assistantText),
  );
  return !said && !conversation.previewLiveTurn && isPlaceholderName(conversation.name.replace(/^#\s*/, ""));
}

// The entry of each conversation record for the viewer it was made for: a rail drawn again because one chat
// changed makes only that chat's entry again.
// Same for every window: a memo of each conversation record, which is never changed.
const entries = new WeakMap<ChatConversation, { viewerId: string; entry: RailEntry }>();

/** What the rail needs of a conversation: the other participants (not the viewer), its group and its name. */
export function railEntry(conversation: ChatConversation, viewerId: string): RailEntry {
  const known = entries.get(conversation);
  if (known && known.viewerId === viewerId) return known.entry;
  const entry = newRailEntry(conversation, viewerId);
  entries.set(conversation, { viewerId, entry });
  return entry;
}

function newRailEntry(conversation: ChatConversation, viewerId: string): RailEntry {
  let others: RailPerson[];
  if (conversation.canonicalParticipants?.length) {
    others = conversation.canonicalParticipants
      .filter((person) => !viewerId || !sameId(person.id, viewerId))
      .map((person) => ({ id: person.id, name: person.name ?? "", kind: person.kind === "human" ? "human" : "agent" }));
  } else {
    others = conversation.participants
      .filter((name) => !["me", "you"].includes(name.trim().toLowerCase()))
      .map((name) => ({ id: `name:${name}`, name, kind: conversation.type === "person" ? "human" : "agent" }));
  }
  const self = conversation.canonicalParticipants?.find(
    (person) => viewerId && sameId(person.id, viewerId) && person.kind === "human",
  );
  return {
    conversation,
    others,
    ...(self ? { viewer: { id: self.id, name: self.name ?? "", kind: "human" as const } } : {}),
    groupSpaceId: conversation.participantSpaceId,
    customGroupName: conversation.customGroupName,
    customGroupNameAtMs: conversation.groupNameUpdatedAtMs,
    blank: isBlankConversation(conversation),
  };
}

/** The group's custom name: names with an update time first (newest), then the root session's, then by session id. */
function customGroupName(entries: RailEntry[], spaceId: string): string | undefined {
  const named = entries.filter((entry) => entry.customGroupName);
  const root = named.find(
    (entry) => entry.conversation.id === spaceId || entry.conversation.id.endsWith(`:${spaceId}`),
  );
  const counted = root ? named.filter((entry) => entry === root || entry.customGroupNameAtMs !== undefined) : named;
  counted.sort(
    (a, b) =>
      Number(b.customGroupNameAtMs !== undefined) - Number(a.customGroupNameAtMs !== undefined) ||
      (b.customGroupNameAtMs ?? 0) - (a.customGroupNameAtMs ?? 0) ||
      Number(b === root) - Number(a === root) ||
      (a.conversation.id < b.conversation.id ? -1 : a.conversation.id > b.conversation.id ? 1 : 0),
  );
  return counted[0]?.customGroupName;
}

const humanSet = (entries: readonly RailEntry[]) => {
  const ids = new Set<string>();
  for (const entry of entries)
    for (const person of entry.others) if (person.kind === "human") ids.add(person.id.replace(/^human:/, ""));
  return [...ids].sort().join("\n");
};

/**
 * A bridged thread without a custom name that stands in a space of its own joins the custom-named
 * group with the same humans, when exactly one such group exists.
 */
function joinBridgedThreads(groups: Map<string, { kind: SpaceKind; entries: RailEntry[] }>): void {
  const named = [...groups].filter(
    ([, space]) => space.kind === "group" && space.entries.some((entry) => entry.customGroupName),
  );
  for (const [key, space] of [...groups]) {
    if (space.kind !== "group" || space.entries.length !== 1) continue;
    const [entry] = space.entries;
    const own = entry.conversation;
    const ownSpace = !entry.groupSpaceId || entry.groupSpaceId.replace(/^group:/, "") === own.id;
    if (own.sessionSource !== "bridge-session-thread" || entry.customGroupName || !ownSpace) continue;
    const humans = humanSet([entry]);
    const matches = named.filter(([other, candidate]) => other !== key && humanSet(candidate.entries) === humans);
    if (matches.length !== 1) continue;
    matches[0][1].entries.push(entry);
    groups.delete(key);
  }
}

export interface RailSession {
  id: string;
  title: string;
  preview: string;
  updatedAtMs: number;
  unread: number;
  mentions: number;
  pinned: boolean;
  depth: number;
  forkCount: number;
  conversation: ChatConversation;
}

export interface RailSpace {
  key: string;
  kind: SpaceKind;
  title: string;
  // Group spaces: the creator and administrators (identity ids).
  creatorId?: string;
  adminIds?: string[];
  sessions: RailSession[];
  unread: number;
  mentions: number;
  pinned: boolean;
  updatedAtMs: number;
  preview: string;
}

export const SESSION_ROW_HEIGHT = 46;
export const SPACE_ROW_HEIGHT = 64;
export const UNVIRTUALISED_ROWS = 100;
export const MAX_FORK_DEPTH = 4;

/** The root session of a group: the one whose id is the space id, else the oldest. */
export function groupRoot(members: readonly RailEntry[], spaceId: string): RailEntry | undefined {
  return (
    members.find((entry) => entry.conversation.id === spaceId || entry.conversation.id.endsWith(`:${spaceId}`)) ??
    [...members].sort(
      (a, b) =>
        (a.conversation.createdAtMs ?? a.conversation.updatedAtMs) -
        (b.conversation.createdAtMs ?? b.conversation.updatedAtMs),
    )[0]
  );
}

/**
 * A group's admins, read from the session with the newest admin update when it is newer than the
 * root's, else from the root: the creator plus the listed admins, else plus the participants with
 * the admin role.
 */
export function groupAdmins(
  members: readonly RailEntry[],
  root: RailEntry | undefined,
  creatorId: string | undefined,
): string[] {
  let source = root;
  let newest = root?.conversation.groupAdminUpdatedAtMs ?? -Infinity;
  for (const entry of members) {
    const at = entry.conversation.groupAdminUpdatedAtMs;
    if (at !== undefined && at > newest) {
      source = entry;
      newest = at;
    }
  }
  const admins: string[] = creatorId ? [creatorId] : [];
  const add = (id: string) => {
    if (id && !admins.some((known) => sameId(known, id))) admins.push(id);
  };
  const listed = source?.conversation.groupAdminIdentityIds ?? [];
  if (listed.length) listed.forEach(add);
  else
    for (const person of source?.conversation.canonicalParticipants ?? []) if (person.role === "admin") add(person.id);
  return admins;
}

const cloudAccountOf = (person: RailPerson) => {
  const bare = person.id.replace(/^human:/, "");
  return bare.startsWith("acct_") ? bare : null;
};

function spaceKindOf(entry: RailEntry): SpaceKind {
  const humans = entry.others.filter((person) => person.kind === "human");
  if (entry.groupSpaceId || humans.length > 1) return "group";
  if (humans.length === 1) return "direct-human";
  return "self";
}

function spaceKey(entry: RailEntry, kind: SpaceKind): string {
  if (kind === "self") return "self:local";
  if (kind === "group") {
    if (entry.groupSpaceId) return `group:${entry.groupSpaceId.replace(/^group:/, "")}`;
    const humans = [
      ...entry.others.filter((person) => person.kind === "human"),
      ...(entry.viewer ? [entry.viewer] : []),
    ];
    const accounts = humans.map(cloudAccountOf);
    if (humans.length >= 2 && accounts.every(Boolean)) return `group:cloud:${[...new Set(accounts)].sort().join("+")}`;
    const ids = entry.others.map((person) => person.id).sort();
    return `group:${ids.join("+") || entry.conversation.id}`;
  }
  const human = entry.others.find((person) => person.kind === "human");
  return `direct-human:${human?.id ?? entry.conversation.id}`;
}

function namesFromHumans(entries: RailEntry[]): string {
  const humans = new Map<string, string>();
  for (const entry of entries)
    for (const person of entry.others) if (person.kind === "human") humans.set(person.id, person.name);
  const names = [...humans]
    .sort(([a], [b]) => a.localeCompare(b, undefined, { numeric: true, sensitivity: "base" }))
    .map(([, name]) => name)
    .filter((name, index, all) => name && all.indexOf(name) === index);
  if (names.length <= 2) return names.join(", ");
  return `${names.slice(0, 2).join(", ")} +${names.length - 2} more`;
}

// A conversation's row at the top level without forks, made once per conversation record.
// Same for every window: a memo of each conversation record, which is never changed.
const topSessions = new WeakMap<ChatConversation, RailSession>();

function toSession(conversation: ChatConversation, depth: number, forkCount: number): RailSession {
  if (depth === 0 && forkCount === 0) {
    let session = topSessions.get(conversation);
    if (!session) topSessions.set(conversation, (session = newSession(conversation, 0, 0)));
    return session;
  }
  return newSession(conversation, depth, forkCount);
}

function newSession(conversation: ChatConversation, depth: number, forkCount: number): RailSession {
  return {
    id: conversation.id,
    title: displayName(conversation),
    preview: sessionPreview(conversation),
    updatedAtMs: conversation.updatedAtMs,
    unread: unreadOf(conversation),
    mentions: conversation.unreadMentions ?? 0,
    pinned: Boolean(conversation.pinned),
    depth,
    forkCount,
    conversation,
  };
}

function bySessionOrder(a: RailSession, b: RailSession): number {
  return Number(b.pinned) - Number(a.pinned) || b.updatedAtMs - a.updatedAtMs || a.title.localeCompare(b.title);
}

/** Builds the spaces of the Contact channel (people, groups and the personal space). */
export function contactSpaces(entries: RailEntry[], pinnedGroups: Set<string> = new Set()): RailSpace[] {
  const groups = new Map<string, { kind: SpaceKind; entries: RailEntry[] }>();
  for (const entry of entries) {
    const kind = spaceKindOf(entry);
    const key = spaceKey(entry, kind);
    const known = groups.get(key);
    if (known) known.entries.push(entry);
    else groups.set(key, { kind, entries: [entry] });
  }
  joinBridgedThreads(groups);
  if (!groups.has("self:local")) groups.set("self:local", { kind: "self", entries: [] });
  const spaces: RailSpace[] = [];
  for (const [key, { kind, entries: members }] of groups) {
    const sessions = members.map((entry) => toSession(entry.conversation, 0, 0)).sort(bySessionOrder);
    const newest = [...members].sort((a, b) => b.conversation.updatedAtMs - a.conversation.updatedAtMs)[0];
    let title: string;
    let creatorId: string | undefined;
    let adminIds: string[] | undefined;
    if (kind === "self") title = "Saved Messages";
    else if (kind === "group") {
      const spaceId = key.slice("group:".length);
      title = customGroupName(members, spaceId) || namesFromHumans(members) || sessions[0]?.title || "Group";
      const root = groupRoot(members, spaceId);
      creatorId = root?.conversation.groupCreatorIdentityId;
      adminIds = groupAdmins(members, root, creatorId);
    } else title = members[0]?.others.find((person) => person.kind === "human")?.name || sessions[0]?.title || "Chat";
    spaces.push({
      key,
      kind,
      title,
      creatorId,
      adminIds,
      sessions,
      unread: sessions.reduce((sum, session) => sum + session.unread, 0),
      mentions: sessions.reduce((sum, session) => sum + session.mentions, 0),
      pinned: kind === "group" ? pinnedGroups.has(key) : sessions.some((session) => session.pinned),
      updatedAtMs: newest?.conversation.updatedAtMs ?? 0,
      preview: sessions.find((session) => session.preview)?.preview ?? "",
    });
  }
  return spaces.sort(
    (a, b) => Number(b.pinned) - Number(a.pinned) || b.updatedAtMs - a.updatedAtMs || a.title.localeCompare(b.title),
  );
}

/** The Agent channel: local agent sessions, forks under their parents. */
export function agentSessions(
  conversations: ChatConversation[],
  hiddenForkParents: Set<string> = new Set(),
  shownId?: string,
): RailSession[] {
  const ids = new Set(conversations.map((conversation) => conversation.id));
  const children = new Map<string, ChatConversation[]>();
  const roots: ChatConversation[] = [];
  for (const conversation of conversations) {
    const parent = conversation.forkedFromSessionId;
    if (parent && ids.has(parent) && parent !== conversation.id) {
      const list = children.get(parent);
      if (list) list.push(conversation);
      else children.set(parent, [conversation]);
    } else roots.push(conversation);
  }
  const byId = new Map(conversations.map((conversation) => [conversation.id, conversation]));
  const onPath = new Set<string>();
  for (let id = shownId, guard = 0; id && guard < 64; id = byId.get(id)?.forkedFromSessionId, guard += 1)
    onPath.add(id);
  const countForks = (id: string): number =>
    (children.get(id) ?? []).reduce((sum, child) => sum + 1 + countForks(child.id), 0);
  const out: RailSession[] = [];
  const visit = (conversation: ChatConversation, depth: number, trail: Set<string>) => {
    out.push(toSession(conversation, Math.min(depth, MAX_FORK_DEPTH), countForks(conversation.id)));
    const kids = (children.get(conversation.id) ?? []).map((child) => toSession(child, 0, 0)).sort(bySessionOrder);
    for (const kid of kids) {
      if (trail.has(kid.id)) continue;
      if (hiddenForkParents.has(conversation.id) && !onPath.has(kid.id)) continue;
      visit(kid.conversation, depth + 1, new Set([...trail, kid.id]));
    }
  };
  for (const root of roots.map((conversation) => toSession(conversation, 0, 0)).sort(bySessionOrder)) {
    visit(root.conversation, 0, new Set([root.id]));
  }
  return out;
}

export function searchSpaces(spaces: RailSpace[], query: string): RailSpace[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return spaces;
  return spaces.filter(
    (space) =>
      space.title.toLowerCase().includes(needle) ||
      space.preview.toLowerCase().includes(needle) ||
      space.sessions.some(
        (session) =>
          session.title.toLowerCase().includes(needle) ||
          session.preview.toLowerCase().includes(needle) ||
          session.conversation.participants.some((name) => name.toLowerCase().includes(needle)),
      ),
  );
}

export function searchSessions(sessions: RailSession[], query: string): RailSession[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return sessions;
  return sessions.filter(
    (session) => session.title.toLowerCase().includes(needle) || session.preview.toLowerCase().includes(needle),
  );
}

/** Whether the viewer administers the group a conversation belongs to (any other conversation: true). */
export function viewerMayRename(conversation: ChatConversation, viewerId: string): boolean {
  if (conversation.type !== "group") return true;
  const admins = [conversation.groupCreatorIdentityId ?? "", ...(conversation.groupAdminIdentityIds ?? [])];
  for (const person of conversation.canonicalParticipants ?? []) if (person.role === "admin") admins.push(person.id);
  return Boolean(viewerId) && admins.some((id) => id && sameId(id, viewerId));
}

export type RailRow =
  | { kind: "space"; key: string; space: RailSpace; expanded: boolean }
  | { kind: "session"; key: string; session: RailSession; spaceKey?: string };

/** Rows of the Contact channel; a direct chat is one row, other spaces open into their sessions. */
export function contactRows(spaces: RailSpace[], expanded: Set<string>): RailRow[] {
  const rows: RailRow[] = [];
  for (const space of spaces) {
    if (space.kind === "direct-human" && space.sessions.length === 1) {
      rows.push({
        kind: "session",
        key: `session:${space.sessions[0].id}`,
        session: space.sessions[0],
        spaceKey: space.key,
      });
      continue;
    }
    const open = expanded.has(space.key);
    rows.push({ kind: "space", key: `space:${space.key}`, space, expanded: open });
    if (open)
      for (const session of space.sessions)
        rows.push({ kind: "session", key: `session:${session.id}`, session, spaceKey: space.key });
  }
  return rows;
}

/** A row's height at the user's text size: the heights above are for text at 16 px. */
export function rowHeight(row: RailRow, textScale = 1): number {
  return Math.round((row.kind === "space" ? SPACE_ROW_HEIGHT : SESSION_ROW_HEIGHT) * textScale);
}

/** The root's font size against the 16 px the row heights are drawn for. */
export function rootTextScale(): number {
  if (typeof document === "undefined") return 1;
  const size = parseFloat(getComputedStyle(document.documentElement).fontSize);
  return Number.isFinite(size) && size > 0 ? size / 16 : 1;
}

export interface TabTotals {
  contact: number;
  agent: number;
}

export function tabTotals(spaces: RailSpace[], agents: RailSession[]): TabTotals {
  return {
    contact: spaces.filter((space) => space.kind !== "self").reduce((sum, space) => sum + space.unread, 0),
    agent: agents.reduce((sum, session) => sum + session.unread, 0),
  };
}

/** A space can make a new session unless it already holds a blank one; groups always can. */
export function newSessionBlocked(space: RailSpace, entries: RailEntry[]): boolean {
  if (space.kind === "group") return false;
  const ids = new Set(space.sessions.map((session) => session.id));
  return entries.some((entry) => ids.has(entry.conversation.id) && entry.blank);
}
