// Reconcile passes of the own-agent sync against the fake cloud over real
// HTTP: what goes up, under which client ids, and what never goes up twice.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CloudAccount } from "../../src/cloud/account";
import { CloudApiClient } from "../../src/cloud/api";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { decodeAgentResponse } from "../../src/envelopes/agentResponse";
import { decodeDirectEnvelope } from "../../src/envelopes/direct";
import { clientIds } from "../../src/ownAgent/mirror";
import { loadLedger, loadRecoverySet } from "../../src/ownAgent/ledger";
import { SelfAgentSync, SOME_FAILED, type SelfAgentSyncPorts } from "../../src/ownAgent/selfAgentSync";
import { ChatSyncEngine } from "../../src/sync/engine";
import { fnv1a32, stableOperationId } from "../../src/shared/stableId";
import type { CanonicalMessage, CanonicalSession } from "../../src/transcript/canonical";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

const cloud = fakeCloudForBlock();
let desktop: FakeDesktop;
beforeEach(() => {
  desktop = installFakeDesktop();
});
afterEach(() => desktop.uninstall());

interface FakeMessage {
  id: string;
  conversation_id: string;
  conversation_sequence: number;
  client_message_id: string;
  kind: string;
  content: { blocks: Array<{ text: string }>; canonical_history?: { local_message_id: string } };
}
interface FakeConversation {
  id: string;
  kind: string;
  client_session_id: string;
  seq: number;
  createdAt: string;
  personalTitles?: Record<string, string | null>;
  prefsVersion?: Record<string, number>;
}
const cloudState = async () =>
  (await (await fetch(`${cloud.origin()}/__fake/state`)).json()) as {
    conversations: FakeConversation[];
    messages: FakeMessage[];
  };
const posts = async () =>
  ((await (await fetch(`${cloud.origin()}/__fake/log`)).json()) as Array<{ method: string; path: string }>).filter(
    (e) => e.method === "POST" && e.path.endsWith("/messages"),
  ).length;

const AGENT = "agent:local";
function session(id: string, over: Partial<CanonicalSession> = {}): CanonicalSession {
  return {
    id,
    kind: "self-agent",
    title: "Trip plans",
    status: "active",
    createdByIdentityId: "human:me",
    primaryIdentityId: AGENT,
    metadata: {},
    createdAtMs: 1,
    updatedAtMs: 1,
    ...over,
  };
}
function message(
  id: string,
  sessionId: string,
  role: "user" | "owned-agent",
  text: string,
  createdAtMs: number,
  over: Partial<CanonicalMessage> = {},
): CanonicalMessage {
  return {
    id,
    sessionId,
    senderIdentityId: role === "user" ? "human:me" : AGENT,
    senderRole: role,
    messageKind: role === "user" ? "text" : "agent-turn",
    contentText: text,
    content: {},
    parentMessageId: null,
    status: role === "user" ? "sent" : "complete",
    sequenceNum: 0,
    createdAtMs,
    sourceTransport: "desktop-chat",
    ...over,
  };
}

