// The workspace state of one window and its actions: loading, selection, session actions, sending and the queue.
import { decideSend, type SendConversation } from "../composer/sendDecision";
import { MessageQueue, queuedMessageId, type QueuedMessage } from "../composer/queue";
import { matchModel, type LocalCommand } from "../composer/slashCommands";
import type { CanonicalMessage, CanonicalSession, CanonicalState } from "../transcript/canonical";
import type { DecodedEnvelope } from "../transcript/messageRead";
import { TranscriptProjector } from "../transcript/projection";
import { LiveTurnBuffer, mergeRuntimeWithCanonical } from "../transcript/runtimeRows";
import { isPlaceholderTurnId } from "../transcript/turns";
import type { RowAttachment, RowVoiceMessage, TranscriptRow, TurnView } from "../transcript/types";
import type { ReadCursor } from "../directChats/conversation";
import { readMessageAction, voiceForAgent, type MessageAction } from "../envelopes/records";
import type { AgentRuntimeRoute } from "../routes/agentRoutes";
import { definitionContextMessage, type AgentSessionMetadata } from "../cloudAgents/definitions";
import { NO_PROVIDER_TEXT, isNoProviderText, timeLabel } from "../transcript/wording";
import { agentLabelOf, desktopConversations, draftConversation, openingConversation, transcriptOf, type DesktopChatState } from "./chatState";
import { DRAFT_LOCAL_CHAT, isPlaceholderName, titleFromMessage, totalUnread, type ChatConversation } from "./conversation";
import { railDestination, type Destination } from "./layout";
import { browserStore, type Store } from "./preferences";
import { CloudChatStore, isCloudHeldId, type CloudChatPort, type SessionFlag } from "./cloudChatStore";
import type { Channel } from "./sidebar";
import { presentSupportConversations } from "../support/supportConversation";
import { canonicalConversation, chatSessionsOf } from "./canonicalConversations";
import type { SessionProjection } from "../transcript/projection";
import type { VisibilityEvent } from "./cloudChatStore";
import { onConversationSourcesChange, sourceConversations, sourceOwning } from "../app/conversationSources";
import type { GroupSendInput } from "../groups/groupSend";
import type { PreparedAttachment } from "../media/uploadPreparation";

export const VOICE_MESSAGE_TEXT = "Voice message";

/** What a send answers: the quote or discussion action of the draft. */
export interface SendOptions {
  messageAction?: MessageAction | null;
}

export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

/** Follows one turn until it finishes; returns a function that stops following. */
export type WatchTurn = (turnId: string, onSnapshot: (turn: TurnView) => void) => () => void;

export interface WorkspacePorts {
  invoke: Invoke;
  watchTurn: WatchTurn;
  inDesktopShell: boolean;
  humanIdentityId?: string | null;
  hasProviderAccess?: () => boolean;
  // Opens the provider authentication (a message for the own agent without any provider access).
  openAuthentication?: () => void;
  now?: () => number;
  uuid?: () => string;
  store?: Store | null;
  onError?: (message: string) => void;
  decodeEnvelope?: (text: string) => DecodedEnvelope | null;
  // The account's chat flags in the cloud; without it archive falls back to the desktop's own hiding.
  cloud?: CloudChatPort | null;
  // Sends a group control message (a renamed channel's "session-title-update") to the other members.
  sendGroupControl?: (input: GroupSendInput) => Promise<void>;
  // Uploads the composer's attachments for a send into a cloud conversation.
  prepareCloudAttachments?: (attachments: readonly RowAttachment[]) => Promise<PreparedAttachment[]>;
}

/** The route side of chats, bound by the composer that keeps the routes. */
export interface DraftRoutes {
  /** The route a message of the session runs on: the session's own, else this desktop's default. */
  sessionRoute(sessionId: string): AgentRuntimeRoute | null;
  /** The chat draft made from this conversation starts on its route. */
  inherit(from: ChatConversation | null): void;
  /** The draft's model and level, as the composer shows them. */
  draftSelection(): { model: string; thinking: string } | null;
  /** Publishes the draft's route as the new session's, with the session's first title. */
  publishFirst(sessionId: string, title: string): Promise<void>;
}

export interface WorkspaceSnapshot {
  nav: Destination;
  activeConvId: string;
  chatState: DesktopChatState | null;
  conversations: ChatConversation[];
  shown: ChatConversation | null;
  liveTurns: ReadonlyMap<string, TurnView>;
  pending: ReadonlyMap<string, TranscriptRow[]>;
  error: string | null;
  loaded: boolean;
  loadFailed: boolean;
  channel: Channel;
  chatSearch: string;
  showArchived: boolean;
  totalUnread: number;
  starting: boolean;
  sendingSessionId: string | null;
  // The chat sync's state as the rail's status icon shows it.
  syncAvailable: boolean;
  // Rail keys of the pinned group spaces.
  pinnedGroups: ReadonlySet<string>;
  // The viewer's identity in the canonical store (its profile's), else the account's.
  viewerIdentityId: string;
  // The shown conversation's first page is still being read (it shows a loading row).
  transcriptLoading: boolean;
}

interface CanonicalPage {
  messages?: CanonicalMessage[];
  hasOlder?: boolean;
}

const PAGE_SIZE = 50;
// Pages read below a refreshed newest page to reach the pages read before.
const MAX_GAP_PAGES = 10;

export type GroupAction = "pin" | "unpin" | "read" | "mute" | "unmute" | "archive" | "restore";

const GROUP_FAILURE: Record<GroupAction, string> = {
  pin: "Unable to pin group",
  unpin: "Unable to unpin group",
  read: "Unable to mark group read",
  mute: "Unable to mute group",
  unmute: "Unable to unmute group",
  archive: "Unable to archive group",
  restore: "Unable to restore group",
};

// Interface events after which the canonical catalogue may have changed.
const CATALOG_EVENTS = new Set(["message.upsert", "message.deleted", "session.title.updated", "session.deleted", "session-forked"]);

const list = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

/** The catalogue as the back end sent it, with every list present and no messages (pages come separately). */
function catalogOf(value: CanonicalState): CanonicalState {
  return { ...value, identities: list(value.identities), sessions: list(value.sessions), participants: list(value.participants), messages: [] };
}

/** The conversations of other sources (cloud chats, groups) after the desktop's; an id listed already wins. */
function withSourceConversations(listed: ChatConversation[], activeId: string): ChatConversation[] {
  const extra = sourceConversations(activeId);
  if (extra.length === 0) return listed;
  const ids = new Set(listed.map((conversation) => conversation.id));
  const taken = new Set(extra.map((conversation) => conversation.canonicalSessionId).filter(Boolean));
  const kept = listed.filter((conversation) => !taken.has(conversation.id));
  return [...kept, ...extra.filter((conversation) => !ids.has(conversation.id))].sort((a, b) => b.updatedAtMs - a.updatedAtMs);
}

function errorText(error: unknown, fallback: string): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim() || fallback;
}

