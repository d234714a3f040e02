// One row of the transcript: a human bubble, an agent answer with its timeline, or a centred notice.
import { BUILT_IN_AVATAR, BUILT_IN_LABEL, isBuiltInIdentity } from "../support/supportConversation";
import { memo, useContext, useMemo, useState } from "react";
import { AnswerDecoratorContext, type AnswerDecoration } from "../window/conversationPieces";
import { useContactCardOpener } from "../people/ContactCard";
import type { ContactCardRequest } from "../window/windowNotices";
import { ToolTimeline } from "../activity/ToolTimeline";
import { LinkPreviewCard } from "../text/LinkPreviewCard";
import { MessageText } from "../text/MessageText";
import { PlanCardSenderContext, PlanCardView } from "../text/PlanCardView";
import { durationLabel, isStopText } from "../transcript/turns";
import type { MentionRecord, ReadReceiptSummary, RowEdit, TranscriptRow } from "../transcript/types";
import { DiffView } from "../text/DiffView";
import { isCompressedHistory } from "../transcript/wording";
import { editDiff } from "./editRows";
import { deliveryChip, NO_PROVIDER_TEXT } from "../transcript/wording";
import { MessageAttachments } from "../attachments/MessageAttachments";
import { deliveryState } from "../attachments/delivery";
import { isStickerMessage } from "../attachments/MediaMenuSection";
import { VoicePlayer } from "../voice/VoicePlayer";
import { persistTargetOf } from "../voice/transcription";
import { useDrawableImage } from "../images/useRemoteImage";
import { callEntryText, rowCallEntry } from "../calls/records";
import { replySummary } from "./messageJump";
import { BackgroundSessions, type BackgroundSessionTarget } from "./BackgroundSessions";

export interface RowViewProps {
  row: TranscriptRow;
  grouped: boolean;
  separator: string | null;
  viewerId: string;
  onStop?: () => void;
  // Stops a request that waits for another party's agent (the row's pending request).
  onStopAgentRequest?: (conversationId: string, requestId: string) => Promise<void>;
  onOpenAuthentication?: () => void;
  // A failed own message to a person who is not a contact offers a contact request.
  contactRequest?: ContactRequestOffer | null;
  // The ids the conversation's session is known by (a quote of this conversation can be opened).
  sessionIds?: readonly string[];
  // Scrolls to a message of the transcript (a quoted one), reading older pages when needed.
  onNavigate?: (ids: string[]) => void;
  // The row of the transcript this one quotes or forwards, when it holds it.
  quoted?: TranscriptRow | null;
  // Sends a failed own message again.
  onRetry?: (row: TranscriptRow) => Promise<void>;
  // An edit row: puts the file back as it was before the edit, and opens the file.
  onUndoEdit?: (edit: RowEdit) => Promise<void>;
  onOpenFile?: (path: string, edit?: RowEdit) => void;
  // Opens a background agent session an answer started, beside the conversation.
  onOpenBackgroundSession?: (session: BackgroundSessionTarget) => void;
}

/** "<sender>: <preview>" of the message a row answers; it opens that message when it is in this chat. */
function QuotedSource({
  row,
  sessionIds,
  quoted,
  onNavigate,
  className,
}: {
  row: TranscriptRow;
  sessionIds: readonly string[];
  quoted?: TranscriptRow | null;
  onNavigate?: (ids: string[]) => void;
  className: string;
}) {
  const summary = replySummary(row, sessionIds, quoted ?? null);
  if (!summary) return null;
  const ids = summary.ids;
  return ids && onNavigate ? (
    <button type="button" className={className} title="Go to the quoted message" onClick={() => onNavigate(ids)}>
      {summary.text}
    </button>
  ) : (
    <span className={className}>{summary.text}</span>
  );
}

export interface ContactRequestOffer {
  // An outgoing request is already pending.
  pending: boolean;
  send: () => Promise<void>;
}

// An answer's text as the conversation's wrappers show it.
function useDecorated(text: string | undefined, answer: boolean): AnswerDecoration | null {
  const decorate = useContext(AnswerDecoratorContext);
  return useMemo(
    () => (text && answer && decorate ? decorate(text) : text ? { text } : null),
    [text, answer, decorate],
  );
}

