// The call buttons other views place: the contact card's and the group
// management panel's, over the workspace's call controller.
import { useMemo } from "react";
import type { ChatConversation } from "../chats/conversation";
import { CallButtons } from "./CallViews";
import type { CallConversation } from "./callTargets";
import { callConversationOf, useCallController } from "./conversations";

const directSession = (a: string, b: string) => `session:direct-person:${[a, b].sort().join(":")}`;

/** The direct chat with a person: the workspace's conversation when it has one, else the session it would be. */
export function personCallConversation(
  viewerAccountId: string,
  peerAccountId: string,
  name: string | null,
  conversations: readonly ChatConversation[],
): CallConversation {
  const sessionId = directSession(viewerAccountId, peerAccountId);
  const known = conversations.find((c) => (c.canonicalSessionId || c.id) === sessionId);
  const base = known
    ? callConversationOf(known)
    : { id: sessionId, canonicalSessionId: sessionId, name, humanIds: [] as string[] };
  return {
    ...base,
    humanIds: [...new Set([...base.humanIds, viewerAccountId, peerAccountId])],
    remoteHumanId: peerAccountId,
    peerName: base.peerName ?? name,
  };
}

export function ContactCallButtons({
  viewerAccountId,
  peerAccountId,
  name,
  conversations,
}: {
  viewerAccountId: string;
  peerAccountId: string;
  name: string | null;
  conversations: readonly ChatConversation[];
}) {
  const controller = useCallController();
  const conversation = useMemo(
    () => personCallConversation(viewerAccountId, peerAccountId, name, conversations),
    [viewerAccountId, peerAccountId, name, conversations],
  );
  return controller ? <CallButtons controller={controller} conversation={conversation} place="contact" /> : null;
}

export function GroupCallButton({ conversation }: { conversation: ChatConversation | null | undefined }) {
  const controller = useCallController();
  const call = useMemo(() => (conversation ? callConversationOf(conversation) : null), [conversation]);
  return controller && call ? <CallButtons controller={controller} conversation={call} place="group" /> : null;
}
