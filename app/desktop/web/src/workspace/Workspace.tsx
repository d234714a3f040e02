// The signed-in workspace: navigation rail, session rail and the Chats page. What it shows and does comes from the
// hooks beside it: the window's objects (useWorkspaceServices), the composer (useWorkspaceComposer), keeping the
// store current (useWorkspaceSync) and what is shown (useShownConversation).
import { useMemo, useRef, useState } from "react";
import { useWindowState } from "../window/windowState";
import type { RowEdit, TranscriptRow } from "../transcript/types";
import type { AgentThread } from "../details/agentThreads";
import { useSameData } from "../shared/latestCallbacks";
import type { SlashCommand } from "../chats/chatState";
import { preloadWorkspacePage, workspacePage, workspacePieces, type WorkspaceView } from "../window/workspacePages";
import type { ScheduledTasksState } from "../cloudAgents/store";
import { ConversationPage, type ConversationPageProps } from "../conversation/ConversationPage";
import { isDesktopShell, invokeDesktopCommand } from "../bridge/desktop";
import type { LivePhotoSource } from "../attachments/livePhoto";
// The picture editor's and live photo review's rules come in their place; their scripts when first opened.
import "../media/media.css";
import type { CloudMessagePort } from "../messageActions/actionsStore";
import { DiscussionPanel } from "../messageActions/DiscussionPanel";
import { discussionTargetOf, type DiscussionController } from "../messageActions/discussion";
import type { Mention } from "../envelopes/mentions";
import type { RouteMenuChoice } from "../models/ModelSelector";
import type { ChatConversation } from "../chats/conversation";
import type { WorkspaceStore } from "./workspaceStore";
import { SideChatPane } from "../conversation/SideChat";
import { ComposerModelBar, SideRouteMenu } from "./ComposerModelBar";
import { SessionModelSettings } from "../models/SessionModelSettings";
import { PlanCardSenderContext } from "../text/PlanCardView";
import { useWindowBackdrop } from "./backdrop";
import type { CloudChatPort } from "./cloudChatStore";
import { NAV_ITEMS, NAV_WIDTH, badgeText } from "../window/layout";
import { useSessionRail } from "../window/railResize";
import { SessionRail } from "./SessionRail";
import { usePendingRequests, useShownConversation } from "./useShownConversation";
import { editorDeps, useWorkspaceComposer } from "./useWorkspaceComposer";
import { accountIdOf, useWorkspaceServices } from "./useWorkspaceServices";
import { useWorkspaceSync } from "./useWorkspaceSync";
import "./workspace.css";
import type { WorkspacePorts } from "./workspacePorts";
import type { WatchTurn } from "../turns/watchers";
import { viewOnDemand } from "../shared/onDemand";

const ImageEditorDialog = viewOnDemand(async () => (await import("../media/ImageEditorDialog")).ImageEditorDialog);
const LivePhotoReviewDialog = viewOnDemand(
  async () => (await import("../attachments/LivePhotoReviewDialog")).LivePhotoReviewDialog,
);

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

// The same empty list on every draw: a new one made the transcript derive all its rows again on each key press
// in the composer, a long chat's worth of garbage each time.
const NO_PENDING: TranscriptRow[] = [];
const NO_COMMANDS: SlashCommand[] = [];

// What the conversation page's callbacks act on: the workspace's latest draw.
interface PageInputs {
  shown: ChatConversation | null;
  store: WorkspaceStore;
  services: ReturnType<typeof useWorkspaceServices>;
  composer: ReturnType<typeof useWorkspaceComposer>;
  discussion: DiscussionController;
  onOpenSettings?: (section?: string) => void;
  onAtLatest: (atLatest: boolean) => void;
  setRailOpen: (change: (open: boolean) => boolean) => void;
}

