// The own conversation's cloud copy written into the canonical store: new
// sessions, rows merged into the local copies they mirror, answers in their
// state order, and nothing written twice.
import { describe, expect, it } from "vitest";
import { encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { encodeDirectEnvelope } from "../../src/envelopes/direct";
import { SelfAgentMaterialiser, titleFromText } from "../../src/ownAgent/materialiser";
import type { LocalMessage } from "../../src/sync/wire";
import type { CanonicalMessage, JsonObject } from "../../src/transcript/canonical";

const ME = "acct_me";
const T = Date.parse("2026-05-01T12:00:00Z");
const own = (id: string, body: string, atMs: number, over: Partial<LocalMessage> = {}): LocalMessage => ({
  messageId: id,
  fromAccountId: ME,
  toAccountId: ME,
  body,
  createdAt: new Date(atMs).toISOString(),
  deliveredAt: null,
  readAt: null,
  direction: "outgoing",
  sessionId: "session:plan",
  attachments: [],
  voiceMessage: null,
  planCard: null,
  conversationId: "c-ai",
  conversationSequence: 1,
  clientMessageId: null,
  messageKind: "text",
  canonicalHistoryLocalMessageId: null,
  version: 1,
  editedAt: null,
  deletedAt: null,
  reactions: [],
  ...over,
});
const answer = (
  id: string,
  requestId: string,
  text: string,
  deliveryState: "processing" | "complete" | "failed",
  atMs: number,
) => own(id, encodeAgentResponse({ requestId, text, deliveryState }), atMs);

function store(
  sessions: Record<string, CanonicalMessage[]> = {},
  more: Partial<ConstructorParameters<typeof SelfAgentMaterialiser>[0]> = {},
  answer?: (name: string, args: Record<string, unknown>) => unknown,
) {
  const calls: Array<[string, JsonObject]> = [];
  const materialiser = new SelfAgentMaterialiser({
    ...more,
    accountId: ME,
    agentName: () => "Ada's Tamsu",
    invoke: async <T>(name: string, args: Record<string, unknown> = {}) => {
      const scripted = answer?.(name, args);
      if (scripted !== undefined) return scripted as T;
      if (name === "desktop_canonical_session_catalog")
        return {
          profile: { humanIdentityId: `human:${ME}`, activeAgentIdentityId: "agent:local" },
          sessions: Object.keys(sessions).map((id) => ({ id, kind: "self-agent" })),
        } as T;
      if (name === "desktop_canonical_session_messages")
        return { messages: sessions[String(args.sessionId)] ?? [] } as T;
      calls.push([name, (args.request as JsonObject) ?? (args as JsonObject)]);
      return (args.request ?? null) as T;
    },
    report: more.report ?? ((line, error) => calls.push(["report", { line, error: String(error) }])),
  });
  return {
    materialiser,
    calls,
    written: () => calls.filter(([n]) => n === "desktop_canonical_upsert_message_fast").map(([, r]) => r),
  };
}

describe("materialising the own conversation", () => {
  it("makes the session of another device's chat, with the request and its answer 1 ms after it, once", async () => {
    const s = store();
    const messages = [
      own("m1", "plan my day\nin Lisbon", T),
      answer("m2", "m1", "Day one: Alfama.", "complete", T + 9000),
    ];
    await s.materialiser.request(messages);
    expect(s.calls.map(([n]) => n)).toEqual([
      "desktop_canonical_upsert_identity_fast",
      "desktop_canonical_open_or_create_session_fast",
      "desktop_canonical_upsert_message_fast",
      "desktop_canonical_upsert_message_fast",
    ]);
    expect(s.calls[0][1]).toMatchObject({
      id: `agent:cloud-self:${ME}`,
      kind: "agent",
      displayName: "Ada's Tamsu",
      agentId: `cloud-agent:${ME}`,
      metadata: { cloudSelfAgent: true, accountId: ME },
    });
    expect(s.calls[1][1]).toMatchObject({
      id: "session:plan",
      kind: "self-agent",
      title: "plan my day",
      primaryIdentityId: "agent:local",
    });
    expect(
      s
        .written()
        .map((r) => [
          r.id,
          r.senderRole,
          r.status,
          r.parentMessageId,
          r.createdAtMs,
          r.sourceTransport,
          r.sourceEventId,
        ]),
    ).toEqual([
      ["msg:cloud:self:m1", "user", "sent", null, T, "cloud-self-agent", "m1"],
      ["msg:cloud:self:response:m1", "owned-agent", "complete", "msg:cloud:self:m1", T + 1, "cloud-self-agent", "m2"],
    ]);
    await s.materialiser.request([...messages]);
    expect(s.calls).toHaveLength(4);
  });

  it("merges a request into the local row it copies (reconciling a mirrored duplicate) and keeps a final answer this device holds", async () => {
    const local = {
      id: "local-1",
      sessionId: "session:plan",
      senderIdentityId: `human:${ME}`,
      senderRole: "user",
      messageKind: "text",
      contentText: "plan my day",
      status: "sent",
      sequenceNum: 1,
      createdAtMs: T - 3000,
      sourceTransport: "desktop-chat-ui",
    };
    const duplicate = {
      ...local,
      id: "msg:cloud:self:m1",
      sourceTransport: "cloud-self-agent",
      sourceEventId: "m1",
      createdAtMs: T,
    };
    const ran = {
      ...local,
      id: "local-answer",
      senderRole: "owned-agent",
      messageKind: "agent-turn",
      contentText: "Done here.",
      status: "complete",
      parentMessageId: "local-1",
      createdAtMs: T + 5000,
    };
    const s = store({ "session:plan": [local, duplicate, ran] as CanonicalMessage[] });
    await s.materialiser.request([
      own("m1", "plan my day", T),
      answer("m2", "m1", "Done elsewhere.", "complete", T + 8000),
    ]);
    expect(s.calls.map(([n, r]) => [n, r.preferredMessageId ?? r.id])).toEqual([
      ["desktop_canonical_upsert_identity_fast", `agent:cloud-self:${ME}`],
      ["desktop_canonical_reconcile_message_mirror", "local-1"],
    ]);
    expect(s.calls[1][1]).toEqual({ preferredMessageId: "local-1", duplicateMessageId: "msg:cloud:self:m1" });
  });

  it("replaces an answer only by a later state", async () => {
    const processing = (text: string) => ({
      id: "msg:cloud:self:response:m1",
      sessionId: "session:plan",
      senderIdentityId: `agent:cloud-self:${ME}`,
      senderRole: "owned-agent",
      messageKind: "agent-turn",
      contentText: text,
      content: { deliveryState: "processing" },
      status: "processing",
      parentMessageId: "msg:cloud:self:m1",
      sequenceNum: 2,
      createdAtMs: T + 1,
      sourceTransport: "cloud-self-agent",
      sourceEventId: "m2",
    });
    const request = {
      id: "msg:cloud:self:m1",
      sessionId: "session:plan",
      senderIdentityId: `human:${ME}`,
      senderRole: "user",
      messageKind: "text",
      contentText: "plan",
      status: "sent",
      sequenceNum: 1,
      createdAtMs: T,
      sourceTransport: "cloud-self-agent",
      sourceEventId: "m1",
    };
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

  it("makes a chat aimed at another of the account's agents a direct-agent session of that agent", async () => {
    const target = {
      targetCloudAgentId: "cloud_agent_chef",
      targetCloudAgentName: "Chef",
      targetCloudAgentOwnerAccountId: ME,
    };
    const s = store();
    await s.materialiser.request([
      own("m0", encodeDirectEnvelope({ text: "", ...target }), T - 10, {
        messageKind: "canonical-history-agent-identity",
      }),
      own("m1", encodeDirectEnvelope({ text: "a menu for six", ...target }), T),
      answer("m2", "m1", "Soup, fish, tart.", "complete", T + 4000),
    ]);
    const owned = "agent:cloud-owned:cloud_agent_chef";
    expect(
      s.calls.find(([n, r]) => n === "desktop_canonical_upsert_identity_fast" && r.id === owned)?.[1],
    ).toMatchObject({
      kind: "agent",
      displayName: "Chef",
      ownerIdentityId: `human:${ME}`,
      agentId: "cloud_agent_chef",
      metadata: { isOwned: true, accountId: ME, agentId: "cloud_agent_chef" },
    });
    expect(s.calls.find(([n]) => n === "desktop_canonical_open_or_create_session_fast")?.[1]).toMatchObject({
      kind: "direct-agent",
      title: "a menu for six",
      primaryIdentityId: owned,
      metadata: {
        cloudSelfAgentSession: true,
        cloudSelfAgentTarget: true,
        cloudAgentId: "cloud_agent_chef",
        cloudAgentName: "Chef",
      },
    });
    expect(s.written().map((r) => [r.id, r.senderIdentityId, r.contentText])).toEqual([
      ["msg:cloud:self:m1", `human:${ME}`, "a menu for six"],
      ["msg:cloud:self:response:m1", owned, "Soup, fish, tart."],
    ]);
    // A chat with the default agent stays a self-agent session.
    const plain = store();
    await plain.materialiser.request([
      own(
        "m1",
        encodeDirectEnvelope({
          text: "hi",
          targetCloudAgentId: `cloud-agent:${ME}`,
          targetCloudAgentOwnerAccountId: ME,
        }),
        T,
      ),
    ]);
    expect(plain.calls.find(([n]) => n === "desktop_canonical_open_or_create_session_fast")?.[1]).toMatchObject({
      kind: "self-agent",
      primaryIdentityId: "agent:local",
    });
  });

  it("turns a stored self-agent chat into a direct-agent one once its cloud messages name another agent, its answers then that agent's", async () => {
    const target = {
      targetCloudAgentId: "cloud_agent_chef",
      targetCloudAgentName: "Chef",
      targetCloudAgentOwnerAccountId: ME,
    };
    const owned = "agent:cloud-owned:cloud_agent_chef";
    const self = `agent:cloud-self:${ME}`;
    const row = (id: string, over: Partial<CanonicalMessage>): CanonicalMessage => ({
      id,
      sessionId: "session:plan",
      senderIdentityId: `human:${ME}`,
      senderRole: "user",
      messageKind: "text",
      contentText: "",
      status: "sent",
      sequenceNum: 1,
      createdAtMs: T,
      sourceTransport: "cloud-self-agent",
      ...over,
    });
    const stored = [
      row("msg:cloud:self:m1", { contentText: "plan dinner", sourceEventId: "m1" }),
      row("msg:cloud:self:response:m1", {
        senderIdentityId: self,
        senderRole: "owned-agent",
        messageKind: "agent-turn",
        contentText: "For how many?",
        content: { deliveryState: "complete" },
        status: "complete",
        parentMessageId: "msg:cloud:self:m1",
        createdAtMs: T + 1,
        sourceEventId: "m2",
      }),
      // An answer this device ran itself keeps its own sender.
      row("local-answer", {
        senderIdentityId: "agent:local",
        senderRole: "owned-agent",
        messageKind: "agent-turn",
        contentText: "Noted.",
        status: "complete",
        createdAtMs: T + 2,
        sourceTransport: "desktop-chat",
      }),
    ];
    let kind = "self-agent";
    let metadata: JsonObject = { titleSource: "manual", cloudSelfAgentSession: true };
    const s = store({ "session:plan": stored }, {}, (name, args) => {
      if (name === "desktop_canonical_session_catalog")
        return {
          profile: { humanIdentityId: `human:${ME}`, activeAgentIdentityId: "agent:local" },
          sessions: [
            {
              id: "session:plan",
              kind,
              title: "Dinner plans",
              status: "active",
              createdByIdentityId: `human:${ME}`,
              primaryIdentityId: "agent:local",
              projectId: "proj-1",
              projectName: "Home",
              metadata,
            },
          ],
        };
      if (name === "desktop_canonical_open_or_create_session_fast") {
        const request = args.request as JsonObject;
        [kind, metadata] = [String(request.kind), request.metadata as JsonObject];
      }
      return undefined;
    });
    const messages = [
      own("m1", "plan dinner", T),
      answer("m2", "m1", "For how many?", "complete", T + 1000),
      own("m3", encodeDirectEnvelope({ text: "a menu for six", ...target }), T + 60000, { conversationSequence: 3 }),
      answer("m4", "m3", "Soup, fish, tart.", "complete", T + 64000),
    ];
    await s.materialiser.request(messages);
    const sessions = () =>
      s.calls.filter(([n]) => n === "desktop_canonical_open_or_create_session_fast").map(([, r]) => r);
    expect(sessions()).toEqual([
      {
        id: "session:plan",
        kind: "direct-agent",
        title: "Dinner plans",
        status: "active",
        createdByIdentityId: `human:${ME}`,
        primaryIdentityId: owned,
        relationshipIdentityId: null,
        projectId: "proj-1",
        projectName: "Home",
        participantIdentityIds: [owned, self],
        metadata: {
          titleSource: "manual",
          cloudSelfAgentSession: true,
          cloudSelfAgentTarget: true,
          cloudAgentId: "cloud_agent_chef",
          cloudAgentName: "Chef",
        },
      },
    ]);
    expect(s.written().map((r) => [r.id, r.senderIdentityId, r.contentText])).toEqual([
      ["msg:cloud:self:response:m1", owned, "For how many?"],
      ["msg:cloud:self:m3", `human:${ME}`, "a menu for six"],
      ["msg:cloud:self:response:m3", owned, "Soup, fish, tart."],
    ]);
    // Stored as a direct-agent chat now: a later page that names no agent writes the session no more, and its answer is still the chef's.
    await s.materialiser.request([
      own("m5", "and wine", T + 90000, { conversationSequence: 5 }),
      answer("m6", "m5", "A Douro red.", "complete", T + 95000),
    ]);
    expect(sessions()).toHaveLength(1);
    expect(
      s
        .written()
        .slice(3)
        .map((r) => [r.id, r.senderIdentityId]),
    ).toEqual([
      ["msg:cloud:self:m5", `human:${ME}`],
      ["msg:cloud:self:response:m5", owned],
    ]);
  });

  it("writes a fork with its lineage, its inherited leading rows as snapshot rows, and lists each session's forks once", async () => {
    const listed: string[] = [];
    const reports: string[] = [];
    const s = store(
      {},
      {
        forks: async (sessionId) => {
          listed.push(sessionId);
          if (sessionId === "session:other") throw new Error("offline");
          return sessionId === "session:plan"
            ? [
                {
                  forkSessionId: "session:fork",
                  parentMessageId: "msg:cloud:self:m1",
                  createdAt: "2026-05-01T12:01:00Z",
                },
              ]
            : [];
        },
        report: (line) => reports.push(line),
      },
    );
    const fork = (id: string, body: string, atMs: number) => own(id, body, atMs, { sessionId: "session:fork" });
    const messages = [
      own("m1", "plan my day", T),
      answer("m2", "m1", "Alfama first.", "complete", T + 1000),
      fork("f1", "plan my day", T + 60_000),
      fork(
        "f2",
        encodeAgentResponse({ requestId: "f1", text: "Alfama first.", deliveryState: "complete" }),
        T + 61_000,
      ),
      fork("f3", "and dinner?", T + 62_000),
      own("o1", "other chat", T, { sessionId: "session:other" }),
    ];
    await s.materialiser.request(messages);
    const forkSession = s.calls.find(
      ([n, r]) => n === "desktop_canonical_open_or_create_session_fast" && r.id === "session:fork",
    )?.[1];
    expect(forkSession).toMatchObject({
      kind: "self-agent",
      title: "and dinner?",
      metadata: {
        fork: {
          forkedFromSessionId: "session:plan",
          forkedFromMessageId: "msg:cloud:self:m1",
          forkedFromMessageAliases: ["msg:cloud:self:m1"],
          forkMode: "private-local",
          contextPolicy: "prefix-through-message",
          boundary: "inherited-history-reference-only",
        },
      },
    });
    expect(
      s
        .written()
        .filter((r) => r.sessionId === "session:fork")
        .map((r) => [r.sourceEventId, r.sourceTransport]),
    ).toEqual([
      ["f1", "canonical-fork-snapshot"],
      ["f2", "canonical-fork-snapshot"],
      ["f3", "cloud-self-agent"],
    ]);
    expect(
      s
        .written()
        .filter((r) => r.sessionId !== "session:fork")
        .every((r) => r.sourceTransport === "cloud-self-agent"),
    ).toBe(true);
    expect(reports).toEqual(["[cloud-self-agent-sync] failed to refresh cloud fork lineage"]);
    // Listed sessions are not listed again; the one that failed is.
    await s.materialiser.request([...messages, own("m9", "later", T + 90_000)]);
    expect([...listed].sort()).toEqual(["session:fork", "session:other", "session:other", "session:plan"]);
  });

  it("compares a fork with its parent as the store holds it when the parent is not among the messages", async () => {
    const row = (id: string, senderRole: string, contentText: string, createdAtMs: number) => ({
      id,
      sessionId: "session:plan",
      senderIdentityId: "x",
      senderRole,
      messageKind: "text",
      contentText,
      status: "sent",
      sequenceNum: 1,
      createdAtMs,
      sourceTransport: "cloud-self-agent",
      sourceEventId: id,
    });
    const s = store(
      {
        "session:plan": [
          row("a", "owned-agent", "Alfama first.", T + 1),
          row("q", "user", "plan my day", T),
        ] as CanonicalMessage[],
      },
      {
        forks: async (sessionId) =>
          sessionId === "session:plan" ? [{ forkSessionId: "session:fork", parentMessageId: "a" }] : [],
      },
    );
    // The fork's conversation is read on its own (history recovery reads one conversation at a time).
    const fork = (id: string, body: string, atMs: number) => own(id, body, atMs, { sessionId: "session:fork" });
    await s.materialiser.request(
      [
        own("m0", "plan my day", T),
        fork("f1", "plan my day", T + 60_000),
        fork(
          "f2",
          encodeAgentResponse({ requestId: "f1", text: "Alfama first.", deliveryState: "complete" }),
          T + 61_000,
        ),
        fork("f3", "plan my day", T + 62_000),
      ].slice(1),
    );
    expect(s.written().map((r) => [r.sourceEventId, r.sourceTransport])).toEqual([
      ["f1", "canonical-fork-snapshot"],
      ["f2", "canonical-fork-snapshot"],
      ["f3", "cloud-self-agent"],
    ]);
  });

  it("recovers the own conversations the store lacks from the back end's cache once it covers them: newest first, then windows, older pages, the window again", async () => {
    const latest = 450;
    const conversation = (id: string) => ({
      id,
      kind: "ai",
      legacy_session_id: `session:${id}`,
      latest_message_sequence: latest,
      members: [{ account_id: ME, membership_state: "active" }],
    });
    const wire = (c: string, seq: number) => ({
      id: `${c}-${seq}`,
      conversation_id: c,
      conversation_sequence: seq,
      sender_account_id: ME,
      kind: "text",
      version: 1,
      created_at: new Date(T + seq * 1000).toISOString(),
      content: { blocks: [{ type: "text", text: `note ${seq}` }] },
    });
    let coverageLooks = 0;
    let stuck = false;
    const pages: string[] = [];
    const opened: string[] = [];
    const s = store({}, { sleep: async () => {} }, (name, args) => {
      if (name === "desktop_canonical_open_or_create_session_fast")
        opened.push(String((args.request as JsonObject).id));
      if (name === "desktop_canonical_session_catalog")
        return {
          profile: { humanIdentityId: `human:${ME}`, activeAgentIdentityId: "agent:local" },
          sessions: opened.map((id) => ({ id, kind: "self-agent" })),
        };
      if (name === "desktop_canonical_session_messages") return { messages: [] };
      if (name === "desktop_chat_sync_conversations")
        return [conversation("c1"), conversation("c2"), { id: "d1", kind: "direct", latest_message_sequence: 9 }];
      if (name === "desktop_chat_sync_coverage")
        return ["c1", "c2"].map((id) => ({
          conversationId: id,
          earliestSequence: ++coverageLooks > 2 ? 1 : 300,
          latestSequence: latest,
          messageCount: latest,
        }));
      if (name === "desktop_chat_sync_recovery_message_ids")
        return { messageIds: [`${args.conversationId}-1`, `${args.conversationId}-2`] };
      // c2 is held (one row as a fork snapshot); c1 lacks one.
      if (name === "desktop_canonical_existing_message_sources")
        return (args.sources as Array<{ sourceTransport: string; sourceEventId: string }>).filter(
          (x) =>
            (x.sourceEventId === "c2-1" && x.sourceTransport === "cloud-self-agent") ||
            (x.sourceEventId === "c2-2" && x.sourceTransport === "canonical-fork-snapshot") ||
            (x.sourceEventId === "c1-2" && x.sourceTransport === "cloud-self-agent"),
        );
      if (name === "desktop_chat_sync_messages_page") {
        const after = Number(args.afterSequence);
        pages.push(`${args.conversationId}:${after}`);
        if (stuck && after === 0) return { messages: [wire("c1", 1)], nextAfterSequence: 0, hasMore: true };
        const to = Math.min(latest, after + Number(args.limit));
        return {
          messages: Array.from({ length: to - after }, (_, i) => wire(String(args.conversationId), after + 1 + i)),
          nextAfterSequence: to,
          hasMore: to < latest,
        };
      }
      return undefined;
    });
    await s.materialiser.recoverHistory();
    expect(pages).toEqual(["c1:250", "c1:0", "c1:200"]);
    const ids = s.written().map((r) => String(r.sourceEventId));
    // The newest message first (it names the session), then the window, then the history below it.
    expect(ids[0]).toBe("c1-450");
    expect(ids.slice(1, 200)).toEqual(Array.from({ length: 199 }, (_, i) => `c1-${251 + i}`));
    expect(new Set(ids)).toEqual(new Set(Array.from({ length: latest }, (_, i) => `c1-${i + 1}`)));
    expect(
      s.calls.filter(([n]) => n === "desktop_canonical_open_or_create_session_fast").map(([, r]) => [r.id, r.title]),
    ).toEqual([["session:c1", "note 450"]]);
    // Once per page.
    await s.materialiser.recoverHistory();
    expect(pages).toHaveLength(3);

    // A cursor that does not move ends the recovery with its failure.
    const reports: Array<[string, string]> = [];
    stuck = true;
    coverageLooks = 10;
    pages.length = 0;
    const again = store(
      {},
      { sleep: async () => {}, report: (line, error) => reports.push([line, String(error)]) },
      (name, args) =>
        name === "desktop_chat_sync_messages_page" ||
        name === "desktop_chat_sync_conversations" ||
        name === "desktop_chat_sync_coverage" ||
        name === "desktop_chat_sync_recovery_message_ids" ||
        name === "desktop_canonical_existing_message_sources"
          ? s_answer(name, args)
          : undefined,
    );
    function s_answer(name: string, args: Record<string, unknown>) {
      if (name === "desktop_chat_sync_conversations") return [conversation("c1")];
      if (name === "desktop_chat_sync_coverage")
        return [{ conversationId: "c1", earliestSequence: 1, latestSequence: latest, messageCount: latest }];
      if (name === "desktop_chat_sync_recovery_message_ids") return { messageIds: ["c1-1"] };
      if (name === "desktop_canonical_existing_message_sources") return [];
      const after = Number(args.afterSequence);
      pages.push(`c1:${after}`);
      if (after === 0) return { messages: [wire("c1", 1)], nextAfterSequence: 0, hasMore: true };
      return {
        messages: Array.from({ length: latest - after }, (_, i) => wire("c1", after + 1 + i)),
        nextAfterSequence: latest,
        hasMore: false,
      };
    }
    await again.materialiser.recoverHistory();
    expect(pages).toEqual(["c1:250", "c1:0"]);
    expect(reports).toEqual([
      [
        "[cloud-self-agent-sync] native history recovery failed",
        "Error: Native self-agent history did not advance its sequence cursor.",
      ],
    ]);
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