// The card of a turn that compresses the conversation before its request.
const COMPRESSION: Record<string, [string, string | null]> = {
  compacting: [
    "Compressing conversation…",
    "Tamsu is summarizing older history before sending the next model request. New messages will wait in the queue.",
  ],
  compacted: [
    "Conversation compressed",
    "The preserved summary is in the session and Tamsu is continuing with the queued request.",
  ],
  compaction_failed: ["Compression needs attention", null],
};

function CompressionCard({ status, detail }: { status: string; detail: string }) {
  const card = COMPRESSION[status];
  if (!card) return null;
  return (
    <div className="tamsu-compression-card" role="status">
      <strong>{card[0]}</strong>
      <p>{card[1] ?? detail}</p>
    </div>
  );
}

function AgentRow(props: RowViewProps) {
  const { row, onStop, onStopAgentRequest, onOpenAuthentication } = props;
  const turn = row.turn!;
  const [folded, setFolded] = useState(false);
  const [stopping, setStopping] = useState(false);
  const answer = useDecorated(turn.assistantText, true);
  const duration = durationLabel(turn.startedAtMs, turn.completedAtMs);
  const stopped = turn.status === "cancelled";
  // The compression card says why a compression failed.
  const error =
    turn.error && turn.error !== turn.assistantText && turn.status !== "compaction_failed" ? turn.error : null;
  const pending =
    !turn.completed && turn.pendingCollaborationAgentRequest?.requestId ? turn.pendingCollaborationAgentRequest : null;
  const stopRequest =
    pending && onStopAgentRequest
      ? () => {
          setStopping(true);
          void onStopAgentRequest(pending.conversationId, pending.requestId).finally(() => setStopping(false));
        }
      : null;
  const stop = stopRequest ? (
    <button
      type="button"
      className="tamsu-stop"
      aria-label={stopping ? "Stopping agent request" : "Stop agent request"}
      title={stopping ? "Stopping…" : undefined}
      disabled={stopping}
      onClick={stopRequest}
    >
      Stop
    </button>
  ) : onStop ? (
    <button
      type="button"
      className="tamsu-stop"
      aria-label={turn.pendingCollaborationAgentRequest ? "Stop agent request" : "Stop"}
      onClick={onStop}
    >
      Stop
    </button>
  ) : null;
  // Without a timeline the wait and its stop stand on their own line.
  const timelineShown = Boolean(turn.thinkingText || turn.tools.length > 0);
  return (
    <article className="tamsu-row tamsu-row-agent" data-row-id={row.id}>
      <header>
        <span className="tamsu-sender">{row.sender}</span>
        {row.senderOwnerName && <span className="tamsu-owner">{row.senderOwnerName}</span>}
        <time>{row.time}</time>
      </header>
      <QuotedSource
        row={row}
        sessionIds={props.sessionIds ?? []}
        quoted={props.quoted}
        onNavigate={props.onNavigate}
        className="tamsu-quoted-source"
      />
      <ToolTimeline turn={turn} stopControl={stop} />
      <BackgroundSessions turn={turn} onOpen={props.onOpenBackgroundSession} />
      {pending && !timelineShown && (
        <p className="tamsu-waiting-agent" role="status">
          Waiting for agent response
          {stop}
        </p>
      )}
      <CompressionCard status={turn.status} detail={turn.error || turn.message} />
      {answer?.text && turn.completed && (
        <button type="button" className="tamsu-fold-answer" aria-expanded={!folded} onClick={() => setFolded(!folded)}>
          {folded ? "Show response" : "Hide response"}
        </button>
      )}
      {answer?.text && !folded && <MessageText text={answer.text} tone={stopped ? "muted" : "normal"} />}
      {turn.completed && answer?.text && <LinkPreviewCard text={answer.text} automatic={row.role === "owned-agent"} />}
      {turn.completed && answer?.after}
      {/* A stopped answer says so, also under the part that came before the stop. */}
      {stopped && (
        <p className="tamsu-muted tamsu-stop-notice">
          {isStopText(turn.message) ? turn.message.trim() : "Response stopped"}
        </p>
      )}
      {error && (
        <p className="tamsu-row-error" role="status">
          Failed: {error}
          {error === NO_PROVIDER_TEXT && onOpenAuthentication && (
            <button type="button" onClick={onOpenAuthentication}>
              Open authentication
            </button>
          )}
        </p>
      )}
      {duration && <footer className="tamsu-duration">{duration}</footer>}
    </article>
  );
}

