// The surfaces a window draws while a call exists: the full call surface,
// remote audio, the incoming card, the folded card of a call in the separate
// window and the error bar; read when the first call shows.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { callNameShown, callNotice, otherParticipant, phaseStatus } from "./records";
import type { CallKind } from "../transcript/callEntries";
import type { CallController } from "./controller";
import type { DeviceKind, MediaTrack } from "./roomClient";
import { useCallState } from "./conversations";
import { callPartnerName, callSurfaceName, useNow } from "./CallViews";
import "./calls.css";
import { useEscapeLayer } from "../shared/escape";

const INCOMING_TEXT: Record<CallKind, string> = { voice: "voice call", video: "video call", meeting: "group meeting" };

function TrackView({
  track,
  kind,
  muted,
  className,
}: {
  track: MediaTrack | null;
  kind: "video" | "audio";
  muted?: boolean;
  className?: string;
}) {
  const ref = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || !track) return;
    track.attach(el);
    return () => track.detach(el);
  }, [track]);
  if (kind === "audio") return <audio ref={ref} autoPlay />;
  return <video ref={ref} className={className} autoPlay playsInline muted={muted} />;
}

function Avatar({ name, url }: { name: string; url?: string | null }) {
  return url ? (
    <img className="app-call-avatar" src={url} alt="" />
  ) : (
    <span className="app-call-avatar" aria-hidden="true">
      {name.slice(0, 1).toUpperCase()}
    </span>
  );
}

/** One audio element per remote participant with an audio track, while a current call exists. */
export function RemoteAudio({ controller }: { controller: CallController }) {
  useCallState(controller);
  if (!controller.currentCall) return null;
  return (
    <div className="app-call-remote-audio" hidden>
      {controller.mediaParticipants
        .filter((p) => !p.isLocal && p.audioTrack)
        .map((p) => (
          <TrackView key={p.accountId} track={p.audioTrack} kind="audio" />
        ))}
    </div>
  );
}

const DEVICE_GROUPS: Array<{ kind: DeviceKind; title: string }> = [
  { kind: "audioinput", title: "Microphone" },
  { kind: "audiooutput", title: "Speaker" },
  { kind: "videoinput", title: "Camera" },
];

function DeviceMenu({
  controller,
  video,
  onClose,
}: {
  controller: CallController;
  video: boolean;
  onClose: () => void;
}) {
  return (
    <div className="app-call-devices" role="menu" aria-label="Call devices">
      {DEVICE_GROUPS.filter((g) => video || g.kind !== "videoinput").map((group) => {
        const devices = controller.mediaDevices.filter((d) => d.kind === group.kind);
        const active = controller.activeDeviceIds[group.kind] ?? devices[0]?.deviceId;
        return (
          <div key={group.kind} role="group" aria-label={group.title}>
            <h4>{group.title}</h4>
            {group.kind === "audiooutput" && !controller.canSelectAudioOutput ? (
              <p>Uses the output selected in the system settings.</p>
            ) : null}
            {devices.length === 0 ? <p>No device is currently available.</p> : null}
            {devices.map((d) => (
              <button
                key={d.deviceId}
                type="button"
                role="menuitemradio"
                aria-checked={d.deviceId === active}
                onClick={() => {
                  onClose();
                  void controller.switchMediaDevice(d.kind, d.deviceId);
                }}
              >
                {d.label}
                {d.deviceId === active ? <span className="app-call-device-active"> Active device</span> : null}
              </button>
            ))}
          </div>
        );
      })}
    </div>
  );
}

/** Keeps Tab and Shift+Tab inside the surface. */
function cycleFocus(event: ReactKeyboardEvent, box: HTMLElement | null) {
  if (event.key !== "Tab" || !box) return;
  const items = [...box.querySelectorAll<HTMLElement>("button:not([disabled])")];
  if (!items.length) return;
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
  event.preventDefault();
  items[next].focus();
}

