// The call surfaces a window draws from its call controller: the full call
// surface, remote audio, the incoming card, the folded card of a call in the
// separate window, the error bar, a conversation's banner and the call
// buttons of the header, the contact card and the group panel.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { callNotice, formatDuration, otherParticipant, phaseStatus, type CallKind, type CallPhase, type CallRecord } from "./records";
import { callSessionIdOf, type CallConversation } from "./callTargets";
import type { CallController } from "./controller";
import type { DeviceKind, MediaTrack } from "./roomClient";
import { useCallState } from "./conversations";
import "./calls.css";
import { useEscapeLayer } from "../shared/escape";

export const FINISH_CURRENT_CALL = "Finish your current call first";

/** The person a call is with: the other participant, else the conversation's peer, else "Tamsu user". */
export function callPartnerName(call: CallRecord | null, accountId: string | null, fallback?: string | null): string {
  const other = call ? otherParticipant(call, accountId) : null;
  return other?.displayName || fallback || "Tamsu user";
}

export function callSurfaceName(call: CallRecord, accountId: string | null, fallback?: string | null): string {
  return call.kind === "meeting" ? "Group meeting" : callPartnerName(call, accountId, fallback);
}

const KIND_TEXT: Record<CallKind, string> = { voice: "Voice call", video: "Video call", meeting: "Video chat" };
const INCOMING_TEXT: Record<CallKind, string> = { voice: "voice call", video: "video call", meeting: "group meeting" };
const BANNER_PHASE: Record<CallPhase, string> = { idle: "Connected", preparing: "Preparing", connecting: "Connecting", ringing: "Ringing", reconnecting: "Reconnecting", failed: "Disconnected", connected: "Connected" };

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

