// The workspace store's live turns and queue: following a turn until it finishes, the rows pending in a session
// (being sent, queued, a runtime line or a note), the queue and its drain once nothing runs, and stopping a turn.
import type { WorkspaceLoading } from "./workspaceLoading";
import type { WorkspacePorts } from "./workspacePorts";
import { MessageQueue, queuedMessageId, type QueuedMessage } from "../composer/queue";
import { LiveTurnBuffer } from "../transcript/runtimeRows";
import { isPlaceholderTurnId } from "../transcript/turns";
import type { RowAttachment, RowVoiceMessage, TranscriptRow, TurnView } from "../transcript/types";
import { readMessageAction, type MessageAction } from "../envelopes/records";
import { NO_PROVIDER_TEXT, isNoProviderText, timeLabel } from "../transcript/wording";
import type { DesktopChatState } from "../chats/chatState";
import { browserStore } from "../composer/preferences";
import { errorText, type WorkspaceCore } from "./workspaceCore";
import type { SendOptions } from "./workspacePorts";

/** Starts a turn of the desktop agent in a session, as sending does. */
export type TurnStarter = (
  target: string,
  text: string,
  attachmentPaths: string[],
  rowAttachments?: RowAttachment[],
  voice?: RowVoiceMessage | null,
  messageAction?: MessageAction | null,
  queuedId?: string | null,
  transcribe?: SendOptions["transcribe"],
) => Promise<void>;

export class WorkspaceTurns {
  constructor(
    private readonly core: WorkspaceCore,
    private readonly ports: WorkspacePorts,
    private readonly loading: WorkspaceLoading,
    /** Starts a turn of the desktop agent, as sending does. */
    private readonly startTurn: TurnStarter,
  ) {
    this.queue = new MessageQueue(ports.store === undefined ? browserStore() : ports.store);
  }

  private readonly buffers = new Map<string, { buffer: LiveTurnBuffer; stop: () => void }>();
  private readonly cancelledTurns = new Set<string>();
  private reloads = 0;
  private readonly queuedWrites = new Map<string, Promise<unknown>>();
  readonly queue: MessageQueue;

  liveTurnOf(sessionId: string): TurnView | undefined {
    const turn = this.core.snapshot.liveTurns.get(sessionId);
    return turn && !turn.completed && !isPlaceholderTurnId(turn.id) ? turn : undefined;
  }

  pendingRow(sessionId: string, row: TranscriptRow | null): void {
    const pending = new Map(this.core.snapshot.pending);
    if (row) pending.set(sessionId, [...(pending.get(sessionId) ?? []), row]);
    else pending.delete(sessionId);
    this.core.update({ pending });
  }

  dropPending(sessionId: string, id: string): void {
    const pending = new Map(this.core.snapshot.pending);
    const rows = (pending.get(sessionId) ?? []).filter((row) => row.id !== id);
    if (rows.length) pending.set(sessionId, rows);
    else pending.delete(sessionId);
    this.core.update({ pending });
  }

  markPending(sessionId: string, id: string, chip: string): void {
    this.patchPending(sessionId, id, { statusChips: [chip] });
  }

  patchPending(sessionId: string, id: string, patch: Partial<TranscriptRow>): void {
    const pending = new Map(this.core.snapshot.pending);
    const rows = pending.get(sessionId);
    if (!rows) return;
    pending.set(
      sessionId,
      rows.map((row) => (row.id === id ? { ...row, ...patch } : row)),
    );
    this.core.update({ pending });
  }

