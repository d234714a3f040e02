// The discussion attention of the signed-in account, polled while the
// workspace shows it, and the conversations with their thread counts.
import { useMemo } from "react";
import { cloudSessionStore } from "../cloud/sessionStore";
import { peopleClient } from "../people/peopleStores";
import type { ChatConversation } from "../chats/conversation";
import { AttentionPoller, type AttentionMap } from "../support/attention";
import { useStore } from "../shared/store";
import { useWindowState } from "../window/windowState";

export function useAttentionMap(accountId: string | null): AttentionMap | null {
  const { discussionRead } = useWindowState().notices;
  const poller = useMemo(
    () =>
      accountId
        ? new AttentionPoller({
            accountId,
            session: () => cloudSessionStore.load().catch(() => null),
            fetchAll: (token, memo) => peopleClient().attention(token, memo),
            discussionRead: discussionRead.subscribe,
          })
        : null,
    [accountId, discussionRead],
  );
  // Polls while the view follows it; only the asked account's map is ever handed out.
  return useStore(poller, () => (poller && accountId ? poller.mapFor(accountId) : null));
}

/** A conversation whose discussions have unread replies takes its unread count from the cloud's entry. */
export function withThreadAttention<C extends ChatConversation>(
  conversations: readonly C[],
  map: AttentionMap | null,
): C[] {
  if (!map || map.size === 0) return conversations as C[];
  let changed = false;
  const out = conversations.map((conversation) => {
    const entry =
      map.get(conversation.id) ??
      (conversation.canonicalSessionId ? map.get(conversation.canonicalSessionId) : undefined);
    if (!entry) return conversation;
    changed = true;
    return {
      ...conversation,
      threadAttention: entry,
      ...(entry.thread_unread_count > 0 ? { unread: entry.unread_count } : {}),
    };
  });
  return changed ? out : (conversations as C[]);
}
