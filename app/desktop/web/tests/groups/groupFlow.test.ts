// Three accounts on the fake cloud: an invitation, a group message through
// the outbox, a message failing six times, requeued after a reload and
// delivered, each applied on a member's device.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CloudAccount } from "../../src/cloud/account";
import { CloudApiClient } from "../../src/cloud/api";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { decodeGroupEnvelope } from "../../src/envelopes/group";
import { GroupEnvelopeApplier, mergeDelta } from "../../src/groups/apply";
import { groupIndex } from "../../src/groups/groupIndex";
import { outboxEntrySender, sendGroupEnvelope, type GroupSendPorts } from "../../src/groups/groupSend";
import { GroupOutbox } from "../../src/groups/outbox";
import { deliveryStatus } from "../../src/groups/outboxState";
import { ChatSyncEngine } from "../../src/sync/engine";
import type { LocalMessage, WireConversation } from "../../src/sync/wire";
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
async function device(m: Member) {
  let state: CanonicalState = { identities: [], sessions: [], participants: [], messages: [] };
  const conversations = new Map<string, WireConversation>();
  const byPeer: Record<string, LocalMessage[]> = {};
  const page = await m.engine.syncEvents(m.token, "0");
  for (const c of page.backEnd.conversations) conversations.set(c.id, m.engine.conversation(c.id) ?? c);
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
    activeMembers: (id) => new Set((conversations.get(id)?.members ?? []).map((x) => x.account_id)),
    now: () => Date.now(),
    publish: (d) => (state = mergeDelta(state, d)),
    invoke: async (name, { request }) => {
      const r = request as JsonObject;
      if (name === "desktop_canonical_open_or_create_session_fast") return { session: { createdAtMs: 0, updatedAtMs: 0, ...r }, participants: [] };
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

describe("a group of three accounts", () => {
  it("invites, delivers a message through the outbox and survives six failures, a reload and a retry", async () => {
    const ada = await member("ada@example.test", "Ada");
    const bob = await member("bob@example.test", "Bob");
    const carol = await member("carol@example.test", "Carol");
    const participants = [{ accountId: ada.accountId, displayName: "Ada", role: "admin" }, { accountId: bob.accountId, displayName: "Bob" }, { accountId: carol.accountId, displayName: "Carol" }];
    const base = { groupId: "group:trip", createdByAccountId: ada.accountId, participants };
    let now = 1_000_000;
    const outbox = new GroupOutbox(ada.accountId, undefined, () => now);

    await sendGroupEnvelope({ ...base, kind: "group-invite", groupTitle: "Trip", memberJoins: [{ eventId: "join-bob", accountId: bob.accountId, displayName: "Bob", createdAtMs: 1 }] }, ports(ada, outbox));
    const first = await sendGroupEnvelope({ ...base, kind: "group-message", message: { id: "gm-1", text: "Who books the train?" } }, ports(ada, outbox));
    expect(first.status).toBe("sent");
    expect(outbox.state.entries).toEqual([]);
    expect(outbox.state.completedCanonicalMessageIds).toEqual(["gm-1"]);
    expect(await sendGroupEnvelope({ ...base, kind: "group-message", message: { id: "gm-1", text: "Who books the train?" } }, ports(ada, outbox))).toEqual({ status: "duplicate" });

    const state = await (await fetch(`${cloud.origin()}/__fake/state`)).json();
    const conversation = state.conversations.find((c: { client_session_id: string }) => c.client_session_id === "group:trip");
    expect(conversation.members.sort()).toEqual([ada.accountId, bob.accountId, carol.accountId].sort());
    const messagePath = `/v2/chat/conversations/${conversation.id}/messages`;
    for (let i = 0; i < 6; i += 1) {
      await fetch(`${cloud.origin()}/__fake/script`, { method: "POST", body: JSON.stringify({ method: "POST", path: messagePath, status: 503, body: { errorCode: "server_error", message: "down" } }) });
    }
    const failing = await sendGroupEnvelope({ ...base, kind: "group-message", message: { id: "gm-2", text: "Photos tonight" } }, ports(ada, outbox));
    expect(failing).toMatchObject({ status: "sent", messages: [] });
    for (let attempt = 2; attempt <= 6; attempt += 1) {
      now = outbox.entry("gm-2")!.nextAttemptAtMs;
      await outbox.deliverDue(outboxEntrySender(ports(ada, outbox), outbox), now);
    }
    expect(deliveryStatus(outbox.entry("gm-2")!)).toMatchObject({ status: "failed", deliveryState: "failed" });

    const reloaded = new GroupOutbox(ada.accountId, undefined, () => now);
    expect((await reloaded.restore()).map((e) => [e.canonicalMessageId, e.exhaustedRecipientIds.length])).toEqual([["gm-2", 1]]);
    const retried = await sendGroupEnvelope({ ...base, kind: "group-message", message: { id: "gm-2", text: "Photos tonight" }, retryFailed: true }, ports(ada, reloaded));
    expect(retried).toMatchObject({ status: "sent", entry: { deliveryGeneration: 1 } });
    expect(reloaded.state.entries).toEqual([]);

    const bobs = await device(bob);
    const session = bobs.state.sessions.find((s) => s.id === "group:trip")!;
    expect(session.metadata).toMatchObject({ customName: "Trip", groupCreatorIdentityId: `human:${ada.accountId}`, adminIdentityIds: [`human:${ada.accountId}`] });
    const texts = bobs.state.messages.map((m) => [m.id, m.senderRole, m.contentText]);
    expect(texts).toEqual(expect.arrayContaining([
      ["gm-1", "person", "Who books the train?"],
      ["gm-2", "person", "Photos tonight"],
      [`msg:group-member-join:join-bob:group:trip`, "system", "Bob joined the group, invited by Ada."],
    ]));
    expect(bobs.state.messages.filter((m) => m.id === "gm-2")).toHaveLength(1);
    const carols = await device(carol);
    expect(carols.index.deliveryByMessageId.size).toBe(0);
    expect(carols.state.messages.some((m) => m.id === "gm-2")).toBe(true);
  });

  it("ignores an envelope that claims another member as its actor", async () => {
    const ada = await member("ada2@example.test", "Ada");
    const bob = await member("bob2@example.test", "Bob");
    const participants = [{ accountId: ada.accountId, displayName: "Ada" }, { accountId: bob.accountId, displayName: "Bob" }];
    await sendGroupEnvelope({ kind: "group-invite", groupId: "group:x", createdByAccountId: ada.accountId, participants, groupTitle: "Real" }, ports(ada, null));
    // Bob forges a rename in Ada's name.
    await sendGroupEnvelope({ kind: "group-title-update", groupId: "group:x", createdByAccountId: ada.accountId, participants, groupTitle: "Forged", actor: { accountId: ada.accountId, displayName: "Ada" } }, ports(bob, null));
    const adas = await device(ada);
    expect(adas.index.groupRows.map((r) => decodeGroupEnvelope(r.message.body)?.kind)).toEqual(["group-invite"]);
    expect(adas.state.sessions[0].metadata?.customName).toBe("Real");
  });
});