  enqueue(
    sessionId: string,
    text: string,
    attachmentPaths: string[],
    messageAction: MessageAction | null = null,
  ): void {
    const at = this.core.now();
    const message: QueuedMessage = {
      id: queuedMessageId(sessionId, this.core.uuid()),
      createdAtMs: at,
      sessionId,
      scope: "chat",
      text,
      time: timeLabel(at),
      attachments: attachmentPaths.map((path) => ({ path, name: path.split("/").pop() ?? path })),
      ...(messageAction ? { messageAction } : {}),
    };
    this.queue.add(message);
    this.core.update({});
    // The queued message also stands in the canonical store, as queued, under its own id.
    this.writeQueued(message.id, () =>
      this.ports.invoke("desktop_canonical_append_message", {
        request: {
          id: message.id,
          sessionId,
          senderIdentityId: this.ports.humanIdentityId ?? "",
          senderRole: "user",
          messageKind: "text",
          contentText: text,
          content: {
            sender: "Me",
            timeLabel: message.time,
            timestampMs: at,
            deliveryState: "queued",
            queuedMessage: true,
            queueState: "queued",
            queueUpdatedAtMs: at,
            ...(messageAction ? { messageAction, replyToMessageId: messageAction.source.sourceMessageId } : {}),
          },
          createdAtMs: at,
          parentMessageId:
            messageAction && messageAction.source.sourceSessionId === sessionId
              ? messageAction.source.sourceMessageId
              : null,
          status: "queued",
          sourceTransport: "desktop-chat-ui",
          sourceEventId: `desktop-chat-ui:${message.id}`,
        },
      }),
    ).catch((error) => console.warn("[chat-queue] queued message not saved", errorText(error, "")));
  }

  /** Canonical writes of one queued message, one after another. */
  writeQueued(id: string, write: () => Promise<unknown>): Promise<unknown> {
    const next = (this.queuedWrites.get(id) ?? Promise.resolve()).catch(() => undefined).then(write);
    this.queuedWrites.set(id, next);
    void next.finally(() => this.queuedWrites.get(id) === next && this.queuedWrites.delete(id)).catch(() => undefined);
    return next;
  }

  /** A turn the back end runs that this window did not start (a request from the cloud, a turn left from before a reload): shown live like its own. */
  followTurn(first: TurnView): void {
    if (!first.sessionId || first.completed) return;
    if (this.core.snapshot.liveTurns.get(first.sessionId)?.id === first.id) return;
    this.watch(first.sessionId, first);
  }

  watch(sessionId: string, first: TurnView): void {
    this.buffers.get(sessionId)?.stop();
    const buffer = new LiveTurnBuffer((turn) => {
      if (this.cancelledTurns.has(turn.id) && !turn.completed) return;
      const liveTurns = new Map(this.core.snapshot.liveTurns);
      liveTurns.set(sessionId, turn);
      this.core.update({ liveTurns });
      if (turn.completed) void this.finishTurn(sessionId, turn);
    });
    buffer.push(first);
    const stop = first.completed ? () => undefined : this.ports.watchTurn(first.id, (turn) => buffer.push(turn));
    this.buffers.set(sessionId, { buffer, stop });
  }

