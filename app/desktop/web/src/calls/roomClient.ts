// The call's room and the web view's capture devices as the call controller uses them: the room client (its
// participants, tracks and events), the devices listed, and the participants the call surface shows.
import { callNameShown, type CallRecord } from "./records";

export type DeviceKind = "audioinput" | "audiooutput" | "videoinput";

/** A track the room can show in a video or audio element. */
export interface MediaTrack {
  attach(element: HTMLMediaElement): void;
  detach(element: HTMLMediaElement): void;
}

export interface RoomParticipantInfo {
  identity: string;
  name: string | null;
  isLocal: boolean;
  isSpeaking: boolean;
  microphoneEnabled: boolean;
  cameraEnabled: boolean;
  audioTrack: MediaTrack | null;
  videoTrack: MediaTrack | null;
}

export type RoomEvent =
  | "reconnecting"
  | "reconnected"
  | "disconnected"
  | "participantConnected"
  | "participantDisconnected"
  | "trackSubscribed"
  | "trackUnsubscribed"
  | "trackMuted"
  | "trackUnmuted"
  | "trackSubscriptionFailed"
  | "localTrackPublished"
  | "localTrackUnpublished"
  | "activeSpeakersChanged"
  | "audioPlaybackChanged"
  | "mediaDevicesError";

/** The room client as the controller uses it; a failed connect carries a `reason` name. */
export interface RoomClient {
  connect(url: string, token: string): Promise<void>;
  startAudio(): Promise<void>;
  canPlaybackAudio(): boolean;
  setMicrophoneEnabled(on: boolean): Promise<void>;
  setCameraEnabled(on: boolean): Promise<void>;
  participants(): RoomParticipantInfo[];
  switchActiveDevice(kind: DeviceKind, deviceId: string): Promise<boolean>;
  activeDevice(kind: DeviceKind): string | null;
  // "disconnected" gets {requested: true} when this side asked for it.
  on(event: RoomEvent, handler: (detail?: unknown) => void): () => void;
  disconnect(): Promise<void>;
}

export interface RoomOptions {
  adaptiveStream: boolean;
  dynacast: boolean;
  resolution: "1080p";
}
export type RoomFactory = (options: RoomOptions) => RoomClient | Promise<RoomClient>;

/** The web view's capture devices. */
export interface MediaAccess {
  // Asks for audio (and video) and stops what it got at once.
  check(video: boolean): Promise<void>;
  devices(): Promise<Array<{ deviceId: string; kind: string; label: string }>>;
  onDeviceChange(listener: () => void): () => void;
  canSelectAudioOutput(): boolean;
}

/** A participant as the call surface shows it: the room's media state under the call's account and name. */
export interface MediaParticipant extends Omit<RoomParticipantInfo, "identity" | "name"> {
  accountId: string;
  name: string;
  avatarUrl: string | null;
}

export interface MediaDevice {
  deviceId: string;
  kind: DeviceKind;
  label: string;
}

const DEVICE_WORD: Record<DeviceKind, string> = {
  audioinput: "Microphone",
  audiooutput: "Speaker",
  videoinput: "Camera",
};

/** Device labels, else "{Kind} {n}" numbered per kind in enumeration order. */
export function mediaDevicesOf(list: ReadonlyArray<{ deviceId: string; kind: string; label: string }>): MediaDevice[] {
  const counts: Record<string, number> = {};
  const out: MediaDevice[] = [];
  for (const d of list) {
    if (d.kind !== "audioinput" && d.kind !== "audiooutput" && d.kind !== "videoinput") continue;
    counts[d.kind] = (counts[d.kind] ?? 0) + 1;
    out.push({
      deviceId: d.deviceId,
      kind: d.kind,
      label: d.label?.trim() ? d.label : `${DEVICE_WORD[d.kind]} ${counts[d.kind]}`,
    });
  }
  return out;
}

/** The room's participants, then the call's joined participants that have no media yet. */
export function mediaParticipantsOf(
  room: readonly RoomParticipantInfo[],
  call: CallRecord,
  accountId: string | null,
): MediaParticipant[] {
  const byAccount = new Map(call.participants.map((p) => [p.accountId, p]));
  const fromRoom: MediaParticipant[] = room.map((p) => ({
    accountId: p.identity,
    name: callNameShown(p.name, byAccount.get(p.identity)?.displayName),
    avatarUrl: byAccount.get(p.identity)?.avatarUrl ?? null,
    isLocal: p.isLocal,
    isSpeaking: p.isSpeaking,
    microphoneEnabled: p.microphoneEnabled,
    cameraEnabled: p.cameraEnabled,
    audioTrack: p.audioTrack,
    videoTrack: p.videoTrack,
  }));
  const seen = new Set(fromRoom.map((p) => p.accountId));
  for (const p of call.participants) {
    if (p.state !== "joined" || seen.has(p.accountId)) continue;
    fromRoom.push({
      accountId: p.accountId,
      name: callNameShown(p.displayName),
      avatarUrl: p.avatarUrl,
      isLocal: p.accountId === accountId,
      isSpeaking: false,
      microphoneEnabled: true,
      cameraEnabled: false,
      audioTrack: null,
      videoTrack: null,
    });
  }
  return fromRoom;
}
