// Starts the cloud groups of the signed-in account beside the workspace:
// group envelopes from the chat sync's events are applied to the canonical
// store (the workspace lists the group sessions from its catalogue), and a
// message typed in a group goes out through the account's group outbox,
// retried on its ladder while the workspace is open.
import { useEffect } from "react";
import { useWindowState, type WindowState } from "../window/windowState";
import { registerWorkspacePiece, type WorkspacePageProps } from "../window/workspacePages";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { cloudSessionStore } from "../cloud/sessionStore";
import type { ChatSyncHub } from "../sync/workspaceSync";
import { CloudGroups } from "./cloudGroups";
import { GroupOutbox } from "./outbox";
import { GroupOutboxRetryLoop, writeDeliveryToStore } from "./outboxLoop";
import { outboxEntrySender } from "./groupSend";
import { peopleClient } from "../people/peopleStores";
import { GroupAgentAnswerer, type GroupRequest } from "./agentAnswer";
import { GroupFallback } from "./groupFallback";
import { FallbackClaims } from "../turns/fallback";
import { MemberProfiles } from "./profiles";
import { activeMemberIds } from "./trust";
import type { WorkspacePageStore as WorkspaceStore } from "../window/workspacePages";
import type { WireConversation, WireMessage } from "../sync/wire";
import { cachedAttachmentPath } from "../cloud/attachments";
import { validDefinition } from "../cloudAgents/definitions";
import {
  finishedTurnOf,
  publishTurnActivity,
  turnActivityRecords,
  visibleTaskRecords,
} from "../sessionActivity/fromTurn";

const WAITING_MAX = 500;

async function tokenFor(accountId: string): Promise<string> {
  const stored = await cloudSessionStore.load().catch(() => null);
  if (!stored || stored.accountId !== accountId) throw new Error("Not signed in.");
  return stored.token;
}

const engineOf = (chatSync: ChatSyncHub) => {
  const sync = chatSync.session();
  if (!sync) throw new Error("Reliable chat sync is unavailable.");
  return sync.engine;
};

// The chat catalogue, whose conversations keep only the group session keys the sync bound to them; before
// the sync runs, no conversation of a key two of them claim speaks for its group.
async function boundCatalog(
  token: string,
  chatSync: ChatSyncHub,
): Promise<{ conversations?: WireConversation[]; latest_messages?: WireMessage[] }> {
  const reply = (await peopleClient().chatBootstrap(token)) as {
    conversations?: WireConversation[];
    latest_messages?: WireMessage[];
  };
  const conversations = Array.isArray(reply.conversations) ? reply.conversations : [];
  const sync = chatSync.session();
  if (sync) {
    await sync.engine.bindGroupSessions(conversations);
    return reply;
  }
  const keys = conversations.map((c) => (c.kind === "group" ? c.legacy_session_id : null));
  return {
    ...reply,
    conversations: conversations.filter((_, i) => !keys[i] || keys.indexOf(keys[i]) === keys.lastIndexOf(keys[i])),
  };
}

