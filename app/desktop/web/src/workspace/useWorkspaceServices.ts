// The objects one workspace window keeps beside its store: the side chat and agent threads, the message actions,
// the voice recorder, saved media, discussions with their read marks and the plan card sender, each made once per
// store or account and stopped when it goes.
import type { TranscriptRow } from "../transcript/types";
import { transcribeVoice } from "../bridge/commands";
import { useWindowState } from "../window/windowState";
import { randomUuid } from "../shared/stableId";
import { VoiceRecorder, type RecordedVoice } from "../voice/recorder";
import { pendingVoiceOf, untranscribedVoiceOf } from "../voice/composerVoice";
import { watchVoiceUploads } from "../voice/earlyUpload";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import type { RevealRequest } from "../conversation/useTranscriptScroll";
import type { PlanChange } from "../text/planCard";
import { agentLabelOf } from "../chats/chatState";
import type { WorkspacePorts } from "./workspacePorts";
import type { WatchTurn } from "../turns/watchers";
import { WorkspaceStore } from "./workspaceStore";
import { savedMediaAttachment, windowSavedMediaPorts } from "../attachments/savedMediaWindow";
import { readCloudEnvelope } from "../transcript/envelopeReader";
import { providerAccess } from "../conversation/providerNotice";
import { prepareComposerAttachments, startComposerUpload } from "../attachments/composerCloud";
import type { CloudChatPort } from "./cloudChatStore";
import { useComposerModel } from "./ComposerModelBar";
import { MessageActionsStore, type CloudMessagePort } from "../messageActions/actionsStore";
import { dissolveRow } from "../messageActions/dissolvePlayer";
import { createSideChat } from "../messageActions/sideChatStore";
import { DiscussionController, discussionPorts } from "../messageActions/discussion";
import { ThreadReadMarks } from "../messageActions/threadReads";
import { AgentThreadList } from "../details/agentThreads";
import { AgentThreadFollower } from "../details/agentThread";
import { cloudSessionStore } from "../cloud/sessionStore";
import { sharedForkParentId } from "../ownAgent/materialiser";
import { useStore } from "../shared/store";

export const accountIdOf = (identity: string | null | undefined) =>
  identity?.startsWith("human:") ? identity.slice("human:".length) : null;

export interface WorkspaceServicesInput {
  watchTurn: WatchTurn;
  humanIdentityId?: string | null;
  onOpenSettings?: (section?: string) => void;
  cloud?: CloudChatPort | null;
  messages?: CloudMessagePort | null;
  sendGroupControl?: WorkspacePorts["sendGroupControl"];
}

