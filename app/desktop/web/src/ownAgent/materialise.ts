// The local row a message of the own-agent conversation becomes on every
// device: which messages are taken, their role, id, time and source.
import { decodeAgentResponse } from "../envelopes/agentResponse";
import { GROUP_PREFIX } from "../envelopes/codec";
import { decodeAgentCancel, displayText } from "../envelopes/direct";
import type { LocalMessage } from "../sync/wire";

export interface MaterialisedRow {
  id: string;
  sessionId: string;
  senderRole: "user" | "owned-agent" | "system";
  messageKind: string;
  contentText: string;
  deliveryState: string | null;
  requestCloudId: string | null;
  createdAtMs: number;
  sourceTransport: "cloud-self-agent" | "canonical-fork-snapshot";
  sourceEventId: string;
}

const SKIPPED_SESSIONS = ["draft:", "session:direct-person:", "session:group:"];

// `requestTimes` gives the creation time of each request by cloud id, so an
// answer sorts 1 ms after its request.
export function materialisedRow(
  m: LocalMessage,
  accountId: string,
  requestTimes: Map<string, number>,
): MaterialisedRow | null {
  if (m.fromAccountId !== accountId || m.toAccountId !== accountId) return null;
  if (SKIPPED_SESSIONS.some((p) => m.sessionId.startsWith(p))) return null;
  if (decodeAgentCancel(m.body) || m.body.startsWith(GROUP_PREFIX)) return null;
  const answer = decodeAgentResponse(m.body);
  if (answer?.executionClaimId) return null;
  const text = answer ? answer.text : displayText(m.body);
  if (!text.trim() && m.attachments.length === 0) return null;
  const created = Date.parse(m.createdAt) || 0;
  const base = { sessionId: m.sessionId, sourceTransport: "cloud-self-agent" as const, sourceEventId: m.messageId };
  if (answer) {
    const queued = answer.deliveryState === "processing" && answer.execution?.phase === "queued";
    const at = requestTimes.get(answer.requestId);
    return {
      ...base,
      id: `msg:cloud:self:response:${answer.requestId}`,
      senderRole: "owned-agent",
      messageKind: "agent-turn",
      contentText: answer.text,
      deliveryState: queued ? "queued" : (answer.deliveryState ?? "complete"),
      requestCloudId: answer.requestId,
      createdAtMs: at !== undefined ? at + 1 : created,
    };
  }
  const system = m.messageKind === "agent-model-change";
  return {
    ...base,
    id: system
      ? `msg:cloud:self:${m.messageId}`
      : (m.canonicalHistoryLocalMessageId ?? `msg:cloud:self:${m.messageId}`),
    senderRole: system ? "system" : "user",
    messageKind: system ? "agent-model-change" : "text",
    contentText: text,
    deliveryState: null,
    requestCloudId: null,
    createdAtMs: created,
  };
}

// The state order of own-agent rows: an existing row is only replaced by a
// later state (the same "processing" only with new text).
const RANK: Record<string, number> = { queued: 1, processing: 2, complete: 3, failed: 3, cancelled: 3 };
export function replacesRow(
  existing: { deliveryState: string | null; contentText: string },
  incoming: { deliveryState: string | null; contentText: string },
): boolean {
  const a = RANK[existing.deliveryState ?? ""] ?? 0;
  const b = RANK[incoming.deliveryState ?? ""] ?? 0;
  if (b !== a) return b > a;
  return incoming.deliveryState === "processing" && incoming.contentText !== existing.contentText;
}
