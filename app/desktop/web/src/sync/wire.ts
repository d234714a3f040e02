// The reliable chat's wire records and their local forms.

export const BUILTIN_AGENT_ACCOUNT = "acct_tamsu_zorv";

export interface WireMember {
  account_id: string;
  membership_state?: string;
  last_read_sequence?: number;
  last_delivered_sequence?: number;
  display_name?: string | null;
  avatar_url?: string | null;
  default_agent_id?: string | null;
  default_agent_display_name?: string | null;
}

export interface WireConversation {
  id: string;
  kind: "ai" | "direct" | "group";
  version?: number;
  legacy_session_id?: string | null;
  shared_title?: string | null;
  group_title?: string | null;
  group_space_id?: string | null;
  created_by_account_id?: string | null;
  updated_at?: string | null;
  latest_message_sequence?: number;
  members?: WireMember[];
  preferences?: { account_id?: string; personal_title?: string | null; version?: number } | null;
}

export interface WireBlock {
  type: string;
  text?: string;
  [key: string]: unknown;
}

export interface WireMessage {
  id: string;
  conversation_id: string;
  conversation_sequence?: number;
  sender_account_id: string;
  kind?: string;
  content?: {
    schema?: number;
    blocks?: WireBlock[];
    legacy_attachments?: unknown[];
    canonical_history?: { local_message_id?: string; original_created_at?: string };
  } | null;
  client_message_id?: string | null;
  version?: number;
  created_at?: string;
  edited_at?: string | null;
  deleted_at?: string | null;
  reactions?: Array<{ reaction: string; account_ids: string[] }>;
}

export interface WireEvent {
  stream_seq: number;
  event_id: string;
  protocol_version: number;
  type: string;
  critical?: boolean;
  conversation_id?: string | null;
  entity_id?: string | null;
  entity_version?: number | null;
  occurred_at?: string;
  payload?: Record<string, unknown> | null;
}

export interface LocalMessage {
  messageId: string;
  fromAccountId: string;
  toAccountId: string;
  body: string;
  createdAt: string;
  deliveredAt: string | null;
  readAt: string | null;
  readByAccountIds?: string[];
  direction: "outgoing" | "incoming";
  sessionId: string;
  attachments: unknown[];
  voiceMessage: unknown | null;
  planCard: unknown | null;
  conversationId: string;
  conversationSequence: number;
  clientMessageId: string | null;
  messageKind: string;
  canonicalHistoryLocalMessageId: string | null;
  version: number;
  editedAt: string | null;
  deletedAt: string | null;
  reactions: Array<{ value: string; accountIds: string[] }>;
}

export const sessionKey = (c: WireConversation) => c.legacy_session_id || c.id;

export function directSessionId(a: string, b: string): string {
  return `session:direct-person:${[a, b].sort().join(":")}`;
}

export function conversationKindFor(peer: string, account: string, sessionId: string): "ai" | "direct" | "group" {
  if (peer === account) return "ai";
  if (sessionId.startsWith("session:group:") || sessionId.startsWith("group:")) return "group";
  return "direct";
}

const active = (m: WireMember) => (m.membership_state ?? "active") === "active";

export function messageText(m: WireMessage): string {
  return (m.content?.blocks ?? [])
    .filter((b) => b.type === "text" && typeof b.text === "string")
    .map((b) => b.text as string)
    .join("");
}

export function toLocalMessage(m: WireMessage, c: WireConversation, viewer: string): LocalMessage {
  const members = (c.members ?? []).filter(active);
  const others = members.filter((x) => x.account_id !== viewer);
  const seq = m.conversation_sequence ?? 0;
  const outgoing = m.sender_account_id === viewer;
  const history = m.content?.canonical_history;
  const createdAt =
    history?.original_created_at && !Number.isNaN(Date.parse(history.original_created_at))
      ? history.original_created_at
      : (m.created_at ?? new Date(0).toISOString());
  let delivered: boolean;
  let read: boolean;
  if (outgoing) {
    delivered = others.length > 0 && others.every((x) => (x.last_delivered_sequence ?? 0) >= seq);
    read = others.some((x) => (x.last_read_sequence ?? 0) >= seq);
  } else {
    delivered = true;
    read = (members.find((x) => x.account_id === viewer)?.last_read_sequence ?? 0) >= seq;
  }
  const voice = (m.content?.blocks ?? []).find((b) => b.type === "voice") ?? null;
  const plan = (m.content?.blocks ?? []).find((b) => b.type === "plan_card") ?? null;
  const peer = others.find((x) => x.account_id !== BUILTIN_AGENT_ACCOUNT)?.account_id ?? viewer;
  const local: LocalMessage = {
    messageId: m.id,
    fromAccountId: m.sender_account_id,
    toAccountId: outgoing ? peer : viewer,
    body: messageText(m),
    createdAt,
    deliveredAt: delivered ? createdAt : null,
    readAt: read ? createdAt : null,
    direction: outgoing ? "outgoing" : "incoming",
    sessionId: sessionKey(c),
    attachments: Array.isArray(m.content?.legacy_attachments) ? m.content!.legacy_attachments! : [],
    voiceMessage: voice,
    planCard: plan,
    conversationId: c.id,
    conversationSequence: seq,
    clientMessageId: m.client_message_id ?? null,
    messageKind: m.kind ?? "text",
    canonicalHistoryLocalMessageId: history?.local_message_id ?? null,
    version: m.version ?? 1,
    editedAt: m.edited_at ?? null,
    deletedAt: m.deleted_at ?? null,
    reactions: (m.reactions ?? []).map((r) => ({ value: r.reaction, accountIds: r.account_ids })),
  };
  if (outgoing && c.kind === "group") {
    local.readByAccountIds = others
      .filter((x) => (x.last_read_sequence ?? 0) >= seq)
      .map((x) => x.account_id)
      .sort();
  }
  return local;
}

// Message order: by sequence inside one session where both have one (a
// message with a sequence first), otherwise by creation time, then id.
export function compareMessages(a: LocalMessage, b: LocalMessage): number {
  if (a.sessionId === b.sessionId) {
    const sa = a.conversationSequence > 0;
    const sb = b.conversationSequence > 0;
    if (sa && sb && a.conversationSequence !== b.conversationSequence)
      return a.conversationSequence - b.conversationSequence;
    if (sa !== sb) return sa ? -1 : 1;
  }
  if (a.createdAt !== b.createdAt) return a.createdAt < b.createdAt ? -1 : 1;
  return a.messageId < b.messageId ? -1 : a.messageId > b.messageId ? 1 : 0;
}