export class WorkspaceStore {
  private snapshot: WorkspaceSnapshot;
  private readonly listeners = new Set<() => void>();
  private readonly transcripts = new Map<string, TranscriptRow[]>();
  private cursors: { catalog: CanonicalState | null; value: Record<string, ReadCursor> } | null = null;
  private readonly unread = new Map<string, number>();
  private readonly buffers = new Map<string, { buffer: LiveTurnBuffer; stop: () => void }>();
  private readonly cancelledTurns = new Set<string>();
  private selection = 0;
  // The user asked for the unsaved local chat (it shows as a new session, not as the empty selection).
  private draftOpened = false;
  private reloads = 0;
  private catalog: CanonicalState | null = null;
  private readonly canonicalRows = new Map<string, TranscriptRow[]>();
  private readonly merged = new Map<string, { runtime: TranscriptRow[]; canonical: TranscriptRow[]; rows: TranscriptRow[] }>();
  private readonly projector: TranscriptProjector;
  private readonly canonicalProjections = new Map<string, SessionProjection>();
  // The canonical messages read of each shown session (the newest page and the older ones read after it).
  private readonly pages = new Map<string, { messages: CanonicalMessage[]; hasOlder: boolean }>();
  // Sessions whose first page has been read (or failed to read), and those whose first read runs.
  private readonly pageRead = new Set<string>();
  private readonly firstReads = new Set<string>();
  private readonly olderLoads = new Map<string, Promise<boolean>>();
  private readonly canonicalMemo = new Map<string, { session: unknown; projection: SessionProjection | undefined; unread: number | undefined; conversation: ChatConversation }>();
  private unreadHeads = new Map<string, number>();
  // The flagged copy of each conversation object, so an unchanged conversation stays the same object.
  private flagged = new Map<ChatConversation, ChatConversation>();
  private pinnedRevision = -1;
  private catalogLoad: Promise<void> | null = null;
  private catalogAgain = false;
  private readonly cloud: CloudChatStore;
  // Sessions archived through the desktop alone, while no cloud chat store is at hand.
  private readonly locallyHidden = new Set<string>();
  private readonly stopSources: () => void;
  private readonly pageListeners = new Set<(sessionId: string, messages: readonly CanonicalMessage[]) => void>();
  private draftRoutes: DraftRoutes | null = null;
  private readonly pinListeners = new Set<(sessionId: string) => void>();
  readonly queue: MessageQueue;

  constructor(private readonly ports: WorkspacePorts) {
    this.queue = new MessageQueue(ports.store === undefined ? browserStore() : ports.store);
    this.projector = new TranscriptProjector({ decodeEnvelope: ports.decodeEnvelope });
    this.cloud = new CloudChatStore(ports.cloud ?? null);
    this.snapshot = {
      nav: "chats",
      activeConvId: "",
      chatState: null,
      conversations: [],
      shown: null,
      liveTurns: new Map(),
      pending: new Map(),
      error: null,
      loaded: false,
      loadFailed: false,
      channel: "agent",
      chatSearch: "",
      showArchived: false,
      totalUnread: 0,
      starting: false,
      sendingSessionId: null,
      syncAvailable: true,
      pinnedGroups: new Set(),
      viewerIdentityId: ports.humanIdentityId ?? "",
      transcriptLoading: false,
    };
    this.stopSources = onConversationSourcesChange(() => this.update({}));
  }

  private now(): number {
    return this.ports.now?.() ?? Date.now();
  }

  private uuid(): string {
    return this.ports.uuid?.() ?? crypto.randomUUID();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): WorkspaceSnapshot => this.snapshot;

  private update(patch: Partial<WorkspaceSnapshot>): void {
    const next = { ...this.snapshot, ...patch };
    next.viewerIdentityId = this.catalog?.profile?.humanIdentityId || this.ports.humanIdentityId || "";
    if (this.cloud.revision !== this.pinnedRevision) {
      this.pinnedRevision = this.cloud.revision;
      next.pinnedGroups = this.cloud.pinnedGroupKeys();
    }
    const state = next.chatState;
    if (state) {
      const desktop = desktopConversations(state, this.shownTranscripts(), this.unread, next.activeConvId, this.now());
      const canonical = this.canonicalConversations(new Set(desktop.map((conversation) => conversation.id)), next.activeConvId);
      const union = canonical.length ? [...desktop, ...canonical].sort((a, b) => b.updatedAtMs - a.updatedAtMs) : desktop;
      const conversations = presentSupportConversations(this.withFlags(withSourceConversations(union, next.activeConvId), next.activeConvId));
      next.conversations = conversations;
      next.totalUnread = totalUnread(conversations);
      const id = next.activeConvId;
      if (id && !id.startsWith("draft:")) this.draftOpened = false;
      next.shown =
        !id || id.startsWith("draft:")
          ? draftConversation(agentLabelOf(state), this.now(), this.draftOpened)
          : (conversations.find((conversation) => conversation.id === id || conversation.canonicalSessionId === id) ??
            openingConversation(id, this.now()) ??
            conversations.find((conversation) => !conversation.archived) ??
            null);
    }
    next.transcriptLoading = this.isLoading(next.shown, next.pending, next.liveTurns);
    this.snapshot = next;
    for (const listener of this.listeners) listener();
  }

  /** A session whose first page is being read, with at most one row, no live turn and none of its own being sent. */
  private isLoading(shown: ChatConversation | null, pending: ReadonlyMap<string, TranscriptRow[]>, liveTurns: ReadonlyMap<string, TurnView>): boolean {
    if (!shown || !this.ports.inDesktopShell || shown.id.startsWith("draft:")) return false;
    const id = shown.canonicalSessionId ?? shown.id;
    if (!this.firstReads.has(id) || this.pageRead.has(id)) return false;
    if (shown.messages.length > 1 || liveTurns.has(shown.id) || liveTurns.has(id)) return false;
    const sending = (rows: readonly TranscriptRow[] | undefined) => (rows ?? []).some((row) => row.isOwnMessage && row.statusChips?.some((chip) => chip === "sending" || chip === "queued"));
    return !sending(shown.messages) && !sending(pending.get(shown.id)) && !sending(pending.get(id));
  }

  /**
   * Catalogue sessions that are not desktop runtime sessions (cloud chats, groups, people), as
   * conversations; one whose session, projection and unread head did not change keeps its object.
   */
  private canonicalConversations(desktopIds: Set<string>, shownId: string): ChatConversation[] {
    const catalog = this.catalog;
    if (!catalog) return [];
    const out: ChatConversation[] = [];
    const seen = new Set<string>();
    for (const session of chatSessionsOf(catalog)) {
      if (desktopIds.has(session.id)) continue;
      const source = typeof session.metadata?.source === "string" ? session.metadata.source : "";
      // Shells the desktop writes of its own sessions; those come from the desktop chat state.
      if (source.startsWith("desktop-")) continue;
      seen.add(session.id);
      const projection = this.canonicalProjections.get(session.id);
      const unread = session.id === shownId ? 0 : this.unreadHeads.get(session.id);
      const memo = this.canonicalMemo.get(session.id);
      if (memo && memo.session === session && memo.projection === projection && memo.unread === unread) {
        out.push(memo.conversation);
        continue;
      }
      const conversation = canonicalConversation(session, catalog, projection ?? null, this.now());
      if (unread !== undefined) conversation.unread = unread;
      this.canonicalMemo.set(session.id, { session, projection, unread, conversation });
      out.push(conversation);
    }
    for (const id of this.canonicalMemo.keys()) if (!seen.has(id)) this.canonicalMemo.delete(id);
    return out;
  }

