// Small group fixtures: envelopes, wire conversations and received messages.
import { encodeGroupEnvelope, type GroupEnvelope } from "../../src/envelopes/group";
import type { LocalMessage, WireConversation } from "../../src/sync/wire";

export { CloudGroups } from "../../src/groups/cloudGroups";

export const ME = "acct_me";
export const BOB = "acct_bob";
export const CAROL = "acct_carol";
export const EVE = "acct_eve";

type EnvelopeFields = Partial<Omit<GroupEnvelope, "actor" | "message">> & {
  actor?: string | Partial<GroupEnvelope["actor"]>;
  message?: Record<string, unknown> | null;
};

export function groupText(fields: EnvelopeFields = {}): string {
  const actor =
    typeof fields.actor === "string" || fields.actor === undefined
      ? { accountId: (fields.actor as string | undefined) ?? ME }
      : fields.actor;
  const kind = fields.kind ?? "group-message";
  return encodeGroupEnvelope({
    kind,
    groupId: "group:g1",
    groupSpaceId: null,
    groupTitle: null,
    createdByAccountId: ME,
    participants: [{ accountId: ME }, { accountId: BOB }, { accountId: CAROL }],
    sessionTitle: null,
    sessionTitleSyncOnly: false,
    channelCreated: false,
    memberJoins: [],
    memberLeaves: [],
    ...fields,
    actor,
    message:
      kind === "group-message"
        ? { id: "gm1", senderAccountId: actor.accountId, text: "hello", createdAtMs: 1000, ...(fields.message ?? {}) }
        : null,
  } as unknown as GroupEnvelope);
}

export function conversation(
  id = "conv-g1",
  members = [ME, BOB, CAROL],
  left: string[] = [],
  session = "group:g1",
  kind: WireConversation["kind"] = "group",
): WireConversation {
  return {
    id,
    kind,
    legacy_session_id: session,
    members: [
      ...members.map((account_id) => ({ account_id, membership_state: "active" })),
      ...left.map((account_id) => ({ account_id, membership_state: "left" })),
    ],
  };
}

let seq = 0;
export function received(body: string, over: Partial<LocalMessage> = {}): LocalMessage {
  seq += 1;
  return {
    messageId: `w${seq}`,
    fromAccountId: ME,
    toAccountId: BOB,
    body,
    createdAt: new Date(1_700_000_000_000 + seq * 1000).toISOString(),
    deliveredAt: null,
    readAt: null,
    direction: "outgoing",
    sessionId: "group:g1",
    attachments: [],
    voiceMessage: null,
    planCard: null,
    conversationId: "conv-g1",
    conversationSequence: seq,
    clientMessageId: null,
    messageKind: "text",
    canonicalHistoryLocalMessageId: null,
    version: 1,
    editedAt: null,
    deletedAt: null,
    reactions: [],
    ...over,
  };
}

// A message carried by the group's own conversation ("conv:" + group id), and those conversations.
export const inGroup = (groupId: string, body: string, over: Partial<LocalMessage> = {}) =>
  received(body, { sessionId: groupId, conversationId: `conv:${groupId}`, ...over });

export const groupConversations = (...groupIds: string[]) =>
  new Map(groupIds.map((g) => [`conv:${g}`, conversation(`conv:${g}`, [ME, BOB, CAROL], [], g)]));
