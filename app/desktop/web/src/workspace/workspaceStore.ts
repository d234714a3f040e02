// The workspace state of one window and its actions: sending, and the store that composes the owner of the
// state (workspaceCore) with its parts (workspaceLoading, workspaceSelection, workspaceSessionActions,
// workspaceTurns and sending).
import { decideSend, type SendConversation } from "../composer/sendDecision";
import { matchModel, type LocalCommand } from "../composer/slashCommands";
import type { RowAttachment, RowEdit, RowVoiceMessage, TranscriptRow, TurnView } from "../transcript/types";
import { voiceForAgent, type MessageAction } from "../envelopes/records";
import { definitionContextMessage, type AgentSessionMetadata } from "../cloudAgents/definitions";
import { NO_PROVIDER_TEXT, isNoProviderText, timeLabel } from "../transcript/wording";
import type { DesktopChatState } from "../chats/chatState";
import { DRAFT_LOCAL_CHAT, isPlaceholderName, titleFromMessage, type ChatConversation } from "../chats/conversation";
import type { PreparedAttachment } from "../envelopes/records";
import { withTranscript } from "../voice/composerVoice";
import { errorText, WorkspaceCore } from "./workspaceCore";
import { WorkspaceLoading } from "./workspaceLoading";
import type { SendOptions, WorkspacePorts, WorkspaceSnapshot } from "./workspacePorts";
import { WorkspaceSelection } from "./workspaceSelection";
import { WorkspaceSessionActions } from "./workspaceSessionActions";
import { WorkspaceTurns } from "./workspaceTurns";
import type { Readable } from "../shared/store";
import { isKeptInConversation } from "../window/conversationSources";

export const VOICE_MESSAGE_TEXT = "Voice message";
// How long the turn that cannot start shows as starting before the no-provider answer.
const NO_PROVIDER_PAUSE_MS = 450;
// A request the turn has taken is delivered to the agent; the store's delivery words have no "sent".
const TAKEN = "delivered";

/** Sending: a message, a voice message, a retry, a skill or a model chosen by command, each into its session. */
export class WorkspaceSending {
  constructor(
    private readonly core: WorkspaceCore,
    private readonly ports: WorkspacePorts,
    private readonly loading: WorkspaceLoading,
    private readonly turns: WorkspaceTurns,
  ) {}

  /** Without any provider access here, opens the agent authentication; true when it did. */
  askForProviderAccess(): boolean {
    if (this.ports.hasProviderAccess?.() ?? true) return false;
    this.ports.openAuthentication?.();
    return true;
  }

  private conversationFor(id: string): SendConversation | null {
    const shown = this.core.snapshot.shown;
    if (!shown || (shown.id !== id && shown.canonicalSessionId !== id)) {
      const known = this.core.snapshot.conversations.find((conversation) => conversation.id === id);
      return known ? { id: known.id, route: "local-agent" } : null;
    }
    return { id: shown.id, route: "local-agent", isUnsavedDraft: shown.id === DRAFT_LOCAL_CHAT };
  }

  // The last send failed but its conversation keeps the message, failed with Retry (its files with it).
  private keptFailure = false;

  /** Whether the last send that failed left its message stored, failed with Retry; asked once. */
  takeKeptFailure(): boolean {
    const kept = this.keptFailure;
    this.keptFailure = false;
    return kept;
  }

