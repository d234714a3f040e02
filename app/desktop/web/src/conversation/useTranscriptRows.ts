// The transcript's rows and what the page does with them: the messages with the pending ones, the live turn and
// the pin activity, the pins' bar and dialog, selecting rows, discussions under their messages, and the slide-in
// of a new last row.
import { useEffect, useMemo, useRef, useState } from "react";
import type { QueuedMessage } from "../composer/queue";
import { withoutEndedCallStarts } from "../calls/records";
import type { MessageActionsSnapshot, MessageActionsStore } from "../messageActions/actionsStore";
import { rowKey } from "../messageActions/actionsStore";
import { discussionUnread, rootKeyOf, type ThreadReadMarks } from "../messageActions/threadReads";
import { holdsTurnAnswer, isTurnVisible, liveTurnRow, storedRowIdOf } from "../transcript/turns";
import type { TranscriptRow, TurnView } from "../transcript/types";
import type { ChatConversation } from "../chats/conversation";
import { discussionSummaries, type DiscussionSummary } from "./messageJump";
import { withEditRows } from "./editRows";
import type { PinDialogRequest } from "./PinBar";
import {
  confirmedChange,
  deliveredIds,
  pinActivityRows,
  pinEntries,
  pinnedScopeOf,
  pinTarget,
  withPinActivity,
  type PinsController,
} from "../chats/pins";
import {
  dedupePlanCards,
  RowAppearances,
  separatorIndexes,
  slideMs,
  slidesIn,
  withoutQueuedRows,
} from "./transcriptLayout";
import { useStore } from "../shared/store";

/** The message actions' state of the page, or null without message actions. */
export function useMessageActionsState(actions: MessageActionsStore | undefined): MessageActionsSnapshot | null {
  return useStore(actions);
}

export interface TranscriptRowsInput {
  conversation: ChatConversation;
  pending: TranscriptRow[];
  liveTurn: TurnView | null;
  queued: QueuedMessage[];
  agentName: string;
  actions: MessageActionsStore | undefined;
  // Rows the message actions hid (by any of their ids).
  hidden: ReadonlySet<string> | undefined;
  pins: PinsController | null;
}

/** The messages followed by the pending rows not among them (by id). */
function withPending(messages: TranscriptRow[], pending: TranscriptRow[]): TranscriptRow[] {
  const waiting = new Set(pending.map((row) => row.id));
  const known = new Set<string | undefined>();
  for (const row of messages) if (waiting.has(row.id)) known.add(row.id);
  return [...messages, ...pending.filter((row) => !known.has(row.id))];
}

/** The rows the transcript shows, with the pins' bar entries and the pin dialog. */
export function useTranscriptRows({
  conversation,
  pending,
  liveTurn,
  queued,
  agentName,
  actions,
  hidden,
  pins,
}: TranscriptRowsInput) {
  // Made again for each change of the conversation (twice for each message sent: shown while being sent, then
  // delivered): a long chat's messages are taken as they are, neither copied nor indexed, unless something
  // is added to them or taken from them.
  const messageRows = useMemo(() => {
    const queuedIds = new Set(queued.map((message) => message.id));
    const base = pending.length ? withPending(conversation.messages, pending) : conversation.messages;
    const shown = hidden?.size
      ? base.filter(
          (row) => ![row.id, row.entryId, row.clientMessageId, row.cloudMessageId].some((k) => k && hidden.has(k)),
        )
      : base;
    let list = withoutEndedCallStarts(dedupePlanCards(withoutQueuedRows(shown, queuedIds)));
    if (liveTurn && isTurnVisible(liveTurn)) {
      // Finished, the turn's row is named as its stored entry: a selection, pin or quote made on it
      // still holds once that entry replaces it. A reload that overtook the turn's own, or the canonical
      // copies the sync brings, may have brought the answer already.
      if (!holdsTurnAnswer(list, liveTurn))
        list = [
          ...list,
          { ...liveTurnRow(liveTurn, agentName, Date.now()), id: storedRowIdOf(liveTurn) ?? liveTurn.id },
        ];
    }
    // The files the own agent edited in a session of this device.
    return withEditRows(list, conversation.desktopRuntimeBacked ? conversation.id : null);
  }, [
    conversation.messages,
    conversation.desktopRuntimeBacked,
    conversation.id,
    pending,
    queued,
    liveTurn,
    agentName,
    hidden,
  ]);
  // Pins: the bar's entries, the activity rows merged into the transcript, the dialog.
  const pinSnapshot = useStore(pins);
  const [pinDialog, setPinDialog] = useState<PinDialogRequest | null>(null);
  useEffect(() => setPinDialog(null), [conversation.id]);
  const participants = conversation.canonicalParticipants;
  const activity = useMemo(
    () =>
      pins && pinSnapshot
        ? pinActivityRows(
            pinSnapshot.events,
            pins.viewerAccountId(),
            (account) => participants?.find((p) => p.id === `human:${account}` || p.humanId === account)?.name ?? null,
          )
        : [],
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
        if (target && "messageId" in target)
          setPinDialog({ messageId: target.messageId, unpin, scope: unpin ? scope : null });
        else if (target && !unpin)
          setPinDialog({ messageId: target.clientMessageId, unpin, scope: null, waitForDelivery: true });
      },
    });
    return () => actions.setPinning(conversation.id, null);
  }, [actions, pins, conversation.id]);
  /** The pin dialog's answer: the change it asked for, for everyone or for the viewer alone. */
  const confirmPin = (everyone: boolean) => {
    if (!pinDialog || !pins) return;
    const change = pinState ? confirmedChange(pinState, pinDialog, everyone) : null;
    setPinDialog(null);
    if (change?.messageId && pinDialog.waitForDelivery) pins.pinWhenDelivered(change.messageId, change.scope);
    else if (change) void pins.change(change.messageId, change.scope);
  };
  return { rows, entries, pinDialog, setPinDialog, confirmPin };
}

