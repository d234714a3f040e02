// The cloud copy of the account's own-agent conversations written into the
// canonical store on every device: one "self-agent" session per cloud
// session, the requests as user rows (merged into the local row they copy),
// the answers as agent rows 1 ms after their request, in the state order.
// A set of writes equal to the last one applied (or failed) is not repeated.
import { decodeAgentResponse } from "../envelopes/agentResponse";
import { decodeDirectEnvelope } from "../envelopes/direct";
import type { LocalMessage } from "../sync/wire";
import type { CanonicalMessage, CanonicalSession, Json, JsonObject } from "../transcript/canonical";
import { materialisedRow, replacesRow, type MaterialisedRow } from "./materialise";

export interface MaterialiserPorts {
  accountId: string;
  invoke<T>(name: string, args?: Record<string, unknown>): Promise<T>;
  // The account's default agent name ("Tamsu" when unknown).
  agentName?(): string | null;
  // The cloud's title of a session, when it has one.
  title?(sessionId: string): string | null;
  report?(line: string, error: unknown): void;
}

interface Catalog {
  profile?: { humanIdentityId?: string | null; activeAgentIdentityId?: string | null } | null;
  sessions?: CanonicalSession[];
}

interface Writes {
  identities: JsonObject[];
  sessions: JsonObject[];
  reconciliations: Array<{ preferredMessageId: string; duplicateMessageId: string }>;
  messages: CanonicalMessage[];
}

const MERGE_WINDOW_MS = 5000;
const FINAL = new Set(["complete", "failed", "cancelled"]);
const PAGE = 200;

const contentOf = (m: CanonicalMessage): JsonObject => (m.content && typeof m.content === "object" && !Array.isArray(m.content) ? (m.content as JsonObject) : {});
const stateOf = (m: CanonicalMessage) => String(contentOf(m).deliveryState ?? m.status ?? "");
const same = (a: string, b: string) => a.replace(/\s+/g, " ").trim() === b.replace(/\s+/g, " ").trim();

/** A session title from the first user text: its first line, 80 characters at most. */
export function titleFromText(text: string): string | null {
  const line = text.split("\n").map((l) => l.trim()).find(Boolean) ?? "";
  if (!line) return null;
  return line.length > 80 ? `${line.slice(0, 77).trimEnd()}…` : line;
}

export class SelfAgentMaterialiser {
  private running: Promise<void> | null = null;
  private next: readonly LocalMessage[] | null = null;
  private lastSignature: string | null = null;

  constructor(private readonly ports: MaterialiserPorts) {}

  /** Writes the own conversation's messages; a call while one runs replaces any waiting one. */
  request(messages: readonly LocalMessage[]): Promise<void> {
    this.next = messages;
    this.running ??= (async () => {
      while (this.next) {
        const batch = this.next;
        this.next = null;
        try {
          await this.pass(batch);
        } catch (error) {
          (this.ports.report ?? ((l, e) => console.warn(l, e instanceof Error ? e.message : e)))("[cloud-self-agent-sync] failed to materialize cloud session locally", error);
        }
      }
    })().finally(() => {
      this.running = null;
    });
    return this.running;
  }

  private async stored(sessionId: string): Promise<CanonicalMessage[]> {
    const page = await this.ports.invoke<{ messages?: CanonicalMessage[] } | null>("desktop_canonical_session_messages", { sessionId, beforeSequenceNum: null, limit: PAGE });
    return page?.messages ?? [];
  }