export function useWorkspaceServices({
  watchTurn,
  humanIdentityId,
  onOpenSettings,
  cloud,
  messages,
  sendGroupControl,
}: WorkspaceServicesInput) {
  const openSettingsRef = useRef(onOpenSettings);
  openSettingsRef.current = onOpenSettings;
  const { sources, sideChat: boundSideChat, auth, activity: windowActivity, media } = useWindowState();
  const { tables } = media;
  const store = useMemo(
    () =>
      new WorkspaceStore({
        invoke: invokeDesktopCommand,
        watchTurn,
        inDesktopShell: isDesktopShell(),
        humanIdentityId,
        decodeEnvelope: readCloudEnvelope,
        cloud,
        sendGroupControl,
        prepareCloudAttachments: (attachments) => prepareComposerAttachments(tables, attachments),
        hasProviderAccess: () => providerAccess(auth).access,
        openAuthentication: () => openSettingsRef.current?.("auth"),
        sources,
      }),
    [watchTurn, humanIdentityId, cloud, sendGroupControl, sources, auth, tables],
  );
  const snapshot = useStore(store);
  const stopWaiting = useCallback(
    (conversationId: string, requestId: string) =>
      sources
        .stopAgentRequest(conversationId, requestId)
        .catch((error: unknown) =>
          store.showError(error instanceof Error && error.message ? error.message : "Unable to stop request"),
        ),
    [store, sources],
  );
  const retryMessage = useCallback((row: TranscriptRow) => store.retry(row), [store]);
  const focusComposer = useCallback(
    () => document.querySelector<HTMLTextAreaElement>(".tamsu-composer textarea")?.focus(),
    [],
  );
  const threadFollower = useMemo(() => {
    const snapshot = messages?.agentSubsession;
    const stop = messages?.stopAgentSubsession;
    return snapshot && stop
      ? new AgentThreadFollower({
          accountId: () => accountIdOf(humanIdentityId),
          snapshot,
          stop,
          invoke: invokeDesktopCommand,
        })
      : null;
  }, [messages, humanIdentityId]);
  const sideChat = useMemo(() => {
    const send = messages?.sendAgentSubsessionMessage;
    const threads =
      threadFollower && send ? { follower: threadFollower, accountId: () => accountIdOf(humanIdentityId), send } : null;
    return createSideChat(watchTurn, () => agentLabelOf(store.getSnapshot().chatState), invokeDesktopCommand, threads, {
      conversations: () => store.getSnapshot().conversations,
      viewerId: () => humanIdentityId ?? "",
      providerAccess: () => {
        const access = providerAccess(auth);
        return !access.known || access.access;
      },
      openAuthentication: () => openSettingsRef.current?.("auth"),
      sendCloud: (id, text) => store.sendInto(id, text, [], null),
    });
  }, [watchTurn, store, threadFollower, messages, humanIdentityId, auth]);
  useEffect(() => {
    if (!threadFollower) return;
    const stopReset = cloudSessionStore.changed.subscribe(() => threadFollower.reset());
    return () => {
      stopReset();
      threadFollower.stop();
    };
  }, [threadFollower]);
  useEffect(() => {
    boundSideChat.set(sideChat);
    return () => {
      if (boundSideChat.getSnapshot() === sideChat) boundSideChat.set(null);
    };
  }, [boundSideChat, sideChat]);
  const composerModel = useComposerModel(
    store,
    focusComposer,
    humanIdentityId?.startsWith("human:") ? humanIdentityId.slice("human:".length) : null,
  );
  // A scroll asked of the conversation page from outside it (after a forward), taken once.
  const [reveal, setReveal] = useState<RevealRequest | null>(null);
  const messageActions = useMemo(
    () =>
      new MessageActionsStore({
        invoke: invokeDesktopCommand,
        conversations: () => store.getSnapshot().conversations,
        viewerIdentityId: () => humanIdentityId ?? "",
        viewerAccountId: () => (humanIdentityId?.startsWith("human:") ? humanIdentityId.slice("human:".length) : null),
        openSession: (id) => store.openSession(id),
        applyChatState: (state) => store.applyChatState(state as never),
        onError: (message) => store.showError(message),
        cloud: messages ?? null,
        afterLocalChange: (id) => void store.refreshCanonical(id),
        revealMessage: (conversationId, messageId) => setReveal({ conversationId, messageId }),
        isCloudConversation: (id) => sources.owning(id) !== null,
        sendToCloud: (id, item) =>
          store.sendInto(id, item.text, item.attachments, item.voice, { messageAction: item.messageAction }),
        cloudToken: async () => (await cloudSessionStore.load().catch(() => null))?.token ?? null,
        recordFork: async (source, fork, parent) => {
          const activity = windowActivity.store;
          const account = accountIdOf(humanIdentityId);
          // Recorded under an id the account's other devices hold that message under too.
          if (activity.hasSession)
            await activity.recordFork(source, fork, parent && account ? sharedForkParentId(account, parent) : parent);
        },
        dissolve: (key) => {
          try {
            return dissolveRow(key);
          } catch {
            return null;
          }
        },
      }),
    [store, humanIdentityId, messages],
  );
  const recorder = useMemo(
    () =>
      new VoiceRecorder({
        invoke: invokeDesktopCommand,
        now: () => Date.now(),
        setTimer: (run, ms) => setTimeout(run, ms),
        clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
      }),
    [],
  );
  // In a cloud chat the recording goes up as soon as it is stopped.
  useEffect(
    () =>
      watchVoiceUploads(recorder, {
        cloudChat: () => Boolean(sources.owning(store.getSnapshot().shown?.id ?? "")),
        start: (path) => void startComposerUpload(path, "audio/mp4", tables),
        cancel: (path) => void tables.uploads.cancel(path).catch(() => undefined),
      }),
    [recorder, store, tables],
  );
  const composerVoice = useMemo(
    () => ({
      recorder,
      command: invokeDesktopCommand,
      onSend: async (recorded: RecordedVoice) => {
        const target = store.getSnapshot().shown?.id ?? "";
        // Local agents read a transcript made here first; cloud chats get the recording itself.
        if (sources.owning(target)) await store.sendVoice(untranscribedVoiceOf(recorded));
        else await store.sendVoice(pendingVoiceOf(recorded, randomUuid), (path) => transcribeVoice(path));
      },
    }),
    [recorder, store],
  );
  const { savedMediaChanged } = useWindowState().notices;
  const savedMedia = useMemo(
    () =>
      windowSavedMediaPorts(
        tables,
        accountIdOf(humanIdentityId),
        async (item) => {
          await store.send("", [item.path], [savedMediaAttachment(item)]);
          if (store.getSnapshot().error) throw new Error("Unable to send that media.");
        },
        savedMediaChanged,
      ),
    [store, humanIdentityId, savedMediaChanged, tables],
  );
  const agentThreads = useMemo(() => {
    const page = messages?.agentSubsessions;
    return page ? new AgentThreadList({ accountId: () => accountIdOf(humanIdentityId), page }) : null;
  }, [messages, humanIdentityId]);
  useEffect(() => {
    if (!agentThreads) return;
    const stopReset = cloudSessionStore.changed.subscribe(() => agentThreads.reset());
    return () => {
      stopReset();
      agentThreads.stop();
    };
  }, [agentThreads]);
  const readMarks = useMemo(() => {
    const load = messages?.threadReads;
    const save = messages?.saveThreadRead;
    return load && save ? new ThreadReadMarks({ accountId: () => accountIdOf(humanIdentityId), load, save }) : null;
  }, [messages, humanIdentityId]);
  useEffect(() => () => readMarks?.stop(), [readMarks]);
  const planSender = useMemo(() => {
    const update = messages?.updatePlanCard;
    return update && humanIdentityId
      ? { viewerId: humanIdentityId, send: (change: PlanChange) => update(change) }
      : null;
  }, [messages, humanIdentityId]);
  const { discussionRead } = useWindowState().notices;
  const discussion = useMemo(
    () =>
      new DiscussionController(
        discussionPorts(
          messages,
          () => accountIdOf(humanIdentityId),
          readMarks,
          (groupId, text, action) => store.sendInto(groupId, text, [], null, { messageAction: action }),
          () => discussionRead.notify(),
        ),
      ),
    [messages, humanIdentityId, readMarks, store, discussionRead],
  );
  return {
    store,
    snapshot,
    stopWaiting,
    retryMessage,
    focusComposer,
    threadFollower,
    sideChat,
    composerModel,
    reveal,
    setReveal,
    messageActions,
    recorder,
    composerVoice,
    savedMedia,
    agentThreads,
    readMarks,
    planSender,
    discussion,
  };
}