/** The full call surface of the current call, while it is presented. */
export function CallSurface({
  controller,
  fallbackName,
  onMinimize,
}: {
  controller: CallController;
  fallbackName?: string | null;
  onMinimize?: () => void;
}) {
  useCallState(controller);
  const current = controller.currentCall;
  const [menu, setMenu] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const menuBox = useRef<HTMLDivElement>(null);
  const connected = controller.phase === "connected";
  const now = useNow(!!current && connected);
  useEffect(() => {
    if (!menu) return;
    const press = (event: PointerEvent) => {
      if (menuBox.current && !menuBox.current.contains(event.target as Node)) setMenu(false);
    };
    document.addEventListener("pointerdown", press);
    return () => document.removeEventListener("pointerdown", press);
  }, [menu]);
  useEffect(() => {
    if (current && controller.isPresented) box.current?.querySelector<HTMLElement>("button")?.focus();
  }, [current?.call.id, controller.isPresented]);
  // Escape closes the open menu, else minimises the call.
  useEscapeLayer(() => minimize(), Boolean(current && controller.isPresented));
  useEscapeLayer(() => setMenu(false), menu);
  if (!current || !controller.isPresented) return null;
  const call = current.call;
  const me = controller.account;
  const name = callSurfaceName(call, me, fallbackName);
  const video = call.kind !== "voice";
  const meeting = call.kind === "meeting";
  const creator = call.createdByAccountId === me;
  const remote = controller.mediaParticipants.find((p) => !p.isLocal) ?? null;
  const local = controller.mediaParticipants.find((p) => p.isLocal) ?? null;
  const minimize = () => {
    setMenu(false);
    if (onMinimize) onMinimize();
    else controller.minimize();
  };
  const status = phaseStatus(controller.phase, controller.connectedAtMs, now);
  const notice = controller.error ? callNotice(controller.error, controller.phase) : null;
  const partner = callPartnerName(call, me, fallbackName);
  return (
    <div
      ref={box}
      className="app-call-surface"
      role="dialog"
      aria-modal="true"
      aria-label={`${name} call`}
      data-phase={controller.phase}
      onKeyDown={(event) => cycleFocus(event, box.current)}
    >
      <header className="app-call-header">
        <h2>
          <bdi>{name}</bdi>
        </h2>
        <p className="app-call-status" aria-live="polite">
          {status}
        </p>
        <button type="button" onClick={minimize}>
          Minimize call
        </button>
      </header>
      {meeting ? (
        controller.mediaParticipants.length > 1 ? (
          <ul className="app-call-grid" data-count={Math.min(controller.mediaParticipants.length, 4)}>
            {controller.mediaParticipants.map((p) => (
              <li key={p.accountId} data-speaking={p.isSpeaking || undefined}>
                {p.cameraEnabled && p.videoTrack ? (
                  <TrackView track={p.videoTrack} kind="video" muted={p.isLocal} />
                ) : (
                  <Avatar name={p.name} url={p.avatarUrl} />
                )}
                <bdi>{p.isLocal ? "You" : p.name}</bdi>
                {!p.microphoneEnabled ? <span className="app-call-muted">Muted</span> : null}
              </li>
            ))}
          </ul>
        ) : (
          <p className="app-call-waiting">Waiting for others to join…</p>
        )
      ) : video && remote?.cameraEnabled && remote.videoTrack ? (
        <div className="app-call-remote-video">
          <TrackView track={remote.videoTrack} kind="video" />
        </div>
      ) : (
        <div className="app-call-person">
          <Avatar name={partner} url={otherParticipant(call, me)?.avatarUrl} />
          <p>{controller.phase === "failed" ? "Keeping the call open…" : status}</p>
        </div>
      )}
      {!meeting && video && local?.videoTrack && controller.isCameraEnabled ? (
        <TrackView track={local.videoTrack} kind="video" muted className="app-call-local-preview" />
      ) : null}
      {notice ? (
        <div className="app-call-notice" role="alert">
          <strong>{notice.title}</strong>
          <p>{notice.text}</p>
          {controller.phase === "failed" ? (
            <button type="button" onClick={() => void controller.join(call, current.sessionId)}>
              Try again
            </button>
          ) : null}
          <button type="button" onClick={() => controller.dismissError()}>
            Dismiss call notice
          </button>
        </div>
      ) : null}
      {controller.isAudioPlaybackBlocked ? (
        <div className="app-call-notice" role="status">
          <strong>Audio is paused</strong>
          <p>The system needs one click before Tamsu can play the other participants.</p>
          <button type="button" onClick={() => void controller.resumeAudio()}>
            Start audio
          </button>
        </div>
      ) : null}
      <div className="app-call-controls" role="group" aria-label="Call controls">
        <button
          type="button"
          aria-label={controller.isMicrophoneEnabled ? "Mute microphone" : "Unmute microphone"}
          aria-pressed={!controller.isMicrophoneEnabled}
          onClick={() => void controller.toggleMicrophone()}
        >
          {controller.isMicrophoneEnabled ? "Mute" : "Unmute"}
        </button>
        {video ? (
          <button
            type="button"
            aria-label={controller.isCameraEnabled ? "Turn camera off" : "Turn camera on"}
            onClick={() => void controller.toggleCamera()}
          >
            {controller.isCameraEnabled ? "Camera" : "Camera off"}
          </button>
        ) : null}
        <div ref={menuBox} className="app-call-device-anchor">
          <button
            type="button"
            aria-label="Choose call devices"
            aria-expanded={menu}
            onClick={() => {
              if (!menu) void controller.refreshMediaDevices();
              setMenu(!menu);
            }}
          >
            Audio
          </button>
          {menu ? <DeviceMenu controller={controller} video={video} onClose={() => setMenu(false)} /> : null}
        </div>
        {meeting && creator ? (
          <button type="button" aria-label="Notify participants again" onClick={() => void controller.invite()}>
            Notify
          </button>
        ) : null}
        {!meeting || creator ? (
          <button type="button" className="app-call-end" aria-label="End call" onClick={() => void controller.end()}>
            End
          </button>
        ) : (
          <button
            type="button"
            className="app-call-end"
            aria-label="Leave call"
            onClick={() => void controller.leave()}
          >
            Leave
          </button>
        )}
      </div>
    </div>
  );
}