  /** The one entry for the main composer; resolves to the local command to run here, if any. */
  async send(
    text: string,
    attachmentPaths: string[] = [],
    rowAttachments: RowAttachment[] = [],
    voice: RowVoiceMessage | null = null,
    options: SendOptions = {},
  ): Promise<LocalCommand | null> {
    const target = this.core.snapshot.shown?.id ?? DRAFT_LOCAL_CHAT;
    const source = this.core.sources.owning(target);
    const messageAction = options.messageAction ?? null;
    if (source && (text.trim() || rowAttachments.length) && !text.trim().startsWith("/")) {
      this.core.update({ error: null });
      this.keptFailure = false;
      options.onTaken?.();
      const sendOptions = {
        ...(messageAction ? { messageAction } : {}),
        ...(options.mentions?.length ? { mentions: options.mentions } : {}),
      };
      // A source that can stores the message as sending before its files go up: an upload that fails, or a
      // window closed meanwhile, then leaves it failed with Retry, where it survives a restart.
      const heldId =
        rowAttachments.length && source.hold
          ? await source.hold(target, { text, attachments: rowAttachments, ...sendOptions }).catch(() => null)
          : null;
      // Otherwise, while the files go up, a row of this window carries them: their upload ring and its cancel.
      const uploading = rowAttachments.length && !heldId ? `msg:upload:${this.core.uuid()}` : null;
      if (uploading) {
        const at = this.core.now();
        this.turns.pendingRow(target, {
          id: uploading,
          role: "user",
          sender: "Me",
          isOwnMessage: true,
          text,
          time: timeLabel(at),
          timestampMs: at,
          statusChips: ["sending"],
          attachments: rowAttachments,
        });
      }
      let prepared: PreparedAttachment[] = [];
      try {
        // Files go up first, so the message carries the cloud's records of them.
        if (rowAttachments.length) prepared = await this.prepareCloud(rowAttachments);
      } catch (error) {
        // A failed or cancelled upload stays in view with what happened to it, beside the message.
        const reason = errorText(error, "Unable to send message.");
        if (heldId) {
          await source.failHeld?.(target, heldId, reason).catch(() => undefined);
          this.keptFailure = true;
        } else options.onLost?.();
        if (uploading) this.turns.patchPending(target, uploading, { statusChips: ["failed"], detail: reason });
        this.core.fail(error, "Unable to send message.");
        return null;
      }
      // From here the conversation shows the message itself (and keeps it when sending fails).
      if (uploading) this.turns.dropPending(target, uploading);
      try {
        await source.send(target, text, attachmentPaths, prepared, { ...sendOptions, ...(heldId ? { heldId } : {}) });
      } catch (error) {
        if (isKeptInConversation(error)) this.keptFailure = true;
        else options.onLost?.();
        this.core.fail(error, "Unable to send message.");
      }
      return null;
    }
    const decision = decideSend({
      inDesktopShell: this.ports.inDesktopShell,
      text,
      attachmentCount: attachmentPaths.length,
      targetSessionId: target,
      shownConversationId: target,
      conversation: this.conversationFor(target),
      mentionScopeId: target,
      hasProviderAccess: this.ports.hasProviderAccess?.() ?? true,
      sessionTurnRunning: Boolean(this.turns.liveTurnOf(target)),
      sendInFlightSessionId: this.core.snapshot.sendingSessionId,
    });
    this.core.update({ error: null });
    switch (decision.kind) {
      case "nothing":
      case "drop":
      case "preview-only":
        return null;
      case "fail":
        this.core.fail(decision.message, decision.message);
        return null;
      case "local-command":
        return decision.command;
      case "queue":
        this.turns.enqueue(target, text, attachmentPaths, messageAction);
        return null;
      case "no-provider":
        if (decision.openAuthentication) this.ports.openAuthentication?.();
        await this.answerWithoutProvider(target, text);
        return null;
      case "start-turn":
        await this.startTurn(
          target,
          text,
          attachmentPaths,
          rowAttachments,
          voice,
          messageAction,
          null,
          options.transcribe,
        );
        return null;
      default:
        this.core.fail(
          "This chat is unavailable. Try again from the chat list.",
          "This chat is unavailable. Try again from the chat list.",
        );
        return null;
    }
  }

  private prepareCloud(attachments: readonly RowAttachment[]): Promise<PreparedAttachment[]> {
    if (!this.ports.prepareCloudAttachments) return Promise.reject(new Error("Attachment upload is unavailable."));
    return this.ports.prepareCloudAttachments(attachments);
  }

