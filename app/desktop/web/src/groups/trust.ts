// What a received group envelope may claim. The envelope travels inside a
// message anybody in the conversation can write, so it speaks only for the
// group of that conversation, its actor and sender must be the wire sender,
// its members must be members of the wire conversation, and the group's
// creator is the one the cloud gives the space's own conversation, else the
// one of its first envelope.
import type { GroupEnvelope, GroupParticipant } from "../envelopes/group";
import { sessionKey, type WireConversation } from "../sync/wire";

// The group a wire conversation carries: its session key, the space the
// cloud puts it in, and, for a space's own conversation, the account the
// cloud names as its creator; none for a conversation that is no group's.
export interface CarriedGroup {
  session: string;
  space: string | null;
  spaceCreator: string | null;
}

export function carriedGroup(conversation: WireConversation | null | undefined): CarriedGroup | null {
  if (conversation?.kind !== "group") return null;
  const session = sessionKey(conversation);
  const space = conversation.group_space_id || null;
  const root = !space || space === session;
  return { session, space, spaceCreator: (root && conversation.created_by_account_id) || null };
}

// Whether the envelope names the group of the conversation that carried it.
// A channel names its group's space besides: the cloud's space when it gives
// one, else a space whose own conversation has the sender as a member.
// Envelopes in direct chats, or naming another group, speak for nothing.
export function boundToConversation(
  envelope: Pick<GroupEnvelope, "groupId" | "groupSpaceId">,
  wireSenderAccountId: string,
  carried: CarriedGroup | null,
  spaceMembers: (space: string) => Set<string> | null,
): boolean {
  if (!carried || envelope.groupId !== carried.session) return false;
  const space = envelope.groupSpaceId ?? envelope.groupId;
  if (carried.space) return space === carried.space;
  return space === envelope.groupId || !!spaceMembers(space)?.has(wireSenderAccountId);
}

export function activeMemberIds(
  conversation: Pick<WireConversation, "members"> | null | undefined,
): Set<string> | null {
  if (!conversation) return null;
  return new Set(
    (conversation.members ?? []).filter((m) => (m.membership_state ?? "active") === "active").map((m) => m.account_id),
  );
}

// The envelopes of a group share one read member list, checked once per
// member set (the sets handed in are made for the call and never changed).
// Same for every window: memos of member lists, which are never changed.
const checkedLists = new WeakMap<readonly GroupParticipant[], { members: Set<string>; all: boolean }>();

// The last verdict is also kept at hand: consecutive envelopes of a group
// mostly carry the same list under the same members.
// Same for every window: a memo of the last member list, which is never changed.
let lastList: readonly GroupParticipant[] | null = null;
let lastChecked = { members: new Set<string>(), all: false };

function allMembers(list: readonly GroupParticipant[], members: Set<string>): boolean {
  if (list === lastList && lastChecked.members === members) return lastChecked.all;
  let checked = checkedLists.get(list);
  if (!checked || checked.members !== members) {
    let all = true;
    for (let i = 0; i < list.length && all; i += 1) all = members.has(list[i].accountId);
    checked = { members, all };
    checkedLists.set(list, checked);
  }
  lastList = list;
  lastChecked = checked;
  return checked.all;
}

// The envelope as far as it can be trusted, or null when it is to be dropped
// as invalid: the actor (and a message's sender) differ from the wire
// sender, the sender is no active member, or the members are not known.
export function trustedGroupEnvelope(
  envelope: GroupEnvelope,
  wireSenderAccountId: string,
  activeMembers: Set<string> | null,
): GroupEnvelope | null {
  if (!activeMembers?.has(wireSenderAccountId)) return null;
  if (envelope.actor.accountId !== wireSenderAccountId) return null;
  if (envelope.kind === "group-message" && envelope.message?.senderAccountId !== wireSenderAccountId) return null;
  // Mostly everyone is a member: the lists are copied only when one is not.
  if (allMembers(envelope.participants, activeMembers) && allJoined(envelope.memberJoins, activeMembers))
    return envelope;
  const isMember = (p: { accountId: string }) => activeMembers.has(p.accountId);
  return {
    ...envelope,
    participants: envelope.participants.filter(isMember),
    memberJoins: envelope.memberJoins.filter(isMember),
  };
}

function allJoined(joins: readonly { accountId: string }[], members: Set<string>): boolean {
  for (let i = 0; i < joins.length; i += 1) if (!members.has(joins[i].accountId)) return false;
  return true;
}

// The creator of each group space, from the first envelope applied to it.
export class GroupCreators {
  private bySpace = new Map<string, string>();
  // The space pinned last and its creator (a space's creator never changes once known).
  private lastSpace: string | null = null;
  private lastCreator = "";

  pin(envelope: GroupEnvelope): GroupEnvelope {
    const space = envelope.groupSpaceId ?? envelope.groupId;
    let known = space === this.lastSpace ? this.lastCreator : this.bySpace.get(space);
    if (!known) {
      known = envelope.createdByAccountId;
      this.bySpace.set(space, known);
    }
    this.lastSpace = space;
    this.lastCreator = known;
    return known === envelope.createdByAccountId ? envelope : { ...envelope, createdByAccountId: known };
  }

  creatorOf(space: string): string | null {
    return this.bySpace.get(space) ?? null;
  }

  // A creator known from elsewhere than an envelope, unless one is known already.
  seed(space: string, accountId: string) {
    if (!this.bySpace.has(space)) this.bySpace.set(space, accountId);
  }
}

export type CancelRole = "sender" | "agent owner" | "participant";

// Who may stop a request: its sender, the owner of the agent it addressed,
// or an active member of the request's own conversation. Anybody else's
// cancel envelope counts for nothing.
export function cancelAuthority(
  cancellingAccountId: string | null,
  request: { senderAccountId: string; addressedOwnerAccountId: string | null },
  requestConversationMembers: Set<string> | null,
): CancelRole | null {
  if (!cancellingAccountId) return null;
  if (cancellingAccountId === request.senderAccountId) return "sender";
  if (request.addressedOwnerAccountId && cancellingAccountId === request.addressedOwnerAccountId) return "agent owner";
  if (requestConversationMembers?.has(cancellingAccountId)) return "participant";
  return null;
}
