// The Chats page: header, the virtualised transcript with the live turn and queued messages, and the composer.
import { observeElementOffset, useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { conversationHeaderPieces, EmptyTranscriptContext, transcriptWrappers } from "../app/conversationPieces";
import { useCallback, useContext, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Composer, type ComposerAttachmentItem, type ComposerProps } from "../composer/Composer";
import type { QueuedMessage } from "../composer/queue";
import type { SlashCommand } from "../composer/slashCommands";
import { toolLayer, isToolRunning } from "../activity/toolLabels";
import { isTurnActive, isTurnVisible, liveTurnRow, storedRowIdOf } from "../transcript/turns";
import type { TranscriptRow, TurnView } from "../transcript/types";
import { displayName, visibleSubtitle, type ChatConversation } from "../workspace/conversation";
import { badgeText } from "../workspace/layout";
import { ContextMeter } from "./ContextMeter";
import { quoteLine, rowKey, type MessageActionsStore } from "../messageActions/actionsStore";
import type { MessageAction } from "../envelopes/records";
import { EditComposer, MessageActionsLayer, SelectionBar } from "../messageActions/MessageActionsLayer";
import { CHAT_DETAIL_TABS, SessionDetails, type DetailTab } from "../details/SessionDetails";
import type { AgentThread, AgentThreadList } from "../details/agentThreads";
import type { ScheduledTasksState } from "../cloudAgents/store";
import type { ContextWindowStatus } from "./contextMeter";
import { TranscriptRowView, type ContactRequestOffer } from "./TranscriptRowView";
import { PinBar, PinDialog, type PinDialogRequest } from "./PinBar";
import { confirmedChange, deliveredIds, pinActivityRows, pinEntries, pinnedScopeOf, pinTarget, withPinActivity, type PinsController } from "./pins";
import { NoProviderBanner } from "./providerNotice";
import { discussionLabel, discussionSummaries, indexOfMessage, jumpStep, MESSAGE_NOT_FOUND, replyCountText, type DiscussionSummary } from "./messageJump";
import { discussionUnread, rootKeyOf, type ThreadReadMarks } from "../messageActions/threadReads";
import { ForkBoundary, forkBoundaryIndex, ForkSourceLink, RowForks, type ForkLinks } from "./forkLinks";
import { canFork } from "../messageActions/actionsStore";
import { withoutEndedCallStarts } from "../calls/records";
import { whenIdle } from "../shared/whenIdle";
import type { MentionSources } from "../composer/Composer";
import { desktopCommand } from "../bridge/commands";
import { conversationMentionTargets, type FolderEntry } from "../composer/mentionMenu";
import { rewriteOwnAgentPrefix } from "../composer/mentionToken";
import {
  AT_LATEST_PX,
  dedupePlanCards,
  estimateRowHeight,
  goToLatestLabel,
  liveStatusLine,
  RowAppearances,
  separatorIndexes,
  separatorLabel,
  shouldFollow,
  slideMs,
  slidesIn,
  stillFollowing,
  TurnRowKeys,
  withoutQueuedRows,
} from "./transcriptLayout";

export interface RevealRequest {
  conversationId: string;
  messageId: string | null;
}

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
  draft: string;
  onDraft: (text: string) => void;
  onSend: (text: string) => void;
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
  // The detail pages: the session's working folder for previews, and its agent threads.
  detailBaseRoot?: string | null;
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
}

/** Under a message with discussion replies: "Discussion · <n>" opens the discussion; the count line jumps to the latest reply. */
function DiscussionLine({ summary, unread, onOpen, onLatest }: { summary: DiscussionSummary; unread: boolean; onOpen?: () => void; onLatest: () => void }) {
  const text = replyCountText(summary.count);
  return (
    <div className="tamsu-discussion-summary">
      {onOpen ? (
        <button type="button" className={unread ? "tamsu-discussion-unread" : undefined} aria-label={discussionLabel(summary.count, unread)} onClick={onOpen}>
          Discussion · {summary.count}
        </button>
      ) : null}
      <button type="button" aria-label={`${text}; jump to latest reply`} onClick={onLatest}>
        {text}
      </button>
    </div>
  );
}

