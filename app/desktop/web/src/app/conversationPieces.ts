// Pieces that features place in the conversation page's header (the support
// conversation's "Send report"), given the conversation shown.
import type { ComponentType } from "react";
import type { ChatConversation } from "../workspace/conversation";

export interface ConversationPieceProps {
  conversation: ChatConversation;
}

const header: Array<{ key: string; component: ComponentType<ConversationPieceProps> }> = [];

export function registerConversationHeaderPiece(key: string, component: ComponentType<ConversationPieceProps>) {
  const at = header.findIndex((piece) => piece.key === key);
  if (at >= 0) header.splice(at, 1);
  header.push({ key, component });
}

export function conversationHeaderPieces() {
  return header;
}
