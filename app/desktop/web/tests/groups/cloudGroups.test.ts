// The groups beside the workspace, on the fake cloud: a member's device
// applies each received envelope once, drops a forged one, and sends into
// the group through the outbox.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CloudAccount } from "../../src/cloud/account";
import { CloudApiClient } from "../../src/cloud/api";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { decodeGroupEnvelope } from "../../src/envelopes/group";
import { discussionPorts, discussionTargetOf, replyOf, threadAction } from "../../src/messageActions/discussion";
import { projectSession } from "../support/projectOnce";
import { outboxEntrySender, sendGroupEnvelope } from "../../src/groups/groupSend";
import { GroupOutbox, type OutboxStorage } from "../../src/groups/outbox";
import { deliveryStatus, emptyOutboxState, type OutboxEntry } from "../../src/groups/outboxState";
import { GroupOutboxRetryLoop } from "../../src/groups/outboxLoop";
import { ChatSyncEngine } from "../../src/sync/engine";
import { GroupAgentAnswerer } from "../../src/groups/agentAnswer";
import { encodeAgentCancel } from "../../src/envelopes/direct";
import type { TurnSnapshot } from "../../src/turns/snapshots";
import type { JsonObject } from "../../src/transcript/canonical";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";
import { CloudGroups, BOB, CAROL, ME, conversation, groupText, received } from "./fixtures";

const cloud = fakeCloudForBlock();
let desktop: FakeDesktop;
beforeEach(() => {
  desktop = installFakeDesktop();
});
afterEach(() => desktop.uninstall());

async function member(email: string, displayName: string) {
  const client = new CloudApiClient({ origin: cloud.origin() });
  const account = new CloudAccount({ client });
  await account.signUp({ email, password: "long enough", displayName });
  const token = (await cloudSessionStore.load())!.token;
  const accountId = String(account.state.account!.accountId);
  account.dispose();
  client.activeAccountId = accountId;
  return { client, token, accountId, engine: new ChatSyncEngine(client), displayName };
}
type Member = Awaited<ReturnType<typeof member>>;

// A member's groups with a stand-in canonical store that records each command.
function groupsOf(m: Member, extra: Partial<ConstructorParameters<typeof CloudGroups>[0]> = {}) {
  const commands: string[] = [];
  const upserts: JsonObject[] = [];
  let changes = 0;
  const groups = new CloudGroups({
    accountId: m.accountId,
    displayName: () => m.displayName,
    token: async () => m.token,
    send: (token, peer, body, options) =>
      m.engine.sendMessage(token, peer, body, { ...options, accountId: m.accountId }),
    conversation: (id) => m.engine.conversation(id),
    outbox: new GroupOutbox(m.accountId),
    write: async (entry) => ({ id: entry.canonicalMessageId, ...deliveryStatus(entry) }),
    onCanonicalChange: () => (changes += 1),
    invoke: async (name, args) => {
      commands.push(name);
      if (name === "desktop_canonical_session_catalog") return { identities: [], sessions: [], participants: [] };
      const r = (args as { request: JsonObject }).request;
      if (name === "desktop_canonical_open_or_create_session_fast")
        return { session: { createdAtMs: 0, updatedAtMs: 0, ...r }, participants: [] };
      if (name === "desktop_canonical_upsert_message_fast") upserts.push(r);
      return r;
    },
    ...extra,
  });
  const pull = async () => {
    const page = await m.engine.syncEvents(m.token, "0");
    groups.messages.applyEvents(page.events);
    await groups.replay();
  };
  return { groups, commands, pull, changes: () => changes, requests: () => upserts };
}

// A member's groups without the cloud: the test hands in what it reads and how the back end answers.
const standaloneGroups = (
  over: Partial<ConstructorParameters<typeof CloudGroups>[0]> &
    Pick<ConstructorParameters<typeof CloudGroups>[0], "invoke">,
) =>
  new CloudGroups({
    accountId: ME,
    displayName: () => "Me",
    token: async () => "t",
    send: async () => null as never,
    conversation: () => null,
    outbox: null,
    onCanonicalChange: () => {},
    ...over,
  });

// The canonical catalogue the back end answers, of these group sessions.
const groupCatalog = (...sessions: JsonObject[]) => ({ identities: [], participants: [], sessions });
const groupSession = (id: string, title: string) => ({
  id,
  kind: "group",
  title,
  status: "active",
  createdByIdentityId: `human:${ME}`,
  createdAtMs: 0,
  updatedAtMs: 0,
});