function pageCallbacks(latest: { readonly current: PageInputs }) {
  const composer = () => latest.current.composer;
  const withShown = <T,>(run: (shown: ChatConversation, inputs: PageInputs) => T, otherwise: T) => {
    const inputs = latest.current;
    return inputs.shown ? run(inputs.shown, inputs) : otherwise;
  };
  const page = {
    onRevealed: () => latest.current.services.setReveal(null),
    onAttach: () => composer().attach(),
    onPaths: (paths: string[]) => composer().attachFromPaths(paths),
    onEditAttachment: (id: string) => composer().editAttachment(id),
    onReviewLivePhoto: (id: string) => composer().reviewLivePhoto(id),
    onFiles: (files: File[], pasted: boolean) => composer().attachFiles(files, pasted),
    onRemoveAttachment: (id: string) => composer().removeAttachment(id),
    onSend: (text: string, mentions: Mention[]) => composer().send(text, mentions),
    onStop: () => composer().stop(),
    onUndoEdit: (edit: RowEdit) => latest.current.store.undoEdit(edit),
    onRename: (title: string) => withShown((shown, { store }) => void store.renameSession(shown.id, title), undefined),
    onCancelQueued: (id: string) => withShown((shown, { store }) => void store.cancelQueued(shown.id, id), undefined),
    onEditQueued: (id: string) => composer().editQueued(id),
    onOpenAuthentication: () => latest.current.onOpenSettings?.("auth"),
    onAtLatest: (atLatest: boolean) => latest.current.onAtLatest(atLatest),
    onToggleRail: () => latest.current.setRailOpen((open) => !open),
    onLoadOlder: () => withShown((shown, { store }) => store.loadOlderRows(shown), Promise.resolve(false)),
    onQuote: (row: TranscriptRow) => composer().quoteRow(row),
    onRemoveQuote: () => composer().removeQuote(),
    onOpenThread: (thread: AgentThread) =>
      withShown((shown, { services }) => services.sideChat.openThread(shown, thread), undefined),
    onOpenDiscussion: (row: TranscriptRow) =>
      withShown((shown, { discussion }) => {
        const target = discussionTargetOf(row, shown);
        if (target) void discussion.open(target);
      }, undefined),
  } satisfies Partial<ConversationPageProps>;
  return {
    page,
    saveRouteMenu: (choice: RouteMenuChoice) => latest.current.services.composerModel.saveRouteMenu(choice),
  };
}

