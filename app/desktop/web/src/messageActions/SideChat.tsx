// The "Ask Agent" side chat: a private chat with the own agent beside the
// conversation, which sees a reference to the current chat with every send.
import React, { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { registerConversationHeaderPiece, type ConversationPieceProps } from "../app/conversationPieces";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { TranscriptRowView } from "../conversation/TranscriptRowView";
import { liveTurnRow } from "../transcript/turns";
import type { TranscriptRow, TurnView } from "../transcript/types";
import { transcriptOf, type DesktopSessionDetail } from "../workspace/chatState";
import { displayName, type ChatConversation } from "../workspace/conversation";
import type { WatchTurn } from "../workspace/workspacePorts";
import { askAgentReference } from "./menu";
import { threadMentions, threadRows, type AgentThreadFollower, type ThreadParticipant } from "../details/agentThread";
import { askAgentCandidates, suggestedSideChat, type SideCandidate } from "./sideCandidates";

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
export const dropSide = (x: number, area: { left: number; width: number }): "left" | "right" => (x < area.left + area.width / 2 ? "left" : "right");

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

export class SideChatStore {
  state: SideChatState | null = null;
  private listeners = new Set<() => void>();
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
    for (const l of this.listeners) l();
  }

  moveTo(side: "left" | "right") {
    if (side === this.layout.side) return;
    this.layout = { ...this.layout, side };
    for (const l of this.listeners) l();
  }

  /** The chats the side chat can switch to: the own agent's private sessions, forks nested. */
  candidates(): SideCandidate[] {
    return askAgentCandidates(this.options.conversations?.() ?? [], this.options.viewerId?.() ?? "");
  }

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  getState = () => this.state;

  private set(next: SideChatState | null) {
    this.state = next;
    for (const l of this.listeners) l();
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
      { id: conversation.canonicalSessionId ?? conversation.id, name: displayName(conversation) || "Untitled session", kindLabel: conversation.directness, participants: conversation.participants },
      conversation.messages.map((m) => ({ sender: m.sender, text: m.text || m.turn?.assistantText || "", isViewer: Boolean(m.isOwnMessage), role: m.role })),
    );
  }

  private keepDraft() {
    if (this.state?.sessionId && this.state.mode !== "thread") this.drafts.set(this.state.sessionId, this.state.draft);
  }

  private show(target: ChatConversation, prompt: string) {
    const source = this.source!;
    this.keepDraft();
    const runtime = target.desktopRuntimeBacked !== false;
    this.set({ mode: "ask", runtime, sourceId: source.id, sessionId: target.id, name: displayName(target) || "New chat", draft: prompt || this.drafts.get(target.id) || "", creating: false, error: null, rows: [], live: null, reference: this.referenceOf(source) });
    if (runtime) void this.reload();
  }

  private async create(prompt: string) {
    const conversation = this.source!;
    this.keepDraft();
    this.set({ mode: "ask", runtime: true, sourceId: conversation.id, sessionId: null, name: "New chat", draft: prompt, creating: true, error: null, rows: [], live: null, reference: this.referenceOf(conversation) });
    try {
      const source = conversation.desktopRuntimeBacked ? conversation.id : null;
      const state = await this.invoke<{ activeSessionId?: string } | null>("desktop_chat_new_session", { independent: true, sourceSessionId: source });
      if (!state) throw new Error("Unable to load the empty agent session");
      const id = state.activeSessionId ?? "";
      if (!id || id.startsWith("draft:") || id === conversation.id) throw new Error(INVALID_NEW_CHAT);
      if (this.state?.sourceId !== conversation.id) return;
      this.drafts.delete(id);
      this.patch({ sessionId: id, creating: false });
      await this.reload();
    } catch (error) {
      if (this.state?.sourceId === conversation.id) this.patch({ creating: false, error: errorText(error, "Unable to create agent session") });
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
    this.set({ mode: "thread", shared: conversation.type === "group", sourceId: conversation.id, sessionId: thread.sessionId, name: thread.title || "Agent session", draft: "", creating: false, error: null, rows: [], live: null, reference: askAgentReference({ id: thread.sessionId, name: thread.title, kindLabel: "Agent session", participants: [] }, []) });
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
    if (!s || s.mode !== "thread" || !s.sessionId || !threads || !text || this.sending) return;
    const thread = threads.follower.getSnapshot().thread;
    const account = threads.accountId();
    if (!this.threadSend || this.threadSend.text !== text) this.threadSend = { text, id: threads.uuid?.() ?? crypto.randomUUID() };
    const clientMessageId = this.threadSend.id;
    const mentions = thread ? threadMentions(text, thread, account).map((p) => ({ accountId: p.accountId, displayName: p.name, kind: p.kind })) : [];
    this.sending = true;
    this.patch({ error: null });
    try {
      await threads.send(s.sessionId, { clientMessageId, text, mentions });
      if (threads.accountId() !== account) throw new Error("Account changed");
      this.threadSend = null;
      if (this.state?.sessionId === s.sessionId) this.patch({ draft: "" });
      void threads.follower.readCloud();
    } catch (error) {
      if (this.state?.sessionId === s.sessionId) this.patch({ error: error instanceof Error && error.message === "Account changed" ? "Account changed" : THREAD_SEND_FAILED });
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
      if (detail && this.state?.sessionId === id) this.patch({ rows: transcriptOf(detail, this.agentName()), name: detail.title?.trim() || this.state.name });
    } catch {
      if (this.state?.sessionId === id) this.patch({ error: HISTORY_FAILED });
    }
  }

  async send() {
    const s = this.state;
    const text = s?.draft.trim() ?? "";
    if (!s || !s.sessionId || !text || s.creating || this.sending || (s.live && !s.live.completed)) return;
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
        if (this.state?.sessionId === sessionId) this.patch({ draft: text, error: errorText(error, "Unable to send message") });
      } finally {
        this.sending = false;
      }
      return;
    }
    const mine: TranscriptRow = { id: `side:${Date.now()}`, role: "user", sender: "Me", isOwnMessage: true, text, time: "" };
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
        if (turn.completed) void this.reload().then(() => this.state?.sessionId === sessionId && this.patch({ live: null }));
      });
    } catch (error) {
      this.patch({ draft: text, error: errorText(error, "Unable to send message") });
    } finally {
      this.sending = false;
    }
  }
}

