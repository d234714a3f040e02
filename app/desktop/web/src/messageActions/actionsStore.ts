// The message actions of one window: the open context menu, the selection,
// the forward and delete dialogs, and what copy, forward, fork and delete do.
import type { PlanCard, RowAttachment, RowVoiceMessage, TranscriptRow } from "../transcript/types";
import type { PlanChange } from "../text/planCard";
import type { ViewAttachment } from "../media/rules";
import type { MessageAction } from "../envelopes/records";
import type { ChatConversation } from "../chats/conversation";
import { UNAVAILABLE_FOR_MUTATION } from "../sync/engine";
import { forwardFileId } from "../cloud/attachments";
import {
  localForwardRequests,
  menuItems,
  missingAttachmentText,
  type ForwardItem,
  type MenuItem,
  type MenuMessage,
} from "./menu";
import { Signal, type Readable } from "../shared/store";

type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

// The cloud chat operations on a message (Part of the chat store); absent outside a signed-in window.
export interface CloudMessagePort {
  deleteMessage: (conversationId: string, messageId: string, forEveryone: boolean) => Promise<void>;
  editMessage: (conversationId: string, messageId: string, expectedVersion: number, text: string) => Promise<void>;
  reaction: (conversationId: string, messageId: string, reaction: string, add: boolean) => Promise<void>;
  // Discussions: a thread page, a read mark, and a reply sent as a direct message of the session.
  thread?: (conversationId: string, rootMessageId: string, afterSequence?: number) => Promise<unknown>;
  saveThreadRead?: (conversationId: string, rootMessageId: string, sequence: number) => Promise<unknown>;
  // The read marks of a conversation's discussions.
  threadReads?: (conversationId: string) => Promise<unknown>;
  sendDirect?: (
    peerAccountId: string,
    body: string,
    options: { sessionId: string; conversationKind: "ai" | "direct" },
  ) => Promise<void>;
  // A page of the agent threads (cloud subsessions) started from a session.
  agentSubsessions?: (parentSessionId: string, after?: string) => Promise<unknown>;
  // One agent thread, its stop, and a message written into it.
  agentSubsession?: (sessionId: string, includeMessages: boolean) => Promise<unknown>;
  stopAgentSubsession?: (sessionId: string, expectedStartedAtMs: number) => Promise<unknown>;
  sendAgentSubsessionMessage?: (
    sessionId: string,
    body: { clientMessageId: string; text: string; mentions: unknown[] },
  ) => Promise<unknown>;
  // A member's vote, attendance or confirmation of a plan card; answers the card as the cloud now holds it.
  updatePlanCard?: (change: PlanChange) => Promise<PlanCard>;
}

export interface MessageActionsPorts {
  invoke: Invoke;
  conversations: () => readonly ChatConversation[];
  viewerIdentityId: () => string;
  viewerAccountId?: () => string | null;
  openSession: (id: string) => Promise<void>;
  applyChatState?: (state: unknown) => void;
  onError: (message: string) => void;
  clipboard?: (text: string) => Promise<void>;
  cloud?: CloudMessagePort | null;
  now?: () => number;
  // Plays the dissolve of a deleted row; resolves when it has played, and is stopped on a failure.
  dissolve?: (rowId: string) => { played: Promise<void>; cancel: () => void } | null;
  afterLocalChange?: (sessionId: string) => void;
  // Scrolls the shown conversation to a message, or to its latest one when no id is given.
  revealMessage?: (conversationId: string, messageId: string | null) => void;
  // Sends one forwarded message into a cloud conversation (a person's or agent's chat, a group) through its
  // source, uploading the local files given; and the stored session's token, to fetch files not held here.
  sendToCloud?: (conversationId: string, item: CloudForward) => Promise<void>;
  isCloudConversation?: (conversationId: string) => boolean;
  cloudToken?: () => Promise<string | null>;
  // Records a fork in the signed-in account's cloud, so the user's other devices show where it came from;
  // does nothing while nobody is signed in.
  recordFork?: (sourceSessionId: string, forkSessionId: string, parentMessageId: string | null) => Promise<void>;
}

