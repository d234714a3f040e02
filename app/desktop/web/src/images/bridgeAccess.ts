// The one place where the views of this folder reach the desktop bridge.
import { invokeDirect, isDesktopShell } from "../bridge/desktop";

/** The loader calls the bridge itself, so the back end's rejection reaches it unchanged. */
export function desktopInvoke(command: string, args: Record<string, unknown>): Promise<unknown> {
  return invokeDirect(command, args);
}

export function inDesktopShell(): boolean {
  return isDesktopShell();
}
