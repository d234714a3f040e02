// The workspace state of one window and its actions. This module holds sending; the layers below it
// (workspaceCore, workspaceLoading, workspaceSelection, workspaceSessionActions, workspaceTurns) hold the rest.
import { decideSend, type SendConversation } from "../composer/sendDecision";
import { matchModel, type LocalCommand } from "../composer/slashCommands";
import type { RowAttachment, RowEdit, RowVoiceMessage, TranscriptRow, TurnView } from "../transcript/types";
import { voiceForAgent, type MessageAction } from "../envelopes/records";
import { definitionContextMessage, type AgentSessionMetadata } from "../cloudAgents/definitions";
import { NO_PROVIDER_TEXT, isNoProviderText, timeLabel } from "../transcript/wording";
import type { DesktopChatState } from "../chats/chatState";
import { DRAFT_LOCAL_CHAT, isPlaceholderName, titleFromMessage } from "../chats/conversation";
import type { PreparedAttachment } from "../envelopes/records";
import { errorText } from "./workspaceCore";
import { withTranscript } from "../voice/composerVoice";
import { WorkspaceTurns } from "./workspaceTurns";
import type { SendOptions } from "./workspacePorts";

export const VOICE_MESSAGE_TEXT = "Voice message";
// How long the turn that cannot start shows as starting before the no-provider answer.
const NO_PROVIDER_PAUSE_MS = 450;

export class WorkspaceStore extends WorkspaceTurns {
  /** Without any provider access here, opens the agent authentication; true when it did. */
  askForProviderAccess(): boolean {
    if (this.ports.hasProviderAccess?.() ?? true) return false;
    this.ports.openAuthentication?.();
    return true;
  }

  private conversationFor(id: string): SendConversation | null {
    const shown = this.snapshot.shown;
    if (!shown || (shown.id !== id && shown.canonicalSessionId !== id)) {
      const known = this.snapshot.conversations.find((conversation) => conversation.id === id);
      return known ? { id: known.id, route: "local-agent" } : null;
    }
    return { id: shown.id, route: "local-agent", isUnsavedDraft: shown.id === DRAFT_LOCAL_CHAT };
  }