/** One message forwarded into a cloud conversation: its files are local by now. */
export interface CloudForward {
  text: string;
  attachments: RowAttachment[];
  voice: RowVoiceMessage | null;
  messageAction: MessageAction;
}

export interface MenuState {
  row: TranscriptRow;
  conversationId: string;
  x: number;
  y: number;
}

export interface MessageActionsSnapshot {
  menu: MenuState | null;
  selection: { conversationId: string; ids: string[] } | null;
  forward: { conversationId: string; rows: TranscriptRow[] } | null;
  deleting: { conversationId: string; row: TranscriptRow; busy: boolean; error: string | null } | null;
  editing: {
    conversationId: string;
    cloudConversationId: string;
    messageId: string;
    expectedVersion: number;
    originalText: string;
    text: string;
    saving: boolean;
  } | null;
  hidden: ReadonlySet<string>;
}

// How long after a forward's destination opens the view goes to what was forwarded.
const REVEAL_DELAY_MS = 80;

export const rowKey = (row: TranscriptRow): string => row.id ?? row.entryId ?? row.turn?.id ?? "";

function deliveryState(row: TranscriptRow): MenuMessage["deliveryState"] {
  const chips = row.statusChips ?? [];
  if (chips.includes("failed")) return "failed";
  if (chips.includes("sending") || chips.includes("pending")) return "sending";
  return "sent";
}

// What the menu rules need of a transcript row.
export interface PinningPort {
  pinned: (row: TranscriptRow) => boolean;
  request: (row: TranscriptRow, unpin: boolean) => void;
}

export function menuMessageOf(row: TranscriptRow): MenuMessage {
  return {
    id: row.id,
    entryId: row.entryId,
    turnId: row.turn?.id,
    role: row.role,
    text: row.text,
    answer: row.turn?.assistantText,
    detail: row.detail,
    turnFinished: row.turn ? row.turn.completed : undefined,
    cloudMessageId: row.cloudMessageId ?? null,
    // Reactions are read from the cloud's view of the message, which only rows with its version come from.
    cloudReactionId: row.cloudMessageVersion !== undefined ? (row.cloudMessageId ?? null) : null,
    cloudMessageVersion: row.cloudMessageVersion,
    senderIsViewer: Boolean(row.isOwnMessage),
    senderType: row.senderType ?? (row.role === "user" || row.role === "person" ? "human" : "agent"),
    deliveryState: deliveryState(row),
    isVoice: Boolean(row.voiceMessage),
    isSticker: Boolean(row.attachments?.some((a) => a.subtype === "sticker")),
    isCall: Boolean(row.messageKind?.startsWith("call.")),
    hasImage: Boolean(row.attachments?.some((a) => a.kind === "image")),
  };
}

// Forks are offered on the own agent's answers in its own sessions (not groups, drafts or bridged sessions).
export function canFork(row: TranscriptRow, conversation: ChatConversation | null | undefined): boolean {
  if (conversation?.type !== "owned-agent" || !conversation.desktopRuntimeBacked) return false;
  const id = conversation.id;
  if (id.startsWith("draft:") || id.startsWith("bridge:") || id.startsWith("session:group:")) return false;
  return row.role === "owned-agent" && Boolean(row.entryId) && Boolean(row.turn?.completed);
}

const attachmentLabel = (count: number) => (count === 1 ? "[Attachment]" : `[${count} attachments]`);

function senderLabelOf(row: TranscriptRow): string {
  const sender = row.sender?.trim();
  if (sender) return sender;
  if (row.isOwnMessage) return "You";
  if (row.role === "owned-agent") return "Tamsu";
  return row.role;
}

/** The preview an action carries: answer, text, detail or the attachment label; blanks collapsed, at most 220 characters. */
export function actionPreview(row: TranscriptRow): string {
  const count = row.attachments?.length ?? 0;
  const raw =
    row.turn?.assistantText?.trim() || row.text?.trim() || row.detail?.trim() || (count ? attachmentLabel(count) : "");
  const text = raw.replace(/\s+/g, " ").trim();
  return text.length > 220 ? `${text.slice(0, 219).trimEnd()}…` : text;
}

