// The direct cloud chats the workspace lists: one person chat per contact,
// one agent chat per system contact, and one agent chat per session of the
// account's own agent.
import { decodeAgentCancel, decodeDirectEnvelope } from "../envelopes/direct";
import { decodeAgentResponse } from "../envelopes/agentResponse";
import { GROUP_PREFIX } from "../envelopes/codec";
import { directSessionId, type LocalMessage } from "../sync/wire";
import { buildConversation, type CloudConversation, type LocalTurn, type ReadCursor } from "./conversation";
import { conversationKey, readConversationKey, systemAgentSessionId } from "../chats/keys";
import { agentLabel, type DirectContext, type UserNames } from "./requests";

export interface DirectContact {
  id: string;
  name?: string | null;
  sourceParticipantId?: string | null;
  systemContact?: boolean;
  sourceAgentId?: string | null;
  targetCloudAgentId?: string | null;
  targetCloudAgentName?: string | null;
  contactStatus?: string | null;
  // The contact's picture and avatar seed.
  profileImageUrl?: string | null;
  avatarSeed?: string | null;
}

export interface CloudAccountNames {
  accountId: string;
  displayName: string | null;
  primaryEmail: string | null;
  defaultAgentName: string | null;
}

export interface PeerStateInput {
  account: CloudAccountNames;
  contacts: DirectContact[];
  messagesByPeer: Record<string, LocalMessage[]>;
  readInboundMessageIdsByPeer?: Record<string, Set<string>>;
  readCursorsBySessionId?: Record<string, ReadCursor>;
  activeConversationId?: string | null;
  localAgentTurnsByRequestId?: Map<string, LocalTurn>;
  cloudSessionTitlesById?: Record<string, string>;
  hiddenCloudSessionIds?: Set<string>;
  suppressUnscopedSelfAgentConversation?: boolean;
  nowMs: number;
}

export const contactName = (c: DirectContact) => c.name?.trim() || c.sourceParticipantId || c.id.replace(/^cloud:/, "");
// A pixel-avatar reference is drawn from its seed, so it counts as no picture.
const picture = (url: string | null | undefined) => (url && !url.startsWith("tamsu-avatar://pixel") ? url : null);

export const contactPeer = (c: DirectContact) => c.sourceParticipantId || c.id.replace(/^cloud:/, "");
export const isSystemContact = (c: DirectContact) => !!c.systemContact && !!c.sourceAgentId;

export function contactAgentName(c: DirectContact): string {
  if (isSystemContact(c)) return c.targetCloudAgentName || contactName(c);
  if (c.targetCloudAgentId && c.targetCloudAgentId !== `cloud-agent:${contactPeer(c)}`)
    return c.targetCloudAgentName || "Tamsu";
  return agentLabel(contactName(c), c.targetCloudAgentName);
}

function targetOf(m: LocalMessage): string | null {
  return decodeDirectEnvelope(m.body)?.targetCloudAgentId ?? null;
}

// Messages of a system contact are those naming its agent, with their answers.
function splitBySystemAgent(
  list: LocalMessage[],
  agentIds: Set<string>,
): { system: Map<string, LocalMessage[]>; rest: LocalMessage[] } {
  // A contact without system agents keeps its list as it is.
  if (agentIds.size === 0) return { system: new Map(), rest: list };
  const requestAgent = new Map<string, string>();
  for (const m of list) {
    const t = targetOf(m);
    if (t && agentIds.has(t)) requestAgent.set(m.messageId, t);
  }
  const system = new Map<string, LocalMessage[]>();
  const rest: LocalMessage[] = [];
  for (const m of list) {
    const requestId = decodeAgentResponse(m.body)?.requestId ?? decodeAgentCancel(m.body)?.requestId ?? null;
    const agent = requestAgent.get(m.messageId) ?? (requestId ? requestAgent.get(requestId) : undefined);
    if (agent) system.set(agent, [...(system.get(agent) ?? []), m]);
    else rest.push(m);
  }
  return { system, rest };
}

export const userNamesOf = (account: CloudAccountNames): UserNames => ({
  accountId: account.accountId,
  displayName: account.displayName,
  emailLocalPart: account.primaryEmail?.split("@")[0] ?? null,
  agentName: account.defaultAgentName,
});

/** How the user's messages with contact `c` are read: whose agent each addresses, and the names used. */
export function contactContext(user: UserNames, c: DirectContact): DirectContext {
  const peer = contactPeer(c);
  return {
    user,
    peerAccountId: peer,
    contactName: contactName(c),
    contactAgentName: contactAgentName(c),
    ownConversation: peer === user.accountId,
    systemContact: isSystemContact(c),
    reader: c.name?.trim()
      ? { name: c.name.trim(), seed: c.avatarSeed || peer, picture: picture(c.profileImageUrl) }
      : null,
  };
}

