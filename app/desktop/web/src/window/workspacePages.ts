// Destinations and pieces that features hand to the workspace: a page for a
// rail destination, a piece at the bottom of the navigation rail, and
// background pieces mounted on every page while an account is signed in.
import { memo, type ComponentType, type ReactNode } from "react";
import { viewOnDemand, type OnDemandView } from "../shared/onDemand";

// What the workspace shows, for pieces that follow it (the message alerts).
export interface WorkspaceActivity {
  conversations: Array<{ id: string; canonicalSessionId?: string; name?: string; unread: number; messages: unknown[] }>;
  totalUnread: number;
  nav: string;
  activeConversationId: string | null;
  activeCanonicalSessionId: string | null;
  // The running (or just finished) turn of each session.
  liveTurns: ReadonlyMap<string, { id: string; status: string; completed: boolean; succeeded?: boolean }>;
  // The workspace's first data has arrived.
  ready: boolean;
  openSession(sessionId: string, messageId?: string | null): void;
}

/**
 * The window's workspace store as its pages take it: the workspace adds the store's type where it defines the
 * store (a `declare module` of this file), so this floor imports no workspace.
 */
// biome-ignore lint/suspicious/noEmptyInterface: filled by the workspace's declaration.
export interface WorkspacePageStore {}

export interface WorkspacePageProps {
  accountId: string | null;
  onOpenSettings?: (section?: string) => void;
  workspace?: WorkspaceActivity;
  // The window's workspace state and actions (chat state, opening a session, errors).
  store?: WorkspacePageStore;
}

export type WorkspaceSlot = "rail-bottom" | "background";

/**
 * A page or piece as the workspace draws it: again only when its props change. Only one registered as following
 * the workspace is given `workspace`, which changes with every chat's change (each message of a sync page); the
 * others are not drawn again for those.
 */
export interface WorkspaceView {
  key: string;
  component: ComponentType<WorkspacePageProps>;
  followsWorkspace: boolean;
}

export interface WorkspaceViewOptions {
  // The view reads `workspace` (the conversations, the unread total, the live turns, whether the data is in).
  followsWorkspace?: boolean;
}

// Same for every window: the pages and pieces are code, registered as their modules load.
const pages = new Map<string, WorkspaceView>();
const readAhead = new Map<string, () => void>();
const slots: Record<WorkspaceSlot, WorkspaceView[]> = {
  "rail-bottom": [],
  background: [],
};

function workspaceView(
  key: string,
  component: ComponentType<WorkspacePageProps>,
  options: WorkspaceViewOptions,
): WorkspaceView {
  return { key, component: memo(component), followsWorkspace: options.followsWorkspace === true };
}

/** `preload` reads a page read on demand ahead of its first showing (a page of `pageOnDemand` brings its own). */
export function registerWorkspacePage(
  destination: string,
  component: ComponentType<WorkspacePageProps>,
  preload = (component as Partial<OnDemandView<WorkspacePageProps>>).preload,
  options: WorkspaceViewOptions = {},
) {
  pages.set(destination, workspaceView(destination, component, options));
  if (preload) readAhead.set(destination, preload);
}

/** Reads a destination's page ahead, at a hover or focus of the way to it. */
export function preloadWorkspacePage(destination: string) {
  readAhead.get(destination)?.();
}

/** A destination whose page module is loaded the first time it is shown, with what shows meanwhile. */
export function pageOnDemand(
  load: () => Promise<ComponentType<WorkspacePageProps>>,
  waiting: ReactNode = null,
): OnDemandView<WorkspacePageProps> {
  return viewOnDemand(load, waiting);
}

export function workspacePage(destination: string): WorkspaceView | null {
  return pages.get(destination) ?? null;
}

export function registerWorkspacePiece(
  slot: WorkspaceSlot,
  key: string,
  component: ComponentType<WorkspacePageProps>,
  options: WorkspaceViewOptions = {},
) {
  const list = slots[slot].filter((piece) => piece.key !== key);
  list.push(workspaceView(key, component, options));
  slots[slot] = list;
}

export function workspacePieces(slot: WorkspaceSlot): readonly WorkspaceView[] {
  return slots[slot];
}
