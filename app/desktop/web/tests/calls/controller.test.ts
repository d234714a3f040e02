import { afterEach, describe, expect, it, vi } from "vitest";
import { callTargetFor } from "../../src/calls/callTargets";
import { mediaDevicesOf } from "../../src/calls/roomClient";
import { callNotice } from "../../src/calls/records";
import { groupChat, personChat, remote, SECRET, setup, wire } from "./support";

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("call targets", () => {
  it.each([
    [{ id: "session:group:g", humanIds: ["acct_me", "acct_a"] }, "group"],
    [{ id: "c", participantSpaceId: "group:g", humanIds: ["acct_me", "acct_a"] }, "group"],
    [{ id: "c", humanIds: ["acct_me", "acct_a", "acct_b"] }, "group"],
    [{ id: "session:group:g", humanIds: ["acct_me"] }, null],
    [{ id: "c", humanIds: ["acct_me", "acct_a"] }, "direct"],
    [{ id: "c", humanIds: ["acct_me"], remoteHumanId: "acct_a" }, "direct"],
    [{ id: "c", humanIds: ["acct_me", "acct_a"], isFork: true }, null],
    [{ id: "c", humanIds: ["acct_me", "acct_a"], isTransientDraft: true }, null],
    [{ id: "c", humanIds: ["acct_me", "acct_a"], hasSupportTicket: true }, null],
    [{ id: "c", humanIds: ["acct_me"] }, null],
    [{ id: "c", humanIds: ["acct_me", "human:x"] }, null],
    [{ id: "c", humanIds: ["acct_me"], remoteHumanId: "acct_me" }, null],
  ])("%o", (conversation, kind) => {
    expect(callTargetFor(conversation, "acct_me")?.kind ?? null).toBe(kind);
  });

  it("has no target without an account", () => {
    expect(callTargetFor(personChat, null)).toBeNull();
  });
});

