// The workspace (chats, rail, composer) registers its view here when its
// module loads (main.tsx imports it before the first render), so the sign-in
// gate can show it once an account is signed in. Its initial sync state goes
// back to the gate through `onInitialSync`.
import type { ComponentType } from "react";
import type { CloudAccount } from "../cloud/account";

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

let view: ComponentType<WorkspaceViewProps> | null = null;

export function registerWorkspaceView(component: ComponentType<WorkspaceViewProps>) {
  view = component;
}

export function workspaceView(): ComponentType<WorkspaceViewProps> | null {
  return view;
}