export function startCloudGroups(
  accountId: string,
  store: WorkspaceStore | undefined,
  { chatSync, received, sources, readiness, activity, routes, turns }: WindowState,
): () => void {
  const engine = () => engineOf(chatSync);
  const outbox = new GroupOutbox(accountId);
  const text = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : null);
  const profiles = new MemberProfiles(async (id) => {
    const record = (await peopleClient().profile(await tokenFor(accountId), id)) as Record<string, unknown> | null;
    return record
      ? { displayName: text(record.displayName), tamsuId: text(record.tamsuId), avatarUrl: text(record.avatarUrl) }
      : null;
  });
  const refresh = () =>
    window.dispatchEvent(new CustomEvent("tamsu.canonical-state-refresh", { detail: { accountId } }));
  // The name the other members see on this account's envelopes.
  let displayName: string | null = null;
  void tokenFor(accountId)
    .then((token) => peopleClient().me(token))
    .then((record) => {
      const name = typeof record?.displayName === "string" ? record.displayName.trim() : "";
      displayName = name || null;
      // The user's own profile comes from the session's account record.
      const own = record as Record<string, unknown> | null;
      profiles.remember(accountId, {
        displayName: displayName,
        tamsuId: text(own?.tamsuId),
        avatarUrl: text(own?.avatarUrl),
      });
    })
    .catch(() => undefined);
  // Requests to this account's agent in its groups are answered from this device.
  let groupsRef: CloudGroups | null = null;
  let waiting: GroupRequest[] = [];
  const stopWaiting = readiness.onReady(() => {
    const requests = waiting;
    waiting = [];
    for (const request of requests) void answerer.consider(request);
  });
  const answerer = new GroupAgentAnswerer({
    accountId,
    displayName: () => displayName,
    client: peopleClient(),
    token: () => tokenFor(accountId),
    invoke: (name, args) => invokeDesktopCommand(name, args),
    waitForTurn: (turnId) => turns.waitFor(turnId),
    send: (token, peer, body, options) => engine().sendMessage(token, peer, body, { ...options, accountId }),
    index: () => groupsRef?.groupIndex ?? null,
    members: (conversationId) => activeMemberIds(chatSync.session()?.engine.conversation(conversationId)),
    onRow: (row, removeIds) => groupsRef?.mergeRow(row, removeIds),
    agentDefinition: async (agentId) => {
      const definitions = await peopleClient().agents(await tokenFor(accountId));
      for (const raw of definitions) {
        const d = validDefinition(raw);
        if (d && d.agentId === agentId && d.ownerAccountId === accountId && d.status === "active") return d;
      }
      return null;
    },
    sessionRoute: (groupId) => routes.sessionRoute(accountId, groupId),
    visibleTasks: (groupId) => visibleTaskRecords(activity.store.state, groupId),
    publishActivity: (token, groupId, participantAccountIds, turn) =>
      publishTurnActivity(
        activity.store,
        token,
        turnActivityRecords({
          accountId,
          sessionId: groupId,
          participantAccountIds,
          profiles: {},
          turn: finishedTurnOf(turn),
        }),
      ),
    diffSync: () => chatSync.session()?.controller.request("diff") ?? Promise.resolve(),
    ready: readiness.ready,
  });
  const messages = received.hold(accountId);
  const groups = new CloudGroups({
    accountId,
    messages: messages.messages,
    displayName: () => displayName,
    invoke: (name, args) => invokeDesktopCommand(name, args),
    token: () => tokenFor(accountId),
    send: (token, peer, body, options) => engine().sendMessage(token, peer, body, { ...options, accountId }),
    conversation: (id) => chatSync.session()?.engine.conversation(id) ?? null,
    outbox,
    profiles,
    localPath: (attachmentId, name) => cachedAttachmentPath(attachmentId, name),
    bootstrap: (token) => boundCatalog(token, chatSync),
    historyPage: (token, id, before, limit) => engine().listHistoryPage(token, id, before, limit) as never,
    onCanonicalChange: refresh,
    diffSync: () => chatSync.session()?.controller.request("diff") ?? Promise.resolve(),
    // A request that arrives before the desktop announced itself waits for that (the newest few hundred).
    onGroupMessage: (request) => {
      if (readiness.ready()) void answerer.consider(request);
      else waiting = [...waiting.slice(-(WAITING_MAX - 1)), request];
    },
    onCancel: (requestId) => void answerer.cancelled(requestId),
    onInterrupted: (requestIds) => requestIds.forEach((id) => answerer.markProcessed(id)),
    fallbackClaims: (): Promise<unknown> => fallback.consider(),
  });
  groupsRef = groups;
  // Messages an earlier window held while their files went up and never sent show as failed, with Retry.
  void groups
    .recoverHeld()
    .catch((error) =>
      console.warn("[cloud-group] held messages not recovered", error instanceof Error ? error.message : error),
    );
  // The user's requests to the agents of others: the cloud runs them in their owners' place when no answer comes.
  const fallback: GroupFallback = new GroupFallback({
    accountId,
    claims: new FallbackClaims(peopleClient(), () => tokenFor(accountId).catch(() => null)),
    index: () => groups.groupIndex,
    runFor: async (requestId) =>
      (await peopleClient().fallbackRunForRequest(await tokenFor(accountId), requestId)) as { status?: unknown } | null,
    write: async (row) => {
      await invokeDesktopCommand("desktop_canonical_upsert_message_fast", { request: row });
      groups.mergeRow(row);
      refresh();
    },
  });
  const stopFallback = groups.messages.subscribe(() => fallback.nudge());
  // Entries left by an earlier run (or failed here) go out again on the ladder's times, on focus and when online.
  let loop: GroupOutboxRetryLoop | null = null;
  void tokenFor(accountId)
    .then((t) => {
      loop = new GroupOutboxRetryLoop({
        outbox,
        send: outboxEntrySender(
          {
            accountId,
            token: t,
            displayName,
            index: null,
            outbox,
            send: (tk, peer, body, options) => engine().sendMessage(tk, peer, body, { ...options, accountId }),
            merge: (m) => groups.messages.upsert([m]),
          },
          outbox,
        ),
        write: writeDeliveryToStore,
        // The stored row of each entry shows its delivery as it changes (sending, failed, delivered).
        onMessage: (message) => groups.mergeRow(message as never),
        diffSync: () => chatSync.session()?.controller.request("diff") ?? Promise.resolve(),
      });
      return loop.start();
    })
    .catch((error) =>
      console.warn("[cloud-group-outbox] retry loop did not start", error instanceof Error ? error.message : error),
    );
  const unregister = sources.register("cloud-groups", groups);
  // The group shown in the workspace has its newest history read from the cloud once.
  let shownId: string | null = null;
  const stopShown = store
    ? store.subscribe(() => {
        const id = store.getSnapshot().shown?.id ?? null;
        if (id === shownId) return;
        shownId = id;
        if (id) void groups.groupOpened(id);
      })
    : () => {};
  return () => {
    stopFallback();
    fallback.dispose();
    stopWaiting();
    stopShown();
    unregister();
    loop?.stop();
    groups.dispose();
    messages.release();
  };
}

function CloudGroupsPiece({ accountId, store }: WorkspacePageProps) {
  const windowState = useWindowState();
  useEffect(
    () => (accountId && isDesktopShell() ? startCloudGroups(accountId, store, windowState) : undefined),
    [accountId, store, windowState],
  );
  return null;
}

registerWorkspacePiece("background", "cloud-groups", CloudGroupsPiece);
