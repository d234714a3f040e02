// The separate call window: always dark, the call request from the opener,
// calls updates raised in this window, its own call controller that joins or
// answers the call, shows the window once the call rings or connects, sends
// thumbnails of the remote video, follows the video's orientation, folds on
// minimise and destroys itself when the call is over.
import { useEffect, useMemo, useRef, useState } from "react";
import "./windowComposition";
import { isDesktopShell, listenDesktopEvent } from "../bridge/desktop";
import { emitToAll, quietly, windowOp } from "../bridge/window";
import { callPartnerName } from "../calls/CallViews";
import { CallSurface } from "../calls/CallSurfaces";
import { CallController } from "../calls/controller";
import { callSessionIdOf } from "../calls/callTargets";
import { useCallState } from "../calls/conversations";
import { browserMediaAccess } from "../calls/media";
import { callNameShown, tryParseCall, callToWire } from "../calls/records";
import { cloudCallApi, tokenOf, useCallsChanged } from "../calls/register";
import { useWindowState } from "../window/windowState";
import { createRoom } from "../calls/room";

declare global {
  interface Window {
    __TAMSU_CALL_WINDOW_PAYLOAD__?: { requestId?: string } & Record<string, unknown>;
  }
}

export const callRequestKey = (id: string) => `tamsu:call-window:${id}`;

export interface CallRequest {
  requestId: string;
  account: string;
  call: unknown;
  sessionId: string;
  requiresAnswer: boolean;
  conversation: { id: string; canonicalSessionId?: string | null; name?: string | null };
}

function asRequest(value: unknown): CallRequest | null {
  const v = (value ?? {}) as Partial<CallRequest>;
  if (
    typeof v.requestId !== "string" ||
    typeof v.account !== "string" ||
    typeof v.sessionId !== "string" ||
    !v.conversation ||
    typeof v.conversation.id !== "string"
  )
    return null;
  return {
    requestId: v.requestId,
    account: v.account,
    call: v.call,
    sessionId: v.sessionId,
    requiresAnswer: v.requiresAnswer === true,
    conversation: v.conversation,
  };
}

const THUMB_W = 240;
const THUMB_H = 135;
const THUMB_MS = 1000;

/** Draws the video letterboxed on "#06080c" into a 240 × 135 JPEG. */
export function thumbnailOf(video: HTMLVideoElement, canvas: HTMLCanvasElement): string | null {
  if (video.readyState < 2 || !video.videoWidth || !video.videoHeight) return null;
  canvas.width = THUMB_W;
  canvas.height = THUMB_H;
  const g = canvas.getContext("2d");
  if (!g) return null;
  g.fillStyle = "#06080c";
  g.fillRect(0, 0, THUMB_W, THUMB_H);
  const scale = Math.min(THUMB_W / video.videoWidth, THUMB_H / video.videoHeight);
  const w = video.videoWidth * scale;
  const h = video.videoHeight * scale;
  g.drawImage(video, (THUMB_W - w) / 2, (THUMB_H - h) / 2, w, h);
  return canvas.toDataURL("image/jpeg", 0.68);
}

/** The window size for a video's aspect ratio (16:9 when unknown). */
export function windowSizeFor(ratio: number | null): {
  width: number;
  height: number;
  orientation: "portrait" | "landscape";
} {
  const r = ratio && Number.isFinite(ratio) && ratio > 0 ? ratio : 16 / 9;
  return r < 1
    ? { width: 620, height: 720, orientation: "portrait" }
    : { width: 960, height: 720, orientation: "landscape" };
}

function useRemoteVideo(controller: CallController, requestId: string) {
  const hasCall = controller.currentCall !== null;
  useEffect(() => {
    if (!hasCall) return;
    const canvas = document.createElement("canvas");
    const root = document.documentElement;
    let size = "";
    let watched: HTMLVideoElement | null = null;
    const update = () => {
      const video = document.querySelector<HTMLVideoElement>(".app-call-remote-video video");
      const ratio = video?.videoWidth && video.videoHeight ? video.videoWidth / video.videoHeight : null;
      const next = windowSizeFor(ratio);
      root.dataset.videoOrientation = next.orientation;
      root.style.setProperty("--app-call-remote-aspect", String(ratio ?? 16 / 9));
      const key = `${next.width}x${next.height}`;
      if (key !== size) {
        size = key;
        void quietly(() => windowOp("set_size", { width: next.width, height: next.height })).then(() =>
          quietly(() => windowOp("center")),
        );
      }
      const dataUrl = video ? thumbnailOf(video, canvas) : null;
      if (dataUrl) void emitToAll("tamsu://call-window-thumbnail", { requestId, dataUrl }).catch(() => {});
    };
    const watch = () => {
      const video = document.querySelector<HTMLVideoElement>(".app-call-remote-video video");
      if (video === watched) return;
      for (const e of ["loadedmetadata", "loadeddata", "resize"]) {
        watched?.removeEventListener(e, update);
        video?.addEventListener(e, update);
      }
      watched = video;
      update();
    };
    const observer = new MutationObserver(watch);
    observer.observe(document.body, { childList: true, subtree: true });
    watch();
    const timer = setInterval(update, THUMB_MS);
    return () => {
      observer.disconnect();
      clearInterval(timer);
      for (const e of ["loadedmetadata", "loadeddata", "resize"]) watched?.removeEventListener(e, update);
    };
  }, [hasCall, requestId]);
}

export type CallWindowControllerFactory = (request: CallRequest) => CallController;

