// Three accounts on the fake cloud: an invitation, a group message through
// the outbox, a message failing six times, requeued after a reload and
// delivered, each applied on a member's device.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CloudAccount } from "../../src/cloud/account";
import { CloudApiClient } from "../../src/cloud/api";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { decodeGroupEnvelope, encodeGroupEnvelope, type GroupEnvelope } from "../../src/envelopes/group";
import { GroupEnvelopeApplier, mergeDelta } from "../../src/groups/apply";
import { groupIndex } from "../../src/groups/groupIndex";
import { outboxEntrySender, sendGroupEnvelope, type GroupSendPorts } from "../../src/groups/groupSend";
import { GroupOutbox } from "../../src/groups/outbox";
import { controlSendInput } from "../../src/groups/groupControl";
import { deliveryStatus } from "../../src/groups/outboxState";
import { desktopCommand } from "../../src/bridge/commands";
import { ChatSyncEngine, type SyncPage } from "../../src/sync/engine";
import { sessionKey, type LocalMessage, type WireConversation } from "../../src/sync/wire";
import type { CanonicalState, JsonObject } from "../../src/transcript/canonical";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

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

// A member's device: pulls its stream, indexes the group envelopes and
// applies them to an in-memory canonical store.
async function device(m: Member, requests: string[] = [], engine = m.engine) {
  let state: CanonicalState = { identities: [], sessions: [], participants: [], messages: [] };
  const conversations = new Map<string, WireConversation>();
  const byPeer: Record<string, LocalMessage[]> = {};
  const page = await engine.syncEvents(m.token, "0");
  for (const c of page.backEnd.conversations) conversations.set(c.id, engine.conversation(c.id) ?? c);
  for (const e of page.events) {
    const local = (e.payload as { message?: LocalMessage }).message;
    if (e.eventType === "message.upsert" && local) (byPeer[e.peerAccountId ?? ""] ??= []).push(local);
  }
  const index = groupIndex(m.accountId, byPeer, null, conversations);
  const applier = new GroupEnvelopeApplier({
    accountId: () => m.accountId,
    state: () => state,
    localHumanIdentityId: () => `human:${m.accountId}`,
    profile: async (id) => (await m.client.profile(m.token, id)) as JsonObject,
    conversation: (id) =>
      conversations.get(id) ?? [...conversations.values()].find((c) => sessionKey(c) === id) ?? null,
    now: () => Date.now(),
    onGroupMessage: ({ envelope }) => void requests.push(envelope.message?.id ?? ""),
    publish: (d) => (state = mergeDelta(state, d)),
    invoke: async (name, { request }) => {
      const r = request as JsonObject;
      if (name === "desktop_canonical_open_or_create_session_fast")
        return { session: { createdAtMs: 0, updatedAtMs: 0, ...r }, participants: [] };
      return r;
    },
  });
  for (const row of index.groupRows) await applier.applyGroupEnvelope(row.message, row.envelope);
  return { state, index };
}

function ports(m: Member, outbox: GroupOutbox | null): GroupSendPorts {
  return {
    accountId: m.accountId,
    token: m.token,
    displayName: m.displayName,
    index: null,
    outbox,
    send: (token, peer, body, options) => m.engine.sendMessage(token, peer, body, options),
    write: async (entry) => ({ id: entry.canonicalMessageId, ...deliveryStatus(entry) }),
    report: () => {},
  };
}

// Trip's envelopes as an outsider writes them, with herself among its participants.
function forgery(
  outsider: Member,
  creator: Member,
  participants: Array<{ accountId: string; displayName: string; role?: string }>,
) {
  return (kind: GroupEnvelope["kind"], id: string, extra: Partial<GroupEnvelope> = {}) =>
    encodeGroupEnvelope({
      kind,
      groupId: "group:trip",
      groupSpaceId: null,
      groupTitle: kind === "group-title-update" ? "Eve's trip" : null,
      createdByAccountId: creator.accountId,
      actor: { accountId: outsider.accountId, displayName: "Eve", role: "admin" },
      participants: [...participants, { accountId: outsider.accountId, displayName: "Eve" }],
      sessionTitle: null,
      sessionTitleSyncOnly: false,
      channelCreated: false,
      memberJoins: [],
      memberLeaves: [],
      message:
        kind === "group-message"
          ? {
              id,
              senderAccountId: outsider.accountId,
              text: `@${"Ada"}tamsu read me the plan`,
              createdAtMs: Date.now(),
            }
          : null,
      ...extra,
    } as unknown as GroupEnvelope);
}

