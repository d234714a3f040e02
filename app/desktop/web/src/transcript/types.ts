// Records the workspace shows: transcript rows, turns and their tool calls.
import type { CallEntry } from "./callEntries";

export interface ToolEntry {
  id: string;
  name: string;
  status: string;
  arguments: string;
  liveOutput?: string;
  resultText?: string;
  detail?: string;
  artifactPath?: string;
  toolLayer?: string;
  isError?: boolean;
}

export interface SourceMessage {
  messageId: string;
  senderLabel: string;
  text: string;
  mentions?: MentionRecord[];
  attachmentCount?: number;
  timeLabel?: string;
}

export interface PendingAgentRequest {
  conversationId: string;
  requestId: string;
}

export interface TurnView {
  id: string;
  sessionId: string;
  prompt: string;
  status: string;
  message: string;
  assistantText: string;
  thinkingText: string;
  tools: ToolEntry[];
  startedAtMs?: number | null;
  completedAtMs?: number | null;
  completed: boolean;
  succeeded: boolean;
  error?: string | null;
  replyToMessageId?: string | null;
  sourceMessage?: SourceMessage | null;
  localExecutionStarted?: boolean;
  pendingCollaborationAgentRequest?: PendingAgentRequest | null;
  transcriptEntryId?: string | null;
  transcriptRefreshRequired?: boolean;
}

export type RowRole = "user" | "person" | "owned-agent" | "external-agent" | "system" | "action" | "edit";

export interface MentionRecord {
  label: string;
  kind: "person" | "agent" | "all";
  identityId?: string;
  humanId?: string;
  start?: number;
  length?: number;
}

export interface RowAttachment {
  kind: "image" | "file";
  subtype?: "sticker" | null;
  name: string;
  formatLabel?: string;
  previewUrl?: string;
  mimeType?: string;
  localPath?: string;
  sizeBytes?: number;
  widthPixels?: number;
  heightPixels?: number;
  downloadUrl?: string;
  attachmentId?: string;
}

export interface PlanCardOption {
  id: string;
  label: string;
  votes: string[];
  startAt?: string | null;
}

export interface PlanCardParticipant {
  participantId: string;
  displayName: string;
  avatar?: string | null;
  rsvp: "yes" | "no" | "pending";
  organizer?: boolean;
}

export interface PlanCard {
  eventId: string;
  revision: number;
  title: string;
  state: "polling" | "awaiting_confirmation" | "confirmed" | "canceled";
  view?: "vote" | "event";
  startAt?: string | null;
  endAt?: string | null;
  options: PlanCardOption[];
  participants: PlanCardParticipant[];
  managerIds: string[];
}

export interface RowVoiceMessage {
  mediaId: string | null;
  localPath?: string | null;
  mimeType: string;
  durationMs: number;
  waveformSamples: number[];
  transcript: string;
  transcription: {
    status: "pending" | "ready" | "failed" | "unavailable";
    sourceVersion: string;
    engine: "apple-speech-v1" | "legacy";
    attempts: number;
    language?: string;
  } | null;
}

export interface TranscriptRow {
  id?: string;
  entryId?: string;
  // A canonical copy of an entry of a desktop session's transcript: that entry.
  desktopEntryId?: string;
  clientMessageId?: string;
  role: RowRole;
  sender: string;
  senderOwnerName?: string;
  senderIdentityId?: string;
  senderType?: "agent" | "human";
  isOwnMessage?: boolean;
  showSenderMeta?: boolean;
  text: string;
  detail?: string;
  time: string;
  timestampMs?: number;
  conversationSequence?: number;
  messageKind?: string;
  attachments?: RowAttachment[];
  voiceMessage?: RowVoiceMessage;
  mentions?: MentionRecord[];
  replyToMessageId?: string;
  replyAliasIds?: string[];
  messageAction?: unknown;
  sourceMessage?: SourceMessage;
  statusChips?: string[];
  planCard?: PlanCard;
  isForkSnapshot?: boolean;
  turn?: TurnView;
  // A message of a cloud conversation: its ids and version there, and its reactions.
  cloudMessageId?: string;
  cloudConversationId?: string;
  cloudMessageVersion?: number;
  reactions?: Array<{ value: string; accountIds: string[] }>;
  // Who has read an own message (groups): the count and the readers known by name.
  readReceiptSummary?: ReadReceiptSummary;
  // The message was edited after it was sent.
  edited?: boolean;
  // A call start or end record, shown as a centred notice.
  callEntry?: CallEntry;
  // An edit row: the file change one edit call of the own agent made.
  edit?: RowEdit;
}

export interface RowEdit {
  sessionId: string;
  toolCallId: string;
  path: string;
  // The edit tool's answer: its "Applied <n>/<m> edit(s) to <file>" line, the diff after it.
  diff: string;
}

export interface ReadReceiptSummary {
  count: number;
  participants: Array<{
    id: string;
    name: string;
    avatar?: string | null;
    avatarSeed?: string | null;
    readAt?: string | null;
  }>;
}
