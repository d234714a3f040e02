// The thread shortcut beside the transcript: the conversation's unread
// discussion count, and a press that opens its next unread discussion.
import type { ChatConversation } from "../chats/conversation";
import { registerConversationHeaderPiece } from "../window/conversationPieces";
import { useWindowState } from "../window/windowState";

export const threadCountText = (n: number) => (n > 99 ? "99+" : String(n));

export function NextUnreadDiscussion({
  conversation,
  navigate,
}: {
  conversation: Pick<ChatConversation, "id" | "canonicalSessionId" | "threadAttention">;
  navigate?: (sessionId: string, messageId?: string | null) => unknown;
}) {
  const { discussions } = useWindowState();
  const entry = conversation.threadAttention;
  if (!entry || entry.thread_unread_count <= 0) return null;
  return (
    <button
      type="button"
      className="tamsu-next-discussion"
      aria-label="Jump to next unread discussion"
      title="Next unread discussion"
      onClick={() =>
        (navigate ?? discussions.request)(
          entry.session_id || conversation.canonicalSessionId || conversation.id,
          entry.next_message_id,
        )
      }
    >
      💬 <span className="tamsu-badge">{threadCountText(entry.thread_unread_count)}</span>
    </button>
  );
}

registerConversationHeaderPiece("next-unread-discussion", ({ conversation }) => (
  <NextUnreadDiscussion conversation={conversation} />
));