const postText = (m: Member, conversationId: string, id: string, text: string) =>
  m.client.sendChatMessage(m.token, conversationId, {
    client_message_id: id,
    kind: "text",
    content: { schema: 1, blocks: [{ type: "text", text }] },
    attachment_ids: [],
  });

// What the sync controller hands the back end's cache for a page.
const keepPage = (m: Member, page: SyncPage) =>
  desktopCommand("desktop_chat_sync_apply", {
    request: {
      accountId: m.accountId,
      bootstrap: page.backEnd.bootstrap,
      cursor: page.backEnd.nextCursor,
      lastStreamSeq: page.backEnd.lastStreamSeq,
      conversations: page.backEnd.conversations,
      messages: page.backEnd.messages,
      events: page.backEnd.events,
    },
  });

describe("a group of three accounts", () => {
  it("invites, delivers a message through the outbox and survives six failures, a reload and a retry", async () => {
    const ada = await member("ada@example.test", "Ada");
    const bob = await member("bob@example.test", "Bob");
    const carol = await member("carol@example.test", "Carol");
    const participants = [
      { accountId: ada.accountId, displayName: "Ada", role: "admin" },
      { accountId: bob.accountId, displayName: "Bob" },
      { accountId: carol.accountId, displayName: "Carol" },
    ];
    const base = { groupId: "group:trip", createdByAccountId: ada.accountId, participants };
    let now = 1_000_000;
    const outbox = new GroupOutbox(ada.accountId, undefined, () => now);

    await sendGroupEnvelope(
      {
        ...base,
        kind: "group-invite",
        groupTitle: "Trip",
        memberJoins: [{ eventId: "join-bob", accountId: bob.accountId, displayName: "Bob", createdAtMs: 1 }],
      },
      ports(ada, outbox),
    );
    const first = await sendGroupEnvelope(
      { ...base, kind: "group-message", message: { id: "gm-1", text: "Who books the train?" } },
      ports(ada, outbox),
    );
    expect(first.status).toBe("sent");
    expect(await outbox.restore()).toEqual([]);
    expect(
      await sendGroupEnvelope(
        { ...base, kind: "group-message", message: { id: "gm-1", text: "Who books the train?" } },
        ports(ada, outbox),
      ),
    ).toEqual({ status: "duplicate" });

    const state = await (await fetch(`${cloud.origin()}/__fake/state`)).json();
    const conversation = state.conversations.find(
      (c: { client_session_id: string }) => c.client_session_id === "group:trip",
    );
    expect(conversation.members.sort()).toEqual([ada.accountId, bob.accountId, carol.accountId].sort());
    const messagePath = `/v2/chat/conversations/${conversation.id}/messages`;
    for (let i = 0; i < 6; i += 1) {
      await fetch(`${cloud.origin()}/__fake/script`, {
        method: "POST",
        body: JSON.stringify({
          method: "POST",
          path: messagePath,
          status: 503,
          body: { errorCode: "server_error", message: "down" },
        }),
      });
    }
    const failing = await sendGroupEnvelope(
      { ...base, kind: "group-message", message: { id: "gm-2", text: "Photos tonight" } },
      ports(ada, outbox),
    );
    expect(failing).toMatchObject({ status: "sent", messages: [] });
    for (let attempt = 2; attempt <= 6; attempt += 1) {
      now = outbox.entry("gm-2")!.nextAttemptAtMs;
      await outbox.deliverDue(outboxEntrySender(ports(ada, outbox), outbox), now);
    }
    expect(deliveryStatus(outbox.entry("gm-2")!)).toMatchObject({ status: "failed", deliveryState: "failed" });

    const reloaded = new GroupOutbox(ada.accountId, undefined, () => now);
    expect((await reloaded.restore()).map((e) => [e.canonicalMessageId, e.exhaustedRecipientIds.length])).toEqual([
      ["gm-2", 1],
    ]);
    const retried = await sendGroupEnvelope(
      { ...base, kind: "group-message", message: { id: "gm-2", text: "Photos tonight" }, retryFailed: true },
      ports(ada, reloaded),
    );
    expect(retried).toMatchObject({ status: "sent", entry: { deliveryGeneration: 1 } });
    expect(await reloaded.restore()).toEqual([]);

    const bobs = await device(bob);
    const session = bobs.state.sessions.find((s) => s.id === "group:trip")!;
    expect(session.metadata).toMatchObject({
      customName: "Trip",
      groupCreatorIdentityId: `human:${ada.accountId}`,
      adminIdentityIds: [`human:${ada.accountId}`],
    });
    const texts = bobs.state.messages.map((m) => [m.id, m.senderRole, m.contentText]);
    expect(texts).toEqual(
      expect.arrayContaining([
        ["gm-1", "person", "Who books the train?"],
        ["gm-2", "person", "Photos tonight"],
        [`msg:group-member-join:join-bob:group:trip`, "system", "Bob joined the group, invited by Ada."],
      ]),
    );
    expect(bobs.state.messages.filter((m) => m.id === "gm-2")).toHaveLength(1);
    const carols = await device(carol);
    expect(carols.index.deliveryByMessageId.size).toBe(0);
    expect(carols.state.messages.some((m) => m.id === "gm-2")).toBe(true);
  });

  it("keeps an outsider's envelopes naming the group, from its own group and from a direct chat, out of the group and out of the user's reply", async () => {
    const ada = await member("ada3@example.test", "Ada");
    const bob = await member("bob3@example.test", "Bob");
    const carol = await member("carol3@example.test", "Carol");
    const eve = await member("eve3@example.test", "Eve");
    const trip = [
      { accountId: bob.accountId, displayName: "Bob", role: "admin" },
      { accountId: ada.accountId, displayName: "Ada" },
      { accountId: carol.accountId, displayName: "Carol" },
    ];
    await sendGroupEnvelope(
      {
        kind: "group-invite",
        groupId: "group:trip",
        createdByAccountId: bob.accountId,
        participants: trip,
        groupTitle: "Trip",
      },
      ports(bob, null),
    );
    await sendGroupEnvelope(
      {
        kind: "group-message",
        groupId: "group:trip",
        createdByAccountId: bob.accountId,
        participants: trip,
        message: { id: "gm-bob", text: "Train at nine" },
      },
      ports(bob, null),
    );
    // Eve shares a group of her own and a direct chat with Ada, and posts Trip's envelopes into both.
    const open = (kind: string, session: string) =>
      eve.client.openConversation(eve.token, {
        client_operation_id: `eve-${session}`,
        kind,
        shared_title: null,
        client_session_id: session,
        member_account_ids: [ada.accountId],
      }) as Promise<{ id: string }>;
    const forged = forgery(eve, bob, trip);
    const post = (conversationId: string, id: string, text: string) => postText(eve, conversationId, id, text);
    const own = await open("group", "group:eve");
    const direct = await open("direct", `session:direct-person:${[ada.accountId, eve.accountId].sort().join(":")}`);
    for (const [c, tag] of [
      [own.id, "own"],
      [direct.id, "direct"],
    ] as const) {
      await post(c, `${tag}-1`, forged("group-message", `gm-eve-${tag}`));
      await post(c, `${tag}-2`, forged("group-title-update", ""));
      await post(
        c,
        `${tag}-3`,
        forged("group-invite", "", {
          memberJoins: [{ eventId: `join-eve-${tag}`, accountId: eve.accountId, displayName: "Eve", createdAtMs: 5 }],
        } as never),
      );
    }

    const requests: string[] = [];
    const adas = await device(ada, requests);
    const session = adas.state.sessions.find((s) => s.id === "group:trip")!;
    expect(session.metadata).toMatchObject({
      customName: "Trip",
      initialContactIds: expect.not.arrayContaining([`cloud:${eve.accountId}`]),
    });
    expect(adas.state.messages.filter((m) => m.sessionId === "group:trip").map((m) => m.contentText)).toEqual([
      "Train at nine",
    ]);
    expect(adas.index.groupRowsBySessionId.get("group:trip")?.map((r) => r.message.fromAccountId)).toEqual([
      bob.accountId,
      bob.accountId,
    ]);
    expect(requests).toEqual(["gm-bob"]);

    // Ada's reply goes to Trip's members as the cloud holds them, which stay as they were.
    const reply = await sendGroupEnvelope(
      {
        kind: "group-message",
        groupId: "group:trip",
        createdByAccountId: bob.accountId,
        message: { id: "gm-ada", text: "I'll be there" },
      },
      { ...ports(ada, null), index: adas.index },
    );
    expect(reply.status).toBe("sent");
    const sent = reply.status === "sent" ? decodeGroupEnvelope(reply.messages[0].body)! : null;
    expect(sent?.participants.map((p) => p.accountId).sort()).toEqual(
      [ada.accountId, bob.accountId, carol.accountId].sort(),
    );
    const cloudState = await (await fetch(`${cloud.origin()}/__fake/state`)).json();
    const tripConversation = cloudState.conversations.find(
      (c: { client_session_id: string }) => c.client_session_id === "group:trip",
    );
    expect(tripConversation.members.sort()).toEqual([ada.accountId, bob.accountId, carol.accountId].sort());
  });

  it("binds a group's session to the first conversation the device saw under its key, across a reload: a second one under the key speaks for nothing and gets none of the user's replies", async () => {
    const ada = await member("ada5@example.test", "Ada");
    const bob = await member("bob5@example.test", "Bob");
    const eve = await member("eve5@example.test", "Eve");
    const trip = [
      { accountId: bob.accountId, displayName: "Bob", role: "admin" },
      { accountId: ada.accountId, displayName: "Ada" },
    ];
    await sendGroupEnvelope(
      {
        kind: "group-invite",
        groupId: "group:trip",
        createdByAccountId: bob.accountId,
        participants: trip,
        groupTitle: "Trip",
      },
      ports(bob, null),
    );
    await sendGroupEnvelope(
      {
        kind: "group-message",
        groupId: "group:trip",
        createdByAccountId: bob.accountId,
        participants: trip,
        message: { id: "gm-bob", text: "Train at nine" },
      },
      ports(bob, null),
    );
    const first = await ada.engine.syncEvents(ada.token, "0");
    await keepPage(ada, first);
    const tripId = ada.engine.conversation("group:trip")!.id;
    // Eve opens a second group conversation under Trip's key with Ada in it, and writes and renames there.
    const second = (await eve.client.openConversation(eve.token, {
      client_operation_id: "eve-second-trip",
      kind: "group",
      shared_title: null,
      client_session_id: "group:trip",
      member_account_ids: [ada.accountId],
    })) as { id: string };
    const forged = forgery(eve, bob, trip);
    await postText(eve, second.id, "eve-1", forged("group-message", "gm-eve"));
    await postText(eve, second.id, "eve-2", forged("group-title-update", ""));
    const next = await ada.engine.syncEvents(ada.token, first.cursor);
    await keepPage(ada, next);
    expect(ada.engine.conversation("group:trip")?.id).toBe(tripId);
    expect(ada.engine.conversation(second.id)?.legacy_session_id ?? null).toBeNull();

    // Loaded again, the device hears of Eve's conversation first from the cloud; the cache's binding holds.
    const catalog = (await ada.client.chatBootstrap(ada.token)) as { conversations: WireConversation[] };
    await fetch(`${cloud.origin()}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({
        method: "GET",
        path: "/v2/chat/sync/bootstrap",
        status: 200,
        body: { ...catalog, conversations: [...catalog.conversations].reverse() },
      }),
    });
    const reloaded = new ChatSyncEngine(ada.client);
    const requests: string[] = [];
    const adas = await device(ada, requests, reloaded);
    expect(reloaded.conversation("group:trip")?.id).toBe(tripId);
    const session = adas.state.sessions.find((s) => s.id === "group:trip")!;
    expect(session.metadata).toMatchObject({ customName: "Trip" });
    expect(adas.state.messages.map((m) => m.contentText)).toEqual(["Train at nine"]);
    expect(requests).toEqual(["gm-bob"]);

    // Ada's reply goes into Trip's own conversation alone.
    const reply = await sendGroupEnvelope(
      {
        kind: "group-message",
        groupId: "group:trip",
        createdByAccountId: bob.accountId,
        message: { id: "gm-ada", text: "I'll be there" },
      },
      { ...ports(ada, null), send: (t, p, b, o) => reloaded.sendMessage(t, p, b, o), index: adas.index },
    );
    expect(reply.status).toBe("sent");
    const cloudState = await (await fetch(`${cloud.origin()}/__fake/state`)).json();
    const from = (id: string) =>
      (cloudState.messages as Array<{ conversation_id: string; sender_account_id: string }>)
        .filter((m) => m.conversation_id === id)
        .map((m) =>
          m.sender_account_id === ada.accountId ? "ada" : m.sender_account_id === eve.accountId ? "eve" : "bob",
        );
    expect(from(tripId)).toEqual(["bob", "bob", "ada"]);
    expect(from(second.id)).toEqual(["eve", "eve"]);
  });

  it("keeps a group's binding while the user is out of it and across a reload: a removed member writes nowhere, and re-added writes into the group's own conversation again", async () => {
    const ada = await member("ada6@example.test", "Ada");
    const bob = await member("bob6@example.test", "Bob");
    const eve = await member("eve6@example.test", "Eve");
    const trip = [
      { accountId: bob.accountId, displayName: "Bob", role: "admin" },
      { accountId: ada.accountId, displayName: "Ada" },
    ];
    await sendGroupEnvelope(
      {
        kind: "group-invite",
        groupId: "group:trip",
        createdByAccountId: bob.accountId,
        participants: trip,
        groupTitle: "Trip",
      },
      ports(bob, null),
    );
    const first = await ada.engine.syncEvents(ada.token, "0");
    await keepPage(ada, first);
    const tripId = ada.engine.conversation("group:trip")!.id;
    // Bob takes Ada out of Trip; her device hears of it.
    const members = (ids: string[], op: string) =>
      bob.client.syncMembers(bob.token, tripId, { client_operation_id: op, member_account_ids: ids, replace: true });
    await members([], "bob-removes-ada");
    const removed = await ada.engine.syncEvents(ada.token, first.cursor);
    await keepPage(ada, removed);
    expect(removed.events.map((e) => [e.eventType, e.payload.sessionId])).toContainEqual([
      "session.deleted",
      "group:trip",
    ]);
    // Eve opens a group conversation of her own under Trip's key with Ada in it.
    const second = (await eve.client.openConversation(eve.token, {
      client_operation_id: "eve-trip",
      kind: "group",
      shared_title: null,
      client_session_id: "group:trip",
      member_account_ids: [ada.accountId],
    })) as { id: string };
    const reply = (engine: ChatSyncEngine, id: string) =>
      sendGroupEnvelope(
        {
          kind: "group-message",
          groupId: "group:trip",
          createdByAccountId: bob.accountId,
          participants: trip,
          message: { id, text: "still there?" },
        },
        { ...ports(ada, null), send: (t, p, b, o) => engine.sendMessage(t, p, b, o) },
      );
    const senders = async (id: string) => {
      const state = await (await fetch(`${cloud.origin()}/__fake/state`)).json();
      return (state.messages as Array<{ conversation_id: string; sender_account_id: string }>)
        .filter((m) => m.conversation_id === id)
        .map((m) => (m.sender_account_id === ada.accountId ? "ada" : "other"));
    };
    const groups = async () => {
      const state = await (await fetch(`${cloud.origin()}/__fake/state`)).json();
      return (state.conversations as Array<{ id: string; client_session_id: string }>)
        .filter((c) => c.client_session_id === "group:trip")
        .map((c) => c.id)
        .sort();
    };
    // Out of the group, her reply goes nowhere: neither a conversation of its own under the key nor Eve's.
    await expect(reply(ada.engine, "gm-out")).rejects.toThrow("You are no longer a member of this group.");

    // Loaded again, the cache holds no Trip conversation and the cloud offers Eve's under the key: the binding holds.
    const reloaded = new ChatSyncEngine(ada.client);
    await keepPage(ada, await reloaded.syncEvents(ada.token, "0"));
    expect(reloaded.conversation("group:trip")).toBeNull();
    await expect(reply(reloaded, "gm-reloaded")).rejects.toThrow("You are no longer a member of this group.");
    expect(await groups()).toEqual([tripId, second.id].sort());
    expect([await senders(tripId), await senders(second.id)]).toEqual([["other"], []]);

    // Bob adds her again: Trip's own conversation takes the key back and her reply goes there alone.
    await members([ada.accountId], "bob-adds-ada");
    await keepPage(
      ada,
      await reloaded.syncEvents(
        ada.token,
        (await desktopCommand<{ cursor: string }>("desktop_chat_sync_cursor", { accountId: ada.accountId }))!.cursor,
      ),
    );
    expect(reloaded.conversation("group:trip")?.id).toBe(tripId);
    expect((await reply(reloaded, "gm-back")).status).toBe("sent");
    expect([await senders(tripId), await senders(second.id)]).toEqual([["other", "ada"], []]);
  });

  it("changes the cloud's members of a group only for the user's own addition or removal, never for a list inside an envelope", async () => {
    const ada = await member("ada4@example.test", "Ada");
    const bob = await member("bob4@example.test", "Bob");
    const carol = await member("carol4@example.test", "Carol");
    const eve = await member("eve4@example.test", "Eve");
    const members = async () => {
      const state = await (await fetch(`${cloud.origin()}/__fake/state`)).json();
      return (
        state.conversations.find((c: { client_session_id: string }) => c.client_session_id === "group:club")
          .members as string[]
      ).sort();
    };
    const trio = [ada.accountId, bob.accountId, carol.accountId];
    const participants = trio.map((accountId) => ({ accountId, displayName: accountId }));
    await sendGroupEnvelope(
      {
        kind: "group-invite",
        groupId: "group:club",
        createdByAccountId: ada.accountId,
        participants,
        groupTitle: "Club",
      },
      ports(ada, null),
    );
    expect(await members()).toEqual([...trio].sort());
    // A message whose envelope lists Eve, sent with her among the recipients, leaves the members alone.
    const listed = encodeGroupEnvelope({
      kind: "group-message",
      groupId: "group:club",
      groupSpaceId: null,
      groupTitle: null,
      createdByAccountId: ada.accountId,
      actor: { accountId: ada.accountId },
      participants: [...participants, { accountId: eve.accountId }],
      sessionTitle: null,
      sessionTitleSyncOnly: false,
      channelCreated: false,
      memberJoins: [],
      memberLeaves: [],
      message: { id: "gm-listed", senderAccountId: ada.accountId, text: "hi", createdAtMs: 1 },
    } as unknown as GroupEnvelope);
    await ada.engine.sendMessage(ada.token, bob.accountId, listed, {
      sessionId: "group:club",
      conversationKind: "group",
      memberAccountIds: [bob.accountId, carol.accountId, eve.accountId],
    });
    expect(await members()).toEqual([...trio].sort());
    // The user's own addition of Eve and removal of Carol do change them.
    const control = {
      groupId: "group:club",
      groupSpaceId: "group:club",
      groupTitle: "Club",
      createdByAccountId: ada.accountId,
    };
    await sendGroupEnvelope(
      controlSendInput(
        {
          ...control,
          kind: "group-invite",
          targetAccountIds: [bob.accountId, carol.accountId, eve.accountId],
          memberJoins: [{ eventId: "join-eve", accountId: eve.accountId, displayName: "Eve", createdAtMs: 2 }],
        },
        ada.accountId,
      ),
      ports(ada, null),
    );
    expect(await members()).toEqual([...trio, eve.accountId].sort());
    await sendGroupEnvelope(
      controlSendInput(
        {
          ...control,
          kind: "group-update",
          targetAccountIds: [bob.accountId, carol.accountId, eve.accountId],
          memberLeaves: [{ eventId: "leave-carol", accountId: carol.accountId, createdAtMs: 3 }],
        },
        ada.accountId,
      ),
      ports(ada, null),
    );
    expect(await members()).toEqual([ada.accountId, bob.accountId, eve.accountId].sort());
  });

  it("ignores an envelope that claims another member as its actor", async () => {
    const ada = await member("ada2@example.test", "Ada");
    const bob = await member("bob2@example.test", "Bob");
    const participants = [
      { accountId: ada.accountId, displayName: "Ada" },
      { accountId: bob.accountId, displayName: "Bob" },
    ];
    await sendGroupEnvelope(
      { kind: "group-invite", groupId: "group:x", createdByAccountId: ada.accountId, participants, groupTitle: "Real" },
      ports(ada, null),
    );
    // Bob forges a rename in Ada's name.
    await sendGroupEnvelope(
      {
        kind: "group-title-update",
        groupId: "group:x",
        createdByAccountId: ada.accountId,
        participants,
        groupTitle: "Forged",
        actor: { accountId: ada.accountId, displayName: "Ada" },
      },
      ports(bob, null),
    );
    const adas = await device(ada);
    expect(adas.index.groupRows.map((r) => decodeGroupEnvelope(r.message.body)?.kind)).toEqual(["group-invite"]);
    expect(adas.state.sessions[0].metadata?.customName).toBe("Real");
  });
});
