// Fakes of the call controller's ports: the cloud's call requests, the room and the capture devices.
import { vi } from "vitest";
import { CallController } from "../../src/calls/controller";
import type { CallApi, CallConversation } from "../../src/calls/callTargets";
import type { DeviceKind, MediaAccess, RoomClient, RoomEvent, RoomParticipantInfo } from "../../src/calls/roomClient";

export const SECRET = "media-secret-token";
export const wire = (patch: Record<string, unknown> = {}) => ({
  id: "call_1",
  revision: 1,
  conversation_id: "conv_1",
  kind: "voice",
  state: "ringing",
  created_by_account_id: "acct_me",
  created_at: "2026-12-16T10:00:00Z",
  participants: [
    { account_id: "acct_me", state: "joined" },
    { account_id: "acct_peer", display_name: "Pat" },
  ],
  ...patch,
});

export class FakeRoom implements RoomClient {
  connected: Array<[string, string]> = [];
  handlers = new Map<RoomEvent, (d?: unknown) => void>();
  people: RoomParticipantInfo[] = [];
  failCamera = false;
  playback = true;
  switchable = true;
  active: Partial<Record<DeviceKind, string>> = {};
  disconnects = 0;
  connectError: unknown = null;
  async connect(url: string, token: string) {
    if (this.connectError) throw this.connectError;
    this.connected.push([url, token]);
  }
  async startAudio() {}
  canPlaybackAudio() {
    return this.playback;
  }
  async setMicrophoneEnabled() {}
  async setCameraEnabled() {
    if (this.failCamera) throw new Error("camera");
  }
  participants() {
    return this.people;
  }
  async switchActiveDevice(kind: DeviceKind, id: string) {
    if (this.switchable) this.active[kind] = id;
    return this.switchable;
  }
  activeDevice(kind: DeviceKind) {
    return this.active[kind] ?? null;
  }
  on(event: RoomEvent, handler: (d?: unknown) => void) {
    this.handlers.set(event, handler);
    return () => this.handlers.delete(event);
  }
  fire(event: RoomEvent, detail?: unknown) {
    this.handlers.get(event)?.(detail);
  }
  async disconnect() {
    this.disconnects += 1;
  }
}

export const remote = (identity: string, patch: Partial<RoomParticipantInfo> = {}): RoomParticipantInfo => ({
  identity,
  name: null,
  isLocal: false,
  isSpeaking: false,
  microphoneEnabled: true,
  cameraEnabled: false,
  audioTrack: null,
  videoTrack: null,
  ...patch,
});

export const personChat: CallConversation = { id: "s1", humanIds: ["acct_me", "acct_peer"] };
export const groupChat: CallConversation = {
  id: "session:group:g",
  name: "Team",
  humanIds: ["acct_me", "acct_peer", "acct_x"],
};

export function setup(
  grant: Record<string, unknown> = { call: wire(), media: { url: "wss://media.example/rtc", token: SECRET } },
  accountId = "acct_me",
) {
  const room = new FakeRoom();
  const api = {
    startCall: vi.fn(async (_t: string, _c: string, _k: string): Promise<unknown> => grant),
    callStep: vi.fn(
      async (_t: string, _id: string, step: string): Promise<unknown> =>
        step === "join"
          ? grant
          : {
              call: wire({
                state: step === "end" ? "ended" : "active",
                ended_at: step === "end" ? "x" : undefined,
                revision: 2,
              }),
            },
    ),
    activeCalls: vi.fn(async (): Promise<unknown[]> => []),
  } satisfies CallApi;
  const devices = [
    { deviceId: "m1", kind: "audioinput", label: "" },
    { deviceId: "m2", kind: "audioinput", label: "Headset" },
    { deviceId: "s1", kind: "audiooutput", label: "" },
  ];
  const media = {
    check: vi.fn(async () => {}),
    devices: vi.fn(async () => devices),
    onDeviceChange: () => () => {},
    canSelectAudioOutput: vi.fn(() => true),
  } satisfies MediaAccess;
  const controller = new CallController({
    api,
    token: async () => "cloud-token",
    accountId,
    conversations: () => [personChat, groupChat],
    ensureConversation: vi.fn(async () => "conv_1"),
    createRoom: () => room,
    media,
  });
  return { controller, room, api, media };
}
