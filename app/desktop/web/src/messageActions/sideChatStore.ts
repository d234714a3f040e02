// The "Ask Agent" side chat's state: a private chat with the own agent beside the conversation (which sees a
// reference to the current chat with every send), or an agent thread followed from the cloud; its layout beside
// the conversation, and the side chat the window's header button opens.
import { invokeDesktopCommand } from "../bridge/desktop";
import type { TranscriptRow, TurnView } from "../transcript/types";
import { transcriptOf, type DesktopSessionDetail } from "../chats/chatState";
import { displayName, type ChatConversation } from "../chats/conversation";
import type { WatchTurn } from "../turns/watchers";
import { askAgentReference } from "./menu";
import { threadMentions, type AgentThreadFollower, type ThreadParticipant } from "../details/agentThread";
import { askAgentCandidates, suggestedSideChat, type SideCandidate } from "./sideCandidates";
import { Signal, type Readable, type Store } from "../shared/store";

type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export const INVALID_NEW_CHAT = "Could not create a new private chat. Your current conversation is unchanged.";

export const THREAD_SEND_FAILED = "Could not send. Your message is kept below; try again.";

// An agent thread shown in the side chat: followed closely, and written to through the cloud.
export interface SideChatThreads {
  follower: AgentThreadFollower;
  accountId: () => string | null;
  send: (sessionId: string, body: { clientMessageId: string; text: string; mentions: unknown[] }) => Promise<unknown>;
  uuid?: () => string;
}

// What the side chat needs of the workspace beyond the desktop: its chats (for the suggestion and
// the switch list), provider access, and the send of a chat that no desktop session backs.
export interface SideChatOptions {
  conversations?: () => readonly ChatConversation[];
  viewerId?: () => string;
  providerAccess?: () => boolean;
  openAuthentication?: () => void;
  sendCloud?: (conversationId: string, text: string) => Promise<void>;
}

export const HISTORY_FAILED = "Couldn’t load chat history.";

export const SPLIT = { initial: 0.5, min: 0.32, max: 0.68, step: 0.02, column: 280 } as const;
export const COMPANION_TYPE = "application/x-tamsu-chat-companion";

export interface SideLayout {
  side: "left" | "right";
  ratio: number;
}

/** The side chat's share of the width: within 0.32..0.68, and leaving both columns 280 px when the width allows. */
export function splitRatio(ratio: number, width = 0): number {
  let low: number = SPLIT.min;
  let high: number = SPLIT.max;
  if (width > SPLIT.column * 2) {
    low = Math.max(low, SPLIT.column / width);
    high = Math.min(high, 1 - SPLIT.column / width);
  }
  const r = Number.isFinite(ratio) ? ratio : SPLIT.initial;
  return Math.round(Math.min(high, Math.max(low, r)) * 1000) / 1000;
}

/** The side a dropped side chat takes: the half of the area it was dropped on. */
export const dropSide = (x: number, area: { left: number; width: number }): "left" | "right" =>
  x < area.left + area.width / 2 ? "left" : "right";

export interface SideChatState {
  // An Ask Agent chat, or an agent thread (its session id is the thread's).
  mode?: "ask" | "thread";
  // Ask Agent: whether a desktop session backs the side chat (else the workspace's conversation is shown).
  runtime?: boolean;
  // An agent thread opened from a group: shared with the chat's members.
  shared?: boolean;
  sourceId: string;
  sessionId: string | null;
  name: string;
  draft: string;
  creating: boolean;
  error: string | null;
  rows: TranscriptRow[];
  live: TurnView | null;
  reference: ReturnType<typeof askAgentReference>;
}

const errorText = (error: unknown, fallback: string) => {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim() || fallback;
};

export class SideChatStore implements Readable<SideChatState | null> {
  state: SideChatState | null = null;
  private readonly changed = new Signal();
  private sending = false;
  // The client id of a thread message stays while its text does, so a retry is the same message.
  private threadSend: { text: string; id: string } | null = null;
  // The page conversation the side chat was opened from, and the drafts of each side conversation.
  private source: ChatConversation | null = null;
  private readonly drafts = new Map<string, string>();

