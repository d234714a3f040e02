// The signed-in workspace: navigation rail, session rail and the Chats page.
import type { TranscriptRow } from "../transcript/types";
import { byteList, transcribeVoice } from "../bridge/commands";
import { sourceOwning, stopAgentRequest } from "../app/conversationSources";
import { randomUuid } from "../shared/stableId";
import { VoiceRecorder, type RecordedVoice } from "../voice/recorder";
import { untranscribedVoiceOf, voiceMessageOf } from "../voice/composerVoice";
import { watchVoiceUploads } from "../voice/earlyUpload";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { ConversationPage } from "../conversation/ConversationPage";
import type { RevealRequest } from "../conversation/useTranscriptScroll";
import { PlanCardSenderContext } from "../text/PlanCardView";
import type { PlanChange } from "../text/planCard";
import { workspacePage, workspacePieces, type WorkspaceActivity } from "../app/workspacePages";
import type { LocalCommand } from "../composer/slashCommands";
import { agentLabelOf } from "./chatState";
import { NAV_ITEMS, NAV_WIDTH, badgeText, documentTitle } from "./layout";
import { useSessionRail } from "./railResize";
import { peopleStores } from "../people/peopleStores";
import { pendingIncomingCount } from "../people/contactRecords";
import { SessionRail } from "./SessionRail";
import "./workspace.css";
import type { WatchTurn, WorkspacePorts } from "./workspacePorts";
import { WorkspaceStore } from "./workspaceStore";
import { DraftWriter, browserStore, readComposerAttachments, readDrafts, setDraft, writeComposerAttachments, type StoredAttachment } from "./preferences";
import { attachPaths, pickAndAttach } from "../composer/attachments";
import { decodedImageSize, rowAttachmentOf, storeIncomingFiles } from "../composer/droppedFiles";
import { makePreviewDataUrl } from "../media/previewImage";
import { savedMediaAttachment, windowSavedMediaPorts } from "../media/savedMediaWindow";
import { ImageEditorDialog, type ImageEditorDeps } from "../media/ImageEditorDialog";
import { LivePhotoReviewDialog } from "../media/LivePhotoReviewDialog";
import type { LivePhotoSource } from "../attachments/livePhoto";
import { formatLabel } from "../composer/attachmentRules";
import { readCloudEnvelope } from "../transcript/envelopeReader";
import { displayName, forkedAtRow, totalUnread } from "./conversation";
import type { ForkLinks } from "../conversation/forkLinks";
import { providerAccess, useProviderAccess } from "../conversation/providerNotice";
import { useContactOffer } from "../conversation/contactOffer";
import { usePins } from "../conversation/usePins";
import { navigationTarget, onDiscussionRequest, type DiscussionRequest } from "../support/attention";
import { useAttentionMap, withThreadAttention } from "../support/useAttention";
import { forgetAccountMedia } from "../attachments/tileSource";
import { prepareComposerAttachments, startComposerUpload } from "../attachments/composerCloud";
import { windowUploads } from "../attachments/windowUploads";
import type { CloudChatPort } from "./cloudChatStore";
import { activeChatSync, chatSyncReadiness, onChatSyncEvents, onChatSyncReadiness } from "../sync/workspaceSync";
import { ComposerModelBar, SideRouteMenu, useComposerModel } from "../models/ComposerModelBar";
import { SessionModelSettings } from "../models/SessionModelSettings";
import { MessageActionsStore, messageActionOf, type CloudMessagePort } from "../messageActions/actionsStore";
import type { MessageAction } from "../envelopes/records";
import { dissolveRow } from "../messageActions/dissolvePlayer";
import { bindSideChat, createSideChat, SideChatPane } from "../messageActions/SideChat";
import { askAgentPrompt } from "../messageActions/menu";
import { DiscussionController, discussionPorts, discussionTargetOf, discussionTargetOfMessage } from "../messageActions/discussion";
import { ThreadReadMarks } from "../messageActions/threadReads";
import { DiscussionPanel } from "../messageActions/DiscussionPanel";
import { AgentThreadList } from "../details/agentThreads";
import { AgentThreadFollower } from "../details/agentThread";
import type { ScheduledTasksState } from "../cloudAgents/store";
import { SESSION_CHANGED, cloudSessionStore } from "../cloud/sessionStore";
import { sessionActivity } from "../sessionActivity/register";
import { GROUP_JOINED_EVENT } from "../people/GroupInvitationDialog";
import { usePresence, withParticipantPresence } from "../people/participantPresence";
import { useWindowBackdrop } from "./backdrop";
import { isMp4, useVideoMessages } from "../composer/videoFlow";
import { browserCamera } from "../composer/videoMessage";
import { sharedForkParentId } from "../ownAgent/materialiser";

