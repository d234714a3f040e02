// Hands the workspace to the sign-in gate, with the local turn watcher of the chat turns.
import { useCallback, useEffect, useMemo } from "react";
import { isDesktopShell } from "../bridge/desktop";
import { startChatSync } from "../sync/session";
import type { ChatSyncHub } from "../sync/workspaceSync";
import { useWindowState, type WindowState } from "../window/windowState";
import { sendGroupEnvelope, type GroupSendInput } from "../groups/groupSend";
import { registerWorkspaceView, type WorkspaceViewProps } from "../window/workspaceHost";
import type { CloudApiClient } from "../cloud/api";
import { cloudSessionStore } from "../cloud/sessionStore";
import type { CloudChatPort } from "./cloudChatStore";
import type { CloudMessagePort } from "../messageActions/actionsStore";
import { Workspace } from "./Workspace";
import { opensSettings } from "../composer/slashCommands";
import { CloudAgentStore, ScheduledTasksState } from "../cloudAgents/store";
import { AgentDirectory } from "../cloudAgents/windowAgents";
import type { PlanCard } from "../transcript/types";

/** The cloud chat store of the signed-in account, through its stored session token. */
export function cloudChatPort(client: CloudApiClient, chatSync: ChatSyncHub): CloudChatPort {
  const token = async () => {
    const stored = await cloudSessionStore.load();
    if (!stored) throw new Error("Not signed in.");
    return stored.token;
  };
  return {
    visibility: async () => client.sessionVisibility(await token()),
    setFlag: async (sessionId, flag, on) => client.sessionFlag(await token(), sessionId, flag, on),
    removeSession: async (sessionId) => client.removeCloudSession(await token(), sessionId),
    groupFlag: async (groupSpaceId, flag, on) => client.groupSpaceFlag(await token(), groupSpaceId, flag, on),
    markRead: async (sessionId) => {
      const sync = chatSync.session();
      if (sync) await sync.engine.markSessionMessagesRead(await token(), sessionId);
    },
  };
}

/** Sends a group control message through the running chat sync's engine. */
export function groupControlSender(accountId: string, displayName: () => string | null, chatSync: ChatSyncHub) {
  return async (input: GroupSendInput) => {
    const sync = chatSync.session();
    const stored = await cloudSessionStore.load();
    if (!sync || !stored || stored.accountId !== accountId) throw new Error("Cloud chat sync is not running.");
    const engine = sync.engine;
    await sendGroupEnvelope(input, {
      accountId,
      token: stored.token,
      displayName: displayName(),
      index: null,
      outbox: null,
      send: (token, peer, body, options) => engine.sendMessage(token, peer, body, options),
      diffSync: () => sync.controller.request("diff").catch(() => undefined),
    });
  };
}

/** Runs the account's chat sync while the workspace is shown, and shares it through the window's hub. */
export function useChatSync(
  account: WorkspaceViewProps["account"],
  accountId: string,
  { chatSync, notices }: Pick<WindowState, "chatSync" | "notices">,
) {
  useEffect(() => {
    if (!isDesktopShell() || !accountId) return;
    const session = startChatSync(account, accountId, {
      onEvents: (events) => chatSync.publishEvents({ accountId, events }),
      onReadiness: (readiness) => chatSync.publishReadiness(readiness),
      onProblem: (problem) => chatSync.publishProblem(problem),
      notices,
    });
    chatSync.publishSession(session);
    return () => {
      session.stop();
      chatSync.publishSession(null);
    };
  }, [account, accountId, chatSync, notices]);
}

