// Conversations that features other than the desktop chat engine hand to the
// workspace's chat list (direct cloud chats, cloud groups), and how a message
// typed in one of them is sent. The window's sources are part of its
// `WindowState`.
import type { PreparedAttachment } from "../envelopes/records";
import type { Mention } from "../envelopes/mentions";
import type { MessageAction, VoiceMessage } from "../envelopes/records";
import type { ChatConversation } from "../chats/conversation";
import type { RowAttachment, TranscriptRow } from "../transcript/types";
import { Signal, type Readable } from "../shared/store";

export interface SourceSendOptions {
  messageAction?: MessageAction | null;
  // The mentions of the composer's "@" menu that the text still carries (agents chosen there).
  mentions?: Mention[];
  // The id of the message `hold` stored before its files went up: it is sent under that id.
  heldId?: string;
}

/** Why a message stored as sending while its files went up shows failed after a restart. */
export const CUT_OFF_TEXT = "The window closed before this message was sent.";

// Failures of sends whose message the conversation keeps: failed with Retry, or queued to go again.
// Same for every window: a mark on each failure's own error object, which goes wherever the error goes.
const keptFailures = new WeakSet<object>();

/**
 * A send's failure whose message its conversation keeps (failed with Retry, or queued to go again): nothing
 * is left to send from the composer, where the same text sent again would be a second message.
 */
export function keptInConversation(error: unknown): Error {
  const kept =
    error instanceof Error ? error : new Error(typeof error === "string" && error ? error : "Unable to send message.");
  keptFailures.add(kept);
  return kept;
}

export function isKeptInConversation(error: unknown): boolean {
  return typeof error === "object" && error !== null && keptFailures.has(error);
}

/** A message whose files go up before it can be sent. */
export interface HeldMessage {
  text: string;
  attachments: readonly RowAttachment[];
  messageAction?: MessageAction | null;
  mentions?: Mention[];
}

export interface ConversationSource {
  // `activeId` is the conversation the workspace shows: a chat without messages is listed only then.
  conversations(activeId: string): readonly ChatConversation[];
  subscribe(listener: () => void): () => void;
  // Sends the composer's text; the source shows its own optimistic row and failure. `attachments`
  // are the composer's files already uploaded for the cloud (their records to put on the message);
  // `messageAction` is the quote or discussion the message answers.
  send(
    conversationId: string,
    text: string,
    attachmentPaths: string[],
    attachments?: readonly PreparedAttachment[],
    options?: SourceSendOptions,
  ): Promise<void>;
  // Sends a voice message whose recording is already uploaded (its `mediaId`); sources without it take none.
  sendVoice?(conversationId: string, voice: VoiceMessage, options?: SourceSendOptions): Promise<void>;
  // Whether the source owns this conversation id (ids it lists, or the key of one not yet listed).
  owns(conversationId: string): boolean;
  // Stops a request of the conversation that waits for an agent's answer; absent while the source cannot yet.
  cancelAgentRequest?(conversationId: string, requestId: string): Promise<void>;
  // How a failed message of this source is sent again: a group message or a cloud message.
  readonly retryRoute?: "group" | "cloud";
  // Sends a failed message (its transcript row) of the conversation again; `uploaded` are its local files,
  // uploaded anew, when the cloud never had them.
  retry?(conversationId: string, row: TranscriptRow, uploaded?: readonly PreparedAttachment[]): Promise<void>;
  // Stores a message as sending before its files go up (its id), so that an upload that fails, or a window
  // closed meanwhile, leaves it failed with Retry instead of nothing; null when the source keeps none.
  hold?(conversationId: string, message: HeldMessage): Promise<string | null>;
  // The held message could not be sent: it stays, failed, with why.
  failHeld?(conversationId: string, id: string, reason: string): Promise<void>;
  // Makes rows of the next older messages of a conversation listed with `olderRows` (once read from the store, where
  // the source keeps only the newest); false when none are left.
  showOlder?(conversationId: string): boolean | Promise<boolean>;
}

/** The window's conversation sources, told whenever a source comes, goes or changes its conversations. */
export class ConversationSources implements Readable<number> {
  private readonly sources = new Map<string, ConversationSource>();
  private readonly unsubscribers = new Map<string, () => void>();
  private readonly changed = new Signal();

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = this.changed.getSnapshot;

  register(key: string, source: ConversationSource): () => void {
    this.unsubscribers.get(key)?.();
    this.sources.set(key, source);
    this.unsubscribers.set(
      key,
      source.subscribe(() => this.changed.notify()),
    );
    this.changed.notify();
    return () => {
      if (this.sources.get(key) !== source) return;
      this.unsubscribers.get(key)?.();
      this.unsubscribers.delete(key);
      this.sources.delete(key);
      this.changed.notify();
    };
  }

  conversations(activeId: string): ChatConversation[] {
    const out: ChatConversation[] = [];
    for (const source of this.sources.values()) out.push(...source.conversations(activeId));
    return out;
  }

  owning(conversationId: string): ConversationSource | null {
    for (const source of this.sources.values()) if (source.owns(conversationId)) return source;
    return null;
  }

  /** Stops a request that waits for another party's agent, through the source owning its conversation. */
  async stopAgentRequest(conversationId: string, requestId: string): Promise<void> {
    if (!requestId.trim()) throw new Error("Unable to stop request");
    const source = this.owning(conversationId);
    if (!source) throw new Error("This chat is unavailable. Try again from the chat list.");
    if (!source.cancelAgentRequest) throw new Error("Chat is still loading. Try again in a moment.");
    await source.cancelAgentRequest(conversationId, requestId);
  }
}
