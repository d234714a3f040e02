// The workspace (chats, rail, composer) registers its view here, so the
// sign-in gate can show it once an account is signed in. Its initial sync
// state goes back to the gate through `onInitialSync`.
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
const listeners = new Set<() => void>();

export function registerWorkspaceView(component: ComponentType<WorkspaceViewProps>) {
  view = component;
  for (const l of listeners) l();
}

export function workspaceView(): ComponentType<WorkspaceViewProps> | null {
  return view;
}

export function onWorkspaceViewChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
