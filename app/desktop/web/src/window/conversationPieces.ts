// Pieces that features place in the conversation page: in its header (the
// support conversation's "Send report") and around its transcript (the
// support conversation's report proposals under the answers), given the
// conversation shown.
import { createContext, type ComponentType, type ReactNode } from "react";
import type { ChatConversation } from "../chats/conversation";

export interface ConversationPieceProps {
  conversation: ChatConversation;
}

// Same for every window: the pieces are code, registered as their modules load.
const header: Array<{ key: string; component: ComponentType<ConversationPieceProps> }> = [];

export function registerConversationHeaderPiece(key: string, component: ComponentType<ConversationPieceProps>) {
  const at = header.findIndex((piece) => piece.key === key);
  if (at >= 0) header.splice(at, 1);
  header.push({ key, component });
}

export function conversationHeaderPieces() {
  return header;
}

/** An answer's text as shown, and what goes under it. */
export interface AnswerDecoration {
  text: string;
  after?: ReactNode;
}

/** Given by a transcript wrapper: what an empty transcript shows in place of rows. */
export const EmptyTranscriptContext = createContext<ReactNode>(null);

/** Given by a transcript wrapper to the rows of answers (not the user's own messages). */
export type AnswerDecorator = (text: string) => AnswerDecoration;
export const AnswerDecoratorContext = createContext<AnswerDecorator | null>(null);

export interface TranscriptWrapperProps extends ConversationPieceProps {
  children: ReactNode;
}

// Same for every window: the wrappers are code, registered as their modules load.
const wrappers: Array<{ key: string; component: ComponentType<TranscriptWrapperProps> }> = [];

export function registerTranscriptWrapper(key: string, component: ComponentType<TranscriptWrapperProps>) {
  const at = wrappers.findIndex((piece) => piece.key === key);
  if (at >= 0) wrappers.splice(at, 1);
  wrappers.push({ key, component });
}

export function transcriptWrappers() {
  return wrappers;
}
