// What the group management panel shows of one group space: its sessions,
// members with roles, creator and admins, and the texts and lists of the
// panel (header, member rows, paging, the contacts that may be added).
import type { Contact, ContactRequest } from "../people/contactRecords";
import type { GroupSession } from "../people/groupActions";
import { adminIds, mayRemove, plural, sameIdentity, type GroupFacts } from "../people/groupRules";
import { formatTamsuId } from "../people/tamsuId";
import type { ChatConversation } from "../chats/conversation";
import { contactSpaces, groupRoot, railEntry, type RailSpace } from "../chats/sidebar";
import { visibleText } from "../shared/visibleText";

export interface SpaceMember {
  identityId: string;
  accountId: string | null;
  name: string;
  kind: "human" | "agent";
  role: "admin" | "person";
}

export interface GroupSpaceView {
  key: string;
  // The identity the viewer has in this group's records (one of its identities, see groupSpaceView).
  viewerId: string;
  spaceId: string;
  title: string;
  // Every session of the space, the root first.
  sessions: GroupSession[];
  root: GroupSession | null;
  members: SpaceMember[];
  facts: GroupFacts;
  admins: string[];
  createdAtMs: number | null;
  // Conversations of the space, for the parts that need more than the ids.
  conversations: ChatConversation[];
}

/** The cloud account of an identity ("human:acct_…", or its human id), or null. */
export function accountOfIdentity(identityId: string, humanId?: string | null): string | null {
  const bare = identityId.replace(/^human:/, "");
  if (bare.startsWith("acct_")) return bare;
  const human = (humanId ?? "").replace(/^human:/, "");
  return human.startsWith("acct_") ? human : null;
}

/**
 * The group space of a rail key ("group:" + space id) among the conversations, or null.
 * The viewer may stand in a group's records under another of its identities (`viewerAliases`,
 * e.g. its account's "human:acct_…" beside the local profile's identity): the one the records
 * name as creator, else as admin, else as member, is the viewer's identity in this group, and the
 * viewer is listed once under it.
 */