// A person mentioned by identity opens their contact card.
const openMentionCard = (openContactCard: (request: ContactCardRequest) => void, mention: MentionRecord) => {
  const account =
    mention.humanId || (mention.identityId?.startsWith("human:") ? mention.identityId.slice("human:".length) : null);
  if (account) openContactCard({ accountId: account.replace(/^human:/, ""), name: mention.label.replace(/^@/, "") });
};

function NotDelivered({ offer }: { offer: ContactRequestOffer }) {
  const [state, setState] = useState<"idle" | "sending" | "sent" | "failed">(offer.pending ? "sent" : "idle");
  const shownState = offer.pending && state === "idle" ? "sent" : state;
  return (
    <p className="tamsu-not-delivered" role="status">
      Message not delivered.{" "}
      {shownState === "failed" ? (
        "Try again from Contacts."
      ) : (
        <button
          type="button"
          disabled={shownState !== "idle"}
          onClick={() => {
            setState("sending");
            offer.send().then(
              () => setState("sent"),
              () => setState("failed"),
            );
          }}
        >
          {shownState === "sending" ? "Sending…" : shownState === "sent" ? "Request sent" : "Send contact request"}
        </button>
      )}
    </p>
  );
}

const RETRYABLE = new Set(["failed", "processing_failed", "partial"]);

// Whether the row's media draws its own delivery overlay (an attachment-only image or video message).
const mediaOverlay = (row: TranscriptRow) =>
  !row.text?.trim() && !!row.attachments?.some((a) => a.kind === "image" || (a.mimeType ?? "").startsWith("video/"));

function useRetry(props: RowViewProps): { run: () => void; running: boolean } | null {
  const { row, onRetry } = props;
  const [running, setRunning] = useState(false);
  if (
    !row.isOwnMessage ||
    !onRetry ||
    props.contactRequest ||
    !RETRYABLE.has((row.statusChips?.[0] ?? "").toLowerCase())
  )
    return null;
  return {
    running,
    run: () => {
      if (running) return;
      setRunning(true);
      void onRetry(row).finally(() => setRunning(false));
    },
  };
}

function RetryControl({
  retry,
  word,
  detail,
}: {
  retry: { run: () => void; running: boolean };
  word: string;
  detail?: string;
}) {
  return (
    <button
      type="button"
      className="tamsu-retry"
      aria-label={retry.running ? "Retrying message" : "Retry sending message"}
      title={detail}
      disabled={retry.running}
      onClick={retry.run}
    >
      {retry.running ? "Retrying…" : `${word} · Retry`}
    </button>
  );
}

