// The one controller per window that loads and changes the desktop's provider
// credentials. Refreshes and mutations are ordered so that a refresh which
// overlaps a mutation never overwrites the mutation's result, and a change of
// cloud account drops late results. Windows converge through the
// "tamsu-auth" broadcast channel, which carries the reason and provider only.
import { desktopCommand } from "../bridge/commands";
import { desktopCommandErrorMessage, isDesktopShell } from "../bridge/desktop";
import { cloudSessionStore, type CloudSessionEntry } from "../cloud/sessionStore";
import type { DesktopAuthState } from "./providerViews";
import { Signal, type Readable } from "../shared/store";

export type AuthSyncReason =
  "provider-logout" | "active-choice-changed" | "profile-removed" | "api-key-saved" | "oauth-completed";

export interface ProviderAuthSyncIntent {
  accountId: string;
  deviceId: string | null;
  providerId: string;
  reason: AuthSyncReason;
  revision: number;
}

export class AuthRefreshGuard {
  private requestId = 0;
  private revision = 0;
  private inFlight = 0;

  beginRefresh(): { requestId: number; revision: number } {
    this.requestId += 1;
    return { requestId: this.requestId, revision: this.revision };
  }

  mayApply(ticket: { requestId: number; revision: number }): boolean {
    return ticket.requestId === this.requestId && ticket.revision === this.revision && this.inFlight === 0;
  }

  beginMutation() {
    this.inFlight += 1;
    this.revision += 1;
  }

  finishMutation() {
    this.inFlight = Math.max(0, this.inFlight - 1);
    this.revision += 1;
  }
}

export const AUTH_CHANNEL = "tamsu-auth";

export interface AuthBroadcast {
  type: "auth-updated";
  at: number;
  sourceId: string;
  accountId?: string;
  deviceId?: string;
  reason?: string;
  providerId?: string;
}