  /**
   * Without any provider access the message still stands in its session (a session of its own for the draft)
   * and "Tamsu" answers it with a failed reply that says why, kept like any other message.
   */
  private async answerWithoutProvider(target: string, text: string): Promise<void> {
    this.core.fail(NO_PROVIDER_TEXT, NO_PROVIDER_TEXT);
    const human = this.core.catalog?.profile?.humanIdentityId || this.ports.humanIdentityId || "";
    const agent = this.core.catalog?.profile?.activeAgentIdentityId || null;
    let sessionId = target;
    if (
      target.startsWith("draft:") ||
      !this.core.snapshot.conversations.some((c) => c.id === target || c.canonicalSessionId === target)
    ) {
      sessionId = `session:self-agent:${this.core.uuid()}`;
      try {
        await this.ports.invoke("desktop_canonical_open_or_create_session_fast", {
          request: {
            id: sessionId,
            kind: "self-agent",
            title: text.trim() ? titleFromMessage(text) : "New chat",
            status: "active",
            createdByIdentityId: agent ?? human,
            primaryIdentityId: agent,
            relationshipIdentityId: null,
            participantIdentityIds: [human, agent].filter(Boolean),
            metadata: { createdFrom: "chat-create-flow", titleSource: text.trim() ? "first-message" : "placeholder" },
          },
        });
      } catch (error) {
        this.core.fail(error, "Unable to start chat session");
        return;
      }
      this.core.update({ activeConvId: sessionId, error: NO_PROVIDER_TEXT });
    }
    const at = this.core.now();
    const requestId = `msg:ui:${this.core.uuid()}`;
    this.turns.pendingRow(sessionId, {
      id: requestId,
      role: "user",
      sender: "Me",
      isOwnMessage: true,
      text,
      time: timeLabel(at),
      timestampMs: at,
      statusChips: ["sent"],
    });
    await this.saveRequest(sessionId, requestId, text, at, "sent");
    if (sessionId !== target) await this.loading.refreshCatalog();
    // The turn that never starts shows as starting for a moment before its answer.
    const liveTurns = new Map(this.core.snapshot.liveTurns);
    liveTurns.set(sessionId, {
      id: `turn:no-provider-pending:${requestId}`,
      sessionId,
      prompt: text,
      status: "starting",
      message: "Working…",
      assistantText: "",
      thinkingText: "",
      tools: [],
      completed: false,
      succeeded: false,
      startedAtMs: at,
    });
    this.core.update({ liveTurns });
    await new Promise((resolve) => setTimeout(resolve, NO_PROVIDER_PAUSE_MS));
    const after = new Map(this.core.snapshot.liveTurns);
    if (after.get(sessionId)?.id === `turn:no-provider-pending:${requestId}`) after.delete(sessionId);
    this.core.update({ liveTurns: after });
    const answeredAt = this.core.now();
    try {
      await this.ports.invoke("desktop_canonical_append_message", {
        request: {
          id: `msg:no-provider:${requestId}`,
          sessionId,
          senderIdentityId: agent ?? "",
          senderRole: "owned-agent",
          messageKind: "agent-turn",
          contentText: "",
          content: {
            sender: "Tamsu",
            error: NO_PROVIDER_TEXT,
            requestMessageId: requestId,
            timeLabel: timeLabel(answeredAt),
            timestampMs: answeredAt,
          },
          createdAtMs: answeredAt,
          parentMessageId: requestId,
          status: "failed",
          sourceTransport: "desktop-chat-ui",
          sourceEventId: `desktop-chat-ui-no-provider:${sessionId}:${requestId}`,
        },
      });
    } catch (error) {
      this.core.fail(error, "Unable to save provider notice");
    }
    await this.loading.refreshCanonical(sessionId);
    this.turns.dropPending(sessionId, requestId);
  }