async function setUp() {
  const client = new CloudApiClient({ origin: cloud.origin() });
  const account = new CloudAccount({ client });
  await account.signUp({ email: "ada@example.test", password: "long enough", displayName: "Ada" });
  const token = (await cloudSessionStore.load())!.token;
  const me = String(account.state.account!.accountId);
  account.dispose();
  client.activeAccountId = me;
  const engine = new ChatSyncEngine(client);
  const sessions: CanonicalSession[] = [];
  const messages: CanonicalMessage[] = [];
  desktop.answer.set("desktop_canonical_session_catalog", () => ({
    profile: { humanIdentityId: "human:me", activeAgentIdentityId: AGENT },
    identities: [
      { id: AGENT, kind: "agent", displayName: "Tamsu", metadata: { isOwned: true, accountId: me } },
      { id: "human:me", kind: "human", displayName: "Ada" },
    ],
    // The store moves a session's update time whenever one of its messages changes.
    sessions: sessions.map((x) => ({
      ...x,
      updatedAtMs: fnv1a32(JSON.stringify(messages.filter((m) => m.sessionId === x.id))),
    })),
  }));
  desktop.answer.set("desktop_canonical_session_messages", (args) => {
    const list = messages.filter((m) => m.sessionId === args?.sessionId).sort((a, b) => a.createdAtMs - b.createdAtMs);
    return { messages: list, hasOlder: false, oldestSequenceNum: null };
  });
  // The back end's cache as the cloud holds it; `age` makes its conversations older.
  const age = { ms: 0 };
  desktop.answer.set("desktop_chat_sync_conversations", async () =>
    (await cloudState()).conversations.map((c) => ({
      id: c.id,
      kind: c.kind,
      legacy_session_id: c.client_session_id,
      latest_message_sequence: c.seq,
      created_at: new Date(Date.parse(c.createdAt) - age.ms).toISOString(),
      preferences: {
        account_id: me,
        personal_title: c.personalTitles?.[me] ?? null,
        version: c.prefsVersion?.[me] ?? 1,
      },
    })),
  );
  desktop.answer.set("desktop_chat_sync_message_refs", async (args) => {
    const ids = new Set(args?.conversationIds as string[]);
    return (await cloudState()).messages
      .filter((m) => ids.has(m.conversation_id))
      .map((m) => ({ id: m.id, client_message_id: m.client_message_id, conversation_id: m.conversation_id }));
  });
  const processed: string[] = [];
  let nowMs = Date.now();
  const reports: string[] = [];
  const ports: SelfAgentSyncPorts = {
    accountId: me,
    token: async () => token,
    invoke: (name, args) =>
      (window as unknown as { __TAMSU__: { invoke: (n: string, a?: unknown) => Promise<never> } }).__TAMSU__.invoke(
        name,
        args,
      ),
    engine,
    markProcessed: (id) => processed.push(id),
    diffSync: async () => {},
    now: () => nowMs,
    report: (line, error) => reports.push(`${line}: ${error instanceof Error ? error.message : String(error)}`),
  };
  return {
    age,
    me,
    token,
    engine,
    sessions,
    messages,
    processed,
    reports,
    ports,
    advance: (ms: number) => (nowMs += ms),
    now: () => nowMs,
  };
}

const texts = async (sessionId: string) => {
  const state = await cloudState();
  const c = state.conversations.find((x) => x.client_session_id === sessionId);
  return state.messages.filter((m) => m.conversation_id === c?.id);
};