let windowSideChat: SideChatStore | null = null;

export function bindSideChat(store: SideChatStore | null) {
  windowSideChat = store;
}

function AskAgentButton({ conversation }: ConversationPieceProps) {
  if (!isDesktopShell() || !windowSideChat || conversation.id.startsWith("draft:")) return null;
  const store = windowSideChat;
  const suggestion = store.suggestionFor(conversation);
  const title = suggestion ? `Ask Agent with ${displayName(suggestion) || "New chat"}` : "Ask Agent in a new session";
  return (
    <button type="button" title={title} onClick={() => void store.open(conversation)}>
      Ask Agent
    </button>
  );
}

registerConversationHeaderPiece("ask-agent", AskAgentButton);

const NO_FOLLOWER = { subscribe: () => () => {}, getSnapshot: () => null };

/** The members a "@" token at the end of the draft can name (the thread's agent and the others). */
export function memberChoices(draft: string, members: readonly ThreadParticipant[], viewerAccountId: string | null): ThreadParticipant[] | null {
  const token = /(?<![\p{L}\p{N}@])@([\p{L}\p{N}]*)$/u.exec(draft);
  if (!token) return null;
  const typed = token[1].toLowerCase();
  return members.filter((m) => m.accountId !== viewerAccountId && m.handle.startsWith(typed));
}

