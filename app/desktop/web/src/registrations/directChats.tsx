// Starts the direct cloud chats of the signed-in account beside the
// workspace: received messages from the chat sync's events (outside the
// shell also from the browser cache), contacts from the people stores,
// and sending through the chat sync's engine.
import { useEffect } from "react";
import { useWindowState, type WindowState } from "../window/windowState";
import { registerWorkspacePiece, type WorkspacePageProps } from "../window/workspacePages";
import { isDesktopShell } from "../bridge/desktop";
import { cloudSessionStore } from "../cloud/sessionStore";
import { cloudMessageCache, hydrateFromBrowserCache } from "../messageCache/messageCache";
import type { ChatSyncHub } from "../sync/workspaceSync";
import { onSendSettled } from "../sync/engine";
import { toLocalMessage, type LocalMessage, type WireMessage } from "../sync/wire";
import { DirectChatsSource } from "../directChats/directChatsSource";
import { OwnAgentRequestRunner } from "../ownAgent/requestRunner";
import { invokeDesktopCommand } from "../bridge/desktop";
import type { CloudAccountNames } from "../directChats/peerState";
import { isPlaceholderTitle, SelfAgentSync } from "../ownAgent/selfAgentSync";
import { SelfAgentMaterialiser } from "../ownAgent/materialiser";
import { prepareForCloud } from "../attachments/windowUploads";
import { readStoredAttachments } from "../media/uploadPreparation";
import type { WorkspaceStore } from "../workspace/workspaceStore";
import { ContactRequestRunner } from "../directChats/contactRequests";
import { DirectFallback } from "../directChats/fallbackRequests";
import { FallbackClaims } from "../turns/fallback";
import {
  finishedTurnOf,
  publishTurnActivity,
  turnActivityRecords,
  visibleTaskRecords,
} from "../sessionActivity/fromTurn";

// How long the own-agent sync waits after a change of the workspace before it reconciles.
const RECONCILE_DELAY_MS = 2000;
const MATERIALISE_DELAY_MS = 500;

const text = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : null);

export function accountNames(accountId: string, record: Record<string, unknown> | null): CloudAccountNames {
  const agent =
    record?.defaultAgent && typeof record.defaultAgent === "object"
      ? (record.defaultAgent as Record<string, unknown>)
      : null;
  return {
    accountId,
    displayName: text(record?.displayName),
    primaryEmail: text(record?.primaryEmail),
    defaultAgentName: text(agent?.displayName),
  };
}

function chatEngine(chatSync: ChatSyncHub) {
  const sync = chatSync.session();
  if (!sync) throw new Error("Reliable chat sync is unavailable.");
  return sync.engine;
}

// A page of a conversation's messages from the back end's store, as the chat sync would have told them.
async function storedMessages(
  chatSync: ChatSyncHub,
  accountId: string,
  conversationId: string,
  afterSequence: number,
  limit: number,
): Promise<LocalMessage[]> {
  const conversation = chatSync.session()?.engine.conversation(conversationId);
  if (!conversation) return [];
  const page = await invokeDesktopCommand<{ messages?: WireMessage[] } | null>("desktop_chat_sync_messages_page", {
    accountId,
    conversationId,
    afterSequence,
    limit,
  });
  return (page?.messages ?? []).map((m) => toLocalMessage(m, conversation, accountId));
}

async function tokenFor(accountId: string): Promise<string> {
  const stored = await cloudSessionStore.load().catch(() => null);
  if (!stored || stored.accountId !== accountId) throw new Error("Not signed in.");
  return stored.token;
}

