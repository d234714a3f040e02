// The Chats page: header, the virtualised transcript with the live turn and queued messages, and the composer.
// What it shows comes from the hooks beside it: its rows (useTranscriptRows), where the list stands
// (useTranscriptScroll) and its own controls (useConversationControls).
import { conversationHeaderPieces } from "../window/conversationPieces";
import { sessionMessagesShown } from "../bridge/performance";
import { memo, useEffect, useMemo, type ReactNode } from "react";
import { Composer, type ComposerAttachmentItem, type ComposerProps } from "../composer/Composer";
import type { QueuedMessage } from "../composer/queue";
import type { ContextWindowStatus, SlashCommand } from "../chats/chatState";
import type { RowEdit, TranscriptRow, TurnView } from "../transcript/types";
import { useLatestCallbacks, useSameData } from "../shared/latestCallbacks";
import { useStore } from "../shared/store";
import type { DraftSource } from "../composer/drafts";
import type { Mention } from "../envelopes/mentions";
import { visibleSubtitle, type ChatConversation } from "../chats/conversation";
import { badgeText } from "../window/layout";
import { ContextMeter } from "./ContextMeter";
import { quoteLine, type MessageActionsStore } from "../messageActions/actionsStore";
import type { MessageAction } from "../envelopes/records";
import { EditComposer, MessageActionsLayer, SelectionBar } from "../messageActions/MessageActionsLayer";
import { CHAT_DETAIL_TABS } from "../details/tabs";
// The detail pages' rules come in their place among the page's; their script waits for the first opened.
import "../details/details.css";
import type { SessionFacts } from "../details/sessionInfo";
import { threadOf, type AgentThread, type AgentThreadList } from "../details/agentThreads";
import type { BackgroundSessionTarget } from "./BackgroundSessions";
import type { ScheduledTasksState } from "../cloudAgents/store";
import type { ContactRequestOffer } from "./TranscriptRowView";
import { TranscriptList, type RowShared } from "./TranscriptList";
import { PinBar, PinDialog } from "./PinBar";
import type { PinsController } from "../chats/pins";
import { NoProviderBanner } from "./providerNotice";
import { MESSAGE_NOT_FOUND } from "./messageJump";
import type { ThreadReadMarks } from "../messageActions/threadReads";
import { forkBoundaryIndex, ForkSourceLink, type ForkLinks } from "./forkLinks";
import { goToLatestLabel } from "./transcriptLayout";
import { QueuedBubble, Title, TranscriptSkeleton, wrapTranscript } from "./ConversationParts";
import {
  useMessageActionsState,
  useRowEntrance,
  useRowMarks,
  useRowSelection,
  useTranscriptRows,
} from "./useTranscriptRows";
import { useTranscriptScroll, type RevealRequest } from "./useTranscriptScroll";
import { useDestination, useLiveTurn, useMentions } from "./useConversationControls";
import { useEscapeLayer } from "../shared/escape";
import { viewOnDemand } from "../shared/onDemand";

// Read the first time a detail page is opened (a hover or focus of its tab reads it ahead); its place stays meanwhile.
const SessionDetails = viewOnDemand(
  async () => (await import("../details/SessionDetails")).SessionDetails,
  <div className="session-details" />,
);