describe("starting and joining", () => {
  it("starts a group conversation as a meeting, hands the token only to the room and is connected", async () => {
    const { controller, room, api } = setup({
      call: wire({ kind: "meeting" }),
      media: { url: "wss://media.example/rtc", token: SECRET },
    });
    const logs = [vi.spyOn(console, "log"), vi.spyOn(console, "warn"), vi.spyOn(console, "error")];
    await controller.start(groupChat, "voice");
    expect(api.startCall.mock.calls[0].slice(1)).toEqual(["conv_1", "meeting"]);
    expect(room.connected).toEqual([["wss://media.example/rtc", SECRET]]);
    expect([controller.phase, controller.isCameraEnabled, controller.currentCall?.direction]).toEqual([
      "connected",
      true,
      "outgoing",
    ]);
    expect(JSON.stringify(logs.map((l) => l.mock.calls))).not.toContain(SECRET);
  });

  it("rings a direct call until someone joins, then counts from the connection", async () => {
    const { controller, room } = setup();
    let now = 1000;
    (controller as unknown as { o: { now: () => number } }).o.now = () => now;
    await controller.start(personChat, "voice");
    expect(controller.phase).toBe("ringing");
    now = 5000;
    room.people = [remote("acct_me", { isLocal: true, name: "Me" }), remote("acct_peer")];
    room.fire("participantConnected");
    expect([controller.phase, controller.connectedAtMs]).toEqual(["connected", 5000]);
    expect(controller.mediaParticipants.map((p) => [p.accountId, p.name])).toEqual([
      ["acct_me", "Me"],
      ["acct_peer", "Pat"],
    ]);
  });

  it("fails without a target or a session, and does nothing while a start runs", async () => {
    const { controller, api } = setup();
    await controller.start({ id: "c", humanIds: ["acct_me"] }, "voice");
    expect([controller.phase, controller.error]).toEqual([
      "failed",
      "Calls are available in direct person chats and group conversations.",
    ]);
    (controller as unknown as { o: { token: () => Promise<null> } }).o.token = async () => null;
    await controller.start(personChat, "voice");
    expect(controller.error).toBe("Sign in to Tamsu Cloud before starting a call.");
    const busy = setup();
    let release!: (v: unknown) => void;
    busy.api.startCall.mockImplementationOnce(() => new Promise((r) => (release = r)));
    const first = busy.controller.start(personChat, "voice");
    await vi.waitFor(() => expect(busy.controller.phase).toBe("connecting"));
    await busy.controller.start(personChat, "video");
    release({ call: wire(), media: { url: "wss://m.example", token: SECRET } });
    await first;
    expect(busy.api.startCall).toHaveBeenCalledTimes(1);
    expect(api.startCall).not.toHaveBeenCalled();
  });

  it.each([["ws://media.example/rtc"], ["https://media.example/rtc"]])(
    "refuses the media address %s without showing the token",
    async (url) => {
      const { controller, room } = setup({ call: wire(), media: { url, token: SECRET } });
      await controller.start(personChat, "voice");
      expect(room.connected).toEqual([]);
      expect(controller.phase).toBe("failed");
      expect(controller.error).not.toContain(SECRET);
    },
  );

  it.each([
    [{}, "Calling returned an invalid response."],
    [null, "Calling returned an empty response."],
    [{ call: wire({ id: "" }), media: { url: "wss://m", token: "t" } }, "Calling returned an invalid response."],
  ])("fails an unusable grant %#", async (grant, text) => {
    const { controller } = setup(grant as Record<string, unknown>);
    await controller.start(personChat, "voice");
    expect([controller.phase, controller.error]).toEqual(["failed", text]);
  });

  it("fails a denied camera in a video call with the permission notice", async () => {
    const { controller, media } = setup();
    media.check.mockRejectedValueOnce(Object.assign(new Error("denied"), { name: "NotAllowedError" }));
    await controller.start(personChat, "video");
    expect(media.check).toHaveBeenCalledWith(true);
    expect(controller.phase).toBe("failed");
    expect(callNotice(controller.error!, controller.phase)).toEqual({
      title: "Microphone or camera unavailable",
      text: "Allow Tamsu access in the system settings, then try again.",
    });
  });

  it.each([
    ["WebSocket", "Call signaling failed. Check the server connection and try again."],
    ["ServerUnreachable", "Call media could not establish an ICE or TURN connection."],
  ])("turns a room connection failure (%s) into the signalling text", async (reason, text) => {
    const { controller, room } = setup();
    room.connectError = Object.assign(new Error(`bad ${SECRET}`), { reason });
    await controller.start(personChat, "voice");
    expect([controller.phase, controller.error]).toEqual(["failed", text]);
  });

  it("fails a camera that cannot be published and disconnects the room", async () => {
    const { controller, room } = setup();
    room.failCamera = true;
    await controller.start(personChat, "video");
    expect([controller.phase, controller.error, room.disconnects]).toEqual([
      "failed",
      "Camera publication failed. Check camera access and try again.",
      1,
    ]);
  });

  it("drops the result of a start that a sign-in change superseded", async () => {
    const { controller, api, room } = setup();
    let release!: (v: unknown) => void;
    api.startCall.mockImplementationOnce(() => new Promise((r) => (release = r)));
    const started = controller.start(personChat, "voice");
    await vi.waitFor(() => expect(api.startCall).toHaveBeenCalled());
    await controller.setAccount("acct_other");
    release({ call: wire(), media: { url: "wss://m.example", token: SECRET } });
    await started;
    expect([controller.currentCall, controller.phase, room.connected]).toEqual([null, "idle", []]);
  });

  it("joins a call the account runs on another device as a hand-over", async () => {
    const { controller, api } = setup({
      call: wire({ state: "active", revision: 2 }),
      media: { url: "wss://m.example", token: SECRET },
    });
    controller.applyChange({ accountId: "acct_me", calls: [{ call: wire({ state: "active" }), sessionId: "s1" }] });
    const handoff = controller.handoffCall!;
    expect(handoff.sessionId).toBe("s1");
    await controller.join(handoff.call, handoff.sessionId);
    expect(api.callStep.mock.calls[0].slice(1)).toEqual(["call_1", "join"]);
    expect([controller.currentCall?.direction, controller.phase]).toEqual(["handoff", "connected"]);
  });

  it("keeps the call after an unasked disconnect and joins again on Try again", async () => {
    const { controller, room, api } = setup();
    await controller.start(personChat, "voice");
    room.fire("disconnected", { requested: false });
    expect([controller.phase, controller.error, controller.currentCall?.call.id]).toEqual([
      "failed",
      "The call disconnected. Check your connection and try joining again.",
      "call_1",
    ]);
    await controller.join(controller.currentCall!.call, controller.currentCall!.sessionId);
    expect(api.callStep).toHaveBeenCalledWith("cloud-token", "call_1", "join");
    expect(controller.error).toBeNull();
  });
});