  /** The one entry for the main composer; resolves to the local command to run here, if any. */
  async send(text: string, attachmentPaths: string[] = [], rowAttachments: RowAttachment[] = [], voice: RowVoiceMessage | null = null, options: SendOptions = {}): Promise<LocalCommand | null> {
    const target = this.snapshot.shown?.id ?? DRAFT_LOCAL_CHAT;
    const source = this.sources.owning(target);
    const messageAction = options.messageAction ?? null;
    if (source && (text.trim() || rowAttachments.length) && !text.trim().startsWith("/")) {
      this.update({ error: null });
      // While the files go up, a row of this window carries them: their upload ring and its cancel.
      const uploading = rowAttachments.length ? `msg:upload:${this.uuid()}` : null;
      if (uploading) {
        const at = this.now();
        this.pendingRow(target, { id: uploading, role: "user", sender: "Me", isOwnMessage: true, text, time: timeLabel(at), timestampMs: at, statusChips: ["sending"], attachments: rowAttachments });
      }
      let prepared: PreparedAttachment[] = [];
      try {
        // Files go up first, so the message carries the cloud's records of them.
        if (rowAttachments.length) prepared = await this.prepareCloud(rowAttachments);
      } catch (error) {
        // A failed or cancelled upload stays in view with what happened to it.
        if (uploading) this.markPending(target, uploading, "failed");
        this.fail(error, "Unable to send message.");
        return null;
      }
      // From here the conversation shows the message itself (and keeps it when sending fails).
      if (uploading) this.dropPending(target, uploading);
      try {
        await source.send(target, text, attachmentPaths, prepared, { ...(messageAction ? { messageAction } : {}), ...(options.mentions?.length ? { mentions: options.mentions } : {}) });
      } catch (error) {
        this.fail(error, "Unable to send message.");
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
      sessionTurnRunning: Boolean(this.liveTurnOf(target)),
      sendInFlightSessionId: this.snapshot.sendingSessionId,
    });
    this.update({ error: null });
    switch (decision.kind) {
      case "nothing":
      case "drop":
      case "preview-only":
        return null;
      case "fail":
        this.fail(decision.message, decision.message);
        return null;
      case "local-command":
        return decision.command;
      case "queue":
        this.enqueue(target, text, attachmentPaths, messageAction);
        return null;
      case "no-provider":
        if (decision.openAuthentication) this.ports.openAuthentication?.();
        await this.answerWithoutProvider(target, text);
        return null;
      case "start-turn":
        await this.startTurn(target, text, attachmentPaths, rowAttachments, voice, messageAction, null, options.transcribe);
        return null;
      default:
        this.fail("This chat is unavailable. Try again from the chat list.", "This chat is unavailable. Try again from the chat list.");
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
    this.fail(NO_PROVIDER_TEXT, NO_PROVIDER_TEXT);
    const human = this.catalog?.profile?.humanIdentityId || this.ports.humanIdentityId || "";
    const agent = this.catalog?.profile?.activeAgentIdentityId || null;
    let sessionId = target;
    if (target.startsWith("draft:") || !this.snapshot.conversations.some((c) => c.id === target || c.canonicalSessionId === target)) {
      sessionId = `session:self-agent:${this.uuid()}`;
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
        this.fail(error, "Unable to start chat session");
        return;
      }
      this.update({ activeConvId: sessionId, error: NO_PROVIDER_TEXT });
    }
    const at = this.now();
    const requestId = `msg:ui:${this.uuid()}`;
    this.pendingRow(sessionId, { id: requestId, role: "user", sender: "Me", isOwnMessage: true, text, time: timeLabel(at), timestampMs: at, statusChips: ["sent"] });
    await this.saveRequest(sessionId, requestId, text, at, "sent");
    if (sessionId !== target) await this.refreshCatalog();
    // The turn that never starts shows as starting for a moment before its answer.
    const liveTurns = new Map(this.snapshot.liveTurns);
    liveTurns.set(sessionId, { id: `turn:no-provider-pending:${requestId}`, sessionId, prompt: text, status: "starting", message: "Working…", assistantText: "", thinkingText: "", tools: [], completed: false, succeeded: false, startedAtMs: at });
    this.update({ liveTurns });
    await new Promise((resolve) => setTimeout(resolve, NO_PROVIDER_PAUSE_MS));
    const after = new Map(this.snapshot.liveTurns);
    if (after.get(sessionId)?.id === `turn:no-provider-pending:${requestId}`) after.delete(sessionId);
    this.update({ liveTurns: after });
    const answeredAt = this.now();
    try {
      await this.ports.invoke("desktop_canonical_append_message", {
        request: {
          id: `msg:no-provider:${requestId}`,
          sessionId,
          senderIdentityId: agent ?? "",
          senderRole: "owned-agent",
          messageKind: "agent-turn",
          contentText: "",
          content: { sender: "Tamsu", error: NO_PROVIDER_TEXT, requestMessageId: requestId, timeLabel: timeLabel(answeredAt), timestampMs: answeredAt },
          createdAtMs: answeredAt,
          parentMessageId: requestId,
          status: "failed",
          sourceTransport: "desktop-chat-ui",
          sourceEventId: `desktop-chat-ui-no-provider:${sessionId}:${requestId}`,
        },
      });
    } catch (error) {
      this.fail(error, "Unable to save provider notice");
    }
    await this.refreshCanonical(sessionId);
    this.dropPending(sessionId, requestId);
  }

