// The native window's panes behind the rails take the colours of the page's
// surfaces: sampled by drawing each colour into a 2×1 canvas (any CSS colour
// form becomes bytes that way), sent only when the pair changes.
import { useEffect, useRef } from "react";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { NAV_WIDTH } from "../window/layout";

export type Rgb = [number, number, number];
export type Rgba = [number, number, number, number];

export interface BackdropColours {
  background: Rgb;
  sessionBackground: Rgba;
}

/** The surfaces' colour values: the chat's, and the session rail's (its fallback under reduced transparency). */
export function surfaceColours(root: Element, reducedTransparency: boolean): { main: string; session: string } {
  const style = getComputedStyle(root);
  const value = (name: string) => style.getPropertyValue(name).trim();
  const chat = root.querySelector(".tamsu-main");
  const main = value("--app-native-main-bg") || (chat ? getComputedStyle(chat).backgroundColor : "") || "#ffffff";
  const session =
    (reducedTransparency && value("--app-native-session-fallback")) || value("--app-native-session-bg") || main;
  return { main, session };
}

/** Both colours as bytes, or null where no canvas can draw (outside a real page). */
export function sampleColours(
  main: string,
  session: string,
  canvas: HTMLCanvasElement = document.createElement("canvas"),
): BackdropColours | null {
  canvas.width = 2;
  canvas.height = 1;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) return null;
  context.clearRect(0, 0, 2, 1);
  context.fillStyle = main;
  context.fillRect(0, 0, 1, 1);
  context.fillStyle = session;
  context.fillRect(1, 0, 1, 1);
  const d = context.getImageData(0, 0, 2, 1).data;
  return {
    background: [d[0], d[1], d[2]],
    sessionBackground: [d[4], d[5], d[6], Math.round((d[7] / 255) * 1000) / 1000],
  };
}

export function backdropRequest(colours: BackdropColours, sidebarWidth: number) {
  return {
    sidebarWidth,
    background: colours.background,
    navigationWidth: NAV_WIDTH,
    sessionBackground: colours.sessionBackground,
  };
}

const key = (colours: BackdropColours) => `${colours.background.join(",")}|${colours.sessionBackground.join(",")}`;

/** Keeps the window backdrop in the page's colours while the workspace is shown (desktop web view only). */
export function useWindowBackdrop(sidebarWidth: number) {
  const sent = useRef("");
  const width = useRef(sidebarWidth);
  width.current = sidebarWidth;
  useEffect(() => {
    if (!isDesktopShell()) return;
    const transparency = window.matchMedia?.("(prefers-reduced-transparency: reduce)");
    let frame = 0;
    const send = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const { main, session } = surfaceColours(document.documentElement, transparency?.matches ?? false);
        const colours = sampleColours(main, session);
        if (!colours || key(colours) === sent.current) return;
        sent.current = key(colours);
        void invokeDesktopCommand("desktop_set_window_backdrop", backdropRequest(colours, width.current)).catch(
          () => undefined,
        );
      });
    };
    send();
    const observer = new MutationObserver(send);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class", "style"] });
    observer.observe(document.body, { attributes: true, attributeFilter: ["class", "style", "data-tamsu-chat-theme"] });
    transparency?.addEventListener?.("change", send);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
      transparency?.removeEventListener?.("change", send);
    };
  }, []);
}