function makeSourceId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `auth-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

export const windowSourceId = makeSourceId();

// Posts once and closes; a missing channel or any failure is ignored.
export async function postAuthUpdate(
  reason: AuthSyncReason,
  providerId: string,
  session?: CloudSessionEntry | null,
): Promise<void> {
  try {
    if (typeof BroadcastChannel === "undefined") return;
    const stored = session === undefined ? await cloudSessionStore.load().catch(() => null) : session;
    const message: AuthBroadcast = { type: "auth-updated", at: Date.now(), sourceId: windowSourceId, reason };
    if (stored?.accountId) message.accountId = stored.accountId;
    if (stored?.deviceId) message.deviceId = stored.deviceId;
    const provider = providerId.trim();
    if (provider) message.providerId = provider;
    const channel = new BroadcastChannel(AUTH_CHANNEL);
    channel.postMessage(message);
    channel.close();
  } catch {
    // best effort
  }
}

export interface AuthControllerState {
  desktopAuthState: DesktopAuthState | null;
  isDesktopAuthLoading: boolean;
  desktopAuthError: string | null;
  activeLoginProviderId: string | null;
  providerAuthSyncIntent: ProviderAuthSyncIntent | null;
}

const MUTATION_FALLBACK = {
  "provider-logout": "Unable to log out provider",
  "active-choice-changed": "Unable to select auth option",
  "profile-removed": "Unable to remove saved auth",
} as const;

export class DesktopAuthController implements Readable<AuthControllerState> {
  state: AuthControllerState = {
    desktopAuthState: null,
    isDesktopAuthLoading: false,
    desktopAuthError: null,
    activeLoginProviderId: null,
    providerAuthSyncIntent: null,
  };
  private readonly changed = new Signal();
  private guard = new AuthRefreshGuard();
  private accountGeneration = 0;
  private intentRevision = 0;
  private active = false;
  private users = 0;
  private teardown: Array<() => void> = [];

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = (): AuthControllerState => this.state;

  private set(patch: Partial<AuthControllerState>) {
    this.state = { ...this.state, ...patch };
    this.changed.notify();
  }

  clearDesktopAuthError = () => this.set({ desktopAuthError: null });
  setActiveLoginProviderId = (value: string | null) => this.set({ activeLoginProviderId: value });
  selectAuthProvider = (id: string | null) => this.set({ activeLoginProviderId: id, desktopAuthError: null });

  // Starts the controller: the first load, account changes, focus and the
  // broadcast channel. Outside the desktop shell it stays idle.
  // Several pieces of a window may share the controller: it stops when the last lets go.
  start(): () => void {
    if (!isDesktopShell()) return () => {};
    this.users += 1;
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      this.users -= 1;
      if (this.users === 0) this.stop();
    };
    if (this.active) return release;
    this.active = true;
    void this.reload();
    const onSession = () => {
      this.accountGeneration += 1;
      this.set({ desktopAuthState: null, providerAuthSyncIntent: null, activeLoginProviderId: null });
      void this.reload();
    };
    const onFocus = () => void this.refreshDesktopAuth();
    this.teardown.push(cloudSessionStore.changed.subscribe(onSession));
    window.addEventListener("focus", onFocus);
    this.teardown.push(() => window.removeEventListener("focus", onFocus));
    if (typeof BroadcastChannel !== "undefined") {
      try {
        const channel = new BroadcastChannel(AUTH_CHANNEL);
        channel.onmessage = (event) => void this.receive(event.data);
        this.teardown.push(() => channel.close());
      } catch {
        // no channel: focus refreshes still converge
      }
    }
    return release;
  }

  stop() {
    this.users = 0;
    this.active = false;
    for (const t of this.teardown.splice(0)) t();
  }

  private async reload() {
    const generation = this.accountGeneration;
    this.set({ isDesktopAuthLoading: true });
    await this.refreshDesktopAuth();
    if (this.active && generation === this.accountGeneration) this.set({ isDesktopAuthLoading: false });
  }

  // Returns whether the fetched state was applied.
  refreshDesktopAuth = async (reason?: AuthSyncReason, providerId?: string): Promise<boolean> => {
    const ticket = this.guard.beginRefresh();
    const generation = this.accountGeneration;
    try {
      const value = await desktopCommand<DesktopAuthState | null>("desktop_auth_state");
      if (!this.active || !this.guard.mayApply(ticket)) return false;
      this.set({ desktopAuthState: value ?? null });
    } catch (error) {
      if (this.active && this.guard.mayApply(ticket))
        this.set({ desktopAuthError: errorText(error, "Unable to load desktop auth") });
      return false;
    }
    if (reason && providerId) await this.recordIntent(reason, providerId, generation);
    return true;
  };

  private async recordIntent(
    reason: AuthSyncReason,
    providerId: string,
    generation: number,
    match?: { accountId?: string; deviceId?: string },
  ) {
    const session = await cloudSessionStore.load().catch(() => null);
    if (!session || generation !== this.accountGeneration) return;
    if (match && (match.accountId !== session.accountId || (match.deviceId ?? null) !== (session.deviceId ?? null)))
      return;
    this.intentRevision += 1;
    this.set({
      providerAuthSyncIntent: {
        accountId: session.accountId,
        deviceId: session.deviceId,
        providerId,
        reason,
        revision: this.intentRevision,
      },
    });
  }

  private async receive(data: unknown) {
    const m = data as Partial<AuthBroadcast> | null;
    if (m?.type !== "auth-updated" || m.sourceId === windowSourceId) return;
    const generation = this.accountGeneration;
    const applied = await this.refreshDesktopAuth();
    const provider = typeof m.providerId === "string" ? m.providerId.trim() : "";
    if (applied && m.reason && provider) {
      await this.recordIntent(m.reason as AuthSyncReason, provider, generation, {
        accountId: m.accountId,
        deviceId: m.deviceId,
      });
    }
  }

  private async mutate(
    reason: keyof typeof MUTATION_FALLBACK,
    providerId: string,
    run: () => Promise<DesktopAuthState>,
  ) {
    const generation = this.accountGeneration;
    this.guard.beginMutation();
    this.set({ desktopAuthError: null });
    try {
      const value = await run();
      if (generation !== this.accountGeneration) return;
      this.set({ desktopAuthState: value, desktopAuthError: null });
      await this.recordIntent(reason, providerId, generation);
      if (generation === this.accountGeneration) await postAuthUpdate(reason, providerId);
    } catch (error) {
      if (generation === this.accountGeneration)
        this.set({ desktopAuthError: errorText(error, MUTATION_FALLBACK[reason]) });
    } finally {
      this.guard.finishMutation();
      // The account changed meanwhile: the reload it started was held back
      // by this mutation, so load the new account's state now.
      if (generation !== this.accountGeneration && this.active) void this.reload();
    }
  }

  handleLogoutProvider = (providerId: string) =>
    this.mutate("provider-logout", providerId, () =>
      desktopCommand<DesktopAuthState>("desktop_logout", { provider: providerId }),
    );

  handleSelectAuthChoice = (providerId: string, choice: string) =>
    this.mutate("active-choice-changed", providerId, () =>
      desktopCommand<DesktopAuthState>("desktop_set_active_auth_choice", { provider: providerId, choice }),
    );

  handleRemoveAuthProfile = (providerId: string, profileId: string) =>
    this.mutate("profile-removed", providerId, () =>
      desktopCommand<DesktopAuthState>("desktop_remove_auth_profile", { provider: providerId, profileId }),
    );
}

export function errorText(error: unknown, fallback: string): string {
  if (error === null || error === undefined) return fallback;
  const text = desktopCommandErrorMessage(error);
  return text && text !== "Desktop command failed" ? text : fallback;
}

declare module "../window/windowState" {
  interface WindowState {
    /** The desktop's provider credentials, shared by the gate, the settings and the composer. */
    readonly auth: DesktopAuthController;
  }
}
