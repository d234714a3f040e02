// The framework's window, event and deep-link operations as the views use
// them; every failure of a native window operation is ignored by its caller.
import { currentWindowLabel, invokeDirect, isDesktopShell, listenDesktopEvent } from "./desktop";

export function windowOp<T = unknown>(
  op: string,
  args: Record<string, unknown> = {},
  label = currentWindowLabel(),
): Promise<T> {
  return invokeDirect<T>(`plugin:window|${op}`, { label, ...args });
}

export async function quietly(work: () => Promise<unknown>): Promise<void> {
  try {
    await work();
  } catch {
    // native window failures do not stop the view
  }
}

export function emitToAll(event: string, payload: unknown): Promise<void> {
  if (!isDesktopShell()) return Promise.resolve();
  return invokeDirect("plugin:event|emit", { event, payload }).then(() => {});
}

export function emitTo(target: string, event: string, payload: unknown): Promise<void> {
  if (!isDesktopShell()) return Promise.resolve();
  return invokeDirect("plugin:event|emit_to", { target, event, payload }).then(() => {});
}

export function createWindow(options: Record<string, unknown>): Promise<void> {
  return invokeDirect("plugin:webview|create_webview_window", { options }).then(() => {});
}

export async function startLinks(): Promise<string[]> {
  if (!isDesktopShell()) return [];
  const links = await invokeDirect<string[] | null>("plugin:deep-link|get_current");
  return Array.isArray(links) ? links : [];
}

export function onNewLinks(handler: (links: string[]) => void): () => void {
  return listenDesktopEvent<unknown>("deep-link://new-url", (payload) => {
    if (Array.isArray(payload)) handler(payload.filter((l): l is string => typeof l === "string"));
  });
}

export function onNativeResize(handler: (size: { width: number; height: number }) => void): () => void {
  return listenDesktopEvent<{ width?: number; height?: number }>("tamsu://window-resized", (p) => {
    if (p && typeof p.width === "number" && typeof p.height === "number") handler({ width: p.width, height: p.height });
  });
}
