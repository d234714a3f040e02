// Where a message goes: the one ordered rule the main composer, side chats, discussions and retries share.
import { isSlashCommandMessage, localCommand, type LocalCommand } from "./slashCommands";

export type ConversationRoute = "local-agent" | "group" | "cloud" | "support" | "collaboration";

export interface SendConversation {
  id: string;
  route: ConversationRoute;
  canonicalSessionId?: string;
  isSelfAgentSession?: boolean;
  isUnsavedDraft?: boolean;
  hasCloudRecipients?: boolean;
}

export interface RetryRequest {
  messageId?: string;
  attachmentsStillExist: boolean;
  route: "group" | "cloud" | "other";
}

export interface SendInput {
  inDesktopShell: boolean;
  text: string;
  attachmentCount: number;
  targetSessionId: string;
  shownConversationId: string;
  conversation: SendConversation | null;
  mentionScopeId: string;
  retry?: RetryRequest;
  isForward?: boolean;
  inDiscussion?: boolean;
  hasProviderAccess: boolean;
  sessionTurnRunning: boolean;
  sendInFlightSessionId: string | null;
  supportLoading?: boolean;
  mentionsCollaborationAgent?: boolean;
}

export type SendDecision =
  | { kind: "preview-only" }
  | { kind: "nothing" }
  | { kind: "fail"; message: string }
  | { kind: "retry-group" }
  | { kind: "retry-cloud" }
  | { kind: "no-provider"; openAuthentication: boolean }
  | { kind: "queue" }
  | { kind: "drop" }
  | { kind: "group" }
  | { kind: "cloud" }
  | { kind: "local-command"; command: LocalCommand }
  | { kind: "start-turn"; sideChat: boolean };

export const COMMANDS_BUSY = "Commands are unavailable while this session is running. Your draft is preserved.";
export const STILL_LOADING = "Chat is still loading. Try again in a moment.";
export const UNAVAILABLE = "This chat is unavailable. Try again from the chat list.";

export function decideSend(input: SendInput): SendDecision {
  const conversation = input.conversation;
  // 1
  if (!input.inDesktopShell) return { kind: "preview-only" };
  // 2: a side chat
  const sideChat = input.targetSessionId !== input.shownConversationId;
  if (sideChat) {
    if (!conversation) return { kind: "fail", message: "Unable to find that side chat." };
    if (conversation.route === "group" && conversation.hasCloudRecipients) return { kind: "group" };
    if (conversation.route === "cloud") return { kind: "cloud" };
    if (input.sessionTurnRunning) return { kind: "queue" };
    return { kind: "start-turn", sideChat: true };
  }
  // 3: retries
  if (input.retry) {
    if (!input.retry.attachmentsStillExist)
      return { kind: "fail", message: "The original image is no longer available on this device." };
    if (!input.retry.messageId) return { kind: "fail", message: "This message cannot be retried." };
    if (input.retry.route === "group") return { kind: "retry-group" };
    if (input.retry.route === "cloud") return { kind: "retry-cloud" };
    return { kind: "fail", message: "Retry is unavailable for this conversation." };
  }
  // 4
  if (!input.text.trim() && input.attachmentCount === 0) return { kind: "nothing" };
  if (!conversation || input.mentionScopeId !== conversation.id) return { kind: "fail", message: STILL_LOADING };
  const ownAgent = conversation.route === "local-agent";
  // 5
  if (ownAgent && !input.hasProviderAccess && !input.isForward) {
    if (input.inDiscussion) return { kind: "fail", message: "No provider configured yet." };
    const command = localCommand(input.text, input.attachmentCount);
    if (command) return { kind: "local-command", command };
    return { kind: "no-provider", openAuthentication: true };
  }
  if (ownAgent && input.sessionTurnRunning) {
    if (isSlashCommandMessage(input.text)) return { kind: "fail", message: COMMANDS_BUSY };
    return { kind: "queue" };
  }
  // 6 (a group session is always made before its first send: no conversation of the window is a group's
  // draft that exists only here, so none is created first)
  if (conversation.route === "group") return { kind: "group" };
  // 7
  if (conversation.route === "cloud") return { kind: "cloud" };
  // 8
  if (conversation.route === "support" && input.supportLoading) {
    return { kind: "fail", message: "Tamsu Support is still loading. Try again in a moment." };
  }
  if (conversation.route === "collaboration" || input.mentionsCollaborationAgent)
    return { kind: "fail", message: UNAVAILABLE };
  // 9
  const command = localCommand(input.text, input.attachmentCount);
  if (command) return { kind: "local-command", command };
  // 10
  if (input.sendInFlightSessionId) {
    return input.sendInFlightSessionId === input.targetSessionId ? { kind: "queue" } : { kind: "drop" };
  }
  // 11 is handled under 5 for the own agent; 12 and 13
  return { kind: "start-turn", sideChat: false };
}
