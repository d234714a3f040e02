// The workspace (chats, rail, composer) registers its view here when its
// module loads, so the sign-in gate can show it once an account is signed in.
// Its modules load on demand (main.tsx names how): the sign-in page needs none
// of them, and shows before they are read. Its initial sync state goes back to
// the gate through `onInitialSync`.
import type { ComponentType } from "react";
import type { CloudAccount } from "../cloud/account";
import { Store } from "../shared/store";

export type InitialSyncStatus = "syncing" | "ready" | "error";

export interface InitialSyncState {
  status: InitialSyncStatus;
  retry?: () => void;
}

export interface WorkspaceViewProps {
  account: CloudAccount;
  accountId: string;
  onInitialSync: (state: InitialSyncState) => void;
  // Whether the workspace accepts input (the window surface is ready and no sign-in runs).
  ready: boolean;
}

// Same for every window: the workspace view is code, registered as its module loads.
let view: ComponentType<WorkspaceViewProps> | null = null;

export function registerWorkspaceView(component: ComponentType<WorkspaceViewProps>) {
  view = component;
}

export function workspaceView(): ComponentType<WorkspaceViewProps> | null {
  return view;
}

// Same for every window: the workspace's modules are code, read once for the page.
let loader: (() => Promise<unknown>) | null = null;
// Whether the workspace's modules have been read (or failed to be).
export const workspaceLoaded = new Store(false);

/** How the workspace's modules are read; without it (a test) there is no workspace view. */
export function loadWorkspaceWith(load: () => Promise<unknown>) {
  loader = load;
}

/** The workspace's modules are on their way: its view is still to come. */
export function workspaceComing(): boolean {
  return loader !== null && !workspaceLoaded.getSnapshot();
}

// Same for every window: the workspace's modules are code, read once for the page.
let loading: Promise<void> | null = null;

/** Reads the workspace's modules once. */
export function loadWorkspace(): void {
  if (!loader || loading) return;
  loading = loader().then(
    () => workspaceLoaded.set(true),
    (error) => {
      console.error("[workspace] its modules did not load", error);
      workspaceLoaded.set(true);
    },
  );
}
