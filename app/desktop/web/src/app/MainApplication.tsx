// The main window: document behaviour, the sign-in gate (sign-in page, sync
// screen, workspace), the window surface and the pending group invitation.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { desktopCommandOnDemand, readCommandTable } from "../bridge/commandsOnDemand";
import { isDesktopShell, serializeLatest } from "../bridge/desktop";
import { onNativeResize, onNewLinks, quietly, startLinks, windowOp } from "../bridge/window";
import { RESIZE_SETTLE_MS, RESIZING_CLASS } from "../window/layout";
import { CloudAccount } from "../cloud/account";
import { installCopySurfaces } from "./copySurfaces";
import { invitationToken, storedInvitation, storeInvitation } from "./invitation";
import { cloudSessionStore } from "../cloud/sessionStore";
import { SignInPage, storedLoginMode, type LoginMode } from "./SignInPage";
import { SyncScreen } from "./SyncScreen";
import { CurrentAccount } from "../window/currentAccount";
import { prefersReducedMotion, resolveTheme, storedThemeMode, systemPrefersDark } from "../window/theme";
import {
  loadWorkspace,
  workspaceComing,
  workspaceLoaded,
  workspaceView,
  type InitialSyncState,
} from "../window/workspaceHost";
import { useStore } from "../shared/store";
import { useWindowNotices } from "../window/windowContext";

// Shown only over the workspace, so read with it rather than by the sign-in page.
const GroupInvitationDialog = lazy(async () => ({
  default: (await import("../people/GroupInvitationDialog")).GroupInvitationDialog,
}));

type Surface = "login" | "signup" | "main";
const SYNCING: InitialSyncState = { status: "syncing" };

const frames = (n: number) =>
  new Promise<void>((resolve) => {
    const step = (left: number) => (left <= 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
    step(n);
  });

function useDocumentBehaviour() {
  useEffect(() => {
    const root = document.documentElement;
    const setSize = (width: number, height: number) => {
      if (width > 0) root.style.setProperty("--app-native-width", `${width}px`);
      if (height > 0) root.style.setProperty("--app-native-height", `${height}px`);
    };
    setSize(window.innerWidth, window.innerHeight);
    // One layout update per frame while the window is being resized; the root says so until it settles.
    let frame = 0;
    let settle: ReturnType<typeof setTimeout> | null = null;
    let latest = { width: 0, height: 0 };
    const stopResize = onNativeResize((size) => {
      latest = size;
      root.classList.add(RESIZING_CLASS);
      if (settle) clearTimeout(settle);
      settle = setTimeout(() => root.classList.remove(RESIZING_CLASS), RESIZE_SETTLE_MS);
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        setSize(latest.width / (window.devicePixelRatio || 1), latest.height / (window.devicePixelRatio || 1));
      });
    });
    const removeCopy = installCopySurfaces(document);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      if (settle) clearTimeout(settle);
      root.classList.remove(RESIZING_CLASS);
      stopResize();
      removeCopy();
      root.style.removeProperty("--app-native-width");
      root.style.removeProperty("--app-native-height");
    };
  }, []);
}

// The shape the back end opened the window in (a start with no session stored opens it as the login
// screen), if it says.
function startShape(): Surface | null {
  const shape = (window as { __TAMSU_WINDOW_SHAPE__?: unknown }).__TAMSU_WINDOW_SHAPE__;
  return shape === "login" || shape === "signup" || shape === "main" ? shape : null;
}

// The native window takes the sign-in page's or the workspace's shape;
// calls run one at a time and only the latest target counts. `shaped` holds
// from the first shape that landed on: a mode changed while it ran waits
// for a second change of the window, which it never waits for again. The
// first shape is the window's start, taken at once: animated, the screen
// would settle 300 ms after the page first showed. A window that opened in
// the shape asked for is ready from the first render, so that its first
// paint is the settled one.
function useWindowSurface(target: Surface | null): { ready: boolean; shaped: boolean } {
  const native = isDesktopShell();
  const apply = useMemo(() => {
    const opened = native ? startShape() : null;
    let first = opened === null;
    const set = serializeLatest<Surface>(
      async (surface) => {
        // The command table is read while the frames pass.
        void readCommandTable().catch(() => undefined);
        await frames(2);
        const animate = !first && !prefersReducedMotion();
        first = false;
        await quietly(() => desktopCommandOnDemand("desktop_set_auth_window_surface", { surface, animate }));
        await frames(2);
        setShaped(true);
      },
      Object.is,
      opened ? { value: opened } : undefined,
    );
    return { set, opened };
  }, [native]);
  const held = native && target !== null && apply.set.holds(target);
  const [ready, setReady] = useState(!native || held);
  const [shaped, setShaped] = useState(!native || apply.opened !== null);
  useEffect(() => {
    if (!native) return;
    if (!target) {
      setReady(false);
      return;
    }
    if (apply.set.holds(target)) {
      setReady(true);
      return;
    }
    let current = true;
    setReady(false);
    apply.set(target).then(
      () => current && setReady(true),
      () => current && setReady(true),
    );
    return () => {
      current = false;
    };
  }, [target, apply, native]);
  return { ready: ready || held, shaped };
}

function usePendingInvitation(): [string | null, (token: string | null) => void] {
  const [token, setToken] = useState<string | null>(() => {
    const stored = storedInvitation() ?? invitationToken(window.location.href);
    if (stored) storeInvitation(stored);
    return stored;
  });
  const take = useCallback((t: string | null) => {
    storeInvitation(t);
    setToken(t);
  }, []);
  useEffect(() => {
    if (!isDesktopShell()) return;
    const consider = (links: string[]) => {
      for (const link of links) {
        const t = invitationToken(link);
        if (t) take(t);
      }
    };
    void startLinks().then(consider, () => {});
    return onNewLinks(consider);
  }, [take]);
  return [token, take];
}