describe("ending", () => {
  it("leaves a meeting whose answer is still active, but cannot confirm a direct call's end that is not ended", async () => {
    const meeting = setup({ call: wire({ kind: "meeting" }), media: { url: "wss://m.example", token: SECRET } });
    await meeting.controller.start(groupChat, "voice");
    await meeting.controller.leave();
    expect([meeting.controller.currentCall, meeting.controller.phase, meeting.controller.error]).toEqual([
      null,
      "idle",
      null,
    ]);
    const call = setup();
    await call.controller.start(personChat, "voice");
    call.api.callStep.mockResolvedValueOnce({ call: wire({ state: "active", revision: 3 }) });
    await call.controller.end();
    expect(call.controller.error).toBe("Tamsu could not confirm that the call was ended.");
    expect(call.controller.currentCall).not.toBeNull();
    await call.controller.end();
    expect([call.controller.currentCall, call.room.disconnects > 0, call.controller.isPresented]).toEqual([
      null,
      true,
      false,
    ]);
  });

  it("shows the cloud's refusal or the fallback, and needs a session", async () => {
    const { controller, api } = setup();
    await controller.start(personChat, "voice");
    api.callStep.mockRejectedValueOnce(new Error(""));
    await controller.leave();
    expect(controller.error).toBe("Could not leave the call.");
    (controller as unknown as { o: { token: () => Promise<null> } }).o.token = async () => null;
    await controller.end();
    expect(controller.error).toBe(
      "Could not end the call because the Cloud session is unavailable. Sign in and try again.",
    );
  });

  it("declines an incoming call and returns the ended call", async () => {
    const { controller, api } = setup(undefined, "acct_peer");
    controller.applyChange({ accountId: "acct_peer", calls: [{ call: wire(), sessionId: "s1" }] });
    api.callStep.mockResolvedValueOnce({ call: wire({ state: "ended", ended_at: "x", revision: 2 }) });
    const answer = await controller.decline(controller.incomingCall!.call, "s1");
    expect([answer?.state, controller.incomingCall, controller.callForConversation({ id: "s1" })]).toEqual([
      "ended",
      null,
      null,
    ]);
  });

  it("drops the current call when the other side ends it", async () => {
    const { controller, room } = setup();
    await controller.start(personChat, "voice");
    controller.applyChange({
      accountId: "acct_me",
      calls: [{ call: wire({ state: "ended", ended_at: "x", revision: 4 }), sessionId: "s1" }],
    });
    await vi.waitFor(() =>
      expect([controller.currentCall, controller.phase, room.disconnects]).toEqual([null, "idle", 1]),
    );
  });
});