/** The card of an incoming call. */
export function IncomingCallCard({
  controller,
  nameFor,
}: {
  controller: CallController;
  nameFor?: (sessionId: string) => string | null;
}) {
  useCallState(controller);
  const incoming = controller.incomingCall;
  if (!incoming) return null;
  const caller = incoming.call.participants.find((p) => p.accountId === incoming.call.createdByAccountId);
  const name = callNameShown(caller?.displayName, nameFor?.(incoming.sessionId));
  return (
    <div className="app-call-incoming" role="dialog" aria-label={`Incoming call from ${name}`}>
      <Avatar name={name} url={caller?.avatarUrl} />
      <div className="app-call-card-text">
        <strong>
          <bdi>{name}</bdi>
        </strong>
        <p>Incoming {INCOMING_TEXT[incoming.call.kind]}</p>
      </div>
      <div className="app-call-card-actions">
        <button
          type="button"
          className="app-call-decline"
          aria-label="Decline call"
          onClick={() => void controller.decline(incoming.call, incoming.sessionId)}
        >
          Decline
        </button>
        <button
          type="button"
          className="app-call-answer"
          aria-label="Answer call"
          onClick={() => void controller.join(incoming.call, incoming.sessionId)}
        >
          Answer
        </button>
      </div>
    </div>
  );
}

/** The placeholder of a call whose separate window is folded away. */
export function FoldedCallCard({ controller }: { controller: CallController }) {
  useCallState(controller);
  const detached = controller.detachedCall;
  if (!detached || !controller.isDetachedCallFolded) return null;
  const name = callPartnerName(detached.call, controller.account);
  return (
    <div className="app-call-folded" role="region" aria-label="Call active in a separate window">
      {controller.detachedThumbnailUrl ? (
        <img className="app-call-thumbnail" src={controller.detachedThumbnailUrl} alt="" />
      ) : (
        <Avatar name={name} url={otherParticipant(detached.call, controller.account)?.avatarUrl} />
      )}
      <div className="app-call-card-text">
        <strong>
          <bdi>{name}</bdi>
        </strong>
        <p>Call active in a separate window</p>
      </div>
      <div className="app-call-card-actions">
        <button type="button" onClick={() => void controller.showWindow()}>
          Open call window
        </button>
      </div>
    </div>
  );
}

/** A failure that no current call shows. */
export function CallErrorBar({ controller }: { controller: CallController }) {
  useCallState(controller);
  if (!controller.error || controller.currentCall || controller.phase === "idle") return null;
  const notice = callNotice(controller.error, controller.phase);
  return (
    <div className="app-call-error" role="alert">
      <strong>{notice.title}</strong>
      <p>{notice.text}</p>
      <button type="button" onClick={() => controller.dismissError()}>
        Dismiss call error
      </button>
    </div>
  );
}