  private async ensureSession(target: string, text: string, attachmentCount: number): Promise<string> {
    if (target !== DRAFT_LOCAL_CHAT) {
      // A session held only in the canonical store (one kept while no provider was set up, a copy from another
      // device) has no runtime to load yet: the turn's start makes it from that history.
      const known = this.core.snapshot.conversations.find((c) => c.id === target);
      const canonicalOnly = known !== undefined && !known.desktopRuntimeBacked;
      if (this.core.snapshot.chatState?.activeSessionId !== target && !canonicalOnly) {
        try {
          const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: target });
          this.core.takeState(state);
          this.core.update({ chatState: state });
        } catch {
          throw new Error("Unable to load that Agent session. Try again.");
        }
      }
      return target;
    }
    this.core.update({ starting: true });
    // The session made from the draft runs on the model and level the composer shows for it.
    const selection = this.core.draftRoutes?.draftSelection() ?? null;
    if (selection)
      await this.ports.invoke("desktop_chat_update_session_config", {
        sessionId: DRAFT_LOCAL_CHAT,
        model: selection.model,
        thinking: selection.thinking,
      });
    const state = await this.ports.invoke<DesktopChatState>("desktop_chat_new_session", {
      independent: null,
      sourceSessionId: null,
    });
    const id = state.activeSessionId;
    const title = state.activeSession?.title ?? "";
    let taken = state;
    if (isPlaceholderName(title)) {
      try {
        taken = await this.ports.invoke<DesktopChatState>("desktop_chat_rename_session", {
          sessionId: id,
          name: titleFromMessage(text, attachmentCount),
        });
      } catch {
        // The placeholder title stays; the rail names the chat from its first message.
      }
    }
    this.core.takeState(taken);
    this.core.update({ chatState: taken, activeConvId: id, starting: false });
    // Before the first request, so that the devices running it read the session's route first.
    if (this.core.draftRoutes) {
      try {
        await this.core.draftRoutes.publishFirst(
          id,
          taken.activeSession?.title || titleFromMessage(text, attachmentCount),
        );
      } catch {
        this.core.showError("Unable to sync session model");
      }
    }
    return id;
  }

  /**
   * Sends a failed message of the shown conversation again: a group message is requeued with fresh attempts,
   * a cloud message goes again under its client id; anything else cannot be retried.
   */
  async retry(row: TranscriptRow): Promise<void> {
    const target = this.core.snapshot.shown?.id ?? DRAFT_LOCAL_CHAT;
    const source = this.core.sources.owning(target);
    const route = source?.retry ? (source.retryRoute ?? "other") : "other";
    const decision = decideSend({
      inDesktopShell: this.ports.inDesktopShell,
      text: row.text,
      attachmentCount: row.attachments?.length ?? 0,
      targetSessionId: target,
      shownConversationId: target,
      conversation: this.conversationFor(target),
      mentionScopeId: target,
      // An attachment counts as there while the cloud holds it or this device has its file.
      retry: {
        messageId: row.id || undefined,
        attachmentsStillExist: (row.attachments ?? []).every((a) => !!(a.attachmentId || a.localPath)),
        route,
      },
      hasProviderAccess: true,
      sessionTurnRunning: false,
      sendInFlightSessionId: null,
    });
    this.core.update({ error: null });
    if (decision.kind === "fail") return this.core.fail(decision.message, decision.message);
    if ((decision.kind !== "retry-group" && decision.kind !== "retry-cloud") || !source?.retry) return;
    try {
      // Files the cloud never had (their upload failed) go up first.
      const local = (row.attachments ?? []).filter((a) => a.localPath && !a.attachmentId);
      const uploaded = local.length ? await this.prepareCloud(row.attachments ?? []) : undefined;
      await source.retry(target, row, uploaded);
    } catch (error) {
      this.core.fail(
        error,
        decision.kind === "retry-group" ? "Unable to retry group message" : "Unable to retry message",
      );
    }
  }

  /** Sends a message with its local files into a cloud conversation other than the shown one (a forward). */
  async sendInto(
    conversationId: string,
    text: string,
    rowAttachments: readonly RowAttachment[],
    voice: RowVoiceMessage | null,
    options: SendOptions = {},
  ): Promise<void> {
    const source = this.core.sources.owning(conversationId);
    if (!source) throw new Error("This chat is unavailable. Try again from the chat list.");
    const sendOptions = options.messageAction ? { messageAction: options.messageAction } : {};
    if (voice) {
      if (!source.sendVoice) throw new Error("Voice messages cannot be sent to this chat yet.");
      const [uploaded] = await this.prepareCloud([
        { kind: "file", name: "Voice message.m4a", localPath: voice.localPath ?? undefined, mimeType: voice.mimeType },
      ]);
      const { localPath: _local, ...record } = voice;
      await source.sendVoice(conversationId, { ...record, mediaId: uploaded.attachmentId }, sendOptions);
      return;
    }
    const prepared = rowAttachments.length ? await this.prepareCloud(rowAttachments) : [];
    await source.send(
      conversationId,
      text,
      rowAttachments.flatMap((a) => (a.localPath ? [a.localPath] : [])),
      prepared,
      sendOptions,
    );
  }

  /** Sends a recorded voice message (with its transcript) to a local agent session; the agent gets the transcript. */
  async sendVoice(voice: RowVoiceMessage, transcribe?: SendOptions["transcribe"]): Promise<void> {
    const target = this.core.snapshot.shown?.id ?? DRAFT_LOCAL_CHAT;
    const source = this.core.sources.owning(target);
    if (source) {
      if (!source.sendVoice) throw new Error("Voice messages cannot be sent to this chat yet.");
      // The recording goes up first; the message names it by its cloud id.
      const [uploaded] = await this.prepareCloud([
        { kind: "file", name: "Voice message.m4a", localPath: voice.localPath ?? undefined, mimeType: voice.mimeType },
      ]);
      const { localPath: _local, ...record } = voice;
      await source.sendVoice(target, {
        ...record,
        mediaId: uploaded.attachmentId,
        transcript: "",
        transcription: null,
      });
      return;
    }
    // A queued message carries text only; the recording waits in the panel instead.
    if (this.turns.liveTurnOf(target)) throw new Error("Wait for the current answer, then send the voice message.");
    await this.send(VOICE_MESSAGE_TEXT, [], [], voice, { transcribe });
    const error = this.core.snapshot.error;
    if (error) throw new Error(error);
  }

  async startTurn(
    target: string,
    text: string,
    attachmentPaths: string[],
    rowAttachments: RowAttachment[] = [],
    voice: RowVoiceMessage | null = null,
    messageAction: MessageAction | null = null,
    queuedId: string | null = null,
    transcribe?: SendOptions["transcribe"],
  ): Promise<void> {
    this.core.update({ sendingSessionId: target });
    let sessionId = target;
    const at = this.core.now();
    // A queued message is already in the store under its own id.
    const requestId = queuedId ?? `msg:ui:${this.core.uuid()}`;
    let failure = "Unable to send chat message";
    try {
      sessionId = await this.ensureSession(target, text, attachmentPaths.length);
      const attached = rowAttachments.length ? { attachments: rowAttachments } : {};
      const voiced = voice ? { voiceMessage: voice } : {};
      // A quote names the quoted message; it is the request's parent when it is of this session.
      const quoted = messageAction ? { messageAction, replyToMessageId: messageAction.source.sourceMessageId } : {};
      const parent =
        messageAction && messageAction.source.sourceSessionId === sessionId
          ? messageAction.source.sourceMessageId
          : null;
      this.turns.pendingRow(sessionId, {
        id: requestId,
        role: "user",
        sender: "Me",
        isOwnMessage: true,
        text,
        time: timeLabel(at),
        timestampMs: at,
        statusChips: ["sending"],
        ...attached,
        ...voiced,
        ...quoted,
      });
      this.core.update({ sendingSessionId: sessionId });
      if (queuedId) await this.turns.writeQueued(queuedId, () => this.markTaken(sessionId, queuedId));
      else
        await this.saveRequest(
          sessionId,
          requestId,
          text,
          at,
          "sending",
          { ...attached, ...voiced, ...quoted },
          voice ? "voice" : "text",
          parent,
        );
      // A recording is transcribed here first; its request keeps the transcript, which the agent reads.
      let spoken = voice;
      if (voice && transcribe && voice.localPath) {
        failure = "No speech detected.";
        const heard = await transcribe(voice.localPath);
        spoken = withTranscript(voice, heard.transcript, heard.locale);
        this.turns.patchPending(sessionId, requestId, { voiceMessage: spoken });
        failure = "Unable to save the voice transcript";
        await this.ports.invoke("desktop_canonical_upsert_message_fast", {
          request: this.requestMessage(
            sessionId,
            requestId,
            text,
            at,
            "sending",
            { ...attached, voiceMessage: spoken, ...quoted },
            "voice",
            parent,
          ),
        });
        failure = "Unable to start the agent for this voice message";
      }
      const snapshot = await this.ports.invoke<TurnView>("desktop_chat_start_message", {
        sessionId,
        // The agent reads a voice message as its transcript.
        text: spoken ? voiceForAgent(spoken) : text,
        attachmentPaths,
        route: this.core.draftRoutes?.sessionRoute(sessionId) ?? null,
        contextMessages: this.definitionContext(sessionId),
        visibleTaskRecords: [],
        scheduledTaskSessionId: null,
        requestMessageId: requestId,
        executionLeaseDeadlineMs: null,
      });
      if (!queuedId) {
        this.turns.markPending(sessionId, requestId, TAKEN);
        void this.markTaken(sessionId, requestId);
      }
      this.turns.watch(sessionId, snapshot);
    } catch (error) {
      const message = errorText(error, failure);
      this.turns.markPending(sessionId, requestId, "failed");
      this.core.update({ starting: false });
      this.core.fail(isNoProviderText(message) ? NO_PROVIDER_TEXT : message, failure);
    } finally {
      this.core.update({ sendingSessionId: null });
    }
  }

  // A session that answers as one of the account's private cloud agents sends that agent's definition with every message.
  private definitionContext(sessionId: string): Array<Record<string, unknown>> {
    const metadata = this.loading.canonicalSessions().find((s) => s.id === sessionId)?.metadata;
    const message =
      metadata && typeof metadata === "object" ? definitionContextMessage(metadata as AgentSessionMetadata) : null;
    return message ? [message] : [];
  }

  private requestMessage(
    sessionId: string,
    id: string,
    text: string,
    at: number,
    status: string,
    extra: Record<string, unknown> = {},
    messageKind: "text" | "voice" = "text",
    parentMessageId: string | null = null,
  ) {
    return {
      id,
      sessionId,
      senderIdentityId: this.ports.humanIdentityId ?? "",
      senderRole: "user",
      messageKind,
      contentText: text,
      content: { sender: "Me", timeLabel: timeLabel(at), timestampMs: at, ...extra },
      createdAtMs: at,
      parentMessageId,
      status,
      sourceTransport: "desktop-chat-ui",
      sourceEventId: `desktop-chat-ui:${sessionId}:${at}`,
    };
  }

  private async saveRequest(...args: Parameters<WorkspaceSending["requestMessage"]>): Promise<void> {
    try {
      await this.ports.invoke("desktop_canonical_append_message", { request: this.requestMessage(...args) });
    } catch (error) {
      console.warn("[chat-send] request message not saved", errorText(error, ""));
    }
  }

  /**
   * The turn has taken the request, and its stored copy says so; a page of the session read before this write
   * is read again, so that a chat shown from its stored copies does not keep the request as still being sent.
   */
  private async markTaken(sessionId: string, messageId: string): Promise<void> {
    if (!(await this.updateDelivery(sessionId, messageId, TAKEN))) return;
    if (this.core.pageRead.has(sessionId)) await this.loading.refreshCanonical(sessionId);
  }

  private async updateDelivery(sessionId: string, messageId: string, status: string): Promise<boolean> {
    try {
      await this.ports.invoke("desktop_canonical_update_message_delivery", {
        request: {
          messageId,
          sessionId,
          status,
          deliveryState: status,
          deliveredRecipientIds: [],
          pendingRecipientIds: [],
          exhaustedRecipientIds: [],
        },
      });
      return true;
    } catch (error) {
      console.warn("[chat-send] Unable to update message delivery status", errorText(error, ""));
      return false;
    }
  }

  /** "/model <query>" picks the first matching model for the session. */
  async chooseModel(query: string): Promise<boolean> {
    const option = matchModel(this.core.snapshot.chatState?.modelOptions ?? [], query);
    const sessionId = this.core.snapshot.shown?.id;
    if (!option || !sessionId || sessionId.startsWith("draft:")) return false;
    try {
      await this.ports.invoke("desktop_chat_update_session_config", { sessionId, model: option.value, thinking: null });
      return true;
    } catch (error) {
      this.core.fail(error, "Unable to change the model");
      return true;
    }
  }

  /** Puts a file back as it was before an edit of the own agent; the page says why when it cannot. */
  async undoEdit(edit: RowEdit): Promise<void> {
    this.core.update({ error: null });
    try {
      await this.ports.invoke<string>("desktop_chat_undo_edit", {
        sessionId: edit.sessionId,
        toolCallId: edit.toolCallId,
      });
    } catch (error) {
      this.core.fail(error, "Unable to undo this edit");
      throw error;
    }
  }

  async runSkill(text: string): Promise<string | null> {
    const sessionId = this.core.snapshot.shown?.id;
    if (!sessionId || sessionId.startsWith("draft:")) return null;
    try {
      const reply = await this.ports.invoke<string>("desktop_chat_run_skill_command", { sessionId, text });
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: sessionId });
      this.core.takeState(state);
      this.core.update({ chatState: state });
      return reply;
    } catch (error) {
      this.core.fail(error, "Unable to run the skill command");
      return null;
    }
  }
}