/** A quote, forward or thread action of a row, as the envelopes carry it. */
export function messageActionOf(
  kind: MessageAction["kind"],
  row: TranscriptRow,
  sourceSessionId: string,
): MessageAction {
  const action: MessageAction = {
    schemaVersion: 1,
    kind,
    source: {
      sourceSessionId,
      sourceMessageId: row.cloudMessageId ?? rowKey(row),
      senderLabel: senderLabelOf(row),
      sourceMessageKind: row.turn ? "agent-turn" : "text",
      textPreview: actionPreview(row),
      attachmentCount: row.attachments?.length ?? 0,
      createdAtMs: null,
      timeLabel: row.time || null,
      mentions: [],
    },
  };
  if (kind !== "forward") return action;
  // A forward also names what it carries.
  const attachmentOnly = !rowCopyText(row) && Boolean(row.attachments?.length || row.voiceMessage);
  Object.assign(action.source, {
    attachments: row.attachments ?? [],
    voiceMessage: row.voiceMessage ?? null,
    attachmentOnly,
  });
  return action;
}

/** The composer's line for a quoted message: "<sender>: <preview>". */
export function quoteLine(action: MessageAction): string {
  const count = action.source.attachmentCount;
  return `${action.source.senderLabel}: ${action.source.textPreview || (count ? attachmentLabel(count) : "")}`;
}

export function rowCopyText(row: TranscriptRow): string {
  return (row.text || row.turn?.assistantText || row.detail || "").trim();
}

export function formatSelection(rows: readonly TranscriptRow[]): string {
  return rows
    .map((row) => `${row.sender || "Me"}${row.time ? ` (${row.time})` : ""}: ${rowCopyText(row)}`)
    .join("\n\n");
}

const NOT_SIGNED_IN = "Not signed in.";
const VOICE_FILE = "Voice message.m4a";
const LIVE_PREVIEW_FILE = "Live.preview.jpg";
export const LIVE_PREVIEW_FAILED = "Could not download the Live Photo preview. Try again.";

const errorText = (error: unknown, fallback: string) => {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim() || fallback;
};
// A message operation shows its fixed failure text, unless the chat sync could not find its conversation at all.
const mutationFailure = (error: unknown, fallback: string) =>
  error instanceof Error && error.message === UNAVAILABLE_FOR_MUTATION ? UNAVAILABLE_FOR_MUTATION : fallback;

export class MessageActionsStore implements Readable<MessageActionsSnapshot> {
  private snapshot: MessageActionsSnapshot = {
    menu: null,
    selection: null,
    forward: null,
    deleting: null,
    editing: null,
    hidden: new Set(),
  };
  private readonly changed = new Signal();

  constructor(private readonly ports: MessageActionsPorts) {}

  readonly subscribe = this.changed.subscribe;

  getSnapshot = () => this.snapshot;

  private set(patch: Partial<MessageActionsSnapshot>) {
    this.snapshot = { ...this.snapshot, ...patch };
    this.changed.notify();
  }

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  private conversation(id: string) {
    return this.ports.conversations().find((c) => c.id === id || c.canonicalSessionId === id) ?? null;
  }

  // The page's pins, while it shows a conversation: the menu then offers Pin or Unpin.
  private pinning: { conversationId: string; port: PinningPort } | null = null;

  setPinning(conversationId: string, port: PinningPort | null): void {
    if (port) this.pinning = { conversationId, port };
    else if (this.pinning?.conversationId === conversationId) this.pinning = null;
  }

  requestPin(row: TranscriptRow, conversationId: string, unpin: boolean): void {
    this.closeMenu();
    if (this.pinning?.conversationId === conversationId) this.pinning.port.request(row, unpin);
  }