export interface WorkspaceProps {
  watchTurn: WatchTurn;
  humanIdentityId?: string | null;
  onInitialSync?: (state: { status: "syncing" | "ready" | "error"; retry?: () => void }) => void;
  onOpenSettings?: (section?: string) => void;
  cloud?: CloudChatPort | null;
  messages?: CloudMessagePort | null;
  sendGroupControl?: WorkspacePorts["sendGroupControl"];
  // The account's scheduled tasks, shown on a chat's Tasks page.
  scheduledTasks?: ScheduledTasksState | null;
}

const INITIAL_SYNC_MS = 15_000;

/** The account's incoming contact requests still waiting for an answer, kept current by its contacts store. */
function usePendingRequests(accountId: string | null): number {
  const contacts = accountId ? peopleStores(accountId).contacts : null;
  return useSyncExternalStore(
    useCallback((listener: () => void) => contacts?.subscribe(listener) ?? (() => {}), [contacts]),
    () => (contacts ? pendingIncomingCount(contacts.snapshot().requests) : 0),
  );
}

const accountIdOf = (identity: string | null | undefined) => (identity?.startsWith("human:") ? identity.slice("human:".length) : null);

/** Window events for the group pieces: open a group's management panel; create a session (a channel for groups) in a space. */
export const GROUP_MANAGEMENT_EVENT = "tamsu-open-group-management";
export const CREATE_IN_SPACE_EVENT = "tamsu-create-space-session";

const editorDeps: ImageEditorDeps = {
  read: async (path) => new Uint8Array(await invokeDesktopCommand<number[]>("desktop_chat_read_attachment", { path })),
  store: (name, bytes) => invokeDesktopCommand<{ path: string; name?: string }>("desktop_chat_store_attachment", { name, data: byteList(bytes) }),
};