/**
 * Selecting rows while the message actions select: a press on a row and a drag over others select (or deselect)
 * each row entered.
 */
export function useRowSelection(
  actions: MessageActionsStore | undefined,
  actionState: MessageActionsSnapshot | null,
  conversationId: string,
) {
  const selected =
    actionState?.selection?.conversationId === conversationId ? new Set(actionState.selection.ids) : null;
  const dragging = useRef<boolean | null>(null);
  useEffect(() => {
    const end = () => (dragging.current = null);
    window.addEventListener("pointerup", end);
    return () => window.removeEventListener("pointerup", end);
  }, []);
  const setRowSelected = (row: TranscriptRow, on: boolean) => {
    if (actions && selected && selected.has(rowKey(row)) !== on) actions.toggleSelected(row);
  };
  const selectable = (row: TranscriptRow) =>
    Boolean(selected && actions?.itemsFor(row, conversationId).includes("select"));
  const isSelected = (row: TranscriptRow) => Boolean(selected?.has(rowKey(row)));
  /** A press on a row starts a drag that gives every row entered the pressed row's new state. */
  const press = (row: TranscriptRow) => {
    dragging.current = !isSelected(row);
    setRowSelected(row, dragging.current);
  };
  const enter = (row: TranscriptRow) => {
    if (dragging.current !== null) setRowSelected(row, dragging.current);
  };
  return { selecting: selected !== null, selectable, isSelected, press, enter };
}

/** A new last row (a live turn, a pin activity, a message being sent) slides in once; the rows a conversation opens with never do. */
export function useRowEntrance(conversationId: string, rows: TranscriptRow[], liveTurn: TurnView | null) {
  const appearances = useRef(new RowAppearances());
  const opened = useRef<string | null>(null);
  const entering = useRef<{ id: string; ms: number } | null>(null);
  const lastRow = rows[rows.length - 1];
  if (opened.current !== conversationId) {
    opened.current = conversationId;
    entering.current = null;
    for (const row of rows) if (row.id) appearances.current.know(row.id);
  } else if (lastRow?.id && slidesIn(lastRow, liveTurn?.id ?? null) && appearances.current.take(lastRow.id)) {
    const reduced =
      typeof window !== "undefined" &&
      typeof window.matchMedia === "function" &&
      window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    const base =
      typeof document !== "undefined"
        ? getComputedStyle(document.documentElement).getPropertyValue("--app-motion-base")
        : "";
    entering.current = { id: lastRow.id, ms: slideMs(base, reduced) };
  }
  return entering;
}

/** The time separators and the discussions under the rows, with whether a discussion has unread replies. */
export function useRowMarks(rows: TranscriptRow[], threadReads: ThreadReadMarks | null) {
  const separators = useMemo(() => separatorIndexes(rows), [rows]);
  const discussions = useMemo(() => discussionSummaries(rows), [rows]);
  useStore(threadReads);
  const discussionUnreadOf = (row: TranscriptRow, summary: DiscussionSummary) => {
    const key = rootKeyOf(row.cloudMessageId);
    return discussionUnread(
      key,
      summary.replies,
      threadReads && key && row.cloudConversationId ? threadReads.markOf(row.cloudConversationId, key) : 0,
    );
  };
  return { separators, discussions, discussionUnreadOf };
}