function Controls({ store, state, allowNew }: { store: SideChatStore; state: SideChatState; allowNew: boolean }) {
  const [view, setView] = useState<"closed" | "options" | "switch">("closed");
  useEffect(() => setView("closed"), [state.sessionId]);
  const candidates = view === "switch" ? store.candidates() : [];
  return (
    <div className="side-chat-controls" role="group" aria-label="Side chat controls">
      <button type="button" aria-label="Side chat options" aria-expanded={view !== "closed"} onClick={() => setView(view === "closed" ? "options" : "closed")}>
        ⋯
      </button>
      {view === "options" ? (
        <div className="side-chat-menu" role="menu" aria-label="Side chat options">
          {allowNew ? (
            <button type="button" role="menuitem" disabled={state.creating} onClick={() => void store.newChat()}>
              New chat
            </button>
          ) : null}
          <button type="button" role="menuitem" onClick={() => setView("switch")}>
            Switch Chat
          </button>
          <button type="button" role="menuitem" onClick={() => store.close()}>
            Close side chat
          </button>
        </div>
      ) : null}
      {view === "switch" ? (
        <div className="side-chat-menu" role="menu" aria-label="Switch Chat">
          <button type="button" role="menuitem" onClick={() => setView("options")}>
            Back
          </button>
          {candidates.map(({ conversation, depth }) => {
            const main = conversation.id === state.sourceId;
            const current = conversation.id === state.sessionId;
            const hint = main ? "Open in main panel" : current ? "Current side chat" : "Switch side chat";
            return (
              <button key={conversation.id} type="button" role="menuitem" title={hint} aria-disabled={main || undefined} style={{ paddingInlineStart: 8 + depth * 12 }} onClick={() => (main || current ? undefined : store.switchTo(conversation.id))}>
                # {displayName(conversation) || "New chat"}
                {main ? <span className="side-chat-badge">Main</span> : current ? <span className="side-chat-badge">Current</span> : null}
              </button>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}

// The split between the side chat and the conversation: dragged, or moved with the arrow keys; the header
// dragged to the other half moves the side chat there.
function useSplit(store: SideChatStore, name: string) {
  const layout = useSyncExternalStore(store.subscribe, store.getLayout);
  const aside = useRef<HTMLElement>(null);
  const area = () => aside.current?.closest(".tamsu-main")?.getBoundingClientRect() ?? null;
  useEffect(() => {
    const main = aside.current?.closest(".tamsu-main");
    if (!main) return;
    const over = (e: Event) => {
      const d = (e as DragEvent).dataTransfer;
      if (d && [...d.types].includes(COMPANION_TYPE)) e.preventDefault();
    };
    const drop = (e: Event) => {
      const event = e as DragEvent;
      const rect = main.getBoundingClientRect();
      if (!event.dataTransfer || ![...event.dataTransfer.types].includes(COMPANION_TYPE)) return;
      event.preventDefault();
      store.moveTo(dropSide(event.clientX, rect));
    };
    main.addEventListener("dragover", over);
    main.addEventListener("drop", drop);
    return () => {
      main.removeEventListener("dragover", over);
      main.removeEventListener("drop", drop);
    };
  }, [store]);
  const toRatio = (x: number) => {
    const rect = area();
    if (!rect || rect.width <= 0) return;
    store.setRatio(layout.side === "left" ? (x - rect.left) / rect.width : (rect.right - x) / rect.width, rect.width);
  };
  const handle = (
    <div
      className="side-chat-split"
      role="separator"
      tabIndex={0}
      aria-orientation="vertical"
      aria-label="Resize side-by-side chats"
      title="Drag to resize chats"
      aria-valuemin={SPLIT.min * 100}
      aria-valuemax={SPLIT.max * 100}
      aria-valuenow={Math.round(layout.ratio * 100)}
      onPointerDown={(e) => {
        e.preventDefault();
        (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
      }}
      onPointerMove={(e) => {
        if ((e.target as HTMLElement).hasPointerCapture?.(e.pointerId)) toRatio(e.clientX);
      }}
      onKeyDown={(e) => {
        if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
        e.preventDefault();
        const wider = (e.key === "ArrowRight") === (layout.side === "left");
        store.setRatio(layout.ratio + (wider ? SPLIT.step : -SPLIT.step), area()?.width ?? 0);
      }}
    />
  );
  const dragHeader = {
    draggable: true,
    title: `Drag to move ${name} left or right`,
    onDragStart: (e: React.DragEvent) => {
      e.dataTransfer.setData(COMPANION_TYPE, name);
      e.dataTransfer.effectAllowed = "move";
    },
  };
  const asideProps = { ref: aside, className: `side-chat side-chat-${layout.side}`, style: { flexBasis: `${layout.ratio * 100}%` } };
  return { handle, dragHeader, asideProps };
}

function ThreadPane({ store, state }: { store: SideChatStore; state: SideChatState }) {
  const threads = store.threads!;
  const follower = threads.follower;
  const view = useSyncExternalStore(follower.subscribe ?? NO_FOLLOWER.subscribe, follower.getSnapshot);
  const thread = view.thread;
  const viewer = threads.accountId();
  const rows = thread ? threadRows(thread, viewer) : [];
  const name = thread?.title || state.name;
  const owner = thread ? `${thread.agentName} · Owner · ${viewer && thread.ownerAccountId === viewer ? "You" : thread.ownerName || "Owner"}` : "Loading conversation…";
  const subtitle = state.shared && thread ? `Shared with chat members · ${owner}` : owner;
  const members = thread ? memberChoices(state.draft, thread.participants, viewer) : null;
  const send = () => void store.sendThread();
  const pick = (member: ThreadParticipant) => store.setDraft(state.draft.replace(/@[\p{L}\p{N}]*$/u, `@${member.handle} `));
  const split = useSplit(store, name);
  return (
    <aside {...split.asideProps} aria-label={`Agent thread · ${name}`}>
      {split.handle}
      <header {...split.dragHeader}>
        <div>
          <strong>Agent thread · {name}</strong>
          <p>{subtitle}</p>
        </div>
        {follower.canStop() || follower.isStopping() ? (
          <button type="button" disabled={follower.isStopping()} onClick={() => void follower.stopThread()}>
            {follower.isStopping() ? "Stopping…" : "Stop"}
          </button>
        ) : null}
        <button type="button" aria-label="Close side chat" onClick={() => store.close()}>
          ×
        </button>
      </header>
      <div className="side-chat-transcript" role="log" aria-label="Side chat messages">
        {rows.length === 0 ? <p>{thread ? "No messages in this side chat yet." : view.error ? null : "Loading conversation…"}</p> : null}
        {rows.map((row, i) => (
          <TranscriptRowView key={row.id ?? i} row={row} grouped={false} separator={null} viewerId="" />
        ))}
      </div>
      {[view.error, view.stopError, state.error].filter(Boolean).map((error) => (
        <p key={error} role="alert" className="side-chat-error">
          {error}
        </p>
      ))}
      <div className="tamsu-composer">
        {members && members.length ? (
          <div className="side-chat-menu" role="listbox" aria-label="Members">
            {members.map((m) => (
              <button key={m.accountId + m.handle} type="button" role="option" aria-selected={false} onClick={() => pick(m)}>
                @{m.handle} <span>{m.name}</span>
              </button>
            ))}
          </div>
        ) : null}
        <textarea
          aria-label="Side chat message"
          placeholder={state.shared ? "Send a message; @mention the agent for a reply" : `Message ${name}`}
          value={state.draft}
          onChange={(e) => store.setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        <div className="tamsu-composer-controls">
          <span className="tamsu-muted">This session supports text messages.</span>
          <button type="button" aria-label={`Send to ${name}`} disabled={!state.draft.trim()} onClick={send}>
            Send
          </button>
        </div>
      </div>
    </aside>
  );
}

export interface SideChatPaneProps {
  store: SideChatStore;
  // The workspace's chats: a side chat that no desktop session backs shows its conversation's rows.
  conversations?: readonly ChatConversation[];
  // The routing controls of a side chat that is a cloud agent chat.
  routing?: (conversation: ChatConversation) => ReactNode;
}

export function SideChatPane({ store, conversations = [], routing }: SideChatPaneProps) {
  const state = useSyncExternalStore(store.subscribe, store.getState);
  const field = useRef<HTMLTextAreaElement>(null);
  const [, setTick] = useState(0);
  useEffect(() => {
    field.current?.focus();
    setTick((t) => t + 1);
  }, [state?.sessionId]);
  if (!state) return null;
  if (state.mode === "thread" && store.threads) return <ThreadPane store={store} state={state} />;
  const shown = state.runtime === false ? conversations.find((c) => c.id === state.sessionId) : undefined;
  const base = shown ? shown.messages : state.rows;
  const rows = state.live && !state.live.completed ? [...base, liveTurnRow(state.live, "Tamsu", Date.now())] : base;
  const routed = shown && shown.type === "owned-agent" && routing ? routing(shown) : null;
  return <AskPane store={store} state={state} rows={rows} routed={routed} field={field} />;
}

function AskPane({ store, state, rows, routed, field }: { store: SideChatStore; state: SideChatState; rows: TranscriptRow[]; routed: ReactNode; field: React.RefObject<HTMLTextAreaElement | null> }) {
  const split = useSplit(store, state.name);
  return (
    <aside {...split.asideProps} aria-label={`Ask Agent · ${state.name}`}>
      {split.handle}
      <header {...split.dragHeader}>
        <div>
          <strong>Ask Agent · {state.name}</strong>
          <p>Only you · Agent session</p>
        </div>
        <Controls store={store} state={state} allowNew />
        <button type="button" aria-label="Close side chat" onClick={() => store.close()}>
          ×
        </button>
      </header>
      <div className="side-chat-transcript" role="log" aria-label="Side chat messages">
        {state.creating ? <p>Starting session…</p> : rows.length === 0 && state.error !== HISTORY_FAILED ? <p>No messages in this side chat yet.</p> : null}
        {rows.map((row, i) => (
          <TranscriptRowView key={row.id ?? i} row={row} grouped={false} separator={null} viewerId="" />
        ))}
      </div>
      {state.error ? (
        <p role="alert" className="side-chat-error">
          {state.error}
          {state.error === HISTORY_FAILED ? (
            <button type="button" onClick={() => store.retryHistory()}>
              Retry
            </button>
          ) : null}
        </p>
      ) : null}
      <div className="tamsu-composer">
        <textarea
          ref={field}
          aria-label="Side chat message"
          placeholder="Ask the agent…"
          value={state.draft}
          onChange={(e) => store.setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void store.send();
            }
          }}
        />
        <div className="tamsu-composer-controls">
          {routed}
          <button type="button" aria-label={`Send to ${state.name}`} disabled={!state.draft.trim() || state.creating || !state.sessionId} onClick={() => void store.send()}>
            Send
          </button>
        </div>
      </div>
    </aside>
  );
}

export function createSideChat(watchTurn: WatchTurn, agentName: () => string, invoke: Invoke = invokeDesktopCommand, threads: SideChatThreads | null = null, options: SideChatOptions = {}) {
  return new SideChatStore(invoke, watchTurn, agentName, threads, options);
}