  /** The chat sync's interface events: cloud flags at once, a catalogue reload when sessions may have changed. */
  applySyncEvents(events: readonly (VisibilityEvent & { eventType: string })[]): void {
    const flagsChanged = this.cloud.applyEvents(events);
    if (events.some((event) => CATALOG_EVENTS.has(event.eventType))) void this.refreshCatalog();
    const pinned = new Set(events.filter((event) => event.eventType === "session.pin.updated").map((event) => String(event.payload?.sessionId ?? "")).filter(Boolean));
    for (const sessionId of pinned) for (const listener of [...this.pinListeners]) listener(sessionId);
    if (flagsChanged) this.update({});
  }

  /** Hears of sessions whose pins changed in the cloud (from the chat sync's events). */
  onPinsChanged(listener: (sessionId: string) => void): () => void {
    this.pinListeners.add(listener);
    return () => this.pinListeners.delete(listener);
  }

  setSyncAvailable(available: boolean): void {
    if (available !== this.snapshot.syncAvailable) this.update({ syncAvailable: available });
  }

  /** Reloads the canonical catalogue (one load at a time, one more after it when asked meanwhile) and the shown page. */
  refreshCatalog(): Promise<void> {
    if (!this.ports.inDesktopShell) return Promise.resolve();
    if (this.catalogLoad) {
      this.catalogAgain = true;
      return this.catalogLoad;
    }
    const run = async () => {
      do {
        this.catalogAgain = false;
        try {
          const catalog = await this.ports.invoke<CanonicalState | null>("desktop_canonical_session_catalog");
          if (catalog) this.catalog = catalogOf(catalog);
        } catch (error) {
          console.warn("[canonical-catalog]", errorText(error, ""));
        }
        const shown = this.snapshot.activeConvId;
        if (shown && !shown.startsWith("draft:") && this.catalog?.sessions.some((session) => session.id === shown)) await this.refreshCanonical(shown);
        else this.update({});
      } while (this.catalogAgain);
    };
    this.catalogLoad = run().finally(() => {
      this.catalogLoad = null;
    });
    return this.catalogLoad;
  }

  /** The cloud cache's unread heads per session key (after each change of the local sync state). */
  async refreshUnreadHeads(accountId: string): Promise<void> {
    if (!this.ports.inDesktopShell || !accountId) return;
    try {
      const heads = await this.ports.invoke<Array<{ sessionId?: string; unreadCount?: number }> | null>("desktop_chat_sync_unread_counts", { accountId });
      const next = new Map<string, number>();
      for (const head of heads ?? []) {
        if (typeof head.sessionId === "string" && head.sessionId) next.set(head.sessionId, Math.max(0, Math.floor(Number(head.unreadCount) || 0)));
      }
      this.unreadHeads = next;
      this.update({});
    } catch (error) {
      console.warn("[chat-sync-unread]", errorText(error, ""));
    }
  }

  /** The cloud's flags on each conversation; deleted ones leave the list unless shown. */
  private withFlags(conversations: ChatConversation[], shownId: string): ChatConversation[] {
    if (!this.cloud.available && this.locallyHidden.size === 0) return conversations;
    const out: ChatConversation[] = [];
    const memo = new Map<ChatConversation, ChatConversation>();
    for (const conversation of conversations) {
      const flags = this.cloud.flagsOf(conversation.canonicalSessionId ?? conversation.id);
      if (flags.deleted && conversation.id !== shownId) continue;
      const archived = flags.hidden || this.locallyHidden.has(conversation.id);
      const known = this.flagged.get(conversation);
      const same = known && known.pinned === flags.pinned && known.muted === flags.muted && known.markedUnread === flags.unread && known.archived === archived;
      const flagged = same ? known : { ...conversation, pinned: flags.pinned, muted: flags.muted, markedUnread: flags.unread, archived };
      memo.set(conversation, flagged);
      out.push(flagged);
    }
    this.flagged = memo;
    return out;
  }

  /** Runtime transcripts with what the canonical copies of their messages know (chips, aliases, other senders). */
  private shownTranscripts(): Map<string, TranscriptRow[]> {
    if (this.canonicalRows.size === 0) return this.transcripts;
    const out = new Map(this.transcripts);
    for (const [id, canonical] of this.canonicalRows) {
      const runtime = this.transcripts.get(id);
      if (!runtime) continue;
      const known = this.merged.get(id);
      if (known && known.runtime === runtime && known.canonical === canonical) {
        out.set(id, known.rows);
        continue;
      }
      const rows = mergeRuntimeWithCanonical(runtime, canonical);
      this.merged.set(id, { runtime, canonical, rows });
      out.set(id, rows);
    }
    return out;
  }

  /** The sessions of the canonical catalogue as last read (the project list joins its project sessions). */
  canonicalSessions(): readonly CanonicalState["sessions"][number][] {
    return this.catalog?.sessions ?? [];
  }

  bindDraftRoutes(routes: DraftRoutes): () => void {
    this.draftRoutes = routes;
    return () => {
      if (this.draftRoutes === routes) this.draftRoutes = null;
    };
  }

  /** Told of every canonical page loaded (the route map reads its model changes from them). */
  onCanonicalPage(listener: (sessionId: string, messages: readonly CanonicalMessage[]) => void): () => void {
    this.pageListeners.add(listener);
    return () => this.pageListeners.delete(listener);
  }

