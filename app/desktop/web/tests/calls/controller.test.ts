import { afterEach, describe, expect, it, vi } from "vitest";
import { CallController, callTargetFor, type CallApi, type RoomClient, type RoomEvent } from "../../src/calls/controller";
import { callNotice } from "../../src/calls/records";

const SECRET = "media-secret-token";
const wire = (patch: Record<string, unknown> = {}) => ({ id: "call_1", revision: 1, conversation_id: "conv_1", kind: "voice", state: "ringing", created_by_account_id: "acct_me", created_at: "2026-12-16T10:00:00Z", participants: [{ account_id: "acct_me", state: "joined" }, { account_id: "acct_peer" }], ...patch });

class FakeRoom implements RoomClient {
  connected: Array<[string, string]> = [];
  handlers = new Map<RoomEvent, (d?: unknown) => void>();
  remote = 0;
  failCamera = false;
  disconnects = 0;
  async connect(url: string, token: string) {
    this.connected.push([url, token]);
  }
  async startAudio() {
    return true;
  }
  async setMicrophoneEnabled() {}
  async setCameraEnabled() {
    if (this.failCamera) throw new Error("camera");
  }
  remoteParticipantCount() {
    return this.remote;
  }
  on(event: RoomEvent, handler: (d?: unknown) => void) {
    this.handlers.set(event, handler);
    return () => this.handlers.delete(event);
  }
  async disconnect() {
    this.disconnects += 1;
  }
}

function setup(grant: Record<string, unknown> = { call: wire(), media: { url: "wss://media.example/rtc", token: SECRET } }) {
  const room = new FakeRoom();
  const api = {
    startCall: vi.fn(async () => grant),
    callStep: vi.fn(async (_t: string, _id: string, step: string) => ({ call: wire({ state: step === "end" ? "ended" : "active", ended_at: step === "end" ? "x" : undefined, revision: 2 }) })),
    activeCalls: vi.fn(async () => [] as unknown[]),
  } satisfies CallApi;
  const controller = new CallController({
    api,
    token: async () => "cloud-token",
    accountId: "acct_me",
    knownSessions: () => new Set(["s1"]),
    ensureConversation: async () => "conv_1",
    createRoom: () => room,
    checkMedia: async () => {},
  });
  return { controller, room, api };
}

const direct = { kind: "direct" as const, sessionId: "s1", peerAccountId: "acct_peer", memberAccountIds: ["acct_peer"], sharedTitle: null };
const group = { kind: "group" as const, sessionId: "session:group:g", peerAccountId: "acct_peer", memberAccountIds: ["acct_peer", "acct_x"], sharedTitle: "Team" };

afterEach(() => vi.restoreAllMocks());

describe("call targets", () => {
  it.each([
    [{ id: "session:group:g", humanIds: ["acct_me", "acct_a"] }, "group"],
    [{ id: "c", humanIds: ["acct_me", "acct_a", "acct_b"] }, "group"],
    [{ id: "c", humanIds: ["acct_me", "acct_a"] }, "direct"],
    [{ id: "c", humanIds: ["acct_me", "acct_a"], isFork: true }, null],
    [{ id: "c", humanIds: ["acct_me", "acct_a"], hasSupportTicket: true }, null],
    [{ id: "c", humanIds: ["acct_me"] }, null],
    [{ id: "c", humanIds: ["acct_me", "human:x"] }, null],
  ])("%o", (conversation, kind) => {
    expect(callTargetFor(conversation, "acct_me")?.kind ?? null).toBe(kind);
  });
});