export interface ConversationPageProps {
  conversation: ChatConversation;
  pending: TranscriptRow[];
  liveTurn: TurnView | null;
  queued: QueuedMessage[];
  starting: boolean;
  agentName: string;
  viewerId: string;
  slashCommands: SlashCommand[];
  contextStatus?: ContextWindowStatus | null;
  cacheText?: string | null;
  inDesktopShell: boolean;
  // The conversation's draft: the composer follows it alone, and the page stays as it was drawn while it changes.
  draft: DraftSource;
  // The text as sent, with the mentions of the agents the "@" menu named in it.
  onSend: (text: string, mentions: Mention[]) => void;
  onStop: () => void;
  // Stops a request of this conversation that waits for another party's agent.
  onStopAgentRequest?: (conversationId: string, requestId: string) => Promise<void>;
  // Sends a failed own message again.
  onRetry?: (row: TranscriptRow) => Promise<void>;
  onRename: (title: string) => void;
  onCancelQueued: (id: string) => void;
  onEditQueued: (id: string) => void;
  onOpenAuthentication?: () => void;
  onToggleRail?: () => void;
  railOpen?: boolean;
  onAtLatest?: (atLatest: boolean) => void;
  attachments?: ComposerAttachmentItem[];
  onAttach?: () => void;
  onRemoveAttachment?: (id: string) => void;
  composerTools?: ReactNode;
  onFiles?: (files: File[], pasted: boolean) => void;
  onPaths?: (paths: string[]) => void;
  onEditAttachment?: (id: string) => void;
  onReviewLivePhoto?: (id: string) => void;
  messageActions?: MessageActionsStore;
  voice?: ComposerProps["voice"];
  savedMedia?: ComposerProps["savedMedia"];
  // Opens the discussion of a cloud message beside the transcript.
  onOpenDiscussion?: (row: TranscriptRow) => void;
  // The quote the next message answers, and its choice and removal.
  quote?: MessageAction | null;
  onQuote?: (row: TranscriptRow) => void;
  onRemoveQuote?: () => void;
  // Opens an agent thread of the Tasks page in the side chat.
  onOpenThread?: (thread: AgentThread) => void;
  // The fork source of this session and the forks made from its messages.
  forks?: ForkLinks | null;
  // The detail pages: the session's working folder for previews, what Info tells of the session, and its agent threads.
  detailBaseRoot?: string | null;
  sessionFacts?: SessionFacts | null;
  agentThreads?: AgentThreadList | null;
  // A message to scroll to (its conversation's latest when no id is given), taken once through onRevealed.
  reveal?: RevealRequest | null;
  onRevealed?: () => void;
  // Older messages still to be read, and the read of the next older page.
  hasOlder?: boolean;
  // Resolves whether the read added messages (false when it failed or found none).
  onLoadOlder?: () => Promise<boolean>;
  // No provider access of any kind: agent chats show the banner (and sending opens the authentication).
  noProvider?: { signInOffered: boolean } | null;
  scheduledTasks?: ScheduledTasksState | null;
  // The conversation's pins (shared and private, or one in memory for a local session).
  pins?: PinsController | null;
  // The first page of the conversation is being read: placeholders stand for the rows.
  loading?: boolean;
  // A person chat with someone who is not a contact: failed messages offer a contact request.
  contactRequest?: ContactRequestOffer | null;
  sessionModelSettings?: ReactNode;
  // The read marks of the conversation's discussions (whether a discussion has unread replies).
  threadReads?: ThreadReadMarks | null;
  // Puts back a file an edit row shows as the own agent changed it.
  onUndoEdit?: (edit: RowEdit) => Promise<void>;
}

// The draft changes on each key press: the composer alone follows it, and the page around it (the transcript's rows
// and list, its hooks over every message of a long chat) stays as it was drawn.
function DraftComposer({ draft, ...props }: Omit<ComposerProps, "draft" | "onDraft"> & { draft: DraftSource }) {
  const text = useStore(draft);
  return <Composer {...props} draft={text} onDraft={(next) => draft.set(next)} />;
}

