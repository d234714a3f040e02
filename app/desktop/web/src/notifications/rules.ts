// Which new messages raise an alert, and what the alert says.
import { visibleText } from "../shared/visibleText";

export interface NotifiableMessage {
  id?: string | null;
  role?: string | null;
  own?: boolean | null;
  forkSnapshot?: boolean | null;
  senderName?: string | null;
  text?: string | null;
  attachments?: Array<{ kind?: string | null; mimeType?: string | null }> | null;
  threadRootId?: string | null;
}

export interface NotifiableConversation {
  id: string;
  canonicalSessionId?: string | null;
  name?: string | null;
  unread: number;
  messages: NotifiableMessage[];
}

export interface ConversationMark {
  lastMessageId: string | null;
  unread: number;
}

export type NotificationSnapshot = Map<string, ConversationMark>;

export interface NotificationCandidate {
  eventId: string;
  conversationKey: string;
  messageId: string;
  title: string;
  preview: string;
  threadRootId: string | null;
}

const NOT_NOTIFIABLE_ROLES = new Set(["system", "action", "edit"]);

export function conversationKey(conversation: NotifiableConversation): string {
  return conversation.canonicalSessionId || conversation.id;
}

function isOwn(message: NotifiableMessage): boolean {
  return typeof message.own === "boolean" ? message.own : message.role === "user";
}

export function lastNotifiableMessage(messages: NotifiableMessage[]): NotifiableMessage | null {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (!m.id || m.forkSnapshot || isOwn(m) || NOT_NOTIFIABLE_ROLES.has(m.role ?? "")) continue;
    return m;
  }
  return null;
}

export function notificationSnapshot(conversations: NotifiableConversation[]): NotificationSnapshot {
  const snapshot: NotificationSnapshot = new Map();
  for (const conversation of conversations) {
    snapshot.set(conversationKey(conversation), {
      lastMessageId: lastNotifiableMessage(conversation.messages)?.id ?? null,
      unread: conversation.unread,
    });
  }
  return snapshot;
}

const SHORTCODE = /:blob:[A-Za-z0-9_+-]+:/g;
const PREVIEW_LIMIT = 140;

export function messagePreview(message: NotifiableMessage): string {
  const text = (message.text ?? "").replace(SHORTCODE, "Emoji").replace(/\s+/g, " ").trim();
  if (text) return text.length > PREVIEW_LIMIT ? `${text.slice(0, PREVIEW_LIMIT)}…` : text;
  const attachments = message.attachments ?? [];
  if (attachments.length === 1) {
    const a = attachments[0];
    const image = a.kind === "image" || (a.mimeType ?? "").startsWith("image/");
    return image ? "Sent a photo" : "Sent a file";
  }
  if (attachments.length > 1) return `Sent ${attachments.length} files`;
  return "New message";
}

// Conversations with unread messages whose last notifiable message is new,
// or whose unread count grew since the previous snapshot.
export function notificationCandidates(
  previous: NotificationSnapshot,
  conversations: NotifiableConversation[],
): NotificationCandidate[] {
  const out: NotificationCandidate[] = [];
  for (const conversation of conversations) {
    if (conversation.unread <= 0) continue;
    const key = conversationKey(conversation);
    const last = lastNotifiableMessage(conversation.messages);
    if (!last?.id) continue;
    const before = previous.get(key);
    const changed = !before || before.lastMessageId !== last.id || conversation.unread > before.unread;
    if (!changed) continue;
    out.push({
      eventId: last.id,
      conversationKey: key,
      messageId: last.id,
      title: visibleText(last.senderName ?? "") || visibleText(conversation.name ?? "") || "Tamsu",
      preview: messagePreview(last),
      threadRootId: last.threadRootId ?? null,
    });
  }
  return out;
}

export interface LookingAt {
  focused: boolean;
  page: string;
  activeConversationKey: string | null;
  // Distance of the transcript (or the open thread of that root) from its end.
  distanceFromEnd(threadRootId: string | null): number | null;
}

export const AT_END_PX = 140;

export function userIsLookingAt(candidate: NotificationCandidate, view: LookingAt): boolean {
  if (!view.focused || view.page !== "chats" || view.activeConversationKey !== candidate.conversationKey) return false;
  const distance = view.distanceFromEnd(candidate.threadRootId);
  return distance !== null && distance <= AT_END_PX;
}

export function alertText(candidate: NotificationCandidate, previews: boolean): { title: string; body: string } {
  return previews ? { title: candidate.title, body: candidate.preview } : { title: "Tamsu", body: "New message" };
}

const PRESENTED_KEY = "tamsu.presented-message-notification-ids.v1";
const PRESENTED_KEPT = 200;

export function readPresentedIds(): string[] {
  try {
    const value = JSON.parse(sessionStorage.getItem(PRESENTED_KEY) ?? "[]");
    return Array.isArray(value) ? value.filter((id): id is string => typeof id === "string") : [];
  } catch {
    return [];
  }
}

export function rememberPresentedIds(ids: string[]) {
  const all = [...readPresentedIds().filter((id) => !ids.includes(id)), ...ids];
  try {
    sessionStorage.setItem(PRESENTED_KEY, JSON.stringify(all.slice(-PRESENTED_KEPT)));
  } catch {
    // A full session storage only means an alert may repeat after a reload.
  }
}

export function backgroundSessionTitle(status: string): string {
  if (status === "succeeded" || status === "completed") return "Tamsu: Background session finished";
  if (status === "cancelled") return "Tamsu: Background session stopped";
  return "Tamsu: Background session needs attention";
}