  /** Loads the first canonical page of a session and projects it; a session the store does not hold is skipped. */
  async refreshCanonical(sessionId: string): Promise<void> {
    if (!this.ports.inDesktopShell || sessionId.startsWith("draft:")) return;
    try {
      if (!this.catalog || !this.catalog.sessions.some((session) => session.id === sessionId)) {
        const catalog = await this.ports.invoke<CanonicalState | null>("desktop_canonical_session_catalog");
        if (!catalog) return;
        this.catalog = catalogOf(catalog);
      }
      if (!this.catalog.sessions.some((session) => session.id === sessionId)) return;
      if (!this.pageRead.has(sessionId) && !this.firstReads.has(sessionId)) {
        this.firstReads.add(sessionId);
        if ((this.snapshot.shown?.canonicalSessionId ?? this.snapshot.shown?.id) === sessionId) this.update({});
      }
      const page = await this.ports.invoke<CanonicalPage | null>("desktop_canonical_session_messages", {
        sessionId,
        beforeSequenceNum: null,
        limit: PAGE_SIZE,
      });
      const known = this.pages.get(sessionId);
      const { messages: newest, hasOlder: newestHasOlder, joined } = await this.readDownTo(sessionId, page, known?.messages ?? []);
      for (const listener of [...this.pageListeners]) listener(sessionId, newest);
      // Older pages read before stay below the newest pages when these reach them.
      const first = newest.reduce((min, message) => Math.min(min, message.sequenceNum), Infinity);
      const older = known && joined && newest.length ? known.messages.filter((message) => message.sequenceNum < first) : [];
      const hasOlder = older.length ? known!.hasOlder : newestHasOlder;
      this.pageRead.add(sessionId);
      this.projectPage(sessionId, [...older, ...newest], hasOlder);
      if (this.snapshot.transcriptLoading) this.update({});
    } catch (error) {
      console.warn("[canonical-page] load failed", errorText(error, ""));
      // A failed read shows what there is rather than loading for ever.
      if (this.firstReads.has(sessionId) && !this.pageRead.has(sessionId)) {
        this.pageRead.add(sessionId);
        this.update({});
      }
    }
  }

  /**
   * The newest page, and when more messages arrived since the last read than
   * a page holds, the pages below it down to the messages already read: kept
   * above a gap, those would miss the messages in between (a discussion's
   * replies among them). `joined` is false when the pages read before are let
   * go (they load again as older pages): past MAX_GAP_PAGES, when a read
   * below fails, or when the reads reached the first message without meeting
   * them.
   */
  private async readDownTo(sessionId: string, page: CanonicalPage | null, known: readonly CanonicalMessage[]): Promise<{ messages: CanonicalMessage[]; hasOlder: boolean; joined: boolean }> {
    let messages = page?.messages ?? [];
    let hasOlder = Boolean(page?.hasOlder);
    if (!known.length) return { messages, hasOlder, joined: true };
    const top = known.reduce((max, message) => Math.max(max, message.sequenceNum), -Infinity);
    for (let pages = 0; hasOlder && messages.length; pages += 1) {
      const first = messages.reduce((min, message) => Math.min(min, message.sequenceNum), Infinity);
      if (first <= top) return { messages, hasOlder, joined: true };
      if (pages === MAX_GAP_PAGES) return { messages, hasOlder, joined: false };
      let below: CanonicalPage | null;
      try {
        below = await this.ports.invoke<CanonicalPage | null>("desktop_canonical_session_messages", { sessionId, beforeSequenceNum: first, limit: PAGE_SIZE });
      } catch (error) {
        console.warn("[canonical-page] older page failed", errorText(error, ""));
        return { messages, hasOlder, joined: false };
      }
      const ids = new Set(messages.map((message) => message.id));
      const added = (below?.messages ?? []).filter((message) => !ids.has(message.id) && message.sequenceNum < first);
      hasOlder = Boolean(below?.hasOlder) && added.length > 0;
      messages = [...added, ...messages];
    }
    // Read to the first message without meeting them: those read before are gone.
    return { messages, hasOlder, joined: false };
  }

  private projectPage(sessionId: string, messages: CanonicalMessage[], hasOlder: boolean): void {
    if (!this.catalog) return;
    this.pages.set(sessionId, { messages, hasOlder });
    const projection = this.projector.project({ ...this.catalog, messages }, sessionId, this.now());
    if (!projection) return;
    this.canonicalRows.set(sessionId, projection.rows);
    this.canonicalProjections.set(sessionId, projection);
    this.update({});
  }

  /** Whether older canonical messages of the session are still to be read. */
  hasOlderMessages(sessionId: string): boolean {
    return this.pages.get(sessionId)?.hasOlder ?? false;
  }

  /**
   * Reads the next older page of a session's canonical messages; callers for the same cursor share one read.
   * Resolves whether the read added messages (a page may add messages but no row: they can all be hidden).
   */
  loadOlderMessages(sessionId: string): Promise<boolean> {
    const known = this.pages.get(sessionId);
    if (!this.ports.inDesktopShell || !known?.hasOlder || !known.messages.length) return Promise.resolve(false);
    const before = known.messages.reduce((min, message) => Math.min(min, message.sequenceNum), Infinity);
    const key = `${sessionId}\n${before}`;
    const running = this.olderLoads.get(key);
    if (running) return running;
    const load = (async () => {
      try {
        const page = await this.ports.invoke<CanonicalPage | null>("desktop_canonical_session_messages", { sessionId, beforeSequenceNum: before, limit: PAGE_SIZE });
        const current = this.pages.get(sessionId) ?? known;
        const ids = new Set(current.messages.map((message) => message.id));
        const older = (page?.messages ?? []).filter((message) => !ids.has(message.id) && message.sequenceNum < before);
        this.projectPage(sessionId, [...older, ...current.messages], Boolean(page?.hasOlder) && older.length > 0);
        return older.length > 0;
      } catch (error) {
        console.warn("[canonical-page] older page failed", errorText(error, ""));
        return false;
      } finally {
        this.olderLoads.delete(key);
      }
    })();
    this.olderLoads.set(key, load);
    return load;
  }

  private fail(error: unknown, fallback: string): void {
    const message = errorText(error, fallback);
    if (message.startsWith("Session not found")) return;
    this.update({ error: message });
    this.ports.onError?.(message);
  }

  private takeState(state: DesktopChatState): void {
    const detail = state.activeSession;
    if (detail?.id && !detail.draft && Array.isArray(detail.messages)) this.transcripts.set(detail.id, transcriptOf(detail, agentLabelOf(state)));
  }

