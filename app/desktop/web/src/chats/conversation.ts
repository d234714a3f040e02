// Conversations as the rail and the page use them: kinds, labels, names, previews and unread counts.
import type { TranscriptRow, TurnView } from "../transcript/types";
import { isUuid } from "../transcript/wording";
import { isPlaceholderTurnId } from "../transcript/turns";

export type ConversationType = "owned-agent" | "external-agent" | "person" | "group";

export interface StatusIndicator {
  label: string;
  tone: "running" | "done" | "failed" | "stopped" | "unread";
}

/** One identity of a conversation's canonical participants, as the rail and the group actions read it. */
export interface ConversationParticipant {
  id: string;
  kind?: string;
  role?: string;
  name?: string;
  humanId?: string | null;
  agentId?: string | null;
  ownerId?: string | null;
  sourceId?: string | null;
  // A human participant's status from the contacts' presence ("online" or "offline"), and its text ("Last seen …").
  presence?: string;
  presenceDetail?: string;
  // An agent's owner, by name.
  ownerName?: string;
}

export interface ChatConversation {
  id: string;
  // The unsaved local chat that the user opened ("New session", "Chat with agent"), not the empty selection.
  openedDraft?: true;
  canonicalSessionId?: string;
  name: string;
  subtitle?: string;
  type: ConversationType;
  directness: string;
  participants: string[];
  messages: TranscriptRow[];
  // How many older messages the source holds beyond `messages`: it makes rows of them when the reader asks
  // (the source's `showOlder`), and a long chat costs only the rows of its newest messages meanwhile.
  olderRows?: number;
  unread: number;
  unreadMentions?: number;
  // Cloud chats: the received rows counted unread, under the session they belong to.
  collaborationUnreadByParentSessionId?: Record<string, number>;
  // The cloud's discussion counts of the conversation (snake_case, as sent).
  threadAttention?: {
    session_id: string;
    conversation_id: string;
    unread_count: number;
    thread_count: number;
    thread_unread_count: number;
    next_message_id: string | null;
  };
  markedUnread?: boolean;
  muted?: boolean;
  pinned?: boolean;
  archived?: boolean;
  statusIndicator?: StatusIndicator | null;
  previewLiveTurn?: TurnView | null;
  desktopRuntimeBacked?: boolean;
  desktopRuntimeTranscriptLoaded?: boolean;
  forkedFromSessionId?: string;
  forkedFromMessageId?: string;
  // Other ids of that message: the ones this device holds it under when the fork was made elsewhere.
  forkedFromMessageAliases?: string[];
  participantSpaceId?: string;
  canonicalParticipants?: ConversationParticipant[];
  // A direct cloud chat's peer, from the contacts' presence.
  peerPresence?: { status: string; detail: string };
  // Groups: the creator and the administrators (identity ids), and the session's own custom name.
  groupCreatorIdentityId?: string;
  groupAdminIdentityIds?: string[];
  customGroupName?: string;
  groupNameUpdatedAtMs?: number;
  // Groups: when the session's admin list was last replaced, and when the session was made.
  groupAdminUpdatedAtMs?: number;
  createdAtMs?: number;
  // The canonical session's metadata `source` (a bridged thread's "bridge-session-thread").
  sessionSource?: string;
  updatedAtMs: number;
  updatedAtLabel: string;
}

export const DRAFT_LOCAL_CHAT = "draft:local-chat";

/** The kind label of a conversation, from its id first, then its type, then a label it already has. */
export function directnessLabel(id: string, type?: ConversationType, existing?: string): string {
  if (id === DRAFT_LOCAL_CHAT || id.startsWith("draft:")) return "Draft";
  if (/^session:group[:-]/.test(id)) return "Group chat";
  if (/^session:project[:-]/.test(id) || id.startsWith("project:")) return "Project chat";
  if (/^session:fork[:-]/.test(id)) return "Forked chat";
  if (/^session:(?:self-agent:|direct-agent[:-])/.test(id) || isUuid(id)) return "Agent chat";
  if (/^session:(?:direct-person:|relationship[:-]|bridge:humans:)/.test(id)) return "Person chat";
  if (type === "group") return "Group chat";
  if (type === "owned-agent" || type === "external-agent") return "Agent chat";
  if (type === "person") return "Person chat";
  const label = (existing ?? "").replace(/\s+/g, " ").trim().toLowerCase();
  const known: Record<string, string> = {
    "agent chat": "Agent chat",
    "agent thread": "Agent chat",
    "person chat": "Person chat",
    "direct person chat": "Person chat",
    "direct human chat": "Person chat",
    "human chat": "Person chat",
    "direct chat": "Chat",
    group: "Group chat",
    "group chat": "Group chat",
    project: "Project chat",
    "project chat": "Project chat",
    fork: "Forked chat",
    "forked chat": "Forked chat",
    draft: "Draft",
    "draft session": "Draft",
  };
  const sessionId = /^session id:\s*(\S+)/.exec(label)?.[1];
  if (sessionId) return directnessLabel(sessionId, undefined, undefined);
  return known[label] ?? "Chat";
}

