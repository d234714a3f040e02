// Provider access of the workspace: the one auth controller of the window,
// the start-up gate that asks for a provider (resolved for the page's life),
// the login-flow opener and the embedded sign-in dialog.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { isDesktopShell } from "../bridge/desktop";
import { DesktopAuthController, type AuthControllerState } from "./authController";
import { useWindowState } from "../window/windowState";
import { ProviderAuthPage } from "./ProviderAuthPage";
import {
  buildProviderViews,
  isLocalProvider,
  passesStartupTest,
  type AuthProviderRecord,
  type MethodMode,
  type ProviderView,
} from "./providerViews";
import { useStore } from "../shared/store";
import { useEscapeLayer } from "../shared/escape";
import { viewOnDemand } from "../shared/onDemand";

// The sign-in dialog is read when a sign-in first starts, or ahead of it once a provider page shows.
const ProviderSignInDialog = viewOnDemand(async () => (await import("./ProviderSignInDialog")).ProviderSignInDialog);

export interface LoginFlowOptions {
  authority?: string | null;
  requireAuthority?: boolean;
}

export interface ProviderAccessValue {
  controller: DesktopAuthController;
  state: AuthControllerState;
  views: ProviderView[];
  passesStartupTest: boolean;
  showAuthGate: boolean;
  dismissAuthGate: () => void;
  openLoginFlow: (record: AuthProviderRecord, mode: MethodMode, options?: LoginFlowOptions) => void;
}

const Context = createContext<ProviderAccessValue | null>(null);

export function useProviderAccess(): ProviderAccessValue | null {
  return useContext(Context);
}

export function useAuthControllerState(controller: DesktopAuthController): AuthControllerState {
  return useStore(controller);
}

// The controller's state and operations as the provider page takes them.
function pageBindings(
  controller: DesktopAuthController,
  state: AuthControllerState,
  openLoginFlow: ProviderAccessValue["openLoginFlow"],
) {
  return {
    authState: state.desktopAuthState,
    isLoading: state.isDesktopAuthLoading,
    error: state.desktopAuthError,
    selectedProviderId: state.activeLoginProviderId,
    onSelectProvider: controller.selectAuthProvider,
    onOpenLogin: (record: AuthProviderRecord, mode: MethodMode) => openLoginFlow(record, mode),
    onRefresh: () => void controller.refreshDesktopAuth(),
    onSelectAuthChoice: (p: string, c: string) => void controller.handleSelectAuthChoice(p, c),
    onRemoveAuthProfile: (p: string, id: string) => void controller.handleRemoveAuthProfile(p, id),
    onLogoutProvider: (p: string) => void controller.handleLogoutProvider(p),
  };
}

// The gate is shown exactly when: desktop shell, state loaded, startup test
// failing, not on the authentication settings, and not resolved this page.
export function gateVisible(input: {
  inShell: boolean;
  loading: boolean;
  loaded: boolean;
  passes: boolean;
  onAuthSettings: boolean;
  resolved: boolean;
}): boolean {
  return input.inShell && !input.loading && input.loaded && !input.passes && !input.onAuthSettings && !input.resolved;
}

interface ProviderAccessProps {
  children?: ReactNode;
  onAuthSettings?: boolean;
  onOpenAuthSettings?: () => void;
  onEnterChat?: (model?: string) => Promise<void> | void;
  onChatStateRefresh?: () => Promise<unknown> | void;
  controller?: DesktopAuthController;
}

