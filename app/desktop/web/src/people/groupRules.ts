// Who may do what in a group, the checks before group changes, and the
// texts of group invitations.

/** Identities match with or without a leading "human:". */
export const bareIdentity = (id: string) => (id.startsWith("human:") ? id.slice(6) : id);
export const sameIdentity = (a: string | null | undefined, b: string | null | undefined) =>
  !!a && !!b && bareIdentity(a) === bareIdentity(b);

export interface GroupMember {
  identityId: string;
  role: string;
}

export interface GroupFacts {
  creatorId: string | null;
  spaceAdminIds?: readonly string[] | null;
  metadataAdminIds?: readonly string[] | null;
  members: readonly GroupMember[];
}

/** The shown admin set: the space's, else the metadata list plus the creator, else admin roles plus the creator, else the creator. */
export function adminIds(facts: GroupFacts): string[] {
  const withCreator = (ids: readonly string[]) => unique([...ids, ...(facts.creatorId ? [facts.creatorId] : [])]);
  if (facts.spaceAdminIds?.length) return unique(facts.spaceAdminIds);
  if (facts.metadataAdminIds?.length) return withCreator(facts.metadataAdminIds);
  const byRole = facts.members.filter((m) => m.role === "admin").map((m) => m.identityId);
  if (byRole.length) return withCreator(byRole);
  return facts.creatorId ? [facts.creatorId] : [];
}

function unique(ids: readonly string[]): string[] {
  const out: string[] = [];
  for (const id of ids) if (!out.some((o) => sameIdentity(o, id))) out.push(id);
  return out;
}

export const isAdmin = (facts: GroupFacts, id: string) => adminIds(facts).some((a) => sameIdentity(a, id));

/** The refusal of an admin change by the viewer, or null. */
export function adminChangeRefusal(
  facts: GroupFacts,
  viewerId: string,
  targetId: string,
  makeAdmin: boolean,
): string | null {
  if (!sameIdentity(facts.creatorId, viewerId)) return "Only the group creator can change group admins.";
  if (!makeAdmin && sameIdentity(facts.creatorId, targetId)) return "The group creator must remain an admin.";
  return null;
}

/** Oneself may always leave; admins remove members who are not admins; nobody removes the creator. */
export function mayRemove(facts: GroupFacts, viewerId: string, targetId: string): boolean {
  if (sameIdentity(viewerId, targetId)) return true;
  if (sameIdentity(facts.creatorId, targetId)) return false;
  return isAdmin(facts, viewerId) && !isAdmin(facts, targetId);
}

export const mayManage = (facts: GroupFacts, viewerId: string) => isAdmin(facts, viewerId);
export const mayChangeAdmins = (facts: GroupFacts, viewerId: string, targetId: string) =>
  sameIdentity(facts.creatorId, viewerId) && !sameIdentity(facts.creatorId, targetId);

export interface Candidate {
  id: string;
  cloud: boolean;
  approved: boolean;
}

/** The refusal of a new group (the chosen contacts without repeats), or null. */
export function groupCreationRefusal(chosen: readonly Candidate[]): string | null {
  const distinct = chosen.filter((c, i) => chosen.findIndex((o) => o.id === c.id) === i);
  if (distinct.length < 2) return "Select at least 2 people to start a group.";
  if (distinct.some((c) => c.cloud && !c.approved)) return "Approve people as contacts before adding them to a group.";
  return null;
}

export function memberAdditionRefusal(chosen: readonly Candidate[], signedIn: boolean): string | null {
  if (chosen.some((c) => c.cloud && !c.approved)) return "Approve people as contacts before adding them to a group.";
  if (!signedIn && chosen.some((c) => c.cloud)) return "Could not add Cloud group members while signed out.";
  return null;
}

export const CHANNEL_NAME_LIMIT = 200;

export function channelNameRefusal(name: string): string | null {
  const trimmed = name.trim();
  return trimmed.length >= 1 && trimmed.length <= CHANNEL_NAME_LIMIT
    ? null
    : "Enter a channel name of 1–200 characters.";
}

export function renameRefusal(name: string): string | null {
  return name.trim() ? null : "Group name is required.";
}

/** Repeated channel requests for one space and name share one pending id. */
export class PendingChannels {
  private ids = new Map<string, string>();
  idFor(spaceId: string, name: string, fresh: () => string): string {
    const key = `channel:${spaceId}:${name.trim()}`;
    let id = this.ids.get(key);
    if (!id) {
      id = fresh();
      this.ids.set(key, id);
    }
    return id;
  }
  done(spaceId: string, name: string) {
    this.ids.delete(`channel:${spaceId}:${name.trim()}`);
  }
}

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

const INVITATION_ERRORS: Record<string, string> = {
  group_invitation_expired: "This invitation expired. Ask a group admin for a new link.",
  group_invitation_full: "This group is full. Ask a group admin to remove someone before trying again.",
  invalid_group_invitation: "This invitation is invalid or was revoked. Ask a group admin for a new link.",
  self_group_invitation: "You created this invitation. Open the group from your sidebar instead.",
  wrong_group_invitation_account:
    "This account cannot join with this invitation. Sign in with the account you want to add.",
  network_error: "You appear to be offline. Reconnect and try again.",
};

export function invitationErrorText(error: unknown): string {
  const code = error && typeof error === "object" ? (error as { code?: unknown }).code : undefined;
  if (typeof code === "string" && INVITATION_ERRORS[code]) return INVITATION_ERRORS[code];
  const message = error instanceof Error ? error.message : "";
  for (const [known, text] of Object.entries(INVITATION_ERRORS)) if (message === known) return text;
  return message || "Tamsu could not load this invitation.";
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const two = (n: number) => String(n).padStart(2, "0");

/** "Jan 5, 14:03" in local time, or null for an unreadable time. */
export function shortDateTime(iso: string | null | undefined): string | null {
  const at = iso ? new Date(iso) : null;
  if (!at || Number.isNaN(at.getTime())) return null;
  return `${MONTHS[at.getMonth()]} ${at.getDate()}, ${two(at.getHours())}:${two(at.getMinutes())}`;
}

export function invitationExpiryText(iso: string | null | undefined, link = false): string {
  const when = shortDateTime(iso);
  if (link) return when ? `Expires ${when}` : "Invitation expires soon";
  return when ? `Invitation expires ${when}` : "Invitation expires soon";
}

export function joinResultText(status: unknown, title: string): string {
  return status === "already_member" || status === "already-joined" || status === "already_joined"
    ? `You are already in ${title}.`
    : `You joined ${title}.`;
}

export function askAdminText(adminNames: readonly string[]): string {
  return adminNames.length === 1
    ? `Ask ${adminNames[0]} to share a link or make you an admin.`
    : "Ask a group admin to share a link or make you an admin.";
}

/** The group id of a space for invitation links: the space id without "group:". */
export const invitationGroupId = (spaceId: string) => (spaceId.startsWith("group:") ? spaceId.slice(6) : spaceId);

declare module "../window/windowState" {
  interface WindowState {
    /** The ids of channels asked for and not yet made. */
    readonly pendingChannels: PendingChannels;
  }
}