describe("records and reconciliation", () => {
  it("resets the current call when reconciliation no longer lists it, and ignores a list older than an update", async () => {
    const { controller, api } = setup();
    await controller.start(personChat, "voice");
    let release!: (v: unknown[]) => void;
    api.activeCalls.mockImplementationOnce(() => new Promise((r) => (release = r)));
    const stale = controller.reconcile();
    await vi.waitFor(() => expect(api.activeCalls).toHaveBeenCalled());
    controller.applyChange({
      accountId: "acct_me",
      calls: [{ call: wire({ revision: 5, state: "active" }), sessionId: "s1" }],
    });
    release([]);
    await stale;
    expect(controller.currentCall?.call.revision).toBe(5);
    await controller.reconcile();
    expect([controller.currentCall, controller.phase]).toEqual([null, "idle"]);
  });

  it("draws nothing anew when the active-calls list says what it holds already", async () => {
    const { controller, api } = setup();
    let told = 0;
    controller.subscribe(() => (told += 1));
    const listed = () => [{ call: wire({ state: "active" }), session_id: "s1" }];
    api.activeCalls
      .mockResolvedValueOnce(listed())
      .mockResolvedValueOnce(listed())
      .mockResolvedValueOnce([])
      .mockResolvedValueOnce([]);
    const reconciled = async () => (await controller.reconcile(), told);
    expect([await reconciled(), await reconciled(), await reconciled(), await reconciled()]).toEqual([1, 1, 2, 2]);
  });

  it("keeps only listed calls of its own conversations", async () => {
    const { controller, api } = setup();
    api.activeCalls.mockResolvedValueOnce([
      { call: wire({ state: "active" }), session_id: "s1" },
      { call: wire({ id: "call_2" }), session_id: "elsewhere" },
      { call: { id: "broken" }, session_id: "s1" },
    ]);
    await controller.reconcile();
    expect([
      controller.callForConversation({ id: "s1" })?.id,
      controller.callForConversation({ id: "elsewhere" }),
    ]).toEqual(["call_1", null]);
  });

  it("reconciles at once, every 15 s while visible, and on focus", async () => {
    vi.useFakeTimers();
    const { controller, api } = setup();
    const stop = controller.startReconciling();
    await vi.advanceTimersByTimeAsync(0);
    expect(api.activeCalls).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(api.activeCalls).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(api.activeCalls).toHaveBeenCalledTimes(2);
    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await vi.advanceTimersByTimeAsync(15_000);
    expect(api.activeCalls).toHaveBeenCalledTimes(2);
    hidden.mockRestore();
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(0);
    expect(api.activeCalls).toHaveBeenCalledTimes(3);
    stop();
    await vi.advanceTimersByTimeAsync(30_000);
    window.dispatchEvent(new Event("focus"));
    expect(api.activeCalls).toHaveBeenCalledTimes(3);
  });

  it("shows an incoming call to the invited account and keeps it out once it ended", () => {
    const { controller } = setup(undefined, "acct_peer");
    controller.applyChange({ accountId: "acct_peer", calls: [{ call: wire(), sessionId: "s1" }] });
    expect(controller.incomingCall?.call.id).toBe("call_1");
    controller.applyChange({
      accountId: "acct_peer",
      calls: [{ call: wire({ state: "ended", ended_at: "x", revision: 2 }), sessionId: "s1" }],
    });
    controller.applyChange({ accountId: "acct_peer", calls: [{ call: wire({ revision: 1 }), sessionId: "s1" }] });
    expect(controller.incomingCall).toBeNull();
  });

  it("ignores the changes of another account and forgets everything on a sign-in change", async () => {
    const { controller } = setup();
    controller.applyChange({ accountId: "acct_else", calls: [{ call: wire(), sessionId: "s1" }] });
    expect(controller.callForConversation({ id: "s1" })).toBeNull();
    controller.applyChange({
      accountId: "acct_me",
      calls: [{ call: wire({ state: "ended", ended_at: "x" }), sessionId: "s1" }],
    });
    await controller.setAccount("acct_peer");
    // The ended mark belonged to the previous account.
    controller.applyChange({ accountId: "acct_peer", calls: [{ call: wire({ revision: 3 }), sessionId: "s1" }] });
    expect(controller.incomingCall?.call.id).toBe("call_1");
  });
});