  private async pass(messages: readonly LocalMessage[]) {
    const me = this.ports.accountId;
    const requestTimes = new Map<string, number>();
    for (const m of messages) if (!decodeAgentResponse(m.body)) requestTimes.set(m.messageId, Date.parse(m.createdAt) || 0);
    const rows: Array<{ m: LocalMessage; row: MaterialisedRow }> = [];
    for (const m of messages) {
      const row = materialisedRow(m, me, requestTimes);
      if (row && m.sessionId) rows.push({ m, row });
    }
    if (rows.length === 0) return;
    const catalog = (await this.ports.invoke<Catalog | null>("desktop_canonical_session_catalog")) ?? {};
    const human = catalog.profile?.humanIdentityId ?? `human:${me}`;
    const localAgent = catalog.profile?.activeAgentIdentityId ?? null;
    const agent = `agent:cloud-self:${me}`;
    const known = new Set((catalog.sessions ?? []).map((s) => s.id));
    const writes: Writes = {
      identities: [{ id: agent, kind: "agent", displayName: this.ports.agentName?.() || "Tamsu", ownerIdentityId: human, source: "cloud", sourceHostId: "cloud", agentId: `cloud-agent:${me}`, metadata: { cloudSelfAgent: true, accountId: me } }],
      sessions: [],
      reconciliations: [],
      messages: [],
    };
    const bySession = new Map<string, Array<{ m: LocalMessage; row: MaterialisedRow }>>();
    for (const r of rows) bySession.set(r.row.sessionId, [...(bySession.get(r.row.sessionId) ?? []), r]);
    for (const [sessionId, list] of bySession) {
      const stored = known.has(sessionId) ? await this.stored(sessionId) : [];
      if (!known.has(sessionId)) {
        const firstUser = list.find((x) => x.row.senderRole === "user")?.row.contentText ?? "";
        writes.sessions.push({
          id: sessionId,
          kind: "self-agent",
          title: this.ports.title?.(sessionId) || titleFromText(firstUser) || "New chat",
          status: "active",
          createdByIdentityId: human,
          // The device's own agent answers here, so what is written here goes up to the same cloud chat.
          primaryIdentityId: localAgent ?? agent,
          relationshipIdentityId: null,
          participantIdentityIds: [localAgent ?? agent, agent].filter((x, i, l) => l.indexOf(x) === i),
          metadata: { cloudSelfAgentSession: true, createdFrom: "cloud-self-agent-sync" },
        });
      }
      this.sessionWrites(list, stored, human, agent, writes);
    }
    const signature = JSON.stringify(writes);
    if (signature === this.lastSignature) return;
    this.lastSignature = signature;
    if (writes.sessions.length === 0 && writes.messages.length === 0 && writes.reconciliations.length === 0) return;
    for (const identity of writes.identities) await this.ports.invoke("desktop_canonical_upsert_identity_fast", { request: identity });
    for (const session of writes.sessions) await this.ports.invoke("desktop_canonical_open_or_create_session_fast", { request: session });
    for (const r of writes.reconciliations) {
      try {
        await this.ports.invoke("desktop_canonical_reconcile_message_mirror", r);
      } catch (error) {
        throw new Error(`Unable to reconcile canonical mirror ${r.preferredMessageId} -> ${r.duplicateMessageId}: ${error instanceof Error ? error.message : String(error)}`);
      }
    }
    const duplicates = new Set(writes.reconciliations.map((r) => r.duplicateMessageId));
    for (const message of writes.messages) if (!duplicates.has(message.id)) await this.ports.invoke("desktop_canonical_upsert_message_fast", { request: message as unknown as JsonObject });
    if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent("tamsu.canonical-state-refresh", { detail: { accountId: this.ports.accountId } }));
  }

  // The rows of one session: requests merged into their local copies, answers after their requests.
  private sessionWrites(list: Array<{ m: LocalMessage; row: MaterialisedRow }>, stored: CanonicalMessage[], human: string, agent: string, writes: Writes) {
    const localIdOfRequest = new Map<string, string>();
    const seen = new Set<string>();
    const storedById = new Map(stored.map((x) => [x.id, x]));
    for (const { m, row } of list) {
      // Rows with the same role, time and text are one.
      const key = `${row.senderRole}\u0000${row.createdAtMs}\u0000${row.contentText}`;
      if (seen.has(key)) continue;
      seen.add(key);
      if (row.senderRole !== "owned-agent") {
        const local = row.senderRole === "user"
          ? stored.find((x) => x.senderRole === "user" && x.sourceTransport !== "cloud-self-agent" && ((m.clientMessageId && contentOf(x).clientMessageId === m.clientMessageId) || (same(x.contentText, row.contentText) && Math.abs(x.createdAtMs - row.createdAtMs) <= MERGE_WINDOW_MS)))
          : undefined;
        if (local) {
          localIdOfRequest.set(m.messageId, local.id);
          const mirrored = stored.find((x) => x.id !== local.id && x.sourceTransport === "cloud-self-agent" && x.sourceEventId === m.messageId);
          if (mirrored) writes.reconciliations.push({ preferredMessageId: local.id, duplicateMessageId: mirrored.id });
          continue;
        }
        localIdOfRequest.set(m.messageId, row.id);
        if (storedById.has(row.id)) continue;
        const envelope = decodeDirectEnvelope(m.body);
        const action = envelope?.messageAction ?? null;
        const content: JsonObject = {
          cloudMessageId: m.messageId,
          ...(m.clientMessageId ? { clientMessageId: m.clientMessageId } : {}),
          ...(envelope?.mentions.length ? { mentions: envelope.mentions as unknown as Json } : {}),
          ...(action ? { messageAction: action as unknown as Json } : {}),
          ...(action && action.kind !== "forward" ? { replyToMessageId: action.source.sourceMessageId } : {}),
          ...(row.senderRole === "system" && envelope?.agentRuntimeRoute ? { agentRuntimeRoute: envelope.agentRuntimeRoute as unknown as Json } : {}),
          ...(m.attachments.length ? { attachments: m.attachments.map((a) => ({ ...(a as JsonObject), cloudAttachmentVersion: m.version })) as unknown as Json } : {}),
        };
        writes.messages.push({
          id: row.id, sessionId: row.sessionId, senderIdentityId: human, senderRole: row.senderRole, messageKind: row.messageKind, contentText: row.contentText, content,
          parentMessageId: null, status: row.senderRole === "user" ? "sent" : "complete", sequenceNum: 0, createdAtMs: row.createdAtMs, sourceTransport: "cloud-self-agent", sourceEventId: m.messageId,
        });
        continue;
      }
      const answer = decodeAgentResponse(m.body)!;
      const requestId = localIdOfRequest.get(answer.requestId) ?? null;
      const already = stored.find((x) => x.sourceTransport === "cloud-self-agent" && x.sourceEventId === m.messageId);
      const id = already?.id ?? row.id;
      // A request whose final answer this device already holds (its own run) keeps that one.
      if (requestId && stored.some((x) => x.id !== id && x.parentMessageId === requestId && x.senderRole === "owned-agent" && FINAL.has(stateOf(x)))) continue;
      const existing = storedById.get(id) ?? writes.messages.find((x) => x.id === id);
      const state = row.deliveryState ?? "complete";
      if (existing && !replacesRow({ deliveryState: stateOf(existing), contentText: existing.contentText }, { deliveryState: state, contentText: row.contentText })) continue;
      const failed = state === "failed";
      const content: JsonObject = {
        cloudRequestMessageId: answer.requestId,
        requestId: requestId ?? answer.requestId,
        replyToMessageId: answer.messageAction && answer.messageAction.kind !== "forward" ? answer.messageAction.source.sourceMessageId : (requestId ?? answer.requestId),
        deliveryState: state,
        ...(answer.execution ? { execution: answer.execution as unknown as Json } : {}),
        ...(failed ? { error: answer.text || "Message failed" } : {}),
      };
      const message: CanonicalMessage = {
        id, sessionId: row.sessionId, senderIdentityId: agent, senderRole: "owned-agent", messageKind: "agent-turn", contentText: failed ? "" : row.contentText, content,
        parentMessageId: requestId, status: state, sequenceNum: 0, createdAtMs: row.createdAtMs, sourceTransport: "cloud-self-agent", sourceEventId: m.messageId,
      };
      const at = writes.messages.findIndex((x) => x.id === id);
      if (at >= 0) writes.messages[at] = message;
      else writes.messages.push(message);
    }
  }
}