describe("cloud groups beside the workspace", () => {
  it("applies each received envelope once, drops a forged one, and sends into the group", async () => {
    const ada = await member("ada@example.test", "Ada");
    const bob = await member("bob@example.test", "Bob");
    const participants = [
      { accountId: ada.accountId, displayName: "Ada", role: "admin" },
      { accountId: bob.accountId, displayName: "Bob" },
    ];
    const base = { groupId: "group:trip", createdByAccountId: ada.accountId, participants };
    const adaPorts = {
      accountId: ada.accountId,
      token: ada.token,
      displayName: "Ada",
      index: null,
      outbox: null,
      send: ada.engine.sendMessage.bind(ada.engine),
      report: () => {},
    };
    await sendGroupEnvelope({ ...base, kind: "group-invite", groupTitle: "Trip" }, adaPorts);
    await sendGroupEnvelope(
      { ...base, kind: "group-message", message: { id: "gm-1", text: "Who books the train?" } },
      adaPorts,
    );
    // Ada claims Bob as the actor of a rename: Bob's device must not take it.
    await sendGroupEnvelope(
      { ...base, kind: "group-update", groupTitle: "Stolen", actor: { accountId: bob.accountId, displayName: "Bob" } },
      adaPorts,
    );

    const bobs = groupsOf(bob);
    await bobs.pull();
    const state = bobs.groups.canonicalState!;
    expect(state.sessions.find((s) => s.id === "group:trip")?.metadata).toMatchObject({ customName: "Trip" });
    expect(state.messages.map((m) => [m.id, m.contentText])).toContainEqual(["gm-1", "Who books the train?"]);
    expect(bobs.changes()).toBe(1);
    expect(bobs.groups.owns("group:trip")).toBe(true);
    expect(bobs.groups.owns("group:unknown")).toBe(false);
    const applied = bobs.commands.length;
    await bobs.pull();
    expect(bobs.commands.length).toBe(applied);

    await bobs.groups.send("group:trip", "  I do  ");
    const adaPage = await ada.engine.syncEvents(ada.token, "0");
    const fromBob = adaPage.events
      .map((e) => decodeGroupEnvelope((e.payload as { message?: { body?: string } }).message?.body))
      .filter((e) => e?.message?.senderAccountId === bob.accountId);
    expect(fromBob.map((e) => [e!.groupId, e!.message!.text, e!.createdByAccountId])).toEqual([
      ["group:trip", "I do", ada.accountId],
    ]);
    await expect(bobs.groups.send("group:none", "x")).rejects.toThrow("This group is unavailable");

    // A message of the group opens its discussion in the group's cloud conversation; a reply goes into
    // the group with the root's thread action and is on the root's thread page for every member.
    const root = projectSession(bobs.groups.canonicalState!, "group:trip")!.rows.find(
      (r) => r.text === "Who books the train?",
    )!;
    const target = discussionTargetOf(root, { id: "group:trip", canonicalSessionId: "group:trip", type: "group" })!;
    expect(target).toMatchObject({
      conversationId: expect.any(String),
      rootMessageId: expect.any(String),
      sessionId: "group:trip",
      conversationKind: "group",
      peerAccountId: null,
    });
    const replyPorts = discussionPorts(
      null,
      () => bob.accountId,
      null,
      (groupId, text, action) => bobs.groups.send(groupId, text, [], [], { messageAction: action }),
    );
    await replyPorts.send(target, "I can", threadAction(target));
    const page = (await ada.client.thread(ada.token, target.conversationId, target.rootMessageId)) as {
      root: unknown;
      messages: unknown[];
    };
    expect([replyOf(page.root)?.text, page.messages.map((m) => replyOf(m)?.text)]).toEqual([
      "Who books the train?",
      ["I can"],
    ]);
    await expect(discussionPorts(null, () => bob.accountId).send(target, "lost", threadAction(target))).rejects.toThrow(
      "Could not send to this discussion.",
    );
    // Ada's device links the reply to the root's row (the action names the root's cloud message).
    const adas = groupsOf(ada);
    await adas.pull();
    const reply = adas.groups.canonicalState!.messages.find((m) => m.contentText === "I can")!;
    expect([reply.parentMessageId, (reply.content as JsonObject).replyToMessageId]).toEqual(["gm-1", "gm-1"]);

    // A discussion reply carries the thread action of its root.
    const thread = {
      schemaVersion: 1 as const,
      kind: "thread" as const,
      source: {
        sourceSessionId: "group:trip",
        sourceMessageId: "gm-1",
        senderLabel: "Ada",
        sourceMessageKind: "text",
        textPreview: "Who books the train?",
        attachmentCount: 0,
        createdAtMs: null,
        timeLabel: null,
        mentions: [],
      },
    };
    await bobs.groups.send("group:trip", "Me, tonight", [], [], { messageAction: thread });
    const replies = (await ada.engine.syncEvents(ada.token, "0")).events
      .map((e) => decodeGroupEnvelope((e.payload as { message?: { body?: string } }).message?.body)?.message)
      .filter((m) => m?.text === "Me, tonight");
    expect(replies.map((m) => [m?.messageAction?.kind, m?.messageAction?.source.sourceMessageId])).toEqual([
      ["thread", "gm-1"],
    ]);

    // A picture the composer uploaded goes in the envelope and with the message.
    await bobs.groups.send(
      "group:trip",
      "The view",
      [],
      [
        {
          attachmentId: "att_view",
          name: "view.jpg",
          kind: "image",
          mimeType: "image/jpeg",
          sizeBytes: 2048,
          widthPixels: 40,
          heightPixels: 30,
        },
      ],
    );
    const cloudNow = (await (await fetch(`${cloud.origin()}/__fake/state`)).json()) as {
      messages: Array<{
        attachment_ids: string[];
        content: { blocks: Array<{ text: string }>; legacy_attachments: unknown[] };
      }>;
    };
    const withPicture = cloudNow.messages.find(
      (m) => decodeGroupEnvelope(m.content.blocks[0].text)?.message?.text === "The view",
    )!;
    expect(withPicture.attachment_ids).toEqual(["att_view"]);
    expect(decodeGroupEnvelope(withPicture.content.blocks[0].text)?.message?.attachments).toMatchObject([
      { attachmentId: "att_view", name: "view.jpg", kind: "image", widthPixels: 40, heightPixels: 30 },
    ]);
    // The message names the picture as the envelope does, so a member's row draws it from either.
    expect(withPicture.content.legacy_attachments).toEqual([
      {
        attachmentId: "att_view",
        name: "view.jpg",
        kind: "image",
        mimeType: "image/jpeg",
        sizeBytes: 2048,
        widthPixels: 40,
        heightPixels: 30,
      },
    ]);
    await adas.pull();
    const adasView = projectSession(adas.groups.canonicalState!, "group:trip")!.rows.find((r) => r.text === "The view");
    expect(adasView?.attachments).toMatchObject([{ attachmentId: "att_view", name: "view.jpg", kind: "image" }]);

    // A voice message (a forwarded one carries its action) names its recording in the envelope and on the message.
    const forward = { ...thread, kind: "forward" as const };
    const voice = {
      mediaId: "att_voice",
      mimeType: "audio/mp4",
      durationMs: 3200,
      waveformSamples: [0.1, 0.6, 0.3],
      transcript: "See you there",
      transcription: {
        status: "ready" as const,
        sourceVersion: "att_voice",
        engine: "apple-speech-v1" as const,
        attempts: 1,
      },
    };
    await bobs.groups.sendVoice("group:trip", voice, { messageAction: forward });
    const afterVoice = (await (await fetch(`${cloud.origin()}/__fake/state`)).json()) as {
      messages: Array<{ attachment_ids: string[]; kind: string; content: { blocks: Array<{ text: string }> } }>;
    };
    const voiced = afterVoice.messages.find(
      (m) => decodeGroupEnvelope(m.content.blocks[0].text)?.message?.voiceMessage,
    )!;
    expect(voiced.attachment_ids).toEqual(["att_voice"]);
    expect(decodeGroupEnvelope(voiced.content.blocks[0].text)?.message).toMatchObject({
      messageKind: "voice",
      attachments: [],
      voiceMessage: { mediaId: "att_voice", durationMs: 3200, transcript: "See you there" },
      messageAction: { kind: "forward" },
    });
    await expect(bobs.groups.sendVoice("group:trip", { ...voice, mediaId: null })).rejects.toThrow(
      "no uploaded recording",
    );
  });

  it("a member's request to another member's agent is answered from the owner's device, and the sender's cancel stops the next one", async () => {
    const ada = await member("ada@example.test", "Ada");
    const bob = await member("bob@example.test", "Bob");
    const participants = [
      { accountId: ada.accountId, displayName: "Ada", role: "admin" },
      { accountId: bob.accountId, displayName: "Bob" },
    ];
    const base = { groupId: "group:trip", createdByAccountId: ada.accountId, participants };
    await sendGroupEnvelope(
      { ...base, kind: "group-invite", groupTitle: "Trip" },
      {
        accountId: ada.accountId,
        token: ada.token,
        displayName: "Ada",
        index: null,
        outbox: null,
        send: ada.engine.sendMessage.bind(ada.engine),
        report: () => {},
      },
    );
    const bobPorts = {
      accountId: bob.accountId,
      token: bob.token,
      displayName: "Bob",
      index: null,
      outbox: null,
      send: bob.engine.sendMessage.bind(bob.engine),
      report: () => {},
    };
    await sendGroupEnvelope(
      {
        ...base,
        kind: "group-message",
        message: { id: "ask-1", text: "@AdaTamsu which train is first?", senderAccountId: bob.accountId },
      },
      bobPorts,
    );

    // Ada's desktop: the turn starts, and its end is held until the test says.
    const started: Array<Record<string, unknown>> = [];
    const cancelled: string[] = [];
    let finish: (t: TurnSnapshot) => void = () => {};
    desktop.answer.set("desktop_canonical_upsert_identity_fast", (args) => args?.request);
    desktop.answer.set("desktop_canonical_upsert_message_fast", (args) => args?.request);
    desktop.answer.set("desktop_chat_cancel_turn", (args) => void cancelled.push(String(args?.turnId)));
    desktop.answer.set("desktop_chat_start_shared_message", (args) => {
      started.push(args ?? {});
      return {
        id: `turn-${started.length}`,
        sessionId: "s",
        prompt: "",
        status: "running",
        message: "",
        assistantText: "",
        thinkingText: "",
        tools: [],
        completed: false,
        succeeded: false,
      };
    });
    let adas: ReturnType<typeof groupsOf> | null = null;
    const answerer = new GroupAgentAnswerer({
      accountId: ada.accountId,
      displayName: () => "Ada",
      client: ada.client,
      token: async () => ada.token,
      invoke: (name, args) =>
        (window as unknown as { __TAMSU__: { invoke: (n: string, a?: unknown) => Promise<never> } }).__TAMSU__.invoke(
          name,
          args,
        ),
      waitForTurn: (turnId) => new Promise<TurnSnapshot>((resolve) => (finish = (t) => resolve({ ...t, id: turnId }))),
      send: (token, peer, body, options) =>
        ada.engine.sendMessage(token, peer, body, { ...options, accountId: ada.accountId }),
      index: () => adas?.groups.groupIndex ?? null,
      diffSync: async () => {},
      clock: { now: () => Date.now(), every: () => () => {} },
      report: () => {},
    });
    const runs: Array<Promise<void>> = [];
    adas = groupsOf(ada, {
      onGroupMessage: (request) => {
        const run = answerer.consider(request);
        if (run) runs.push(run);
      },
      onCancel: (id) => void answerer.cancelled(id),
    });
    await adas.pull();
    await expect.poll(() => started.length).toBe(1);
    await expect.poll(async () => (await bob.engine.syncEvents(bob.token, "0")).events.length).toBeGreaterThan(3);
    finish({
      id: "",
      sessionId: "s",
      prompt: "",
      status: "complete",
      message: "",
      assistantText: "The 7:05 to Porto.",
      thinkingText: "",
      tools: [],
      completed: true,
      succeeded: true,
    } as TurnSnapshot);
    await Promise.all(runs);

    const bobs = groupsOf(bob);
    await bobs.pull();
    const answer = bobs.groups.canonicalState!.messages.find((m) => m.parentMessageId === "ask-1")!;
    expect(answer).toMatchObject({
      senderRole: "external-agent",
      contentText: "The 7:05 to Porto.",
      id: `msg:cloud-agent-processing:ask-1:${ada.accountId}`,
    });
    expect((answer.content as JsonObject).deliveryState).toBe("complete");

    // A second request; Bob stops it while Ada's turn runs: her turn is cancelled, his open row says who stopped it.
    await sendGroupEnvelope(
      {
        ...base,
        kind: "group-message",
        message: { id: "ask-2", text: "@AdaTamsu and the return?", senderAccountId: bob.accountId },
      },
      bobPorts,
    );
    await adas.pull();
    await expect.poll(() => started.length).toBe(2);
    await expect
      .poll(async () => {
        await bobs.pull();
        return bobs.groups.canonicalState!.messages.some(
          (m) => m.parentMessageId === "ask-2" && m.status === "processing",
        );
      })
      .toBe(true);
    // The stop button: Bob's open row says who stopped it at once, and the cancellation goes to Ada.
    await expect(bobs.groups.cancelAgentRequest("group:trip", "ask-unknown")).rejects.toThrow(
      "Unable to resolve request.",
    );
    await bobs.groups.cancelAgentRequest("group:trip", "ask-2");
    const stopped = bobs.groups.canonicalState!.messages.find((m) => m.parentMessageId === "ask-2")!;
    expect([stopped.status, stopped.contentText, (stopped.content as JsonObject).cancelledByRole]).toEqual([
      "cancelled",
      "Request canceled by sender.",
      "sender",
    ]);
    await adas.pull();
    expect(cancelled).toEqual(["turn-2"]);
    const sentCancel = (await ada.engine.syncEvents(ada.token, "0")).events.filter((e) =>
      JSON.stringify(e.payload).includes(encodeAgentCancel("ask-2")),
    );
    expect(sentCancel).toHaveLength(1);
    finish({
      id: "",
      sessionId: "s",
      prompt: "",
      status: "cancelled",
      message: "",
      assistantText: "",
      thinkingText: "",
      tools: [],
      completed: true,
      succeeded: false,
    } as TurnSnapshot);
    await Promise.all(runs);
  });

  it("replays only rows the store lacks (and each group's newest), and applies a final answer again while the store holds its open row", async () => {
    const ask = received(
      groupText({ actor: BOB, message: { id: "ask-1", senderAccountId: BOB, text: "@tamsu which train?" } }),
      { fromAccountId: BOB, toAccountId: ME, direction: "incoming" },
    );
    const answer = received(
      groupText({
        actor: CAROL,
        message: {
          id: "msg:cloud-agent:t1",
          senderAccountId: CAROL,
          senderKind: "agent",
          requestId: "ask-1",
          text: "The 7:05.",
          deliveryState: "complete",
        },
      }),
      { fromAccountId: CAROL, toAccountId: ME, direction: "incoming" },
    );
    const later = received(
      groupText({ actor: BOB, message: { id: "gm-late", senderAccountId: BOB, text: "thanks" } }),
      { fromAccountId: BOB, toAccountId: ME, direction: "incoming" },
    );
    const source = (w: typeof ask, transport: string) => `${transport}:${w.messageId}`;
    const stored = new Set([
      source(ask, "cloud-group"),
      source(answer, "cloud-group-agent"),
      source(later, "cloud-group"),
    ]);
    const openRow = {
      id: `msg:cloud-agent-processing:ask-1:${CAROL}`,
      sessionId: "group:g1",
      senderIdentityId: `agent:cloud-agent:cloud-agent:${CAROL}`,
      senderRole: "external-agent",
      messageKind: "agent-turn",
      contentText: "",
      content: { deliveryState: "processing", requestId: "ask-1" },
      parentMessageId: "ask-1",
      status: "processing",
      sequenceNum: 4,
      createdAtMs: 5,
      sourceTransport: "cloud-group-agent",
      sourceEventId: "x",
    };
    const upserts: string[] = [];
    const lookups: number[] = [];
    const groups = standaloneGroups({
      conversation: () => conversation(),
      invoke: async (name, args) => {
        const a = args as { request?: JsonObject; sources?: Array<{ sourceEventId: string }> };
        if (name === "desktop_canonical_session_catalog") return groupCatalog(groupSession("group:g1", "G"));
        if (name === "desktop_canonical_session_messages")
          return {
            messages: [
              openRow,
              {
                ...openRow,
                id: "ask-1",
                senderRole: "person",
                messageKind: "text",
                status: "received",
                parentMessageId: null,
              },
            ],
          };
        if (name === "desktop_chat_sync_conversations") return [];
        if (name === "desktop_canonical_existing_message_sources") {
          lookups.push(a.sources!.length);
          return a.sources!.filter((x) => stored.has(x.sourceEventId));
        }
        if (name === "desktop_canonical_open_or_create_session_fast")
          return { session: { createdAtMs: 0, updatedAtMs: 0, ...a.request }, participants: [] };
        if (name === "desktop_canonical_upsert_message_fast") upserts.push(String(a.request!.id));
        return a.request ?? null;
      },
    });
    groups.messages.upsert([ask, answer, later]);
    await groups.replay();
    // The request is stored and skipped; the newest row stands; Carol's answer replaces her open row.
    expect(upserts.filter((id) => !id.startsWith("cloud-group"))).toEqual([
      "gm-late",
      `msg:cloud-agent-processing:ask-1:${CAROL}`,
    ]);
    expect(lookups).toEqual([3]);
    // Nothing new: nothing is asked or applied again.
    await groups.replay();
    expect([upserts.length, lookups]).toEqual([2, [3]]);
    groups.dispose();
  });

  it("takes each group's newest 100 from the back end's cache, waits until the cache covers the group, then applies older history page by page", async () => {
    const latest = 230;
    const wire = (seq: number) => ({
      id: `m${seq}`,
      conversation_id: "conv-g1",
      conversation_sequence: seq,
      sender_account_id: BOB,
      kind: "text",
      version: 1,
      created_at: new Date(1_700_000_000_000 + seq * 1000).toISOString(),
      content: {
        blocks: [
          {
            type: "text",
            text: groupText({
              actor: BOB,
              message: { id: `gm${seq}`, senderAccountId: BOB, text: `message ${seq}`, createdAtMs: seq },
            }),
          },
        ],
      },
    });
    const group = { ...conversation(), latest_message_sequence: latest, updated_at: "2026-01-01T00:00:00Z" };
    let coveragePolls = 0;
    const pages: number[] = [];
    const upserts: string[] = [];
    const groups = standaloneGroups({
      conversation: () => group,
      sleep: async () => {},
      invoke: async (name, args) => {
        const a = args as { request?: JsonObject; afterSequence?: number; limit?: number };
        if (name === "desktop_canonical_session_catalog") return groupCatalog(groupSession("group:g1", "G"));
        if (name === "desktop_chat_sync_conversations") return [group];
        // The cache holds the whole history only from the third look on.
        if (name === "desktop_chat_sync_coverage")
          return [
            {
              conversationId: "conv-g1",
              earliestSequence: ++coveragePolls >= 3 ? 1 : 120,
              latestSequence: latest,
              messageCount: coveragePolls >= 3 ? latest : 111,
            },
          ];
        if (name === "desktop_chat_sync_messages_page") {
          pages.push(a.afterSequence!);
          const from = a.afterSequence! + 1;
          const to = Math.min(latest, a.afterSequence! + a.limit!);
          return {
            messages: Array.from({ length: to - from + 1 }, (_, i) => wire(from + i)),
            nextAfterSequence: to,
            hasMore: to < latest,
          };
        }
        if (name === "desktop_canonical_open_or_create_session_fast")
          return { session: { createdAtMs: 0, updatedAtMs: 0, ...a.request }, participants: [] };
        if (name === "desktop_canonical_upsert_message_fast") upserts.push(String(a.request!.id));
        if (name === "desktop_canonical_existing_message_sources") return [];
        return a.request ?? null;
      },
    });
    await groups.replay();
    await expect.poll(() => pages.length).toBe(4);
    // The window twice (before and after the cache covers the group), then the two pages below it.
    expect([pages, coveragePolls]).toEqual([[130, 130, 0, 100], 3]);
    await expect.poll(() => upserts.length).toBe(latest);
    expect(new Set(upserts).size).toBe(latest);
    // The older history is applied, not kept among the received messages.
    expect(Object.values(groups.messages.messagesByPeer).flat()).toHaveLength(100);
    groups.dispose();
  });

  it("applies the open group's window first, then every other group's newest and windows, and each group's newest again last; another open group starts a new run", async () => {
    const latest = 150;
    const groupOf = (g: string) => ({
      ...conversation(`conv-${g}`),
      legacy_session_id: `group:${g}`,
      latest_message_sequence: latest,
      updated_at: g === "g1" ? "2026-01-01T00:00:00Z" : "2026-02-01T00:00:00Z",
    });
    const all = [groupOf("g1"), groupOf("g2")];
    const wire = (g: string, seq: number) => ({
      id: `w-${g}-${seq}`,
      conversation_id: `conv-${g}`,
      conversation_sequence: seq,
      sender_account_id: BOB,
      kind: "text",
      version: 1,
      created_at: new Date(1_700_000_000_000 + seq * 1000).toISOString(),
      content: {
        blocks: [
          {
            type: "text",
            text: groupText({
              groupId: `group:${g}`,
              actor: BOB,
              message: { id: `${g}-${seq}`, senderAccountId: BOB, text: `message ${seq}`, createdAtMs: seq },
            }),
          },
        ],
      },
    });
    const pages: string[] = [];
    const upserts: string[] = [];
    const groups = standaloneGroups({
      conversation: (id) => all.find((c) => c.id === id) ?? null,
      sleep: async () => {},
      invoke: async (name, args) => {
        const a = args as { request?: JsonObject; afterSequence?: number; limit?: number; conversationId?: string };
        if (name === "desktop_canonical_session_catalog")
          return groupCatalog(groupSession("group:g1", "g1"), groupSession("group:g2", "g2"));
        if (name === "desktop_chat_sync_conversations") return all;
        if (name === "desktop_chat_sync_coverage")
          return all.map((c) => ({
            conversationId: c.id,
            earliestSequence: 1,
            latestSequence: latest,
            messageCount: latest,
          }));
        if (name === "desktop_chat_sync_messages_page") {
          const g = a.conversationId!.slice("conv-".length);
          pages.push(`${g}:${a.afterSequence}`);
          const to = Math.min(latest, a.afterSequence! + a.limit!);
          return {
            messages: Array.from({ length: to - a.afterSequence! }, (_, i) => wire(g, a.afterSequence! + 1 + i)),
            nextAfterSequence: to,
            hasMore: to < latest,
          };
        }
        if (name === "desktop_canonical_open_or_create_session_fast")
          return { session: { createdAtMs: 0, updatedAtMs: 0, ...a.request }, participants: [] };
        if (name === "desktop_canonical_upsert_message_fast" && /^g[12]-/.test(String(a.request!.id)))
          upserts.push(String(a.request!.id));
        if (name === "desktop_canonical_existing_message_sources") return [];
        return a.request ?? null;
      },
    });
    // What the envelope applier is given, in order: the group message id and whether as history.
    const applied: string[] = [];
    const applier = (
      groups as unknown as {
        core: {
          applier: {
            applyGroupEnvelope: (
              w: unknown,
              e: { message?: { id: string } | null },
              o?: { historyReplay?: boolean },
            ) => Promise<void>;
          };
        };
      }
    ).core.applier;
    const apply = applier.applyGroupEnvelope.bind(applier);
    applier.applyGroupEnvelope = (w, e, o) => {
      applied.push(`${e.message?.id}${o?.historyReplay ? "" : " live"}`);
      return apply(w, e, o);
    };
    const range = (g: string, from: number, to: number) =>
      Array.from({ length: to - from + 1 }, (_, i) => `${g}-${from + i}`);
    // The older group is the one shown.
    await groups.groupOpened("group:g1");
    await expect.poll(() => applied.filter((x) => x.endsWith("-150 live")).length).toBeGreaterThanOrEqual(4);
    await groups.replay();
    // Before anything joins the received messages: g1's window, g2's newest, then the rest of g2's window.
    expect(applied.slice(0, 200)).toEqual([...range("g1", 51, 150), "g2-150", ...range("g2", 51, 149)]);
    // Then the history below each window, and each group's newest message applied once more after it, as a
    // received one (its session ends as it says).
    for (const g of ["g1", "g2"]) {
      const mine = applied.filter((x) => x.startsWith(`${g}-`));
      expect(mine.at(-1)).toBe(`${g}-150 live`);
      expect(mine.indexOf(`${g}-50`)).toBeGreaterThan(mine.indexOf(`${g}-51`));
      expect(new Set(upserts.filter((id) => id.startsWith(`${g}-`)))).toEqual(new Set(range(g, 1, 150)));
    }
    // (A run started before the group was shown may have read a window before it stopped.)
    expect(pages.slice(-6)).toEqual(["g1:50", "g2:50", "g1:50", "g2:50", "g1:0", "g2:0"]);
    // Opening the other group is a new context: the windows are read again (g2 first), nothing stored is
    // applied again but each newest, and the settled history below the windows is not walked again.
    const before = applied.length;
    pages.length = 0;
    await groups.groupOpened("group:g2");
    await expect.poll(() => applied.length - before).toBe(2);
    expect([pages, applied.slice(before)]).toEqual([
      ["g2:50", "g1:50", "g2:50", "g1:50"],
      ["g2-150 live", "g1-150 live"],
    ]);
    groups.dispose();
  });

  it("names groups from the chat catalogue first, and classifies the stored rename notices of invitations once", async () => {
    const group = { ...conversation(), group_title: "Climbing club" };
    const latest = {
      id: "w-latest",
      conversation_id: "conv-g1",
      conversation_sequence: 7,
      sender_account_id: BOB,
      kind: "text",
      version: 1,
      created_at: "2026-01-01T00:00:00Z",
      content: {
        blocks: [
          {
            type: "text",
            text: groupText({ actor: BOB, message: { id: "gm-7", senderAccountId: BOB, text: "see you" } }),
          },
        ],
      },
    };
    const classified: unknown[] = [];
    const groups = standaloneGroups({
      conversation: () => group,
      bootstrap: async () => ({
        conversations: [group, { id: "conv-ai", kind: "ai" }] as never,
        latest_messages: [latest],
      }),
      invoke: async (name, args) => {
        const a = args as { request?: JsonObject; requests?: unknown[] };
        if (name === "desktop_canonical_session_catalog")
          return groupCatalog({ ...groupSession("group:g1", "G"), lastMessageAtMs: 50 });
        if (name === "desktop_chat_sync_conversations") return [];
        if (name === "desktop_canonical_list_legacy_cloud_group_title_notice_ids")
          return ["w-invite", "w-unknown", "w-message"];
        if (name === "desktop_canonical_classify_legacy_cloud_group_title_notices") {
          classified.push(a.requests);
          return {
            messages: [
              {
                id: "cloud-group-title-notice:w-invite",
                sessionId: "group:g1",
                content: { synchronizationOnly: true },
              },
            ],
            sessionRepairs: [{ sessionId: "group:g1", lastMessageAtMs: 40, replacedThroughAtMs: 60 }],
          };
        }
        if (name === "desktop_canonical_open_or_create_session_fast")
          return { session: { createdAtMs: 0, updatedAtMs: 0, ...a.request }, participants: [] };
        return a.request ?? null;
      },
    });
    const invite = received(groupText({ kind: "group-invite", groupTitle: "Old name", actor: ME }), {
      messageId: "w-invite",
    });
    const message = received(groupText({ message: { id: "gm-1", text: "hi" } }), { messageId: "w-message" });
    groups.messages.upsert([invite, message]);
    await groups.replay();
    await groups.replay();
    const state = groups.canonicalState!;
    expect(state.sessions.find((x) => x.id === "group:g1")).toMatchObject({
      metadata: expect.objectContaining({ customName: "Climbing club" }),
      lastMessageAtMs: 40,
    });
    expect(classified).toEqual([[{ cloudMessageId: "w-invite", sourceControlKind: "group-invite" }]]);
    expect(state.messages.find((m) => m.id === "cloud-group-title-notice:w-invite")?.content).toEqual({
      synchronizationOnly: true,
    });
    groups.dispose();
  });

  it("reads the newest history of an opened group from the cloud once, hands it to the back end's cache and applies it", async () => {
    const group = { ...conversation(), latest_message_sequence: 3 };
    const wire = (seq: number) => ({
      id: `m${seq}`,
      conversation_id: "conv-g1",
      conversation_sequence: seq,
      sender_account_id: BOB,
      kind: "text",
      version: 1,
      created_at: new Date(1_700_000_000_000 + seq).toISOString(),
      content: {
        blocks: [
          {
            type: "text",
            text: groupText({ actor: BOB, message: { id: `gm${seq}`, senderAccountId: BOB, text: `m ${seq}` } }),
          },
        ],
      },
    });
    const asked: number[] = [];
    const cached: unknown[] = [];
    const upserts: string[] = [];
    const groups = standaloneGroups({
      conversation: () => group,
      bootstrap: async () => ({ conversations: [group], latest_messages: [] }),
      historyPage: async (_t, _id, before) => {
        asked.push(before);
        return { messages: [wire(3), wire(1), wire(2)] as never };
      },
      invoke: async (name, args) => {
        const a = args as { request?: JsonObject };
        if (name === "desktop_canonical_session_catalog") return groupCatalog(groupSession("group:g1", "G"));
        if (name === "desktop_chat_sync_conversations") return [];
        if (name === "desktop_chat_sync_apply") cached.push((a.request as { messages: unknown[] }).messages.length);
        if (name === "desktop_canonical_open_or_create_session_fast")
          return { session: { createdAtMs: 0, updatedAtMs: 0, ...a.request }, participants: [] };
        if (name === "desktop_canonical_upsert_message_fast") upserts.push(String(a.request!.id));
        return a.request ?? null;
      },
    });
    await groups.groupOpened("group:g1");
    await groups.groupOpened("group:g1");
    await groups.groupOpened("session:not-a-group");
    expect([asked, cached, upserts]).toEqual([[4], [3], ["gm1", "gm2", "gm3"]]);
    groups.dispose();
  });

  it("turns this account's agent answers left running by a restart into interrupted rows once, and does not answer them again", async () => {
    const open = {
      id: "msg:cloud-agent-processing:ask-9:acct_me",
      sessionId: "group:trip",
      senderIdentityId: "agent:cloud-agent:cloud-agent:acct_me",
      senderRole: "owned-agent",
      messageKind: "agent-turn",
      contentText: "",
      content: {
        deliveryState: "processing",
        senderOwnerAccountId: "acct_me",
        requestId: "ask-9",
        sourceConversationId: "cloud-group-agent:group:trip",
      },
      parentMessageId: "ask-9",
      status: "processing",
      sequenceNum: 3,
      createdAtMs: 5,
      sourceTransport: "cloud-group-agent",
      sourceEventId: "cloud-group-agent:x",
    };
    const written: JsonObject[] = [];
    const interrupted: string[][] = [];
    const groups = standaloneGroups({
      onInterrupted: (ids) => interrupted.push(ids),
      invoke: async (name, args) => {
        if (name === "desktop_canonical_session_catalog") return groupCatalog(groupSession("group:trip", "Trip"));
        if (name === "desktop_canonical_session_messages") return { messages: [open] };
        if (name === "desktop_chat_sync_conversations") return [];
        if (name === "desktop_canonical_upsert_message_fast") written.push((args as { request: JsonObject }).request);
        return null;
      },
    });
    await groups.replay();
    await groups.replay();
    expect(written).toEqual([
      expect.objectContaining({
        id: open.id,
        status: "failed",
        sourceEventId: "cloud-group-agent-recovered:ask-9:acct_me",
        content: expect.objectContaining({
          deliveryState: "failed",
          error: "This reply was interrupted before it completed. Try again.",
        }),
      }),
    ]);
    expect(interrupted).toEqual([["ask-9"]]);
  });
});