export function groupSpaceView(
  conversations: readonly ChatConversation[],
  viewerId: string,
  spaceId: string,
  viewerAliases: readonly string[] = [],
): GroupSpaceView | null {
  const bare = spaceId.replace(/^group:/, "");
  const entries = conversations.map((conversation) => railEntry(conversation, viewerId));
  const space: RailSpace | undefined = contactSpaces(entries).find(
    (candidate) => candidate.kind === "group" && candidate.key === `group:${bare}`,
  );
  if (!space) return null;
  const ids = new Set(space.sessions.map((session) => session.id));
  const members = entries.filter((entry) => ids.has(entry.conversation.id));
  const rootEntry = groupRoot(members, bare);
  const rootFirst = rootEntry ? [rootEntry, ...members.filter((entry) => entry !== rootEntry)] : members;
  const creatorId = space.creatorId ?? rootEntry?.conversation.groupCreatorIdentityId ?? null;
  const selves = [viewerId, ...viewerAliases].filter(
    (id, index, all) => id && all.findIndex((other) => sameIdentity(other, id)) === index,
  );
  const participantIds = rootFirst.flatMap((entry) =>
    (entry.conversation.canonicalParticipants ?? []).map((person) => person.id),
  );
  const acting =
    selves.find((id) => sameIdentity(id, creatorId)) ??
    selves.find((id) => (space.adminIds ?? []).some((admin) => sameIdentity(admin, id))) ??
    selves.find((id) => participantIds.some((person) => sameIdentity(person, id))) ??
    viewerId;
  const isSelf = (id: string) => selves.some((self) => sameIdentity(self, id));
  const people = new Map<string, SpaceMember>();
  for (const entry of rootFirst) {
    for (const person of entry.conversation.canonicalParticipants ?? []) {
      const identityId = isSelf(person.id) ? acting : person.id;
      const key = identityId.replace(/^human:/, "");
      const known = people.get(key);
      const role = person.role === "admin" ? "admin" : "person";
      if (known) {
        if (role === "admin") known.role = "admin";
        if (!known.name && person.name) known.name = person.name;
        continue;
      }
      const human = person.kind === "human" || person.id.startsWith("human:");
      people.set(key, {
        identityId,
        accountId: human ? accountOfIdentity(identityId, identityId === person.id ? person.humanId : null) : null,
        name: person.name ?? "",
        kind: human ? "human" : "agent",
        role,
      });
    }
  }
  if (creatorId && !people.has(creatorId.replace(/^human:/, ""))) {
    people.set(creatorId.replace(/^human:/, ""), {
      identityId: creatorId,
      accountId: accountOfIdentity(creatorId),
      name: "",
      kind: "human",
      role: "admin",
    });
  }
  const list = [...people.values()];
  const facts: GroupFacts = {
    creatorId,
    spaceAdminIds: space.adminIds ?? null,
    members: list.map((member) => ({ identityId: member.identityId, role: member.role })),
  };
  const creatorAccountId = creatorId ? accountOfIdentity(creatorId) : null;
  const viewerAccount = selves.map((id) => accountOfIdentity(id)).find(Boolean) ?? null;
  const memberAccountIds = [
    ...new Set(
      list
        .filter((member) => !sameIdentity(member.identityId, acting))
        .map((member) => member.accountId)
        .filter((id): id is string => !!id && id !== viewerAccount),
    ),
  ];
  const sessionOf = (conversation: ChatConversation): GroupSession => ({
    sessionId: conversation.canonicalSessionId ?? conversation.id,
    groupSpaceId: bare,
    title: space.title,
    creatorAccountId,
    memberAccountIds,
  });
  const ordered = rootFirst.map((entry) => entry.conversation);
  return {
    key: space.key,
    viewerId: acting,
    spaceId: bare,
    title: space.title,
    sessions: ordered.map(sessionOf),
    root: rootEntry ? sessionOf(rootEntry.conversation) : null,
    members: list,
    facts,
    admins: adminIds(facts),
    createdAtMs: rootEntry?.conversation.createdAtMs ?? null,
    conversations: ordered,
  };
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "<n> member(s) · Created <date>" (or "Created locally") " · <n> people · <n> admin(s)". */
export function panelHeader(
  view: Pick<GroupSpaceView, "members" | "admins" | "createdAtMs">,
  now = new Date(),
): string {
  const at = view.createdAtMs ? new Date(view.createdAtMs) : null;
  const created =
    at && !Number.isNaN(at.getTime())
      ? `Created ${MONTHS[at.getMonth()]} ${at.getDate()}${at.getFullYear() === now.getFullYear() ? "" : `, ${at.getFullYear()}`}`
      : "Created locally";
  const people = view.members.filter((member) => member.kind === "human").length;
  return `${plural(view.members.length, "member", "members")} · ${created} · ${people} people · ${plural(view.admins.length, "admin", "admins")}`;
}

export interface MemberRow {
  member: SpaceMember;
  name: string;
  hint: string | null;
  roleText: string;
  self: boolean;
  contact: Contact | null;
  pending: boolean;
  admin: boolean;
  removable: boolean;
}

const isAccountLike = (text: string) => /^(?:human:|cloud:)?acct_/.test(text);

/** The member rows with their role text; identical names get a hint (a Tamsu ID, never an account id). */
export function memberRows(
  view: GroupSpaceView,
  viewerId: string,
  contacts: readonly Contact[],
  requests: readonly ContactRequest[],
): MemberRow[] {
  const contactOf = (accountId: string | null) =>
    accountId
      ? (contacts.find((contact) => contact.accountId === accountId && contact.kind !== "system_agent") ?? null)
      : null;
  const named = (member: SpaceMember) =>
    visibleText(member.name) || visibleText(contactOf(member.accountId)?.displayName ?? "") || "Someone";
  const counts = new Map<string, number>();
  for (const member of view.members) counts.set(named(member), (counts.get(named(member)) ?? 0) + 1);
  return view.members.map((member) => {
    const self = sameIdentity(member.identityId, viewerId);
    const contact = self ? null : contactOf(member.accountId);
    const pending =
      !self &&
      !contact &&
      !!member.accountId &&
      requests.some(
        (request) =>
          request.direction === "outgoing" && request.status === "pending" && request.toAccountId === member.accountId,
      );
    const name = named(member);
    const tamsuId = formatTamsuId(contact?.tamsuId ?? null);
    const hint = (counts.get(name) ?? 0) > 1 && tamsuId && !isAccountLike(tamsuId) ? tamsuId : null;
    const admin = view.admins.some((id) => sameIdentity(id, member.identityId));
    const suffix = self ? " · You" : contact ? " · Contact" : pending ? " · Request pending" : "";
    return {
      member,
      name,
      hint,
      roleText: `Group member${suffix}`,
      self,
      contact,
      pending,
      admin,
      removable: mayRemove(view.facts, viewerId, member.identityId),
    };
  });
}

/** How many members are shown before "Show all": 20, one fewer while inviting is offered. */
export const memberPageSize = (mayInvite: boolean) => Math.max(1, 20 - (mayInvite ? 1 : 0));

export function filterMembers(rows: readonly MemberRow[], query: string): MemberRow[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return [...rows];
  return rows.filter(
    (row) => row.name.toLowerCase().includes(needle) || (row.hint ?? "").toLowerCase().includes(needle),
  );
}

export function memberCountText(shown: number, total: number, filtering: boolean): string {
  return filtering ? `${shown} of ${plural(total, "member", "members")}` : plural(total, "member", "members");
}

/** The next focused cell of the member grid (rows of 5), or null for keys it does not use. */
export function gridMove(key: string, index: number, count: number, columns = 5): number | null {
  if (count <= 0) return null;
  const clamp = (n: number) => Math.max(0, Math.min(count - 1, n));
  switch (key) {
    case "ArrowRight":
      return clamp(index + 1);
    case "ArrowLeft":
      return clamp(index - 1);
    case "ArrowDown":
      return clamp(index + columns);
    case "ArrowUp":
      return clamp(index - columns);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/** Approved contacts (not the support agent) who are not members yet. */
export function contactsToAdd(view: GroupSpaceView, contacts: readonly Contact[], query: string): Contact[] {
  const members = new Set(view.members.map((member) => member.accountId).filter(Boolean));
  const needle = query.trim().toLowerCase();
  return contacts
    .filter(
      (contact) =>
        contact.kind !== "system_agent" && contact.accountId.startsWith("acct_") && !members.has(contact.accountId),
    )
    .filter(
      (contact) =>
        !needle ||
        (contact.displayName ?? "").toLowerCase().includes(needle) ||
        (formatTamsuId(contact.tamsuId) ?? "").includes(needle),
    )
    .sort((a, b) => (a.displayName ?? "").localeCompare(b.displayName ?? ""));
}

export const addButtonText = (selected: number, busy: boolean) =>
  busy ? "Adding…" : selected > 0 ? `Add ${selected} ${selected === 1 ? "person" : "people"}` : "Select people to add";
