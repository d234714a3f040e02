// A window's session activity of the signed-in account, kept beside the
// workspace: the local copy at sign-in and the task and artifact events of
// the chat sync. Detail pages and the own-agent run read its store.
import { cloudSessionStore } from "../cloud/sessionStore";
import { peopleClient } from "../people/peopleStores";
import type { ChatSyncHub } from "../sync/workspaceSync";
import type { Json } from "./records";
import { SessionActivityStore } from "./store";

const FOLDED = new Set(["task.upsert", "artifact.upsert", "artifact.archived"]);

export class WindowSessionActivity {
  private signedIn: { accountId: string; token: string } | null = null;
  readonly store = new SessionActivityStore(peopleClient(), () => this.signedIn);

  /** Follows the account's sync events until the returned function is called. */
  follow(accountId: string, chatSync: ChatSyncHub): () => void {
    const store = this.store;
    store.setAccount(accountId);
    let stopped = false;
    void cloudSessionStore.load().then((stored) => {
      if (!stopped && stored?.accountId === accountId) this.signedIn = { accountId, token: stored.token };
    });
    const stop = chatSync.onEvents((page) => {
      if (page.accountId !== accountId) return;
      for (const event of page.events)
        if (FOLDED.has(event.eventType)) store.fold(event.eventType, event.payload as Json);
    });
    return () => {
      stopped = true;
      stop();
      this.signedIn = null;
      store.setAccount(null);
    };
  }
}

declare module "../window/windowState" {
  interface WindowState {
    /** The tasks and artifacts of the signed-in account's sessions. */
    readonly activity: WindowSessionActivity;
  }
}
