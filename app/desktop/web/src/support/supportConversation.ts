// The support conversation: recognised by exact identities only (a
// substring of an id never makes a conversation the support chat), shown as
// a person chat named "Tamsu Support", several of them merged into one.
import type { ChatConversation } from "../chats/conversation";
import type { TranscriptRow } from "../transcript/types";

export const SUPPORT_ACCOUNT_ID = "acct_tamsu_support";
export const SUPPORT_AGENT_ID = "cloud_agent_tamsu_support";
export const SUPPORT_NAME = "Tamsu Support";
export const SUPPORT_SUBTITLE = "Ask questions or suggest improvements";
export const SUPPORT_AVATAR = "/tamsu-support-avatar.svg";
export const BUILT_IN_ACCOUNT_ID = "acct_tamsu_zorv";
export const BUILT_IN_AGENT_ID = "cloud_agent_tamsu_zorv";
export const BUILT_IN_LABEL = "Built-in agent";
export const BUILT_IN_AVATAR = "/tamsu-zorv-avatar.svg";

const SUPPORT_IDS = new Set([SUPPORT_ACCOUNT_ID, SUPPORT_AGENT_ID]);
const PREFIXES = ["agent:cloud-agent:", "cloud-agent:", "human:", "agent:", "cloud:", "system-agent:"];

/** An identity text with its kind prefix removed, so "human:acct_x" and "acct_x" compare equal. */
export function bareId(id: string): string {
  let out = id.trim();
  for (let changed = true; changed; ) {
    changed = false;
    for (const p of PREFIXES) {
      if (out.startsWith(p)) {
        out = out.slice(p.length);
        changed = true;
      }
    }
  }
  return out;
}

export const isSupportIdentity = (id: string | null | undefined) => !!id && SUPPORT_IDS.has(bareId(id));

export function isBuiltInIdentity(identity: {
  humanId?: string | null;
  sourceIdentityId?: string | null;
  agentId?: string | null;
}): boolean {
  return (
    (!!identity.humanId && bareId(identity.humanId) === BUILT_IN_ACCOUNT_ID) ||
    (!!identity.sourceIdentityId && bareId(identity.sourceIdentityId) === BUILT_IN_ACCOUNT_ID) ||
    (!!identity.agentId && bareId(identity.agentId) === BUILT_IN_AGENT_ID)
  );
}

function decoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** Whether a session or conversation id names the support peer as one whole part (never inside a group id). */
export function idNamesSupport(id: string | null | undefined): boolean {
  if (!id) return false;
  const text = decoded(id);
  if (/^(?:session:)?group[:-]/.test(text) || text.startsWith("cloud-group:")) return false;
  return text.split(/[:/]/).some((part) => SUPPORT_IDS.has(decoded(part)));
}

export interface CollaborationTarget {
  nodeId?: string | null;
  humanId?: string | null;
  agentId?: string | null;
}

export interface SupportFields {
  supportTicketEnabled?: boolean;
  collaborationTarget?: CollaborationTarget | null;
  identity?: {
    remoteHumanId?: string | null;
    remoteHumanNodeId?: string | null;
    remoteAgentId?: string | null;
    remoteAgentNodeId?: string | null;
  } | null;
  canonicalParticipants?: Array<{
    id: string;
    ownerId?: string | null;
    sourceId?: string | null;
    humanId?: string | null;
    agentId?: string | null;
  }>;
  transientDraft?: boolean;
  canonicalMessageCount?: number;
  avatarUrl?: string;
  participantAvatars?: Record<string, string>;
  offersCalls?: boolean;
}

export type SupportConversation = ChatConversation & SupportFields;

export function isSupportConversation(c: SupportConversation): boolean {
  if (c.supportTicketEnabled) return true;
  if (c.type === "group") return false;
  if (idNamesSupport(c.id) || idNamesSupport(c.canonicalSessionId)) return true;
  const t = c.collaborationTarget;
  if (t && [t.nodeId, t.humanId, t.agentId].some(isSupportIdentity)) return true;
  const i = c.identity;
  if (i && [i.remoteHumanId, i.remoteHumanNodeId, i.remoteAgentId, i.remoteAgentNodeId].some(isSupportIdentity))
    return true;
  return (c.canonicalParticipants ?? []).some((p) =>
    [p.id, p.ownerId, p.sourceId, p.humanId, p.agentId].some(isSupportIdentity),
  );
}

