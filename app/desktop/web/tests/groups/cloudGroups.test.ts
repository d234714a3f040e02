// The groups beside the workspace, on the fake cloud: a member's device
// applies each received envelope once, drops a forged one, and sends into
// the group through the outbox.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { CloudAccount } from "../../src/cloud/account";
import { CloudApiClient } from "../../src/cloud/api";
import { resetDeviceIdentityForTests } from "../../src/cloud/deviceIdentity";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { decodeGroupEnvelope } from "../../src/envelopes/group";
import { CloudGroups } from "../../src/groups/cloudGroups";
import { sendGroupEnvelope } from "../../src/groups/groupSend";
import { GroupOutbox } from "../../src/groups/outbox";
import { deliveryStatus } from "../../src/groups/outboxState";
import { ChatSyncEngine } from "../../src/sync/engine";
import type { JsonObject } from "../../src/transcript/canonical";
import { createFakeCloud } from "../../fakes/fake-cloud.mjs";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let cloud: ReturnType<typeof createFakeCloud>;
let origin = "";
let desktop: FakeDesktop;
beforeAll(async () => {
  cloud = createFakeCloud();
  origin = `http://127.0.0.1:${await cloud.listen(0)}`;
});
afterAll(() => cloud.close());
beforeEach(async () => {
  await fetch(`${origin}/__fake/reset`, { method: "POST" });
  cloudSessionStore.reset();
  resetDeviceIdentityForTests();
  desktop = installFakeDesktop();
});
afterEach(() => desktop.uninstall());

async function member(email: string, displayName: string) {
  const client = new CloudApiClient({ origin });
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
function groupsOf(m: Member) {
  const commands: string[] = [];
  let changes = 0;
  const groups = new CloudGroups({
    accountId: m.accountId,
    displayName: () => m.displayName,
    token: async () => m.token,
    send: (token, peer, body, options) => m.engine.sendMessage(token, peer, body, { ...options, accountId: m.accountId }),
    conversation: (id) => m.engine.conversation(id),
    outbox: new GroupOutbox(m.accountId),
    write: async (entry) => ({ id: entry.canonicalMessageId, ...deliveryStatus(entry) }),
    onCanonicalChange: () => (changes += 1),
    invoke: async (name, args) => {
      commands.push(name);
      if (name === "desktop_canonical_session_catalog") return { identities: [], sessions: [], participants: [] };
      const r = (args as { request: JsonObject }).request;
      if (name === "desktop_canonical_open_or_create_session_fast") return { session: { createdAtMs: 0, updatedAtMs: 0, ...r }, participants: [] };
      return r;
    },
  });
  const pull = async () => {
    const page = await m.engine.syncEvents(m.token, "0");
    groups.messages.applyEvents(page.events);
    await groups.replay();
  };
  return { groups, commands, pull, changes: () => changes };
}

describe("cloud groups beside the workspace", () => {
  it("applies each received envelope once, drops a forged one, and sends into the group", async () => {
    const ada = await member("ada@example.test", "Ada");
    const bob = await member("bob@example.test", "Bob");
    const participants = [{ accountId: ada.accountId, displayName: "Ada", role: "admin" }, { accountId: bob.accountId, displayName: "Bob" }];
    const base = { groupId: "group:trip", createdByAccountId: ada.accountId, participants };
    const adaPorts = { accountId: ada.accountId, token: ada.token, displayName: "Ada", index: null, outbox: null, send: ada.engine.sendMessage.bind(ada.engine), report: () => {} };
    await sendGroupEnvelope({ ...base, kind: "group-invite", groupTitle: "Trip" }, adaPorts);
    await sendGroupEnvelope({ ...base, kind: "group-message", message: { id: "gm-1", text: "Who books the train?" } }, adaPorts);
    // Ada claims Bob as the actor of a rename: Bob's device must not take it.
    await sendGroupEnvelope({ ...base, kind: "group-update", groupTitle: "Stolen", actor: { accountId: bob.accountId, displayName: "Bob" } }, adaPorts);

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
    expect(fromBob.map((e) => [e!.groupId, e!.message!.text, e!.createdByAccountId])).toEqual([["group:trip", "I do", ada.accountId]]);
    await expect(bobs.groups.send("group:none", "x")).rejects.toThrow("This group is unavailable");
  });
});
