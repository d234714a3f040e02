// What a window's workspace store is given (its ports) and what it shows (its snapshot).
import type { ConversationSources } from "../window/conversationSources";
import type { MessageAction } from "../envelopes/records";
import type { Mention } from "../envelopes/mentions";
import type { GroupSendInput } from "../groups/groupSend";
import type { PreparedAttachment } from "../envelopes/records";
import type { AgentRuntimeRoute } from "../routes/agentRoutes";
import type { DecodedEnvelope } from "../transcript/messageRead";
import type { RowAttachment, TranscriptRow, TurnView } from "../transcript/types";
import type { DesktopChatState } from "../chats/chatState";
import type { CloudChatPort } from "./cloudChatStore";
import type { ChatConversation } from "../chats/conversation";
import type { Destination } from "../window/layout";
import type { Store } from "../composer/preferences";
import type { Channel } from "../chats/sidebar";
import type { WatchTurn } from "../turns/watchers";

/** What a send answers: the quote or discussion action of the draft. */
export interface SendOptions {
  messageAction?: MessageAction | null;
  // Agents the composer's "@" menu named in the text.
  mentions?: Mention[];
  // A voice message for a local agent: transcribed here before the agent starts.
  transcribe?: (path: string) => Promise<{ transcript: string; locale: string }>;
  // Told when a conversation source takes the message (it shows it as its own row from here on).
  onTaken?: () => void;
  // Told when the message it took failed and nothing keeps it (no row with Retry, no queue): the composer has it back.
  onLost?: () => void;
}

export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export interface WorkspacePorts {
  invoke: Invoke;
  watchTurn: WatchTurn;
  inDesktopShell: boolean;
  humanIdentityId?: string | null;
  hasProviderAccess?: () => boolean;
  // Opens the provider authentication (a message for the own agent without any provider access).
  openAuthentication?: () => void;
  now?: () => number;
  uuid?: () => string;
  store?: Store | null;
  onError?: (message: string) => void;
  decodeEnvelope?: (text: string) => DecodedEnvelope | null;
  // The account's chat flags in the cloud; without it archive falls back to the desktop's own hiding.
  cloud?: CloudChatPort | null;
  // Sends a group control message (a renamed channel's "session-title-update") to the other members.
  sendGroupControl?: (input: GroupSendInput) => Promise<void>;
  // Uploads the composer's attachments for a send into a cloud conversation.
  prepareCloudAttachments?: (attachments: readonly RowAttachment[]) => Promise<PreparedAttachment[]>;
  // The window's other conversation sources (cloud chats, groups), listed after the desktop's; none without.
  sources?: ConversationSources;
}

/** The route side of chats, bound by the composer that keeps the routes. */
export interface DraftRoutes {
  /** The route a message of the session runs on: the session's own, else this desktop's default. */
  sessionRoute(sessionId: string): AgentRuntimeRoute | null;
  /** The chat draft made from this conversation starts on its route. */
  inherit(from: ChatConversation | null): void;
  /** The draft's model and level, as the composer shows them. */
  draftSelection(): { model: string; thinking: string } | null;
  /** Publishes the draft's route as the new session's, with the session's first title. */
  publishFirst(sessionId: string, title: string): Promise<void>;
}

export interface WorkspaceSnapshot {
  nav: Destination;
  activeConvId: string;
  chatState: DesktopChatState | null;
  conversations: ChatConversation[];
  shown: ChatConversation | null;
  liveTurns: ReadonlyMap<string, TurnView>;
  pending: ReadonlyMap<string, TranscriptRow[]>;
  error: string | null;
  loaded: boolean;
  loadFailed: boolean;
  channel: Channel;
  chatSearch: string;
  showArchived: boolean;
  totalUnread: number;
  starting: boolean;
  sendingSessionId: string | null;
  // Why the chat sync keeps failing, as the rail shows it; null while it works.
  syncProblem: string | null;
  // Rail keys of the pinned group spaces.
  pinnedGroups: ReadonlySet<string>;
  // The viewer's identity in the canonical store (its profile's), else the account's.
  viewerIdentityId: string;
  // The shown conversation's first page is still being read (it shows a loading row).
  transcriptLoading: boolean;
  // How the last turn of a session that was not shown ended, until it is opened.
  backgroundOutcomes: ReadonlyMap<string, BackgroundOutcome>;
}

export type BackgroundOutcome = "completed" | "failed" | "stopped";