export function Workspace({ watchTurn, humanIdentityId, onInitialSync, onOpenSettings, cloud, messages, sendGroupControl, scheduledTasks }: WorkspaceProps) {
  const openSettingsRef = useRef(onOpenSettings);
  openSettingsRef.current = onOpenSettings;
  const store = useMemo(
    () => new WorkspaceStore({ invoke: invokeDesktopCommand, watchTurn, inDesktopShell: isDesktopShell(), humanIdentityId, decodeEnvelope: readCloudEnvelope, cloud, sendGroupControl, prepareCloudAttachments: prepareComposerAttachments, hasProviderAccess: () => providerAccess().access, openAuthentication: () => openSettingsRef.current?.("auth") }),
    [watchTurn, humanIdentityId, cloud, sendGroupControl],
  );
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const stopWaiting = useCallback((conversationId: string, requestId: string) => stopAgentRequest(conversationId, requestId).catch((error: unknown) => store.showError(error instanceof Error && error.message ? error.message : "Unable to stop request")), [store]);
  const retryMessage = useCallback((row: TranscriptRow) => store.retry(row), [store]);
  const focusComposer = useCallback(() => document.querySelector<HTMLTextAreaElement>(".tamsu-composer textarea")?.focus(), []);
  const threadFollower = useMemo(() => {
    const snapshot = messages?.agentSubsession;
    const stop = messages?.stopAgentSubsession;
    return snapshot && stop ? new AgentThreadFollower({ accountId: () => accountIdOf(humanIdentityId), snapshot, stop, invoke: invokeDesktopCommand }) : null;
  }, [messages, humanIdentityId]);
  const sideChat = useMemo(() => {
    const send = messages?.sendAgentSubsessionMessage;
    const threads = threadFollower && send ? { follower: threadFollower, accountId: () => accountIdOf(humanIdentityId), send } : null;
    return createSideChat(watchTurn, () => agentLabelOf(store.getSnapshot().chatState), invokeDesktopCommand, threads, {
      conversations: () => store.getSnapshot().conversations,
      viewerId: () => humanIdentityId ?? "",
      providerAccess: () => {
        const access = providerAccess();
        return !access.known || access.access;
      },
      openAuthentication: () => openSettingsRef.current?.("auth"),
      sendCloud: (id, text) => store.sendInto(id, text, [], null),
    });
  }, [watchTurn, store, threadFollower, messages, humanIdentityId]);
  useEffect(() => {
    if (!threadFollower) return;
    const reset = () => threadFollower.reset();
    window.addEventListener(SESSION_CHANGED, reset);
    return () => {
      window.removeEventListener(SESSION_CHANGED, reset);
      threadFollower.stop();
    };
  }, [threadFollower]);
  bindSideChat(sideChat);
  const composerModel = useComposerModel(store, focusComposer, humanIdentityId?.startsWith("human:") ? humanIdentityId.slice("human:".length) : null);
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
        isCloudConversation: (id) => sourceOwning(id) !== null,
        sendToCloud: (id, item) => store.sendInto(id, item.text, item.attachments, item.voice, { messageAction: item.messageAction }),
        cloudToken: async () => (await cloudSessionStore.load().catch(() => null))?.token ?? null,
        recordFork: async (source, fork, parent) => {
          const activity = sessionActivity();
          const account = accountIdOf(humanIdentityId);
          // Recorded under an id the account's other devices hold that message under too.
          if (activity.hasSession) await activity.recordFork(source, fork, parent && account ? sharedForkParentId(account, parent) : parent);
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
  const recorder = useMemo(() => new VoiceRecorder({ invoke: invokeDesktopCommand, now: () => Date.now(), setTimer: (run, ms) => setTimeout(run, ms), clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>) }), []);
  // In a cloud chat the recording goes up as soon as it is stopped.
  useEffect(
    () =>
      watchVoiceUploads(recorder, {
        cloudChat: () => Boolean(sourceOwning(store.getSnapshot().shown?.id ?? "")),
        start: (path) => void startComposerUpload(path, "audio/mp4"),
        cancel: (path) => void windowUploads.cancel(path).catch(() => undefined),
      }),
    [recorder, store],
  );
  const composerVoice = useMemo(
    () => ({
      recorder,
      command: invokeDesktopCommand,
      onSend: async (recorded: RecordedVoice) => {
        const target = store.getSnapshot().shown?.id ?? "";
        // Local agents read a transcript made here first; cloud chats get the recording itself.
        await store.sendVoice(sourceOwning(target) ? untranscribedVoiceOf(recorded) : await voiceMessageOf(recorded, { transcribe: (path) => transcribeVoice(path), uuid: randomUuid }));
      },
    }),
    [recorder, store],
  );
  const savedMedia = useMemo(
    () =>
      windowSavedMediaPorts(accountIdOf(humanIdentityId), async (item) => {
        await store.send("", [item.path], [savedMediaAttachment(item)]);
        if (store.getSnapshot().error) throw new Error("Unable to send that media.");
      }),
    [store, humanIdentityId],
  );
  const agentThreads = useMemo(() => {
    const page = messages?.agentSubsessions;
    return page ? new AgentThreadList({ accountId: () => accountIdOf(humanIdentityId), page }) : null;
  }, [messages, humanIdentityId]);
  useEffect(() => {
    if (!agentThreads) return;
    const reset = () => agentThreads.reset();
    window.addEventListener(SESSION_CHANGED, reset);
    return () => {
      window.removeEventListener(SESSION_CHANGED, reset);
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
    return update && humanIdentityId ? { viewerId: humanIdentityId, send: (change: PlanChange) => update(change) } : null;
  }, [messages, humanIdentityId]);
  const discussion = useMemo(() => new DiscussionController(discussionPorts(messages, () => accountIdOf(humanIdentityId), readMarks, (groupId, text, action) => store.sendInto(groupId, text, [], null, { messageAction: action }))), [messages, humanIdentityId, readMarks, store]);
  // A navigation request that names a message opens its discussion once the conversation shows (once per nonce).
  const [discussionRequest, setDiscussionRequest] = useState<DiscussionRequest | null>(null);
  const handledNonce = useRef(0);
  const [drafts, setDrafts] = useState(() => readDrafts(browserStore(), Date.now()));
  const writer = useMemo(() => new DraftWriter(browserStore()), []);
  const [railOpen, setRailOpen] = useState(true);
  const sessionRail = useSessionRail(railOpen);
  useWindowBackdrop(NAV_WIDTH + (railOpen ? sessionRail.width : 0));
  const [, setQueueTick] = useState(0);
  const [attachments, setAttachmentsState] = useState<StoredAttachment[]>(() => readComposerAttachments(browserStore()));
  const setAttachments = (next: StoredAttachment[]) => {
    setAttachmentsState(next);
    writeComposerAttachments(browserStore(), next);
  };
  const [editing, setEditing] = useState<StoredAttachment | null>(null);
  const [reviewing, setReviewing] = useState<StoredAttachment | null>(null);
  const replaceAttachment = (next: StoredAttachment) =>
    setAttachmentsState((current) => {
      const list = current.map((item) => (item.id === next.id ? next : item));
      writeComposerAttachments(browserStore(), list);
      return list;
    });
  const video = useVideoMessages(
    {
      camera: () => browserCamera(invokeDesktopCommand),
      read: editorDeps.read,
      discard: (path) => invokeDesktopCommand("desktop_chat_discard_attachment", { path }),
      send: (path, row) => void store.send("", [path], [row]),
      // In a cloud chat the video goes up while it is reviewed.
      reviewOpened: (path) => {
        if (sourceOwning(store.getSnapshot().shown?.id ?? "")) void startComposerUpload(path, "video/mp4");
      },
      reviewAbandoned: (path) => void windowUploads.cancel(path).catch(() => undefined),
      onError: (text) => store.showError(text),
    },
    isDesktopShell(),
  );
  const addAttachments = (incoming: StoredAttachment[]) => {
    // MP4 files are reviewed one at a time instead of joining the list.
    video.review(incoming.filter(isMp4));
    const added = incoming.filter((item) => !isMp4(item));
    if (!added.length) return;
    setAttachmentsState((current) => {
      const next = [...current, ...added.filter((item) => !current.some((known) => known.id === item.id))];
      writeComposerAttachments(browserStore(), next);
      return next;
    });
  };
  const reportSync = useRef(onInitialSync);
  reportSync.current = onInitialSync;

  useEffect(() => store.queue.subscribe(() => setQueueTick((tick) => tick + 1)), [store]);
  // A navigation request (contacts' "Message", the next unread discussion) opens its conversation on Chats.
  useEffect(
    () =>
      onDiscussionRequest((request) => {
        store.setNav("chats");
        setDiscussionRequest(request);
        void store.select(navigationTarget(request, store.getSnapshot().conversations));
      }),
    [store],
  );
  // The chat sync's pages reach the rail as they are applied; the icon follows its readiness and the network.
  const accountOf = humanIdentityId?.startsWith("human:") ? humanIdentityId.slice("human:".length) : "";
  useEffect(() => {
    const available = () => store.setSyncAvailable(navigator.onLine !== false && chatSyncReadiness() !== "error");
    available();
    const stopEvents = onChatSyncEvents(({ accountId, events }) => {
      if (!accountOf || accountId === accountOf) store.applySyncEvents(events);
    });
    const stopReadiness = onChatSyncReadiness(available);
    const refresh = () => void store.refreshCatalog();
    const heads = (event: Event) => {
      const detail = (event as CustomEvent<{ accountId?: string }>).detail;
      if (accountOf && (!detail?.accountId || detail.accountId === accountOf)) void store.refreshUnreadHeads(accountOf);
    };
    const joined = (event: Event) => {
      const group = ((event as CustomEvent).detail ?? {}) as Record<string, unknown>;
      const spaceId = [group.groupSpaceId, group.groupId, group.id].find((value): value is string => typeof value === "string" && value.length > 0);
      if (!spaceId) return store.showError("The group joined, but Tamsu could not open it yet.");
      void store.openJoinedGroup(spaceId, async () => activeChatSync()?.controller.request("diff"));
    };
    window.addEventListener(GROUP_JOINED_EVENT, joined);
    window.addEventListener("online", available);
    window.addEventListener("offline", available);
    window.addEventListener("tamsu.canonical-state-refresh", refresh);
    window.addEventListener("tamsu.chat-sync.local-state-changed", heads);
    return () => {
      stopEvents();
      stopReadiness();
      window.removeEventListener(GROUP_JOINED_EVENT, joined);
      window.removeEventListener("online", available);
      window.removeEventListener("offline", available);
      window.removeEventListener("tamsu.canonical-state-refresh", refresh);
      window.removeEventListener("tamsu.chat-sync.local-state-changed", heads);
    };
  }, [store, accountOf]);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const start = () => {
      reportSync.current?.({ status: "syncing" });
      timer = setTimeout(() => reportSync.current?.({ status: "error", retry: () => void begin() }), INITIAL_SYNC_MS);
    };
    const begin = async () => {
      if (timer) clearTimeout(timer);
      start();
      await store.load();
      if (timer) clearTimeout(timer);
      if (!store.getSnapshot().loadFailed) reportSync.current?.({ status: "ready" });
    };
    void begin();
    return () => {
      if (timer) clearTimeout(timer);
      store.dispose();
      writer.flush();
    };
  }, [store, writer]);

  // Read gating: a chat is read only while Chats shows it, the window is visible and focused, and its end is in view.
  const atLatest = useRef(true);
  const shownId = snapshot.shown?.id ?? "";
  useEffect(() => {
    atLatest.current = true;
  }, [shownId]);
  const readIfSeen = useRef(() => {});
  readIfSeen.current = () => {
    if (!shownId || !atLatest.current || document.hidden || !document.hasFocus()) return;
    void store.readShown(shownId);
  };
  useEffect(() => {
    const check = () => readIfSeen.current();
    check();
    window.addEventListener("focus", check);
    document.addEventListener("visibilitychange", check);
    return () => {
      window.removeEventListener("focus", check);
      document.removeEventListener("visibilitychange", check);
    };
  }, [store, shownId, snapshot.nav, snapshot.conversations]);

  const attention = useAttentionMap(accountIdOf(humanIdentityId));
  // Media loaded, uploads and sizes of one account are not shown to the next.
  useEffect(() => () => forgetAccountMedia(), [humanIdentityId]);
  const conversations = useMemo(() => withThreadAttention(snapshot.conversations, attention), [snapshot.conversations, attention]);
  const total = totalUnread(conversations);
  useEffect(() => {
    document.title = documentTitle(total);
    if (isDesktopShell()) void invokeDesktopCommand("desktop_set_menu_bar_unread_count", { count: total }).catch(() => undefined);
  }, [total]);

  const shown = snapshot.shown;
  // The side chat belongs to the conversation it was opened beside.
  useEffect(() => sideChat.closeUnless(shownId || null), [sideChat, shownId]);
  const provider = useProviderAccess();
  const contactRequest = useContactOffer(accountIdOf(humanIdentityId), shown?.id ?? null);
  const pinChanges = useCallback((listener: (sessionId: string) => void) => store.onPinsChanged(listener), [store]);
  const pins = usePins(shown, accountIdOf(humanIdentityId), pinChanges);
  const forks = useMemo<ForkLinks | null>(() => {
    if (!shown) return null;
    const from = shown.forkedFromSessionId;
    const source = from ? conversations.find((c) => c.id === from || c.canonicalSessionId === from) : undefined;
    return {
      source: from ? { id: source?.id ?? from, title: source ? displayName(source) : "" } : null,
      forksOf: (row) => {
        return conversations
          .filter((c) => c.forkedFromSessionId === shown.id && forkedAtRow(c, row))
          .map((c) => ({ id: c.id, title: displayName(c), updatedAtLabel: c.updatedAtLabel }));
      },
      open: (id) => void store.select(id),
    };
  }, [shown, conversations, store]);
  // The discussion belongs to the conversation it was opened in.
  useEffect(() => () => discussion.close(), [discussion, shown?.id]);
  // Changing conversation resets the voice recorder (a recording left in it is dropped, its early upload cancelled).
  useEffect(() => () => void recorder.discard(), [recorder, shown?.id]);
  const shownCloudConversation = shown?.messages.find((row) => row.cloudConversationId)?.cloudConversationId ?? null;
  useEffect(() => {
    readMarks?.show(snapshot.nav === "chats" ? shownCloudConversation : null);
  }, [readMarks, shownCloudConversation, snapshot.nav]);
  useEffect(() => {
    const request = discussionRequest;
    if (!request?.messageId || !shown || request.nonce === handledNonce.current) return;
    if (shown.id !== request.sessionId && shown.canonicalSessionId !== request.sessionId) return;
    const target = discussionTargetOfMessage(shown, request.messageId);
    if (!target) return;
    handledNonce.current = request.nonce;
    void discussion.open(target);
  }, [discussionRequest, shown, discussion]);
  // The shown conversation with its discussion counts, for the thread shortcut.
  // And its people's presence: a person chat's subtitle reads the peer's.
  const { presenceOf, now: presenceNow } = usePresence(accountIdOf(humanIdentityId));
  const shownWithAttention = useMemo(
    () => (shown ? withParticipantPresence(withThreadAttention([shown], attention)[0], presenceOf, [snapshot.viewerIdentityId, humanIdentityId ?? null], presenceNow) : null),
    [shown, attention, presenceOf, presenceNow, snapshot.viewerIdentityId, humanIdentityId],
  );
  const sessionKey = shown?.id ?? "draft:local-chat";
  const previousKey = useRef(sessionKey);
  useEffect(() => {
    // Attachments belong to the conversation they were added in.
    if (previousKey.current !== sessionKey && previousKey.current !== "draft:local-chat") setAttachments([]);
    previousKey.current = sessionKey;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionKey]);
  const draft = drafts.chat[sessionKey]?.text ?? "";
  // Quotes are per window and per conversation: the next message there answers the quoted one.
  const [quotes, setQuotes] = useState<Record<string, MessageAction>>({});
  const setQuote = (key: string, action: MessageAction | null) =>
    setQuotes((current) => {
      const { [key]: _dropped, ...rest } = current;
      return action ? { ...rest, [key]: action } : rest;
    });
  const changeDraft = (text: string, key = sessionKey) => {
    const next = setDraft(drafts, "chat", key, text, Date.now());
    setDrafts(next);
    writer.schedule(next);
  };
  const agentName = agentLabelOf(snapshot.chatState);

  const runLocal = async (command: LocalCommand) => {
    switch (command.kind) {
      case "new-session":
        await store.createChat();
        return;
      case "open-settings":
        onOpenSettings?.(command.section);
        return;
      case "rename":
        if (command.title && shown) await store.renameSession(shown.id, command.title);
        return;
      case "model":
        if (!(await store.chooseModel(command.query))) onOpenSettings?.("model");
        return;
      case "skill":
        await store.runSkill(command.text);
        return;
      case "copy-latest": {
        const latest = [...(shown?.messages ?? [])].reverse().find((row) => row.role === "owned-agent" && row.turn?.assistantText);
        if (latest?.turn) await navigator.clipboard?.writeText(latest.turn.assistantText).catch(() => undefined);
        return;
      }
      case "reload":
        await store.load();
        return;
      default:
        return;
    }
  };

  const accountId = humanIdentityId?.startsWith("human:") ? humanIdentityId.slice("human:".length) : null;
  const pendingRequests = usePendingRequests(accountId);
  const Page = snapshot.nav === "chats" ? null : workspacePage(snapshot.nav);
  const activity = useMemo<WorkspaceActivity>(
    () => ({
      conversations,
      totalUnread: total,
      nav: snapshot.nav,
      activeConversationId: shown?.id ?? null,
      activeCanonicalSessionId: shown?.canonicalSessionId ?? shown?.id ?? null,
      liveTurns: snapshot.liveTurns,
      ready: snapshot.loaded,
      openSession: (sessionId) => {
        store.setNav("chats");
        void store.select(sessionId);
      },
    }),
    [conversations, total, snapshot.nav, shown?.id, shown?.canonicalSessionId, snapshot.liveTurns, snapshot.loaded, store],
  );
  const pieces = (slot: "rail-bottom" | "background") =>
    workspacePieces(slot).map(({ key, component: Piece }) => <Piece key={key} accountId={accountId} onOpenSettings={onOpenSettings} workspace={activity} store={store} />);
  return (
    <div className="tamsu-workspace" style={{ display: "grid", gridTemplateColumns: `${NAV_WIDTH}px ${railOpen ? `${sessionRail.width}px 0px` : ""} 1fr` }}>
      <nav className="tamsu-nav-rail" aria-label="Navigation">
        {NAV_ITEMS.map((item) => (
          <button
            key={item.id}
            type="button"
            aria-current={snapshot.nav === item.id ? "page" : undefined}
            aria-label={
              item.id === "chats" && total > 0
                ? `Chats, ${total} unread ${total === 1 ? "message" : "messages"}`
                : item.id === "contacts" && pendingRequests > 0
                  ? `Contacts, ${pendingRequests} pending contact ${pendingRequests === 1 ? "request" : "requests"}`
                  : item.label
            }
            onClick={() => store.setNav(item.id)}
          >
            {item.label}
            {item.id === "chats" && total > 0 && <span className="tamsu-badge">{badgeText(total)}</span>}
            {item.id === "contacts" && pendingRequests > 0 && <span className="tamsu-badge">{badgeText(pendingRequests)}</span>}
          </button>
        ))}
        {pieces("rail-bottom")}
      </nav>
      {railOpen && (
        <SessionRail
          conversations={conversations}
          activeId={snapshot.activeConvId}
          channel={snapshot.channel}
          search={snapshot.chatSearch}
          error={snapshot.error}
          syncAvailable={snapshot.syncAvailable}
          viewerId={snapshot.viewerIdentityId}
          pinnedGroups={snapshot.pinnedGroups}
          onGroupAction={(key, ids, action) => void store.groupAction(key, ids, action)}
          onGroupManagement={(key) => window.dispatchEvent(new CustomEvent(GROUP_MANAGEMENT_EVENT, { detail: { groupSpaceId: key.replace(/^group:/, "") } }))}
          onCreateInSpace={(space) => {
            if (space.kind === "self") {
              changeDraft("", "draft:local-chat");
              void store.createChat();
            } else {
              window.dispatchEvent(
                new CustomEvent(CREATE_IN_SPACE_EVENT, { detail: { spaceKey: space.key, kind: space.kind, title: space.title, sessionIds: space.sessions.map((session) => session.id) } }),
              );
            }
          }}
          onChannel={(channel) => store.setChannel(channel)}
          onSearch={(text) => store.setSearch(text)}
          onSelect={(id) => void store.select(id)}
          onCreate={() => {
            changeDraft("", "draft:local-chat");
            void store.createChat();
          }}
          onRename={(id, title) => void store.renameSession(id, title)}
          onArchive={(id) => void store.archiveSession(id)}
          onRestore={(id) => void store.restoreSession(id)}
          onPin={(id, on) => void store.setSessionFlag(id, "pinned", on)}
          onMute={(id, on) => void store.setSessionFlag(id, "muted", on)}
          onMarkUnread={(id, on) => void store.setSessionFlag(id, "unread", on)}
          showArchived={snapshot.showArchived}
          onToggleArchived={() => store.toggleArchived()}
          onDelete={(id) => {
            changeDraft("", id);
            return store.deleteSession(id);
          }}
        />
      )}
      {railOpen && <div {...sessionRail.handle} />}
      <main className="tamsu-main">
        {Page ? (
          <Page accountId={accountId} onOpenSettings={onOpenSettings} workspace={activity} store={store} />
        ) : snapshot.nav !== "chats" ? (
          <div className="tamsu-empty">{NAV_ITEMS.find((item) => item.id === snapshot.nav)?.label}</div>
        ) : shown ? (
          <PlanCardSenderContext.Provider value={planSender}>
          <ConversationPage
            voice={sourceOwning(shown.id) && !sourceOwning(shown.id)!.sendVoice ? null : composerVoice}
            savedMedia={savedMedia}
            conversation={shownWithAttention ?? shown}
            reveal={reveal}
            onRevealed={() => setReveal(null)}
            pending={snapshot.pending.get(shown.id) ?? []}
            liveTurn={snapshot.liveTurns.get(shown.id) ?? null}
            queued={store.queue.list(shown.id)}
            starting={snapshot.starting}
            agentName={agentName}
            viewerId={snapshot.viewerIdentityId}
            slashCommands={snapshot.chatState?.slashCommands ?? []}
            contextStatus={snapshot.chatState?.activeSession?.id === shown.id ? snapshot.chatState.activeSession?.contextWindowStatus : null}
            cacheText={snapshot.chatState?.activeSession?.cacheMonitorText}
            inDesktopShell={isDesktopShell()}
            draft={draft}
            onDraft={(text) => changeDraft(text)}
            attachments={attachments}
            onAttach={() =>
              void pickAndAttach(invokeDesktopCommand)
                .then(addAttachments)
                .catch(() => store.showError("Unable to attach file"))
            }
            onPaths={(paths) => void attachPaths(invokeDesktopCommand, paths).then(addAttachments).catch(() => store.showError("Unable to attach file"))}
            onEditAttachment={(id) => setEditing(attachments.find((item) => item.id === id) ?? null)}
            onReviewLivePhoto={(id) => setReviewing(attachments.find((item) => item.id === id) ?? null)}
            onFiles={(files, pasted) =>
              void storeIncomingFiles(files, { invoke: invokeDesktopCommand, now: () => new Date(), makePreview: makePreviewDataUrl, imageSize: decodedImageSize }).then((added) => {
                addAttachments(added);
                // A pasted image opens for editing at once.
                const image = pasted ? added.find((item) => item.kind === "image") : undefined;
                if (image) setEditing(image);
              }, (error) => {
                addAttachments((error as { stored?: StoredAttachment[] }).stored ?? []);
                store.showError(error instanceof Error && error.message ? error.message : "Unable to attach file");
              })
            }
            onRemoveAttachment={(id) => setAttachments(attachments.filter((item) => item.id !== id))}
            onSend={(text) => {
              const key = sessionKey;
              const ask = askAgentPrompt(text);
              if (ask !== null && isDesktopShell()) {
                changeDraft("", key);
                void sideChat.open(shown, ask);
                return;
              }
              const paths = attachments.map((item) => item.path);
              const quote = quotes[key] ?? null;
              void store.send(text, paths, attachments.map(rowAttachmentOf), null, { messageAction: quote }).then((command) => {
                if (!store.getSnapshot().error) {
                  changeDraft("", key);
                  if (paths.length) setAttachments([]);
                  if (quote && !command && (text.trim() || paths.length)) setQuote(key, null);
                }
                if (command) {
                  changeDraft("", key);
                  if (command.kind === "reply") store.addNote(store.getSnapshot().shown?.id ?? key, command.text, agentName);
                  void runLocal(command);
                }
              });
            }}
            onStop={() => {
              // A request that waits for another party's agent is stopped before the own turn.
              const waiting = [...shown.messages].reverse().find((row) => row.turn && !row.turn.completed && row.turn.pendingCollaborationAgentRequest?.requestId)?.turn?.pendingCollaborationAgentRequest;
              if (waiting) void stopWaiting(waiting.conversationId, waiting.requestId);
              void store.stop(shown.id);
            }}
            onStopAgentRequest={stopWaiting}
            onRetry={sourceOwning(shown.id)?.retry ? retryMessage : undefined}
            onRename={(title) => void store.renameSession(shown.id, title)}
            onCancelQueued={(id) => store.cancelQueued(shown.id, id)}
            onEditQueued={(id) => {
              const text = store.editQueued(shown.id, id);
              if (text !== null) changeDraft(text);
            }}
            onOpenAuthentication={() => onOpenSettings?.("auth")}
            onAtLatest={(value) => {
              atLatest.current = value;
              if (value) readIfSeen.current();
            }}
            onToggleRail={() => setRailOpen(!railOpen)}
            railOpen={railOpen}
            messageActions={messageActions}
            forks={forks}
            hasOlder={store.hasOlderMessages(shown.canonicalSessionId ?? shown.id)}
            onLoadOlder={() => store.loadOlderMessages(shown.canonicalSessionId ?? shown.id)}
            detailBaseRoot={snapshot.chatState?.activeSession?.id === shown.id ? (snapshot.chatState.activeSession.cwd ?? snapshot.chatState.cwd ?? null) : null}
            sessionFacts={store.sessionFacts(shown)}
            agentThreads={agentThreads}
            noProvider={isDesktopShell() && provider.known && !provider.access ? { signInOffered: provider.signInOffered } : null}
            scheduledTasks={scheduledTasks}
            contactRequest={contactRequest}
            loading={snapshot.transcriptLoading}
            pins={pins}
            sessionModelSettings={
              isDesktopShell() && shown.type === "owned-agent" && shown.desktopRuntimeBacked !== false && !shown.id.startsWith("draft:") ? (
                <SessionModelSettings
                  sessionId={shown.id}
                  controller={composerModel.controller}
                  modelOptions={composerModel.modelOptions}
                  providerOptions={composerModel.providerOptions}
                  views={composerModel.views}
                  invoke={invokeDesktopCommand}
                  isNativeShell
                />
              ) : null
            }
            quote={quotes[sessionKey] ?? null}
            onQuote={(row) => {
              setQuote(sessionKey, messageActionOf("quote", row, shown.canonicalSessionId ?? shown.id));
              focusComposer();
            }}
            onRemoveQuote={() => setQuote(sessionKey, null)}
            onOpenThread={threadFollower ? (thread) => sideChat.openThread(shown, thread) : undefined}
            onOpenDiscussion={(row) => {
              const target = discussionTargetOf(row, shown);
              if (target) void discussion.open(target);
            }}
            threadReads={readMarks}
            composerTools={
              <>
                {isDesktopShell() && (shown.type === "owned-agent" || composerModel.routingEnabled) ? <ComposerModelBar model={composerModel} /> : null}
                {video.button}
              </>
            }
          />
          </PlanCardSenderContext.Provider>
        ) : null}
        {snapshot.nav === "chats" && !Page && shown ? (
          <DiscussionPanel
            controller={discussion}
            viewerAccountId={accountIdOf(humanIdentityId)}
            nameOf={() => shown.participants.find((p) => p !== "Me") ?? shown.name}
            onClose={() => {
              discussion.close();
              focusComposer();
            }}
          />
        ) : null}
        {snapshot.nav === "chats" && !Page ? (
          <SideChatPane store={sideChat} conversations={snapshot.conversations} routing={isDesktopShell() ? (conversation) => <SideRouteMenu model={composerModel} conversation={conversation} busy={() => sideChat.busy()} /> : undefined} />
        ) : null}
      </main>
      {pieces("background")}
      {video.overlay}
      {reviewing && <LivePhotoReviewDialog photo={{ name: reviewing.name, previewUrl: reviewing.previewUrl, livePhotoFiles: reviewing.livePhotoFiles as LivePhotoSource["livePhotoFiles"] }} onClose={() => setReviewing(null)} />}
      {editing && (
        <ImageEditorDialog
          image={editing}
          deps={editorDeps}
          onClose={() => setEditing(null)}
          onSave={(edited) => {
            const base = editing;
            void makePreviewDataUrl(edited.bytes, edited.mimeType)
              .catch(() => null)
              .then((preview) =>
                replaceAttachment({ ...base, path: edited.path, name: edited.name, mimeType: edited.mimeType, sizeBytes: edited.sizeBytes, widthPixels: edited.widthPixels, heightPixels: edited.heightPixels, formatLabel: formatLabel(edited.name, edited.mimeType), ...(preview ? { previewUrl: preview } : { previewUrl: undefined }) }),
              );
          }}
        />
      )}
    </div>
  );
}