function Bubble(props: RowViewProps) {
  const { row, grouped, viewerId } = props;
  const shown = useDecorated(row.text, !row.isOwnMessage);
  const retry = useRetry(props);
  const overlay = mediaOverlay(row);
  // Over a message of media alone its time and checks stand on the media, and only there.
  const timeOnMedia = overlay && (deliveryState(null, row.statusChips?.[0])?.checks ?? 0) > 0;
  const planSender = useContext(PlanCardSenderContext);
  const openContactCard = useContactCardOpener();
  // The built-in agent's messages carry its own picture, and the tag that goes with it.
  const picture =
    !row.isOwnMessage &&
    row.senderIdentityId &&
    isBuiltInIdentity({ sourceIdentityId: row.senderIdentityId, agentId: row.senderIdentityId })
      ? BUILT_IN_AVATAR
      : null;
  return (
    <article className={`tamsu-row tamsu-bubble ${row.isOwnMessage ? "tamsu-own" : "tamsu-peer"}`} data-row-id={row.id}>
      {!grouped && row.showSenderMeta && (
        <header className="tamsu-sender">
          {!row.isOwnMessage && row.senderIdentityId?.startsWith("human:") ? (
            <button
              type="button"
              className="tamsu-sender-name"
              aria-label={`Open ${row.sender} profile`}
              onClick={(event) =>
                openContactCard({
                  accountId: row.senderIdentityId!.slice("human:".length),
                  name: row.sender,
                  anchor: event.currentTarget.getBoundingClientRect(),
                })
              }
            >
              {row.sender}
            </button>
          ) : (
            row.sender
          )}
          {picture && <img className="tamsu-sender-avatar" src={picture} alt="" />}
          {picture === BUILT_IN_AVATAR && <span className="tamsu-sender-tag">{BUILT_IN_LABEL}</span>}
        </header>
      )}
      {row.voiceMessage && <VoicePlayer voice={row.voiceMessage} target={persistTargetOf(row)} />}
      {row.attachments?.length ? (
        <MessageAttachments
          attachments={row.attachments}
          own={!!row.isOwnMessage}
          chip={row.statusChips?.[0]}
          time={overlay ? row.time : undefined}
          stickerMessage={isStickerMessage(row)}
          onRetry={retry && overlay ? retry.run : undefined}
          retrying={retry?.running}
        />
      ) : null}
      {row.planCard && (
        <PlanCardView card={row.planCard} viewerId={planSender?.viewerId ?? viewerId} send={planSender?.send ?? null} />
      )}
      {shown?.text && (
        <MessageText
          text={shown.text}
          mentions={row.mentions}
          onMention={(mention) => openMentionCard(openContactCard, mention)}
        />
      )}
      {shown?.text && <LinkPreviewCard text={shown.text} automatic={Boolean(row.isOwnMessage)} />}
      {shown?.after}
      <footer>
        {!timeOnMedia && <time>{row.time}</time>}
        {row.edited && <span className="tamsu-edited-mark">edited</span>}
        <QuotedSource
          row={row}
          sessionIds={props.sessionIds ?? []}
          quoted={props.quoted}
          onNavigate={props.onNavigate}
          className="tamsu-reply-summary"
        />
        {retry && !overlay ? (
          <RetryControl
            retry={retry}
            word={(row.statusChips?.[0] ?? "").toLowerCase() === "partial" ? "Partial" : "Failed"}
            detail={row.detail}
          />
        ) : (
          row.isOwnMessage &&
          !timeOnMedia &&
          deliveryChip(row.statusChips) && (
            <span className={`tamsu-chip tamsu-chip-${deliveryChip(row.statusChips)!.glyph}`}>
              {deliveryChip(row.statusChips)!.label}
            </span>
          )
        )}
        {row.isOwnMessage && row.readReceiptSummary && <ReadReceipts summary={row.readReceiptSummary} />}
      </footer>
      {/* Why the message did not go out (its upload's failure, say), beside it. */}
      {retry && row.detail && (
        <p className="tamsu-row-error" role="status">
          {row.detail}
        </p>
      )}
      {row.isOwnMessage && props.contactRequest && row.statusChips?.includes("failed") && (
        <NotDelivered offer={props.contactRequest} />
      )}
    </article>
  );
}

/** A row of the agent's actions: who, what, the detail, when, and that its trace is shown. */
function ActionRow({ row }: { row: TranscriptRow }) {
  return (
    <article className="tamsu-row tamsu-row-action" data-row-id={row.id}>
      <header>
        <span className="tamsu-sender">{row.sender}</span>
        <time>{row.time}</time>
        <span className="tamsu-trace-mark">Trace visible</span>
      </header>
      {row.text && <p>{row.text}</p>}
      {row.detail && <p className="tamsu-muted">{row.detail}</p>}
    </article>
  );
}

