// The main window's side of the separate call window (desktop shell): it
// opens the window once per call, hands the call over when the window is
// ready, follows the window's thumbnails, fold state and results, forwards
// the call's updates to it, and forgets the detached call once the window
// is gone.
import { useEffect, useRef, type MutableRefObject } from "react";
import { listenDesktopEvent } from "../bridge/desktop";
import { createWindow, emitTo, quietly, windowOp } from "../bridge/window";
import { randomUuid } from "../shared/stableId";
import { visibleText } from "../shared/visibleText";
import type { ChatConversation } from "../chats/conversation";
import { callSessionIdOf } from "./callTargets";
import type { CallController } from "./controller";
import { useCallState } from "./conversations";
import { acceptThumbnail, callToWire, type CallRecord } from "./records";
import { useWindowState } from "../window/windowState";

export const CALL_WINDOW_LABEL = "call";

export interface CallWindowPayload {
  requestId: string;
  account: string;
  call: Record<string, unknown>;
  sessionId: string;
  requiresAnswer: boolean;
  conversation: { id: string; canonicalSessionId: string | null; name: string | null };
}

export async function showCallWindow(): Promise<void> {
  for (const op of ["show", "unminimize", "set_focus"]) await quietly(() => windowOp(op, {}, CALL_WINDOW_LABEL));
}

/** Replaces any call window by a new one for this request. */
export async function openCallWindow(payload: CallWindowPayload, kind: CallRecord["kind"]): Promise<void> {
  await quietly(() => windowOp("destroy", {}, CALL_WINDOW_LABEL));
  await createWindow({
    label: CALL_WINDOW_LABEL,
    url: `index.html?callWindow=1&callWindowRequest=${encodeURIComponent(payload.requestId)}`,
    title: payload.conversation.name || "Tamsu Call",
    width: kind === "video" ? 620 : 960,
    height: 720,
    minWidth: 480,
    minHeight: 480,
    center: true,
    resizable: true,
    minimizable: true,
    maximizable: false,
    fullscreen: false,
    closable: true,
    focus: true,
    decorations: true,
    shadow: true,
    titleBarStyle: "Overlay",
    hiddenTitle: true,
    transparent: true,
    backgroundColor: "#1b1f23",
    theme: "dark",
    visible: true,
  });
}

/** The calls of a calls-changed detail that concern one call. */
export function callsFor(
  detail: unknown,
  accountId: string | null,
  callId: string | null,
): { accountId: string; calls: Array<{ call: unknown; sessionId?: string }> } | null {
  const d = (detail ?? {}) as { accountId?: unknown; calls?: unknown };
  if (!accountId || !callId || d.accountId !== accountId || !Array.isArray(d.calls)) return null;
  const calls = d.calls.filter(
    (item) => ((item as { call?: { id?: unknown } } | null)?.call?.id ?? null) === callId,
  ) as Array<{ call: unknown; sessionId?: string }>;
  return calls.length ? { accountId, calls } : null;
}

export interface DetachedHostPorts {
  open: typeof openCallWindow;
  windows: () => Promise<string[]>;
  listen: typeof listenDesktopEvent;
  emit: (event: string, payload: unknown) => Promise<void>;
}

const shellPorts: DetachedHostPorts = {
  open: openCallWindow,
  windows: async () => {
    const labels = await windowOp<unknown>("get_all_windows");
    return Array.isArray(labels) ? labels.filter((l): l is string => typeof l === "string") : [];
  },
  listen: listenDesktopEvent,
  emit: (event, payload) => emitTo(CALL_WINDOW_LABEL, event, payload),
};

const SHOWN_PHASES = new Set(["connecting", "ringing", "connected", "reconnecting"]);

