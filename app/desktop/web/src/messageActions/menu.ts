// Which actions a message's context menu offers, the forward records written
// to local chats, and the discussion panel's width limits.

export interface MenuMessage {
  id?: string;
  entryId?: string;
  turnId?: string;
  role: string;
  text?: string;
  answer?: string;
  detail?: string;
  turnFinished?: boolean;
  cloudMessageId?: string | null;
  cloudReactionId?: string | null;
  cloudMessageVersion?: unknown;
  senderIsViewer?: boolean;
  senderType?: "human" | "agent";
  deliveryState?: "sending" | "failed" | "sent";
  isVoice?: boolean;
  isSticker?: boolean;
  isCall?: boolean;
  hasImage?: boolean;
  pinned?: boolean;
}

export type MenuItem =
  "react" | "review" | "quote" | "discussion" | "edit" | "copy" | "forward" | "pin" | "unpin" | "select" | "delete";

export function isActionable(m: MenuMessage): boolean {
  if (!m.id && !m.entryId && !m.turnId) return false;
  if (m.role === "system" || m.role === "action" || m.role === "edit") return false;
  return !(m.turnId && m.turnFinished === false);
}

export function canEdit(m: MenuMessage): boolean {
  const v = m.cloudMessageVersion;
  return (
    Boolean(m.senderIsViewer && m.senderType === "human" && m.cloudMessageId) &&
    typeof v === "number" &&
    Number.isInteger(v) &&
    v >= 1 &&
    m.deliveryState !== "sending" &&
    m.deliveryState !== "failed" &&
    !m.isVoice &&
    !m.isSticker &&
    !m.isCall &&
    Boolean(m.text?.trim())
  );
}

export function menuItems(m: MenuMessage, options: { pinnable?: boolean } = {}): MenuItem[] {
  const actionable = isActionable(m);
  const out: MenuItem[] = [];
  if (actionable && m.cloudReactionId) out.push("react");
  if (m.hasImage) out.push("review");
  if (actionable) out.push("quote", "discussion");
  if (canEdit(m)) out.push("edit");
  if (m.text?.trim() || m.answer?.trim() || m.detail?.trim()) out.push("copy");
  if (actionable) {
    out.push("forward");
    if (options.pinnable) out.push(m.pinned ? "unpin" : "pin");
    out.push("select");
  }
  if (m.senderType === "human" && m.cloudMessageId) out.push("delete");
  return out;
}

export interface ForwardItem {
  sourceMessageId: string;
  text: string;
  kind: "voice" | "text";
  content: Record<string, unknown>;
}

export function localForwardRequests(
  destination: string,
  items: readonly ForwardItem[],
  now: number,
  senderIdentityId: string,
) {
  return items.map((item, i) => ({
    id: `msg:forward:${destination}:${item.sourceMessageId}:${now}:${i}`,
    sessionId: destination,
    senderIdentityId,
    senderRole: "user",
    messageKind: item.kind,
    contentText: item.text,
    content: item.content,
    createdAtMs: now + i,
    parentMessageId: null,
    status: "sent",
    sourceTransport: "desktop-forward",
    sourceEventId: `desktop-forward:${destination}:${item.sourceMessageId}:${now}:${i}`,
  }));
}

export const DISCUSSION_WIDTH = { initial: 384, min: 304, max: 640, step: 16 } as const;

export function clampDiscussionWidth(width: number): number {
  return Math.min(DISCUSSION_WIDTH.max, Math.max(DISCUSSION_WIDTH.min, Math.round(width)));
}

export function deleteForEveryoneLabel(sessionId: string, peerName: string, group = false): string {
  return group || sessionId.startsWith("session:group:") ? "Also delete for everyone" : `Also delete for ${peerName}`;
}

export function forwardTitle(count: number): string {
  return count === 1 ? "Forward message" : `Forward ${count} messages`;
}

export function missingAttachmentText(names: readonly string[]): string {
  const what = names.length === 1 ? `“${names[0]}”` : `${names.length} attachments`;
  return `Unable to forward ${what} because the original file could not be downloaded.`;
}

// "/ask <prompt>" in the main composer opens Ask Agent with the prompt.
export function askAgentPrompt(text: string): string | null {
  const m = /^\/ask(?:\s+([\s\S]*))?$/i.exec(text.trim());
  return m ? (m[1] ?? "").trim() : null;
}

export interface ReferenceMessage {
  sender: string;
  text: string;
  isViewer: boolean;
  role: string;
}

export function askAgentReference(
  session: { id: string; name: string; kindLabel: string; participants: readonly string[] },
  messages: readonly ReferenceMessage[],
) {
  const recent = messages.filter((m) => m.role !== "system" && m.role !== "action").slice(-6);
  const lines = [
    "Reference: Current chat",
    `Session: ${session.name}`,
    `Session id: ${session.id}`,
    `Type: ${session.kindLabel}`,
    `Participants: ${session.participants.slice(0, 8).join(", ")}`,
    "Recent messages:",
    ...recent.map((m) => `- ${m.isViewer ? "Me" : m.sender}: ${m.text.slice(0, 240)}`),
  ];
  return {
    id: `ask-agent-reference:${session.id}`,
    authorName: "Current chat reference",
    authorKind: "human",
    text: lines.join("\n"),
  };
}
