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

type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export const INVALID_NEW_CHAT = "Could not create a new private chat. Your current conversation is unchanged.";

export interface SideChatState {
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

  constructor(
    private readonly invoke: Invoke,
    private readonly watchTurn: WatchTurn,
    private readonly agentName: () => string,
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

  close() {
    this.set(null);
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

export function SideChatPane({ store }: { store: SideChatStore }) {
  const state = useSyncExternalStore(store.subscribe, store.getState);
  const field = useRef<HTMLTextAreaElement>(null);
  const [, setTick] = useState(0);
  useEffect(() => {
    field.current?.focus();
    setTick((t) => t + 1);
  }, [state?.sessionId]);
  if (!state) return null;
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

export function createSideChat(watchTurn: WatchTurn, agentName: () => string, invoke: Invoke = invokeDesktopCommand) {
  return new SideChatStore(invoke, watchTurn, agentName);
}