  constructor(
    private readonly invoke: Invoke,
    private readonly watchTurn: WatchTurn,
    private readonly agentName: () => string,
    readonly threads: SideChatThreads | null = null,
    private readonly options: SideChatOptions = {},
  ) {}

  // Where the side chat stands beside the conversation and its share of the width (kept while the window lives).
  layout: SideLayout = { side: "left", ratio: SPLIT.initial };

  getLayout = () => this.layout;

  setRatio(ratio: number, width = 0) {
    const next = splitRatio(ratio, width);
    if (next === this.layout.ratio) return;
    this.layout = { ...this.layout, ratio: next };
    this.changed.notify();
  }

  moveTo(side: "left" | "right") {
    if (side === this.layout.side) return;
    this.layout = { ...this.layout, side };
    this.changed.notify();
  }

  /** The chats the side chat can switch to: the own agent's private sessions, forks nested. */
  candidates(): SideCandidate[] {
    return askAgentCandidates(this.options.conversations?.() ?? [], this.options.viewerId?.() ?? "");
  }

  readonly subscribe = this.changed.subscribe;

  getState = () => this.state;

  readonly getSnapshot = this.getState;

  private set(next: SideChatState | null) {
    this.state = next;
    this.changed.notify();
  }

  private patch(p: Partial<SideChatState>) {
    if (this.state) this.set({ ...this.state, ...p });
  }

  /**
   * Opens Ask Agent for the conversation: the suggested private chat with the prompt as its draft,
   * or, from an agent page or without a suggestion, a new private chat.
   */
  async open(conversation: ChatConversation, prompt = "") {
    if (this.state?.creating) return;
    if (this.options.providerAccess && !this.options.providerAccess()) {
      this.options.openAuthentication?.();
      return;
    }
    if (this.state?.mode === "thread") this.threads?.follower.stop();
    this.source = conversation;
    const suggestion = this.suggestionFor(conversation);
    if (suggestion) this.show(suggestion, prompt);
    else await this.create(prompt);
  }

  /** The private chat Ask Agent opens beside the conversation, or null when it starts a new one. */
  suggestionFor(conversation: ChatConversation): ChatConversation | null {
    const agentPage = conversation.type === "owned-agent" || conversation.type === "external-agent";
    return agentPage ? null : suggestedSideChat(conversation, this.candidates());
  }

  /** "New chat" of the side chat's options: a new private chat for the same page conversation. */
  async newChat() {
    if (this.source && !this.state?.creating && this.state?.mode !== "thread") await this.create("");
  }

  /** Shows another private chat in the side chat (not the one in the main panel). */
  switchTo(id: string) {
    const target = this.candidates().find((c) => c.conversation.id === id)?.conversation;
    if (!target || !this.source || target.id === this.source.id || target.id === this.state?.sessionId) return;
    this.show(target, "");
  }

  private referenceOf(conversation: ChatConversation) {
    return askAgentReference(
      {
        id: conversation.canonicalSessionId ?? conversation.id,
        name: displayName(conversation) || "Untitled session",
        kindLabel: conversation.directness,
        participants: conversation.participants,
      },
      conversation.messages.map((m) => ({
        sender: m.sender,
        text: m.text || m.turn?.assistantText || "",
        isViewer: Boolean(m.isOwnMessage),
        role: m.role,
      })),
    );
  }

  private keepDraft() {
    if (this.state?.sessionId && this.state.mode !== "thread") this.drafts.set(this.state.sessionId, this.state.draft);
  }

  private show(target: ChatConversation, prompt: string) {
    const source = this.source!;
    this.keepDraft();
    const runtime = target.desktopRuntimeBacked !== false;
    this.set({
      mode: "ask",
      runtime,
      sourceId: source.id,
      sessionId: target.id,
      name: displayName(target) || "New chat",
      draft: prompt || this.drafts.get(target.id) || "",
      creating: false,
      error: null,
      rows: [],
      live: null,
      reference: this.referenceOf(source),
    });
    if (runtime) void this.reload();
  }

