// The "Ask Agent" side chat: a private chat with the own agent beside the
// conversation, which sees a reference to the current chat with every send.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { registerConversationHeaderPiece, type ConversationPieceProps } from "../app/conversationPieces";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { TranscriptRowView } from "../conversation/TranscriptRowView";
import { liveTurnRow } from "../transcript/turns";
import type { TranscriptRow, TurnView } from "../transcript/types";
import { transcriptOf, type DesktopSessionDetail } from "../workspace/chatState";
import { displayName, type ChatConversation } from "../workspace/conversation";
import type { WatchTurn } from "../workspace/workspaceStore";
import { askAgentReference } from "./menu";
import { threadMentions, threadRows, type AgentThreadFollower } from "../details/agentThread";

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

export interface SideChatState {
  // An Ask Agent chat, or an agent thread (its session id is the thread's).
  mode?: "ask" | "thread";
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

  constructor(
    private readonly invoke: Invoke,
    private readonly watchTurn: WatchTurn,
    private readonly agentName: () => string,
    readonly threads: SideChatThreads | null = null,
  ) {}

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

  /** Opens Ask Agent for the conversation: a new private chat of the own agent with the prompt as its draft. */
  async open(conversation: ChatConversation, prompt = "") {
    if (this.state?.creating) return;
    if (this.state?.mode === "thread") this.threads?.follower.stop();
    const reference = askAgentReference(
      { id: conversation.canonicalSessionId ?? conversation.id, name: displayName(conversation) || "Untitled session", kindLabel: conversation.directness, participants: conversation.participants },
      conversation.messages.map((m) => ({ sender: m.sender, text: m.text || m.turn?.assistantText || "", isViewer: Boolean(m.isOwnMessage), role: m.role })),
    );
    this.set({ sourceId: conversation.id, sessionId: null, name: "New chat", draft: prompt, creating: true, error: null, rows: [], live: null, reference });
    try {
      const source = conversation.desktopRuntimeBacked ? conversation.id : null;
      const state = await this.invoke<{ activeSessionId?: string } | null>("desktop_chat_new_session", { independent: true, sourceSessionId: source });
      if (!state) throw new Error("Unable to load the empty agent session");
      const id = state.activeSessionId ?? "";
      if (!id || id.startsWith("draft:") || id === conversation.id) throw new Error(INVALID_NEW_CHAT);
      if (this.state?.sourceId !== conversation.id) return;
      this.patch({ sessionId: id, creating: false });
      await this.reload();
    } catch (error) {
      if (this.state?.sourceId === conversation.id) this.patch({ creating: false, error: errorText(error, "Unable to create agent session") });
    }
  }

  /** Opens an agent thread beside the conversation. */
  openThread(conversation: ChatConversation, thread: { sessionId: string; title: string }) {
    if (!this.threads) return;
    this.threadSend = null;
    this.set({ mode: "thread", sourceId: conversation.id, sessionId: thread.sessionId, name: thread.title || "Agent session", draft: "", creating: false, error: null, rows: [], live: null, reference: askAgentReference({ id: thread.sessionId, name: thread.title, kindLabel: "Agent session", participants: [] }, []) });
    this.threads.follower.follow(thread.sessionId, true);
  }

  close() {
    if (this.state?.mode === "thread") this.threads?.follower.stop();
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

  private async reload() {
    const id = this.state?.sessionId;
    if (!id) return;
    try {
      const detail = await this.invoke<DesktopSessionDetail | null>("desktop_chat_session_detail", { sessionId: id });
      if (detail && this.state?.sessionId === id) this.patch({ rows: transcriptOf(detail, this.agentName()), name: detail.title?.trim() || this.state.name });
    } catch {
      if (this.state?.sessionId === id) this.patch({ error: "Couldn’t load chat history." });
    }
  }

  async send() {
    const s = this.state;
    const text = s?.draft.trim() ?? "";
    if (!s || !s.sessionId || !text || s.creating || this.sending || (s.live && !s.live.completed)) return;
    this.sending = true;
    const sessionId = s.sessionId;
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
  return (
    <button type="button" onClick={() => void store.open(conversation)}>
      Ask Agent
    </button>
  );
}

registerConversationHeaderPiece("ask-agent", AskAgentButton);

const NO_FOLLOWER = { subscribe: () => () => {}, getSnapshot: () => null };

function ThreadPane({ store, state }: { store: SideChatStore; state: SideChatState }) {
  const threads = store.threads!;
  const follower = threads.follower;
  const view = useSyncExternalStore(follower.subscribe ?? NO_FOLLOWER.subscribe, follower.getSnapshot);
  const thread = view.thread;
  const viewer = threads.accountId();
  const rows = thread ? threadRows(thread, viewer) : [];
  const name = thread?.title || state.name;
  const subtitle = thread ? `${thread.agentName} · Owner · ${viewer && thread.ownerAccountId === viewer ? "You" : thread.ownerName || "Owner"}` : "Loading conversation…";
  const send = () => void store.sendThread();
  return (
    <aside className="side-chat" aria-label={`Agent thread · ${name}`}>
      <header>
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
        <textarea
          aria-label="Side chat message"
          placeholder={`Message ${name}`}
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
          <button type="button" aria-label={`Send to ${name}`} disabled={!state.draft.trim()} onClick={send}>
            Send
          </button>
        </div>
      </div>
    </aside>
  );
}

export function SideChatPane({ store }: { store: SideChatStore }) {
  const state = useSyncExternalStore(store.subscribe, store.getState);
  const field = useRef<HTMLTextAreaElement>(null);
  const [, setTick] = useState(0);
  useEffect(() => {
    field.current?.focus();
    setTick((t) => t + 1);
  }, [state?.sessionId]);
  if (!state) return null;
  if (state.mode === "thread" && store.threads) return <ThreadPane store={store} state={state} />;
  const rows = state.live && !state.live.completed ? [...state.rows, liveTurnRow(state.live, "Tamsu", Date.now())] : state.rows;
  return (
    <aside className="side-chat" aria-label={`Ask Agent · ${state.name}`}>
      <header>
        <div>
          <strong>Ask Agent · {state.name}</strong>
          <p>Only you · Agent session</p>
        </div>
        <button type="button" aria-label="Close side chat" onClick={() => store.close()}>
          ×
        </button>
      </header>
      <div className="side-chat-transcript" role="log" aria-label="Side chat messages">
        {state.creating ? <p>Starting session…</p> : rows.length === 0 ? <p>No messages in this side chat yet.</p> : null}
        {rows.map((row, i) => (
          <TranscriptRowView key={row.id ?? i} row={row} grouped={false} separator={null} viewerId="" />
        ))}
      </div>
      {state.error ? (
        <p role="alert" className="side-chat-error">
          {state.error}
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
          <button type="button" aria-label={`Send to ${state.name}`} disabled={!state.draft.trim() || state.creating || !state.sessionId} onClick={() => void store.send()}>
            Send
          </button>
        </div>
      </div>
    </aside>
  );
}

export function createSideChat(watchTurn: WatchTurn, agentName: () => string, invoke: Invoke = invokeDesktopCommand, threads: SideChatThreads | null = null) {
  return new SideChatStore(invoke, watchTurn, agentName, threads);
}
