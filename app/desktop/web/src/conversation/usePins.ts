// The pins controller of the shown conversation: cloud-capable sessions (a
// group, a cloud conversation key, a conversation a cloud source owns) keep
// their pins in the account's cloud chat store, others one pin in memory.
import { useEffect, useMemo } from "react";
import { useWindowState } from "../window/windowState";
import { cloudSessionStore } from "../cloud/sessionStore";
import { readConversationKey } from "../chats/keys";
import { peopleClient } from "../people/peopleStores";
import { directSessionId } from "../sync/wire";
import type { ChatConversation } from "../chats/conversation";
import { PinsController, type PinCloud } from "../chats/pins";

/** The session the cloud keeps the pins of, or null when the conversation is a local one. */
export function cloudPinSession(
  conversation: Pick<ChatConversation, "id" | "type" | "canonicalSessionId">,
  accountId: string | null,
  owned: boolean,
): string | null {
  const key = readConversationKey(conversation.id);
  if (key) return key.sessionId ?? (accountId ? directSessionId(accountId, key.peerAccountId) : null);
  if (conversation.type === "group" || owned) return conversation.canonicalSessionId ?? conversation.id;
  return null;
}

function cloudPort(accountId: string): PinCloud {
  const client = peopleClient();
  return {
    accountId: () => accountId,
    token: async () => {
      const stored = await cloudSessionStore.load().catch(() => null);
      return stored && stored.accountId === accountId ? stored.token : null;
    },
    load: (token, sessionId) => client.sessionPin(token, sessionId),
    history: (token, sessionId) => client.pinHistory(token, sessionId),
    update: (token, sessionId, messageId, scope) => client.setSessionPin(token, sessionId, messageId, scope),
  };
}

export function usePins(
  conversation: ChatConversation | null,
  accountId: string | null,
  changes?: (listener: (sessionId: string) => void) => () => void,
): PinsController | null {
  const id = conversation?.id ?? null;
  const { sources } = useWindowState();
  const cloudSession = conversation
    ? cloudPinSession(conversation, accountId, Boolean(sources.owning(conversation.id)))
    : null;
  const controller = useMemo(() => {
    if (!id || id.startsWith("draft:")) return null;
    return cloudSession && accountId
      ? new PinsController(cloudSession, cloudPort(accountId))
      : new PinsController(id, null);
  }, [id, cloudSession, accountId]);
  useEffect(() => {
    void controller?.load();
    // A pin changed on another device or by another member: read it again.
    if (!controller?.cloudCapable || !changes) return;
    return changes((sessionId) => {
      if (sessionId === controller.sessionId) void controller.load();
    });
  }, [controller, changes]);
  return controller;
}