function Title({ conversation, onRename, canRename }: { conversation: ChatConversation; onRename: (title: string) => void; canRename: boolean }) {
  const name = displayName(conversation);
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(name);
  const commit = () => {
    setEditing(false);
    const next = value.trim();
    if (!next || next === name) return;
    onRename(next);
  };
  if (editing) {
    return (
      <input
        aria-label="Session name"
        autoFocus
        value={value}
        onChange={(event) => setValue(event.target.value)}
        onBlur={commit}
        onKeyDown={(event) => {
          if (event.key === "Enter") event.currentTarget.blur();
          if (event.key === "Escape") {
            setValue(name);
            setEditing(false);
          }
        }}
      />
    );
  }
  return (
    <h2
      tabIndex={canRename ? 0 : undefined}
      title={canRename ? "Double-click to rename session" : undefined}
      aria-label={canRename ? `Rename session ${name}` : undefined}
      onDoubleClick={() => canRename && (setValue(name), setEditing(true))}
      onKeyDown={(event) => {
        if (canRename && (event.key === "Enter" || event.key === " ")) {
          event.preventDefault();
          setValue(name);
          setEditing(true);
        }
      }}
    >
      # {name || "Untitled session"}
    </h2>
  );
}

function QueuedBubble({ message, compressing, onCancel, onEdit }: { message: QueuedMessage; compressing: boolean; onCancel: () => void; onEdit: () => void }) {
  const short = message.text.slice(0, 48);
  return (
    <div className="tamsu-queued" role="group" aria-label="Queued message actions">
      <span className="tamsu-chip">{compressing ? "Queued during compression" : "Queued next"}</span>
      <time>{message.time}</time>
      <p>{message.text}</p>
      {message.attachments.length > 0 && <p>{message.attachments.length} {message.attachments.length === 1 ? "attachment" : "attachments"} waiting</p>}
      <button type="button" title="Edit queued message" aria-label={`Edit queued message: ${short}`} onClick={onEdit}>Edit</button>
      <button type="button" title="Cancel queued message" aria-label={`Cancel queued message: ${short}`} onClick={onCancel}>Cancel</button>
    </div>
  );
}

/** The loading row: shapes of an image, an agent answer and text and link lines instead of rows. */
function TranscriptSkeleton() {
  return (
    <div className="tamsu-transcript tamsu-skeleton" role="status" aria-label="Loading messages" aria-busy="true">
      <div className="tamsu-skeleton-row tamsu-skeleton-own">
        <span className="tamsu-skeleton-image" />
      </div>
      <div className="tamsu-skeleton-row tamsu-skeleton-agent">
        <span className="tamsu-skeleton-avatar" />
        <span className="tamsu-skeleton-line" style={{ width: "72%" }} />
        <span className="tamsu-skeleton-line" style={{ width: "54%" }} />
      </div>
      <div className="tamsu-skeleton-row">
        <span className="tamsu-skeleton-line" style={{ width: "40%" }} />
        <span className="tamsu-skeleton-link" />
      </div>
    </div>
  );
}

type ListInstance = Virtualizer<HTMLDivElement, Element>;
const movesNothing = () => false;
const estimatedEnd = (instance: ListInstance) =>
  Math.max(0, instance.getTotalSize() - (instance.scrollRect?.height || (typeof window === "undefined" ? 800 : window.innerHeight)));

// A scroll event that reports the place the list already stands at changes
// nothing; taken as scrolling, it made the list draw all its rows again at
// once, inside the frame that was to show them. While the list is kept at
// its end (`pinned`), only a scroll to another place is taken, and it ends
// the keeping.
const offsetObserver = (pinned: { current: boolean }) => (instance: ListInstance, cb: (offset: number, isScrolling: boolean) => void) =>
  observeElementOffset(instance, (offset, isScrolling) => {
    const moved = Math.abs(offset - (instance.scrollOffset ?? 0)) >= 1;
    if (!moved && isScrolling) return;
    if (pinned.current) {
      if (!isScrolling) return;
      pinned.current = false;
      instance.shouldAdjustScrollPositionOnItemSizeChange = undefined;
    }
    cb(offset, isScrolling);
  });

const noSubscribe = () => () => {};
const noSnapshot = () => null;

// A conversation's first frame draws the rows in view and two beyond; the
// wide margin that keeps scrolling smooth is drawn once the page is idle.
const FIRST_OVERSCAN = 2;
const OVERSCAN = 12;