// Drawn when what it is given changes, not on each change of the workspace around it (a message arriving in
// another chat): the workspace hands it the same callbacks and objects from draw to draw.
export const ConversationPage = memo(function ConversationPage(props: ConversationPageProps) {
  const { conversation, pending, liveTurn, queued, starting, agentName } = props;
  const { destination, setDestination, openedArtifact, openArtifact, source, openSource, closeSource } = useDestination(
    conversation.id,
  );
  const { mentionSources, withOwnAgentHandle, mentionsOf } = useMentions(
    conversation,
    props.viewerId,
    agentName,
    props.inDesktopShell,
  );
  const actions = props.messageActions;
  const actionState = useMessageActionsState(actions);
  const pins = props.pins ?? null;
  const { rows, entries, pinDialog, setPinDialog, confirmPin } = useTranscriptRows({
    conversation,
    pending,
    liveTurn,
    queued,
    agentName,
    actions,
    hidden: actionState?.hidden,
    pins,
  });
  const entering = useRowEntrance(conversation.id, rows, liveTurn);
  const selection = useRowSelection(actions, actionState, conversation.id);
  useEscapeLayer(() => actions?.cancelSelection(), selection.selecting);
  const { separators, discussions, discussionUnreadOf } = useRowMarks(rows, props.threadReads ?? null);
  const sessionIds = useMemo(
    () => [conversation.id, conversation.canonicalSessionId].filter((id): id is string => Boolean(id)),
    [conversation.id, conversation.canonicalSessionId],
  );
  const boundary = props.forks?.source ? forkBoundaryIndex(rows) : -1;
  const { list, atEnd, goToLatest, jumpTo, jumpMissing, highlighted } = useTranscriptScroll({
    conversationId: conversation.id,
    rows,
    liveTurn,
    separators,
    hasOlder: props.hasOlder,
    onLoadOlder: props.onLoadOlder,
    reveal: props.reveal,
    onRevealed: props.onRevealed,
    onAtLatest: props.onAtLatest,
  });
  const rowCalls = useSameData(
    useLatestCallbacks({
      onStop: props.onStop,
      onStopAgentRequest: props.onStopAgentRequest,
      onRetry: props.onRetry,
      onUndoEdit: props.onUndoEdit,
      onOpenFile: (path: string, edit?: RowEdit) => (edit ? openSource(edit) : openArtifact(path)),
      onOpenAuthentication: props.onOpenAuthentication,
      // A background session an answer started opens beside the conversation, as its agent threads do. The
      // workspace hands a new opener on each of its draws: taken as it came, it drew every row in view again.
      onOpenBackgroundSession: props.onOpenThread
        ? (s: BackgroundSessionTarget) => {
            const thread = threadOf({ sessionId: s.sessionId, title: s.title });
            if (thread) props.onOpenThread?.(thread);
          }
        : undefined,
      onNavigate: jumpTo,
      openMenu: actions
        ? (row: TranscriptRow, x: number, y: number) => actions.openMenu(row, conversation.id, x, y)
        : undefined,
      press: selection.press,
      enter: selection.enter,
      toggleSelected: actions ? (row: TranscriptRow) => actions.toggleSelected(row) : undefined,
      react: actions ? (row: TranscriptRow, value: string) => void actions.react(row, value) : undefined,
      fork: actions ? (row: TranscriptRow) => void actions.fork(row, conversation.id) : undefined,
      openDiscussion: props.onOpenDiscussion,
    }),
  );
  const { viewerId, contactRequest, forks } = props;
  const rowShared = useMemo<RowShared>(
    () => ({ viewerId, contactRequest, sessionIds, forks, entering, calls: rowCalls }),
    [viewerId, contactRequest, sessionIds, forks, entering, rowCalls],
  );
  const { running, statusLine, compressing } = useLiveTurn(liveTurn, props.onStop);

  const subtitle = visibleSubtitle(conversation.subtitle);
  const unsavedDraft = conversation.id === "draft:local-chat";
  // The empty selection says so; a new session the user opened waits for its first message.
  const nothingSent = unsavedDraft && !conversation.openedDraft && rows.length === 0 && !starting;
  // The first messages drawn for a session end the timing of the click that opened it.
  // Counted once per change of the rows.
  const messageCount = useMemo(
    () => rows.reduce((count, row) => (row.role === "system" ? count : count + 1), 0),
    [rows],
  );
  const shownMessages =
    destination === "Messages" && !props.loading && !(starting && rows.length <= 1) ? messageCount : 0;
  useEffect(() => sessionMessagesShown(conversation.id, shownMessages), [conversation.id, shownMessages]);

  return wrapTranscript(
    conversation,
    <section className="tamsu-conversation" aria-label="Conversation">
      <header className="tamsu-conversation-header">
        {props.onToggleRail && (
          <button type="button" onClick={props.onToggleRail}>
            {props.railOpen ? "Close sessions" : "Open sessions"}
          </button>
        )}
        <Title
          conversation={conversation}
          onRename={props.onRename}
          canRename={props.inDesktopShell && !starting && conversation.type === "owned-agent"}
        />
        {subtitle && <p className="tamsu-subtitle">{subtitle}</p>}
        {props.forks && <ForkSourceLink links={props.forks} />}
        {conversationHeaderPieces().map(({ key, component: Piece }) => (
          <Piece key={key} conversation={conversation} />
        ))}
        <nav role="tablist" aria-label="Session destinations">
          {CHAT_DETAIL_TABS.map((tab) => (
            <button
              key={tab}
              type="button"
              role="tab"
              aria-selected={destination === tab}
              onClick={() => setDestination(tab)}
              onPointerEnter={SessionDetails.preload}
              onFocus={SessionDetails.preload}
            >
              {tab}
            </button>
          ))}
        </nav>
      </header>
      {props.noProvider && (conversation.type === "owned-agent" || conversation.type === "external-agent") ? (
        <NoProviderBanner
          signInOffered={props.noProvider.signInOffered}
          onOpenAuthentication={props.onOpenAuthentication}
        />
      ) : null}
      {destination === "Messages" && pins ? (
        <PinBar
          entries={entries}
          onOpen={(entry) => jumpTo([entry.messageId])}
          onUnpin={(entry) => setPinDialog({ messageId: entry.messageId, unpin: true, scope: entry.scope })}
        />
      ) : null}
      {destination === "Messages" && jumpMissing ? (
        <p className="tamsu-jump-missing" role="status">
          {MESSAGE_NOT_FOUND}
        </p>
      ) : null}
      {pinDialog && pins ? (
        <PinDialog
          request={pinDialog}
          cloudCapable={pins.cloudCapable}
          onCancel={() => setPinDialog(null)}
          onConfirm={confirmPin}
        />
      ) : null}
      {destination !== "Messages" ? (
        <SessionDetails
          tab={destination}
          conversation={conversation}
          rows={rows}
          liveTurn={liveTurn}
          baseRoot={props.detailBaseRoot ?? null}
          threads={props.agentThreads}
          scheduled={props.scheduledTasks}
          modelSettings={props.sessionModelSettings}
          facts={props.sessionFacts}
          syncing={props.loading}
          onOpenThread={props.onOpenThread}
          onOpenMessage={(ids) => {
            setDestination("Messages");
            jumpTo(ids);
          }}
          onOpenArtifact={openArtifact}
          artifact={openedArtifact}
          source={source}
          onCloseSource={closeSource}
        />
      ) : null}
      {destination !== "Messages" ? null : nothingSent ? (
        <div className="tamsu-empty">
          <h3>No chat selected</h3>
          <p>Select a conversation, or use + to start a chat.</p>
        </div>
      ) : starting && rows.length <= 1 ? (
        <div className="tamsu-empty" aria-live="polite">
          Starting session…
        </div>
      ) : props.loading ? (
        <TranscriptSkeleton />
      ) : (
        <TranscriptList
          list={list}
          rows={rows}
          liveTurn={liveTurn}
          conversation={conversation}
          separators={separators}
          discussions={discussions}
          discussionUnreadOf={discussionUnreadOf}
          selection={selection}
          highlighted={highlighted}
          boundary={boundary}
          shared={rowShared}
          empty={rows.length === 0 && queued.length === 0}
          after={
            <>
              {statusLine && (
                <p className="tamsu-live-status" role="status">
                  {statusLine}
                </p>
              )}
              {queued.map((message) => (
                <QueuedBubble
                  key={message.id}
                  message={message}
                  compressing={compressing}
                  onCancel={() => props.onCancelQueued(message.id)}
                  onEdit={() => props.onEditQueued(message.id)}
                />
              ))}
            </>
          }
        />
      )}
      {!atEnd && rows.length > 0 && (
        <button
          type="button"
          className="tamsu-go-latest"
          aria-label={goToLatestLabel(conversation.unread)}
          onClick={goToLatest}
        >
          ↓{conversation.unread > 0 && <span className="tamsu-badge">{badgeText(conversation.unread)}</span>}
        </button>
      )}
      {actions ? <SelectionBar store={actions} rows={rows} /> : null}
      {actions ? (
        <MessageActionsLayer
          store={actions}
          conversation={conversation}
          onOpenDiscussion={props.onOpenDiscussion}
          onQuote={
            props.onQuote
              ? (row, mode) => (mode === "thread" ? props.onOpenDiscussion?.(row) : props.onQuote?.(row))
              : undefined
          }
        />
      ) : null}
      {props.quote && actionState?.editing?.conversationId !== conversation.id ? (
        <div className="tamsu-composer-quote" role="group" aria-label="Quoted message">
          <span>{quoteLine(props.quote)}</span>
          <button type="button" aria-label="Remove quote" onClick={props.onRemoveQuote}>
            ×
          </button>
        </div>
      ) : null}
      {actions && actionState?.editing?.conversationId === conversation.id ? (
        <EditComposer store={actions} conversationId={conversation.id} />
      ) : null}
      {actionState?.editing?.conversationId === conversation.id ? null : (
        <DraftComposer
          draft={props.draft}
          onSend={(text) => {
            const sent = withOwnAgentHandle(text);
            props.onSend(sent, mentionsOf(sent));
          }}
          onStop={running ? props.onStop : undefined}
          running={running}
          agentChat={conversation.type === "owned-agent" || conversation.type === "external-agent"}
          slashCommands={props.inDesktopShell ? props.slashCommands : []}
          attachments={props.attachments}
          onAttach={props.inDesktopShell ? props.onAttach : undefined}
          onRemoveAttachment={props.onRemoveAttachment}
          tools={props.composerTools}
          onFiles={props.inDesktopShell ? props.onFiles : undefined}
          onPaths={props.inDesktopShell ? props.onPaths : undefined}
          onEditAttachment={props.inDesktopShell ? props.onEditAttachment : undefined}
          onReviewLivePhoto={props.inDesktopShell ? props.onReviewLivePhoto : undefined}
          voice={props.inDesktopShell ? props.voice : null}
          savedMedia={props.inDesktopShell ? props.savedMedia : null}
          mentions={mentionSources}
          meter={
            conversation.type === "owned-agent" && (props.inDesktopShell || props.contextStatus) ? (
              <ContextMeter status={props.contextStatus} cacheText={props.cacheText} />
            ) : null
          }
        />
      )}
    </section>,
  );
});