const CREDENTIAL_FAILURES = [
  /no (?:provider )?credentials? (?:are |is )?available/i,
  /no provider (?:is )?configured/i,
  /no usable provider credential/i,
  /no saved accounts or keys/i,
  /unknown model/i,
  /add an? (?:openai|anthropic) api key/i,
  /(?:lm studio|ollama).*(?:not reachable|unreachable)/i,
  /missing_provider_auth/,
  /provider[- ]auth snapshot/i,
];

function isCredentialFailure(row: TranscriptRow): boolean {
  const texts = [row.turn?.error, row.turn?.message, row.turn?.assistantText, row.detail, row.text].filter(
    (t): t is string => !!t,
  );
  return texts.some((t) => CREDENTIAL_FAILURES.some((re) => re.test(t)));
}

const isAgentRow = (row: TranscriptRow) => row.role === "owned-agent" || row.role === "external-agent";

/** An agent row of the support chat as a message of the support contact, or null when it is left out. */
export function supportRow(row: TranscriptRow, ownMessageIds: ReadonlySet<string>): TranscriptRow | null {
  if (!isAgentRow(row)) return row;
  if (isCredentialFailure(row)) return null;
  const text = row.turn?.assistantText || row.turn?.error || row.text || row.detail || "";
  const base: TranscriptRow = {
    ...row,
    role: "person",
    sender: SUPPORT_NAME,
    senderType: "human",
    isOwnMessage: false,
    showSenderMeta: false,
    replyToMessageId: undefined,
    sourceMessage: undefined,
    text,
  };
  delete base.turn;
  if (text.trim()) return base;
  const turn = row.turn;
  const replyTarget = turn?.replyToMessageId ?? row.replyToMessageId;
  if (turn && !turn.completed && !turn.error && replyTarget && ownMessageIds.has(replyTarget)) {
    return { ...base, messageKind: "typing" };
  }
  return null;
}

function presented(c: SupportConversation): SupportConversation {
  const own = new Set(
    c.messages
      .filter((m) => m.isOwnMessage)
      .flatMap((m) => [m.id, m.entryId, m.clientMessageId].filter((x): x is string => !!x)),
  );
  return {
    ...c,
    supportTicketEnabled: true,
    name: SUPPORT_NAME,
    subtitle: SUPPORT_SUBTITLE,
    type: "person",
    directness: "Person chat",
    participants: ["Me", SUPPORT_NAME],
    canonicalParticipants: [],
    avatarUrl: SUPPORT_AVATAR,
    participantAvatars: { [SUPPORT_NAME]: SUPPORT_AVATAR },
    offersCalls: false,
    messages: c.messages.map((m) => supportRow(m, own)).filter((m): m is TranscriptRow => m !== null),
  };
}

const messageCount = (c: SupportConversation) =>
  Math.max(c.messages.filter((m) => m.role !== "system").length, c.canonicalMessageCount ?? 0);

function targetRank(c: SupportConversation): number {
  const t = c.collaborationTarget;
  const ids = [t?.humanId, t?.nodeId].filter((x): x is string => !!x).map(bareId);
  if (ids.some((id) => id.startsWith("acct_") && id !== SUPPORT_ACCOUNT_ID)) return 2;
  if (ids.includes(SUPPORT_ACCOUNT_ID)) return 1;
  return 0;
}

function better(a: SupportConversation, b: SupportConversation): SupportConversation {
  const ca = messageCount(a);
  const cb = messageCount(b);
  if (ca !== cb) return ca > cb ? a : b;
  if (!!a.transientDraft !== !!b.transientDraft) return a.transientDraft ? b : a;
  return b.updatedAtMs > a.updatedAtMs ? b : a;
}

/** The workspace's list with every support conversation presented and all of them merged into the first one's place. */
export function presentSupportConversations<T extends SupportConversation>(list: readonly T[]): T[] {
  const support = list.filter(isSupportConversation);
  if (support.length === 0) return [...list];
  const kept = support.reduce((a, b) => better(a, b) as T);
  let target: SupportConversation = kept;
  for (const c of support) if (targetRank(c) > targetRank(target)) target = c;
  const merged = presented({
    ...kept,
    collaborationTarget: target.collaborationTarget ?? kept.collaborationTarget,
  }) as T;
  const out: T[] = [];
  for (const c of list) {
    if (c === kept) out.push(merged);
    else if (!support.includes(c)) out.push(c);
  }
  return out;
}