/** The cloud chat's operations on one message (edit, delete, reactions), through the stored session token. */
export function cloudMessagePort(client: CloudApiClient, chatSync: ChatSyncHub): CloudMessagePort {
  const token = async () => {
    const stored = await cloudSessionStore.load();
    if (!stored) throw new Error("Not signed in.");
    return stored.token;
  };
  return {
    // Through the running chat sync, which finds the conversation first (outside the desktop shell, straight to the cloud).
    deleteMessage: async (conversationId, messageId, forEveryone) => {
      const engine = chatSync.session()?.engine;
      if (engine) await engine.deleteMessage(await token(), conversationId, messageId, forEveryone);
      else await client.deleteMessage(await token(), conversationId, messageId, forEveryone);
    },
    editMessage: async (conversationId, messageId, version, text) => {
      const engine = chatSync.session()?.engine;
      if (engine) await engine.editMessage(await token(), conversationId, messageId, version, text);
      else await client.editMessage(await token(), conversationId, messageId, version, text);
    },
    reaction: async (conversationId, messageId, reaction, add) => {
      const engine = chatSync.session()?.engine;
      if (engine) await engine.setReaction(await token(), conversationId, messageId, reaction, add);
      else await client.reaction(await token(), conversationId, messageId, reaction, add);
    },
    thread: async (conversationId, rootMessageId, afterSequence) =>
      client.thread(await token(), conversationId, rootMessageId, afterSequence),
    saveThreadRead: async (conversationId, rootMessageId, sequence) =>
      client.saveThreadRead(await token(), conversationId, rootMessageId, sequence),
    threadReads: async (conversationId) => client.threadReads(await token(), conversationId),
    agentSubsessions: async (parent, after) => client.agentSubsessions(await token(), parent, after),
    agentSubsession: async (sessionId, includeMessages) =>
      client.agentSubsession(await token(), sessionId, includeMessages),
    stopAgentSubsession: async (sessionId, startedAt) =>
      client.stopAgentSubsession(await token(), sessionId, startedAt),
    sendAgentSubsessionMessage: async (sessionId, body) =>
      client.sendAgentSubsessionMessage(await token(), sessionId, body),
    updatePlanCard: async (change) => {
      const stored = await cloudSessionStore.load();
      if (!stored) throw new Error("Sign in to respond.");
      return (await client.updatePlanCard(stored.token, { ...change })) as unknown as PlanCard;
    },
    sendDirect: async (peer, body, options) => {
      const sync = chatSync.session();
      const stored = await cloudSessionStore.load();
      if (!sync || !stored) throw new Error("Not signed in.");
      await sync.engine.sendMessage(stored.token, peer, body, { ...options, accountId: stored.accountId });
    },
  };
}

/** The account's cloud agent definitions for the whole window, kept current by the chat sync's events. */
export function useWindowAgents(
  client: CloudApiClient,
  accountId: string,
  { agents, chatSync, notices }: Pick<WindowState, "agents" | "chatSync" | "notices">,
) {
  useEffect(() => {
    const directory = agents.bind(
      accountId,
      () =>
        new AgentDirectory(
          new CloudAgentStore(client, () => cloudSessionStore.load(), notices.agentDirectoryChanged.subscribe),
          () => client.origin,
        ),
    );
    const stop = chatSync.onEvents(({ accountId: from, events }) => {
      if (from === accountId) directory?.fold(events as never);
    });
    // Each full pull of the chat sync reads the definitions again; a refresh a later one overtook is dropped.
    let before = chatSync.readiness();
    const stopReadiness = chatSync.onReadiness((now) => {
      const store = directory?.store;
      if (store && now === "ready" && before !== "ready")
        void store.refreshDefinitions(store.nextGeneration()).catch(() => undefined);
      before = now;
    });
    return () => {
      stop();
      stopReadiness();
      agents.bind(null, () => directory!);
    };
  }, [client, accountId, agents, chatSync, notices]);
}

function WorkspaceView({ account, accountId, onInitialSync }: WorkspaceViewProps) {
  const windowState = useWindowState();
  const { chatSync } = windowState;
  const cloud = useMemo(() => cloudChatPort(account.client, chatSync), [account, chatSync]);
  const messages = useMemo(() => cloudMessagePort(account.client, chatSync), [account, chatSync]);
  const scheduledTasks = useMemo(
    () => new ScheduledTasksState(account.client, () => cloudSessionStore.load()),
    [account],
  );
  useChatSync(account, accountId, windowState);
  useWindowAgents(account.client, accountId, windowState);
  const sendGroupControl = useMemo(
    () =>
      groupControlSender(accountId, () => (account.state.account?.displayName as string | undefined) ?? null, chatSync),
    [account, accountId, chatSync],
  );
  const { openAccountSettings } = windowState.notices;
  const openSettings = useCallback((tab?: string) => openAccountSettings.notify(tab ?? null), [openAccountSettings]);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!opensSettings(event) || event.defaultPrevented) return;
      event.preventDefault();
      openSettings();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [openSettings]);
  return (
    <Workspace
      watchTurn={windowState.turns.follow}
      humanIdentityId={`human:${accountId}`}
      onInitialSync={onInitialSync}
      onOpenSettings={openSettings}
      cloud={cloud}
      messages={messages}
      sendGroupControl={sendGroupControl}
      scheduledTasks={scheduledTasks}
    />
  );
}

registerWorkspaceView(WorkspaceView);
