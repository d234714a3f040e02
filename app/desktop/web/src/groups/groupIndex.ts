// The group index over the received cloud messages: every trusted group
// envelope with its wire message, looked up by group, space and wire id,
// the rows to replay, and the delivery of the user's own group messages.
import { decodeGroupEnvelope, type GroupEnvelope } from "../envelopes/group";
import { humanIdentity } from "../envelopes/identity";
import { GROUP_PREFIX } from "../envelopes/codec";
import type { LocalMessage, WireConversation } from "../sync/wire";
import { compareMessages, sessionKey } from "../sync/wire";
import {
  GroupCreators,
  activeMemberIds,
  boundToConversation,
  carriedGroup,
  trustedGroupEnvelope,
  type CarriedGroup,
} from "./trust";

export interface GroupRow {
  message: LocalMessage;
  envelope: GroupEnvelope;
  canonicalMessageId: string | null;
  replayKey: string;
}

export interface Reader {
  accountId: string;
  identityId: string;
  readAt?: string;
}

export interface GroupDelivery {
  state: "delivered" | "read";
  readers: Reader[];
}

export interface GroupIndex {
  accountId: string;
  input: Record<string, LocalMessage[]>;
  conversations: ReadonlyMap<string, WireConversation>;
  groupRows: GroupRow[];
  groupRowsBySessionId: Map<string, GroupRow[]>;
  groupRowsBySpaceId: Map<string, GroupRow[]>;
  groupRowByWireMessageId: Map<string, GroupRow>;
  replayRows: GroupRow[];
  deliveryByMessageId: Map<string, GroupDelivery>;
  creators: GroupCreators;
  parsed: Map<string, Parsed>;
  // What the rows were built from: the group messages in order and the member key of each conversation.
  candidates: LocalMessage[];
  memberKeys: Map<string, string>;
}

// A wire message's decoded envelope, and what the trust rules made of it
// for the member set it was last checked against.
interface Parsed {
  body: string;
  envelope: GroupEnvelope | null;
  membersKey?: string;
  sender?: string;
  trusted?: GroupEnvelope | null;
  // The row last made of it, taken again while its message and envelope stay the same.
  row?: GroupRow;
}

const MESSAGE_KEY = "group-message:";
// A message's key starts with its group's part, made once per run of messages of a group.
// Same for every window: a memo of the last group's key part.
let keyGroup: string | null = null;
let keyStart = "";

export function replayKey(envelope: GroupEnvelope, wireText: string): string {
  if (envelope.kind === "group-message" && envelope.message?.id) {
    if (envelope.groupId !== keyGroup) {
      keyGroup = envelope.groupId;
      keyStart = `${MESSAGE_KEY}${keyGroup}:`;
    }
    return keyStart + envelope.message.id;
  }
  return `${envelope.kind}:${envelope.groupId}:${wireText}`;
}

function listOf<K, V>(map: Map<K, V[]>, key: K): V[] {
  let list = map.get(key);
  if (!list) map.set(key, (list = []));
  return list;
}

// The decoded envelopes of the last index, kept for the next one of the same
// account even when it is built without its predecessor: a group's state
// read again does not decode thousands of envelopes again.
const UNREAD: Parsed = { body: "", envelope: null };
// Same for every window: a memo of decoded envelopes, whose texts never change.
let lastParsed: { accountId: string; parsed: Map<string, Parsed> } | null = null;