export function deriveCloudPeerState(input: PeerStateInput) {
  const { account } = input;
  const me = account.accountId;
  const myName = account.displayName || account.primaryEmail || "Me";
  const ownAgentName = agentLabel(account.displayName || account.primaryEmail, account.defaultAgentName);
  const user = userNamesOf(account);
  const self: DirectContact = {
    id: `cloud:${me}`,
    name: myName,
    sourceParticipantId: me,
    sourceAgentId: `cloud-agent:${me}`,
    contactStatus: "self",
  };
  const seen = new Set<string>();
  const contacts: DirectContact[] = [];
  for (const c of [self, ...input.contacts]) {
    if (c.contactStatus === "group-member") continue;
    const key = isSystemContact(c) ? `system-agent:${c.sourceAgentId}` : `account:${contactPeer(c)}`;
    if (seen.has(key)) continue;
    seen.add(key);
    contacts.push(c);
  }
  const active = input.activeConversationId ?? null;
  const activeKey = active ? readConversationKey(active) : null;
  const conversations: CloudConversation[] = [];
  const turns = input.localAgentTurnsByRequestId ?? new Map<string, LocalTurn>();
  const hidden = input.hiddenCloudSessionIds ?? new Set<string>();
  const systemAgentsByPeer = new Map<string, Set<string>>();
  for (const c of contacts)
    if (isSystemContact(c))
      systemAgentsByPeer.set(
        contactPeer(c),
        new Set([...(systemAgentsByPeer.get(contactPeer(c)) ?? []), c.sourceAgentId!]),
      );
  for (const c of contacts) {
    const peer = contactPeer(c);
    const all = input.messagesByPeer[peer] ?? [];
    const { system, rest } = splitBySystemAgent(all, systemAgentsByPeer.get(peer) ?? new Set());
    const ctx = contactContext(user, c);
    const build = (
      key: string,
      kind: "person" | "agent",
      messages: LocalMessage[],
      sessionId: string | null,
      ownAgentChat: boolean,
    ) => {
      if (messages.length === 0 && key !== active) return;
      const cursorSession = sessionId ?? (kind === "person" ? directSessionId(me, peer) : null);
      conversations.push(
        buildConversation({
          key,
          kind,
          ctx,
          ownAgentChat,
          messages,
          ownAgentName,
          sessionTitle: sessionId ? (input.cloudSessionTitlesById?.[sessionId] ?? null) : null,
          sessionId,
          localTurnsByRequestId: turns,
          readInboundIds: input.readInboundMessageIdsByPeer?.[peer] ?? new Set(),
          readCursor: cursorSession ? (input.readCursorsBySessionId?.[cursorSession] ?? null) : null,
          nowMs: input.nowMs,
        }),
      );
    };
    if (isSystemContact(c)) {
      const sessionId = systemAgentSessionId(peer, c.sourceAgentId!);
      build(conversationKey(peer, "agent", sessionId), "agent", system.get(c.sourceAgentId!) ?? [], sessionId, false);
      continue;
    }
    if (peer !== me) {
      const direct = directSessionId(me, peer);
      const key = conversationKey(peer, "person");
      const ofChat = (m: LocalMessage) => !m.sessionId || m.sessionId === direct;
      // Most often every message is of the chat: its list is taken as it is.
      const mine = rest.every(ofChat) ? rest : rest.filter(ofChat);
      if (mine.length || activeKey?.peerAccountId === peer) build(key, "person", mine, null, false);
      continue;
    }
    const bySession = new Map<string, LocalMessage[]>();
    const unscoped: LocalMessage[] = [];
    for (const m of rest) {
      if (m.body.startsWith(GROUP_PREFIX) || m.sessionId.startsWith("session:direct-person:")) continue;
      if (m.sessionId) bySession.set(m.sessionId, [...(bySession.get(m.sessionId) ?? []), m]);
      else unscoped.push(m);
    }
    for (const [sessionId, messages] of bySession) {
      if (sessionId.startsWith("draft:") || hidden.has(sessionId)) continue;
      build(conversationKey(peer, "agent", sessionId), "agent", messages, sessionId, true);
    }
    if (bySession.size === 0 && !input.suppressUnscopedSelfAgentConversation)
      build(conversationKey(peer, "agent"), "agent", unscoped, null, true);
  }
  const ordered = conversations
    .map((c, i) => ({ c, i }))
    .sort((a, b) => b.c.updatedAtMs - a.c.updatedAtMs || a.i - b.i)
    .map((x) => x.c);
  return { activeHostId: "cloud" as const, conversations: ordered, localAgentRouting: null };
}
