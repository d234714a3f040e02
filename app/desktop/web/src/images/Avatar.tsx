// A person's or agent's picture with its presence light; remote pictures come through the loader.
import { useEffect, useRef, useState } from "react";
import { inDesktopShell } from "./bridgeAccess";
import {
  AVATAR_OVERRIDES_KEY,
  avatarAddress,
  avatarIdentity,
  avatarLabel,
  avatarState,
  presenceLight,
  readAvatarOverrides,
  type AvatarInput,
  type OwnProfile,
} from "./avatar";
import { isDrawableImageSource, mayFetchNatively } from "./remoteImageCache";
import { useRemoteImage } from "./useRemoteImage";

// Same for every window: what a picture's address drew, or failed to, is the same wherever it is drawn.
const lastDrawnByIdentity = new Map<string, string>();
const failedToDraw = new Set<string>();

function useOverrides(): Record<string, string> {
  const read = () => {
    try {
      return readAvatarOverrides(window.localStorage.getItem(AVATAR_OVERRIDES_KEY));
    } catch {
      return {};
    }
  };
  const [overrides, setOverrides] = useState(read);
  useEffect(() => {
    // Nothing in this window writes the overrides; another window's writes arrive as storage events.
    const update = () => setOverrides(read());
    window.addEventListener("storage", update);
    return () => window.removeEventListener("storage", update);
  }, []);
  return overrides;
}

export interface AvatarProps extends AvatarInput {
  ownProfileRecord?: OwnProfile | null;
  cloudOrigin: string;
  presence?: string | null;
  presenceLabel?: string | null;
  size?: number;
}

export function Avatar(props: AvatarProps) {
  const identity = avatarIdentity(props, props.ownProfileRecord ?? null);
  const overrides = useOverrides();
  const address = avatarAddress(identity, props.kind, overrides, props.cloudOrigin);
  const native = mayFetchNatively(address, inDesktopShell());
  const loaded = useRemoteImage(native ? address : "", native);
  const direct = !native && (isDrawableImageSource(address) || (!inDesktopShell() && address.startsWith("https://")));
  const source = native ? loaded.dataUrl : direct ? address : null;
  const [drawFailed, setDrawFailed] = useState(() => failedToDraw.has(address));
  const last = useRef<string | null>(lastDrawnByIdentity.get(identity.identityKey) ?? null);
  useEffect(() => setDrawFailed(failedToDraw.has(address)), [address]);
  const state = avatarState(
    source,
    native && loaded.status === "pending",
    native && loaded.status === "failed",
    drawFailed,
    last.current,
  );
  const shown = state === "ready" ? source : state === "stale" ? last.current : null;
  const light = presenceLight(props.presence, props.presenceLabel, identity.name || identity.fallbackLabel);
  const size = props.size ?? 32;
  return (
    <span
      className="tamsu-avatar"
      data-avatar-state={state}
      role="img"
      aria-label={avatarLabel(identity.name, props.kind)}
      style={{ width: size, height: size }}
    >
      {shown && (
        <img
          src={shown}
          alt=""
          width={size}
          height={size}
          onLoad={() => {
            lastDrawnByIdentity.set(identity.identityKey, shown);
            last.current = shown;
          }}
          onError={() => {
            failedToDraw.add(address);
            setDrawFailed(true);
          }}
        />
      )}
      {light && <span className={`tamsu-presence tamsu-presence-${light.state}`} aria-label={light.label} />}
    </span>
  );
}
