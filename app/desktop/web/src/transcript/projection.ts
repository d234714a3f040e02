// Canonical sessions become ordered transcript rows: duplicates hidden, agent turns built, delivery chips set.
// Pure functions; `TranscriptProjector` memoises per session by structural comparison so that unchanged rows keep
// their objects.
import {
  jsonEqual,
  type CanonicalDelegatedExchange,
  type CanonicalIdentity,
  type CanonicalMessage,
  type CanonicalParticipant,
  type CanonicalSession,
  type CanonicalState,
} from "./canonical";
import { exchangeRows, rowOf, splitPlanCard, type RowContext } from "./canonicalRows";
import {
  isAgentRead,
  isFinished,
  isHiddenKind,
  isReadableMessage,
  noProviderOf,
  normOf,
  rawDelivery,
  readMessage,
  replyTarget,
  requestOf,
  roleOf,
  type Names,
  type Read,
  type ReadOptions,
} from "./messageRead";
import {
  hideBridgeCopies,
  hideCrossSourceCopies,
  hideNoProviderFailures,
  hideOlderGroupReplies,
  hideRepeatedJoinEvents,
  hideRuntimeEchoes,
  hideStaleDelegations,
  hideStaleWaiting,
  orderItems,
  type Item,
  type Suppression,
} from "./suppression";
import { text } from "./canonical";
import { isPlaceholderReplyText } from "./turns";
import type { TranscriptRow } from "./types";

export type { DecodedEnvelope } from "./messageRead";

export interface ProjectionOptions extends ReadOptions {
  nowMs?: number;
  localAgentLabel?: string;
}

export interface SessionProjection {
  sessionId: string;
  rows: TranscriptRow[];
  readableCount: number;
  latestReadable: CanonicalMessage | null;
  latestActivity: CanonicalMessage | null;
  participants: Array<{ identity: CanonicalIdentity; role: string; presence: string | null }>;
  presenceSummary: string;
}

// ---------------------------------------------------------------------------------------------------------------
// Indexes of one state

interface StateIndex {
  messagesBySession: Map<string, CanonicalMessage[]>;
  participantsBySession: Map<string, CanonicalParticipant[]>;
  exchangesBySession: Map<string, CanonicalDelegatedExchange[]>;
  identities: Map<string, CanonicalIdentity>;
  presence: Map<string, string>;
  sessions: Map<string, CanonicalSession>;
}

// Same for every window: a memo of each state record, which is never changed.
const indexes = new WeakMap<CanonicalState, StateIndex>();

function push<K, V>(map: Map<K, V[]>, key: K, value: V): void {
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}

export function indexState(state: CanonicalState): StateIndex {
  const known = indexes.get(state);
  if (known) return known;
  const index: StateIndex = {
    messagesBySession: new Map(),
    participantsBySession: new Map(),
    exchangesBySession: new Map(),
    identities: new Map(state.identities.map((identity) => [identity.id, identity])),
    presence: new Map((state.presence ?? []).map((item) => [item.identityId, item.status])),
    sessions: new Map(state.sessions.map((session) => [session.id, session])),
  };
  // A state holding one session's messages (what the conversation page projects) takes one exact copy of the list
  // instead of growing it message by message.
  const all = state.messages;
  const first = all.length ? all[0].sessionId : "";
  let single = true;
  for (let at = 1; at < all.length && single; at += 1) single = all[at].sessionId === first;
  if (single && all.length) index.messagesBySession.set(first, all.slice());
  else for (const message of all) push(index.messagesBySession, message.sessionId, message);
  for (const participant of state.participants) push(index.participantsBySession, participant.sessionId, participant);
  for (const exchange of state.delegatedExchanges ?? []) push(index.exchangesBySession, exchange.sessionId, exchange);
  indexes.set(state, index);
  return index;
}

// ---------------------------------------------------------------------------------------------------------------
// One session

