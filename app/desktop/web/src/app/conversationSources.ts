// Conversations that features other than the desktop chat engine hand to the
// workspace's chat list (direct cloud chats, cloud groups), and how a message
// typed in one of them is sent.
import type { PreparedAttachment } from "../media/uploadPreparation";
import type { MessageAction, VoiceMessage } from "../envelopes/records";
import type { ChatConversation } from "../workspace/conversation";
import type { TranscriptRow } from "../transcript/types";

export interface SourceSendOptions {
  messageAction?: MessageAction | null;
}

export interface ConversationSource {
  // `activeId` is the conversation the workspace shows: a chat without messages is listed only then.
  conversations(activeId: string): readonly ChatConversation[];
  subscribe(listener: () => void): () => void;
  // Sends the composer's text; the source shows its own optimistic row and failure. `attachments`
  // are the composer's files already uploaded for the cloud (their records to put on the message);
  // `messageAction` is the quote or discussion the message answers.
  send(conversationId: string, text: string, attachmentPaths: string[], attachments?: readonly PreparedAttachment[], options?: SourceSendOptions): Promise<void>;
  // Sends a voice message whose recording is already uploaded (its `mediaId`); sources without it take none.
  sendVoice?(conversationId: string, voice: VoiceMessage, options?: SourceSendOptions): Promise<void>;
  // Whether the source owns this conversation id (ids it lists, or the key of one not yet listed).
  owns(conversationId: string): boolean;
  // Stops a request of the conversation that waits for an agent's answer; absent while the source cannot yet.
  cancelAgentRequest?(conversationId: string, requestId: string): Promise<void>;
  // How a failed message of this source is sent again: a group message or a cloud message.
  readonly retryRoute?: "group" | "cloud";
  // Sends a failed message (its transcript row) of the conversation again.
  retry?(conversationId: string, row: TranscriptRow): Promise<void>;
}

const sources = new Map<string, ConversationSource>();
const listeners = new Set<() => void>();
const unsubscribers = new Map<string, () => void>();

const changed = () => {
  for (const listener of [...listeners]) listener();
};

export function registerConversationSource(key: string, source: ConversationSource): () => void {
  unsubscribers.get(key)?.();
  sources.set(key, source);
  unsubscribers.set(key, source.subscribe(changed));
  changed();
  return () => {
    if (sources.get(key) !== source) return;
    unsubscribers.get(key)?.();
    unsubscribers.delete(key);
    sources.delete(key);
    changed();
  };
}

/** Told whenever a source comes, goes or changes its conversations. */
export function onConversationSourcesChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function sourceConversations(activeId: string): ChatConversation[] {
  const out: ChatConversation[] = [];
  for (const source of sources.values()) out.push(...source.conversations(activeId));
  return out;
}

export function sourceOwning(conversationId: string): ConversationSource | null {
  for (const source of sources.values()) if (source.owns(conversationId)) return source;
  return null;
}

/** Stops a request that waits for another party's agent, through the source owning its conversation. */
export async function stopAgentRequest(conversationId: string, requestId: string): Promise<void> {
  if (!requestId.trim()) throw new Error("Unable to stop request");
  const source = sourceOwning(conversationId);
  if (!source) throw new Error("This chat is unavailable. Try again from the chat list.");
  if (!source.cancelAgentRequest) throw new Error("Chat is still loading. Try again in a moment.");
  await source.cancelAgentRequest(conversationId, requestId);
}