  /** The first data: the chat state and the canonical catalogue; the initial sync gate waits for the catalogue. */
  async load(): Promise<void> {
    if (!this.ports.inDesktopShell) {
      this.update({ loaded: true });
      return;
    }
    const [state, catalog] = await Promise.allSettled([
      this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: null }),
      this.ports.invoke<CanonicalState | null>("desktop_canonical_session_catalog"),
      this.cloud.load().catch((error) => console.warn("[cloud-visibility]", errorText(error, ""))),
    ]);
    const catalogOk = catalog.status === "fulfilled" && catalog.value !== null && catalog.value !== undefined;
    if (catalogOk) this.catalog = catalogOf(catalog.value as CanonicalState);
    else console.warn("[canonical-catalog]", catalog.status === "rejected" ? errorText(catalog.reason, "") : "Canonical catalog is unavailable.");
    if (state.status === "rejected") {
      this.update({ loaded: true, loadFailed: !catalogOk });
      this.fail(state.reason, "Unable to load chat sessions");
      return;
    }
    this.takeState(state.value);
    const active = state.value.activeSessionId && !state.value.activeSessionId.startsWith("draft:") ? state.value.activeSessionId : DRAFT_LOCAL_CHAT;
    this.update({ chatState: state.value, activeConvId: this.snapshot.activeConvId || active, loaded: true, loadFailed: !catalogOk });
    if (!this.snapshot.activeConvId.startsWith("draft:")) void this.refreshCanonical(this.snapshot.activeConvId);
  }

  clearError(): void {
    if (this.snapshot.error !== null) this.update({ error: null });
  }

  showError(message: string): void {
    this.fail(message, message);
  }

  /** The catalogue's record of a session, for pieces that change it (the group panel). */
  canonicalSession(id: string): CanonicalSession | undefined {
    return this.catalog?.sessions.find((session) => session.id === id);
  }

  /**
   * Where the local profile has read each canonical session to: the last read message and its time when
   * the catalogue knows that message (its session's latest), else the time the profile last looked.
   */
  readCursors(): Readonly<Record<string, ReadCursor>> {
    const catalog = this.catalog;
    if (this.cursors?.catalog === catalog) return this.cursors.value;
    const value: Record<string, ReadCursor> = {};
    const viewer = catalog?.profile?.humanIdentityId;
    if (catalog && viewer) {
      const latest = new Map((Array.isArray(catalog.summaries) ? catalog.summaries : []).map((s) => [s.sessionId, s.latestMessage ?? null]));
      for (const p of catalog.participants) {
        if (p.identityId !== viewer) continue;
        const mark = p.lastReadMessageId || null;
        const newest = latest.get(p.sessionId);
        const at = mark && newest?.id === mark ? newest.createdAtMs : typeof p.lastSeenAtMs === "number" ? p.lastSeenAtMs : null;
        if (mark || at !== null) value[p.sessionId] = { lastReadMessageId: mark, lastReadCreatedAtMs: at };
      }
    }
    this.cursors = { catalog, value };
    return value;
  }

  /** The local profile's identity in the canonical store, or null before the catalogue is read. */
  /** Without any provider access here, opens the agent authentication; true when it did. */
  askForProviderAccess(): boolean {
    if (this.ports.hasProviderAccess?.() ?? true) return false;
    this.ports.openAuthentication?.();
    return true;
  }

  profileIdentityId(): string | null {
    return this.catalog?.profile?.humanIdentityId || null;
  }

  /** Sends a group control message to the other members through the cloud chat. */
  async sendGroupControl(input: GroupSendInput): Promise<void> {
    if (!this.ports.sendGroupControl) throw new Error("Cloud chat sync is not running.");
    await this.ports.sendGroupControl(input);
  }

  setNav(value: unknown): void {
    this.update({ nav: railDestination(value) });
  }

  /** Projects and settings are not on the rail; features reach them from inside the workspace. */
  openDestination(destination: "projects" | "settings"): void {
    this.update({ nav: destination });
  }

  setSearch(text: string): void {
    this.update({ chatSearch: text });
  }

  setChannel(channel: Channel): void {
    this.update({ channel });
  }

  toggleArchived(): void {
    this.update({ showArchived: !this.snapshot.showArchived });
  }

  /** Only the latest selection applies its result. */
  async select(id: string): Promise<void> {
    const ticket = (this.selection += 1);
    this.unread.delete(id);
    // Opening a chat marked unread reads it.
    if (this.snapshot.conversations.find((c) => c.id === id)?.markedUnread) void this.markRead(id).then(() => this.update({}), (error) => console.warn("[chat-read]", errorText(error, "")));
    this.update({ error: null, activeConvId: id, nav: "chats" });
    if (!this.ports.inDesktopShell || id.startsWith("draft:")) return;
    const known = this.snapshot.chatState?.sessions.some((session) => session.id === id);
    if (!known) {
      if (this.catalog?.sessions.some((session) => session.id === id)) await this.refreshCanonical(id);
      return;
    }
    try {
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: id });
      if (ticket !== this.selection) return;
      this.takeState(state);
      this.update({ chatState: state });
      void this.refreshCanonical(id);
      void this.drainQueue(id);
    } catch (error) {
      if (ticket === this.selection) this.fail(error, "Unable to open chat session");
    }
  }

  /** Opens a desktop session that the loaded chat state may not know yet (a new one, or one made elsewhere). */
  async openSession(id: string): Promise<void> {
    const ticket = (this.selection += 1);
    this.update({ error: null, activeConvId: id, nav: "chats" });
    if (!this.ports.inDesktopShell || id.startsWith("draft:")) return;
    try {
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: id });
      if (ticket !== this.selection) return;
      this.applyChatState(state);
      void this.refreshCanonical(id);
    } catch (error) {
      if (ticket === this.selection) this.fail(error, "Unable to open chat session");
    }
  }

  /** A chat state that a command returned (a model change, a move into a project) replaces the loaded one. */
  applyChatState(state: DesktopChatState): void {
    this.takeState(state);
    this.update({ chatState: state });
  }

  /** Reloads the chat state for a session, after a change there failed. */
  async reloadSession(id: string): Promise<void> {
    if (!this.ports.inDesktopShell) return;
    const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: id });
    this.applyChatState(state);
  }

  async createChat(): Promise<void> {
    const from = this.snapshot.shown;
    if (from && from.id !== DRAFT_LOCAL_CHAT) this.draftRoutes?.inherit(from);
    this.draftOpened = true;
    this.update({ error: null, activeConvId: DRAFT_LOCAL_CHAT, nav: "chats" });
    if (!this.ports.inDesktopShell) return;
    try {
      await this.ports.invoke("desktop_chat_prepare_draft_session");
    } catch {
      // The draft is prepared again when the first message is sent.
    }
  }

  /**
   * Renames through the canonical store first; a group channel also gets its status row and, when
   * other members have cloud accounts, the "session-title-update" to them.
   */
  async renameSession(id: string, rawTitle: string): Promise<void> {
    const title = rawTitle.trim();
    if (!title) return;
    this.update({ error: null });
    const conversation = this.snapshot.conversations.find((c) => c.id === id || c.canonicalSessionId === id);
    const sessionId = conversation?.canonicalSessionId ?? id;
    const desktopSession = this.snapshot.chatState?.sessions.some((session) => session.id === id) ?? false;
    const group = conversation?.type === "group";
    const human = this.catalog?.profile?.humanIdentityId || this.ports.humanIdentityId || "";
    try {
      if (this.ports.inDesktopShell && !id.startsWith("draft:")) {
        try {
          const state = await this.ports.invoke<CanonicalState | null>("desktop_canonical_rename_session", {
            request: { sessionId, title, requestedByIdentityId: human },
          });
          if (state && Array.isArray(state.sessions)) this.catalog = catalogOf(state);
        } catch (error) {
          // A desktop chat the store has not mirrored yet is still renamed in the desktop.
          if (!desktopSession || !errorText(error, "").startsWith("Session not found")) throw error;
        }
        if (group) await this.appendTitleStatus(sessionId, title, human);
      }
      if (desktopSession || !this.ports.inDesktopShell) {
        const state = await this.ports.invoke<DesktopChatState>("desktop_chat_rename_session", { sessionId: id, name: title });
        this.takeState(state);
        this.update({ chatState: state });
      } else {
        const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: this.snapshot.activeConvId.startsWith("draft:") ? null : this.snapshot.activeConvId || null });
        this.takeState(state);
        this.update({ chatState: state });
      }
    } catch (error) {
      this.fail(error, "Unable to rename session");
      void this.refreshCatalog();
      return;
    }
    if (group && conversation) await this.sendTitleUpdate(conversation, title);
  }

  /** The viewer's display name for status rows, else "Someone". */
  actorName(): string {
    return this.catalog?.profile?.displayName?.trim() || "Someone";
  }

  private async appendTitleStatus(sessionId: string, title: string, human: string): Promise<void> {
    const at = this.now();
    const actor = this.actorName();
    try {
      await this.ports.invoke("desktop_canonical_append_message", {
        request: {
          id: `msg:session-title:${this.uuid()}`,
          sessionId,
          senderIdentityId: human,
          senderRole: "system",
          messageKind: "status",
          contentText: `${actor} changed the channel name to ${title}`,
          content: { kind: "session-title-update", scope: "session", title, actorDisplayName: actor },
          createdAtMs: at,
          parentMessageId: null,
          status: "complete",
          sourceTransport: "desktop-local-session-update",
          sourceEventId: `desktop-local-session-update:${sessionId}:session:${at}`,
        },
      });
    } catch (error) {
      console.warn("[session-rename] status row not saved", errorText(error, ""));
    }
  }

  /** The renamed channel's title for the other members with cloud accounts; a failure keeps the rename. */
  private async sendTitleUpdate(conversation: ChatConversation, title: string): Promise<void> {
    const viewer = this.ports.humanIdentityId ?? "";
    const accountOf = (identity: { id: string; humanId?: string | null }) => {
      const raw = identity.id.startsWith("human:") ? identity.id.slice("human:".length) : (identity.humanId ?? "");
      return raw.startsWith("acct_") ? raw : "";
    };
    const people = (conversation.canonicalParticipants ?? []).filter((person) => person.kind === "human");
    const targets = people.filter((person) => person.id !== viewer).map(accountOf).filter(Boolean);
    const me = viewer.startsWith("human:") ? viewer.slice("human:".length) : "";
    if (!targets.length || !me || !this.ports.sendGroupControl) return;
    const sessionId = conversation.canonicalSessionId ?? conversation.id;
    const spaceId = conversation.participantSpaceId || sessionId;
    const creator = conversation.groupCreatorIdentityId ?? "";
    try {
      await this.ports.sendGroupControl({
        kind: "session-title-update",
        groupId: sessionId,
        groupSpaceId: spaceId,
        groupTitle: conversation.customGroupName ?? null,
        createdByAccountId: creator.startsWith("human:") ? creator.slice("human:".length) : me,
        targetAccountIds: targets,
        participants: people
          .map((person) => ({ accountId: accountOf(person), displayName: person.name || accountOf(person), role: person.role === "admin" ? "admin" : "person" }))
          .filter((person) => person.accountId),
        sessionTitle: { title, titleSource: "manual", titleRevision: 1, titlePolicyVersion: 1, updatedAtMs: this.now(), updatedByAccountId: me },
      });
    } catch (error) {
      this.fail(`Session renamed, but hosted sync failed: ${errorText(error, "unknown error")}`, "Session renamed, but hosted sync failed");
    }
  }

  /** Removes a session from the list for good; the failure text goes back to the dialog. */
  async deleteSession(id: string): Promise<string | null> {
    if (!isCloudHeldId(id) || !this.cloud.available) return this.archiveInDesktop(id, "Unable to remove chat");
    this.update({ error: null });
    try {
      await this.cloud.remove(id);
    } catch (error) {
      this.fail(error, "Unable to remove chat");
      return errorText(error, "Unable to remove chat");
    }
    return this.archiveInDesktop(id, "Unable to remove chat");
  }

  /**
   * Hides a session in the cloud chat store, where a restore finds it again. Without the store the
   * desktop hides it by itself, which no restore undoes.
   */
  async archiveSession(id: string): Promise<string | null> {
    if (!this.cloud.available) {
      this.locallyHidden.add(id);
      return this.archiveInDesktop(id, "Unable to hide session");
    }
    this.update({ error: null });
    try {
      await this.cloud.setFlag(id, "hidden", true);
      this.update({ activeConvId: this.snapshot.activeConvId === id ? this.firstVisibleOtherThan(id) : this.snapshot.activeConvId });
      return null;
    } catch (error) {
      this.fail(error, "Unable to hide session");
      return errorText(error, "Unable to hide session");
    }
  }

  async restoreSession(id: string): Promise<void> {
    this.update({ error: null });
    try {
      if (this.cloud.available) await this.cloud.setFlag(id, "hidden", false);
      this.locallyHidden.delete(id);
      this.update({});
    } catch (error) {
      this.fail(error, "Unable to restore chat");
    }
  }

  /** Pins, mutes or marks a session unread (or read) in the cloud chat store. */
  async setSessionFlag(id: string, flag: Exclude<SessionFlag, "hidden">, on: boolean): Promise<void> {
    const failure: Record<typeof flag, [string, string]> = {
      pinned: ["Unable to pin chat", "Unable to unpin chat"],
      muted: ["Unable to mute chat", "Unable to unmute chat"],
      unread: ["Unable to mark chat unread", "Unable to mark chat read"],
    };
    this.update({ error: null });
    try {
      if (flag === "unread" && !on) await this.markRead(id);
      else await this.cloud.setFlag(id, flag, on);
      this.update({});
    } catch (error) {
      this.fail(error, failure[flag][on ? 0 : 1]);
    }
  }

  /**
   * An action on a whole space: pins belong to the group space, mute, read and archive to each of its
   * sessions (archive also flags the space). `spaceKey` is the rail key ("group:" + space id).
   */
  async groupAction(spaceKey: string, sessionIds: string[], action: GroupAction): Promise<void> {
    this.update({ error: null });
    const spaceId = spaceKey.replace(/^group:/, "");
    try {
      switch (action) {
        case "pin":
        case "unpin":
          await this.cloud.setGroupFlag(spaceId, "pinned", action === "pin");
          break;
        case "mute":
        case "unmute":
          for (const id of sessionIds) await this.cloud.setFlag(id, "muted", action === "mute");
          break;
        case "archive":
        case "restore":
          await this.cloud.setGroupFlag(spaceId, "hidden", action === "archive").catch((error) => console.warn("[cloud-group-visibility]", errorText(error, "")));
          for (const id of sessionIds) await this.cloud.setFlag(id, "hidden", action === "archive");
          if (action === "archive" && sessionIds.includes(this.snapshot.activeConvId)) {
            this.update({ activeConvId: this.snapshot.conversations.find((c) => !sessionIds.includes(c.id) && !c.archived)?.id ?? DRAFT_LOCAL_CHAT });
          }
          break;
        case "read":
          for (const id of sessionIds) await this.markRead(id);
          break;
      }
      this.update({});
    } catch (error) {
      this.update({});
      this.fail(error, GROUP_FAILURE[action]);
    }
  }

  /** After joining a group: the cloud messages are pulled (by `pull`), the catalogue reloaded and the group's first session shown. */
  async openJoinedGroup(spaceId: string, pull: () => Promise<unknown>): Promise<void> {
    const id = spaceId.replace(/^group:/, "");
    try {
      await pull();
      await this.refreshCatalog();
      const first = this.snapshot.conversations
        .filter((c) => c.participantSpaceId === id || c.id === id || c.id === `session:group:${id}`)
        .sort((a, b) => b.updatedAtMs - a.updatedAtMs)[0];
      if (!first) throw new Error("not listed yet");
      this.setNav("chats");
      await this.select(first.id);
    } catch {
      this.fail("The group joined, but Tamsu could not open it yet.", "The group joined, but Tamsu could not open it yet.");
    }
  }

  /**
   * The shown conversation is read to its end (the page says it is at its latest row, the window is
   * visible and focused): what the cloud still counts unread there is marked read.
   */
  async readShown(id: string): Promise<void> {
    if (this.snapshot.nav !== "chats" || this.snapshot.activeConvId !== id) return;
    if (!(this.unreadHeads.get(id) ?? 0)) return;
    await this.markRead(id);
    this.update({});
  }

  /** Reads a session to its end: its unread mark goes, the cloud's read mark moves, the local count clears. */
  async markRead(id: string): Promise<void> {
    const conversation = this.snapshot.conversations.find((c) => c.id === id);
    if (conversation?.markedUnread) await this.cloud.setFlag(id, "unread", false);
    this.unread.delete(id);
    if (this.unreadHeads.get(id)) {
      this.unreadHeads = new Map(this.unreadHeads);
      this.unreadHeads.set(id, 0);
    }
    if (conversation && !conversation.desktopRuntimeBacked) {
      await this.cloud.markRead(conversation.canonicalSessionId ?? id).catch((error) => console.warn("[chat-read]", errorText(error, "")));
    }
  }

  private firstVisibleOtherThan(id: string): string {
    return this.snapshot.conversations.find((conversation) => conversation.id !== id && !conversation.archived)?.id ?? DRAFT_LOCAL_CHAT;
  }

  private async archiveInDesktop(id: string, failureText: string): Promise<string | null> {
    this.update({ error: null });
    const shownBefore = this.snapshot.activeConvId === id;
    try {
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_archive_session", {
        sessionId: id,
        activeSessionId: this.snapshot.activeConvId.startsWith("draft:") ? null : this.snapshot.activeConvId,
      });
      this.transcripts.delete(id);
      this.takeState(state);
      const next = shownBefore ? state.sessions.find((session) => session.id !== id)?.id ?? DRAFT_LOCAL_CHAT : this.snapshot.activeConvId;
      this.update({ chatState: state, activeConvId: shownBefore && state.activeSessionId && state.activeSessionId !== id ? state.activeSessionId : next });
      return null;
    } catch (error) {
      const message = errorText(error, failureText);
      this.fail(error, failureText);
      return message.startsWith("Session not found") ? null : message;
    }
  }

  // -------------------------------------------------------------------------------------------------------------
  // Sending

  private conversationFor(id: string): SendConversation | null {
    const shown = this.snapshot.shown;
    if (!shown || (shown.id !== id && shown.canonicalSessionId !== id)) {
      const known = this.snapshot.conversations.find((conversation) => conversation.id === id);
      return known ? { id: known.id, route: "local-agent" } : null;
    }
    return { id: shown.id, route: "local-agent", isUnsavedDraft: shown.id === DRAFT_LOCAL_CHAT };
  }

  private liveTurnOf(sessionId: string): TurnView | undefined {
    const turn = this.snapshot.liveTurns.get(sessionId);
    return turn && !turn.completed && !isPlaceholderTurnId(turn.id) ? turn : undefined;
  }

  /** The one entry for the main composer; resolves to the local command to run here, if any. */
  async send(text: string, attachmentPaths: string[] = [], rowAttachments: RowAttachment[] = [], voice: RowVoiceMessage | null = null, options: SendOptions = {}): Promise<LocalCommand | null> {
    const target = this.snapshot.shown?.id ?? DRAFT_LOCAL_CHAT;
    const source = sourceOwning(target);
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
        await source.send(target, text, attachmentPaths, prepared, messageAction ? { messageAction } : {});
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
        this.showNoProvider(target, text);
        if (decision.openAuthentication) this.ports.openAuthentication?.();
        return null;
      case "start-turn":
        await this.startTurn(target, text, attachmentPaths, rowAttachments, voice, messageAction);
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

  private pendingRow(sessionId: string, row: TranscriptRow | null): void {
    const pending = new Map(this.snapshot.pending);
    if (row) pending.set(sessionId, [...(pending.get(sessionId) ?? []), row]);
    else pending.delete(sessionId);
    this.update({ pending });
  }

  private showNoProvider(sessionId: string, text: string): void {
    const at = this.now();
    this.pendingRow(sessionId, { id: `msg:ui:${this.uuid()}`, role: "user", sender: "Me", isOwnMessage: true, text, time: timeLabel(at), timestampMs: at, statusChips: ["failed"] });
    this.fail(NO_PROVIDER_TEXT, NO_PROVIDER_TEXT);
  }

  private enqueue(sessionId: string, text: string, attachmentPaths: string[], messageAction: MessageAction | null = null): void {
    const at = this.now();
    const message: QueuedMessage = {
      id: queuedMessageId(sessionId, this.uuid()),
      createdAtMs: at,
      sessionId,
      scope: "chat",
      text,
      time: timeLabel(at),
      attachments: attachmentPaths.map((path) => ({ path, name: path.split("/").pop() ?? path })),
      ...(messageAction ? { messageAction } : {}),
    };
    this.queue.add(message);
    this.update({});
  }

  private async ensureSession(target: string, text: string, attachmentCount: number): Promise<string> {
    if (target !== DRAFT_LOCAL_CHAT) {
      if (this.snapshot.chatState?.activeSessionId !== target) {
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
    const source = sourceOwning(target);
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
    const source = sourceOwning(conversationId);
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
  async sendVoice(voice: RowVoiceMessage): Promise<void> {
    const target = this.snapshot.shown?.id ?? DRAFT_LOCAL_CHAT;
    const source = sourceOwning(target);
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
    await this.send(VOICE_MESSAGE_TEXT, [], [], voice);
    const error = this.snapshot.error;
    if (error) throw new Error(error);
  }

  private async startTurn(target: string, text: string, attachmentPaths: string[], rowAttachments: RowAttachment[] = [], voice: RowVoiceMessage | null = null, messageAction: MessageAction | null = null): Promise<void> {
    this.update({ sendingSessionId: target });
    let sessionId = target;
    const at = this.now();
    const requestId = `msg:ui:${this.uuid()}`;
    try {
      sessionId = await this.ensureSession(target, text, attachmentPaths.length);
      const attached = rowAttachments.length ? { attachments: rowAttachments } : {};
      const voiced = voice ? { voiceMessage: voice } : {};
      // A quote names the quoted message; it is the request's parent when it is of this session.
      const quoted = messageAction ? { messageAction, replyToMessageId: messageAction.source.sourceMessageId } : {};
      const parent = messageAction && messageAction.source.sourceSessionId === sessionId ? messageAction.source.sourceMessageId : null;
      this.pendingRow(sessionId, { id: requestId, role: "user", sender: "Me", isOwnMessage: true, text, time: timeLabel(at), timestampMs: at, statusChips: ["sending"], ...attached, ...voiced, ...quoted });
      this.update({ sendingSessionId: sessionId });
      await this.saveRequest(sessionId, requestId, text, at, "sending", { ...attached, ...voiced, ...quoted }, voice ? "voice" : "text", parent);
      const snapshot = await this.ports.invoke<TurnView>("desktop_chat_start_message", {
        sessionId,
        // The agent reads a voice message as its transcript.
        text: voice ? voiceForAgent(voice) : text,
        attachmentPaths,
        route: this.draftRoutes?.sessionRoute(sessionId) ?? null,
        contextMessages: this.definitionContext(sessionId),
        visibleTaskRecords: [],
        scheduledTaskSessionId: null,
        requestMessageId: requestId,
        executionLeaseDeadlineMs: null,
      });
      void this.updateDelivery(sessionId, requestId, "sent");
      this.watch(sessionId, snapshot);
    } catch (error) {
      const message = errorText(error, "Unable to send chat message");
      this.markPending(sessionId, requestId, "failed");
      this.update({ starting: false });
      this.fail(isNoProviderText(message) ? NO_PROVIDER_TEXT : message, "Unable to send chat message");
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

  private dropPending(sessionId: string, id: string): void {
    const pending = new Map(this.snapshot.pending);
    const rows = (pending.get(sessionId) ?? []).filter((row) => row.id !== id);
    if (rows.length) pending.set(sessionId, rows);
    else pending.delete(sessionId);
    this.update({ pending });
  }

  private markPending(sessionId: string, id: string, chip: string): void {
    const pending = new Map(this.snapshot.pending);
    const rows = pending.get(sessionId);
    if (!rows) return;
    pending.set(sessionId, rows.map((row) => (row.id === id ? { ...row, statusChips: [chip] } : row)));
    this.update({ pending });
  }

  private async saveRequest(sessionId: string, id: string, text: string, at: number, status: string, extra: Record<string, unknown> = {}, messageKind: "text" | "voice" = "text", parentMessageId: string | null = null): Promise<void> {
    try {
      await this.ports.invoke("desktop_canonical_append_message", {
        request: {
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
        },
      });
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

  /** A turn the back end runs that this window did not start (a request from the cloud, a turn left from before a reload): shown live like its own. */
  followTurn(first: TurnView): void {
    if (!first.sessionId || first.completed) return;
    if (this.snapshot.liveTurns.get(first.sessionId)?.id === first.id) return;
    this.watch(first.sessionId, first);
  }

  private watch(sessionId: string, first: TurnView): void {
    this.buffers.get(sessionId)?.stop();
    const buffer = new LiveTurnBuffer((turn) => {
      if (this.cancelledTurns.has(turn.id) && !turn.completed) return;
      const liveTurns = new Map(this.snapshot.liveTurns);
      liveTurns.set(sessionId, turn);
      this.update({ liveTurns });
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
    const shown = this.snapshot.activeConvId === sessionId;
    try {
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: shown ? sessionId : this.snapshot.activeConvId || null });
      if (ticket === this.reloads) {
        this.takeState(state);
        const liveTurns = new Map(this.snapshot.liveTurns);
        liveTurns.delete(sessionId);
        const pending = new Map(this.snapshot.pending);
        pending.delete(sessionId);
        if (!shown) this.unread.set(sessionId, (this.unread.get(sessionId) ?? 0) + 1);
        this.update({ chatState: state, liveTurns, pending });
        void this.refreshCanonical(sessionId);
      }
    } catch (error) {
      this.fail(error, "Unable to load chat sessions");
    }
    if (turn.error && isNoProviderText(turn.error)) this.fail(NO_PROVIDER_TEXT, NO_PROVIDER_TEXT);
    await this.drainQueue(sessionId);
  }

  /** Sends the first queued message of a session once nothing runs there. */
  async drainQueue(sessionId: string): Promise<void> {
    if (this.liveTurnOf(sessionId) || this.snapshot.sendingSessionId) return;
    const next = this.queue.takeFirst(sessionId);
    if (!next) return;
    this.update({});
    try {
      const active = await this.ports.invoke<TurnView | null>("desktop_chat_session_active_turn", { sessionId });
      if (active && !active.completed) {
        this.queue.putBack(next);
        this.update({});
        this.watch(sessionId, active);
        return;
      }
    } catch {
      // Nothing known about a running turn: the start below reports a real conflict.
    }
    const queuedAction = readMessageAction(next.messageAction);
    await this.startTurn(sessionId, next.text, next.attachments.map((item) => item.path), [], null, queuedAction).catch(() => {
      this.queue.putBack(next);
      this.fail("Unable to send queued chat message", "Unable to send queued chat message");
    });
  }

  /** A system line of the session itself, such as a runtime change made from the composer. */
  addRuntimeLine(sessionId: string, text: string, detail: string): void {
    const at = this.now();
    this.pendingRow(sessionId, { id: `runtime:${this.uuid()}`, role: "system", sender: "", text, detail, time: timeLabel(at), timestampMs: at });
  }

  /** A reply of a command run here, shown as a system row from the agent. */
  addNote(sessionId: string, text: string, sender: string): void {
    const at = this.now();
    this.pendingRow(sessionId, { id: `note:${this.uuid()}`, role: "system", sender, text, time: timeLabel(at), timestampMs: at });
  }

  cancelQueued(sessionId: string, id: string): void {
    this.queue.remove(sessionId, id);
    this.update({});
  }

  editQueued(sessionId: string, id: string): string | null {
    const found = this.queue.remove(sessionId, id);
    this.update({});
    return found?.text ?? null;
  }

  async stop(sessionId: string): Promise<void> {
    const turn = this.snapshot.liveTurns.get(sessionId);
    if (!turn || turn.completed) {
      this.update({ sendingSessionId: null });
      return;
    }
    this.cancelledTurns.add(turn.id);
    const liveTurns = new Map(this.snapshot.liveTurns);
    liveTurns.delete(sessionId);
    this.update({ liveTurns });
    try {
      await this.ports.invoke("desktop_chat_cancel_turn", { turnId: turn.id });
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: sessionId });
      this.takeState(state);
      this.update({ chatState: state });
    } catch (error) {
      this.fail(error, "Unable to stop chat turn");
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

  dispose(): void {
    this.stopSources();
    for (const { buffer, stop } of this.buffers.values()) {
      stop();
      buffer.dispose();
    }
    this.buffers.clear();
  }
}
