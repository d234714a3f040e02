// The workspace store's selection: the rail's destination, search and filters, the shown conversation, and
// reading a conversation to its end.
import type { WorkspaceLoading } from "./workspaceLoading";
import type { WorkspacePorts } from "./workspacePorts";
import type { DesktopChatState } from "../chats/chatState";
import { DRAFT_LOCAL_CHAT } from "../chats/conversation";
import { railDestination } from "../window/layout";
import type { Channel } from "../chats/sidebar";
import { errorText, type WorkspaceCore } from "./workspaceCore";

export class WorkspaceSelection {
  constructor(
    private readonly core: WorkspaceCore,
    private readonly ports: WorkspacePorts,
    private readonly loading: WorkspaceLoading,
    /** Sends the next queued message of a session once nothing runs in it. */
    private readonly drainQueue: (sessionId: string) => Promise<void>,
  ) {}

  private selection = 0;

  setNav(value: unknown): void {
    this.core.update({ nav: railDestination(value) });
  }

  /** Projects and settings are not on the rail; features reach them from inside the workspace. */
  openDestination(destination: "projects" | "settings"): void {
    this.core.update({ nav: destination });
  }

  setSearch(text: string): void {
    this.core.update({ chatSearch: text });
  }

  setChannel(channel: Channel): void {
    this.core.update({ channel });
  }

  toggleArchived(): void {
    this.core.update({ showArchived: !this.core.snapshot.showArchived });
  }

  selectionMoved(id: string): void {
    if (this.core.snapshot.activeConvId === id) void this.select(id);
  }

  /** Only the latest selection applies its result. */
  async select(id: string): Promise<void> {
    const ticket = (this.selection += 1);
    this.core.unread.delete(id);
    // Opening a chat marked unread reads it.
    if (this.core.snapshot.conversations.find((c) => c.id === id)?.markedUnread)
      void this.markRead(id).then(
        () => this.core.update({}),
        (error) => console.warn("[chat-read]", errorText(error, "")),
      );
    const backgroundOutcomes = new Map(this.core.snapshot.backgroundOutcomes);
    backgroundOutcomes.delete(id);
    this.core.update({ error: null, activeConvId: id, nav: "chats", backgroundOutcomes });
    if (!this.ports.inDesktopShell || id.startsWith("draft:")) return;
    const known = this.core.snapshot.chatState?.sessions.some((session) => session.id === id);
    if (!known) {
      if (this.core.catalog?.sessions.some((session) => session.id === id)) await this.loading.refreshCanonical(id);
      return;
    }
    try {
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: id });
      if (ticket !== this.selection) return;
      this.core.takeState(state);
      this.core.update({ chatState: state });
      void this.loading.refreshCanonical(id);
      void this.drainQueue(id);
    } catch (error) {
      if (ticket === this.selection) this.core.fail(error, "Unable to open chat session");
    }
  }

  /** Opens a desktop session that the loaded chat state may not know yet (a new one, or one made elsewhere). */
  async openSession(id: string): Promise<void> {
    const ticket = (this.selection += 1);
    this.core.update({ error: null, activeConvId: id, nav: "chats" });
    if (!this.ports.inDesktopShell || id.startsWith("draft:")) return;
    try {
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: id });
      if (ticket !== this.selection) return;
      this.applyChatState(state);
      void this.loading.refreshCanonical(id);
    } catch (error) {
      if (ticket === this.selection) this.core.fail(error, "Unable to open chat session");
    }
  }

  /** A chat state that a command returned (a model change, a move into a project) replaces the loaded one. */
  applyChatState(state: DesktopChatState): void {
    this.core.takeState(state);
    this.core.update({ chatState: state });
  }

  /**
   * Reloads the chat state of the shown session, so what it derives from the saved credentials (the model options
   * the composer offers) follows a credential saved or removed. A selection made meanwhile keeps its own state.
   */
  async refreshChatState(): Promise<void> {
    if (!this.ports.inDesktopShell) return;
    const ticket = this.selection;
    const active = this.core.snapshot.chatState?.activeSessionId ?? null;
    const id = active && !active.startsWith("draft:") ? active : null;
    try {
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: id });
      if (ticket === this.selection) this.applyChatState(state);
    } catch (error) {
      console.warn("[chat-state]", errorText(error, ""));
    }
  }

  /** Reloads the chat state for a session, after a change there failed. */
  async reloadSession(id: string): Promise<void> {
    if (!this.ports.inDesktopShell) return;
    const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: id });
    this.applyChatState(state);
  }

  async createChat(): Promise<void> {
    const from = this.core.snapshot.shown;
    if (from && from.id !== DRAFT_LOCAL_CHAT) this.core.draftRoutes?.inherit(from);
    this.core.draftOpened = true;
    this.core.update({ error: null, activeConvId: DRAFT_LOCAL_CHAT, nav: "chats" });
    if (!this.ports.inDesktopShell) return;
    try {
      await this.ports.invoke("desktop_chat_prepare_draft_session");
    } catch {
      // The draft is prepared again when the first message is sent.
    }
  }

  /**
   * The shown conversation is read to its end (the page says it is at its latest row, the window is
   * visible and focused): what the cloud still counts unread there is marked read.
   */
  async readShown(id: string): Promise<void> {
    if (this.core.snapshot.nav !== "chats" || this.core.snapshot.activeConvId !== id) return;
    if (!(this.core.unreadHeads.get(id) ?? 0)) return;
    await this.markRead(id);
    this.core.update({});
  }

  /**
   * Reads a session to its end: its unread mark goes, the local reader's read mark in the store and the
   * cloud's read mark move, the local count clears.
   */
  async markRead(id: string): Promise<void> {
    const conversation = this.core.snapshot.conversations.find((c) => c.id === id);
    if (conversation?.markedUnread) await this.core.cloud.setFlag(id, "unread", false);
    await this.markStoredRead(conversation?.canonicalSessionId ?? id);
    this.core.unread.delete(id);
    if (this.core.unreadHeads.get(id)) {
      this.core.unreadHeads = new Map(this.core.unreadHeads);
      this.core.unreadHeads.set(id, 0);
    }
    if (conversation && !conversation.desktopRuntimeBacked) {
      await this.core.cloud
        .markRead(conversation.canonicalSessionId ?? id)
        .catch((error) => console.warn("[chat-read]", errorText(error, "")));
    }
  }

  // The store moves the local reader's mark to the session's latest message; the changed record replaces ours.
  private async markStoredRead(sessionId: string): Promise<void> {
    if (!this.ports.inDesktopShell || !this.core.catalog?.sessions.some((session) => session.id === sessionId)) return;
    try {
      const mark = await this.ports.invoke<ReadMark | null>("desktop_canonical_mark_session_read", {
        request: { sessionId },
      });
      const catalog = this.core.catalog;
      if (!mark || !catalog) return;
      this.core.catalog = {
        ...catalog,
        participants: catalog.participants.map((p) =>
          p.sessionId === mark.sessionId && p.identityId === mark.identityId
            ? {
                ...p,
                lastReadMessageId: mark.lastReadMessageId ?? null,
                lastReadSequenceNum: mark.lastReadSequenceNum ?? null,
                lastSeenAtMs: mark.lastSeenAtMs,
              }
            : p,
        ),
      };
    } catch (error) {
      console.warn("[chat-read]", errorText(error, ""));
    }
  }
}

interface ReadMark {
  sessionId: string;
  identityId: string;
  lastSeenAtMs: number;
  lastReadMessageId?: string | null;
  lastReadSequenceNum?: number | null;
}