export function groupIndex(
  accountId: string,
  messagesByPeer: Record<string, LocalMessage[]>,
  previous: GroupIndex | null,
  conversations: ReadonlyMap<string, WireConversation> = new Map(),
  // A group conversation by its session key, for the spaces of channels (else looked for among `conversations`).
  bySessionKey?: (session: string) => WireConversation | null,
): GroupIndex {
  if (
    previous &&
    previous.accountId === accountId &&
    previous.input === messagesByPeer &&
    previous.conversations === conversations
  )
    return previous;
  const cache =
    previous && previous.accountId === accountId
      ? previous.parsed
      : lastParsed && lastParsed.accountId === accountId
        ? lastParsed.parsed
        : new Map<string, Parsed>();
  // Members are read once per conversation and call; the key tells a later
  // call whether a message's trust verdict still holds.
  const memberSets = new Map<string, MemberSet>();
  // A channel's space is looked up by its session key, once per space and call.
  const spaces = new Map<string, Set<string> | null>();
  const spaceMembers = (space: string) => {
    let members = spaces.get(space);
    if (members === undefined) {
      const c = bySessionKey
        ? bySessionKey(space)
        : ([...conversations.values()].find((x) => sessionKey(x) === space) ?? null);
      members = c?.kind === "group" && sessionKey(c) === space ? activeMemberIds(c) : null;
      spaces.set(space, members);
    }
    return members;
  };
  const membersOf = (conversationId: string) => {
    let known = memberSets.get(conversationId);
    if (!known) {
      const conversation = conversations.get(conversationId);
      const members = activeMemberIds(conversation);
      known = {
        members,
        carried: carriedGroup(conversation),
        spaceMembers,
        key: members ? [...members].sort().join(",") : "",
      };
      memberSets.set(conversationId, known);
    }
    return known;
  };
  // Each group message once, by id, with what the cache knows of it, in one
  // pass that also sees whether they are in order and the member key of each
  // conversation (see `gather`).
  const gathered = gather(cache, Object.values(messagesByPeer), membersOf);
  const { parsed, candidates, memberKeys } = gathered;
  let known = gathered.known;
  let read = gathered.read;
  // Lists usually arrive in order already; a sort of 10,000 costs more than
  // the check. Sorted, the rows read their envelopes themselves.
  if (!gathered.inOrder) {
    candidates.sort(compareMessages);
    known = candidates.map((m) => cache.get(m.messageId));
    read = null;
  }
  // The same group messages under the same members give the same rows: a
  // change to another peer's list or to a direct chat costs only the scan.
  if (
    previous &&
    previous.accountId === accountId &&
    sameList(previous.candidates, candidates) &&
    sameKeys(previous.memberKeys, memberKeys)
  ) {
    return { ...previous, input: messagesByPeer, conversations };
  }
  const built = new Rows();
  // Each run of messages of one conversation goes through the small loop of `addRun`.
  for (let i = 0; i < candidates.length; ) {
    const conversationId = candidates[i].conversationId;
    i = built.addRun(accountId, candidates, known, read, i, membersOf(conversationId), parsed);
  }
  lastParsed = { accountId, parsed };
  return {
    accountId,
    input: messagesByPeer,
    conversations,
    groupRows: built.rows,
    groupRowsBySessionId: built.bySession,
    groupRowsBySpaceId: built.bySpace,
    groupRowByWireMessageId: built.byWire,
    replayRows: built.replayRows,
    deliveryByMessageId: built.delivery,
    creators: built.creators,
    parsed,
    candidates,
    memberKeys,
  };
}

type MemberSet = {
  members: Set<string> | null;
  carried: CarriedGroup | null;
  spaceMembers: (space: string) => Set<string> | null;
  key: string;
};

// The group messages of the lists, each id once, with what the cache knows
// of them (its entry is replaced when the cache knew nothing or another
// text), whether they came in order, and the member key of each of their
// conversations. One pass: each loop of a fresh page starts slow, before
// the engine has compiled it.
interface Gathered {
  parsed: Map<string, Parsed>;
  candidates: LocalMessage[];
  known: (Parsed | undefined)[];
  // The envelope of each message's text, when there was no cache to look up.
  read: (GroupEnvelope | null)[] | null;
  memberKeys: Map<string, string>;
  inOrder: boolean;
}

