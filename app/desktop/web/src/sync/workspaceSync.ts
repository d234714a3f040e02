// The chat sync of the signed-in workspace, shared with the features that
// follow it: the running session, each page's interface events and the
// readiness. The workspace starts it once per account; features subscribe.
import type { Readiness } from "./controller";
import type { InterfaceEvent } from "./engine";
import type { ChatSyncSession } from "./session";

export interface ChatSyncEvents {
  accountId: string;
  events: InterfaceEvent[];
}

let current: ChatSyncSession | null = null;
let readiness: Readiness = "pending";
const eventListeners = new Set<(page: ChatSyncEvents) => void>();
const readinessListeners = new Set<(readiness: Readiness) => void>();

function each<T>(listeners: Set<(value: T) => void>, value: T) {
  for (const listener of [...listeners]) {
    try {
      listener(value);
    } catch (error) {
      console.warn("[chat-sync] listener failed", error);
    }
  }
}

/** The chat sync of the signed-in account, or null while none runs. */
export function activeChatSync(): ChatSyncSession | null {
  return current;
}

export function chatSyncReadiness(): Readiness {
  return readiness;
}

/** The interface events of every page the sync applied, in order. */
export function onChatSyncEvents(listener: (page: ChatSyncEvents) => void): () => void {
  eventListeners.add(listener);
  return () => eventListeners.delete(listener);
}

export function onChatSyncReadiness(listener: (readiness: Readiness) => void): () => void {
  readinessListeners.add(listener);
  return () => readinessListeners.delete(listener);
}

// The owner of the sync (the workspace view) reports through these.
export function publishChatSyncSession(session: ChatSyncSession | null) {
  current = session;
  if (!session) readiness = "pending";
}

export function publishChatSyncEvents(page: ChatSyncEvents) {
  if (page.events.length) each(eventListeners, page);
}

export function publishChatSyncReadiness(next: Readiness) {
  readiness = next;
  each(readinessListeners, next);
}