/**
 * The workspace: one owner of its state (`WorkspaceCore`, the value and its `Signal`) and the parts beside it,
 * each given the owner, the ports and the other parts it asks: loading, selection, session actions, turns and
 * sending. The calls of the views and features go to the part that does them.
 */
export class WorkspaceStore implements Readable<WorkspaceSnapshot> {
  private readonly core: WorkspaceCore;
  private readonly loading: WorkspaceLoading;
  private readonly selection: WorkspaceSelection;
  private readonly actions: WorkspaceSessionActions;
  private readonly turns: WorkspaceTurns;
  private readonly sending: WorkspaceSending;
  /** The messages queued in each session while a turn runs there. */
  readonly queue: WorkspaceTurns["queue"];

  constructor(ports: WorkspacePorts) {
    this.core = new WorkspaceCore(ports, { selectionMoved: (id) => this.selection.selectionMoved(id) });
    this.loading = new WorkspaceLoading(this.core, ports);
    this.selection = new WorkspaceSelection(this.core, ports, this.loading, (sessionId) =>
      this.turns.drainQueue(sessionId),
    );
    this.actions = new WorkspaceSessionActions(this.core, ports, this.loading, this.selection);
    this.turns = new WorkspaceTurns(this.core, ports, this.loading, (...args) => this.sending.startTurn(...args));
    this.sending = new WorkspaceSending(this.core, ports, this.loading, this.turns);
    this.queue = this.turns.queue;
  }