// Same for every window: a count that only tells one projection from the next.
let epochs = 0;

function namesFor(state: CanonicalState, index: StateIndex, options: ProjectionOptions, epoch: number): Names {
  const viewerId = state.profile?.humanIdentityId ?? "";
  return {
    epoch,
    viewerId,
    viewerName: state.profile?.displayName || index.identities.get(viewerId)?.displayName || "",
    agentLabel: options.localAgentLabel || "Tamsu",
    identities: index.identities,
  };
}

interface RowCacheEntry {
  // The pass that last showed the row; rows no pass shows any more are dropped.
  pass: number;
  read: Read;
  replied: boolean;
  failed: boolean;
  aliases: string;
  source: Read | undefined;
  rows: TranscriptRow[];
}

interface Carry {
  epoch: number;
  passes?: number;
  rowCache: Map<string, RowCacheEntry>;
  order?: Item[];
  last?: LastPass;
}

/** What the previous full pass left for a delta that only edits messages in place. */
interface LastPass {
  reads: Read[];
  exchanges: CanonicalDelegatedExchange[];
  ctx: RowContext;
  hidden: Set<string>;
  rows: TranscriptRow[];
  owners: string[];
  // Each shown message that quotes another, beside the one it quotes.
  quoting: string[];
  quoted: string[];
  textMatters: boolean;
  result: SessionProjection;
}

const MAX_DELTA = 32;

/** Everything of a message that the hiding rules, the chips and the order look at. */
function deltaSignature(read: Read, names: Names, textMatters: boolean): string {
  const m = read.message;
  const role = roleOf(read, names);
  const userLike = role === "user" || role === "person";
  return [
    role,
    m.status,
    rawDelivery(read.content),
    requestOf(read),
    replyTarget(read) ?? "",
    m.sourceTransport ?? "",
    m.senderIdentityId,
    m.messageKind,
    noProviderOf(read) ? 1 : 0,
    isHiddenKind(read) ? 1 : 0,
    isReadableMessage(read) ? 1 : 0,
    read.text ? 1 : 0,
    isPlaceholderReplyText(read.text) ? 1 : 0,
    userLike || textMatters ? normOf(read) : "",
    text(read.content.kind),
    read.message.delegatedExchangeId ?? "",
  ].join("\0");
}