describe("media controls", () => {
  it("numbers unlabelled devices per kind and marks the active ones", async () => {
    expect(
      mediaDevicesOf([
        { deviceId: "a", kind: "audioinput", label: "" },
        { deviceId: "b", kind: "videoinput", label: "" },
        { deviceId: "c", kind: "audioinput", label: " " },
        { deviceId: "d", kind: "other", label: "" },
      ]).map((d) => d.label),
    ).toEqual(["Microphone 1", "Camera 1", "Microphone 2"]);
    const { controller, room } = setup();
    room.active = { audioinput: "m2" };
    await controller.start(personChat, "voice");
    expect(controller.mediaDevices.map((d) => d.label)).toEqual(["Microphone 1", "Headset", "Speaker 1"]);
    expect(controller.activeDeviceIds).toEqual({ audioinput: "m2" });
    await controller.switchMediaDevice("audioinput", "m1");
    expect(controller.activeDeviceIds.audioinput).toBe("m1");
  });

  it.each([
    [
      "audioinput",
      false,
      true,
      "Tamsu could not switch the microphone. Check the system permissions and try again.",
      "Microphone or camera unavailable",
    ],
    [
      "audiooutput",
      true,
      false,
      "Speaker selection uses the output chosen in the system settings on this computer.",
      "Check your call devices",
    ],
  ] as const)("refuses a %s switch", async (kind, switchable, outputs, text, title) => {
    const { controller, room, media } = setup();
    await controller.start(personChat, "voice");
    room.switchable = switchable;
    media.canSelectAudioOutput.mockReturnValue(outputs);
    await controller.switchMediaDevice(kind, "x");
    expect(controller.error).toBe(text);
    expect(callNotice(text, "connected").title).toBe(title);
  });

  it("says when the devices cannot be read", async () => {
    const { controller, media } = setup();
    media.devices.mockRejectedValueOnce(new Error("no"));
    await controller.refreshMediaDevices();
    expect(controller.error).toBe(
      "Tamsu could not read the media devices on this computer. Check the system settings and try again.",
    );
  });

  it("toggles the microphone in any call and the camera except in voice calls; keeps audio blocked until it plays", async () => {
    const { controller, room } = setup();
    room.playback = false;
    await controller.start(personChat, "voice");
    expect(controller.isAudioPlaybackBlocked).toBe(true);
    await controller.toggleMicrophone();
    await controller.toggleCamera();
    expect([controller.isMicrophoneEnabled, controller.isCameraEnabled]).toEqual([false, false]);
    await controller.resumeAudio();
    expect([controller.isAudioPlaybackBlocked, controller.error]).toEqual([
      true,
      "Select Start audio again to hear the other participants.",
    ]);
    room.playback = true;
    room.fire("audioPlaybackChanged");
    expect(controller.isAudioPlaybackBlocked).toBe(false);
  });

  it("lists joined call participants that have no media yet", async () => {
    const { controller, room } = setup({
      call: wire({
        kind: "meeting",
        participants: [
          { account_id: "acct_me", state: "joined" },
          { account_id: "acct_x", display_name: "Xi", state: "joined" },
          { account_id: "acct_y", state: "invited" },
        ],
      }),
      media: { url: "wss://m.example", token: SECRET },
    });
    room.people = [remote("acct_me", { isLocal: true, name: "Me" })];
    await controller.start(groupChat, "voice");
    expect(
      controller.mediaParticipants.map((p) => [p.accountId, p.name, p.microphoneEnabled, p.cameraEnabled]),
    ).toEqual([
      ["acct_me", "Me", true, false],
      ["acct_x", "Xi", true, false],
    ]);
  });
});

describe("the detached call", () => {
  it("moves the current call to the window, takes JPEG thumbnails only and forgets it when the call ends", async () => {
    const { controller, room } = setup();
    await controller.start(personChat, "video");
    await controller.moveToWindow();
    expect([controller.currentCall, controller.detachedCall?.call.id, room.disconnects]).toEqual([null, "call_1", 1]);
    controller.updateDetachedThumbnail("data:image/png;base64,AAAA");
    controller.updateDetachedThumbnail(`data:image/jpeg;base64,${"A".repeat(200000)}`);
    expect(controller.detachedThumbnailUrl).toBeNull();
    controller.updateDetachedThumbnail("data:image/jpeg;base64,AAAA");
    controller.setDetachedCallFolded(true);
    expect([controller.detachedThumbnailUrl, controller.isDetachedCallFolded, controller.handoffCall]).toEqual([
      "data:image/jpeg;base64,AAAA",
      true,
      null,
    ]);
    controller.applyChange({
      accountId: "acct_me",
      calls: [{ call: wire({ state: "ended", ended_at: "x", revision: 9 }), sessionId: "s1" }],
    });
    expect([controller.detachedCallId, controller.detachedThumbnailUrl, controller.isDetachedCallFolded]).toEqual([
      null,
      null,
      false,
    ]);
  });

  it("reads the active calls again at once when the call window is gone, so a call ended there is not offered to join", async () => {
    const { controller, api } = setup();
    await controller.start(personChat, "voice");
    await controller.moveToWindow();
    expect(controller.callForConversation(personChat)?.id).toBe("call_1");
    api.activeCalls.mockResolvedValueOnce([]);
    controller.clearDetachedCall();
    await vi.waitFor(() => expect(controller.callForConversation(personChat)).toBeNull());
    expect(controller.detachedCallId).toBeNull();
  });

  it("hands an incoming call to the window: it is no longer incoming here", () => {
    const { controller } = setup(undefined, "acct_peer");
    controller.applyChange({ accountId: "acct_peer", calls: [{ call: wire(), sessionId: "s1" }] });
    controller.claimIncomingCallWindow("call_1");
    expect([controller.incomingCall, controller.detachedCall?.sessionId]).toEqual([null, "s1"]);
  });
});