  readonly subscribe: WorkspaceCore["subscribe"] = (listener) => this.core.subscribe(listener);
  readonly getSnapshot = (): WorkspaceSnapshot => this.core.getSnapshot();

  readonly bindDraftRoutes: WorkspaceCore["bindDraftRoutes"] = (...args) => this.core.bindDraftRoutes(...args);
  readonly clearError: WorkspaceCore["clearError"] = (...args) => this.core.clearError(...args);
  readonly showError: WorkspaceCore["showError"] = (...args) => this.core.showError(...args);
  readonly agentNameOf: WorkspaceCore["agentNameOf"] = (...args) => this.core.agentNameOf(...args);
  readonly applySyncEvents: WorkspaceLoading["applySyncEvents"] = (...args) => this.loading.applySyncEvents(...args);
  readonly onPinsChanged: WorkspaceLoading["onPinsChanged"] = (...args) => this.loading.onPinsChanged(...args);
  readonly setSyncProblem: WorkspaceLoading["setSyncProblem"] = (...args) => this.loading.setSyncProblem(...args);
  readonly refreshCatalog: WorkspaceLoading["refreshCatalog"] = (...args) => this.loading.refreshCatalog(...args);
  readonly refreshUnreadHeads: WorkspaceLoading["refreshUnreadHeads"] = (...args) =>
    this.loading.refreshUnreadHeads(...args);
  readonly canonicalSessions: WorkspaceLoading["canonicalSessions"] = (...args) =>
    this.loading.canonicalSessions(...args);
  readonly onCanonicalPage: WorkspaceLoading["onCanonicalPage"] = (...args) => this.loading.onCanonicalPage(...args);
  readonly refreshCanonical: WorkspaceLoading["refreshCanonical"] = (...args) => this.loading.refreshCanonical(...args);
  readonly hasOlderMessages: WorkspaceLoading["hasOlderMessages"] = (...args) => this.loading.hasOlderMessages(...args);
  readonly loadOlderMessages: WorkspaceLoading["loadOlderMessages"] = (...args) =>
    this.loading.loadOlderMessages(...args);

