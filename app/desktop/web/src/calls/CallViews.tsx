// What a window shows of calls wherever a conversation can be called: a
// conversation's banner, the banner of the account's call on another device
// and the call buttons of the header, the contact card and the group panel.
// The surfaces of a running call are in CallSurfaces.
import { type ReactNode, useEffect, useState } from "react";
import { callNameShown, formatDuration, otherParticipant, type CallPhase, type CallRecord } from "./records";
import type { CallKind } from "../transcript/callEntries";
import { callSessionIdOf, type CallConversation } from "./callTargets";
import type { CallController } from "./controller";
import { useCallState } from "./conversations";
import "./calls.css";

export const FINISH_CURRENT_CALL = "Finish your current call first";

/** The person a call is with: the other participant, else the conversation's peer, else "Tamsu user". */
export function callPartnerName(call: CallRecord | null, accountId: string | null, fallback?: string | null): string {
  const other = call ? otherParticipant(call, accountId) : null;
  return callNameShown(other?.displayName, fallback);
}

export function callSurfaceName(call: CallRecord, accountId: string | null, fallback?: string | null): string {
  return call.kind === "meeting" ? "Group meeting" : callPartnerName(call, accountId, fallback);
}

const KIND_TEXT: Record<CallKind, string> = { voice: "Voice call", video: "Video call", meeting: "Video chat" };
const BANNER_PHASE: Record<CallPhase, string> = {
  idle: "Connected",
  preparing: "Preparing",
  connecting: "Connecting",
  ringing: "Ringing",
  reconnecting: "Reconnecting",
  failed: "Disconnected",
  connected: "Connected",
};

export function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

/** The banner of a conversation: the minimized current call, else the conversation's own live call, unless
 * that is the incoming call, the detached one or the hand-off call (which have surfaces of their own). */
export function CallBanner({
  controller,
  conversation,
}: {
  controller: CallController;
  conversation: CallConversation;
}) {
  useCallState(controller);
  const current = controller.currentCall;
  const minimized = current && !controller.isPresented ? current : null;
  const own = controller.callForConversation(conversation);
  const call = minimized?.call ?? own;
  if (!call || call.state === "ended") return null;
  const isCurrent = current?.call.id === call.id;
  if (isCurrent && controller.isPresented) return null;
  if (
    controller.incomingCall?.call.id === call.id ||
    controller.detachedCallId === call.id ||
    controller.handoffCall?.call.id === call.id
  )
    return null;
  return (
    <BannerOf
      controller={controller}
      call={call}
      sessionId={isCurrent ? current!.sessionId : callSessionIdOf(conversation)}
      name={conversation.name ?? null}
    />
  );
}

/** The account's own call that runs on another of its devices, wherever the user is: it can be moved here. */
export function HandoffCallBanner({
  controller,
  nameFor,
}: {
  controller: CallController;
  nameFor?: (sessionId: string) => string | null;
}) {
  useCallState(controller);
  const handoff = controller.handoffCall;
  if (!handoff || handoff.call.state === "ended") return null;
  return (
    <BannerOf
      controller={controller}
      call={handoff.call}
      sessionId={handoff.sessionId}
      name={nameFor?.(handoff.sessionId) ?? null}
    />
  );
}

function BannerOf({
  controller,
  call,
  sessionId,
  name: conversationName,
}: {
  controller: CallController;
  call: CallRecord;
  sessionId: string;
  name: string | null;
}) {
  const current = controller.currentCall;
  const isCurrent = current?.call.id === call.id;
  const now = useNow(isCurrent && !controller.isPresented && controller.phase === "connected");
  const me = controller.account;
  const other = otherParticipant(call, me)?.displayName;
  const name =
    call.kind === "meeting" ? "Group call" : callNameShown(other, isCurrent ? null : conversationName, "Current call");
  const joined = call.participants.filter((p) => p.state === "joined").length;
  let status: string;
  if (isCurrent)
    status =
      controller.phase === "connected" && controller.connectedAtMs !== null
        ? formatDuration(now - controller.connectedAtMs)
        : BANNER_PHASE[controller.phase];
  else if (call.state === "ringing") status = "Ringing";
  else if (call.kind === "meeting") status = `${joined} ${joined === 1 ? "person" : "people"} in the call`;
  else status = "Active on another device";
  const busy = !!current && !isCurrent;
  return (
    <div className="app-call-banner" role="status" aria-label={`${name} · ${KIND_TEXT[call.kind]}`}>
      <strong>
        <bdi>{name}</bdi>
      </strong>
      <span>{KIND_TEXT[call.kind]}</span>
      <span className="app-call-banner-status">{status}</span>
      {isCurrent ? (
        <button type="button" onClick={() => controller.show()}>
          Return
        </button>
      ) : (
        <button
          type="button"
          disabled={busy}
          title={busy ? FINISH_CURRENT_CALL : undefined}
          onClick={() => void controller.join(call, sessionId)}
        >
          {controller.isOwnCall(call) ? "Move here" : "Join"}
        </button>
      )}
    </div>
  );
}

export type CallButtonsPlace = "header" | "contact" | "group";

/** The call buttons of a conversation, when it can be called. */
export function CallButtons({
  controller,
  conversation,
  place,
}: {
  controller: CallController;
  conversation: CallConversation;
  place: CallButtonsPlace;
}) {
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
  let buttons: ReactNode;
  if (live) {
    const join = () => void controller.join(live, target.sessionId);
    if (place === "header")
      buttons = mine
        ? button("Return to call", "Return to call", returnTo)
        : button(
            live.kind === "meeting" ? "Join meeting" : "Join call",
            live.kind === "meeting" ? "Join meeting" : "Join call",
            join,
          );
    else if (place === "contact")
      buttons = mine ? button("Return", "Return to call", returnTo) : button("Join call", "Join call", join);
    else buttons = mine ? button("Return", "Return to call", returnTo) : button("Join", "Join video chat", join);
  } else if (target.kind === "group") {
    buttons = button(
      place === "group" ? "Video chat" : "Start group meeting",
      "Start group meeting",
      () => void controller.start(conversation, "meeting"),
    );
  } else if (place === "contact") {
    buttons = [
      button("Call", "Start voice call", () => void controller.start(conversation, "voice")),
      button("Video", "Start video call", () => void controller.start(conversation, "video")),
    ];
  } else {
    buttons = [
      button("Start voice call", "Start voice call", () => void controller.start(conversation, "voice")),
      button("Start video call", "Start video call", () => void controller.start(conversation, "video")),
    ];
  }
  return (
    <div className="app-call-buttons" role="group" aria-label="Call actions">
      {buttons}
    </div>
  );
}