export function Workspace({
  watchTurn,
  humanIdentityId,
  onInitialSync,
  onOpenSettings,
  cloud,
  messages,
  sendGroupControl,
  scheduledTasks,
}: WorkspaceProps) {
  const { sources, notices } = useWindowState();
  const services = useWorkspaceServices({
    watchTurn,
    humanIdentityId,
    onOpenSettings,
    cloud,
    messages,
    sendGroupControl,
  });
  const { store, snapshot, sideChat, composerModel, discussion, focusComposer, threadFollower } = services;
  const composer = useWorkspaceComposer({
    store,
    snapshot,
    sideChat,
    stopWaiting: services.stopWaiting,
    focusComposer,
    onOpenSettings,
  });
  const [railOpen, setRailOpen] = useState(true);
  // The session rail stands beside Chats as the chat list and beside Projects as the page's own list of projects
  // and their sessions, at the same width; the other pages take the whole width beside the navigation.
  const railShown = railOpen && (snapshot.nav === "chats" || snapshot.nav === "projects");
  const chatRail = railShown && snapshot.nav === "chats";
  const sessionRail = useSessionRail(railShown);
  useWindowBackdrop(NAV_WIDTH + (railShown ? sessionRail.width : 0));
  const { discussionRequest, onAtLatest } = useWorkspaceSync({
    store,
    snapshot,
    humanIdentityId,
    onInitialSync,
    writer: composer.writer,
  });
  const { conversations, total, shown, provider, contactRequest, pins, forks, shownWithAttention, activity } =
    useShownConversation({
      store,
      snapshot,
      humanIdentityId,
      sideChat,
      discussion,
      recorder: services.recorder,
      readMarks: services.readMarks,
      discussionRequest,
    });
  const { video, editing, reviewing } = composer;
  const accountId = accountIdOf(humanIdentityId);
  const pendingRequests = usePendingRequests(accountId);
  const page = snapshot.nav === "chats" ? null : workspacePage(snapshot.nav);
  // What the conversation page is given stays the same from draw to draw while it holds the same: a message
  // arriving in another chat drew the shown page again, tens of kilobytes of garbage each in a long chat. Its
  // callbacks are made once and act on the latest draw.
  const latest = useRef<PageInputs>(null!);
  latest.current = { shown, store, services, composer, discussion, onOpenSettings, onAtLatest, setRailOpen };
  const [pageCalls] = useState(() => pageCallbacks(latest));
  const barModel = useMemo(
    () => ({
      controller: composerModel.controller,
      snapshot: composerModel.snapshot,
      modelOptions: composerModel.modelOptions,
      providerOptions: composerModel.providerOptions,
      views: composerModel.views,
      routingEnabled: composerModel.routingEnabled,
      notice: composerModel.notice,
      listFailures: composerModel.listFailures,
      saveRouteMenu: pageCalls.saveRouteMenu,
    }),
    [
      composerModel.controller,
      composerModel.snapshot,
      composerModel.modelOptions,
      composerModel.providerOptions,
      composerModel.views,
      composerModel.routingEnabled,
      composerModel.notice,
      composerModel.listFailures,
      pageCalls,
    ],
  );
  const modelBar = isDesktopShell() && (shown?.type === "owned-agent" || composerModel.routingEnabled);
  const composerTools = useMemo(
    () => (
      <>
        {modelBar ? <ComposerModelBar model={barModel} /> : null}
        {video.button}
      </>
    ),
    [modelBar, barModel, video.button],
  );
  const settingsOf =
    isDesktopShell() &&
    shown?.type === "owned-agent" &&
    shown.desktopRuntimeBacked !== false &&
    !shown.id.startsWith("draft:")
      ? shown.id
      : null;
  const sessionModelSettings = useMemo(
    () =>
      settingsOf ? (
        <SessionModelSettings
          sessionId={settingsOf}
          controller={composerModel.controller}
          modelOptions={composerModel.modelOptions}
          providerOptions={composerModel.providerOptions}
          views={composerModel.views}
          invoke={invokeDesktopCommand}
          isNativeShell
        />
      ) : null,
    [
      settingsOf,
      composerModel.controller,
      composerModel.modelOptions,
      composerModel.providerOptions,
      composerModel.views,
    ],
  );
  const noProvider = useMemo(
    () => (isDesktopShell() && provider.known && !provider.access ? { signInOffered: provider.signInOffered } : null),
    [provider.known, provider.access, provider.signInOffered],
  );
  const sessionFacts = useSameData(shown ? store.sessionFacts(shown) : null);
  const view = ({ key, component: View, followsWorkspace }: WorkspaceView) => (
    <View
      key={key}
      accountId={accountId}
      onOpenSettings={onOpenSettings}
      workspace={followsWorkspace ? activity : undefined}
      store={store}
    />
  );
  const pieces = (slot: "rail-bottom" | "background") => workspacePieces(slot).map(view);
  return (
    <div
      className="tamsu-workspace"
      style={{
        display: "grid",
        gridTemplateColumns: `${NAV_WIDTH}px ${chatRail ? `${sessionRail.width}px 0px` : ""} minmax(0, 1fr)`,
        ["--tamsu-session-rail-width" as string]: `${sessionRail.width}px`,
      }}
    >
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
            onPointerEnter={() => preloadWorkspacePage(item.id)}
            onFocus={() => preloadWorkspacePage(item.id)}
          >
            {item.label}
            {item.id === "chats" && total > 0 && <span className="tamsu-badge">{badgeText(total)}</span>}
            {item.id === "contacts" && pendingRequests > 0 && (
              <span className="tamsu-badge">{badgeText(pendingRequests)}</span>
            )}
          </button>
        ))}
        {pieces("rail-bottom")}
      </nav>
      {chatRail && (
        <SessionRail
          conversations={conversations}
          activeId={snapshot.activeConvId}
          channel={snapshot.channel}
          search={snapshot.chatSearch}
          error={snapshot.error}
          syncProblem={snapshot.syncProblem}
          viewerId={snapshot.viewerIdentityId}
          pinnedGroups={snapshot.pinnedGroups}
          liveTurns={snapshot.liveTurns}
          backgroundOutcomes={snapshot.backgroundOutcomes}
          onGroupAction={(key, ids, action) => void store.groupAction(key, ids, action)}
          onGroupManagement={(key) => notices.openGroupManagement.notify(key.replace(/^group:/, ""))}
          onCreateInSpace={(space) => {
            if (space.kind === "self") {
              composer.createChat();
            } else {
              notices.createInSpace.notify({
                spaceKey: space.key,
                kind: space.kind,
                title: space.title,
                sessionIds: space.sessions.map((session) => session.id),
              });
            }
          }}
          onChannel={(channel) => store.setChannel(channel)}
          onSearch={(text) => store.setSearch(text)}
          onSelect={(id) => void store.select(id)}
          onCreate={composer.createChat}
          onRename={(id, title) => void store.renameSession(id, title)}
          onArchive={(id) => void store.archiveSession(id)}
          onRestore={(id) => void store.restoreSession(id)}
          onPin={(id, on) => void store.setSessionFlag(id, "pinned", on)}
          onMute={(id, on) => void store.setSessionFlag(id, "muted", on)}
          onMarkUnread={(id, on) => void store.setSessionFlag(id, "unread", on)}
          showArchived={snapshot.showArchived}
          onToggleArchived={() => store.toggleArchived()}
          onDelete={composer.deleteSession}
        />
      )}
      {chatRail && <div {...sessionRail.handle} />}
      <main className="tamsu-main">
        {page ? (
          view(page)
        ) : snapshot.nav !== "chats" ? (
          <div className="tamsu-empty">{NAV_ITEMS.find((item) => item.id === snapshot.nav)?.label}</div>
        ) : shown ? (
          <PlanCardSenderContext.Provider value={services.planSender}>
            <ConversationPage
              voice={sources.owning(shown.id) && !sources.owning(shown.id)!.sendVoice ? null : services.composerVoice}
              savedMedia={services.savedMedia}
              conversation={shownWithAttention ?? shown}
              reveal={services.reveal}
              pending={snapshot.pending.get(shown.id) ?? NO_PENDING}
              liveTurn={snapshot.liveTurns.get(shown.id) ?? null}
              queued={store.queue.list(shown.id)}
              starting={snapshot.starting}
              agentName={store.agentNameOf(shown)}
              viewerId={snapshot.viewerIdentityId}
              slashCommands={snapshot.chatState?.slashCommands ?? NO_COMMANDS}
              contextStatus={
                snapshot.chatState?.activeSession?.id === shown.id
                  ? snapshot.chatState.activeSession?.contextWindowStatus
                  : null
              }
              cacheText={snapshot.chatState?.activeSession?.cacheMonitorText}
              inDesktopShell={isDesktopShell()}
              draft={composer.draft}
              attachments={composer.attachments}
              onStopAgentRequest={services.stopWaiting}
              railOpen={railOpen}
              messageActions={services.messageActions}
              forks={forks}
              hasOlder={store.hasOlderRows(shown)}
              detailBaseRoot={
                snapshot.chatState?.activeSession?.id === shown.id
                  ? (snapshot.chatState.activeSession.cwd ?? snapshot.chatState.cwd ?? null)
                  : null
              }
              sessionFacts={sessionFacts}
              agentThreads={services.agentThreads}
              noProvider={noProvider}
              scheduledTasks={scheduledTasks}
              contactRequest={contactRequest}
              loading={snapshot.transcriptLoading}
              pins={pins}
              sessionModelSettings={sessionModelSettings}
              quote={composer.quote}
              threadReads={services.readMarks}
              composerTools={composerTools}
              {...pageCalls.page}
              onRetry={sources.owning(shown.id)?.retry ? services.retryMessage : undefined}
              onUndoEdit={isDesktopShell() ? pageCalls.page.onUndoEdit : undefined}
              onOpenThread={threadFollower ? pageCalls.page.onOpenThread : undefined}
            />
          </PlanCardSenderContext.Provider>
        ) : null}
        {snapshot.nav === "chats" && !page && shown ? (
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
        {snapshot.nav === "chats" && !page ? (
          <SideChatPane
            store={sideChat}
            conversations={snapshot.conversations}
            routing={
              isDesktopShell()
                ? (conversation) => (
                    <SideRouteMenu model={composerModel} conversation={conversation} busy={() => sideChat.busy()} />
                  )
                : undefined
            }
            localModel={
              isDesktopShell()
                ? (sessionId) => (
                    <SessionModelSettings
                      sessionId={sessionId}
                      controller={composerModel.controller}
                      modelOptions={composerModel.modelOptions}
                      providerOptions={composerModel.providerOptions}
                      views={composerModel.views}
                      invoke={invokeDesktopCommand}
                      isNativeShell
                      retryLabel="Retry model"
                    />
                  )
                : undefined
            }
          />
        ) : null}
      </main>
      {pieces("background")}
      {video.overlay}
      {reviewing && (
        <LivePhotoReviewDialog
          photo={{
            name: reviewing.name,
            previewUrl: reviewing.previewUrl,
            livePhotoFiles: reviewing.livePhotoFiles as LivePhotoSource["livePhotoFiles"],
          }}
          onClose={() => composer.setReviewing(null)}
        />
      )}
      {editing && (
        <ImageEditorDialog
          image={editing}
          deps={editorDeps}
          onClose={() => composer.setEditing(null)}
          onSave={composer.saveEdited}
        />
      )}
    </div>
  );
}