export function DetachedCallHost({
  controller,
  conversations,
  ports = shellPorts,
}: {
  controller: CallController;
  conversations: MutableRefObject<readonly ChatConversation[]>;
  ports?: DetachedHostPorts;
}) {
  useCallState(controller);
  const { callsChanged } = useWindowState().notices;
  const opened = useRef(new Set<string>());
  // The call being opened, until its window says it is ready.
  const pending = useRef<{ payload: CallWindowPayload; incoming: boolean } | null>(null);
  // Opens under way: a window destroyed meanwhile is the one being replaced.
  const opening = useRef(0);
  const current = controller.currentCall;
  const incoming = controller.incomingCall;
  const candidate = controller.account && !controller.detachedCallId ? (current ?? incoming) : null;
  const eligible = !!candidate && (!current || (controller.isPresented && SHOWN_PHASES.has(controller.phase)));
  const conversation = candidate
    ? conversations.current.find((c) => callSessionIdOf(c) === candidate.sessionId)
    : undefined;
  const openId = eligible && conversation && !opened.current.has(candidate!.call.id) ? candidate!.call.id : null;
  // After a failed open the next change of the controller tries again.
  const openKey = openId ? `${openId}:${controller.version}` : null;

  useEffect(() => {
    if (!openId || !candidate || !conversation) return;
    const payload: CallWindowPayload = {
      requestId: randomUuid(),
      account: controller.account!,
      call: callToWire(candidate.call),
      sessionId: candidate.sessionId,
      requiresAnswer: !current && !!incoming,
      conversation: {
        id: conversation.id,
        canonicalSessionId: conversation.canonicalSessionId ?? null,
        name: visibleText(conversation.name ?? "") || null,
      },
    };
    opened.current.add(openId);
    pending.current = { payload, incoming: !current };
    opening.current += 1;
    ports
      .open(payload, candidate.call.kind)
      .catch(() => {
        // It may be opened again.
        opened.current.delete(openId);
        if (pending.current?.payload === payload) pending.current = null;
      })
      .finally(() => (opening.current -= 1));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openKey]);

  useEffect(() => {
    const stops = [
      ports.listen<{ requestId?: string }>("tamsu://call-window-ready", (p) => {
        const waiting = pending.current;
        if (!waiting || p?.requestId !== waiting.payload.requestId) return;
        pending.current = null;
        void ports.emit("tamsu://call-window-state", waiting.payload).catch(() => {});
        const callId = String(waiting.payload.call.id);
        if (waiting.incoming) controller.claimIncomingCallWindow(callId);
        else if (controller.currentCall?.call.id === callId) void controller.moveToWindow();
        else controller.claimIncomingCallWindow(callId);
      }),
      ports.listen<{ dataUrl?: unknown }>("tamsu://call-window-thumbnail", (p) => {
        if (acceptThumbnail(p?.dataUrl)) controller.updateDetachedThumbnail(p!.dataUrl);
      }),
      ports.listen<{ folded?: unknown }>("tamsu://call-window-visibility", (p) => {
        if (typeof p?.folded === "boolean") controller.setDetachedCallFolded(p.folded);
      }),
      ports.listen<unknown>("tamsu://call-window-result", (p) => callsChanged.notify(p)),
      // The window ends itself; once it is gone the detached call and the request kept for it are forgotten.
      ports.listen<{ label?: string }>("tamsu://window-destroyed", (p) => {
        if (p?.label !== CALL_WINDOW_LABEL) return;
        void ports.windows().then(
          (labels) => {
            // A replaced window goes while its successor stands, or is about to, under the same label.
            if (labels.includes(CALL_WINDOW_LABEL)) return;
            if (!opening.current) pending.current = null;
            if (controller.detachedCallId) controller.clearDetachedCall();
          },
          () => {},
        );
      }),
    ];
    const stopForwarding = callsChanged.subscribe((change) => {
      const callId = controller.detachedCallId ?? (pending.current ? String(pending.current.payload.call.id) : null);
      const update = callsFor(change, controller.account, callId);
      if (update) void ports.emit("tamsu://call-window-state", update).catch(() => {});
    });
    return () => {
      for (const stop of stops) stop();
      stopForwarding();
    };
  }, [controller, ports, callsChanged]);

  return null;
}
