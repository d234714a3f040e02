// The view side of the image loader: the window's loader and a hook that follows one address.
import { useEffect, useMemo } from "react";
import { useWindowState } from "../window/windowState";
import { useStore, type Readable } from "../shared/store";
import {
  IDLE,
  RemoteImageLoader,
  isDrawableImageSource,
  mayFetchNatively,
  type ImageOptions,
  type ImageState,
} from "./remoteImageCache";
import { desktopInvoke, inDesktopShell } from "./bridgeAccess";

/** A window's loader; a failed address is tried again once the network is back. */
export function createRemoteImageLoader(): RemoteImageLoader {
  const loader = new RemoteImageLoader(desktopInvoke);
  if (typeof window !== "undefined") window.addEventListener("online", () => loader.forgetFailuresOnOnline());
  return loader;
}

/** Follows one address: subscribes, and starts a load while the state is idle. */
export function useRemoteImage(url: string, enabled: boolean, options: ImageOptions = {}): ImageState {
  const loader = useWindowState().images;
  const command = options.command;
  const sha = options.expectedSha256;
  const image = useMemo<Readable<ImageState>>(
    () => ({
      getSnapshot: () => (url ? loader.readState(url, { command, expectedSha256: sha }) : IDLE),
      subscribe: (listener) => loader.subscribe(url, { command, expectedSha256: sha }, listener),
    }),
    [loader, url, command, sha],
  );
  const state = useStore(image);
  useEffect(() => {
    if (enabled && url.trim() && state.status === "idle") {
      loader.load(url, { command, expectedSha256: sha }).catch(() => undefined);
    }
  }, [enabled, url, command, sha, state, loader]);
  return state;
}

/**
 * The address a view may draw for a remote picture: https through the loader inside the shell, the address itself
 * where it is drawable anyway, else nothing (the view shows its fallback).
 */
export function useDrawableImage(url: string | null | undefined, options: ImageOptions = {}): string | null {
  const address = (url ?? "").trim();
  const native = mayFetchNatively(address, inDesktopShell());
  const state = useRemoteImage(native ? address : "", native, options);
  if (native) return state.status === "ready" ? state.dataUrl : null;
  if (isDrawableImageSource(address)) return address;
  if (!inDesktopShell() && address.startsWith("https://")) return address;
  return null;
}