export function ConversationPage(props: ConversationPageProps) {
  const { conversation, pending, liveTurn, queued, starting, agentName } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const pinned = useRef(false);
  const observeOffset = useMemo(() => offsetObserver(pinned), []);
  const distance = useRef(0);
  const [atEnd, setAtEnd] = useState(true);
  const [waitingShown, setWaitingShown] = useState(false);

  const [destination, setDestination] = useState<DetailTab>("Messages");
  // The artifact a task card opened, shown first on the Artifacts page.
  const [openedArtifact, setOpenedArtifact] = useState<string | null>(null);
  // The destination is reset when the conversation changes.
  useEffect(() => {
    setDestination("Messages");
    setOpenedArtifact(null);
  }, [conversation.id]);
  const mentionSources = useMemo<MentionSources>(
    () => ({
      targets: conversationMentionTargets(conversation, props.viewerId, agentName),
      ...(props.inDesktopShell
        ? { listFolder: (path: string, baseRoot: string | null) => desktopCommand<{ entries?: FolderEntry[] } | null>("desktop_chat_artifact_directory", { path, baseRoot }).then((listing) => listing?.entries ?? []) }
        : {}),
    }),
    [conversation, props.viewerId, agentName, props.inDesktopShell],
  );
  // "@tamsu" opening a shared chat's message addresses the viewer's own agent by its handle.
  const withOwnAgentHandle = (text: string) => {
    const own = mentionSources.targets.find((target) => target.kind === "agent" && target.runtime === "tamsu-local");
    if (!own) return text;
    const agentFirst = mentionSources.targets.some((target) => target.kind === "agent" && new RegExp(`^@${target.value}(?![\\p{L}\\p{N}])`, "iu").test(text));
    return rewriteOwnAgentPrefix(text, own.value, agentFirst);
  };
  const actions = props.messageActions;
  const actionState = useSyncExternalStore(actions?.subscribe ?? noSubscribe, actions?.getSnapshot ?? noSnapshot);
  const hidden = actionState?.hidden;
  const messageRows = useMemo(() => {
    const queuedIds = new Set(queued.map((message) => message.id));
    const known = new Set(conversation.messages.map((row) => row.id));
    const base = [...conversation.messages, ...pending.filter((row) => !known.has(row.id))];
    const shown = hidden?.size ? base.filter((row) => ![row.id, row.entryId, row.clientMessageId, row.cloudMessageId].some((k) => k && hidden.has(k))) : base;
    const list = withoutEndedCallStarts(dedupePlanCards(withoutQueuedRows(shown, queuedIds)));
    if (liveTurn && isTurnVisible(liveTurn)) {
      // Finished, the turn's row is named as its stored entry: a selection, pin or quote made on it
      // still holds once that entry replaces it. A reload that overtook the turn's own may have brought
      // the entry already.
      const live = { ...liveTurnRow(liveTurn, agentName, Date.now()), id: storedRowIdOf(liveTurn) ?? liveTurn.id };
      if (!list.some((row) => row.id === live.id || row.id === liveTurn.id)) list.push(live);
    }
    return list;
  }, [conversation.messages, pending, queued, liveTurn, agentName, hidden]);
  // Pins: the bar's entries, the activity rows merged into the transcript, the dialog.
  const pins = props.pins ?? null;
  const pinSnapshot = useSyncExternalStore(pins?.subscribe ?? noSubscribe, pins?.getSnapshot ?? noSnapshot);
  const [pinDialog, setPinDialog] = useState<PinDialogRequest | null>(null);
  useEffect(() => setPinDialog(null), [conversation.id]);
  const participants = conversation.canonicalParticipants;
  const activity = useMemo(
    () => (pins && pinSnapshot ? pinActivityRows(pinSnapshot.events, pins.viewerAccountId(), (account) => participants?.find((p) => p.id === `human:${account}` || p.humanId === account)?.name ?? null) : []),
    [pins, pinSnapshot, participants],
  );
  const rows = useMemo(() => withPinActivity(messageRows, activity), [messageRows, activity]);
  const pinState = pinSnapshot?.state ?? null;
  const entries = useMemo(() => (pinState ? pinEntries(pinState, messageRows) : []), [pinState, messageRows]);
  // A pin made on a send still under way goes to the cloud once its row carries the delivered id.
  useEffect(() => {
    const waiting = pins?.waitingFor() ?? [];
    if (!pins || !waiting.length) return;
    const delivered = deliveredIds(waiting, messageRows);
    if (delivered.size) void pins.delivered(delivered);
  }, [pins, pinSnapshot, messageRows]);
  const pinStateRef = useRef(pinState);
  pinStateRef.current = pinState;
  useEffect(() => {
    if (!actions || !pins) return;
    actions.setPinning(conversation.id, {
      pinned: (row) => Boolean(pinStateRef.current && pinnedScopeOf(pinStateRef.current, row)),
      request: (row, unpin) => {
        const state = pinStateRef.current ?? { shared: null, private: null };
        const scope = pinnedScopeOf(state, row);
        if (unpin && scope) return setPinDialog({ messageId: state[scope]!, unpin, scope });
        const target = pinTarget(row, pins.cloudCapable);
        if (target && "messageId" in target) setPinDialog({ messageId: target.messageId, unpin, scope: unpin ? scope : null });
        else if (target && !unpin) setPinDialog({ messageId: target.clientMessageId, unpin, scope: null, waitForDelivery: true });
      },
    });
    return () => actions.setPinning(conversation.id, null);
  }, [actions, pins, conversation.id]);
  const [highlighted, setHighlighted] = useState<string | null>(null);
  useEffect(() => {
    if (!highlighted) return;
    const timer = setTimeout(() => setHighlighted(null), 1500);
    return () => clearTimeout(timer);
  }, [highlighted]);
  // A new last row (a live turn, a pin activity, a message being sent) slides in once; the rows a
  // conversation opens with never do.
  const appearances = useRef(new RowAppearances());
  const turnKeys = useRef(new TurnRowKeys());
  const opened = useRef<string | null>(null);
  const entering = useRef<{ id: string; ms: number } | null>(null);
  const lastRow = rows[rows.length - 1];
  if (opened.current !== conversation.id) {
    opened.current = conversation.id;
    entering.current = null;
    turnKeys.current = new TurnRowKeys();
    for (const row of rows) if (row.id) appearances.current.know(row.id);
  } else if (lastRow?.id && slidesIn(lastRow, liveTurn?.id ?? null) && appearances.current.take(lastRow.id)) {
    const reduced = typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    const base = typeof document !== "undefined" ? getComputedStyle(document.documentElement).getPropertyValue("--app-motion-base") : "";
    entering.current = { id: lastRow.id, ms: slideMs(base, reduced) };
  }
  const selected = actionState?.selection?.conversationId === conversation.id ? new Set(actionState.selection.ids) : null;
  // While selecting, a press on a row and a drag over others select (or deselect) each row entered.
  const dragging = useRef<boolean | null>(null);
  useEffect(() => {
    const end = () => (dragging.current = null);
    window.addEventListener("pointerup", end);
    return () => window.removeEventListener("pointerup", end);
  }, []);
  const setRowSelected = (row: TranscriptRow, on: boolean) => {
    if (actions && selected && selected.has(rowKey(row)) !== on) actions.toggleSelected(row);
  };
  const selectable = (row: TranscriptRow) => Boolean(actions?.itemsFor(row, conversation.id).includes("select"));
  const separators = useMemo(() => separatorIndexes(rows), [rows]);
  const discussions = useMemo(() => discussionSummaries(rows), [rows]);
  const threadReads = props.threadReads ?? null;
  useSyncExternalStore(threadReads?.subscribe ?? noSubscribe, threadReads?.getVersion ?? noSnapshot);
  const discussionUnreadOf = (row: TranscriptRow, summary: DiscussionSummary) => {
    const key = rootKeyOf(row.cloudMessageId);
    return discussionUnread(key, summary.replies, threadReads && key && row.cloudConversationId ? threadReads.markOf(row.cloudConversationId, key) : 0);
  };
  const sessionIds = useMemo(() => [conversation.id, conversation.canonicalSessionId].filter((id): id is string => Boolean(id)), [conversation.id, conversation.canonicalSessionId]);
  const boundary = props.forks?.source ? forkBoundaryIndex(rows) : -1;
  const now = Date.now();

  // The same key function while the rows stay: a new one makes the list
  // estimate every row's place again on each render.
  turnKeys.current.note(liveTurn);
  const keys = useMemo(() => turnKeys.current.keysOf(rows), [rows]);
  const getItemKey = useCallback((index: number) => keys[index], [keys]);
  const [widenedFor, setWidenedFor] = useState<string | null>(null);
  const widened = widenedFor === conversation.id;
  const hasRows = rows.length > 0;
  useEffect(() => {
    if (widened || !hasRows) return;
    const id = conversation.id;
    return whenIdle(() => setWidenedFor(id));
  }, [widened, hasRows, conversation.id]);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (index) => estimateRowHeight(rows[index], separators.has(index)),
    overscan: widened ? OVERSCAN : FIRST_OVERSCAN,
    // Rows draw on the first frame, before the list has been measured.
    initialRect: { width: 0, height: typeof window === "undefined" ? 800 : window.innerHeight },
    getItemKey,
    observeElementOffset: observeOffset,
  });
  // Kept at its end, the list stands where the end is after every change of
  // its rows or their measured sizes, and scrolls nothing itself when a row
  // is measured anew: each such scroll used to come back as a scroll event
  // and draw the rows again, a frame later each time.
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const pin = useCallback(
    (on: boolean) => {
      pinned.current = on;
      virtualizer.shouldAdjustScrollPositionOnItemSizeChange = on ? movesNothing : undefined;
    },
    [virtualizer],
  );
  const standAtEnd = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    // A list not laid out (hidden) stays until it is: its height then changes.
    if (element.clientHeight === 0) return;
    const end = element.scrollHeight - element.clientHeight;
    if (Math.abs(element.scrollTop - end) >= 1) element.scrollTop = end;
    const standing = element.scrollTop;
    if (virtualizer.scrollOffset === standing) return;
    const before = virtualizer.range;
    virtualizer.scrollOffset = standing;
    const after = virtualizer.calculateRange();
    if (before?.startIndex !== after?.startIndex || before?.endIndex !== after?.endIndex) redraw();
  }, [virtualizer]);
  // Rows that appear start at their estimated end, where following puts
  // them: drawn from the top first, the first rows were mounted only to be
  // dropped when the list scrolled to its end.
  const hadRows = useRef(false);
  if (!hadRows.current && rows.length > 0 && following.current) {
    pin(true);
    // Only a document that is laid out can be scrolled to where the guess puts the end.
    if (typeof document !== "undefined" && document.documentElement.clientHeight > 0) virtualizer.scrollOffset = estimatedEnd(virtualizer);
  }
  hadRows.current = rows.length > 0;
  const totalSize = virtualizer.getTotalSize();
  const viewHeight = virtualizer.scrollRect?.height ?? 0;
  useLayoutEffect(() => {
    if (pinned.current) standAtEnd();
  }, [rows, totalSize, viewHeight, standAtEnd]);

  const scrollToEnd = useCallback(() => {
    pin(true);
    standAtEnd();
  }, [pin, standAtEnd]);

  useEffect(() => {
    following.current = true;
    scrollToEnd();
    // Switching conversation scrolls to its end.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [conversation.id]);

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const before = distance.current;
    const now = element.scrollHeight - element.scrollTop - element.clientHeight;
    const newestOwn = Boolean(rows[rows.length - 1]?.isOwnMessage);
    if (shouldFollow(following.current, newestOwn, before, now)) scrollToEnd();
  }, [rows, scrollToEnd]);

  const running = Boolean(liveTurn && !liveTurn.completed);
  // Escape stops the running answer, unless something open on the page took it (a menu, a dialog, a field such as
  // the title being renamed, which Escape cancels).
  const stopOnEscape = useRef(props.onStop);
  stopOnEscape.current = props.onStop;
  useEffect(() => {
    if (!running) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || (event.target as Element | null)?.tagName === "INPUT") return;
      if (document.querySelector("[role=dialog], [role=menu], [role=listbox]")) return;
      event.preventDefault();
      stopOnEscape.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [running]);
  useEffect(() => {
    setWaitingShown(false);
    if (!running) return;
    const timer = setTimeout(() => setWaitingShown(true), 180);
    return () => clearTimeout(timer);
  }, [running, liveTurn?.id]);

  // Near the top the next older page is read; the rows in view keep their place while it is inserted above.
  const olderAnchor = useRef<{ fromEnd: number; first: string | undefined } | null>(null);
  const loadingOlder = useRef(false);
  const loadOlderIfNear = () => {
    const element = scroller.current;
    if (!element || !props.hasOlder || !props.onLoadOlder || loadingOlder.current) return;
    if (element.scrollTop > Math.max(320, 2 * element.clientHeight)) return;
    loadingOlder.current = true;
    olderAnchor.current = { fromEnd: element.scrollHeight - element.scrollTop, first: rows[0]?.id };
    void props.onLoadOlder().finally(() => {
      loadingOlder.current = false;
    });
  };
  useLayoutEffect(() => {
    const element = scroller.current;
    const anchor = olderAnchor.current;
    // Applied once older rows stand above the first one of before.
    if (!element || !anchor || rows[0]?.id === anchor.first) return;
    element.scrollTop = element.scrollHeight - anchor.fromEnd;
    olderAnchor.current = null;
  }, [rows]);

  // Jumping to a message: once it stands among the rows it is scrolled into view and highlighted;
  // until then older pages are read, one at a time, while there are any and each one adds rows.
  const jump = useRef<{ ids: string[]; loading: boolean; stalled: boolean } | null>(null);
  const [jumpTick, setJumpTick] = useState(0);
  const [jumpMissing, setJumpMissing] = useState(false);
  const jumpTo = useCallback((ids: string[]) => {
    // The view leaves the end: pages read meanwhile must not pull it back there.
    following.current = false;
    pin(false);
    jump.current = { ids, loading: false, stalled: false };
    setJumpMissing(false);
    setJumpTick((tick) => tick + 1);
  }, [pin]);
  useEffect(() => {
    jump.current = null;
    setJumpMissing(false);
  }, [conversation.id]);
  const hasOlder = Boolean(props.hasOlder);
  const loadOlder = props.onLoadOlder;
  useEffect(() => {
    const pending = jump.current;
    if (!pending || pending.loading) return;
    const step = jumpStep(rows, pending.ids, { hasOlder, canLoad: Boolean(loadOlder), stalled: pending.stalled });
    if (step.kind === "found") {
      jump.current = null;
      following.current = false;
      virtualizer.scrollToIndex(step.index, { align: "center" });
      setHighlighted(rows[step.index].id ?? null);
    } else if (step.kind === "missing") {
      jump.current = null;
      setJumpMissing(true);
    } else {
      pending.loading = true;
      const element = scroller.current;
      if (element) olderAnchor.current = { fromEnd: element.scrollHeight - element.scrollTop, first: rows[0]?.id };
      void loadOlder!()
        .then(
          (added) => (pending.stalled = !added),
          () => (pending.stalled = true),
        )
        .finally(() => {
          pending.loading = false;
          if (jump.current === pending) setJumpTick((tick) => tick + 1);
        });
    }
  }, [rows, hasOlder, loadOlder, jumpTick, virtualizer]);

  // A reveal stands the message's row at the bottom of the view, or the list at its end when the
  // row is the last one or not among the rows; a request for another conversation is dropped.
  const reveal = props.reveal;
  const onRevealed = props.onRevealed;
  useEffect(() => {
    if (!reveal) return;
    onRevealed?.();
    if (reveal.conversationId !== conversation.id) return;
    const index = indexOfMessage(rows, reveal.messageId ? [reveal.messageId] : []);
    if (index < 0 || index === rows.length - 1) {
      scrollToEnd();
      return;
    }
    following.current = false;
    pin(false);
    virtualizer.scrollToIndex(index, { align: "end" });
    // Only a new request scrolls; rows arriving later do not repeat it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reveal]);

  const onScroll = () => {
    loadOlderIfNear();
    const element = scroller.current;
    if (!element) return;
    const gap = element.scrollHeight - element.scrollTop - element.clientHeight;
    distance.current = gap;
    following.current = stillFollowing(following.current, gap);
    setAtEnd(gap <= 4);
    props.onAtLatest?.(gap <= AT_LATEST_PX);
  };

  const visibleContent = liveTurn && (liveTurn.assistantText || liveTurn.thinkingText || liveTurn.tools.length > 0);
  const runningTool = liveTurn?.tools.find(isToolRunning);
  const statusLine = liveTurn && running && !visibleContent && waitingShown ? liveStatusLine(liveTurn, runningTool ? toolLayer(runningTool) : null) : null;
  const subtitle = visibleSubtitle(conversation.subtitle);
  const unsavedDraft = conversation.id === "draft:local-chat";
  // The empty selection says so; a new session the user opened waits for its first message.
  const nothingSent = unsavedDraft && !conversation.openedDraft && rows.length === 0 && !starting;
  const compressing = liveTurn?.status === "compacting";

  return wrapTranscript(
    conversation,
    <section className="tamsu-conversation" aria-label="Conversation">
      <header className="tamsu-conversation-header">
        {props.onToggleRail && (
          <button type="button" onClick={props.onToggleRail}>{props.railOpen ? "Close sessions" : "Open sessions"}</button>
        )}
        <Title conversation={conversation} onRename={props.onRename} canRename={props.inDesktopShell && !starting && conversation.type === "owned-agent"} />
        {subtitle && <p className="tamsu-subtitle">{subtitle}</p>}
        {props.forks && <ForkSourceLink links={props.forks} />}
        {conversationHeaderPieces().map(({ key, component: Piece }) => (
          <Piece key={key} conversation={conversation} />
        ))}
        <nav role="tablist" aria-label="Session destinations">
          {CHAT_DETAIL_TABS.map((tab) => (
            <button key={tab} type="button" role="tab" aria-selected={destination === tab} onClick={() => setDestination(tab)}>
              {tab}
            </button>
          ))}
        </nav>
      </header>
      {props.noProvider && (conversation.type === "owned-agent" || conversation.type === "external-agent") ? (
        <NoProviderBanner signInOffered={props.noProvider.signInOffered} onOpenAuthentication={props.onOpenAuthentication} />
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
          onConfirm={(everyone) => {
            const change = pinState ? confirmedChange(pinState, pinDialog, everyone) : null;
            setPinDialog(null);
            if (change && change.messageId && pinDialog.waitForDelivery) pins.pinWhenDelivered(change.messageId, change.scope);
            else if (change) void pins.change(change.messageId, change.scope);
          }}
        />
      ) : null}
      {destination !== "Messages" ? (
        <SessionDetails tab={destination} conversation={conversation} rows={rows} liveTurn={liveTurn} baseRoot={props.detailBaseRoot ?? null} threads={props.agentThreads} scheduled={props.scheduledTasks} modelSettings={props.sessionModelSettings} onOpenThread={props.onOpenThread} onOpenMessage={(ids) => {
            setDestination("Messages");
            jumpTo(ids);
          }} onOpenArtifact={(path) => {
            setOpenedArtifact(path);
            setDestination("Artifacts");
          }} artifact={openedArtifact} />
      ) : null}
      {destination !== "Messages" ? null : nothingSent ? (
        <div className="tamsu-empty">
          <h3>No chat selected</h3>
          <p>Select a conversation, or use + to start a chat.</p>
        </div>
      ) : starting && rows.length <= 1 ? (
        <div className="tamsu-empty" aria-live="polite">Starting session…</div>
      ) : props.loading ? (
        <TranscriptSkeleton />
      ) : (
        <div ref={scroller} className="tamsu-transcript" role="log" aria-label="Conversation messages" tabIndex={0} onScroll={onScroll} onKeyDown={(event) => event.key === "Escape" && selected && actions?.cancelSelection()} onWheel={(event) => {
            if (event.deltaY >= 0) return;
            following.current = false;
            pin(false);
            loadOlderIfNear();
          }}>
          {rows.length === 0 && queued.length === 0 ? <EmptyTranscript /> : null}
          <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
            {virtualizer.getVirtualItems().map((item) => {
              const row = rows[item.index];
              const previous = rows[item.index - 1];
              const grouped = Boolean(previous && !row.turn && previous.role === row.role && previous.sender === row.sender && !separators.has(item.index));
              const active = row.turn && liveTurn && row.turn.id === liveTurn.id && isTurnActive(liveTurn);
              return (
                <div
                  key={item.key}
                  data-index={item.index}
                  data-message-key={rowKey(row) || undefined}
                  ref={virtualizer.measureElement}
                  className={selected ? (selected.has(rowKey(row)) ? "message-row-selectable message-row-selected" : "message-row-selectable") : undefined}
                  aria-selected={selected ? selected.has(rowKey(row)) : undefined}
                  style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${item.start}px)` }}
                  onContextMenu={
                    actions
                      ? (event) => {
                          event.preventDefault();
                          actions.openMenu(row, conversation.id, event.clientX, event.clientY);
                        }
                      : undefined
                  }
                  title={selected && selectable(row) ? `Drag to select message from ${row.sender || "Unknown sender"} at ${row.time || "unknown time"}` : undefined}
                  onPointerDown={
                    selected && selectable(row)
                      ? (event) => {
                          if (event.button > 0) return;
                          dragging.current = !selected.has(rowKey(row));
                          setRowSelected(row, dragging.current);
                        }
                      : undefined
                  }
                  onPointerEnter={selected && selectable(row) ? () => dragging.current !== null && setRowSelected(row, dragging.current) : undefined}
                >
                  {selected && selectable(row) ? (
                    <button
                      type="button"
                      className="message-select-control"
                      aria-pressed={selected.has(rowKey(row))}
                      aria-label={`${selected.has(rowKey(row)) ? "Deselect" : "Select"} message from ${row.sender || "Unknown sender"} at ${row.time || "unknown time"}`}
                      onPointerDown={(event) => event.stopPropagation()}
                      onClick={() => actions?.toggleSelected(row)}
                    />
                  ) : null}
                  <div
                    className={[entering.current?.id === row.id ? "tamsu-row-enter" : "", highlighted && highlighted === row.id ? "tamsu-row-highlight" : ""].filter(Boolean).join(" ") || undefined}
                    style={entering.current?.id === row.id ? { animationDuration: `${entering.current?.ms ?? 220}ms` } : undefined}
                    onAnimationEnd={() => {
                      if (entering.current?.id === row.id) entering.current = null;
                    }}
                  >
                    <TranscriptRowView
                      row={row}
                      grouped={grouped}
                      separator={separators.has(item.index) && typeof row.timestampMs === "number" ? separatorLabel(row.timestampMs, now) : null}
                      viewerId={props.viewerId}
                      onStop={active ? props.onStop : undefined}
                      onStopAgentRequest={props.onStopAgentRequest}
                      onRetry={props.onRetry}
                      onOpenAuthentication={props.onOpenAuthentication}
                      contactRequest={props.contactRequest}
                      sessionIds={sessionIds}
                      onNavigate={jumpTo}
                    />
                  </div>
                  {row.reactions?.length ? <ReactionChips row={row} viewerId={props.viewerId} onToggle={actions ? (value) => void actions.react(row, value) : undefined} /> : null}
                  {row.id && discussions.has(row.id) ? (
                    <DiscussionLine
                      summary={discussions.get(row.id)!}
                      unread={discussionUnreadOf(row, discussions.get(row.id)!)}
                      onOpen={props.onOpenDiscussion ? () => props.onOpenDiscussion!(row) : undefined}
                      onLatest={() => jumpTo([discussions.get(row.id!)!.latestId])}
                    />
                  ) : null}
                  {props.forks && row.role === "owned-agent" && row.turn ? (
                    <RowForks row={row} links={props.forks} onFork={actions && canFork(row, conversation) ? () => void actions.fork(row, conversation.id) : null} />
                  ) : null}
                  {item.index === boundary && props.forks ? <ForkBoundary links={props.forks} /> : null}
                </div>
              );
            })}
          </div>
          {statusLine && (
            <p className="tamsu-live-status" role="status">
              {statusLine}
            </p>
          )}
          {queued.map((message) => (
            <QueuedBubble key={message.id} message={message} compressing={compressing} onCancel={() => props.onCancelQueued(message.id)} onEdit={() => props.onEditQueued(message.id)} />
          ))}
        </div>
      )}
      {!atEnd && rows.length > 0 && (
        <button
          type="button"
          className="tamsu-go-latest"
          aria-label={goToLatestLabel(conversation.unread)}
          onClick={() => {
            following.current = true;
            scrollToEnd();
          }}
        >
          ↓{conversation.unread > 0 && <span className="tamsu-badge">{badgeText(conversation.unread)}</span>}
        </button>
      )}
      {actions ? <SelectionBar store={actions} rows={rows} /> : null}
      {actions ? <MessageActionsLayer store={actions} conversation={conversation} onOpenDiscussion={props.onOpenDiscussion} onQuote={props.onQuote ? (row, mode) => (mode === "thread" ? props.onOpenDiscussion?.(row) : props.onQuote?.(row)) : undefined} /> : null}
      {props.quote && actionState?.editing?.conversationId !== conversation.id ? (
        <div className="tamsu-composer-quote" role="group" aria-label="Quoted message">
          <span>{quoteLine(props.quote)}</span>
          <button type="button" aria-label="Remove quote" onClick={props.onRemoveQuote}>
            ×
          </button>
        </div>
      ) : null}
      {actions && actionState?.editing?.conversationId === conversation.id ? <EditComposer store={actions} conversationId={conversation.id} /> : null}
      {actionState?.editing?.conversationId === conversation.id ? null : <Composer
        draft={props.draft}
        onDraft={props.onDraft}
        onSend={(text) => props.onSend(withOwnAgentHandle(text))}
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
        meter={conversation.type === "owned-agent" && (props.inDesktopShell || props.contextStatus) ? <ContextMeter status={props.contextStatus} cacheText={props.cacheText} /> : null}
      />}
    </section>,
  );
}

/** The reactions a message got, each with how many gave it; the viewer's own is marked and toggles. */
function ReactionChips({ row, viewerId, onToggle }: { row: TranscriptRow; viewerId: string; onToggle?: (value: string) => void }) {
  const account = viewerId.startsWith("human:") ? viewerId.slice("human:".length) : viewerId;
  const shown = (row.reactions ?? []).filter((reaction) => reaction.accountIds.length > 0);
  if (!shown.length) return null;
  return (
    <div role="group" aria-label="Message reactions" className="tamsu-reaction-chips">
      {shown.map((reaction) => (
        <button
          key={reaction.value}
          type="button"
          aria-label={`${reaction.value} reaction, ${reaction.accountIds.length} people`}
          aria-pressed={reaction.accountIds.includes(account)}
          disabled={!onToggle}
          onClick={() => onToggle?.(reaction.value)}
        >
          {reaction.value} {reaction.accountIds.length}
        </button>
      ))}
    </div>
  );
}

// What a transcript wrapper shows while the transcript has no rows.
function EmptyTranscript() {
  return <>{useContext(EmptyTranscriptContext)}</>;
}

// The page inside every registered transcript wrapper, the first outermost.
function wrapTranscript(conversation: ChatConversation, page: ReactNode) {
  return (
    <>
      {transcriptWrappers().reduceRight<ReactNode>(
        (inner, { key, component: Wrapper }) => (
          <Wrapper key={key} conversation={conversation}>
            {inner}
          </Wrapper>
        ),
        page,
      )}
    </>
  );
}