function gather(
  cache: Map<string, Parsed>,
  lists: LocalMessage[][],
  membersOf: (conversationId: string) => MemberSet,
): Gathered {
  const parsed = new Map<string, Parsed>();
  const candidates: LocalMessage[] = [];
  const known: (Parsed | undefined)[] = [];
  const read: (GroupEnvelope | null)[] = [];
  const memberKeys = new Map<string, string>();
  // The first index of a page has nothing cached to look up.
  const lookup = cache.size > 0;
  let inOrder = true;
  let conversation: string | null = null;
  for (let l = 0; l < lists.length; l += 1) {
    const list = lists[l];
    for (let i = 0; i < list.length; i += 1) {
      const m = list[i];
      if (!m.body.startsWith(GROUP_PREFIX)) continue;
      // An id met before is set to the same entry again, which changes nothing: one lookup, not two.
      const hit = lookup ? cache.get(m.messageId) : undefined;
      const size = parsed.size;
      parsed.set(m.messageId, hit ?? UNREAD);
      if (parsed.size === size) continue;
      if (inOrder && candidates.length > 0 && compareMessages(candidates[candidates.length - 1], m) > 0)
        inOrder = false;
      candidates.push(m);
      known.push(hit);
      // Without a cache, each envelope is looked up while its text is at hand.
      if (!lookup) read.push(decodeGroupEnvelope(m.body));
      // Consecutive messages mostly share their conversation.
      if (m.conversationId !== conversation) {
        conversation = m.conversationId;
        if (!memberKeys.has(conversation)) memberKeys.set(conversation, membersOf(conversation).key);
      }
    }
  }
  return { parsed, candidates, known, read: lookup ? null : read, memberKeys, inOrder };
}

// The index's rows and lookups as they are built. Each loop over messages
// is a small function of its own: the engine optimises a small loop early
// and cheaply, where one over the whole build waited for, and competed with,
// the compile of all of it (on one core the compile takes the time).
class Rows {
  creators = new GroupCreators();
  rows: GroupRow[] = [];
  bySession = new Map<string, GroupRow[]>();
  bySpace = new Map<string, GroupRow[]>();
  byWire = new Map<string, GroupRow>();
  // The first row of each replay key, in order.
  replayRows: GroupRow[] = [];
  delivery = new Map<string, GroupDelivery>();
  // The replay keys met: those of messages as their group and id (a long
  // key new to the engine costs a hash and a compare of its whole text),
  // the others as they are.
  private idsByGroup = new Map<string, Set<string>>();
  private idsGroup: string | null = null;
  private ids = new Set<string>();
  private otherKeys = new Set<string>();
  private session: string | null = null;
  private space: string | null = null;
  private sessionRows: GroupRow[] = [];
  private spaceRows: GroupRow[] = [];

  // The messages from `from` on while they share its conversation; gives where the run ends.
  addRun(
    accountId: string,
    candidates: LocalMessage[],
    known: (Parsed | undefined)[],
    read: (GroupEnvelope | null)[] | null,
    from: number,
    memberSet: MemberSet,
    parsed: Map<string, Parsed>,
  ): number {
    const conversationId = candidates[from].conversationId;
    // The cloud's creator of a space holds before any envelope's claim.
    const carried = memberSet.carried;
    if (carried?.spaceCreator) this.creators.seed(carried.space ?? carried.session, carried.spaceCreator);
    let i = from;
    for (; i < candidates.length; i += 1) {
      const m = candidates[i];
      if (m.conversationId !== conversationId) break;
      const row = rowOf(m, known[i], read ? read[i] : undefined, memberSet, parsed, this.creators);
      if (row) this.add(accountId, m, row);
    }
    return i;
  }

  private add(accountId: string, m: LocalMessage, row: GroupRow) {
    const envelope = row.envelope;
    this.rows.push(row);
    if (envelope.groupId !== this.session) {
      this.session = envelope.groupId;
      this.sessionRows = listOf(this.bySession, this.session);
    }
    this.sessionRows.push(row);
    const space = envelope.groupSpaceId ?? envelope.groupId;
    if (space !== this.space) {
      this.space = space;
      this.spaceRows = listOf(this.bySpace, space);
    }
    this.spaceRows.push(row);
    this.byWire.set(m.messageId, row);
    if (this.firstOfKey(row)) this.replayRows.push(row);
    if (m.fromAccountId === accountId && row.canonicalMessageId)
      addDelivery(this.delivery, row.canonicalMessageId, m, accountId);
  }