  itemsFor(row: TranscriptRow, conversationId: string): Array<MenuItem | "fork"> {
    const pins = this.pinning?.conversationId === conversationId ? this.pinning.port : null;
    const all: Array<MenuItem | "fork"> = menuItems(
      { ...menuMessageOf(row), pinned: Boolean(pins?.pinned(row)) },
      { pinnable: Boolean(pins) },
    );
    const items = this.ports.cloud ? all : all.filter((i) => i !== "react" && i !== "edit" && i !== "delete");
    if (canFork(row, this.conversation(conversationId))) items.splice(items.indexOf("select") + 1, 0, "fork");
    return items;
  }

  openMenu(row: TranscriptRow, conversationId: string, x: number, y: number) {
    if (this.itemsFor(row, conversationId).length === 0) return;
    this.set({ menu: { row, conversationId, x, y } });
  }

  closeMenu() {
    if (this.snapshot.menu) this.set({ menu: null });
  }

  // Reset when the conversation changes: menus, selection, dialogs and the edit belong to one conversation.
  resetFor(conversationId: string) {
    const s = this.snapshot;
    const other = (c: { conversationId: string } | null) => c !== null && c.conversationId !== conversationId;
    if (other(s.menu) || other(s.selection) || other(s.forward) || other(s.deleting) || other(s.editing)) {
      this.set({
        menu: null,
        selection: other(s.selection) ? null : s.selection,
        forward: null,
        deleting: null,
        editing: other(s.editing) ? null : s.editing,
      });
    }
  }

  async copy(row: TranscriptRow) {
    this.closeMenu();
    await this.writeClipboard(rowCopyText(row));
  }

  private async writeClipboard(text: string) {
    try {
      await (this.ports.clipboard ?? ((t: string) => navigator.clipboard.writeText(t)))(text);
    } catch {
      this.ports.onError("Unable to copy details");
    }
  }

  // Selection
  startSelection(row: TranscriptRow, conversationId: string) {
    this.set({ menu: null, selection: { conversationId, ids: [rowKey(row)] } });
  }

  toggleSelected(row: TranscriptRow) {
    const s = this.snapshot.selection;
    if (!s) return;
    const key = rowKey(row);
    this.set({ selection: { ...s, ids: s.ids.includes(key) ? s.ids.filter((i) => i !== key) : [...s.ids, key] } });
  }

  selectAll(rows: readonly TranscriptRow[], conversationId: string) {
    const ids = rows.filter((r) => menuItems(menuMessageOf(r)).includes("select")).map(rowKey);
    this.set({ selection: { conversationId, ids } });
  }

  cancelSelection() {
    if (this.snapshot.selection) this.set({ selection: null });
  }

  private selectedRows(rows: readonly TranscriptRow[]) {
    const ids = new Set(this.snapshot.selection?.ids ?? []);
    return rows.filter((r) => ids.has(rowKey(r)));
  }

  async copySelected(rows: readonly TranscriptRow[]) {
    await this.writeClipboard(formatSelection(this.selectedRows(rows)));
  }

  // Forwarding
  openForward(rows: readonly TranscriptRow[], conversationId: string) {
    if (rows.length === 0) return;
    this.set({ menu: null, forward: { conversationId, rows: [...rows] } });
  }

  forwardSelected(rows: readonly TranscriptRow[]) {
    const s = this.snapshot.selection;
    if (s) this.openForward(this.selectedRows(rows), s.conversationId);
  }

  closeForward() {
    if (this.snapshot.forward) this.set({ forward: null });
  }

  destinations(): ChatConversation[] {
    return this.ports.conversations().filter((c) => c.id !== "draft:local-chat" && !c.archived);
  }

