// What the rest of the window derives from the saved credentials (the model
// options of the chat state, and with them the composer's providers) is read
// again when a credential is saved, removed or made active, here or in
// another window: the auth state's credentials are compared, not its object,
// so a refresh on focus that changed nothing reloads nothing.
import type { Readable, Unsubscribe } from "../shared/store";
import type { AuthControllerState } from "./authController";
import type { DesktopAuthState } from "./providerViews";

/** The parts of an auth state that change what a chat can run on. */
export function credentialSignature(state: DesktopAuthState | null): string | null {
  if (!state) return null;
  const providers = state.providers.map((p) => [
    p.id,
    p.configured,
    p.baseUrl,
    p.preferredModel,
    p.options.map((o) => [o.value, o.active]),
  ]);
  return JSON.stringify([state.hasAnyAuth, providers]);
}

/** Calls `onChange` each time the loaded credentials differ from the ones loaded before. */
export function followCredentialChanges(controller: Readable<AuthControllerState>, onChange: () => void): Unsubscribe {
  let seen = credentialSignature(controller.getSnapshot().desktopAuthState);
  return controller.subscribe(() => {
    const next = credentialSignature(controller.getSnapshot().desktopAuthState);
    // The state is cleared while an account change reloads it: that is no change of credentials.
    if (next === null) return;
    const changed = seen !== null && next !== seen;
    seen = next;
    if (changed) onChange();
  });
}