export function ProviderAccess({
  children,
  onAuthSettings = false,
  onOpenAuthSettings,
  onEnterChat,
  onChatStateRefresh,
  controller: given,
}: ProviderAccessProps) {
  const controller = useMemo(() => given ?? new DesktopAuthController(), [given]);
  useEffect(() => controller.start(), [controller]);
  const state = useAuthControllerState(controller);
  const views = useMemo(() => buildProviderViews(state.desktopAuthState), [state.desktopAuthState]);
  const passes = passesStartupTest(state.desktopAuthState, views);
  const [resolved, setResolved] = useState(false);
  const { authSettingsShown } = useWindowState().notices;
  const [dialog, setDialog] = useState<{
    providerId: string;
    mode: MethodMode;
    authority: string | null;
    requireAuthority: boolean;
  } | null>(null);
  const resolvedRef = useRef(resolved);
  resolvedRef.current = resolved;

  // A local server saved from the gate's own setup panel passes the startup
  // test before the panel's "Save & enter chat" is pressed: the gate stays
  // while that panel is open, so the user can still enter the chat from it.
  const shownRef = useRef(false);
  const holdForSetup = shownRef.current && isLocalProvider(state.desktopAuthState, state.activeLoginProviderId);
  useEffect(() => {
    if ((passes && !holdForSetup) || onAuthSettings) setResolved(true);
  }, [passes, holdForSetup, onAuthSettings]);
  // The authentication settings opened elsewhere in the window resolve the gate too.
  useEffect(() => authSettingsShown.subscribe(() => setResolved(true)), [authSettingsShown]);

  const showAuthGate = gateVisible({
    inShell: isDesktopShell(),
    loading: state.isDesktopAuthLoading,
    loaded: state.desktopAuthState !== null,
    passes: passes && !holdForSetup,
    onAuthSettings,
    resolved,
  });
  shownRef.current = showAuthGate;
  const dismissAuthGate = useCallback(() => setResolved(true), []);

  const openLoginFlow = useCallback(
    (record: AuthProviderRecord, mode: MethodMode, options: LoginFlowOptions = {}) => {
      const overGate = !resolvedRef.current && !passesStartupTest(controller.state.desktopAuthState);
      if (!overGate) onOpenAuthSettings?.();
      controller.clearDesktopAuthError();
      controller.setActiveLoginProviderId(record.id);
      setDialog({
        providerId: record.id,
        mode,
        authority: options.authority ?? record.authority ?? null,
        requireAuthority: Boolean(options.requireAuthority),
      });
    },
    [controller, onOpenAuthSettings],
  );

  const enterChat = useCallback(
    async (model?: string) => {
      setResolved(true);
      await onEnterChat?.(model);
    },
    [onEnterChat],
  );

  const value = useMemo<ProviderAccessValue>(
    () => ({ controller, state, views, passesStartupTest: passes, showAuthGate, dismissAuthGate, openLoginFlow }),
    [controller, state, views, passes, showAuthGate, dismissAuthGate, openLoginFlow],
  );

  useEscapeLayer(dismissAuthGate, showAuthGate);
  useEffect(() => {
    if (showAuthGate) ProviderSignInDialog.preload();
  }, [showAuthGate]);
  return (
    <Context.Provider value={value}>
      {children}
      {showAuthGate ? (
        <div className="provider-gate" role="dialog" aria-modal="true" aria-label="Connect a provider">
          <ProviderAuthPage
            variant="gate"
            isNativeShell
            {...pageBindings(controller, state, openLoginFlow)}
            onDismissGate={dismissAuthGate}
            onEnterChat={onEnterChat ? enterChat : undefined}
          />
        </div>
      ) : null}
      {dialog ? (
        <ProviderSignInDialog
          embedded
          providerId={dialog.providerId}
          mode={dialog.mode}
          authority={dialog.authority}
          requireAuthority={dialog.requireAuthority}
          authState={state.desktopAuthState}
          onRequestClose={() => setDialog(null)}
          onAuthUpdated={(reason, providerId) => void controller.refreshDesktopAuth(reason, providerId)}
          onChatStateRefresh={onChatStateRefresh}
          onEnterChat={onEnterChat ? () => enterChat() : undefined}
        />
      ) : null}
    </Context.Provider>
  );
}

// The authentication section of the settings: the same page without entering a chat.
export function ProviderSettingsSection({
  fluid = false,
  showHeader = true,
}: {
  fluid?: boolean;
  showHeader?: boolean;
}) {
  const access = useProviderAccess();
  const { auth, notices } = useWindowState();
  useEffect(() => {
    notices.authSettingsShown.notify();
    ProviderSignInDialog.preload();
  }, [notices]);
  if (!access)
    return (
      <ProviderAccess onAuthSettings controller={auth}>
        <ProviderSettingsSection fluid={fluid} showHeader={showHeader} />
      </ProviderAccess>
    );
  const { controller, state } = access;
  return (
    <ProviderAuthPage
      variant="settings"
      settingsLayoutMode={fluid ? "fluid" : "fixed"}
      showSettingsHeader={showHeader}
      isNativeShell={isDesktopShell()}
      {...pageBindings(controller, state, access.openLoginFlow)}
    />
  );
}