describe("a message the user types into a group", () => {
  it.each([
    ["@all reaches everybody", "@all dinner at 8", null, [[0, "@all"]]],
    ["@ALL at the end counts too", "Dinner? @ALL", null, [[8, "@ALL"]]],
    ["@all inside an address is no mention", "write to team@all.example", null, []],
    ["@tamsu asks the sender's own agent", "@tamsu plan the trip", "bob", []],
    ["a member's name with Tamsu asks that member's agent", "@AdaTamsu plan the trip", "ada", []],
    ["@all beside an agent handle keeps both", "@all @TamsuAda plan the trip", "ada", [[0, "@all"]]],
    ["two agents ask nobody", "@tamsu and @AdaTamsu", null, []],
  ])("%s", async (_, text, addressed, allAt) => {
    const ada = await member("ada@example.test", "Ada");
    const bob = await member("bob@example.test", "Bob");
    const participants = [
      { accountId: ada.accountId, displayName: "Ada", role: "admin" },
      { accountId: bob.accountId, displayName: "Bob" },
    ];
    await sendGroupEnvelope(
      {
        groupId: "group:trip",
        createdByAccountId: ada.accountId,
        participants,
        kind: "group-invite",
        groupTitle: "Trip",
      },
      {
        accountId: ada.accountId,
        token: ada.token,
        displayName: "Ada",
        index: null,
        outbox: null,
        send: ada.engine.sendMessage.bind(ada.engine),
        report: () => {},
      },
    );
    const bobs = groupsOf(bob);
    await bobs.pull();
    await bobs.groups.send("group:trip", ` ${text} `);

    const owner = addressed === "ada" ? ada.accountId : addressed === "bob" ? bob.accountId : null;
    const mentions = allAt.map(([start, shown]) => ({
      label: "all",
      targetKind: "all",
      targetIdentityId: "group:trip",
      startUtf16: start,
      lengthUtf16: 4,
      displayText: shown,
      displayLabel: "All",
    }));
    const sent = (await ada.engine.syncEvents(ada.token, "0")).events
      .map((e) => decodeGroupEnvelope((e.payload as { message?: { body?: string } }).message?.body)?.message)
      .filter((m) => m?.senderAccountId === bob.accountId);
    expect(sent.map((m) => [m!.text, m!.targetCloudAgentId, m!.targetCloudAgentOwnerAccountId, m!.mentions])).toEqual([
      [text, owner ? `cloud-agent:${owner}` : null, owner, mentions],
    ]);
    // The sender's row and every member's copy carry the same records.
    const written = bobs.requests().find((r) => r.id === sent[0]!.id)!;
    expect([written.contentText, (written.content as JsonObject).mentions]).toEqual([text, mentions]);
    const adas = groupsOf(ada);
    await adas.pull();
    expect(
      (adas.groups.canonicalState!.messages.find((m) => m.contentText === text)!.content as JsonObject).mentions,
    ).toEqual(mentions);
  });
});

