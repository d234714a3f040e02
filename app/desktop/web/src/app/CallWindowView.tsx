// The call window's frame: always dark, the call request from the opener,
// calls updates raised in this window. The call view itself belongs to the
// calls feature.
import { useEffect, useState } from "react";
import { isDesktopShell, listenDesktopEvent } from "../bridge/desktop";
import { emitToAll } from "../bridge/window";

declare global {
  interface Window {
    __TAMSU_CALL_WINDOW_PAYLOAD__?: { requestId?: string } & Record<string, unknown>;
  }
}

export const callRequestKey = (id: string) => `tamsu:call-window:${id}`;

export function CallWindowView({ requestId }: { requestId: string }) {
  const [request, setRequest] = useState<Record<string, unknown> | null>(() => {
    const global = window.__TAMSU_CALL_WINDOW_PAYLOAD__;
    if (global && global.requestId === requestId) return global;
    try {
      const stored = localStorage.getItem(callRequestKey(requestId));
      return stored ? (JSON.parse(stored) as Record<string, unknown>) : null;
    } catch {
      return null;
    }
  });

  useEffect(() => {
    for (const el of [document.documentElement, document.body]) el.classList.add("app-call-window-root");
    if (!isDesktopShell()) return;
    const stop = listenDesktopEvent<Record<string, unknown>>("tamsu://call-window-state", (payload) => {
      if (payload && typeof payload.requestId === "string") {
        if (payload.requestId === requestId) setRequest(payload);
      } else {
        window.dispatchEvent(new CustomEvent("tamsu-cloud-calls-changed", { detail: payload }));
      }
    });
    void emitToAll("tamsu://call-window-ready", { requestId }).catch(() => {});
    return stop;
  }, [requestId]);

  return <div className="tamsu-app theme-dark app-call-window-shell" data-has-request={request !== null} />;
}