describe("own-agent reconcile passes", () => {
  it("recover a session the cloud does not know: its history goes up once, answers linked to their requests", async () => {
    const t = await setUp();
    t.sessions.push(session("session:trip"));
    t.messages.push(
      message("m1", "session:trip", "user", "Plan Lisbon", t.now() - 5000),
      message("a1", "session:trip", "owned-agent", "Day one: Alfama.", t.now() - 4000, { parentMessageId: "m1" }),
    );
    const sync = new SelfAgentSync(t.ports);
    await sync.request();
    expect(t.reports).toEqual([]);
    const sent = await texts("session:trip");
    expect(sent.map((m) => [m.kind, m.client_message_id])).toEqual([
      ["canonical-history-user", clientIds.request("session:trip", "m1")],
      ["canonical-history-agent", clientIds.answer("session:trip", "m1")],
    ]);
    expect(sent[0].content.canonical_history?.local_message_id).toBe("m1");
    expect(decodeAgentResponse(sent[1].content.blocks[0].text)).toMatchObject({
      requestId: sent[0].id,
      text: "Day one: Alfama.",
      deliveryState: "complete",
    });
    expect(loadLedger(t.me).m1.cloudMessageId).toBe(sent[0].id);
    expect(loadRecoverySet(t.me)).toEqual([]);
    // A recovered request is history, not a request for this device to run again later.
    expect(t.processed).toEqual([]);

    const before = await posts();
    await sync.request();
    expect(await posts()).toBe(before);
  });

  it("upload only what is written after a device's first pass, under stable ids, and never twice", async () => {
    const t = await setUp();
    // The conversation exists, older than a day, with the history another device put there.
    t.age.ms = 2 * 86400000;
    const c = await t.engine.ensureConversation(t.token, {
      peer: t.me,
      sessionId: "session:trip",
      kind: "ai",
      memberIds: [t.me],
      accountId: t.me,
    });
    await t.engine.sendMessage(t.token, t.me, "older 1", { accountId: t.me, sessionId: "session:trip" });
    await t.engine.sendMessage(t.token, t.me, "older 2", { accountId: t.me, sessionId: "session:trip" });
    expect(c.kind).toBe("ai");
    t.sessions.push(session("session:trip"));
    t.messages.push(message("old", "session:trip", "user", "Existing question", t.now() - 100000));
    const sync = new SelfAgentSync(t.ports);
    await sync.request();
    expect((await texts("session:trip")).map((m) => m.content.blocks[0].text)).toEqual(["older 1", "older 2"]);
    expect(loadLedger(t.me).old).toMatchObject({ skippedLocalBackfill: true });

    t.advance(1000);
    t.messages.push(
      message("m2", "session:trip", "user", "Add a day in Sintra", t.now()),
      message("a2", "session:trip", "owned-agent", "Sintra on day three.", t.now() + 10),
    );
    // Two passes asked for at once: the second waits for the first and finds nothing left.
    await Promise.all([sync.request(), sync.request()]);
    const sent = (await texts("session:trip")).slice(2);
    expect(sent.map((m) => [m.kind, m.client_message_id, m.content.blocks[0].text.slice(0, 12)])).toEqual([
      ["text", clientIds.request("session:trip", "m2"), "Add a day in"],
      ["text", clientIds.answer("session:trip", "m2"), "tamsu-cloud-"],
    ]);
    expect(decodeAgentResponse(sent[1].content.blocks[0].text)?.requestId).toBe(sent[0].id);
    expect(t.processed).toEqual([sent[0].id]);

    // Unchanged sessions are not read again; a page that lost its ledger finds its uploads again by client id and posts nothing.
    const asked: string[] = [];
    desktop.calls.length = 0;
    await sync.request();
    for (const [name] of desktop.calls) asked.push(name);
    expect(asked).not.toContain("desktop_canonical_session_messages");
    localStorage.removeItem(`tamsu.cloud.selfAgentSync.chat:${t.me}`);
    const before = await posts();
    await new SelfAgentSync(t.ports).request();
    expect(await posts()).toBe(before);
    expect(loadLedger(t.me).m2.cloudMessageId).toBe(sent[0].id);
  });

  it("send a queued request's notice once, and exactly one answer when it was cancelled while queued", async () => {
    const t = await setUp();
    await t.engine.ensureConversation(t.token, {
      peer: t.me,
      sessionId: "session:q",
      kind: "ai",
      memberIds: [t.me],
      accountId: t.me,
    });
    await t.engine.sendMessage(t.token, t.me, "seed", { accountId: t.me, sessionId: "session:q" });
    t.sessions.push(session("session:q"));
    const sync = new SelfAgentSync(t.ports);
    await sync.request();
    t.advance(1000);
    const queued = message("q1", "session:q", "user", "Then book the hotel", t.now(), {
      content: { queued: true, queueState: "queued" },
    });
    t.messages.push(queued);
    await sync.request();
    await sync.request();
    queued.content = { queued: true, queueState: "cancelled", cancelledAtMs: t.now() + 50 };
    await sync.request();
    await sync.request();
    const sent = (await texts("session:q")).slice(1);
    const answers = sent.slice(1).map((m) => decodeAgentResponse(m.content.blocks[0].text));
    expect(sent[0].content.blocks[0].text).toBe("Then book the hotel");
    expect(answers).toMatchObject([
      {
        requestId: sent[0].id,
        text: "",
        deliveryState: "processing",
        execution: { phase: "queued", summary: "Queued next", completed: false },
      },
      {
        requestId: sent[0].id,
        text: "Request canceled.",
        deliveryState: "cancelled",
        execution: { phase: "cancelled", completed: true },
      },
    ]);
  });

  it("post a session's agent identity marker once, with the target agent in a direct envelope", async () => {
    const t = await setUp();
    t.sessions.push(
      session("session:writer", {
        kind: "direct-agent",
        metadata: { createdFrom: "chat-create-flow", cloudAgentId: "cloud_agent_writer", cloudAgentName: "Writer" },
      }),
    );
    const sync = new SelfAgentSync(t.ports);
    await sync.request();
    await sync.request();
    const sent = await texts("session:writer");
    expect(sent.map((m) => [m.kind, m.client_message_id])).toEqual([
      ["canonical-history-agent-identity", clientIds.agentIdentity("session:writer")],
    ]);
    expect(decodeDirectEnvelope(sent[0].content.blocks[0].text)).toMatchObject({
      text: "",
      targetCloudAgentId: "cloud_agent_writer",
      targetCloudAgentName: "Writer",
      targetCloudAgentOwnerAccountId: t.me,
    });
    expect(loadLedger(t.me)[`agent-identity:session:writer`].cloudMessageId).toBe(sent[0].id);
  });

  it("keep what went up when one upload fails, and pause passes for 30 s after a failure", async () => {
    const t = await setUp();
    t.sessions.push(session("session:a"), session("session:b"));
    t.messages.push(
      message("ma", "session:a", "user", "first", t.now() - 10),
      message("mb", "session:b", "user", "second", t.now() - 5),
    );
    let failing = 2;
    const send = t.engine.sendMessage.bind(t.engine);
    t.ports.engine = Object.assign(Object.create(t.engine), {
      sendMessage: (...args: Parameters<ChatSyncEngine["sendMessage"]>) =>
        args[3]?.sessionId === "session:b" && failing-- > 0
          ? Promise.reject(new Error("The cloud is busy."))
          : send(...args),
    });
    const sync = new SelfAgentSync(t.ports);
    await sync.request();
    expect(t.reports).toEqual(["[cloud-self-agent-sync] failed to reconcile agent sessions: The cloud is busy."]);
    expect((await texts("session:a")).length).toBe(1);
    expect((await texts("session:b")).length).toBe(0);
    // The recovery set keeps the failed session for the next pass.
    expect(loadRecoverySet(t.me)).toContain("session:b");

    t.advance(29000);
    await sync.request();
    expect(t.reports).toHaveLength(1);
    t.advance(2000);
    await sync.request();
    expect(t.reports[1]).toBe(`[cloud-self-agent-sync] failed to reconcile agent sessions: The cloud is busy.`);
    t.advance(31000);
    await sync.request();
    expect(t.reports).toHaveLength(2);
    expect((await texts("session:b")).map((m) => m.content.blocks[0].text)).toEqual(["second"]);
    expect((await texts("session:a")).length).toBe(1);
    expect(SOME_FAILED).toMatch(/other messages were preserved/);
  });

  it("backfill the images of a request whose cloud copy went up without them: uploaded once, named for that message, once per page", async () => {
    const t = await setUp();
    t.sessions.push(session("session:photos"));
    const image = { kind: "image", name: "harbour.png", mimeType: "image/png", localPath: "/tmp/harbour.png" };
    t.messages.push(
      message("p1", "session:photos", "user", "what boat is this?", t.now() - 5000, {
        content: { attachments: [image] },
      }),
      // A file among the images, or an image the cloud already has, is not backfilled.
      message("p2", "session:photos", "user", "and this?", t.now() - 4000, {
        content: { attachments: [image, { kind: "file", name: "notes.txt", localPath: "/tmp/notes.txt" }] },
      }),
      message("p3", "session:photos", "user", "uploaded", t.now() - 3000, {
        content: { attachments: [{ ...image, attachmentId: "att_old" }] },
      }),
    );
    desktop.answer.set("desktop_chat_sync_messages_page", async (args) => {
      const after = Number(args?.afterSequence);
      const list = (await cloudState()).messages.filter(
        (m) => m.conversation_id === args?.conversationId && m.conversation_sequence > after,
      );
      const page = list.slice(0, Number(args?.limit));
      return {
        messages: page,
        nextAfterSequence: page.at(-1)?.conversation_sequence ?? after,
        hasMore: list.length > page.length,
      };
    });
    // The first pass recovers the session without an uploader: the requests go up without their images.
    await new SelfAgentSync(t.ports).request();
    expect(t.reports).toEqual([]);
    const uploads: unknown[][] = [];
    const restored: Array<[string, string, unknown]> = [];
    const client = new CloudApiClient({ origin: cloud.origin() });
    client.activeAccountId = t.me;
    const ports: SelfAgentSyncPorts = {
      ...t.ports,
      uploadAttachments: async (_token, files) => {
        uploads.push(files);
        return [{ attachmentId: `att_${uploads.length}`, name: "harbour.png", kind: "image" }];
      },
      restoreMissingImages: async (token, conversationId, messageId, images) => {
        restored.push([conversationId, messageId, images]);
        return client.restoreMissingImages(token, conversationId, messageId, images);
      },
    };
    const sync = new SelfAgentSync(ports);
    await sync.request();
    expect(t.reports).toEqual([]);
    const p1 = (await texts("session:photos")).find((m) => m.content.canonical_history?.local_message_id === "p1")!;
    expect(uploads).toEqual([[image]]);
    expect(restored).toEqual([
      [p1.conversation_id, p1.id, { images: [{ attachment_id: "att_1", name: "harbour.png" }] }],
    ]);
    expect(
      ((await cloudState()).messages.find((m) => m.id === p1.id) as unknown as { attachment_ids: string[] })
        .attachment_ids,
    ).toEqual(["att_1"]);
    expect(loadLedger(t.me)["image-backfill:p1"]).toMatchObject({
      cloudMessageId: p1.id,
      uploadedAttachments: [{ attachmentId: "att_1" }],
    });
    // Nothing again, in this page or the next.
    t.messages.push(message("p4", "session:photos", "user", "thanks", t.now() - 1000));
    await sync.request();
    await new SelfAgentSync(ports).request();
    expect([uploads.length, restored.length]).toEqual([1, 1]);
  });

  it("send a manual session title as the personal title once, and let an automatic one give way to the cloud's", async () => {
    const t = await setUp();
    t.age.ms = 2 * 86400000;
    for (const id of ["session:manual", "session:auto"]) {
      await t.engine.ensureConversation(t.token, {
        peer: t.me,
        sessionId: id,
        kind: "ai",
        memberIds: [t.me],
        accountId: t.me,
      });
      await t.engine.sendMessage(t.token, t.me, "seed", { accountId: t.me, sessionId: id });
    }
    await t.engine.updateTitle(t.token, "session:auto", "Named on the phone");
    t.sessions.push(
      session("session:manual", { title: "Lisbon in May", metadata: { titleSource: "manual" } }),
      session("session:auto", { title: "Trip question", metadata: { titleSource: "auto", titleRevision: 1 } }),
      session("session:new", { title: "New chat" }),
    );
    const sync = new SelfAgentSync(t.ports);
    await sync.request();
    await sync.request();
    const titles = (await (await fetch(`${cloud.origin()}/__fake/state`)).json()).conversations.map(
      (c: { client_session_id: string; personalTitles?: Record<string, string> }) => [
        c.client_session_id,
        c.personalTitles?.[t.me] ?? null,
      ],
    );
    expect(titles).toEqual(
      expect.arrayContaining([
        ["session:manual", "Lisbon in May"],
        ["session:auto", "Named on the phone"],
      ]),
    );
    const puts = (
      (await (await fetch(`${cloud.origin()}/__fake/log`)).json()) as Array<{ method: string; path: string }>
    ).filter((e) => e.path.endsWith("/preferences"));
    expect(puts).toHaveLength(2);
  });

  it("stream a running turn's state: changes at least 5 s apart under new revisions, heartbeats in their 30 s slot", async () => {
    const t = await setUp();
    t.age.ms = 2 * 86400000;
    await t.engine.ensureConversation(t.token, {
      peer: t.me,
      sessionId: "session:run",
      kind: "ai",
      memberIds: [t.me],
      accountId: t.me,
    });
    await t.engine.sendMessage(t.token, t.me, "seed", { accountId: t.me, sessionId: "session:run" });
    t.sessions.push(session("session:run"));
    const timers: Array<{ run: () => void; ms: number; cancelled: boolean }> = [];
    t.ports.schedule = (run, ms) => {
      const timer = { run, ms, cancelled: false };
      timers.push(timer);
      return () => void (timer.cancelled = true);
    };
    const sync = new SelfAgentSync(t.ports);
    await sync.request();
    t.advance(1000);
    t.messages.push(message("r1", "session:run", "user", "Summarise the week", t.now()));
    await sync.request();
    const requestId = loadLedger(t.me).r1.cloudMessageId;
    const turn = { id: "turn-1", sessionId: "session:run", status: "running", assistantText: "", completed: false };
    const answers = async () =>
      (await texts("session:run"))
        .filter((m) => decodeAgentResponse(m.content.blocks[0].text))
        .map((m) => [m.client_message_id, decodeAgentResponse(m.content.blocks[0].text)!.text]);

    await sync.noteTurns([turn]);
    t.advance(1000);
    await sync.noteTurns([{ ...turn, assistantText: "Monday:" }]);
    expect(await answers()).toEqual([[stableOperationId("self-agent:session:run:r1:execution:1"), ""]]);
    const pending = timers.filter((x) => !x.cancelled && x.ms < 30000);
    expect(pending.map((x) => x.ms)).toEqual([4000]);
    t.advance(4000);
    pending[0].run();
    await sync.noteTurns([{ ...turn, assistantText: "Monday:" }]);
    expect((await answers()).map((a) => a[1])).toEqual(["", "Monday:"]);
    expect((await answers())[1][0]).toBe(stableOperationId("self-agent:session:run:r1:execution:2"));

    const heartbeat = timers.find((x) => x.ms === 30000)!;
    t.advance(30000);
    heartbeat.run();
    await sync.noteTurns([{ ...turn, assistantText: "Monday:" }]);
    expect((await answers())[2][0]).toBe(
      stableOperationId(`self-agent:session:run:r1:processing:${Math.floor(t.now() / 30000)}`),
    );
    for (const m of await texts("session:run")) {
      const answer = decodeAgentResponse(m.content.blocks[0].text);
      if (answer)
        expect(answer).toMatchObject({ requestId, deliveryState: "processing", execution: { completed: false } });
    }
    sync.dispose();
  });

  it("know their own uploads, from the moment they are posted and after a restart, so they are never run as another device's", async () => {
    const t = await setUp();
    t.age.ms = 2 * 86400000;
    await t.engine.ensureConversation(t.token, {
      peer: t.me,
      sessionId: "session:mine",
      kind: "ai",
      memberIds: [t.me],
      accountId: t.me,
    });
    await t.engine.sendMessage(t.token, t.me, "seed", { accountId: t.me, sessionId: "session:mine" });
    t.sessions.push(session("session:mine"));
    const sync = new SelfAgentSync(t.ports);
    await sync.request();
    t.advance(1000);
    t.messages.push(message("local-1", "session:mine", "user", "Draft the invitation", t.now()));
    // The cloud's copy reaches the page while the post is still under way.
    const seen: boolean[] = [];
    const send = t.engine.sendMessage.bind(t.engine);
    t.ports.engine = Object.assign(Object.create(t.engine), {
      sendMessage: async (...args: Parameters<ChatSyncEngine["sendMessage"]>) => {
        seen.push(
          sync.uploadedHere({
            messageId: "not-known-yet",
            clientMessageId: stableOperationId(args[3]!.clientMessageId!),
          }),
        );
        return send(...args);
      },
    });
    await sync.request();
    expect(seen).toEqual([true]);
    const [uploaded] = (await texts("session:mine")).slice(1);
    expect(new SelfAgentSync(t.ports).uploadedHere({ messageId: uploaded.id, clientMessageId: null })).toBe(true);
    expect(sync.uploadedHere({ messageId: "msg_from_the_phone", clientMessageId: "phone-1" })).toBe(false);
  });
});
