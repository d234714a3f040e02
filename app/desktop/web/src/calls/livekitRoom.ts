// The media room over the published room client library; loaded on demand
// (its own chunk) the first time a call connects.
import {
  ConnectionErrorReason,
  DisconnectReason,
  LogLevel,
  Room,
  RoomEvent as LkEvent,
  setLogLevel,
  Track,
  VideoPresets,
  type Participant,
} from "livekit-client";
import type { DeviceKind, MediaTrack, RoomClient, RoomEvent, RoomOptions, RoomParticipantInfo } from "./roomClient";

// The library's own log lines may quote the room address with its token: it logs nothing.
setLogLevel(LogLevel.silent);

const EVENTS: Record<RoomEvent, LkEvent> = {
  reconnecting: LkEvent.Reconnecting,
  reconnected: LkEvent.Reconnected,
  disconnected: LkEvent.Disconnected,
  participantConnected: LkEvent.ParticipantConnected,
  participantDisconnected: LkEvent.ParticipantDisconnected,
  trackSubscribed: LkEvent.TrackSubscribed,
  trackUnsubscribed: LkEvent.TrackUnsubscribed,
  trackMuted: LkEvent.TrackMuted,
  trackUnmuted: LkEvent.TrackUnmuted,
  trackSubscriptionFailed: LkEvent.TrackSubscriptionFailed,
  localTrackPublished: LkEvent.LocalTrackPublished,
  localTrackUnpublished: LkEvent.LocalTrackUnpublished,
  activeSpeakersChanged: LkEvent.ActiveSpeakersChanged,
  audioPlaybackChanged: LkEvent.AudioPlaybackStatusChanged,
  mediaDevicesError: LkEvent.MediaDevicesError,
};

function trackOf(p: Participant, source: Track.Source): MediaTrack | null {
  const track = p.getTrackPublication(source)?.track;
  if (!track) return null;
  return { attach: (el) => void track.attach(el), detach: (el) => void track.detach(el) };
}

function info(p: Participant): RoomParticipantInfo {
  return {
    identity: p.identity,
    name: p.name ?? null,
    isLocal: p.isLocal,
    isSpeaking: p.isSpeaking,
    microphoneEnabled: p.isMicrophoneEnabled,
    cameraEnabled: p.isCameraEnabled,
    audioTrack: trackOf(p, Track.Source.Microphone),
    videoTrack: trackOf(p, Track.Source.Camera),
  };
}

export function createRoomClient(options: RoomOptions): RoomClient {
  const room = new Room({
    adaptiveStream: options.adaptiveStream,
    dynacast: options.dynacast,
    videoCaptureDefaults: { resolution: VideoPresets.h1080.resolution },
  });
  return {
    async connect(url, token) {
      try {
        await room.connect(url, token);
      } catch (error) {
        const reason = (error as { reason?: unknown }).reason;
        // Only the reason's name leaves here: the library's message may quote the address.
        throw Object.assign(new Error("connection failed"), {
          reason: typeof reason === "number" ? ConnectionErrorReason[reason] : undefined,
        });
      }
    },
    startAudio: () => room.startAudio(),
    canPlaybackAudio: () => room.canPlaybackAudio,
    setMicrophoneEnabled: async (on) => void (await room.localParticipant.setMicrophoneEnabled(on)),
    setCameraEnabled: async (on) => void (await room.localParticipant.setCameraEnabled(on)),
    participants: () => [info(room.localParticipant), ...[...room.remoteParticipants.values()].map(info)],
    switchActiveDevice: (kind: DeviceKind, deviceId: string) => room.switchActiveDevice(kind, deviceId),
    activeDevice: (kind: DeviceKind) => room.getActiveDevice(kind) ?? null,
    on(event, handler) {
      const lk = EVENTS[event];
      const listener =
        event === "disconnected"
          ? (reason?: DisconnectReason) => handler({ requested: reason === DisconnectReason.CLIENT_INITIATED })
          : (detail?: unknown) => handler(detail);
      room.on(lk, listener as never);
      return () => void room.off(lk, listener as never);
    },
    disconnect: () => room.disconnect(true),
  };
}
