// The canonical store's records as the back end sends them (camelCase JSON).

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface CanonicalProfile {
  id: string;
  displayName?: string | null;
  humanIdentityId?: string | null;
  activeAgentIdentityId?: string | null;
}

export interface CanonicalIdentity {
  id: string;
  kind: string;
  displayName: string;
  ownerIdentityId?: string | null;
  source?: string;
  humanId?: string | null;
  agentId?: string | null;
  avatarKey?: string;
  profileImageUrl?: string | null;
  metadata?: JsonObject | null;
}

export interface CanonicalSession {
  id: string;
  kind: string;
  title: string;
  status: string;
  createdByIdentityId: string;
  primaryIdentityId?: string | null;
  relationshipIdentityId?: string | null;
  projectId?: string | null;
  metadata?: JsonObject | null;
  createdAtMs: number;
  updatedAtMs: number;
  lastMessageAtMs?: number | null;
}

export interface CanonicalMessage {
  id: string;
  sessionId: string;
  senderIdentityId: string;
  senderRole: string;
  messageKind: string;
  contentText: string;
  content?: Json;
  parentMessageId?: string | null;
  delegatedExchangeId?: string | null;
  status: string;
  sequenceNum: number;
  createdAtMs: number;
  updatedAtMs?: number;
  contentHash?: string | null;
  sourceTransport?: string | null;
  sourceEventId?: string | null;
}

export interface CanonicalParticipant {
  sessionId: string;
  identityId: string;
  role: string;
  state: string;
  lastReadMessageId?: string | null;
  lastReadSequenceNum?: number | null;
  lastSeenAtMs?: number | null;
  metadata?: JsonObject | null;
}

export interface CanonicalDelegatedExchange {
  id: string;
  sessionId: string;
  initiatorIdentityId: string;
  targetIdentityId: string;
  triggerMessageId?: string | null;
  requestMessageId?: string | null;
  responseMessageId?: string | null;
  transport: string;
  sourceRequestId?: string | null;
  status: string;
  error?: string | null;
  createdAtMs: number;
  updatedAtMs?: number;
}

export interface CanonicalPresence {
  identityId: string;
  status: string;
  sessionId?: string | null;
}

export interface CanonicalState {
  profile?: CanonicalProfile | null;
  identities: CanonicalIdentity[];
  sessions: CanonicalSession[];
  participants: CanonicalParticipant[];
  messages: CanonicalMessage[];
  delegatedExchanges?: CanonicalDelegatedExchange[];
  presence?: CanonicalPresence[];
  contextSnapshots?: unknown[];
  // The catalogue's one summary per session, with its latest message.
  summaries?: Array<{
    sessionId: string;
    messageCount?: number;
    latestMessage?: CanonicalMessage | null;
    contextSnapshotCount?: number;
  }>;
}

export function asObject(value: unknown): JsonObject {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as JsonObject) : {};
}

export function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function num(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

/** Structural equality of JSON values. */
export function jsonEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== typeof b || a === null || b === null || typeof a !== "object") return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let index = 0; index < a.length; index += 1) if (!jsonEqual(a[index], b[index])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  // Own keys counted and walked without key arrays: a page of messages compares thousands of small objects.
  let count = 0;
  for (const key in left) {
    if (!hasOwn.call(left, key)) continue;
    count += 1;
    if (!jsonEqual(left[key], right[key])) return false;
  }
  for (const key in right) if (hasOwn.call(right, key)) count -= 1;
  return count === 0;
}

const hasOwn = Object.prototype.hasOwnProperty;

export const ownedAgentIdentityId = (cloudAgentId: string) => `agent:cloud-owned:${cloudAgentId}`;

/** The identity of one of the account's own cloud agents, owned by the local profile. */
export function ownedAgentIdentity(
  cloudAgentId: string,
  name: string | null,
  ownerIdentityId: string | null,
  accountId: string | null,
): JsonObject {
  return {
    id: ownedAgentIdentityId(cloudAgentId),
    kind: "agent",
    displayName: name || "Agent",
    ownerIdentityId,
    source: "cloud",
    sourceHostId: "cloud",
    agentId: cloudAgentId,
    metadata: { isOwned: true, accountId, agentId: cloudAgentId },
  };
}
