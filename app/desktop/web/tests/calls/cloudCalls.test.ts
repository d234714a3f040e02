// Two accounts call each other through the fake cloud: the call requests,
// the call events of the chat sync, reconciliation and the loopback room.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { resetDeviceIdentityForTests } from "../../src/cloud/deviceIdentity";
import { ChatSyncEngine } from "../../src/sync/engine";
import { SyncController } from "../../src/sync/controller";
import { createWindowNotices } from "../../src/window/windowNotices";
import { directSessionId } from "../../src/sync/wire";
import { CallController } from "../../src/calls/controller";
import type { CallApi } from "../../src/calls/callTargets";
import type { MediaAccess } from "../../src/calls/roomClient";
import { createRoomClient } from "../../src/calls/loopbackRoom";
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

async function signedUp(email: string, displayName: string) {
  const client = new CloudApiClient({ origin });
  const account = new CloudAccount({ client });
  await account.signUp({ email, password: "long enough", displayName });
  const token = (await cloudSessionStore.load())!.token;
  const accountId = String(account.state.account!.accountId);
  account.dispose();
  return { client, token, accountId };
}

const media: MediaAccess = {
  check: async () => {},
  devices: async () => [],
  onDeviceChange: () => () => {},
  canSelectAudioOutput: () => false,
};

function controllerFor(who: { client: CloudApiClient; token: string; accountId: string }, sessionId: string) {
  const engine = new ChatSyncEngine(who.client);
  const api: CallApi = {
    startCall: (t, c, k) => who.client.startCall(t, c, k),
    callStep: (t, id, s) => who.client.callStep(t, id, s),
    activeCalls: (t) => who.client.activeCalls(t),
  };
  const controller = new CallController({
    api,
    token: async () => who.token,
    accountId: who.accountId,
    conversations: () => [{ id: sessionId, canonicalSessionId: sessionId, humanIds: [] }],
    ensureConversation: async (target) =>
      (
        await engine.ensureConversation(who.token, {
          accountId: who.accountId,
          peer: target.peerAccountId,
          sessionId: target.sessionId,
          kind: "direct",
          memberIds: target.memberAccountIds,
        })
      ).id,
    createRoom: createRoomClient,
    media,
  });
  return { controller, engine };
}

describe("a call between two accounts", () => {
  it("rings the callee, connects both sides when it is answered and ends for both", async () => {
    const ann = await signedUp("ann@example.test", "Ann");
    const bob = await signedUp("bob@example.test", "Bob");
    const session = directSessionId(ann.accountId, bob.accountId);
    const caller = controllerFor(ann, session);
    const callee = controllerFor(bob, session);
    const chat = { id: session, canonicalSessionId: session, humanIds: [ann.accountId, bob.accountId] };
    // The chat exists before the call (the callee's sync has a cursor past it).
    await caller.engine.ensureConversation(ann.token, {
      accountId: ann.accountId,
      peer: bob.accountId,
      sessionId: session,
      kind: "direct",
      memberIds: [bob.accountId],
    });
    const notices = createWindowNotices();
    const calleeSync = new SyncController(callee.engine, bob.accountId, { notices });
    await calleeSync.request("full");

    await caller.controller.start(chat, "voice");
    expect(caller.controller.phase).toBe("ringing");
    const started = (cloud.log as Array<{ method: string; path: string; body: { kind?: string } }>).find(
      (e) => e.method === "POST" && /\/v2\/chat\/conversations\/[^/]+\/calls$/.test(e.path),
    );
    expect(started?.body.kind).toBe("voice");

    // The callee learns of the call from its chat sync, as a calls-changed event of its account.
    const changes: unknown[] = [];
    const stop = notices.callsChanged.subscribe((change) => changes.push(change));
    try {
      await calleeSync.request("diff");
    } finally {
      stop();
    }
    for (const detail of changes) callee.controller.applyChange(detail as never);
    const incoming = callee.controller.incomingCall!;
    expect([incoming.sessionId, incoming.call.createdByAccountId, incoming.call.kind]).toEqual([
      session,
      ann.accountId,
      "voice",
    ]);

    await callee.controller.join(incoming.call, incoming.sessionId);
    expect([callee.controller.phase, callee.controller.currentCall?.direction]).toEqual(["connected", "incoming"]);
    await vi.waitFor(() => expect(caller.controller.phase).toBe("connected"));
    expect(caller.controller.mediaParticipants.map((p) => [p.name, p.isLocal])).toEqual([
      ["Ann", true],
      ["Bob", false],
    ]);

    await caller.controller.end();
    expect([caller.controller.currentCall, caller.controller.error]).toEqual([null, null]);
    // The callee's room closes with the call; reconciliation then drops the call here too.
    await callee.controller.reconcile();
    expect([callee.controller.currentCall, callee.controller.phase]).toEqual([null, "idle"]);
    await Promise.all([caller.controller.dispose(), callee.controller.dispose()]);
  });

  it("lists the active call for both accounts and refuses a room without its grant", async () => {
    const ann = await signedUp("ann@example.test", "Ann");
    const bob = await signedUp("bob@example.test", "Bob");
    const session = directSessionId(ann.accountId, bob.accountId);
    const caller = controllerFor(ann, session);
    await caller.controller.start({ id: session, humanIds: [ann.accountId, bob.accountId] }, "video");
    const listed = (await bob.client.activeCalls(bob.token)) as Array<{ call: { id: string }; session_id: string }>;
    expect(listed.map((l) => l.session_id)).toEqual([session]);
    const room = createRoomClient({ adaptiveStream: false, dynacast: true, resolution: "1080p" });
    await expect(
      room.connect(`${origin.replace("http", "ws")}/__fake/media/${listed[0].call.id}`, "not-the-token"),
    ).rejects.toMatchObject({ reason: "WebSocket" });
    const declined = (await bob.client.callStep(bob.token, listed[0].call.id, "decline")) as {
      call: { state: string };
    };
    expect(declined.call.state).toBe("ended");
    await caller.controller.reconcile();
    expect(caller.controller.currentCall).toBeNull();
    await caller.controller.dispose();
  });
});