function useShellAppearance(covering: boolean) {
  useEffect(() => {
    const mode = storedThemeMode();
    const theme = resolveTheme(mode, systemPrefersDark());
    const body = document.body;
    body.classList.toggle("app-cloud-gate-active", covering);
    if (covering) {
      body.classList.toggle("theme-dark", theme === "dark");
      body.classList.toggle("theme-light", theme === "light");
      body.style.colorScheme = theme;
    }
    if (isDesktopShell()) {
      void quietly(() => windowOp("set_theme", { value: mode === "auto" ? null : mode }));
      const color = covering ? (theme === "dark" ? "#0f1115" : "#f8fafc") : theme === "dark" ? "#22231d" : "#f4f1e7";
      void quietly(() => windowOp("set_background_color", { value: color }));
    }
    return () => body.classList.remove("app-cloud-gate-active");
  }, [covering]);
}

export function MainApplication({ account: given }: { account?: CloudAccount }) {
  const { profileUpdated } = useWindowNotices();
  const account = useMemo(() => given ?? new CloudAccount({ profileUpdates: profileUpdated }), [given, profileUpdated]);
  const state = useStore(account);
  const [mode, setMode] = useState<LoginMode>(storedLoginMode);
  const [initialSync, setInitialSync] = useState<InitialSyncState>(SYNCING);
  // Another account or status shown syncs anew, from the render that shows it.
  const shownAccount = `${state.status}:${state.account?.accountId ?? ""}`;
  const [syncOf, setSyncOf] = useState(shownAccount);
  if (syncOf !== shownAccount) {
    setSyncOf(shownAccount);
    setInitialSync(SYNCING);
  }
  const [invitation, setInvitation] = usePendingInvitation();
  useStore(workspaceLoaded);
  const Workspace = workspaceView();
  const retryRef = useRef<(() => void) | undefined>(undefined);
  retryRef.current = initialSync.retry;
  const retry = useCallback(() => retryRef.current?.(), []);

  useDocumentBehaviour();
  useEffect(() => {
    void account.start();
    return () => account.dispose();
  }, [account]);

  const target: Surface | null = state.status === "loading" ? null : state.status === "signed-out" ? mode : "main";
  const { ready: surfaceReady, shaped } = useWindowSurface(target);
  const activity = state.activity !== null;
  const [pageReadyOnce, setPageReadyOnce] = useState(state.status === "signed-out" && shaped && !activity);
  // The form takes input once the window has its first shape, not only after the one the current mode asks
  // for: switching to "Sign up" at once would otherwise keep it disabled until the window changed again.
  useEffect(() => {
    if (state.status === "signed-out" && shaped && !activity) setPageReadyOnce(true);
  }, [state.status, shaped, activity]);

  const authenticated = state.status === "authenticated" && state.account !== null;
  const covering = activity || !authenticated || initialSync.status !== "ready" || !surfaceReady;
  useShellAppearance(covering);

  const signInShown = state.status === "signed-out";
  const pageReady = signInShown && pageReadyOnce && !activity;
  const syncStatus = authenticated && initialSync.status === "error" ? "error" : "syncing";
  const showWorkspace = authenticated && initialSync.status === "ready";

  useEffect(() => {
    if (authenticated) loadWorkspace();
  }, [authenticated]);
  const workspaceToCome = workspaceComing();
  useEffect(() => {
    if (!authenticated || Workspace || workspaceToCome) return;
    // Without a workspace view in this build there is nothing to sync first.
    setInitialSync({ status: "ready" });
  }, [authenticated, Workspace, workspaceToCome]);

  const onPointerDown = (e: React.PointerEvent) => {
    if (!isDesktopShell() || e.button !== 0) return;
    const el = e.target as Element;
    if (el.closest("button, a, input, textarea, select, [role=button], [contenteditable]")) return;
    const top = (e.currentTarget as HTMLElement).getBoundingClientRect().top;
    if (e.clientY - top <= 64) void quietly(() => windowOp("start_dragging"));
  };

  return (
    <div className="tamsu-app app-main">
      {authenticated ? (
        <div className="app-workspace-host" hidden={!showWorkspace} data-initial-sync={initialSync.status}>
          {Workspace ? (
            <CurrentAccount.Provider value={account}>
              <Workspace
                account={account}
                accountId={String(state.account!.accountId)}
                onInitialSync={setInitialSync}
                ready={surfaceReady && !activity}
              />
            </CurrentAccount.Provider>
          ) : workspaceToCome ? null : (
            <div className="app-workspace-missing">
              Signed in as {String(state.account!.displayName ?? state.account!.accountId)}
            </div>
          )}
          {invitation && showWorkspace ? (
            <div className="app-pending-invitation" data-token={invitation}>
              <Suspense fallback={null}>
                <GroupInvitationDialog
                  token={invitation}
                  client={account.client}
                  sessionToken={async () => (await cloudSessionStore.load().catch(() => null))?.token ?? null}
                  onDismiss={() => setInvitation(null)}
                  onJoined={() => storeInvitation(null)}
                />
              </Suspense>
            </div>
          ) : null}
        </div>
      ) : null}
      {covering ? (
        <div className="app-cloud-gate" onPointerDown={onPointerDown}>
          <SyncScreen
            status={syncStatus}
            onRetry={authenticated ? retry : undefined}
            visible={!(signInShown && pageReady)}
          />
          {signInShown ? (
            <div className="app-sign-in-host" aria-hidden={!pageReady} data-ready={pageReady}>
              <SignInPage account={account} mode={mode} onModeChange={setMode} disabled={!pageReady} />
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