  private async create(prompt: string) {
    const conversation = this.source!;
    this.keepDraft();
    this.set({
      mode: "ask",
      runtime: true,
      sourceId: conversation.id,
      sessionId: null,
      name: "New chat",
      draft: prompt,
      creating: true,
      error: null,
      rows: [],
      live: null,
      reference: this.referenceOf(conversation),
    });
    try {
      const source = conversation.desktopRuntimeBacked ? conversation.id : null;
      const state = await this.invoke<{
        activeSessionId?: string;
        activeSession?: { id?: string; messages?: unknown[] } | null;
      } | null>("desktop_chat_new_session", { independent: true, sourceSessionId: source });
      if (!state) throw new Error("Unable to load the empty agent session");
      const id = state.activeSessionId ?? "";
      if (!id || id.startsWith("draft:") || id === conversation.id) throw new Error(INVALID_NEW_CHAT);
      // The private chat starts empty: a session that already holds messages is not the one asked for.
      if (state.activeSession?.id === id && (state.activeSession.messages?.length ?? 0) > 0)
        throw new Error("Unable to create an empty private Agent session.");
      if (this.state?.sourceId !== conversation.id) return;
      this.drafts.delete(id);
      this.patch({ sessionId: id, creating: false });
      await this.reload();
    } catch (error) {
      if (this.state?.sourceId === conversation.id)
        this.patch({ creating: false, error: errorText(error, "Unable to create agent session") });
    }
  }

  /** Reads the side chat's history again after it could not be loaded. */
  retryHistory() {
    if (this.state?.error === HISTORY_FAILED) {
      this.patch({ error: null });
      void this.reload();
    }
  }

  /** Opens an agent thread beside the conversation. */
  openThread(conversation: ChatConversation, thread: { sessionId: string; title: string }) {
    if (!this.threads) return;
    this.threadSend = null;
    this.keepDraft();
    this.source = conversation;
    this.set({
      mode: "thread",
      shared: conversation.type === "group",
      sourceId: conversation.id,
      sessionId: thread.sessionId,
      name: thread.title || "Agent session",
      draft: "",
      creating: false,
      error: null,
      rows: [],
      live: null,
      reference: askAgentReference(
        { id: thread.sessionId, name: thread.title, kindLabel: "Agent session", participants: [] },
        [],
      ),
    });
    this.threads.follower.follow(thread.sessionId, true);
  }

  /** Closes the side chat when the page shows another conversation than the one it was opened beside. */
  closeUnless(pageConversationId: string | null) {
    if (this.state && this.state.sourceId !== pageConversationId) this.close();
  }

  close() {
    if (this.state?.mode === "thread") this.threads?.follower.stop();
    this.keepDraft();
    this.source = null;
    this.set(null);
  }

  /** Sends the draft into the shown agent thread (text only, one at a time). */
  async sendThread() {
    const s = this.state;
    const threads = this.threads;
    const text = s?.draft.trim() ?? "";
    if (s?.mode !== "thread" || !s.sessionId || !threads || !text || this.sending) return;
    const thread = threads.follower.getSnapshot().thread;
    const account = threads.accountId();
    if (!this.threadSend || this.threadSend.text !== text)
      this.threadSend = { text, id: threads.uuid?.() ?? crypto.randomUUID() };
    const clientMessageId = this.threadSend.id;
    const mentions = thread
      ? threadMentions(text, thread, account).map((p) => ({
          accountId: p.accountId,
          displayName: p.name,
          kind: p.kind,
        }))
      : [];
    this.sending = true;
    this.patch({ error: null });
    try {
      await threads.send(s.sessionId, { clientMessageId, text, mentions });
      if (threads.accountId() !== account) throw new Error("Account changed");
      this.threadSend = null;
      if (this.state?.sessionId === s.sessionId) this.patch({ draft: "" });
      void threads.follower.readCloud();
    } catch (error) {
      if (this.state?.sessionId === s.sessionId)
        this.patch({
          error: error instanceof Error && error.message === "Account changed" ? "Account changed" : THREAD_SEND_FAILED,
        });
    } finally {
      this.sending = false;
    }
  }

