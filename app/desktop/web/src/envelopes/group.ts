// Group envelopes ("tamsu-cloud-group:"): the whole group protocol.
import { GROUP_PREFIX, isObj, str, trimmed, type Obj } from "./codec";
import {
  base64UrlFromBytes,
  base64UrlOfBytesPut,
  bytesPut,
  putBytes,
  putPlainJsonString,
  putText,
  readBase64Url,
  startBytes,
  textFromUtf8,
} from "../shared/base64url";
import {
  DEFAULT_AGENT_NAME,
  acceptedTargetAgent,
  avatarReference,
  defaultAgentId,
  groupIdentity,
  isAccountId,
  publicAccountNumber,
} from "./identity";
import { readMentions, type Mention } from "./mentions";
import {
  readAttachments,
  readMessageAction,
  readVoiceMessage,
  type EnvelopeAttachment,
  type MessageAction,
  type VoiceMessage,
} from "./records";
import { readRuntimeRoute, type RuntimeRoute } from "./direct";

export const GROUP_KINDS = [
  "group-invite",
  "group-message",
  "group-update",
  "group-title-update",
  "session-title-update",
] as const;
export type GroupKind = (typeof GROUP_KINDS)[number];

export interface GroupActor {
  accountId: string;
  tamsuId: string | null;
  displayName: string;
  avatarUrl: string | null;
  agentId: string;
  agentDisplayName: string;
  agentAvatarUrl: string | null;
  agentAvatarSeed: string;
  role: string;
}

export interface GroupParticipant {
  accountId: string;
  tamsuId: string | null;
  displayName: string;
  avatarUrl: string | null;
  role: string;
  joinedAt: string | number | null;
}

export interface SessionTitle {
  title: string;
  titleSource: "manual";
  titleRevision: number;
  titlePolicyVersion: number;
  updatedAtMs: number;
  updatedByAccountId: string;
}

export interface MemberEvent {
  eventId: string;
  accountId: string;
  displayName?: string;
  createdAtMs: number;
}

export interface GroupMessagePayload {
  id: string;
  senderAccountId: string;
  text: string;
  createdAtMs: number;
  senderKind: "agent" | "human";
  senderAgentId: string | null;
  senderDisplayName: string | null;
  deliveryState: string | null;
  replyToMessageId: string | null;
  requestId: string | null;
  attachments: EnvelopeAttachment[];
  mentions: Mention[];
  messageAction: MessageAction | null;
  targetCloudAgentId: string | null;
  targetCloudAgentName: string | null;
  targetCloudAgentOwnerAccountId: string | null;
  targetCloudAgentOwnerName: string | null;
  agentMentionDepth: number | null;
  forkSnapshot?: true;
  agentRuntimeRoute: RuntimeRoute | null;
  messageKind: string | null;
  voiceMessage: VoiceMessage | null;
  structuredContent: Obj | null;
}

export interface GroupEnvelope {
  kind: GroupKind;
  groupId: string;
  groupSpaceId: string | null;
  groupTitle: string | null;
  createdByAccountId: string;
  actor: GroupActor;
  participants: GroupParticipant[];
  sessionTitle: SessionTitle | null;
  sessionTitleSyncOnly: boolean;
  channelCreated: boolean;
  memberJoins: MemberEvent[];
  memberLeaves: MemberEvent[];
  message: GroupMessagePayload | null;
}

const PLACEHOLDER_TITLES = new Set(["new chat", "new session", "new fork", "untitled session", "session"]);