  /** Forwards the dialog's messages; the error text when it could not. */
  async submitForward(destinationId: string, comment: string): Promise<string | null> {
    const dialog = this.snapshot.forward;
    if (!dialog) return null;
    const destination = this.conversation(destinationId);
    if (!destination) return "Forward destination is no longer available.";
    const sessionId = destination.canonicalSessionId ?? destination.id;
    const note = dialog.rows.length === 1 ? comment.trim() : "";
    const source = this.conversation(dialog.conversationId);
    const sourceSessionId = source?.canonicalSessionId ?? dialog.conversationId;
    const items: ForwardItem[] = dialog.rows.map((row) => {
      const text = note || rowCopyText(row);
      const action = messageActionOf("forward", row, sourceSessionId);
      return {
        sourceMessageId: rowKey(row),
        text,
        kind: row.voiceMessage ? "voice" : "text",
        content: {
          sender: "Me",
          attachments: row.attachments ?? [],
          voiceMessage: row.voiceMessage ?? null,
          forwardedFrom: { sessionId: dialog.conversationId, messageId: rowKey(row), senderLabel: row.sender },
          messageAction: action,
        },
      };
    });
    if (this.ports.isCloudConversation?.(destination.id)) return this.forwardToCloud(destination, items, dialog.rows);
    try {
      const now = this.now();
      const requests = localForwardRequests(sessionId, items, now, this.ports.viewerIdentityId());
      for (const request of requests) {
        await this.ports.invoke("desktop_canonical_append_message", { request });
      }
      this.set({ forward: null, selection: null });
      this.ports.afterLocalChange?.(sessionId);
      await this.ports.openSession(destination.id);
      this.revealSoon(destination.id, requests[requests.length - 1]?.id ?? null);
      return null;
    } catch {
      return "Unable to forward messages";
    }
  }

  // A cloud conversation takes each item through its source, after the item's files are made local:
  // a cloud file not held here is fetched into the attachment store first, and a file that cannot be
  // had stops the forward before anything is sent.
  private async forwardToCloud(
    destination: ChatConversation,
    items: readonly ForwardItem[],
    rows: readonly TranscriptRow[],
  ): Promise<string | null> {
    const send = this.ports.sendToCloud;
    if (!send) return "Unable to forward messages";
    const prepared: CloudForward[] = [];
    // A file is made local once per forward, however many of the messages carry it.
    const made = new Map<string, Promise<string | null>>();
    try {
      for (const [i, row] of rows.entries()) {
        const local = await this.localFiles(row, made);
        if (typeof local === "string") return local;
        prepared.push({
          text: items[i].text,
          ...local,
          messageAction: (items[i].content as { messageAction: MessageAction }).messageAction,
        });
      }
      for (const item of prepared) await send(destination.id, item);
    } catch (error) {
      if (error instanceof Error && (error.message === NOT_SIGNED_IN || error.message === LIVE_PREVIEW_FAILED))
        return error.message;
      return "Unable to forward messages";
    }
    this.set({ forward: null, selection: null });
    await this.ports.openSession(destination.id).catch(() => undefined);
    // The cloud names its messages only once they come back: the view goes to the latest one.
    this.revealSoon(destination.id, null);
    return null;
  }

  // The opened conversation has drawn its rows by then.
  private revealSoon(conversationId: string, messageId: string | null) {
    const reveal = this.ports.revealMessage;
    if (reveal) setTimeout(() => reveal(conversationId, messageId), REVEAL_DELAY_MS);
  }

