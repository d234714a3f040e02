// Starts the direct cloud chats of the signed-in account beside the
// workspace: received messages from the chat sync's events (outside the
// shell also from the browser cache), contacts from the people stores,
// and sending through the chat sync's engine.
import { useEffect } from "react";
import { registerConversationSource } from "../app/conversationSources";
import { registerWorkspacePiece, type WorkspacePageProps } from "../app/workspacePages";
import { isDesktopShell } from "../bridge/desktop";
import { cloudSessionStore } from "../cloud/sessionStore";
import { cloudMessageCache, hydrateFromBrowserCache } from "../messageCache/messageCache";
import { peopleStores } from "../people/peopleStores";
import { activeChatSync, onChatSyncEvents } from "../sync/workspaceSync";
import { DirectChatsSource } from "./directChatsSource";
import { OwnAgentRequestRunner } from "../ownAgent/requestRunner";
import { invokeDesktopCommand } from "../bridge/desktop";
import { waitForTurn } from "../turns/watchers";
import type { CloudAccountNames } from "./peerState";

const text = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : null);

export function accountNames(accountId: string, record: Record<string, unknown> | null): CloudAccountNames {
  const agent = record?.defaultAgent && typeof record.defaultAgent === "object" ? (record.defaultAgent as Record<string, unknown>) : null;
  return { accountId, displayName: text(record?.displayName), primaryEmail: text(record?.primaryEmail), defaultAgentName: text(agent?.displayName) };
}

async function tokenFor(accountId: string): Promise<string> {
  const stored = await cloudSessionStore.load().catch(() => null);
  if (!stored || stored.accountId !== accountId) throw new Error("Not signed in.");
  return stored.token;
}

/** Runs the account's direct chats and lists them in the workspace until the account leaves. */
export function startDirectChats(accountId: string): () => void {
  const inShell = isDesktopShell();
  const people = peopleStores(accountId);
  const source = new DirectChatsSource({
    account: accountNames(accountId, null),
    send: async (peer, body, sessionId, attachments = []) => {
      const sync = activeChatSync();
      if (!sync) throw new Error("Reliable chat sync is unavailable.");
      // The whole records travel, so the other side can draw the files before it fetches them.
      const records = attachments.map((a) => ({ ...a }));
      return sync.engine.sendMessage(await tokenFor(accountId), peer, body, { accountId, ...(sessionId ? { sessionId } : {}), ...(records.length ? { attachments: records } : {}) });
    },
    markRead: async (peer) => {
      const sync = activeChatSync();
      if (sync) await sync.engine.markMessagesRead(await tokenFor(accountId), peer);
    },
  });
  let stopped = false;
  void tokenFor(accountId)
    .then((token) => people.client.me(token))
    .then((record) => !stopped && source.setAccount(accountNames(accountId, record)))
    .catch(() => undefined);
  const stopContacts = people.contacts.subscribe((s) => source.setContacts(s.contacts));
  const stopEvents = onChatSyncEvents((page) => {
    if (page.accountId === accountId) source.messages.applyEvents(page.events);
  });
  // Outside the shell the browser keeps the messages; inside it the back end does, and the browser copy goes.
  let hydrated = false;
  const save = () => {
    if (hydrated && !stopped) void cloudMessageCache.save(accountId, source.messagesByPeer).catch(() => undefined);
  };
  void hydrateFromBrowserCache(accountId, inShell).then((byPeer) => {
    if (stopped) return;
    if (byPeer) source.hydrate(byPeer);
    hydrated = !inShell;
    // Messages that arrived while the cache was being read are kept now, not only at the next change.
    if (Object.keys(source.messagesByPeer).length > 0) save();
  });
  const stopSaving = source.messages.subscribe(save);
  // Requests to the own agent (from the other devices, or typed here) run on this device under a lease.
  const runner = inShell
    ? new OwnAgentRequestRunner({
        accountId,
        displayName: () => source.accountNames.displayName,
        client: people.client,
        token: () => tokenFor(accountId),
        invoke: (name, args) => invokeDesktopCommand(name, args),
        waitForTurn: (turnId) => waitForTurn(turnId),
        sendToSelf: async (token, body, sessionId, clientMessageId) => {
          const sync = activeChatSync();
          if (!sync) throw new Error("Reliable chat sync is unavailable.");
          const sent = await sync.engine.sendMessage(token, accountId, body, { accountId, sessionId, clientMessageId });
          source.messages.upsert([sent]);
          return sent;
        },
      })
    : null;
  const stopRunning = runner ? source.messages.subscribe(() => void runner.consider(source.messagesByPeer[accountId] ?? [])) : () => {};
  const unregister = registerConversationSource("direct-chats", source);
  return () => {
    stopped = true;
    stopRunning();
    unregister();
    stopSaving();
    stopEvents();
    stopContacts();
    source.dispose();
  };
}

function DirectChats({ accountId }: WorkspacePageProps) {
  useEffect(() => (accountId ? startDirectChats(accountId) : undefined), [accountId]);
  return null;
}

registerWorkspacePiece("background", "direct-chats", DirectChats);