// A delta compares the new messages with the reads of the last pass by object first, so it costs a pointer
// comparison per unchanged message and allocates only the new rows list and what it rebuilds.
function tryInPlaceDelta(
  last: LastPass | undefined,
  messages: CanonicalMessage[],
  exchanges: CanonicalDelegatedExchange[],
  names: Names,
  rowCache: Map<string, RowCacheEntry>,
  options: ProjectionOptions,
): SessionProjection | null {
  if (!last || last.reads.length !== messages.length || last.ctx.names.epoch !== names.epoch) return null;
  if (last.exchanges !== exchanges && !sameList(last.exchanges, exchanges, jsonEqual)) return null;
  const known = last.reads;
  let changed: number[] | null = null;
  let fresh: Read[] | null = null;
  for (let index = 0; index < messages.length; index += 1) {
    const a = known[index].message;
    const b = messages[index];
    if (a === b) continue;
    if (
      a.id !== b.id ||
      a.createdAtMs !== b.createdAtMs ||
      a.sequenceNum !== b.sequenceNum ||
      (a.parentMessageId ?? null) !== (b.parentMessageId ?? null)
    ) {
      return null;
    }
    // A structurally equal message keeps the read of the last pass.
    if (sameMessage(a, b)) continue;
    const read = readMessage(b, options);
    if (deltaSignature(known[index], names, last.textMatters) !== deltaSignature(read, names, last.textMatters))
      return null;
    changed ??= [];
    fresh ??= [];
    changed.push(index);
    fresh.push(read);
    if (changed.length > MAX_DELTA) return null;
  }
  if (!changed || !fresh) return last.result;
  const { ctx } = last;
  const affected = new Set<string>();
  for (const read of fresh) {
    ctx.byId.set(read.message.id, read);
    affected.add(read.message.id);
  }
  // Shown rows that quote a changed message change with it.
  const edited = new Set(affected);
  for (let at = 0; at < last.quoted.length; at += 1) if (edited.has(last.quoted[at])) affected.add(last.quoting[at]);
  // Every rebuilt row is made before anything is kept, so a delta that gives up leaves the last pass as it was.
  const ids: string[] = [];
  const starts: number[] = [];
  const made: TranscriptRow[][] = [];
  for (const id of affected) {
    if (last.hidden.has(id)) continue;
    const read = ctx.byId.get(id);
    if (!read) return null;
    const start = rowsStart(last.owners, id);
    if (start < 0) return null;
    let count = 1;
    while (last.owners[start + count] === id) count += 1;
    const row = rowOf(read, ctx);
    const rows = row ? splitPlanCard(row) : [];
    if (rows.length !== count) return null;
    ids.push(id);
    starts.push(start);
    made.push(rows);
  }
  for (let at = 0; at < changed.length; at += 1) known[changed[at]] = fresh[at];
  const rows = last.rows.slice();
  for (let at = 0; at < made.length; at += 1) {
    const start = starts[at];
    const replaced = made[at];
    for (let offset = 0; offset < replaced.length; offset += 1) rows[start + offset] = replaced[offset];
    const entry = rowCache.get(ids[at]);
    if (entry) {
      entry.read = ctx.byId.get(ids[at])!;
      entry.rows = replaced;
      if (entry.source) entry.source = ctx.byId.get(entry.source.message.id) ?? entry.source;
    }
  }
  const swap = (message: CanonicalMessage | null) => (message ? (ctx.byId.get(message.id)?.message ?? message) : null);
  const result: SessionProjection = {
    ...last.result,
    rows,
    latestReadable: swap(last.result.latestReadable),
    latestActivity: swap(last.result.latestActivity),
  };
  last.rows = rows;
  last.result = result;
  return result;
}

// The first row of a message (its rows, and those of any copy with its id, stand together); the newest messages
// change most.
function rowsStart(owners: string[], id: string): number {
  let start = owners.lastIndexOf(id);
  while (start > 0 && owners[start - 1] === id) start -= 1;
  return start;
}