describe("a message to a shared cloud agent in a group", () => {
  it("carries the menu's mention to that agent, and when it cannot go says why in the mention's words", async () => {
    const ada = await member("ada@example.test", "Ada");
    const bob = await member("bob@example.test", "Bob");
    const participants = [
      { accountId: ada.accountId, displayName: "Ada", role: "admin" },
      { accountId: bob.accountId, displayName: "Bob" },
    ];
    await sendGroupEnvelope(
      {
        groupId: "group:trip",
        createdByAccountId: ada.accountId,
        participants,
        kind: "group-invite",
        groupTitle: "Trip",
      },
      {
        accountId: ada.accountId,
        token: ada.token,
        displayName: "Ada",
        index: null,
        outbox: null,
        send: ada.engine.sendMessage.bind(ada.engine),
        report: () => {},
      },
    );
    const bobs = groupsOf(bob);
    await bobs.pull();
    const tutor = {
      label: "Tutor",
      targetKind: "agent" as const,
      targetIdentityId: "agent:cloud-agent:cloud_agent_tutor",
      agentId: "cloud_agent_tutor",
      humanId: ada.accountId,
      sourceHostId: "cloud",
      startUtf16: 0,
      lengthUtf16: 10,
      displayText: "@TutorAdaL",
      displayLabel: "Tutor",
    };
    await bobs.groups.send("group:trip", "@TutorAdaL explain the route", [], [], { mentions: [tutor] });
    const sent = (await ada.engine.syncEvents(ada.token, "0")).events
      .map((e) => decodeGroupEnvelope((e.payload as { message?: { body?: string } }).message?.body)?.message)
      .filter((m) => m?.senderAccountId === bob.accountId);
    expect(
      sent.map((m) => [m!.targetCloudAgentId, m!.targetCloudAgentOwnerAccountId, m!.mentions.map((x) => x.agentId)]),
    ).toEqual([["cloud_agent_tutor", ada.accountId, ["cloud_agent_tutor"]]]);

    await expect(bobs.groups.send("group:gone", "@TutorAdaL hi", [], [], { mentions: [tutor] })).rejects.toThrow(
      "Unable to open group chat.",
    );
  });
});