/** Runs the account's direct chats and lists them in the window's workspace until the account leaves. */
export function startDirectChats(
  accountId: string,
  store: WorkspaceStore | undefined,
  { chatSync, received, sources, readiness, people: windowPeople, activity, media, routes, turns }: WindowState,
): () => void {
  const inShell = isDesktopShell();
  const people = windowPeople.of(accountId);
  const messages = received.hold(accountId);
  const source = new DirectChatsSource({
    account: accountNames(accountId, null),
    messages: messages.messages,
    send: async (peer, body, sessionId, attachments = [], voice = null, clientMessageId) => {
      const sync = chatSync.session();
      if (!sync) throw new Error("Chat is still loading. Try again in a moment.");
      // The whole records travel, so the other side can draw the files before it fetches them.
      const records = attachments.map((a) => ({ ...a }));
      // A voice message names its uploaded recording both in its voice block and among the message's files.
      const voiced = voice?.mediaId
        ? {
            messageKind: "voice",
            voiceMessage: voice as unknown as Record<string, unknown>,
            attachments: [{ attachmentId: voice.mediaId }],
          }
        : {};
      return sync.engine.sendMessage(await tokenFor(accountId), peer, body, {
        accountId,
        ...(sessionId ? { sessionId } : {}),
        ...(clientMessageId ? { clientMessageId } : {}),
        ...(records.length ? { attachments: records } : {}),
        ...voiced,
      });
    },
    markRead: async (peer) => {
      const sync = chatSync.session();
      if (sync) await sync.engine.markMessagesRead(await tokenFor(accountId), peer);
    },
    signedIn: () => tokenFor(accountId),
    onCancelSent: (requestId) => void runnerRef?.cancelled(requestId),
    diffSync: () => chatSync.session()?.controller.request("diff") ?? Promise.resolve(),
    onSendSettled: (listener) => onSendSettled((s) => s.accountId === accountId && listener(s)),
    ...(inShell
      ? {
          storedMessages: (conversationId, after, limit) =>
            storedMessages(chatSync, accountId, conversationId, after, limit),
        }
      : {}),
  });
  let runnerRef: OwnAgentRequestRunner | null = null;
  let stopped = false;
  void tokenFor(accountId)
    .then((token) => people.client.me(token))
    .then((record) => !stopped && source.setAccount(accountNames(accountId, record)))
    .catch(() => undefined);
  // Set below, once the runner of the contacts' requests exists.
  let considerContacts = () => {};
  const stopContacts = people.contacts.subscribe((s) => {
    source.setContacts(s.contacts);
    considerContacts();
  });
  // The catalogue's read marks of the local profile (outside the shell none: the browser keeps no catalogue).
  const stopCursors = store ? store.subscribe(() => source.setReadCursors(store.readCursors())) : () => {};
  // In the shell the back end's cache counts what is unread per session, from the read marks.
  let counting = false;
  let countAgain = false;
  const refreshUnread = async () => {
    if (!inShell || stopped) return;
    if (counting) {
      countAgain = true;
      return;
    }
    counting = true;
    try {
      do {
        countAgain = false;
        const heads = await invokeDesktopCommand<Array<{ sessionId?: string; unreadCount?: number }> | null>(
          "desktop_chat_sync_unread_counts",
          { accountId },
        ).catch(() => null);
        if (!heads || stopped) continue;
        const counts = new Map<string, number>();
        for (const h of heads)
          if (typeof h.sessionId === "string" && h.sessionId)
            counts.set(h.sessionId, Math.max(0, Math.floor(Number(h.unreadCount) || 0)));
        source.setUnreadCounts(counts);
      } while (countAgain && !stopped);
    } finally {
      counting = false;
    }
    // The page's messages show with its counts.
    if (!stopped) source.pageSettled();
  };
  // The received messages take each page's events first (they follow the sync from their first holder on); the
  // chats show them with the page's unread counts.
  const stopArriving = inShell
    ? chatSync.onPageArriving((page) => {
        if (page.accountId === accountId) source.holdPage();
      })
    : () => {};
  const stopEvents = chatSync.onEvents((page) => {
    if (page.accountId === accountId) void refreshUnread();
  });
  void refreshUnread();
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
  let selfSyncRef: SelfAgentSync | null = null;
  let materialiseNow: () => Promise<void> = () => Promise.resolve();
  let runnerRuns: (
    run: { cloudMessageId: string; sessionId: string; text: string; startedAtMs: number },
    running: boolean,
  ) => void = () => {};
  // Requests to the own agent (from the other devices, or typed here) run on this device under a lease.
  const runner = inShell
    ? new OwnAgentRequestRunner({
        accountId,
        displayName: () => source.accountNames.displayName,
        client: people.client,
        ready: readiness.ready,
        token: () => tokenFor(accountId),
        invoke: (name, args) => invokeDesktopCommand(name, args),
        waitForTurn: (turnId, onSnapshot) => turns.waitFor(turnId, onSnapshot),
        onRun: (run, running) => runnerRuns(run, running),
        beforeRun: () => materialiseNow(),
        uploadedHere: (m) => selfSyncRef?.uploadedHere(m) ?? false,
        sessionRoute: (sessionId) => routes.sessionRoute(accountId, sessionId),
        sendToSelf: async (token, body, sessionId, clientMessageId) => {
          const sync = chatSync.session();
          if (!sync) throw new Error("Reliable chat sync is unavailable.");
          const sent = await sync.engine.sendMessage(token, accountId, body, { accountId, sessionId, clientMessageId });
          source.messages.upsert([sent]);
          return sent;
        },
      })
    : null;
  runnerRef = runner;
  // Taken once the desktop has announced itself ready, and looked at again when it becomes so.
  const considerOwn = () => void runner?.consider(source.messagesByPeer[accountId] ?? []);
  const stopRunning = runner ? source.messages.subscribe(considerOwn) : () => {};
  const stopReadyOwn = runner ? readiness.onReady(considerOwn) : () => {};
  // Requests from contacts to this account's agent run here too, once the desktop is ready for them.
  const contactRunner = inShell
    ? new ContactRequestRunner({
        accountId,
        client: people.client,
        token: () => tokenFor(accountId),
        invoke: (name, args) => invokeDesktopCommand(name, args),
        waitForTurn: (turnId, onSnapshot) => turns.waitFor(turnId, onSnapshot),
        ready: readiness.ready,
        sessionRoute: (sessionId) => routes.sessionRoute(accountId, sessionId),
        visibleTasks: (sessionId) => visibleTaskRecords(activity.store.state, sessionId),
        publishActivity: (token, sessionId, peer, turn) =>
          publishTurnActivity(
            activity.store,
            token,
            turnActivityRecords({
              accountId,
              sessionId,
              participantAccountIds: [peer],
              profiles: {},
              turn: finishedTurnOf(turn),
            }),
          ),
      })
    : null;
  considerContacts = () => {
    if (!contactRunner || stopped) return;
    for (const chat of source.contactChats()) void contactRunner.consider(chat.messages, chat.ctx);
  };
  // Requests to a contact's agent that its owner's device does not answer go to the cloud's fallback run.
  const fallback = new DirectFallback({
    accountId,
    claims: new FallbackClaims(people.client, () => tokenFor(accountId).catch(() => null)),
    waitEnded: () => source.waitEnded(),
    chats: () => source.contactChats(),
  });
  const considerFallback = () => {
    if (!stopped) void fallback.consider(source.contactChats());
  };
  const stopFallback = source.messages.subscribe(considerFallback);
  const stopContactRequests = contactRunner ? source.messages.subscribe(considerContacts) : () => {};
  const stopReadyContacts = contactRunner ? readiness.onReady(considerContacts) : () => {};
  // The cloud copy of the own-agent chats becomes canonical sessions here (a short while after the own messages change).
  const materialiser = inShell
    ? new SelfAgentMaterialiser({
        accountId,
        invoke: (name, args) => invokeDesktopCommand(name, args),
        agentName: () => source.accountNames.defaultAgentName,
        title: (sessionId) => {
          const conversationId = (source.messagesByPeer[accountId] ?? []).find(
            (m) => m.sessionId === sessionId,
          )?.conversationId;
          const c = conversationId ? chatSync.session()?.engine.conversation(conversationId) : null;
          const title = (c?.preferences?.personal_title || c?.shared_title || "").trim();
          return title && !isPlaceholderTitle(title) ? title : null;
        },
        forks: async (sessionId) => people.client.sessionForks(await tokenFor(accountId), sessionId),
      })
    : null;
  // Older own-agent history this device lacks comes from the back end's cache once it covers the conversations.
  void materialiser?.recoverHistory();
  let ownMessages: unknown = null;
  let materialiseTimer: ReturnType<typeof setTimeout> | null = null;
  const stopMaterialising = materialiser
    ? source.messages.subscribe(() => {
        const own = source.messagesByPeer[accountId];
        if (!own || own === ownMessages) return;
        ownMessages = own;
        if (materialiseTimer) clearTimeout(materialiseTimer);
        materialiseTimer = setTimeout(() => {
          materialiseTimer = null;
          if (!stopped) void materialiser.request(source.messagesByPeer[accountId] ?? []);
        }, MATERIALISE_DELAY_MS);
      })
    : () => {};
  if (materialiser) {
    // A request about to run does not wait out the delay.
    materialiseNow = () => {
      if (materialiseTimer) clearTimeout(materialiseTimer);
      materialiseTimer = null;
      ownMessages = source.messagesByPeer[accountId] ?? null;
      return stopped ? Promise.resolve() : materialiser.request(source.messagesByPeer[accountId] ?? []);
    };
  }
  // This device's own-agent sessions go up to their cloud conversations, once the workspace has loaded.
  // Requests this device ran for the other devices, kept across restarts (the newest 200 of the last day),
  // so the sync knows their local rows as the cloud's.
  const runsKey = `tamsu.cloud.selfAgentRuns.v1:${accountId}`;
  const ranHere = new Map<string, { cloudMessageId: string; sessionId: string; text: string; startedAtMs: number }>();
  try {
    const stored = JSON.parse(localStorage.getItem(runsKey) ?? "[]") as unknown;
    for (const r of Array.isArray(stored) ? stored : []) {
      if (
        r &&
        typeof r.cloudMessageId === "string" &&
        typeof r.sessionId === "string" &&
        typeof r.text === "string" &&
        typeof r.startedAtMs === "number" &&
        Date.now() - r.startedAtMs < 86400000
      )
        ranHere.set(r.cloudMessageId, r);
    }
  } catch {
    // an unreadable list is an empty one
  }
  const selfSync =
    inShell && runner
      ? new SelfAgentSync({
          accountId,
          token: () => tokenFor(accountId),
          invoke: (name, args) => invokeDesktopCommand(name, args),
          engine: {
            ensureConversation: (token, args) => chatEngine(chatSync).ensureConversation(token, args),
            sendMessage: (token, peer, body, options) => chatEngine(chatSync).sendMessage(token, peer, body, options),
            listHistoryPage: (token, id, before, limit) =>
              chatEngine(chatSync).listHistoryPage(token, id, before, limit),
            updateTitle: (token, sessionId, title) => chatEngine(chatSync).updateTitle(token, sessionId, title),
          },
          uploadAttachments: async (token, attachments) =>
            (
              await prepareForCloud(media.tables, people.client, token, readStoredAttachments(attachments), accountId)
            ).map((a) => ({
              attachmentId: a.attachmentId,
              name: a.name,
              kind: a.kind,
            })),
          restoreMissingImages: (token, conversationId, messageId, images) =>
            people.client.restoreMissingImages(token, conversationId, messageId, images),
          markProcessed: (id) => runner.markProcessed(id),
          runHere: (sessionId) => [...ranHere.values()].filter((r) => r.sessionId === sessionId),
          runningTurn: (sessionId) => {
            const turn = store?.getSnapshot().liveTurns.get(sessionId);
            return turn && !turn.completed ? { id: turn.id, assistantText: turn.assistantText } : null;
          },
          merge: (m) => source.messages.upsert([m]),
          diffSync: () => chatSync.session()?.controller.request("diff") ?? Promise.resolve(),
          onOwnSessions: (sessions) => {
            canonicalOwn = sessions;
            refreshOwn();
          },
        })
      : null;
  selfSyncRef = selfSync;
  // Own-agent chats this device holds (desktop sessions, canonical copies) are listed from there, not as cloud chats.
  let canonicalOwn: ReadonlyArray<{ id: string; title: string }> = [];
  const refreshOwn = () => {
    const desktop = inShell ? (store?.getSnapshot().chatState?.sessions ?? []) : [];
    // A chat held here (a desktop session, or its canonical copy with the cloud's history) is listed from here.
    const hidden = new Set([...desktop.map((s) => s.id), ...canonicalOwn.map((s) => s.id)]);
    source.setOwnSessions(
      hidden,
      Object.fromEntries(canonicalOwn.filter((s) => !isPlaceholderTitle(s.title)).map((s) => [s.id, s.title])),
    );
  };
  refreshOwn();
  let reconcileTimer: ReturnType<typeof setTimeout> | null = null;
  let lastConversations: unknown = null;
  const runningSessions = new Set<string>();
  let lastTurns: unknown = null;
  const stopReconciling =
    store && selfSync
      ? store.subscribe(() => {
          const snapshot = store.getSnapshot();
          if (!snapshot.loaded) return;
          // A turn that starts here is announced at once, so no other device takes its request.
          let started = false;
          for (const [sessionId, turn] of snapshot.liveTurns) {
            if (turn.completed || runningSessions.has(sessionId)) continue;
            runningSessions.add(sessionId);
            started = true;
          }
          for (const sessionId of [...runningSessions])
            if (snapshot.liveTurns.get(sessionId)?.completed !== false) runningSessions.delete(sessionId);
          if (started) void selfSync.request();
          if (snapshot.liveTurns !== lastTurns) {
            lastTurns = snapshot.liveTurns;
            void selfSync.noteTurns(
              [...snapshot.liveTurns.values()].map((turn) => ({
                id: turn.id,
                sessionId: turn.sessionId,
                status: turn.status,
                assistantText: turn.assistantText,
                completed: turn.completed,
              })),
            );
          }
          if (snapshot.conversations === lastConversations) return;
          lastConversations = snapshot.conversations;
          refreshOwn();
          if (reconcileTimer) clearTimeout(reconcileTimer);
          reconcileTimer = setTimeout(() => {
            reconcileTimer = null;
            if (!stopped) void selfSync.request();
          }, RECONCILE_DELAY_MS);
        })
      : () => {};
  runnerRuns = (run, running) => {
    // A finished run's rows stay known to the sync for its next passes.
    if (running && !ranHere.has(run.cloudMessageId)) {
      ranHere.set(run.cloudMessageId, run);
      try {
        localStorage.setItem(runsKey, JSON.stringify([...ranHere.values()].slice(-200)));
      } catch {
        // kept for this page only
      }
      refreshOwn();
    }
  };
  const unregister = sources.register("direct-chats", source);
  return () => {
    stopped = true;
    if (reconcileTimer) clearTimeout(reconcileTimer);
    stopReconciling();
    selfSync?.dispose();
    stopRunning();
    stopContactRequests();
    stopFallback();
    fallback.dispose();
    stopReadyContacts();
    stopReadyOwn();
    stopMaterialising();
    materialiser?.dispose();
    if (materialiseTimer) clearTimeout(materialiseTimer);
    unregister();
    stopSaving();
    stopEvents();
    stopArriving();
    stopContacts();
    stopCursors();
    source.dispose();
    messages.release();
  };
}

function DirectChats({ accountId, store }: WorkspacePageProps) {
  const windowState = useWindowState();
  useEffect(
    () => (accountId ? startDirectChats(accountId, store, windowState) : undefined),
    [accountId, store, windowState],
  );
  return null;
}

registerWorkspacePiece("background", "direct-chats", DirectChats);