/** A row of an edit: "<sender> • <time>", its text, the file it changed with its diff, then its status chips and detail. */
function EditRow({ row, onUndoEdit, onOpenFile }: Pick<RowViewProps, "row" | "onUndoEdit" | "onOpenFile">) {
  const chip = deliveryChip(row.statusChips);
  const edit = row.edit;
  const [expanded, setExpanded] = useState(true);
  const [undo, setUndo] = useState<"idle" | "running" | "done">("idle");
  const diff = useMemo(() => (edit ? editDiff(edit.diff) : null), [edit]);
  return (
    <article className="tamsu-row tamsu-row-edit" data-row-id={row.id}>
      <header>
        {row.sender} • {row.time}
      </header>
      {row.text && <MessageText text={row.text} />}
      {edit && diff && (
        <div className="tamsu-edit-file">
          <span className="tamsu-edit-path">{edit.path}</span>
          <span className="tamsu-edit-additions">+{diff.additions}</span>
          <span className="tamsu-edit-deletions">-{diff.deletions}</span>
          {onOpenFile && (
            <button type="button" aria-label={`Open ${edit.path}`} onClick={() => onOpenFile(edit.path, edit)}>
              Open
            </button>
          )}
          {onUndoEdit && (
            <button
              type="button"
              disabled={undo !== "idle"}
              onClick={() => {
                setUndo("running");
                onUndoEdit(edit).then(
                  () => setUndo("done"),
                  () => setUndo("idle"),
                );
              }}
            >
              {undo === "done" ? "Undone" : "Undo"}
            </button>
          )}
          <button
            type="button"
            aria-expanded={expanded}
            aria-label={expanded ? "Collapse diff preview" : "Expand diff preview"}
            onClick={() => setExpanded(!expanded)}
          >
            {expanded ? "▾" : "▸"}
          </button>
        </div>
      )}
      {edit && expanded && <DiffView text={edit.diff} />}
      <footer>
        {chip && <span className={`tamsu-chip tamsu-chip-${chip.glyph}`}>{chip.label}</span>}
        {row.detail && <span className="tamsu-muted">{row.detail}</span>}
      </footer>
    </article>
  );
}

/** The checkpoint a compression left in the session: what it means, and the summary it keeps on request. */
function CompressedHistoryRow({ row }: { row: TranscriptRow }) {
  const [open, setOpen] = useState(false);
  return (
    <article className="tamsu-row tamsu-row-compressed" data-row-id={row.id} role="note">
      <header>
        <span className="tamsu-sender">Tamsu</span>
        <time>{row.time}</time>
      </header>
      <strong>Conversation compressed</strong>
      <p>Older history is now a compact checkpoint. Recent messages stay available for the next response.</p>
      {row.text.trim() && (
        <button type="button" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? "Hide summary" : "Show summary"}
        </button>
      )}
      {open && <MessageText text={row.text} tone="muted" />}
    </article>
  );
}

/** "<n> Seen" with up to four readers' avatars; the title names them when they are known. */
export function ReadReceipts({ summary }: { summary: ReadReceiptSummary }) {
  const named = summary.participants.map((p) => p.name).filter(Boolean);
  const title = named.length ? `Seen by ${named.join(", ")}` : `${summary.count} seen`;
  return (
    <span className="tamsu-read-receipts" title={title} aria-label={title}>
      {summary.participants.slice(0, 4).map((p) => (
        <ReceiptAvatar key={p.id} name={p.name} picture={p.avatar ?? null} />
      ))}
      <span>{summary.count} Seen</span>
    </span>
  );
}

// A reader's picture (a remote one comes through the image loader), else the first letter of the name.
function ReceiptAvatar({ name, picture }: { name: string; picture: string | null }) {
  const drawable = useDrawableImage(picture);
  return drawable ? (
    <img className="tamsu-receipt-avatar" src={drawable} alt="" />
  ) : (
    <span className="tamsu-receipt-avatar" aria-hidden="true">
      {(name || "?").slice(0, 1).toUpperCase()}
    </span>
  );
}

export const TranscriptRowView = memo(function TranscriptRowView(props: RowViewProps) {
  const { row, separator } = props;
  const call = rowCallEntry(row);
  const body = call ? (
    <div className="tamsu-row tamsu-row-system tamsu-row-call" role="note" data-call-outcome={call.outcome}>
      {callEntryText(call)}
    </div>
  ) : row.turn && (row.role === "owned-agent" || row.role === "external-agent") ? (
    <AgentRow {...props} />
  ) : row.role === "action" ? (
    <ActionRow row={row} />
  ) : row.role === "edit" ? (
    <EditRow row={row} onUndoEdit={props.onUndoEdit} onOpenFile={props.onOpenFile} />
  ) : isCompressedHistory(row) ? (
    <CompressedHistoryRow row={row} />
  ) : row.role === "system" ? (
    <div className="tamsu-row tamsu-row-system" role="note">
      {row.text}
      {row.detail ? ` · ${row.detail}` : ""}
    </div>
  ) : (
    <Bubble {...props} />
  );
  return (
    <>
      {separator && (
        <div className="tamsu-time-separator" role="separator">
          {separator}
        </div>
      )}
      {body}
    </>
  );
});