function projectWithCache(
  state: CanonicalState,
  session: CanonicalSession,
  options: ProjectionOptions,
  carry: Carry,
): SessionProjection {
  const { rowCache } = carry;
  const index = indexState(state);
  const names = namesFor(state, index, options, carry.epoch);
  const messages = index.messagesBySession.get(session.id) ?? [];
  const exchanges = index.exchangesBySession.get(session.id) ?? [];
  // A page reloaded from the back end brings new objects for unchanged messages: the previous
  // pass's read of a structurally equal message is taken again, so the delta below sees it as the same.
  const delta = tryInPlaceDelta(carry.last, messages, exchanges, names, rowCache, options);
  if (delta) return delta;
  const previous = carry.last?.reads;
  const reads = messages.map((message, at) => {
    const before = previous?.[at];
    if (
      before &&
      before.message !== message &&
      before.message.id === message.id &&
      sameMessage(before.message, message)
    )
      return before;
    return readMessage(message, options);
  });
  const byId = new Map<string, Read>();
  for (let k = 0; k < reads.length; k += 1) byId.set(reads[k].message.id, reads[k]);
  let hiddenKinds = 0;
  for (let k = 0; k < reads.length; k += 1) if (isHiddenKind(reads[k])) hiddenKinds += 1;
  const items = orderItems(hiddenKinds ? reads.filter((read) => !isHiddenKind(read)) : reads, carry.order);
  carry.order = items;
  const suppression: Suppression = { hidden: new Set(), confirmed: new Map() };
  // Each rule looks only at some transports; a session without them skips the rule.
  const transports = new Set<string>();
  let joinEvents = false;
  for (let k = 0; k < reads.length; k += 1) {
    const read = reads[k];
    transports.add(read.message.sourceTransport ?? "");
    if (read.content.kind === "delegation-join-event") joinEvents = true;
  }
  const has = (...names: string[]) => names.some((name) => transports.has(name));
  if (has("desktop-chat-ui") && has("desktop-chat")) hideRuntimeEchoes(items, names, suppression);
  if (has("desktop-bridge-ui")) hideBridgeCopies(items, suppression);
  hideNoProviderFailures(items, names, suppression);
  if (has("cloud-group", "cloud-group-agent")) hideOlderGroupReplies(items, names, suppression);
  if (has("cloud-self-agent", "canonical-fork-snapshot")) hideCrossSourceCopies(items, names, suppression);
  if (has("desktop-bridge-session-relay", "desktop-bridge-parent", "cloud-group-agent")) {
    hideStaleWaiting(items, names, options.nowMs ?? Date.now(), suppression);
  }
  if (exchanges.length) hideStaleDelegations(items, exchanges, names, suppression);
  if (joinEvents) hideRepeatedJoinEvents(items, suppression);

  const echoOf = new Map<string, string>();
  for (const [request, echoes] of suppression.confirmed) for (const echo of echoes) echoOf.set(echo, request);
  const replied = new Set<string>();
  const answered = new Set<string>();
  const cancelledRequests = new Set<string>();
  // Only the delegation rows ask which requests were answered or cancelled.
  const delegations = exchanges.length > 0;
  const mark = (target: string | null | undefined, queued: boolean, finished: boolean, cancelled: boolean) => {
    if (!target) return;
    const id = echoOf.size ? (echoOf.get(target) ?? target) : target;
    if (!queued) replied.add(id);
    if (delegations && finished) answered.add(id);
    if (delegations && cancelled) cancelledRequests.add(id);
  };
  for (let k = 0; k < items.length; k += 1) {
    const item = items[k];
    const read = item.read;
    if (suppression.hidden.has(read.message.id) || !isAgentRead(read, names)) continue;
    const delivery = rawDelivery(read.content);
    const queued = read.message.status === "queued" || delivery === "queued";
    const finished = isFinished(read);
    const cancelled = read.message.status === "cancelled" || delivery === "cancelled";
    mark(read.message.parentMessageId, queued, finished, cancelled);
    mark(text(read.content.requestMessageId), queued, finished, cancelled);
    mark(text(read.content.replyToMessageId), queued, finished, cancelled);
  }
  const failedDelegations = new Set(
    exchanges
      .filter(
        (exchange) => exchange.status === "failed" || exchange.status === "timed_out" || exchange.status === "timeout",
      )
      .map((exchange) => exchange.requestMessageId ?? exchange.triggerMessageId ?? "")
      .filter(Boolean),
  );
  const shownTime = (read: Read) => {
    const entry = rowCache.get(read.message.id);
    return entry && entry.read === read && entry.rows.length ? entry.rows[0].time : undefined;
  };
  const ctx: RowContext = {
    names,
    session,
    replied,
    failedDelegations,
    confirmed: suppression.confirmed,
    byId,
    shownTime,
  };

  const rows: TranscriptRow[] = [];
  const owners: string[] = [];
  const quoting: string[] = [];
  const quoted: string[] = [];
  const pass = (carry.passes = (carry.passes ?? 0) + 1);
  let shown = 0;
  for (let k = 0; k < items.length; k += 1) {
    const item = items[k];
    const read = item.read;
    const id = read.message.id;
    if (suppression.hidden.has(id)) continue;
    const replyTo = replyTarget(read);
    const source = replyTo ? byId.get(replyTo) : undefined;
    const isReplied = replied.has(id);
    const isFailed = failedDelegations.has(id);
    const aliases = suppression.confirmed.get(id)?.join(",") ?? "";
    let entry = rowCache.get(id);
    // A repeated id shows again but counts once.
    const seen = entry !== undefined && entry.pass === pass;
    if (
      !entry ||
      entry.replied !== isReplied ||
      entry.failed !== isFailed ||
      entry.aliases !== aliases ||
      !(entry.source === source || (entry.source && source && sameMessage(entry.source.message, source.message))) ||
      !sameMessage(entry.read.message, read.message)
    ) {
      const row = rowOf(read, ctx);
      entry = {
        pass,
        read,
        replied: isReplied,
        failed: isFailed,
        aliases,
        source,
        rows: row ? splitPlanCard(row) : [],
      };
      rowCache.set(id, entry);
    } else entry.pass = pass;
    if (!seen) shown += 1;
    if (replyTo) {
      quoting.push(id);
      quoted.push(replyTo);
    }
    for (let r = 0; r < entry.rows.length; r += 1) {
      rows.push(entry.rows[r]);
      owners.push(id);
    }
  }
  if (shown !== rowCache.size) for (const [id, entry] of [...rowCache]) if (entry.pass !== pass) rowCache.delete(id);
  const used = (id: string) => rowCache.get(id)?.pass === pass;

  const extra = exchangeRows(exchanges, ctx, answered, cancelledRequests);
  let shownRows = rows;
  let shownOwners = owners;
  if (extra.length) {
    const byAnchor = new Map<string, TranscriptRow[]>();
    const atEnd: TranscriptRow[] = [];
    for (const { row, after } of extra) {
      if (after !== null && used(after)) push(byAnchor, after, row);
      else atEnd.push(row);
    }
    shownRows = [];
    shownOwners = [];
    rows.forEach((row, index) => {
      shownRows.push(row);
      shownOwners.push(owners[index]);
      const following = row.id ? byAnchor.get(row.id) : undefined;
      for (const extraRow of following ?? []) {
        shownRows.push(extraRow);
        shownOwners.push("");
      }
    });
    for (const extraRow of atEnd) {
      shownRows.push(extraRow);
      shownOwners.push("");
    }
  }

  let readableCount = 0;
  let latestReadable: CanonicalMessage | null = null;
  let latestActivity: CanonicalMessage | null = null;
  for (let k = 0; k < reads.length; k += 1) {
    const read = reads[k];
    if (!isHiddenKind(read) && (!latestActivity || read.message.createdAtMs >= latestActivity.createdAtMs))
      latestActivity = read.message;
    if (!isReadableMessage(read)) continue;
    readableCount += 1;
    if (!latestReadable || read.message.createdAtMs >= latestReadable.createdAtMs) latestReadable = read.message;
  }
  const participants = (index.participantsBySession.get(session.id) ?? [])
    .filter((participant) => participant.state !== "removed")
    .map((participant) => ({
      identity: index.identities.get(participant.identityId) ?? {
        id: participant.identityId,
        kind: "human",
        displayName: "",
      },
      role: participant.role,
      presence: index.presence.get(participant.identityId) ?? null,
    }));
  const counts = new Map<string, number>();
  for (const participant of participants) {
    if (participant.presence && participant.presence !== "offline")
      counts.set(participant.presence, (counts.get(participant.presence) ?? 0) + 1);
  }
  const presenceSummary = [...counts].map(([status, count]) => `${count} ${status}`).join(" • ");
  const result = {
    sessionId: session.id,
    rows: shownRows,
    readableCount,
    latestReadable,
    latestActivity,
    participants,
    presenceSummary,
  };
  carry.last = {
    reads,
    exchanges,
    ctx,
    hidden: suppression.hidden,
    rows: shownRows,
    owners: shownOwners,
    quoting,
    quoted,
    textMatters: has("cloud-self-agent", "canonical-fork-snapshot"),
    result,
  };
  return result;
}