  private async localFiles(
    row: TranscriptRow,
    made: Map<string, Promise<string | null>>,
  ): Promise<{ attachments: RowAttachment[]; voice: RowVoiceMessage | null } | string> {
    let token: string | null | undefined;
    const download = async (attachmentId: string, name: string): Promise<string | null> => {
      const cached = await this.ports
        .invoke<string | null>("desktop_chat_cached_cloud_attachment_path", { attachmentId, name })
        .catch(() => null);
      let path = cached;
      if (!path) {
        if (token === undefined) token = (await this.ports.cloudToken?.()) ?? null;
        if (!token) throw new Error(NOT_SIGNED_IN);
        path = await this.ports
          .invoke<string>("desktop_chat_download_cloud_attachment", { token, attachmentId, name })
          .catch(() => null);
      }
      if (!path) return null;
      const stored = await this.ports
        .invoke<{ path?: string } | null>("desktop_chat_store_attachment_path", { path, name })
        .catch(() => null);
      return stored?.path ?? null;
    };
    const fetchLocal = (attachmentId: string, name: string): Promise<string | null> => {
      const key = `${attachmentId}\n${name}`;
      let running = made.get(key);
      if (!running) made.set(key, (running = download(attachmentId, name)));
      return running;
    };
    const attachments: RowAttachment[] = [];
    // The files that could not be had, by their forward ids; the message names them.
    const missing = new Map<string, string>();
    for (const [index, a] of ((row.attachments ?? []) as ViewAttachment[]).entries()) {
      const id = forwardFileId(a, index);
      const path =
        a.localPath ?? (a.attachmentId ? await fetchLocal(a.attachmentId, a.name || "attachment.bin") : null);
      if (!path) {
        missing.set(id, a.name || "attachment.bin");
        continue;
      }
      // A Live Photo goes out again with its motion: both video parts as local files, and its still
      // preview as a file too unless the record carries it inline.
      const live = a.livePhoto;
      if (!live || a.livePhotoFiles) {
        attachments.push({ ...a, localPath: path });
        continue;
      }
      const files: NonNullable<ViewAttachment["livePhotoFiles"]> = {};
      if (!a.previewUrl?.startsWith("data:")) {
        const previewId = a.previewAttachmentId ?? a.attachmentId;
        const preview = previewId ? await fetchLocal(previewId, LIVE_PREVIEW_FILE) : null;
        if (!preview) throw new Error(LIVE_PREVIEW_FAILED);
        files.previewPath = preview;
      }
      const video = live.video?.attachmentId
        ? await fetchLocal(live.video.attachmentId, live.video.name || "Live.mov")
        : null;
      const playback = live.playback?.attachmentId
        ? await fetchLocal(live.playback.attachmentId, live.playback.name || "Live.mp4")
        : null;
      if (!video || !playback) {
        missing.set(id, a.name || "attachment.bin");
        continue;
      }
      attachments.push({
        ...a,
        localPath: path,
        livePhotoFiles: { ...files, videoPath: video, playbackPath: playback },
      } as RowAttachment);
    }
    let voice: RowVoiceMessage | null = row.voiceMessage ?? null;
    if (voice && !voice.localPath) {
      const path = voice.mediaId ? await fetchLocal(voice.mediaId, VOICE_FILE) : null;
      if (path) voice = { ...voice, localPath: path };
      else missing.set(voice.mediaId ?? VOICE_FILE, VOICE_FILE);
    }
    return missing.size ? missingAttachmentText([...missing.values()]) : { attachments, voice };
  }

  // Forks
  async fork(row: TranscriptRow, conversationId: string) {
    this.closeMenu();
    const conversation = this.conversation(conversationId);
    const entryId = row.entryId;
    if (!conversation || !entryId) return;
    let forked: string;
    try {
      const result = await this.ports.invoke<{
        state?: unknown;
        forkedSessionId?: string;
        canonicalOnly?: boolean;
      } | null>("desktop_chat_fork_session_from_message", {
        sessionId: conversation.id,
        messageEntryId: entryId,
      });
      if (!result?.forkedSessionId) throw new Error("Unable to fork session");
      if (result.state) this.ports.applyChatState?.(result.state);
      await this.ports.openSession(result.forkedSessionId);
      forked = result.forkedSessionId;
    } catch (error) {
      this.ports.onError(errorText(error, "Unable to fork session"));
      return;
    }
    // The fork stays when the cloud does not take it.
    try {
      await this.ports.recordFork?.(conversation.id, forked, entryId);
    } catch (error) {
      this.ports.onError(
        `Fork created, but Cloud fork sync failed: ${errorText(error, "Could not create cloud session fork.")}`,
      );
    }
  }

  // Deleting
  openDelete(row: TranscriptRow, conversationId: string) {
    this.set({ menu: null, deleting: { conversationId, row, busy: false, error: null } });
  }

  closeDelete() {
    if (this.snapshot.deleting && !this.snapshot.deleting.busy) this.set({ deleting: null });
  }

