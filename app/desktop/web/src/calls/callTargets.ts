// Whom a call reaches: the conversation as calls see it, the call target it makes for the account, the cloud's call
// requests with the media grant they answer, and the current call of a window.
import { tryParseCall, type CallRecord } from "./records";
import type { CallKind } from "../transcript/callEntries";

export interface CallApi {
  startCall(token: string, conversationId: string, kind: CallKind): Promise<unknown>;
  callStep(token: string, callId: string, step: "join" | "invite" | "decline" | "leave" | "end"): Promise<unknown>;
  activeCalls(token: string): Promise<unknown[]>;
}

export interface CallTarget {
  kind: "group" | "direct";
  sessionId: string;
  peerAccountId: string;
  memberAccountIds: string[];
  sharedTitle: string | null;
}

/** What the controller needs of a conversation. */
export interface CallConversation {
  id: string;
  canonicalSessionId?: string | null;
  name?: string | null;
  isTransientDraft?: boolean;
  isFork?: boolean;
  hasSupportTicket?: boolean;
  participantSpaceId?: string | null;
  humanIds: string[];
  remoteHumanId?: string | null;
  collaborationHumanId?: string | null;
  // The other participant as the surfaces name and picture them.
  peerName?: string | null;
  peerAvatarUrl?: string | null;
}

export const callSessionIdOf = (conversation: Pick<CallConversation, "id" | "canonicalSessionId">) =>
  conversation.canonicalSessionId || conversation.id;

export function callTargetFor(conversation: CallConversation, accountId: string | null): CallTarget | null {
  if (!accountId || conversation.isTransientDraft || conversation.isFork || conversation.hasSupportTicket) return null;
  const sessionId = callSessionIdOf(conversation);
  if (!sessionId) return null;
  const accounts = [...new Set(conversation.humanIds.filter((id) => id.startsWith("acct_")))];
  const others = accounts.filter((id) => id !== accountId);
  const group =
    sessionId.startsWith("session:group:") ||
    (conversation.participantSpaceId ?? "").startsWith("group:") ||
    accounts.length > 2;
  if (group)
    return others.length
      ? {
          kind: "group",
          sessionId,
          peerAccountId: others[0],
          memberAccountIds: others,
          sharedTitle: conversation.name ?? null,
        }
      : null;
  const peer = conversation.remoteHumanId || conversation.collaborationHumanId || others[0];
  if (!peer?.startsWith("acct_") || peer === accountId) return null;
  return { kind: "direct", sessionId, peerAccountId: peer, memberAccountIds: [peer], sharedTitle: null };
}

export interface CurrentCall {
  call: CallRecord;
  sessionId: string;
  direction: "outgoing" | "incoming" | "handoff";
}

export interface SessionCall {
  call: CallRecord;
  sessionId: string;
}

/** The cloud's answer to a start or join: the call and the media room's address and token. */
export function readGrant(value: unknown): { call: CallRecord; url: string; token: string } {
  if (!value || typeof value !== "object") throw new Error("Calling returned an empty response.");
  const v = value as { call?: unknown; media?: { url?: unknown; token?: unknown } };
  const call = tryParseCall(v.call);
  const url = typeof v.media?.url === "string" ? v.media.url : "";
  const token = typeof v.media?.token === "string" ? v.media.token : "";
  if (!call || !url || !token) throw new Error("Calling returned an invalid response.");
  return { call, url, token };
}
