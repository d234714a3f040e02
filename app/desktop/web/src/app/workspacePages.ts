// Destinations and pieces that features hand to the workspace: a page for a
// rail destination, a piece at the bottom of the navigation rail, and
// background pieces mounted on every page while an account is signed in.
import type { ComponentType, ReactNode } from "react";
import { viewOnDemand, type OnDemandView } from "../shared/onDemand";
import type { WorkspaceStore } from "../workspace/workspaceStore";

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

export interface WorkspacePageProps {
  accountId: string | null;
  onOpenSettings?: (section?: string) => void;
  workspace?: WorkspaceActivity;
  // The window's workspace state and actions (chat state, opening a session, errors).
  store?: WorkspaceStore;
}

export type WorkspaceSlot = "rail-bottom" | "background";

const pages = new Map<string, ComponentType<WorkspacePageProps>>();
const readAhead = new Map<string, () => void>();
const slots: Record<WorkspaceSlot, Array<{ key: string; component: ComponentType<WorkspacePageProps> }>> = {
  "rail-bottom": [],
  background: [],
};

/** `preload` reads a page read on demand ahead of its first showing (a page of `pageOnDemand` brings its own). */
export function registerWorkspacePage(destination: string, component: ComponentType<WorkspacePageProps>, preload = (component as Partial<OnDemandView<WorkspacePageProps>>).preload) {
  pages.set(destination, component);
  if (preload) readAhead.set(destination, preload);
}

/** Reads a destination's page ahead, at a hover or focus of the way to it. */
export function preloadWorkspacePage(destination: string) {
  readAhead.get(destination)?.();
}

/** A destination whose page module is loaded the first time it is shown, with what shows meanwhile. */
export function pageOnDemand(load: () => Promise<ComponentType<WorkspacePageProps>>, waiting: ReactNode = null): OnDemandView<WorkspacePageProps> {
  return viewOnDemand(load, waiting);
}

export function workspacePage(destination: string): ComponentType<WorkspacePageProps> | null {
  return pages.get(destination) ?? null;
}

export function registerWorkspacePiece(slot: WorkspaceSlot, key: string, component: ComponentType<WorkspacePageProps>) {
  const list = slots[slot].filter((piece) => piece.key !== key);
  list.push({ key, component });
  slots[slot] = list;
}

export function workspacePieces(slot: WorkspaceSlot) {
  return slots[slot];
}