function readTitle(value: unknown): SessionTitle | null {
  if (!isObj(value)) return null;
  const title = trimmed(value.title);
  if (!title || PLACEHOLDER_TITLES.has(title.replace(/^#/, "").trim().toLowerCase())) return null;
  if (value.titleSource !== "manual") return null;
  const whole = (v: unknown) =>
    v === undefined ? 1 : typeof v === "number" && Number.isInteger(v) && v >= 1 ? v : null;
  const revision = whole(value.titleRevision);
  const policy = whole(value.titlePolicyVersion);
  const updatedAtMs = typeof value.updatedAtMs === "number" && value.updatedAtMs > 0 ? value.updatedAtMs : null;
  if (revision === null || policy === null || updatedAtMs === null || !isAccountId(value.updatedByAccountId))
    return null;
  return {
    title,
    titleSource: "manual",
    titleRevision: revision,
    titlePolicyVersion: policy,
    updatedAtMs,
    updatedByAccountId: value.updatedByAccountId,
  };
}

function readEvents(value: unknown, withName: boolean): MemberEvent[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const out: MemberEvent[] = [];
  for (const e of value) {
    if (!isObj(e)) continue;
    const eventId = str(e.eventId);
    if (!eventId || !/^[A-Za-z0-9_-]{1,80}$/.test(eventId) || seen.has(eventId)) continue;
    if (!isAccountId(e.accountId) || typeof e.createdAtMs !== "number" || !Number.isFinite(e.createdAtMs)) continue;
    seen.add(eventId);
    const event: MemberEvent = { eventId, accountId: e.accountId, createdAtMs: Math.trunc(e.createdAtMs) };
    if (withName) event.displayName = trimmed(e.displayName) ?? e.accountId;
    out.push(event);
  }
  return out;
}

function readActor(value: unknown): GroupActor | null {
  if (!isObj(value) || !isAccountId(value.accountId)) return null;
  const accountId = value.accountId;
  const agentId = trimmed(value.agentId) ?? defaultAgentId(accountId);
  return {
    accountId,
    tamsuId: publicAccountNumber(value.tamsuId),
    displayName: trimmed(value.displayName) ?? accountId ?? "Cloud user",
    avatarUrl: avatarReference(value.avatarUrl),
    agentId,
    agentDisplayName: trimmed(value.agentDisplayName) ?? DEFAULT_AGENT_NAME,
    agentAvatarUrl: avatarReference(value.agentAvatarUrl),
    agentAvatarSeed: trimmed(value.agentAvatarSeed) ?? agentId,
    role: trimmed(value.role) ?? "person",
  };
}

export function mergeParticipants(values: unknown): GroupParticipant[] {
  if (!Array.isArray(values)) return [];
  const byAccount = new Map<string, GroupParticipant>();
  const givenRole = new Set<string>();
  for (const v of values) {
    if (!isObj(v) || !isAccountId(v.accountId)) continue;
    const role = trimmed(v.role);
    const p: GroupParticipant = {
      accountId: v.accountId,
      tamsuId: publicAccountNumber(v.tamsuId),
      displayName: trimmed(v.displayName) ?? v.accountId,
      avatarUrl: avatarReference(v.avatarUrl),
      role: role ?? "person",
      joinedAt: typeof v.joinedAt === "string" || typeof v.joinedAt === "number" ? v.joinedAt : null,
    };
    const had = byAccount.get(p.accountId);
    if (!had) {
      byAccount.set(p.accountId, p);
      if (role) givenRole.add(p.accountId);
      continue;
    }
    had.tamsuId ??= p.tamsuId;
    had.avatarUrl ??= p.avatarUrl;
    had.joinedAt ??= p.joinedAt;
    if (had.displayName === had.accountId && p.displayName !== p.accountId) had.displayName = p.displayName;
    if (!givenRole.has(p.accountId) && role) {
      had.role = role;
      givenRole.add(p.accountId);
    }
  }
  return [...byAccount.values()];
}

// Every envelope of a group carries its whole member list, the same from one
// message to the next. Each distinct list is read once: the envelopes that
// carry it share the one frozen result.
interface KnownList {
  // The six fields of each record as read, or NOT_RECORD in the first slot.
  fields: unknown[];
  list: readonly GroupParticipant[];
  // The UTF-8 JSON of the list without pictures, as the encoder writes it.
  encoded?: Uint8Array;
}
const NOT_RECORD = Symbol("not a record");
const KNOWN_LISTS = 32;
// Same for every window: memos of decoded member lists, which are never changed.
const knownLists: KnownList[] = [];

function sameFields(fields: unknown[], values: unknown[]): boolean {
  if (fields.length !== values.length * 6) return false;
  for (let i = 0, f = 0; i < values.length; i += 1, f += 6) {
    const v = values[i];
    if (!isObj(v)) {
      if (fields[f] !== NOT_RECORD) return false;
      continue;
    }
    if (fields[f] !== v.accountId || fields[f + 1] !== v.tamsuId || fields[f + 2] !== v.displayName) return false;
    if (fields[f + 3] !== v.avatarUrl || fields[f + 4] !== v.role || fields[f + 5] !== v.joinedAt) return false;
  }
  return true;
}

function mostRecent<T>(list: T[], index: number, limit: number, item = list[index]): T {
  if (index > 0) list.splice(index, 1);
  if (index !== 0) list.unshift(item);
  if (list.length > limit) list.length = limit;
  return item;
}

function knownList(values: unknown[]): KnownList {
  for (let i = 0; i < knownLists.length; i += 1)
    if (sameFields(knownLists[i].fields, values)) return mostRecent(knownLists, i, KNOWN_LISTS);
  const fields: unknown[] = new Array(values.length * 6);
  for (let i = 0, f = 0; i < values.length; i += 1, f += 6) {
    const v = values[i];
    if (!isObj(v)) {
      fields.fill(undefined, f, f + 6);
      fields[f] = NOT_RECORD;
      continue;
    }
    fields[f] = v.accountId;
    fields[f + 1] = v.tamsuId;
    fields[f + 2] = v.displayName;
    fields[f + 3] = v.avatarUrl;
    fields[f + 4] = v.role;
    fields[f + 5] = v.joinedAt;
  }
  const list = Object.freeze(mergeParticipants(values).map((p) => Object.freeze(p)));
  return mostRecent(knownLists, -1, KNOWN_LISTS, { fields, list });
}

const NO_PARTICIPANTS: readonly GroupParticipant[] = Object.freeze([]);

// The same lists as the bytes of their JSON, for envelopes read from text:
// a list met before is neither scanned nor parsed again.
interface KnownBytes {
  bytes: Uint8Array;
  known: KnownList;
  // The Base64 of the bytes from the first whole group of three on, one for
  // each place in a group the list may start at: the text is compared with
  // it in one native comparison instead of byte by byte.
  groups: (string | undefined)[];
}
// Same for every window: memos of the known lists' bytes.
const knownTexts: KnownBytes[] = [];

// The known list whose bytes stand at `start` of the JSON decoded from the
// Base64 of `text` after `from`, or null. Whole groups of three bytes are
// four characters of the text each way, so the bytes in whole groups are
// equal exactly when their characters are; the at most two bytes before the
// first whole group and after the last are compared as bytes.
function knownAt(text: string, from: number, bytes: Uint8Array, start: number): KnownBytes | null {
  const room = bytes.length - start;
  const lead = (3 - (start % 3)) % 3;
  const at = from + ((start + lead) / 3) * 4;
  for (let i = 0; i < knownTexts.length; i += 1) {
    const entry = knownTexts[i];
    const candidate = entry.bytes;
    const length = candidate.length;
    if (length > room || length < lead) continue;
    const end = lead + (length - lead - ((length - lead) % 3));
    let k = 0;
    while (k < lead && candidate[k] === bytes[start + k]) k += 1;
    if (k < lead) continue;
    for (k = end; k < length && candidate[k] === bytes[start + k]; ) k += 1;
    if (k < length) continue;
    const groups = (entry.groups[lead] ??= base64UrlFromBytes(candidate.subarray(lead, end)));
    if (text.substring(at, at + groups.length) === groups) return mostRecent(knownTexts, i, KNOWN_LISTS);
  }
  return null;
}

// Where the value of the top-level "participants" key lies in the JSON bytes
// (an array): `rangeStart`/`rangeEnd`, and `rangeKnown` when it is a known
// list. False when there is no single such key to be sure of (also when any
// top-level key is escaped) or when the text is no JSON object.
// Same for every window: the scan's result, read at once by its caller: nothing runs between.
let rangeStart = 0;
let rangeEnd = 0;
let rangeKnown: KnownList | null = null;
const KEY = Uint8Array.from('"participants"', (c) => c.charCodeAt(0));
const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

function participantsRange(text: string, textFrom: number, bytes: Uint8Array): boolean {
  const n = bytes.length;
  let i = 0;
  while (i < n && isSpace(bytes[i])) i += 1;
  if (bytes[i] !== 0x7b) return false;
  let depth = 0;
  let start = -1;
  let end = -1;
  rangeKnown = null;
  for (; i < n; i += 1) {
    const c = bytes[i];
    if (c === 0x22) {
      const from = i;
      let escaped = false;
      for (i += 1; i < n; i += 1) {
        const d = bytes[i];
        if (d === 0x22) break;
        if (d === 0x5c) {
          escaped = true;
          i += 1;
        }
      }
      if (i >= n) return false;
      if (depth !== 1) continue;
      let j = i + 1;
      while (j < n && isSpace(bytes[j])) j += 1;
      if (bytes[j] !== 0x3a) continue;
      if (escaped) return false;
      if (i + 1 - from !== KEY.length) continue;
      let k = 0;
      while (k < KEY.length && bytes[from + k] === KEY[k]) k += 1;
      if (k !== KEY.length) continue;
      if (start >= 0) return false;
      j += 1;
      while (j < n && isSpace(bytes[j])) j += 1;
      if (bytes[j] !== 0x5b) return false;
      start = j;
      // A known list is one whole array: the scan goes on after it.
      const hit = knownAt(text, textFrom, bytes, start);
      if (hit) {
        rangeKnown = hit.known;
        end = start + hit.bytes.length;
        i = end - 1;
      } else {
        i = j - 1;
      }
    } else if (c === 0x7b || c === 0x5b) {
      depth += 1;
    } else if (c === 0x7d || c === 0x5d) {
      depth -= 1;
      if (depth === 1 && c === 0x5d && start >= 0 && end < 0) end = i + 1;
    }
  }
  if (start < 0 || end < 0) return false;
  rangeStart = start;
  rangeEnd = end;
  return true;
}

function readPayload(
  value: unknown,
  groupId: string,
  participants: readonly GroupParticipant[],
): GroupMessagePayload | null {
  if (!isObj(value)) return null;
  const id = str(value.id);
  const senderAccountId = str(value.senderAccountId);
  if (!id || !senderAccountId || typeof value.text !== "string") return null;
  const senderKind = value.senderKind === "agent" ? "agent" : "human";
  let mentions = readMentions(value.mentions);
  // Most messages mention nobody, and few everybody: the sender is looked up only for an "all" record.
  if (mentions.some((m) => m.targetKind === "all")) {
    const humanSender = senderKind === "human" && participants.some((p) => p.accountId === senderAccountId);
    const ownGroup = groupIdentity(groupId);
    mentions = mentions.filter((m) => m.targetKind !== "all" || (humanSender && m.targetIdentityId === ownGroup));
  }
  const owner = trimmed(value.targetCloudAgentOwnerAccountId);
  const target = acceptedTargetAgent(value.targetCloudAgentId, owner);
  const depth = value.agentMentionDepth;
  const payload: GroupMessagePayload = {
    id,
    senderAccountId,
    text: value.text,
    createdAtMs:
      typeof value.createdAtMs === "number" && Number.isFinite(value.createdAtMs)
        ? Math.trunc(value.createdAtMs)
        : Date.now(),
    senderKind,
    senderAgentId: trimmed(value.senderAgentId),
    senderDisplayName: trimmed(value.senderDisplayName),
    deliveryState: trimmed(value.deliveryState),
    replyToMessageId: trimmed(value.replyToMessageId),
    requestId: trimmed(value.requestId),
    attachments: readAttachments(value.attachments),
    mentions,
    messageAction: readMessageAction(value.messageAction),
    targetCloudAgentId: target,
    targetCloudAgentName: target ? trimmed(value.targetCloudAgentName) : null,
    targetCloudAgentOwnerAccountId: target ? owner : null,
    targetCloudAgentOwnerName: target ? trimmed(value.targetCloudAgentOwnerName) : null,
    agentMentionDepth: typeof depth === "number" && Number.isInteger(depth) && depth >= 0 ? depth : null,
    agentRuntimeRoute: readRuntimeRoute(value.agentRuntimeRoute),
    messageKind: str(value.messageKind),
    voiceMessage: readVoiceMessage(value.voiceMessage),
    structuredContent: isObj(value.structuredContent) ? value.structuredContent : null,
  };
  if (value.forkSnapshot === true) payload.forkSnapshot = true;
  return payload;
}

export function readGroupEnvelope(v: Obj): GroupEnvelope | null {
  return readEnvelope(v, null);
}

// The list the last read took its participants from.
// Same for every window: the read's state, used at once by its caller: nothing runs between.
let lastList: KnownList | null = null;

function readEnvelope(v: Obj, known: KnownList | null): GroupEnvelope | null {
  lastList = null;
  const kind = v.kind as GroupKind;
  if (!GROUP_KINDS.includes(kind)) return null;
  const groupId = trimmed(v.groupId);
  if (!groupId || groupId.startsWith("session:direct-")) return null;
  const createdByAccountId = trimmed(v.createdByAccountId);
  if (!createdByAccountId) return null;
  const actor = readActor(v.actor);
  if (!actor) return null;
  if (!known && Array.isArray(v.participants)) known = knownList(v.participants);
  const participants = known ? known.list : NO_PARTICIPANTS;
  if (participants.length === 0) return null;
  lastList = known;
  const message = kind === "group-message" ? readPayload(v.message, groupId, participants) : null;
  if (kind === "group-message" && !message) return null;
  return {
    kind,
    groupId,
    groupSpaceId: trimmed(v.groupSpaceId),
    groupTitle: trimmed(v.groupTitle),
    createdByAccountId,
    actor,
    participants: participants as GroupParticipant[],
    sessionTitle: kind === "group-title-update" ? null : readTitle(v.sessionTitle),
    sessionTitleSyncOnly: v.sessionTitleSyncOnly === true,
    channelCreated: v.channelCreated === true,
    memberJoins: kind === "group-invite" ? readEvents(v.memberJoins, true) : [],
    memberLeaves: kind === "group-update" ? readEvents(v.memberLeaves, false) : [],
    message,
  };
}

function parsedObject(json: string | null): Obj | null {
  if (json === null) return null;
  try {
    const value: unknown = JSON.parse(json);
    return isObj(value) ? value : null;
  } catch {
    return null;
  }
}

// The envelopes of the texts read lately, by text: a message's envelope is
// read when the message arrives and again by every group index built over
// it, and a text read before is not decoded again. The envelopes are shared
// by all who read the text and are not to be changed. The oldest give way
// beyond the limit, so that memory stays bounded.
export const DECODED_LIMIT = 20000;
// Same for every window: a memo of decoded texts, whose envelopes are never changed.
const decoded = new Map<string, GroupEnvelope | null>();

export function decodeGroupEnvelope(text: unknown): GroupEnvelope | null {
  if (typeof text !== "string" || !text.startsWith(GROUP_PREFIX)) return null;
  const known = decoded.get(text);
  if (known !== undefined) return known;
  const envelope = decodeText(text);
  if (decoded.size >= DECODED_LIMIT) decoded.delete(decoded.keys().next().value!);
  decoded.set(text, envelope);
  return envelope;
}

function decodeText(text: string): GroupEnvelope | null {
  let bytes = readBase64Url(text, GROUP_PREFIX.length);
  if (!bytes) return null;
  const ranged = participantsRange(text, GROUP_PREFIX.length, bytes);
  const known = ranged ? rangeKnown : null;
  if (known) {
    // The list is put back after the parse of the rest, in the place of a 0.
    bytes[rangeStart] = 0x30;
    bytes.copyWithin(rangeStart + 1, rangeEnd);
    const v = parsedObject(textFromUtf8(bytes.subarray(0, bytes.length - (rangeEnd - rangeStart) + 1)));
    if (!v) return null;
    if (v.participants === 0) return readEnvelope(v, known);
    bytes = readBase64Url(text, GROUP_PREFIX.length)!;
  }
  const v = parsedObject(textFromUtf8(bytes));
  if (!v) return null;
  const envelope = readEnvelope(v, null);
  if (ranged && !known && Array.isArray(v.participants)) {
    const list = lastList ?? knownList(v.participants);
    mostRecent(knownTexts, -1, KNOWN_LISTS, { bytes: bytes.slice(rangeStart, rangeEnd), known: list, groups: [] });
  }
  return envelope;
}

// The JSON of the envelope's records put as UTF-8 bytes straight away, the
// same text JSON.stringify gives, without that text made and read again:
// plain records are written field by field, their texts without anything to
// escape byte by byte; other texts, non-empty lists and other objects go
// through JSON.stringify. A value with its own toJSON (which is told its
// key) makes the whole envelope go the long way instead.
const LONG_WAY = Symbol("long way");

function putJsonValue(value: unknown) {
  if (value === null) return putText("null");
  switch (typeof value) {
    case "string":
      if (!putPlainJsonString(value)) putText(JSON.stringify(value));
      return;
    case "boolean":
      return putText(value ? "true" : "false");
    case "number":
      return putText(Number.isFinite(value) ? String(value) : "null");
    case "object": {
      if (typeof (value as { toJSON?: unknown }).toJSON === "function") throw LONG_WAY;
      if (Array.isArray(value)) return value.length === 0 ? putText("[]") : putText(JSON.stringify(value));
      const proto: unknown = Object.getPrototypeOf(value);
      if (proto !== Object.prototype && proto !== null) return putText(JSON.stringify(value));
      const keys = Object.keys(value);
      return putJsonRecord(value as Obj, 0, keys.length, keys);
    }
  }
  throw LONG_WAY;
}

// The keys `from` to `to` of a record, without its braces when `from` is
// past 0 or `to` short of its end: the parts around the member list.
function putJsonRecord(record: Obj, from: number, to: number, keys = Object.keys(record)) {
  if (from === 0) putText("{");
  let first = true;
  for (let i = from; i < to; i += 1) {
    const key = keys[i];
    const value = record[key];
    if (value === undefined || typeof value === "function" || typeof value === "symbol") continue;
    if (!first) putText(",");
    first = false;
    if (!putPlainJsonString(key)) putText(JSON.stringify(key));
    putText(":");
    putJsonValue(value);
  }
  if (to === keys.length) putText("}");
}

// Normalised as when read, and without any picture. The text is the JSON of
// the read envelope, its member list copied in from the list's own bytes.
export function encodeGroupEnvelope(envelope: GroupEnvelope): string {
  const read = readGroupEnvelope(envelope as unknown as Obj);
  const known = lastList;
  if (!read || !known) throw new Error("The group envelope is invalid.");
  // The actor was made by the read: cleared in place, not copied again.
  read.actor.avatarUrl = null;
  read.actor.agentAvatarUrl = null;
  if (!known.encoded) {
    startBytes();
    putText(JSON.stringify(known.list.map((p) => ({ ...p, avatarUrl: null }))));
    known.encoded = bytesPut();
  }
  // The read's keys in order, the member list in its place among them.
  const record = read as unknown as Obj;
  const keys = Object.keys(record);
  const list = keys.indexOf("participants");
  startBytes();
  try {
    putJsonRecord(record, 0, list, keys);
    putText(',"participants":');
    putBytes(known.encoded);
    putText(",");
    putJsonRecord(record, list + 1, keys.length, keys);
  } catch (e) {
    if (e !== LONG_WAY) throw e;
    const head = JSON.stringify({
      kind: read.kind,
      groupId: read.groupId,
      groupSpaceId: read.groupSpaceId,
      groupTitle: read.groupTitle,
      createdByAccountId: read.createdByAccountId,
      actor: read.actor,
    });
    const tail = JSON.stringify({
      sessionTitle: read.sessionTitle,
      sessionTitleSyncOnly: read.sessionTitleSyncOnly,
      channelCreated: read.channelCreated,
      memberJoins: read.memberJoins,
      memberLeaves: read.memberLeaves,
      message: read.message,
    });
    startBytes();
    putText(head, 0, head.length - 1);
    putText(',"participants":');
    putBytes(known.encoded);
    putText(",");
    putText(tail, 1);
  }
  return base64UrlOfBytesPut(GROUP_PREFIX);
}

/** The body of a group message edited to `text`: its envelope with the message's text replaced; null for any other body. */
export function editedGroupBody(body: string, text: string): string | null {
  const envelope = decodeGroupEnvelope(body);
  if (envelope?.kind !== "group-message" || !envelope.message) return null;
  // A decoded envelope is shared by all who read the same text: the edit is a copy.
  return encodeGroupEnvelope({ ...envelope, message: { ...envelope.message, text } });
}

export function groupEnvelopeForOutbox(
  envelope: Omit<GroupEnvelope, "message"> & { message?: GroupMessagePayload | null },
): string {
  if (envelope.kind === "group-message" && !envelope.message)
    throw new Error("Cloud group outbox envelope has no message payload.");
  return encodeGroupEnvelope({ ...envelope, message: envelope.message ?? null });
}