  /** Older rows of the shown conversation: those its source holds (`olderRows`), else the next canonical page. */
  hasOlderRows(shown: ChatConversation): boolean {
    return Boolean(shown.olderRows) || this.hasOlderMessages(shown.canonicalSessionId ?? shown.id);
  }

  loadOlderRows(shown: ChatConversation): Promise<boolean> {
    if (shown.olderRows) return Promise.resolve(this.core.sources.owning(shown.id)?.showOlder?.(shown.id) ?? false);
    return this.loadOlderMessages(shown.canonicalSessionId ?? shown.id);
  }
  readonly load: WorkspaceLoading["load"] = (...args) => this.loading.load(...args);
  readonly canonicalSession: WorkspaceLoading["canonicalSession"] = (...args) => this.loading.canonicalSession(...args);
  readonly sessionFacts: WorkspaceLoading["sessionFacts"] = (...args) => this.loading.sessionFacts(...args);
  readonly readCursors: WorkspaceLoading["readCursors"] = (...args) => this.loading.readCursors(...args);
  readonly profileIdentityId: WorkspaceLoading["profileIdentityId"] = (...args) =>
    this.loading.profileIdentityId(...args);
  readonly setNav: WorkspaceSelection["setNav"] = (...args) => this.selection.setNav(...args);
  readonly openDestination: WorkspaceSelection["openDestination"] = (...args) =>
    this.selection.openDestination(...args);
  readonly setSearch: WorkspaceSelection["setSearch"] = (...args) => this.selection.setSearch(...args);
  readonly setChannel: WorkspaceSelection["setChannel"] = (...args) => this.selection.setChannel(...args);
  readonly toggleArchived: WorkspaceSelection["toggleArchived"] = (...args) => this.selection.toggleArchived(...args);
  readonly select: WorkspaceSelection["select"] = (...args) => this.selection.select(...args);
  readonly openSession: WorkspaceSelection["openSession"] = (...args) => this.selection.openSession(...args);
  readonly applyChatState: WorkspaceSelection["applyChatState"] = (...args) => this.selection.applyChatState(...args);
  readonly refreshChatState: WorkspaceSelection["refreshChatState"] = (...args) =>
    this.selection.refreshChatState(...args);
  readonly reloadSession: WorkspaceSelection["reloadSession"] = (...args) => this.selection.reloadSession(...args);
  readonly createChat: WorkspaceSelection["createChat"] = (...args) => this.selection.createChat(...args);
  readonly readShown: WorkspaceSelection["readShown"] = (...args) => this.selection.readShown(...args);
  readonly renameSession: WorkspaceSessionActions["renameSession"] = (...args) => this.actions.renameSession(...args);
  readonly actorName: WorkspaceSessionActions["actorName"] = (...args) => this.actions.actorName(...args);
  readonly deleteSession: WorkspaceSessionActions["deleteSession"] = (...args) => this.actions.deleteSession(...args);
  readonly archiveSession: WorkspaceSessionActions["archiveSession"] = (...args) =>
    this.actions.archiveSession(...args);
  readonly restoreSession: WorkspaceSessionActions["restoreSession"] = (...args) =>
    this.actions.restoreSession(...args);
  readonly setSessionFlag: WorkspaceSessionActions["setSessionFlag"] = (...args) =>
    this.actions.setSessionFlag(...args);
  readonly groupAction: WorkspaceSessionActions["groupAction"] = (...args) => this.actions.groupAction(...args);
  readonly openJoinedGroup: WorkspaceSessionActions["openJoinedGroup"] = (...args) =>
    this.actions.openJoinedGroup(...args);
  readonly sendGroupControl: WorkspaceSessionActions["sendGroupControl"] = (...args) =>
    this.actions.sendGroupControl(...args);
  readonly followTurn: WorkspaceTurns["followTurn"] = (...args) => this.turns.followTurn(...args);
  readonly addRuntimeLine: WorkspaceTurns["addRuntimeLine"] = (...args) => this.turns.addRuntimeLine(...args);
  readonly addNote: WorkspaceTurns["addNote"] = (...args) => this.turns.addNote(...args);
  readonly cancelQueued: WorkspaceTurns["cancelQueued"] = (...args) => this.turns.cancelQueued(...args);
  readonly editQueued: WorkspaceTurns["editQueued"] = (...args) => this.turns.editQueued(...args);
  readonly stop: WorkspaceTurns["stop"] = (...args) => this.turns.stop(...args);
  readonly dispose: WorkspaceTurns["dispose"] = (...args) => this.turns.dispose(...args);
  readonly askForProviderAccess: WorkspaceSending["askForProviderAccess"] = (...args) =>
    this.sending.askForProviderAccess(...args);
  readonly send: WorkspaceSending["send"] = (...args) => this.sending.send(...args);
  readonly retry: WorkspaceSending["retry"] = (...args) => this.sending.retry(...args);
  readonly takeKeptFailure: WorkspaceSending["takeKeptFailure"] = () => this.sending.takeKeptFailure();
  readonly sendInto: WorkspaceSending["sendInto"] = (...args) => this.sending.sendInto(...args);
  readonly sendVoice: WorkspaceSending["sendVoice"] = (...args) => this.sending.sendVoice(...args);
  readonly chooseModel: WorkspaceSending["chooseModel"] = (...args) => this.sending.chooseModel(...args);
  readonly undoEdit: WorkspaceSending["undoEdit"] = (...args) => this.sending.undoEdit(...args);
  readonly runSkill: WorkspaceSending["runSkill"] = (...args) => this.sending.runSkill(...args);
}

declare module "../window/workspacePages" {
  // The store the workspace hands its pages is this one.
  interface WorkspacePageStore extends WorkspaceStore {}
}