  private hide(keys: string[], on: boolean) {
    const hidden = new Set(this.snapshot.hidden);
    for (const k of keys) {
      if (on) hidden.add(k);
      else hidden.delete(k);
    }
    this.set({ hidden });
  }

  async confirmDelete(forEveryone: boolean) {
    const d = this.snapshot.deleting;
    const cloud = this.ports.cloud;
    if (!d || d.busy) return;
    const row = d.row;
    const cloudId = row.cloudMessageId;
    const conversationId = row.cloudConversationId;
    if (!cloud || !cloudId || !conversationId) {
      this.set({ deleting: { ...d, error: "Message is no longer available." } });
      return;
    }
    this.set({ deleting: { ...d, busy: true, error: null } });
    const keys = [row.id, row.entryId, row.clientMessageId, cloudId].filter((k): k is string => Boolean(k));
    const effect = this.ports.dissolve?.(rowKey(row)) ?? null;
    this.hide(keys, true);
    try {
      await cloud.deleteMessage(conversationId, cloudId, forEveryone);
      const account = this.ports.viewerAccountId?.() ?? null;
      await this.ports.invoke(
        "desktop_canonical_delete_cloud_message",
        account ? { cloudMessageId: cloudId, accountId: account } : { cloudMessageId: cloudId },
      );
      this.set({ deleting: null });
      await effect?.played;
    } catch (error) {
      effect?.cancel();
      this.hide(keys, false);
      const current = this.snapshot.deleting;
      this.set({
        deleting: current
          ? { ...current, busy: false, error: mutationFailure(error, "Could not delete message.") }
          : null,
      });
    }
  }

  // Editing
  startEdit(row: TranscriptRow, conversationId: string) {
    const version = row.cloudMessageVersion;
    if (!row.cloudMessageId || !row.cloudConversationId || typeof version !== "number") return;
    this.set({
      menu: null,
      editing: {
        conversationId,
        cloudConversationId: row.cloudConversationId,
        messageId: row.cloudMessageId,
        expectedVersion: version,
        originalText: row.text,
        text: row.text,
        saving: false,
      },
    });
  }

  setEditText(text: string) {
    const e = this.snapshot.editing;
    if (e && !e.saving) this.set({ editing: { ...e, text } });
  }

  cancelEdit() {
    if (this.snapshot.editing && !this.snapshot.editing.saving) this.set({ editing: null });
  }

  cloudConversationOfEdit(): string | null {
    return this.snapshot.editing?.cloudConversationId ?? null;
  }

  canSaveEdit(): boolean {
    const e = this.snapshot.editing;
    return Boolean(e && !e.saving && e.text.trim() && e.text !== e.originalText);
  }

  async saveEdit(cloudConversationId: string) {
    const e = this.snapshot.editing;
    if (!e || !this.canSaveEdit() || !this.ports.cloud) return;
    this.set({ editing: { ...e, saving: true } });
    try {
      await this.ports.cloud.editMessage(cloudConversationId, e.messageId, e.expectedVersion, e.text);
      this.set({ editing: null });
    } catch (error) {
      this.set({ editing: { ...e, saving: false } });
      this.ports.onError(mutationFailure(error, "Could not edit message."));
    }
  }

  // Reactions: a reaction the viewer already gave is taken back.
  async react(row: TranscriptRow, reaction: string) {
    this.closeMenu();
    const cloud = this.ports.cloud;
    const account = this.ports.viewerAccountId?.() ?? null;
    if (!cloud || !account || !row.cloudMessageId || !row.cloudConversationId) {
      this.ports.onError("Unable to update reaction");
      return;
    }
    const given = row.reactions?.some((r) => r.value === reaction && r.accountIds.includes(account)) ?? false;
    try {
      await cloud.reaction(row.cloudConversationId, row.cloudMessageId, reaction, !given);
    } catch (error) {
      this.ports.onError(mutationFailure(error, "Unable to update reaction"));
    }
  }
}