describe("call controller", () => {
  it("starts a group conversation as a meeting, hands the token only to the room and is connected", async () => {
    const { controller, room, api } = setup({ call: wire({ kind: "meeting" }), media: { url: "wss://media.example/rtc", token: SECRET } });
    const logs = [vi.spyOn(console, "log"), vi.spyOn(console, "warn"), vi.spyOn(console, "error")];
    await controller.start(group, "voice");
    expect(api.startCall.mock.calls[0].slice(1)).toEqual(["conv_1", "meeting"]);
    expect(room.connected).toEqual([["wss://media.example/rtc", SECRET]]);
    expect(controller.phase).toBe("connected");
    expect(JSON.stringify(logs.map((l) => l.mock.calls))).not.toContain(SECRET);
  });

  it("rings a direct call until someone joins", async () => {
    const { controller, room } = setup();
    await controller.start(direct, "voice");
    expect(controller.phase).toBe("ringing");
    room.handlers.get("participantConnected")!();
    expect(controller.phase).toBe("connected");
  });

  it.each([["ws://media.example/rtc"], ["https://media.example/rtc"]])("refuses the media address %s without showing the token", async (url) => {
    const { controller, room } = setup({ call: wire(), media: { url, token: SECRET } });
    await controller.start(direct, "voice");
    expect(room.connected).toEqual([]);
    expect(controller.phase).toBe("failed");
    expect(controller.error).not.toContain(SECRET);
  });

  it("fails a denied camera in a video call with the permission notice", async () => {
    const { controller } = setup();
    const denied = Object.assign(new Error("denied"), { name: "NotAllowedError" });
    (controller as unknown as { o: { checkMedia: () => Promise<void> } }).o.checkMedia = async () => {
      throw denied;
    };
    await controller.start(direct, "video");
    expect(controller.phase).toBe("failed");
    expect(callNotice(controller.error!, controller.phase)).toEqual({ title: "Microphone or camera unavailable", text: "Allow Tamsu access in the system settings, then try again." });
  });

  it("leaves a meeting whose answer is still active, but cannot confirm a direct call's end that is not ended", async () => {
    const meeting = setup({ call: wire({ kind: "meeting" }), media: { url: "wss://m.example", token: SECRET } });
    await meeting.controller.start(group, "voice");
    await meeting.controller.leave();
    expect([meeting.controller.currentCall, meeting.controller.phase, meeting.controller.error]).toEqual([null, "idle", null]);
    const call = setup();
    await call.controller.start(direct, "voice");
    call.api.callStep.mockResolvedValueOnce({ call: wire({ state: "active", revision: 3 }) });
    await call.controller.end();
    expect(call.controller.error).toBe("Tamsu could not confirm that the call was ended.");
    expect(call.controller.currentCall).not.toBeNull();
    await call.controller.end();
    expect([call.controller.currentCall, call.room.disconnects > 0]).toEqual([null, true]);
  });

  it("resets the current call when reconciliation no longer lists it, and ignores a list older than an update", async () => {
    const { controller, api } = setup();
    await controller.start(direct, "voice");
    let release!: (v: unknown[]) => void;
    api.activeCalls.mockImplementationOnce(() => new Promise((r) => (release = r)));
    const stale = controller.reconcile();
    await vi.waitFor(() => expect(api.activeCalls).toHaveBeenCalled());
    controller.applyChange({ accountId: "acct_me", calls: [{ call: wire({ revision: 5, state: "active" }), sessionId: "s1" }] });
    release([]);
    await stale;
    expect(controller.currentCall?.call.revision).toBe(5);
    await controller.reconcile();
    expect([controller.currentCall, controller.phase]).toEqual([null, "idle"]);
  });

  it("shows an incoming call to the invited account and hides it once it ended", () => {
    const { controller } = setup();
    (controller as unknown as { o: { accountId: string } }).o.accountId = "acct_peer";
    controller.applyChange({ accountId: "acct_peer", calls: [{ call: wire(), sessionId: "s1" }] });
    expect(controller.incomingCall?.call.id).toBe("call_1");
    controller.applyChange({ accountId: "acct_peer", calls: [{ call: wire({ state: "ended", ended_at: "x", revision: 2 }), sessionId: "s1" }] });
    controller.applyChange({ accountId: "acct_peer", calls: [{ call: wire({ revision: 1 }), sessionId: "s1" }] });
    expect(controller.incomingCall).toBeNull();
  });
});
