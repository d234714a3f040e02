// The workspace's conversations as the call controller reads them, and the
// one controller of the signed-in workspace that its views share (the
// window's, in its `WindowState`).
import { isSupportConversation, type SupportConversation } from "../support/supportConversation";
import type { ChatConversation } from "../chats/conversation";
import type { CallController } from "./controller";
import type { CallConversation } from "./callTargets";
import { useWindowState } from "../window/windowState";
import { useStore } from "../shared/store";

const accountOfIdentity = (id: string | null | undefined) => {
  const raw = (id ?? "").startsWith("human:") ? (id ?? "").slice("human:".length) : (id ?? "");
  return raw.startsWith("acct_") ? raw : null;
};

/** The accounts named by a direct person session id ("session:direct-person:{a}:{b}"). */
function directPersonAccounts(sessionId: string | undefined): string[] {
  const m = /^session:direct-person:(acct_[^:]+):(acct_[^:]+)$/.exec(sessionId ?? "");
  return m ? [m[1], m[2]] : [];
}

export function callConversationOf(c: ChatConversation): CallConversation {
  const s = c as SupportConversation;
  const humans = (c.canonicalParticipants ?? []).filter((p) => p.kind === "human" || p.id.startsWith("human:"));
  const humanIds = [
    ...humans.map((p) => accountOfIdentity(p.humanId) ?? accountOfIdentity(p.id)).filter((id): id is string => !!id),
    ...directPersonAccounts(c.canonicalSessionId ?? c.id),
  ];
  const peer = c.type === "person" ? c.participants.find((p) => p !== "Me") : undefined;
  return {
    id: c.id,
    canonicalSessionId: c.canonicalSessionId ?? null,
    name: c.name,
    isTransientDraft: !!s.transientDraft || c.id.startsWith("draft:"),
    isFork: !!c.forkedFromSessionId || /^session:fork[:-]/.test(c.id),
    hasSupportTicket: isSupportConversation(s),
    participantSpaceId: c.participantSpaceId ?? null,
    humanIds,
    remoteHumanId: accountOfIdentity(s.identity?.remoteHumanId),
    collaborationHumanId: accountOfIdentity(s.collaborationTarget?.humanId),
    peerName: peer ?? humans.find((p) => p.name)?.name ?? null,
    peerAvatarUrl: s.avatarUrl ?? null,
  };
}

/** The workspace's controller, re-rendering on each of its changes. */
export function useCallController(): CallController | null {
  const controller = useStore(useWindowState().calls);
  useStore(controller);
  return controller;
}

/** A given controller, re-rendering on each of its changes. */
export function useCallState(controller: CallController): CallController {
  useStore(controller);
  return controller;
}