function windowController(request: CallRequest): CallController {
  return new CallController({
    api: cloudCallApi(),
    token: () => tokenOf(request.account),
    accountId: request.account,
    conversations: () => [
      {
        id: request.conversation.id,
        canonicalSessionId: request.conversation.canonicalSessionId ?? null,
        name: request.conversation.name ?? null,
        humanIds: [],
      },
    ],
    ensureConversation: async () => {
      throw new Error("Calls are available in direct person chats and group conversations.");
    },
    createRoom,
    media: browserMediaAccess(),
  });
}

function CallWindowContent({
  request,
  makeController,
}: {
  request: CallRequest;
  makeController: CallWindowControllerFactory;
}) {
  // One controller per request (the component is keyed by it).
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const controller = useMemo(() => makeController(request), []);
  useCallState(controller);
  useCallsChanged(controller);
  const joined = useRef(new Set<string>());
  const shown = useRef(new Set<string>());
  const existed = useRef(false);
  const call = tryParseCall(request.call);

  useEffect(() => {
    const stopReconcile = controller.startReconciling();
    const stopDevices = controller.watchDevices();
    return () => {
      stopReconcile();
      stopDevices();
      void controller.dispose();
    };
  }, [controller]);
  useEffect(() => {
    if (call) controller.applyCall(call, request.sessionId);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [controller, request.requestId]);
  const answer = () => {
    if (!call || joined.current.has(call.id)) return;
    joined.current.add(call.id);
    void controller.join(call, request.sessionId);
  };
  useEffect(() => {
    if (!request.requiresAnswer) answer();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [controller, request.requestId]);

  const current = controller.currentCall;
  const phase = controller.phase;
  useEffect(() => {
    if (current) existed.current = true;
    if (
      current &&
      (phase === "ringing" || phase === "connected" || phase === "reconnecting") &&
      !shown.current.has(current.call.id)
    ) {
      shown.current.add(current.call.id);
      void quietly(() => windowOp("show")).then(() => quietly(() => windowOp("set_focus")));
    }
    // A call that ended before it was answered here ends the window too.
    if (!current && (existed.current || (call && controller.hasEnded(call.id))))
      void quietly(() => windowOp("destroy"));
  }, [current, phase, controller.version]);
  useRemoteVideo(controller, request.requestId);

  const minimize = () => {
    void emitToAll("tamsu://call-window-visibility", { folded: true })
      .catch(() => {})
      .then(() => quietly(() => windowOp("hide")));
  };
  const decline = async () => {
    if (!call) return;
    const answered = await controller.decline(call, request.sessionId);
    if (answered?.state !== "ended") return;
    await emitToAll("tamsu://call-window-result", {
      accountId: request.account,
      calls: [{ call: callToWire(answered), sessionId: request.sessionId }],
    }).catch(() => {});
    await quietly(() => windowOp("destroy"));
  };

  const name = call
    ? callPartnerName(call, request.account, request.conversation.name)
    : callNameShown(request.conversation.name);
  const pending = !current && (request.requiresAnswer || phase !== "idle");
  if (current)
    return <CallSurface controller={controller} fallbackName={request.conversation.name} onMinimize={minimize} />;
  if (!pending) return null;
  const status = request.requiresAnswer
    ? `Incoming ${call?.kind === "voice" ? "voice" : "video"} call`
    : call?.state === "ringing"
      ? "Ringing…"
      : "Connecting…";
  return (
    <div className="app-call-pending">
      <span className="app-call-avatar" aria-hidden="true">
        {name.slice(0, 1).toUpperCase()}
      </span>
      <strong>{name}</strong>
      <p>{status}</p>
      {controller.error && !request.requiresAnswer ? <p role="alert">{controller.error}</p> : null}
      {request.requiresAnswer ? (
        <div className="app-call-answering" role="group" aria-label="Incoming call controls">
          <button type="button" className="app-call-decline" aria-label="Decline call" onClick={() => void decline()}>
            Decline
          </button>
          <button type="button" className="app-call-answer" aria-label="Answer call" onClick={answer}>
            Answer
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function CallWindowView({
  requestId,
  makeController = windowController,
}: {
  requestId: string;
  makeController?: CallWindowControllerFactory;
}) {
  const [request, setRequest] = useState<CallRequest | null>(() => {
    const global = window.__TAMSU_CALL_WINDOW_PAYLOAD__;
    if (global && global.requestId === requestId) return asRequest(global);
    try {
      const stored = localStorage.getItem(callRequestKey(requestId));
      return stored ? asRequest(JSON.parse(stored)) : null;
    } catch {
      return null;
    }
  });

  const { callsChanged } = useWindowState().notices;
  useEffect(() => {
    for (const el of [document.documentElement, document.body]) el.classList.add("app-call-window-root");
    if (!isDesktopShell()) return;
    const stop = listenDesktopEvent<Record<string, unknown>>("tamsu://call-window-state", (payload) => {
      if (payload && typeof payload.requestId === "string") {
        if (payload.requestId === requestId) setRequest(asRequest(payload));
      } else {
        callsChanged.notify(payload);
      }
    });
    void emitToAll("tamsu://call-window-ready", { requestId }).catch(() => {});
    return () => {
      stop();
      try {
        localStorage.removeItem(callRequestKey(requestId));
      } catch {
        // nothing stored
      }
    };
  }, [requestId, callsChanged]);

  return (
    <div className="tamsu-app theme-dark app-call-window-shell" data-has-request={request !== null}>
      {request && callSessionIdOf(request.conversation) ? (
        <CallWindowContent key={request.requestId} request={request} makeController={makeController} />
      ) : null}
    </div>
  );
}