const PLACEHOLDER_NAMES = new Set([
  "",
  "tamsu",
  "my agent",
  "my agent session",
  "my tamsu",
  "my tamsu session",
  "new chat",
  "new session",
  "session",
  "untitled session",
]);

export function isPlaceholderName(name: string | null | undefined): boolean {
  return PLACEHOLDER_NAMES.has((name ?? "").trim().toLowerCase());
}

const GENERIC_SUBTITLES = new Set([
  "agent chat",
  "bridge",
  "chat",
  "cloud",
  "direct chat",
  "direct person chat",
  "person chat",
  "draft",
  "draft session",
  "external agent",
  "group",
  "group chat",
  "forked chat",
  "human",
  "local",
  "my agent",
  "owned",
  "person",
]);

export function visibleSubtitle(subtitle: string | null | undefined): string | null {
  const value = (subtitle ?? "").trim();
  const lower = value.toLowerCase();
  if (!value || GENERIC_SUBTITLES.has(lower) || lower.startsWith("session id:")) return null;
  return value;
}

function isIdLike(text: string): boolean {
  return /^(?:session:|bridge:|draft:)/.test(text) || isUuid(text);
}

/** A session title taken from a first message: 8 words, at most 60 characters. */
export function titleFromMessage(text: string, attachmentCount = 0): string {
  const words = text.trim().split(/\s+/).filter(Boolean).slice(0, 8).join(" ");
  if (!words)
    return attachmentCount === 1
      ? "File attachment"
      : attachmentCount > 1
        ? `${attachmentCount} attachments`
        : "New session";
  return words.length > 60 ? words.slice(0, 60).trimEnd() : words;
}

function firstSentence(text: string): string {
  const match = /^[\s\S]*?[.!?\u3002\uFF01\uFF1F](?=\s|$)/.exec(text.trim());
  const sentence = match ? match[0] : text.trim().split("\n")[0];
  return sentence.trim();
}

export function displayName(conversation: Pick<ChatConversation, "id" | "name" | "messages" | "participants">): string {
  const name = conversation.name?.trim() ?? "";
  if (name && !isIdLike(name)) return name;
  const firstUser = conversation.messages.find((row) => row.role === "user" && row.text.trim());
  if (/^(?:session:self-agent:|session:project:|session:fork:|draft:)/.test(conversation.id) && firstUser) {
    return titleFromMessage(firstUser.text);
  }
  if (firstUser) return firstSentence(firstUser.text);
  const others = conversation.participants.filter((participant) => !["me", "you"].includes(participant.toLowerCase()));
  if (others.length === 1 && others[0] !== "Tamsu") return others[0];
  return "New session";
}

/** The unread a conversation counts for: none when muted, at least one when marked unread. */
/** Whether a fork was made from this row, by the row's entry id or id against the fork's parent message ids. */
export function forkedAtRow(
  fork: Pick<ChatConversation, "forkedFromMessageId" | "forkedFromMessageAliases">,
  row: { entryId?: string; id?: string },
): boolean {
  const parents = [fork.forkedFromMessageId, ...(fork.forkedFromMessageAliases ?? [])];
  return [row.entryId, row.id].some((key) => !!key && parents.includes(key));
}

export function unreadOf(conversation: Pick<ChatConversation, "unread" | "muted" | "markedUnread">): number {
  if (conversation.muted) return 0;
  return Math.max(conversation.unread, conversation.markedUnread ? 1 : 0);
}

export function totalUnread(conversations: ChatConversation[]): number {
  return conversations
    .filter((conversation) => !conversation.archived)
    .reduce((sum, conversation) => sum + unreadOf(conversation), 0);
}

