// A stand-in room for the end-to-end bundle, where no media server exists:
// it joins the fake cloud's room socket with the grant's address and token
// and learns who else is in the room. It carries no audio or video.
import type { DeviceKind, RoomClient, RoomEvent, RoomOptions, RoomParticipantInfo } from "./roomClient";
import { Signal } from "../shared/store";

interface Peer {
  identity: string;
  name: string | null;
}

export function createRoomClient(_options: RoomOptions): RoomClient {
  const handlers = new Map<RoomEvent, Signal<[unknown?]>>();
  const fire = (event: RoomEvent, detail?: unknown) => handlers.get(event)?.notify(detail);
  let socket: WebSocket | null = null;
  let self: Peer | null = null;
  let peers: Peer[] = [];
  let microphone = false;
  let camera = false;
  let leaving = false;
  const person = (p: Peer, isLocal: boolean): RoomParticipantInfo => ({
    identity: p.identity,
    name: p.name,
    isLocal,
    isSpeaking: false,
    microphoneEnabled: isLocal ? microphone : true,
    cameraEnabled: isLocal ? camera : false,
    audioTrack: null,
    videoTrack: null,
  });
  return {
    connect(url, token) {
      return new Promise((resolve, reject) => {
        const address = new URL(url);
        address.searchParams.set("access_token", token);
        const ws = new WebSocket(address.toString());
        socket = ws;
        ws.onmessage = (message) => {
          let m: { type?: string; self?: Peer; peers?: Peer[] } = {};
          try {
            m = JSON.parse(String(message.data));
          } catch {
            return;
          }
          if (m.type !== "room" || !m.self) return;
          const before = new Set(peers.map((p) => p.identity));
          const first = self === null;
          self = m.self;
          peers = (m.peers ?? []).filter((p) => p.identity !== m.self!.identity);
          if (first) resolve();
          for (const p of peers) if (!before.has(p.identity)) fire("participantConnected", p.identity);
          for (const id of before) if (!peers.some((p) => p.identity === id)) fire("participantDisconnected", id);
        };
        ws.onclose = () => {
          if (self === null) reject(Object.assign(new Error("connection failed"), { reason: "WebSocket" }));
          else fire("disconnected", { requested: leaving });
        };
      });
    },
    startAudio: async () => {},
    canPlaybackAudio: () => true,
    setMicrophoneEnabled: async (on) => void (microphone = on),
    setCameraEnabled: async (on) => void (camera = on),
    participants: () => (self ? [person(self, true), ...peers.map((p) => person(p, false))] : []),
    switchActiveDevice: async (_kind: DeviceKind, _id: string) => false,
    activeDevice: () => null,
    on(event, handler) {
      const signal = handlers.get(event) ?? new Signal<[unknown?]>();
      handlers.set(event, signal);
      return signal.subscribe(handler);
    },
    async disconnect() {
      leaving = true;
      socket?.close();
      socket = null;
    },
  };
}