function TrackView({ track, kind, muted, className }: { track: MediaTrack | null; kind: "video" | "audio"; muted?: boolean; className?: string }) {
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
  return url ? <img className="app-call-avatar" src={url} alt="" /> : <span className="app-call-avatar" aria-hidden="true">{name.slice(0, 1).toUpperCase()}</span>;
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

function DeviceMenu({ controller, video, onClose }: { controller: CallController; video: boolean; onClose: () => void }) {
  return (
    <div className="app-call-devices" role="menu" aria-label="Call devices">
      {DEVICE_GROUPS.filter((g) => video || g.kind !== "videoinput").map((group) => {
        const devices = controller.mediaDevices.filter((d) => d.kind === group.kind);
        const active = controller.activeDeviceIds[group.kind] ?? devices[0]?.deviceId;
        return (
          <div key={group.kind} role="group" aria-label={group.title}>
            <h4>{group.title}</h4>
            {group.kind === "audiooutput" && !controller.canSelectAudioOutput ? <p>Uses the output selected in the system settings.</p> : null}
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
export function CallSurface({ controller, fallbackName, onMinimize }: { controller: CallController; fallbackName?: string | null; onMinimize?: () => void }) {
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
        <h2>{name}</h2>
        <p className="app-call-status" aria-live="polite">{status}</p>
        <button type="button" onClick={minimize}>Minimize call</button>
      </header>
      {meeting ? (
        controller.mediaParticipants.length > 1 ? (
          <ul className="app-call-grid" data-count={Math.min(controller.mediaParticipants.length, 4)}>
            {controller.mediaParticipants.map((p) => (
              <li key={p.accountId} data-speaking={p.isSpeaking || undefined}>
                {p.cameraEnabled && p.videoTrack ? <TrackView track={p.videoTrack} kind="video" muted={p.isLocal} /> : <Avatar name={p.name} url={p.avatarUrl} />}
                <span>{p.isLocal ? "You" : p.name}</span>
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
      {!meeting && video && local?.videoTrack && controller.isCameraEnabled ? <TrackView track={local.videoTrack} kind="video" muted className="app-call-local-preview" /> : null}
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
        <button type="button" aria-label={controller.isMicrophoneEnabled ? "Mute microphone" : "Unmute microphone"} aria-pressed={!controller.isMicrophoneEnabled} onClick={() => void controller.toggleMicrophone()}>
          {controller.isMicrophoneEnabled ? "Mute" : "Unmute"}
        </button>
        {video ? (
          <button type="button" aria-label={controller.isCameraEnabled ? "Turn camera off" : "Turn camera on"} onClick={() => void controller.toggleCamera()}>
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
          <button type="button" className="app-call-end" aria-label="Leave call" onClick={() => void controller.leave()}>
            Leave
          </button>
        )}
      </div>
    </div>
  );
}

/** The card of an incoming call. */
export function IncomingCallCard({ controller, nameFor }: { controller: CallController; nameFor?: (sessionId: string) => string | null }) {
  useCallState(controller);
  const incoming = controller.incomingCall;
  if (!incoming) return null;
  const caller = incoming.call.participants.find((p) => p.accountId === incoming.call.createdByAccountId);
  const name = caller?.displayName || nameFor?.(incoming.sessionId) || "Tamsu user";
  return (
    <div className="app-call-incoming" role="dialog" aria-label={`Incoming call from ${name}`}>
      <Avatar name={name} url={caller?.avatarUrl} />
      <div className="app-call-card-text">
        <strong>{name}</strong>
        <p>Incoming {INCOMING_TEXT[incoming.call.kind]}</p>
      </div>
      <div className="app-call-card-actions">
        <button type="button" className="app-call-decline" aria-label="Decline call" onClick={() => void controller.decline(incoming.call, incoming.sessionId)}>
          Decline
        </button>
        <button type="button" className="app-call-answer" aria-label="Answer call" onClick={() => void controller.join(incoming.call, incoming.sessionId)}>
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
      {controller.detachedThumbnailUrl ? <img className="app-call-thumbnail" src={controller.detachedThumbnailUrl} alt="" /> : <Avatar name={name} url={otherParticipant(detached.call, controller.account)?.avatarUrl} />}
      <div className="app-call-card-text">
        <strong>{name}</strong>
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

/** The banner of a conversation: the minimized current call, else the conversation's own live call, unless
 * that is the incoming call, the detached one or the hand-off call (which have surfaces of their own). */
export function CallBanner({ controller, conversation }: { controller: CallController; conversation: CallConversation }) {
  useCallState(controller);
  const current = controller.currentCall;
  const minimized = current && !controller.isPresented ? current : null;
  const own = controller.callForConversation(conversation);
  const call = minimized?.call ?? own;
  if (!call || call.state === "ended") return null;
  const isCurrent = current?.call.id === call.id;
  if (isCurrent && controller.isPresented) return null;
  if (controller.incomingCall?.call.id === call.id || controller.detachedCallId === call.id || controller.handoffCall?.call.id === call.id) return null;
  return <BannerOf controller={controller} call={call} sessionId={isCurrent ? current!.sessionId : callSessionIdOf(conversation)} name={conversation.name ?? null} />;
}

/** The account's own call that runs on another of its devices, wherever the user is: it can be moved here. */
export function HandoffCallBanner({ controller, nameFor }: { controller: CallController; nameFor?: (sessionId: string) => string | null }) {
  useCallState(controller);
  const handoff = controller.handoffCall;
  if (!handoff || handoff.call.state === "ended") return null;
  return <BannerOf controller={controller} call={handoff.call} sessionId={handoff.sessionId} name={nameFor?.(handoff.sessionId) ?? null} />;
}

function BannerOf({ controller, call, sessionId, name: conversationName }: { controller: CallController; call: CallRecord; sessionId: string; name: string | null }) {
  const current = controller.currentCall;
  const isCurrent = current?.call.id === call.id;
  const now = useNow(isCurrent && !controller.isPresented && controller.phase === "connected");
  const me = controller.account;
  const other = otherParticipant(call, me)?.displayName;
  const name = call.kind === "meeting" ? "Group call" : other || (isCurrent ? "Current call" : conversationName || "Current call");
  const joined = call.participants.filter((p) => p.state === "joined").length;
  let status: string;
  if (isCurrent) status = controller.phase === "connected" && controller.connectedAtMs !== null ? formatDuration(now - controller.connectedAtMs) : BANNER_PHASE[controller.phase];
  else if (call.state === "ringing") status = "Ringing";
  else if (call.kind === "meeting") status = `${joined} ${joined === 1 ? "person" : "people"} in the call`;
  else status = "Active on another device";
  const busy = !!current && !isCurrent;
  return (
    <div className="app-call-banner" role="status" aria-label={`${name} · ${KIND_TEXT[call.kind]}`}>
      <strong>{name}</strong>
      <span>{KIND_TEXT[call.kind]}</span>
      <span className="app-call-banner-status">{status}</span>
      {isCurrent ? (
        <button type="button" onClick={() => controller.show()}>
          Return
        </button>
      ) : (
        <button type="button" disabled={busy} title={busy ? FINISH_CURRENT_CALL : undefined} onClick={() => void controller.join(call, sessionId)}>
          {controller.isOwnCall(call) ? "Move here" : "Join"}
        </button>
      )}
    </div>
  );
}

export type CallButtonsPlace = "header" | "contact" | "group";

/** The call buttons of a conversation, when it can be called. */
export function CallButtons({ controller, conversation, place }: { controller: CallController; conversation: CallConversation; place: CallButtonsPlace }) {
  useCallState(controller);
  const target = controller.targetForConversation(conversation);
  if (!target) return null;
  const live = controller.callForConversation(conversation);
  const current = controller.currentCall;
  const mine = !!live && (current?.call.id === live.id || controller.detachedCallId === live.id);
  const busy = !!current && current.call.id !== live?.id;
  const title = busy ? FINISH_CURRENT_CALL : undefined;
  const returnTo = () => (controller.detachedCallId === live?.id ? void controller.showWindow() : controller.show());
  const button = (text: string, label: string, run: () => void) => (
    <button key={text} type="button" aria-label={label} disabled={busy} title={title} onClick={run}>
      {text}
    </button>
  );
  let buttons;
  if (live) {
    const join = () => void controller.join(live, target.sessionId);
    if (place === "header") buttons = mine ? button("Return to call", "Return to call", returnTo) : button(live.kind === "meeting" ? "Join meeting" : "Join call", live.kind === "meeting" ? "Join meeting" : "Join call", join);
    else if (place === "contact") buttons = mine ? button("Return", "Return to call", returnTo) : button("Join call", "Join call", join);
    else buttons = mine ? button("Return", "Return to call", returnTo) : button("Join", "Join video chat", join);
  } else if (target.kind === "group") {
    buttons = button(place === "group" ? "Video chat" : "Start group meeting", "Start group meeting", () => void controller.start(conversation, "meeting"));
  } else if (place === "contact") {
    buttons = [button("Call", "Start voice call", () => void controller.start(conversation, "voice")), button("Video", "Start video call", () => void controller.start(conversation, "video"))];
  } else {
    buttons = [button("Start voice call", "Start voice call", () => void controller.start(conversation, "voice")), button("Start video call", "Start video call", () => void controller.start(conversation, "video"))];
  }
  return (
    <div className="app-call-buttons" role="group" aria-label="Call actions">
      {buttons}
    </div>
  );
}