const MESSAGE_SCALARS: Array<keyof CanonicalMessage> = [
  "id",
  "sessionId",
  "senderIdentityId",
  "senderRole",
  "messageKind",
  "contentText",
  "parentMessageId",
  "delegatedExchangeId",
  "status",
  "sequenceNum",
  "createdAtMs",
  "updatedAtMs",
  "contentHash",
  "sourceTransport",
  "sourceEventId",
];

export function sameMessage(a: CanonicalMessage, b: CanonicalMessage): boolean {
  if (a === b) return true;
  for (const key of MESSAGE_SCALARS) if ((a[key] ?? null) !== (b[key] ?? null)) return false;
  return jsonEqual(a.content ?? null, b.content ?? null);
}

// Compared from the end: what changes in a session is mostly its newest part.
function sameList<T>(a: T[] | undefined, b: T[] | undefined, equal: (x: T, y: T) => boolean): boolean {
  const left = a ?? [];
  const right = b ?? [];
  if (left === right) return true;
  if (left.length !== right.length) return false;
  for (let index = left.length - 1; index >= 0; index -= 1) if (!equal(left[index], right[index])) return false;
  return true;
}

interface SessionMemo {
  session: CanonicalSession;
  messages: CanonicalMessage[];
  participants: CanonicalParticipant[];
  exchanges: CanonicalDelegatedExchange[];
  identities: Map<string, CanonicalIdentity>;
  profile: CanonicalState["profile"];
  localAgentLabel: string;
  result: SessionProjection;
  carry: Carry;
}

