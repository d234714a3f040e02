// The session activity of the signed-in account, kept beside the workspace:
// the local copy at sign-in and the task and artifact events of the chat sync.
// Detail pages and the own-agent run read it through `sessionActivity()`.
import { useEffect } from "react";
import { registerWorkspacePiece, type WorkspacePageProps } from "../app/workspacePages";
import { peopleClient } from "../people/peopleStores";
import { cloudSessionStore } from "../cloud/sessionStore";
import type { ChatSyncHub } from "../sync/workspaceSync";
import { useWindowState } from "../app/windowState";
import type { Json } from "./records";
import { SessionActivityStore } from "./store";

let signedIn: { accountId: string; token: string } | null = null;
const store = new SessionActivityStore(peopleClient(), () => signedIn);

export function sessionActivity(): SessionActivityStore {
  return store;
}

const FOLDED = new Set(["task.upsert", "artifact.upsert", "artifact.archived"]);

/** Follows the account's sync events until the returned function is called. */
export function followSessionActivity(accountId: string, chatSync: ChatSyncHub): () => void {
  store.setAccount(accountId);
  let stopped = false;
  void cloudSessionStore.load().then((stored) => {
    if (!stopped && stored?.accountId === accountId) signedIn = { accountId, token: stored.token };
  });
  const stop = chatSync.onEvents((page) => {
    if (page.accountId !== accountId) return;
    for (const event of page.events) if (FOLDED.has(event.eventType)) store.fold(event.eventType, event.payload as Json);
  });
  return () => {
    stopped = true;
    stop();
    signedIn = null;
    store.setAccount(null);
  };
}

function SessionActivity({ accountId }: WorkspacePageProps) {
  const { chatSync } = useWindowState();
  useEffect(() => (accountId ? followSessionActivity(accountId, chatSync) : undefined), [accountId, chatSync]);
  return null;
}

registerWorkspacePiece("background", "session-activity", SessionActivity);
