// The own conversation's cloud copy written into the canonical store: new
// sessions, rows merged into the local copies they mirror, answers in their
// state order, and nothing written twice.
import { describe, expect, it } from "vitest";
import { encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { SelfAgentMaterialiser, titleFromText } from "../../src/ownAgent/materialiser";
import type { LocalMessage } from "../../src/sync/wire";
import type { CanonicalMessage, JsonObject } from "../../src/transcript/canonical";

const ME = "acct_me";
const T = Date.parse("2026-05-01T12:00:00Z");
const own = (id: string, body: string, atMs: number, over: Partial<LocalMessage> = {}): LocalMessage => ({
  messageId: id, fromAccountId: ME, toAccountId: ME, body, createdAt: new Date(atMs).toISOString(), deliveredAt: null, readAt: null, direction: "outgoing",
  sessionId: "session:plan", attachments: [], voiceMessage: null, planCard: null, conversationId: "c-ai", conversationSequence: 1, clientMessageId: null, messageKind: "text",
  canonicalHistoryLocalMessageId: null, version: 1, editedAt: null, deletedAt: null, reactions: [], ...over,
});
const answer = (id: string, requestId: string, text: string, deliveryState: "processing" | "complete" | "failed", atMs: number) => own(id, encodeAgentResponse({ requestId, text, deliveryState }), atMs);

function store(sessions: Record<string, CanonicalMessage[]> = {}) {
  const calls: Array<[string, JsonObject]> = [];
  const materialiser = new SelfAgentMaterialiser({
    accountId: ME,
    agentName: () => "Ada's Tamsu",
    invoke: async <T,>(name: string, args: Record<string, unknown> = {}) => {
      if (name === "desktop_canonical_session_catalog") return { profile: { humanIdentityId: `human:${ME}`, activeAgentIdentityId: "agent:local" }, sessions: Object.keys(sessions).map((id) => ({ id, kind: "self-agent" })) } as T;
      if (name === "desktop_canonical_session_messages") return { messages: sessions[String(args.sessionId)] ?? [] } as T;
      calls.push([name, (args.request as JsonObject) ?? (args as JsonObject)]);
      return (args.request ?? null) as T;
    },
    report: (line, error) => calls.push(["report", { line, error: String(error) }]),
  });
  return { materialiser, calls, written: () => calls.filter(([n]) => n === "desktop_canonical_upsert_message_fast").map(([, r]) => r) };
}

describe("materialising the own conversation", () => {
  it("makes the session of another device's chat, with the request and its answer 1 ms after it, once", async () => {
    const s = store();
    const messages = [own("m1", "plan my day\nin Lisbon", T), answer("m2", "m1", "Day one: Alfama.", "complete", T + 9000)];
    await s.materialiser.request(messages);
    expect(s.calls.map(([n]) => n)).toEqual(["desktop_canonical_upsert_identity_fast", "desktop_canonical_open_or_create_session_fast", "desktop_canonical_upsert_message_fast", "desktop_canonical_upsert_message_fast"]);
    expect(s.calls[0][1]).toMatchObject({ id: `agent:cloud-self:${ME}`, kind: "agent", displayName: "Ada's Tamsu", agentId: `cloud-agent:${ME}`, metadata: { cloudSelfAgent: true, accountId: ME } });
    expect(s.calls[1][1]).toMatchObject({ id: "session:plan", kind: "self-agent", title: "plan my day", primaryIdentityId: "agent:local" });
    expect(s.written().map((r) => [r.id, r.senderRole, r.status, r.parentMessageId, r.createdAtMs, r.sourceTransport, r.sourceEventId])).toEqual([
      ["msg:cloud:self:m1", "user", "sent", null, T, "cloud-self-agent", "m1"],
      ["msg:cloud:self:response:m1", "owned-agent", "complete", "msg:cloud:self:m1", T + 1, "cloud-self-agent", "m2"],
    ]);
    await s.materialiser.request([...messages]);
    expect(s.calls).toHaveLength(4);
  });

  it("merges a request into the local row it copies (reconciling a mirrored duplicate) and keeps a final answer this device holds", async () => {
    const local = { id: "local-1", sessionId: "session:plan", senderIdentityId: `human:${ME}`, senderRole: "user", messageKind: "text", contentText: "plan my day", status: "sent", sequenceNum: 1, createdAtMs: T - 3000, sourceTransport: "desktop-chat-ui" };
    const duplicate = { ...local, id: "msg:cloud:self:m1", sourceTransport: "cloud-self-agent", sourceEventId: "m1", createdAtMs: T };
    const ran = { ...local, id: "local-answer", senderRole: "owned-agent", messageKind: "agent-turn", contentText: "Done here.", status: "complete", parentMessageId: "local-1", createdAtMs: T + 5000 };
    const s = store({ "session:plan": [local, duplicate, ran] as CanonicalMessage[] });
    await s.materialiser.request([own("m1", "plan my day", T), answer("m2", "m1", "Done elsewhere.", "complete", T + 8000)]);
    expect(s.calls.map(([n, r]) => [n, r.preferredMessageId ?? r.id])).toEqual([
      ["desktop_canonical_upsert_identity_fast", `agent:cloud-self:${ME}`],
      ["desktop_canonical_reconcile_message_mirror", "local-1"],
    ]);
    expect(s.calls[1][1]).toEqual({ preferredMessageId: "local-1", duplicateMessageId: "msg:cloud:self:m1" });
  });

  it("replaces an answer only by a later state", async () => {
    const processing = (text: string) => ({
      id: "msg:cloud:self:response:m1", sessionId: "session:plan", senderIdentityId: `agent:cloud-self:${ME}`, senderRole: "owned-agent", messageKind: "agent-turn", contentText: text,
      content: { deliveryState: "processing" }, status: "processing", parentMessageId: "msg:cloud:self:m1", sequenceNum: 2, createdAtMs: T + 1, sourceTransport: "cloud-self-agent", sourceEventId: "m2",
    });
    const request = { id: "msg:cloud:self:m1", sessionId: "session:plan", senderIdentityId: `human:${ME}`, senderRole: "user", messageKind: "text", contentText: "plan", status: "sent", sequenceNum: 1, createdAtMs: T, sourceTransport: "cloud-self-agent", sourceEventId: "m1" };
    for (const [incoming, writes] of [
      [answer("m2", "m1", "Working", "processing", T + 2000), 0],
      [answer("m2", "m1", "Working on day two", "processing", T + 2000), 1],
      [answer("m2", "m1", "All done.", "complete", T + 2000), 1],
    ] as const) {
      const s = store({ "session:plan": [request, processing("Working")] as CanonicalMessage[] });
      await s.materialiser.request([own("m1", "plan", T), incoming]);
      expect(s.written()).toHaveLength(writes);
    }
  });

  it.each([
    ["plan my day", "plan my day"],
    ["\n  first line  \nsecond", "first line"],
    ["x".repeat(100), `${"x".repeat(77)}…`],
    ["   ", null],
  ])("titles a session from %j", (text, title) => {
    expect(titleFromText(text)).toBe(title);
  });
});