/** Projects sessions and keeps each session's result until its input changes structurally. */
export class TranscriptProjector {
  private readonly memos = new Map<string, SessionMemo>();

  constructor(private readonly options: ProjectionOptions = {}) {}

  project(state: CanonicalState, sessionId: string, nowMs?: number): SessionProjection | null {
    const index = indexState(state);
    const session = index.sessions.get(sessionId);
    if (!session) {
      this.memos.delete(sessionId);
      return null;
    }
    const messages = index.messagesBySession.get(sessionId) ?? [];
    const participants = index.participantsBySession.get(sessionId) ?? [];
    const exchanges = index.exchangesBySession.get(sessionId) ?? [];
    const memo = this.memos.get(sessionId);
    const options = { ...this.options, nowMs: nowMs ?? this.options.nowMs };
    if (
      memo &&
      jsonEqual(memo.session, session) &&
      jsonEqual(memo.profile ?? null, state.profile ?? null) &&
      sameList(memo.messages, messages, sameMessage) &&
      sameList(memo.participants, participants, jsonEqual) &&
      sameList(memo.exchanges, exchanges, jsonEqual) &&
      this.sameIdentities(memo.identities, index.identities)
    ) {
      memo.messages = messages;
      return memo.result;
    }
    const label = options.localAgentLabel ?? "";
    const namesKept =
      memo &&
      memo.localAgentLabel === label &&
      jsonEqual(memo.profile ?? null, state.profile ?? null) &&
      this.sameIdentities(memo.identities, index.identities);
    const carry: Carry = namesKept
      ? memo.carry
      : { epoch: (epochs += 1), rowCache: new Map(), order: memo?.carry.order };
    const result = projectWithCache(state, session, options, carry);
    this.memos.set(sessionId, {
      session,
      messages,
      participants,
      exchanges,
      identities: index.identities,
      profile: state.profile,
      localAgentLabel: label,
      result,
      carry,
    });
    return result;
  }

  private sameIdentities(a: Map<string, CanonicalIdentity>, b: Map<string, CanonicalIdentity>): boolean {
    if (a === b) return true;
    if (a.size !== b.size) return false;
    for (const [id, identity] of a) {
      const other = b.get(id);
      if (!other || (other !== identity && !jsonEqual(identity, other))) return false;
    }
    return true;
  }
}