describe("the user's messages in a group", () => {
  // Ada's device with a small canonical store of rows: upserts and delivery updates change them.
  function storeOf(
    m: Member,
    now: () => number,
    storage?: OutboxStorage,
    rows = new Map<string, JsonObject>(),
    uuid = "photos",
  ) {
    const delivery = (request: JsonObject) => {
      const row = rows.get(String(request.messageId));
      if (!row) return null;
      const { messageId: _m, sessionId: _s, status, ...fields } = request;
      const next = { ...row, status, content: { ...(row.content as JsonObject), ...fields } } as JsonObject;
      rows.set(String(row.id), next);
      return next;
    };
    const outbox = new GroupOutbox(m.accountId, storage, now);
    const write = async (entry: OutboxEntry) =>
      delivery({
        messageId: entry.canonicalMessageId,
        sessionId: entry.sessionId,
        ...deliveryStatus(entry),
      } as JsonObject) as never;
    const { groups, pull } = groupsOf(m, {
      outbox,
      now,
      uuid: () => uuid,
      write,
      invoke: async (name, args) => {
        if (name === "desktop_canonical_session_catalog") return { identities: [], sessions: [], participants: [] };
        if (name === "desktop_canonical_session_messages")
          return {
            messages: [...rows.values()].filter((r) => r.sessionId === (args as JsonObject).sessionId),
            hasOlder: false,
          };
        const r = (args as { request: JsonObject }).request;
        if (name === "desktop_canonical_open_or_create_session_fast")
          return { session: { createdAtMs: 0, updatedAtMs: 0, ...r }, participants: [] };
        if (name === "desktop_canonical_upsert_message_fast") rows.set(String(r.id), r);
        if (name === "desktop_canonical_update_message_delivery") return delivery(r);
        return r;
      },
    });
    const shown = (id: string) => {
      const row = groups.canonicalState!.messages.find((x) => x.id === id);
      return row ? [row.status, row.sourceTransport, (row.content as JsonObject).deliveryState] : null;
    };
    return { groups, pull, outbox, rows, shown, write };
  }

  it("show at once as sending, turn failed after six refused posts, and go out once more on the user's retry", async () => {
    const ada = await member("ada@example.test", "Ada");
    const bob = await member("bob@example.test", "Bob");
    const participants = [
      { accountId: bob.accountId, displayName: "Bob", role: "admin" },
      { accountId: ada.accountId, displayName: "Ada" },
    ];
    await sendGroupEnvelope(
      {
        groupId: "group:trip",
        createdByAccountId: bob.accountId,
        participants,
        kind: "group-invite",
        groupTitle: "Trip",
      },
      {
        accountId: bob.accountId,
        token: bob.token,
        displayName: "Bob",
        index: null,
        outbox: null,
        send: bob.engine.sendMessage.bind(bob.engine),
        report: () => {},
      },
    );
    let now = 1_000_000;
    const adas = storeOf(ada, () => now);
    await adas.pull();
    const conversationId = (await (await fetch(`${cloud.origin()}/__fake/state`)).json()).conversations[0].id as string;
    for (let i = 0; i < 6; i += 1) {
      await fetch(`${cloud.origin()}/__fake/script`, {
        method: "POST",
        body: JSON.stringify({
          method: "POST",
          path: `/v2/chat/conversations/${conversationId}/messages`,
          status: 503,
          body: { errorCode: "server_error", message: "down" },
        }),
      });
    }
    await adas.groups.send("group:trip", "Photos tonight @all");
    // Written before the post, still sending while its attempts run.
    expect(adas.shown("msg:group:photos")).toEqual(["sending", "cloud-group-ui", "sending"]);
    const loop = new GroupOutboxRetryLoop({
      outbox: adas.outbox,
      send: outboxEntrySender(
        {
          accountId: ada.accountId,
          token: ada.token,
          displayName: "Ada",
          index: null,
          outbox: adas.outbox,
          send: (t, p, b, o) => ada.engine.sendMessage(t, p, b, { ...o, accountId: ada.accountId }),
        },
        adas.outbox,
      ),
      write: adas.write,
      onMessage: (row) => adas.groups.mergeRow(row as never),
      clock: () => now,
      target: null,
      report: () => {},
    });
    for (let attempt = 2; attempt <= 6; attempt += 1) {
      now = adas.outbox.entry("msg:group:photos")!.nextAttemptAtMs;
      await loop.pass();
    }
    loop.stop();
    expect(adas.shown("msg:group:photos")).toEqual(["failed", "cloud-group-ui", "failed"]);
    expect((adas.rows.get("msg:group:photos")!.content as JsonObject).exhaustedRecipientIds).toEqual([bob.accountId]);

    await adas.groups.retry("group:trip", { id: "msg:group:photos" });
    expect(adas.shown("msg:group:photos")?.[0]).toBe("delivered");
    const bobs = groupsOf(bob);
    await bobs.pull();
    // The message sent again is the same one, its "@all" included.
    const copies = bobs.groups.canonicalState!.messages.filter((x) => x.contentText === "Photos tonight @all");
    expect(
      copies.map((x) => [
        x.id,
        ((x.content as JsonObject).mentions as JsonObject[]).map((m) => [m.targetKind, m.startUtf16]),
      ]),
    ).toEqual([["msg:group:photos", [["all", 15]]]]);
    await expect(adas.groups.retry("group:trip", { id: "msg:group:unknown" })).rejects.toThrow(
      "This message cannot be retried.",
    );
  });

  // A picture's upload comes before the post: the message is stored first, so neither a failed upload nor the
  // window's end leaves nothing to retry.
  it("a picture message whose upload fails, or whose window ends mid-upload, stays failed with why and goes out on Retry", async () => {
    const ada = await member("ada@example.test", "Ada");
    const bob = await member("bob@example.test", "Bob");
    const participants = [
      { accountId: bob.accountId, displayName: "Bob", role: "admin" },
      { accountId: ada.accountId, displayName: "Ada" },
    ];
    await sendGroupEnvelope(
      {
        groupId: "group:trip",
        createdByAccountId: bob.accountId,
        participants,
        kind: "group-invite",
        groupTitle: "Trip",
      },
      {
        accountId: bob.accountId,
        token: bob.token,
        displayName: "Bob",
        index: null,
        outbox: null,
        send: bob.engine.sendMessage.bind(bob.engine),
        report: () => {},
      },
    );
    const adas = storeOf(ada, () => 1_000_000);
    await adas.pull();
    const map = {
      kind: "image" as const,
      name: "map.png",
      localPath: "/home/ada/map.png",
      mimeType: "image/png",
      sizeBytes: 120,
    };
    const held = await adas.groups.hold("group:trip", { text: "The map", attachments: [map] });
    expect(held).toBe("msg:group:photos");
    expect(adas.shown("msg:group:photos")).toEqual(["sending", "cloud-group-ui", "sending"]);
    expect((adas.rows.get("msg:group:photos")!.content as JsonObject).attachments).toEqual([
      { kind: "image", name: "map.png", mimeType: "image/png", localPath: "/home/ada/map.png", sizeBytes: 120 },
    ]);
    await adas.groups.failHeld("group:trip", "msg:group:photos", "Could not resolve host: api.example");
    expect(adas.shown("msg:group:photos")).toEqual(["failed", "cloud-group-ui", "failed"]);
    expect((adas.rows.get("msg:group:photos")!.content as JsonObject).detail).toBe(
      "Could not resolve host: api.example",
    );

    // Two more held messages, then the window ends, its page's storage without its last writes; one of them
    // kept where an earlier version kept it: the next window's groups find them cut off.
    const before = storeOf(ada, () => 1_000_100, undefined, adas.rows, "cut");
    await before.pull();
    await before.groups.hold("group:trip", {
      text: "The tickets",
      attachments: [{ ...map, name: "tickets.png", localPath: "/home/ada/tickets.png" }],
    });
    const older = storeOf(ada, () => 1_000_150, undefined, adas.rows, "older");
    await older.pull();
    await older.groups.hold("group:trip", { text: "The hotel", attachments: [map] });
    // A third one's files went up and its row was rewritten for sending, but the window ended before its outbox
    // had it stored.
    const neverStored: OutboxStorage = {
      load: async () => emptyOutboxState(),
      save: () => new Promise(() => {}),
    };
    const untaken = storeOf(ada, () => 1_000_170, neverStored, adas.rows, "untaken");
    await untaken.pull();
    const heldId = await untaken.groups.hold("group:trip", { text: "The visa", attachments: [map] });
    void untaken.groups.send("group:trip", "The visa", [], [{ ...map, attachmentId: "att_visa" }] as never, {
      heldId: heldId!,
    });
    await expect
      .poll(() => (adas.rows.get("msg:group:untaken")?.content as JsonObject | undefined)?.uploadPending)
      .toBeUndefined();
    localStorage.clear();
    const olderRecord = desktop.unsent.get("msg:group:older");
    desktop.unsent.delete("msg:group:older");
    localStorage.setItem(`tamsu.cloud.groupHeldSends.v1:${ada.accountId}`, JSON.stringify([olderRecord]));
    const after = storeOf(ada, () => 1_000_200, undefined, adas.rows, "later");
    await after.pull();
    await after.groups.recoverHeld();
    for (const id of ["msg:group:cut", "msg:group:older", "msg:group:untaken"]) {
      expect(after.shown(id)).toEqual(["failed", "cloud-group-ui", "failed"]);
      expect((adas.rows.get(id)!.content as JsonObject).detail).toBe("The window closed before this message was sent.");
    }
    expect([...desktop.unsent.keys()]).toEqual([]);
    // Nothing is left to recover a second time.
    const upserts = [...adas.rows.values()].length;
    await after.groups.recoverHeld();
    expect([...adas.rows.values()]).toHaveLength(upserts);

    // Retry with the files uploaded anew: the message goes out under its id with the cloud's records of them.
    const uploaded = [
      { attachmentId: "att_map", name: "map.png", kind: "image" as const, mimeType: "image/png", sizeBytes: 120 },
    ];
    await after.groups.retry("group:trip", { id: "msg:group:photos" }, uploaded);
    expect(after.shown("msg:group:photos")?.[0]).toBe("delivered");
    const bobs = groupsOf(bob);
    await bobs.pull();
    const copy = bobs.groups.canonicalState!.messages.find((x) => x.id === "msg:group:photos");
    expect(copy?.contentText).toBe("The map");
    expect(((copy!.content as JsonObject).attachments as JsonObject[]).map((a) => a.attachmentId)).toEqual(["att_map"]);
  });

  it("a send that fails outright leaves the row failed with its recipients pending", async () => {
    const ada = await member("ada@example.test", "Ada");
    const bob = await member("bob@example.test", "Bob");
    const participants = [
      { accountId: bob.accountId, displayName: "Bob", role: "admin" },
      { accountId: ada.accountId, displayName: "Ada" },
    ];
    await sendGroupEnvelope(
      {
        groupId: "group:trip",
        createdByAccountId: bob.accountId,
        participants,
        kind: "group-invite",
        groupTitle: "Trip",
      },
      {
        accountId: bob.accountId,
        token: bob.token,
        displayName: "Bob",
        index: null,
        outbox: null,
        send: bob.engine.sendMessage.bind(bob.engine),
        report: () => {},
      },
    );
    // The outbox cannot save the entry: the send fails before any post.
    const adas = storeOf(ada, () => 1_000_000, {
      load: async () => ({ version: 1, entries: [], completedCanonicalMessageIds: [] }),
      save: () => Promise.reject(new Error("disk full")),
    });
    await adas.pull();
    await expect(adas.groups.send("group:trip", "Photos tonight")).rejects.toThrow("disk full");
    expect(adas.shown("msg:group:photos")).toEqual(["failed", "cloud-group-ui", "failed"]);
    expect((adas.rows.get("msg:group:photos")!.content as JsonObject).pendingRecipientIds).toEqual([bob.accountId]);
  });
});
