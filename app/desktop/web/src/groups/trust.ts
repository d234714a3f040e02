// What a received group envelope may claim. The envelope travels inside a
// message anybody in the conversation can write, so its actor and sender
// must be the wire sender, its members must be members of the wire
// conversation, and the group's creator is fixed by the first envelope.
import type { GroupEnvelope } from "../envelopes/group";
import type { WireConversation } from "../sync/wire";

export function activeMemberIds(conversation: Pick<WireConversation, "members"> | null | undefined): Set<string> | null {
  if (!conversation) return null;
  return new Set((conversation.members ?? []).filter((m) => (m.membership_state ?? "active") === "active").map((m) => m.account_id));
}

// The envelope as far as it can be trusted, or null when it is to be dropped
// as invalid: the actor (and a message's sender) differ from the wire
// sender, the sender is no active member, or the members are not known.
export function trustedGroupEnvelope(envelope: GroupEnvelope, wireSenderAccountId: string, activeMembers: Set<string> | null): GroupEnvelope | null {
  if (!activeMembers || !activeMembers.has(wireSenderAccountId)) return null;
  if (envelope.actor.accountId !== wireSenderAccountId) return null;
  if (envelope.kind === "group-message" && envelope.message?.senderAccountId !== wireSenderAccountId) return null;
  const participants = envelope.participants.filter((p) => activeMembers.has(p.accountId));
  const memberJoins = envelope.memberJoins.filter((j) => activeMembers.has(j.accountId));
  if (participants.length === envelope.participants.length && memberJoins.length === envelope.memberJoins.length) return envelope;
  return { ...envelope, participants, memberJoins };
}

// The creator of each group space, from the first envelope applied to it.
export class GroupCreators {
  private bySpace = new Map<string, string>();

  pin(envelope: GroupEnvelope): GroupEnvelope {
    const space = envelope.groupSpaceId ?? envelope.groupId;
    const known = this.bySpace.get(space);
    if (!known) {
      this.bySpace.set(space, envelope.createdByAccountId);
      return envelope;
    }
    return known === envelope.createdByAccountId ? envelope : { ...envelope, createdByAccountId: known };
  }

  creatorOf(space: string): string | null {
    return this.bySpace.get(space) ?? null;
  }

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