  setDraft(text: string) {
    this.patch({ draft: text });
  }

  /** A send or the side chat's own turn is under way (route changes wait for it). */
  busy(): boolean {
    return this.sending || Boolean(this.state?.creating) || Boolean(this.state?.live && !this.state.live.completed);
  }

  private async reload() {
    const id = this.state?.sessionId;
    if (!id) return;
    try {
      const detail = await this.invoke<DesktopSessionDetail | null>("desktop_chat_session_detail", { sessionId: id });
      if (detail && this.state?.sessionId === id)
        this.patch({ rows: transcriptOf(detail, this.agentName()), name: detail.title?.trim() || this.state.name });
    } catch {
      if (this.state?.sessionId === id) this.patch({ error: HISTORY_FAILED });
    }
  }

  async send() {
    const s = this.state;
    const text = s?.draft.trim() ?? "";
    if (!s?.sessionId || !text || s.creating || this.sending || (s.live && !s.live.completed)) return;
    this.sending = true;
    const sessionId = s.sessionId;
    if (s.runtime === false) {
      // A chat no desktop session backs goes out through its own conversation.
      this.patch({ draft: "", error: null });
      try {
        if (!this.options.sendCloud) throw new Error("Unable to send message");
        await this.options.sendCloud(sessionId, text);
        this.drafts.delete(sessionId);
      } catch (error) {
        if (this.state?.sessionId === sessionId)
          this.patch({ draft: text, error: errorText(error, "Unable to send message") });
      } finally {
        this.sending = false;
      }
      return;
    }
    const mine: TranscriptRow = {
      id: `side:${Date.now()}`,
      role: "user",
      sender: "Me",
      isOwnMessage: true,
      text,
      time: "",
    };
    this.patch({ draft: "", error: null, rows: [...s.rows, mine] });
    try {
      const first = await this.invoke<{ id: string }>("desktop_chat_start_message", {
        sessionId,
        text,
        attachmentPaths: [],
        route: null,
        contextMessages: [{ ...s.reference, authorKind: "human", contextRole: "reference", createdAtMs: null }],
      });
      this.watchTurn(first.id, (turn) => {
        if (this.state?.sessionId !== sessionId) return;
        this.patch({ live: turn });
        if (turn.completed)
          void this.reload().then(() => this.state?.sessionId === sessionId && this.patch({ live: null }));
      });
    } catch (error) {
      this.patch({ draft: text, error: errorText(error, "Unable to send message") });
    } finally {
      this.sending = false;
    }
  }
}

/** The members a "@" token at the end of the draft can name (the thread's agent and the others). */
export function memberChoices(
  draft: string,
  members: readonly ThreadParticipant[],
  viewerAccountId: string | null,
): ThreadParticipant[] | null {
  const token = /(?<![\p{L}\p{N}@])@([\p{L}\p{N}]*)$/u.exec(draft);
  if (!token) return null;
  const typed = token[1].toLowerCase();
  return members.filter((m) => m.accountId !== viewerAccountId && m.handle.startsWith(typed));
}

export function createSideChat(
  watchTurn: WatchTurn,
  agentName: () => string,
  invoke: Invoke = invokeDesktopCommand,
  threads: SideChatThreads | null = null,
  options: SideChatOptions = {},
) {
  return new SideChatStore(invoke, watchTurn, agentName, threads, options);
}

declare module "../window/windowState" {
  interface WindowState {
    /** The side chat of the workspace, which the conversation header's Ask Agent opens; null without one. */
    readonly sideChat: Store<SideChatStore | null>;
  }
}