/** What a rail row says of its chat: a turn running while it is not open, how one ended unseen, else unread. */
export function rowStatusIndicator(
  conversation: Pick<ChatConversation, "unread" | "muted" | "markedUnread" | "statusIndicator">,
  liveTurn: TurnView | null | undefined,
  isOpen: boolean,
  backgroundChip?: "completed" | "failed" | "stopped" | null,
): StatusIndicator | null {
  if (liveTurn && !liveTurn.completed && !isPlaceholderTurnId(liveTurn.id) && !isOpen) {
    return { label: liveTurn.status === "cancelling" ? "Stopping" : "Running", tone: "running" };
  }
  if (!isOpen && conversation.statusIndicator?.tone === "running") return conversation.statusIndicator;
  if (backgroundChip === "completed") return { label: "Done", tone: "done" };
  if (backgroundChip === "failed") return { label: "Failed", tone: "failed" };
  if (backgroundChip === "stopped") return { label: "Stopped", tone: "stopped" };
  return unreadOf(conversation) > 0 ? { label: "Unread", tone: "unread" } : null;
}

function cut(text: string, limit: number): string {
  const collapsed = text.replace(/\s+/g, " ").trim();
  return collapsed.length > limit ? `${collapsed.slice(0, limit - 1)}…` : collapsed;
}

// A message's Markdown read as the words a person sees: marks, fences, table
// rules and link targets dropped, so a rail row never shows "**" or "|".
function markdownWords(text: string): string {
  return text
    .split("\n")
    .filter(
      (line) => !/^\s*(?:```|~~~)/.test(line) && !/^\s*\|?\s*:?-{3,}:?\s*(?:\|\s*:?-{3,}:?\s*)*\|?\s*$/.test(line),
    )
    .map((line) =>
      line
        .replace(/^\s{0,3}(?:#{1,6}\s+|>\s?|[-*+]\s+(?:\[[ xX]\]\s+)?|\d+[.)]\s+)/, "")
        .replace(/^\s*\||\|\s*$/g, "")
        .replace(/\s*\|\s*/g, " · "),
    )
    .join("\n")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/(\*\*|__|~~)(?=\S)([\s\S]*?\S)\1/g, "$2")
    .replace(/(^|[^\w*])[*_](?=\S)([^*_\n]*?\S)[*_](?![\w*])/g, "$1$2")
    .replace(/`([^`\n]*)`/g, "$1");
}

function attachmentLabel(row: TranscriptRow): string | null {
  const attachments = row.attachments ?? [];
  if (!attachments.length) return null;
  const videos = attachments.filter((item) => item.mimeType?.startsWith("video/"));
  if (videos.length === attachments.length) return videos.length === 1 ? "Video" : `${videos.length} videos`;
  const images = attachments.filter((item) => item.kind === "image");
  if (images.length === attachments.length) {
    if (images.length === 1 && images[0].subtype === "sticker") return "Sticker";
    if (images.length === 1 && images[0].mimeType === "image/gif") return "GIF";
    return images.length === 1 ? "Photo" : `${images.length} photos`;
  }
  return attachments.length === 1 ? attachments[0].name || "File" : `${attachments.length} attachments`;
}

/** The preview of a rail row: the newest row with something to say. */
export function sessionPreview(
  conversation: Pick<ChatConversation, "messages" | "subtitle" | "name">,
  fallback = false,
): string {
  for (let index = conversation.messages.length - 1; index >= 0; index -= 1) {
    const row = conversation.messages[index];
    if (row.role === "system" && row.messageKind !== "group-title-update" && row.messageKind !== "session-title-update")
      continue;
    if (row.messageKind === "voice") return "Voice message";
    const body = row.turn ? row.turn.assistantText : row.text;
    if (body.trim() && !/^(?:session:|bridge:|canonical:)/.test(body.trim()) && !isUuid(body))
      return cut(markdownWords(body), 96);
    const label = attachmentLabel(row);
    if (label) return label;
  }
  const subtitle = conversation.subtitle?.trim();
  if (subtitle && !isIdLike(subtitle)) return cut(subtitle, fallback ? 72 : 96);
  const name = conversation.name?.trim();
  return name && !isIdLike(name) ? cut(name, 72) : "";
}