  private async finishTurn(sessionId: string, turn: TurnView): Promise<void> {
    this.buffers.get(sessionId)?.stop();
    this.buffers.delete(sessionId);
    const ticket = (this.reloads += 1);
    const shown = this.core.snapshot.activeConvId === sessionId;
    try {
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", {
        activeSessionId: shown ? sessionId : this.core.snapshot.activeConvId || null,
      });
      if (ticket === this.reloads) {
        this.core.takeState(state);
        const liveTurns = new Map(this.core.snapshot.liveTurns);
        liveTurns.delete(sessionId);
        const pending = new Map(this.core.snapshot.pending);
        pending.delete(sessionId);
        const backgroundOutcomes = new Map(this.core.snapshot.backgroundOutcomes);
        if (!shown) {
          this.core.unread.set(sessionId, (this.core.unread.get(sessionId) ?? 0) + 1);
          backgroundOutcomes.set(
            sessionId,
            turn.succeeded ? "completed" : turn.status === "cancelled" ? "stopped" : "failed",
          );
        }
        this.core.update({ chatState: state, liveTurns, pending, backgroundOutcomes });
        void this.loading.refreshCanonical(sessionId);
      }
    } catch (error) {
      this.core.fail(error, "Unable to load chat sessions");
    }
    if (turn.error && isNoProviderText(turn.error)) this.core.fail(NO_PROVIDER_TEXT, NO_PROVIDER_TEXT);
    await this.drainQueue(sessionId);
  }

  /** Sends the first queued message of a session once nothing runs there. */
  async drainQueue(sessionId: string): Promise<void> {
    if (this.liveTurnOf(sessionId) || this.core.snapshot.sendingSessionId) return;
    const next = this.queue.takeFirst(sessionId);
    if (!next) return;
    this.core.update({});
    try {
      const active = await this.ports.invoke<TurnView | null>("desktop_chat_session_active_turn", { sessionId });
      if (active && !active.completed) {
        this.queue.putBack(next);
        this.core.update({});
        this.watch(sessionId, active);
        return;
      }
    } catch {
      // Nothing known about a running turn: the start below reports a real conflict.
    }
    const queuedAction = readMessageAction(next.messageAction);
    await this.startTurn(
      sessionId,
      next.text,
      next.attachments.map((item) => item.path),
      [],
      null,
      queuedAction,
      next.id,
    ).catch(() => {
      this.queue.putBack(next);
      this.core.fail("Unable to send queued chat message", "Unable to send queued chat message");
    });
  }

  /** A system line of the session itself, such as a runtime change made from the composer. */
  addRuntimeLine(sessionId: string, text: string, detail: string): void {
    const at = this.core.now();
    this.pendingRow(sessionId, {
      id: `runtime:${this.core.uuid()}`,
      role: "system",
      sender: "",
      text,
      detail,
      time: timeLabel(at),
      timestampMs: at,
    });
  }

  /** A reply of a command run here, shown as a system row from the agent. */
  addNote(sessionId: string, text: string, sender: string): void {
    const at = this.core.now();
    this.pendingRow(sessionId, {
      id: `note:${this.core.uuid()}`,
      role: "system",
      sender,
      text,
      time: timeLabel(at),
      timestampMs: at,
    });
  }

  /** Takes a queued message out and marks its canonical row cancelled; when that fails it is queued first again. */
  async cancelQueued(sessionId: string, id: string): Promise<string | null> {
    const found = this.queue.remove(sessionId, id);
    this.core.update({});
    if (!found) return null;
    try {
      await this.writeQueued(id, () =>
        this.ports.invoke("desktop_canonical_update_message_delivery", {
          request: {
            messageId: id,
            sessionId,
            status: "cancelled",
            deliveryState: "cancelled",
            deliveredRecipientIds: [],
            pendingRecipientIds: [],
            exhaustedRecipientIds: [],
          },
        }),
      );
    } catch {
      this.queue.putBack(found);
      this.core.fail("Unable to synchronize queued cancellation", "Unable to synchronize queued cancellation");
      return null;
    }
    return found.text;
  }

  /** Cancels a queued message and hands its text back for the draft. */
  editQueued(sessionId: string, id: string): Promise<string | null> {
    return this.cancelQueued(sessionId, id);
  }

  async stop(sessionId: string): Promise<void> {
    const turn = this.core.snapshot.liveTurns.get(sessionId);
    if (!turn || turn.completed) {
      this.core.update({ sendingSessionId: null });
      return;
    }
    this.cancelledTurns.add(turn.id);
    const liveTurns = new Map(this.core.snapshot.liveTurns);
    liveTurns.delete(sessionId);
    this.core.update({ liveTurns });
    try {
      await this.ports.invoke("desktop_chat_cancel_turn", { turnId: turn.id });
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: sessionId });
      this.core.takeState(state);
      this.core.update({ chatState: state });
    } catch (error) {
      this.core.fail(error, "Unable to stop chat turn");
    }
  }

  dispose(): void {
    this.core.stopSources();
    for (const { buffer, stop } of this.buffers.values()) {
      stop();
      buffer.dispose();
    }
    this.buffers.clear();
  }
}