  private async ensureSession(target: string, text: string, attachmentCount: number): Promise<string> {
    if (target !== DRAFT_LOCAL_CHAT) {
      // A session held only in the canonical store (one kept while no provider was set up, a copy from another
      // device) has no runtime to load yet: the turn's start makes it from that history.
      const known = this.snapshot.conversations.find((c) => c.id === target);
      const canonicalOnly = known !== undefined && !known.desktopRuntimeBacked;
      if (this.snapshot.chatState?.activeSessionId !== target && !canonicalOnly) {
        try {
          const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: target });
          this.takeState(state);
          this.update({ chatState: state });
        } catch {
          throw new Error("Unable to load that Agent session. Try again.");
        }
      }
      return target;
    }
    this.update({ starting: true });
    // The session made from the draft runs on the model and level the composer shows for it.
    const selection = this.draftRoutes?.draftSelection() ?? null;
    if (selection) await this.ports.invoke("desktop_chat_update_session_config", { sessionId: DRAFT_LOCAL_CHAT, model: selection.model, thinking: selection.thinking });
    const state = await this.ports.invoke<DesktopChatState>("desktop_chat_new_session", { independent: null, sourceSessionId: null });
    const id = state.activeSessionId;
    const title = state.activeSession?.title ?? "";
    let taken = state;
    if (isPlaceholderName(title)) {
      try {
        taken = await this.ports.invoke<DesktopChatState>("desktop_chat_rename_session", { sessionId: id, name: titleFromMessage(text, attachmentCount) });
      } catch {
        // The placeholder title stays; the rail names the chat from its first message.
      }
    }
    this.takeState(taken);
    this.update({ chatState: taken, activeConvId: id, starting: false });
    // Before the first request, so that the devices running it read the session's route first.
    if (this.draftRoutes) {
      try {
        await this.draftRoutes.publishFirst(id, taken.activeSession?.title || titleFromMessage(text, attachmentCount));
      } catch {
        this.showError("Unable to sync session model");
      }
    }
    return id;
  }

  /**
   * Sends a failed message of the shown conversation again: a group message is requeued with fresh attempts,
   * a cloud message goes again under its client id; anything else cannot be retried.
   */
  async retry(row: TranscriptRow): Promise<void> {
    const target = this.snapshot.shown?.id ?? DRAFT_LOCAL_CHAT;
    const source = this.sources.owning(target);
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
      retry: { messageId: row.id || undefined, attachmentsStillExist: (row.attachments ?? []).every((a) => !!(a.attachmentId || a.localPath)), route },
      hasProviderAccess: true,
      sessionTurnRunning: false,
      sendInFlightSessionId: null,
    });
    this.update({ error: null });
    if (decision.kind === "fail") return this.fail(decision.message, decision.message);
    if ((decision.kind !== "retry-group" && decision.kind !== "retry-cloud") || !source?.retry) return;
    try {
      await source.retry(target, row);
    } catch (error) {
      this.fail(error, decision.kind === "retry-group" ? "Unable to retry group message" : "Unable to retry message");
    }
  }

  /** Sends a message with its local files into a cloud conversation other than the shown one (a forward). */
  async sendInto(conversationId: string, text: string, rowAttachments: readonly RowAttachment[], voice: RowVoiceMessage | null, options: SendOptions = {}): Promise<void> {
    const source = this.sources.owning(conversationId);
    if (!source) throw new Error("This chat is unavailable. Try again from the chat list.");
    const sendOptions = options.messageAction ? { messageAction: options.messageAction } : {};
    if (voice) {
      if (!source.sendVoice) throw new Error("Voice messages cannot be sent to this chat yet.");
      const [uploaded] = await this.prepareCloud([{ kind: "file", name: "Voice message.m4a", localPath: voice.localPath ?? undefined, mimeType: voice.mimeType }]);
      const { localPath: _local, ...record } = voice;
      await source.sendVoice(conversationId, { ...record, mediaId: uploaded.attachmentId }, sendOptions);
      return;
    }
    const prepared = rowAttachments.length ? await this.prepareCloud(rowAttachments) : [];
    await source.send(conversationId, text, rowAttachments.flatMap((a) => (a.localPath ? [a.localPath] : [])), prepared, sendOptions);
  }

  /** Sends a recorded voice message (with its transcript) to a local agent session; the agent gets the transcript. */
  async sendVoice(voice: RowVoiceMessage, transcribe?: SendOptions["transcribe"]): Promise<void> {
    const target = this.snapshot.shown?.id ?? DRAFT_LOCAL_CHAT;
    const source = this.sources.owning(target);
    if (source) {
      if (!source.sendVoice) throw new Error("Voice messages cannot be sent to this chat yet.");
      // The recording goes up first; the message names it by its cloud id.
      const [uploaded] = await this.prepareCloud([{ kind: "file", name: "Voice message.m4a", localPath: voice.localPath ?? undefined, mimeType: voice.mimeType }]);
      const { localPath: _local, ...record } = voice;
      await source.sendVoice(target, { ...record, mediaId: uploaded.attachmentId, transcript: "", transcription: null });
      return;
    }
    // A queued message carries text only; the recording waits in the panel instead.
    if (this.liveTurnOf(target)) throw new Error("Wait for the current answer, then send the voice message.");
    await this.send(VOICE_MESSAGE_TEXT, [], [], voice, { transcribe });
    const error = this.snapshot.error;
    if (error) throw new Error(error);
  }

  protected async startTurn(target: string, text: string, attachmentPaths: string[], rowAttachments: RowAttachment[] = [], voice: RowVoiceMessage | null = null, messageAction: MessageAction | null = null, queuedId: string | null = null, transcribe?: SendOptions["transcribe"]): Promise<void> {
    this.update({ sendingSessionId: target });
    let sessionId = target;
    const at = this.now();
    // A queued message is already in the store under its own id.
    const requestId = queuedId ?? `msg:ui:${this.uuid()}`;
    let failure = "Unable to send chat message";
    try {
      sessionId = await this.ensureSession(target, text, attachmentPaths.length);
      const attached = rowAttachments.length ? { attachments: rowAttachments } : {};
      const voiced = voice ? { voiceMessage: voice } : {};
      // A quote names the quoted message; it is the request's parent when it is of this session.
      const quoted = messageAction ? { messageAction, replyToMessageId: messageAction.source.sourceMessageId } : {};
      const parent = messageAction && messageAction.source.sourceSessionId === sessionId ? messageAction.source.sourceMessageId : null;
      this.pendingRow(sessionId, { id: requestId, role: "user", sender: "Me", isOwnMessage: true, text, time: timeLabel(at), timestampMs: at, statusChips: ["sending"], ...attached, ...voiced, ...quoted });
      this.update({ sendingSessionId: sessionId });
      if (queuedId) await this.writeQueued(queuedId, () => this.updateDelivery(sessionId, queuedId, "sent"));
      else await this.saveRequest(sessionId, requestId, text, at, "sending", { ...attached, ...voiced, ...quoted }, voice ? "voice" : "text", parent);
      // A recording is transcribed here first; its request keeps the transcript, which the agent reads.
      let spoken = voice;
      if (voice && transcribe && voice.localPath) {
        failure = "No speech detected.";
        const heard = await transcribe(voice.localPath);
        spoken = withTranscript(voice, heard.transcript, heard.locale);
        this.patchPending(sessionId, requestId, { voiceMessage: spoken });
        failure = "Unable to save the voice transcript";
        await this.ports.invoke("desktop_canonical_upsert_message_fast", { request: this.requestMessage(sessionId, requestId, text, at, "sending", { ...attached, voiceMessage: spoken, ...quoted }, "voice", parent) });
        failure = "Unable to start the agent for this voice message";
      }
      const snapshot = await this.ports.invoke<TurnView>("desktop_chat_start_message", {
        sessionId,
        // The agent reads a voice message as its transcript.
        text: spoken ? voiceForAgent(spoken) : text,
        attachmentPaths,
        route: this.draftRoutes?.sessionRoute(sessionId) ?? null,
        contextMessages: this.definitionContext(sessionId),
        visibleTaskRecords: [],
        scheduledTaskSessionId: null,
        requestMessageId: requestId,
        executionLeaseDeadlineMs: null,
      });
      if (!queuedId) void this.updateDelivery(sessionId, requestId, "sent");
      this.watch(sessionId, snapshot);
    } catch (error) {
      const message = errorText(error, failure);
      this.markPending(sessionId, requestId, "failed");
      this.update({ starting: false });
      this.fail(isNoProviderText(message) ? NO_PROVIDER_TEXT : message, failure);
    } finally {
      this.update({ sendingSessionId: null });
    }
  }

  // A session that answers as one of the account's private cloud agents sends that agent's definition with every message.
  private definitionContext(sessionId: string): Array<Record<string, unknown>> {
    const metadata = this.canonicalSessions().find((s) => s.id === sessionId)?.metadata;
    const message = metadata && typeof metadata === "object" ? definitionContextMessage(metadata as AgentSessionMetadata) : null;
    return message ? [message] : [];
  }

  private requestMessage(sessionId: string, id: string, text: string, at: number, status: string, extra: Record<string, unknown> = {}, messageKind: "text" | "voice" = "text", parentMessageId: string | null = null) {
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

  private async saveRequest(...args: Parameters<WorkspaceStore["requestMessage"]>): Promise<void> {
    try {
      await this.ports.invoke("desktop_canonical_append_message", { request: this.requestMessage(...args) });
    } catch (error) {
      console.warn("[chat-send] request message not saved", errorText(error, ""));
    }
  }

  private async updateDelivery(sessionId: string, messageId: string, status: string): Promise<void> {
    try {
      await this.ports.invoke("desktop_canonical_update_message_delivery", {
        request: { messageId, sessionId, status, deliveryState: status, deliveredRecipientIds: [], pendingRecipientIds: [], exhaustedRecipientIds: [] },
      });
    } catch (error) {
      console.warn("[chat-send] Unable to update message delivery status", errorText(error, ""));
    }
  }

  /** "/model <query>" picks the first matching model for the session. */
  async chooseModel(query: string): Promise<boolean> {
    const option = matchModel(this.snapshot.chatState?.modelOptions ?? [], query);
    const sessionId = this.snapshot.shown?.id;
    if (!option || !sessionId || sessionId.startsWith("draft:")) return false;
    try {
      await this.ports.invoke("desktop_chat_update_session_config", { sessionId, model: option.value, thinking: null });
      return true;
    } catch (error) {
      this.fail(error, "Unable to change the model");
      return true;
    }
  }

  /** Puts a file back as it was before an edit of the own agent; the page says why when it cannot. */
  async undoEdit(edit: RowEdit): Promise<void> {
    this.update({ error: null });
    try {
      await this.ports.invoke<string>("desktop_chat_undo_edit", { sessionId: edit.sessionId, toolCallId: edit.toolCallId });
    } catch (error) {
      this.fail(error, "Unable to undo this edit");
      throw error;
    }
  }

  async runSkill(text: string): Promise<string | null> {
    const sessionId = this.snapshot.shown?.id;
    if (!sessionId || sessionId.startsWith("draft:")) return null;
    try {
      const reply = await this.ports.invoke<string>("desktop_chat_run_skill_command", { sessionId, text });
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: sessionId });
      this.takeState(state);
      this.update({ chatState: state });
      return reply;
    } catch (error) {
      this.fail(error, "Unable to run the skill command");
      return null;
    }
  }
}
