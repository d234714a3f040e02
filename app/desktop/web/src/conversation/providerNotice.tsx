// The banner of an agent chat while no provider access of any kind exists.
import { useWindowState } from "../window/windowState";
import type { DesktopAuthController } from "../providers/authController";
import { buildProviderViews, passesStartupTest } from "../providers/providerViews";
import { useStore } from "../shared/store";

export interface ProviderAccessState {
  // Not known before the window's provider state is first read (then access is assumed).
  known: boolean;
  access: boolean;
  signInOffered: boolean;
}

const UNKNOWN: ProviderAccessState = { known: false, access: true, signInOffered: false };
// Same for every window: a memo of the last provider state read, which is never changed.
let last: { state: unknown; value: ProviderAccessState } = { state: undefined, value: UNKNOWN };

/** The window's provider access as the composer and the banner read it. */
export function providerAccess(auth: DesktopAuthController): ProviderAccessState {
  const state = auth.state.desktopAuthState;
  if (state === last.state) return last.value;
  const views = state ? buildProviderViews(state) : [];
  const value = state
    ? {
        known: true,
        access: passesStartupTest(state, views),
        signInOffered: views.some((view) => view.methods.some((method) => method.mode === "oauth")),
      }
    : UNKNOWN;
  last = { state, value };
  return value;
}

export function useProviderAccess(): ProviderAccessState {
  const { auth } = useWindowState();
  return useStore(auth, () => providerAccess(auth));
}

export function NoProviderBanner({
  signInOffered,
  onOpenAuthentication,
}: {
  signInOffered: boolean;
  onOpenAuthentication?: () => void;
}) {
  return (
    <div className="tamsu-notice-banner" role="status">
      <strong>No provider connected yet</strong>
      <p>
        {signInOffered
          ? "Connect a provider, save an API key, or choose a local LM Studio/Ollama server before starting AI chats."
          : "Connect a cloud provider, save an API key, or choose a local LM Studio/Ollama server in Authentication before starting AI chats."}
      </p>
      {onOpenAuthentication && (
        <button type="button" onClick={onOpenAuthentication}>
          Open authentication
        </button>
      )}
    </div>
  );
}
