// Repairs of group agent rows: answers interrupted when the application
// quit, open rows turned into cancelled ones, and which index rows a replay
// still has to apply.
import type { CanonicalMessage, JsonObject } from "../transcript/canonical";
import { cancelledRowText, INTERRUPTED_REPLY, type CancellerRole } from "./agentContext";
import type { GroupRow } from "./groupIndex";
import { groupSourceKey } from "./messageStep";

const content = (m: CanonicalMessage): JsonObject =>
  m.content && typeof m.content === "object" && !Array.isArray(m.content) ? (m.content as JsonObject) : {};
const OPEN = new Set(["queued", "processing"]);
const isGroupAgentRow = (m: CanonicalMessage) =>
  m.sourceTransport === "cloud-group-agent" ||
  String(content(m).sourceConversationId ?? "").startsWith("cloud-group-agent:");

// Rows of the user's own agent still open after a restart become failed
// "interrupted" rows; their requests count as processed.
export function interruptedTurnRepairs(messages: readonly CanonicalMessage[], accountId: string) {
  const rewrites: CanonicalMessage[] = [];
  const requestIds: string[] = [];
  for (const m of messages) {
    const c = content(m);
    const own =
      (m.senderRole === "owned-agent" && c.senderOwnerAccountId === accountId) ||
      m.senderIdentityId === `agent:cloud:${accountId}`;
    const state = String(c.deliveryState ?? m.status);
    if (!own || !isGroupAgentRow(m) || !OPEN.has(state)) continue;
    const requestId = String(c.requestId ?? m.parentMessageId ?? "");
    rewrites.push({
      ...m,
      status: "failed",
      content: { ...c, deliveryState: "failed", error: INTERRUPTED_REPLY },
      sourceEventId: `cloud-group-agent-recovered:${requestId}:${accountId}`,
    });
    if (requestId) requestIds.push(requestId);
  }
  const removeIds = messages
    .filter((m) => requestIds.some((r) => m.id === `msg:cloud-agent-offline:${r}:${accountId}`))
    .map((m) => m.id);
  return { rewrites, requestIds, removeIds };
}

export function openAgentRow(
  messages: readonly CanonicalMessage[],
  groupId: string,
  requestId: string,
): CanonicalMessage | null {
  return (
    messages.find(
      (m) =>
        m.sessionId === groupId &&
        m.parentMessageId === requestId &&
        isGroupAgentRow(m) &&
        OPEN.has(String(content(m).deliveryState ?? m.status)),
    ) ?? null
  );
}

export function cancelledAgentRow(
  open: CanonicalMessage,
  args: {
    requestId: string;
    cancellingAccountId: string | null;
    role: CancellerRole;
    atMs: number;
    tools?: unknown;
    thinkingText?: string | null;
  },
): CanonicalMessage {
  const c = content(open);
  const extra: JsonObject = {
    deliveryState: "cancelled",
    cancelledByAccountId: args.cancellingAccountId,
    cancelledByRole: args.role,
  };
  if (args.tools !== undefined) extra.tools = args.tools as JsonObject["tools"];
  if (args.thinkingText) extra.thinkingText = args.thinkingText;
  return {
    ...open,
    messageKind: "agent-turn",
    contentText: cancelledRowText(args.role),
    content: { ...c, ...extra },
    status: "cancelled",
    createdAtMs: open.createdAtMs || args.atMs,
    sourceEventId: `cloud-group-agent-cancel:${args.requestId}:${args.cancellingAccountId ?? "runtime"}`,
  };
}

export interface ReplayPlanEntry {
  key: string;
  row: GroupRow;
}

// Rows whose message is already stored are skipped, except the newest row of
// each group; the keys joined give the signature that skips an unchanged replay.
// A reaction changes a cloud message without a new version, so its source stays the stored one: a message that
// has had reactions in this page is replayed under a key of its reactions, once per set of them (the last one
// taken back too). `reacted` remembers those messages across plans.
export function replayPlan(
  rows: readonly GroupRow[],
  existingSources: ReadonlySet<string>,
  reacted: Set<string> = new Set(),
): { entries: ReplayPlanEntry[]; signature: string } {
  const newest = new Map<string, GroupRow>();
  for (const r of rows) newest.set(r.envelope.groupId, r);
  const entries: ReplayPlanEntry[] = [];
  for (const r of rows) {
    const m = r.envelope.message;
    const reactions = r.message.reactions ?? [];
    if (reactions.length > 0) reacted.add(r.message.messageId);
    const reactionKey = reacted.has(r.message.messageId) ? `:reactions:${JSON.stringify(reactions)}` : "";
    const stored = m ? existingSources.has(groupSourceKey(m, r.message).sourceEventId) : false;
    if (stored && !reactionKey && newest.get(r.envelope.groupId) !== r) continue;
    entries.push({ key: `${r.replayKey}:${r.message.messageId}${reactionKey}`, row: r });
  }
  return { entries, signature: entries.map((e) => e.key).join("\n") };
}

export function groupRowSource(row: GroupRow): { sourceTransport: string; sourceEventId: string } | null {
  return row.envelope.message ? groupSourceKey(row.envelope.message, row.message) : null;
}