  // Whether the row's replay key is met for the first time. A message's key
  // is "group-message:<group>:<id>"; it is told by the part before its last
  // colon and the part after, taken from the envelope when its id has no
  // colon, so that the sets tell keys apart exactly as their texts do.
  private firstOfKey(row: GroupRow): boolean {
    const envelope = row.envelope;
    if (envelope.kind !== "group-message") return addNew(this.otherKeys, row.replayKey);
    let group = envelope.groupId;
    let id = envelope.message?.id ?? "";
    if (!id || id.includes(":")) {
      const key = row.replayKey;
      const colon = key.lastIndexOf(":");
      group = key.slice(MESSAGE_KEY.length, colon);
      id = key.slice(colon + 1);
    }
    if (group !== this.idsGroup) {
      this.idsGroup = group;
      let ids = this.idsByGroup.get(group);
      if (!ids) this.idsByGroup.set(group, (ids = new Set()));
      this.ids = ids;
    }
    return addNew(this.ids, id);
  }
}

function addNew(set: Set<string>, key: string): boolean {
  const size = set.size;
  return set.add(key).size !== size;
}

// The row of one group message under the members of its conversation, its
// entry in `parsed` brought up to date; null when it gives none. Kept apart
// from the loop over the messages, a small function the engine optimises
// after a few calls, where the whole loop would wait for its own compile.
function rowOf(
  m: LocalMessage,
  hit: Parsed | undefined,
  read: GroupEnvelope | null | undefined,
  memberSet: MemberSet,
  parsed: Map<string, Parsed>,
  creators: GroupCreators,
): GroupRow | null {
  const envelope0 = read !== undefined ? read : hit && hit.body === m.body ? hit.envelope : decodeGroupEnvelope(m.body);
  if (!envelope0) {
    if (hit?.body !== m.body) parsed.set(m.messageId, { body: m.body, envelope: null });
    return null;
  }
  const { members, key: membersKey } = memberSet;
  if (
    !hit ||
    hit.body !== m.body ||
    hit.trusted === undefined ||
    hit.membersKey !== membersKey ||
    hit.sender !== m.fromAccountId
  ) {
    // The row's slot is made with the entry: set later, it would take a store of its own.
    hit = {
      body: m.body,
      envelope: envelope0,
      membersKey,
      sender: m.fromAccountId,
      trusted: trustedGroupEnvelope(envelope0, m.fromAccountId, members),
      row: undefined,
    };
    parsed.set(m.messageId, hit);
  }
  const trusted = hit.trusted;
  if (!trusted || !boundToConversation(trusted, m.fromAccountId, memberSet.carried, memberSet.spaceMembers))
    return null;
  const envelope = creators.pin(trusted);
  let row = hit.row;
  if (!row || row.message !== m || row.envelope !== envelope) {
    row = {
      message: m,
      envelope,
      canonicalMessageId: envelope.message?.id ?? null,
      replayKey: replayKey(envelope, m.body),
    };
    hit.row = row;
  }
  return row;
}

function sameList<T>(a: readonly T[], b: readonly T[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

function sameKeys(a: ReadonlyMap<string, string>, b: ReadonlyMap<string, string>): boolean {
  if (a.size !== b.size) return false;
  for (const [k, v] of b) if (a.get(k) !== v) return false;
  return true;
}

// One canonical message goes out as one wire message per recipient, so the
// readers of all its copies are merged.
function addDelivery(map: Map<string, GroupDelivery>, id: string, m: LocalMessage, accountId: string) {
  const readers: Reader[] = Array.isArray(m.readByAccountIds)
    ? m.readByAccountIds.map((a) => ({ accountId: a, identityId: humanIdentity(a) }))
    : m.readAt
      ? [{ accountId: m.toAccountId, identityId: humanIdentity(m.toAccountId), readAt: m.readAt }]
      : [];
  const had = map.get(id)?.readers ?? [];
  const merged = new Map(had.map((r) => [r.accountId, r]));
  for (const r of readers) if (r.accountId !== accountId && !merged.has(r.accountId)) merged.set(r.accountId, r);
  const list = [...merged.values()].sort((a, b) =>
    a.accountId < b.accountId ? -1 : a.accountId > b.accountId ? 1 : 0,
  );
  map.set(id, { state: list.length ? "read" : "delivered", readers: list });
}
