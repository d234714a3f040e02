// The state a window's workspace store holds and the conversation list it derives from it: the one owner of
// the state, its value and its `Signal`. The store (workspaceStore) composes it with the parts beside it, each a
// module of its own given this owner and the ports it needs: loading (workspaceLoading), selection
// (workspaceSelection), session actions (workspaceSessionActions), the live turns and the queue (workspaceTurns),
// and sending (workspaceStore).
import { isPlaceholderTranscript } from "../transcript/wording";
import type { CanonicalState } from "../transcript/canonical";
import { mergeRuntimeWithCanonical } from "../transcript/runtimeRows";
import type { TranscriptRow, TurnView } from "../transcript/types";
import {
  agentLabelOf,
  desktopConversations,
  draftConversation,
  openingConversation,
  cloudAgentNameOf,
  transcriptOf,
  type DesktopChatState,
} from "../chats/chatState";
import { totalUnread, type ChatConversation } from "../chats/conversation";
import { CloudChatStore } from "./cloudChatStore";
import { presentSupportConversations } from "../support/supportConversation";
import { canonicalConversation, chatSessionsOf } from "./canonicalConversations";
import type { SessionProjection } from "../transcript/projection";
import { ConversationSources } from "../window/conversationSources";
import type { DraftRoutes, WorkspacePorts, WorkspaceSnapshot } from "./workspacePorts";
import { Signal, type Readable } from "../shared/store";
import { sameData } from "../shared/sameData";
import { readConversationKey } from "../chats/keys";

const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

/** The catalogue as the back end sent it, with every list present and no messages (pages come separately). */
export function catalogOf(value: CanonicalState): CanonicalState {
  return {
    ...value,
    identities: list(value.identities),
    sessions: list(value.sessions),
    participants: list(value.participants),
    messages: [],
  };
}

/** The conversations of other sources (cloud chats, groups) after the desktop's; an id listed already wins. */
function withSourceConversations(
  listed: ChatConversation[],
  sourced: ChatConversation[],
  canonical: ReadonlyMap<string, TranscriptRow[]>,
): ChatConversation[] {
  // A source's conversation that only says its history is on its way shows what the canonical store holds of it.
  const extra = sourced.map((conversation) => {
    const stored = canonical.get(conversation.canonicalSessionId ?? conversation.id);
    if (!stored?.length || !isPlaceholderTranscript(conversation.messages)) return conversation;
    // The stored rows are all there is: none of the source's older rows stand beyond them.
    const { olderRows: _older, ...rest } = conversation;
    return { ...rest, messages: stored };
  });
  if (extra.length === 0) return listed;
  const ids = new Set(listed.map((conversation) => conversation.id));
  const taken = new Set(extra.map((conversation) => conversation.canonicalSessionId).filter(Boolean));
  const kept = listed.filter((conversation) => !taken.has(conversation.id));
  return [...kept, ...extra.filter((conversation) => !ids.has(conversation.id))].sort(
    (a, b) => b.updatedAtMs - a.updatedAtMs,
  );
}

// The same fields, the conversations the same objects in the same order.
function sameSnapshot(a: WorkspaceSnapshot, b: WorkspaceSnapshot): boolean {
  for (const key of Object.keys(b) as Array<keyof WorkspaceSnapshot>) {
    if (a[key] === b[key]) continue;
    if (key !== "conversations" || a.conversations.length !== b.conversations.length) return false;
    for (let i = 0; i < a.conversations.length; i += 1) if (a.conversations[i] !== b.conversations[i]) return false;
  }
  return Object.keys(a).length === Object.keys(b).length;
}

export function errorText(error: unknown, fallback: string): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim() || fallback;
}

/** What the owner of the state asks of the workspace's other parts. */
export interface WorkspaceCoreHooks {
  /** The shown conversation moved to another row (a session made from a draft, say). */
  selectionMoved(id: string): void;
}

/** The workspace's state, its value and its `Signal`, which the workspace's parts read and change. */
export class WorkspaceCore implements Readable<WorkspaceSnapshot> {
  snapshot: WorkspaceSnapshot;
  private readonly changed = new Signal();
  readonly transcripts = new Map<string, TranscriptRow[]>();
  readonly unread = new Map<string, number>();
  // The user asked for the unsaved local chat (it shows as a new session, not as the empty selection).
  draftOpened = false;
  catalog: CanonicalState | null = null;
  private agentNames: { catalog: CanonicalState | null; names: Map<string, string> } | null = null;
  private readonly agentNamed = new WeakMap<TranscriptRow[], { name: string; rows: TranscriptRow[] }>();
  readonly canonicalRows = new Map<string, TranscriptRow[]>();
  private readonly merged = new Map<
    string,
    { runtime: TranscriptRow[]; canonical: TranscriptRow[]; rows: TranscriptRow[] }
  >();
  readonly canonicalProjections = new Map<string, SessionProjection>();
  // Sessions whose first page has been read (or failed to read), and those whose first read runs.
  readonly pageRead = new Set<string>();
  readonly firstReads = new Set<string>();
  private readonly canonicalMemo = new Map<
    string,
    {
      session: unknown;
      participants: unknown;
      projection: SessionProjection | undefined;
      unread: number | undefined;
      conversation: ChatConversation;
    }
  >();
  unreadHeads = new Map<string, number>();
  // The flagged copy of each conversation object, so an unchanged conversation stays the same object.
  private flagged = new Map<ChatConversation, ChatConversation>();
  // Each desktop session's conversation as last derived, kept while it holds the same.
  private desktopKept = new Map<string, ChatConversation>();
  private pinnedRevision = -1;
  readonly cloud: CloudChatStore;
  // Sessions archived through the desktop alone, while no cloud chat store is at hand.
  readonly locallyHidden = new Set<string>();
  // The window's other conversation sources (a store of its own has none).
  readonly sources: ConversationSources;
  readonly stopSources: () => void;
  draftRoutes: DraftRoutes | null = null;

  constructor(
    readonly ports: WorkspacePorts,
    private readonly hooks: WorkspaceCoreHooks,
  ) {
    this.cloud = new CloudChatStore(ports.cloud ?? null);
    this.sources = ports.sources ?? new ConversationSources();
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
      syncProblem: null,
      pinnedGroups: new Set(),
      viewerIdentityId: ports.humanIdentityId ?? "",
      transcriptLoading: false,
      backgroundOutcomes: new Map(),
    };
    this.stopSources = this.sources.subscribe(() => this.refresh());
  }

  now(): number {
    return this.ports.now?.() ?? Date.now();
  }

  uuid(): string {
    return this.ports.uuid?.() ?? crypto.randomUUID();
  }

  readonly subscribe = this.changed.subscribe;

  getSnapshot = (): WorkspaceSnapshot => this.snapshot;

  update(patch: Partial<WorkspaceSnapshot>): void {
    this.snapshot = this.derive(patch);
    this.changed.notify();
  }

  /**
   * What the conversations are derived from changed outside the snapshot (a source's chats, the unread heads):
   * the listeners are told only when the snapshot came out different. A sync page asked for the catalogue and
   * the heads again, and the window was drawn again for each though neither had changed.
   */
  refresh(): void {
    const next = this.derive({});
    if (sameSnapshot(this.snapshot, next)) return;
    this.snapshot = next;
    this.changed.notify();
  }

  private derive(patch: Partial<WorkspaceSnapshot>): WorkspaceSnapshot {
    const next = { ...this.snapshot, ...patch };
    next.viewerIdentityId = this.catalog?.profile?.humanIdentityId || this.ports.humanIdentityId || "";
    if (this.cloud.revision !== this.pinnedRevision) {
      this.pinnedRevision = this.cloud.revision;
      next.pinnedGroups = this.cloud.pinnedGroupKeys();
    }
    const state = next.chatState;
    if (state) {
      const desktop = this.keptDesktop(
        desktopConversations(state, this.shownTranscripts(), this.unread, next.activeConvId, this.now()),
      );
      const canonical = this.canonicalConversations(
        new Set(desktop.map((conversation) => conversation.id)),
        next.activeConvId,
      );
      const union = canonical.length
        ? [...desktop, ...canonical].sort((a, b) => b.updatedAtMs - a.updatedAtMs)
        : desktop;
      const conversations = presentSupportConversations(
        this.withFlags(
          withSourceConversations(union, this.sources.conversations(next.activeConvId), this.canonicalRows),
          next.activeConvId,
        ),
      );
      next.conversations = conversations;
      next.totalUnread = totalUnread(conversations);
      const id = next.activeConvId;
      if (id && !id.startsWith("draft:")) this.draftOpened = false;
      const named = (key: string) =>
        conversations.find((conversation) => conversation.id === key || conversation.canonicalSessionId === key);
      // A cloud chat whose session this desktop now holds is listed as that session: the selection follows it.
      const listed = id && !id.startsWith("draft:") ? named(id) : undefined;
      const session = listed || !id ? null : readConversationKey(id)?.sessionId;
      const moved = session ? named(session) : undefined;
      if (moved) {
        next.activeConvId = moved.id;
        queueMicrotask(() => this.hooks.selectionMoved(moved.id));
      }
      next.shown =
        !id || id.startsWith("draft:")
          ? this.draft(agentLabelOf(state))
          : (listed ??
            moved ??
            openingConversation(id, this.now()) ??
            conversations.find((conversation) => !conversation.archived) ??
            null);
    }
    next.transcriptLoading = this.isLoading(next.shown, next.pending, next.liveTurns);
    return next;
  }

  // The empty selection stays the same object while its agent and whether it was opened stay: each change of
  // another chat drew its page again.
  private draft(agentName: string): ChatConversation {
    const shown = this.snapshot.shown;
    const made = draftConversation(agentName, this.now(), this.draftOpened);
    return shown?.id === made.id && sameData({ ...shown, updatedAtMs: 0 }, { ...made, updatedAtMs: 0 }) ? shown : made;
  }

  /** The shown conversation is now listed under another id; the selection's own loading runs for it. */

  /** A session whose first page is being read, with at most one row, no live turn and none of its own being sent. */
  private isLoading(
    shown: ChatConversation | null,
    pending: ReadonlyMap<string, TranscriptRow[]>,
    liveTurns: ReadonlyMap<string, TurnView>,
  ): boolean {
    if (!shown || !this.ports.inDesktopShell || shown.id.startsWith("draft:")) return false;
    const id = shown.canonicalSessionId ?? shown.id;
    if (!this.firstReads.has(id) || this.pageRead.has(id)) return false;
    if (shown.messages.length > 1 || liveTurns.has(shown.id) || liveTurns.has(id)) return false;
    const sending = (rows: readonly TranscriptRow[] | undefined) =>
      (rows ?? []).some(
        (row) => row.isOwnMessage && row.statusChips?.some((chip) => chip === "sending" || chip === "queued"),
      );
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
      // Read marks live on the participants: a moved mark draws the conversation anew.
      if (
        memo &&
        memo.session === session &&
        memo.participants === catalog.participants &&
        memo.projection === projection &&
        memo.unread === unread
      ) {
        out.push(memo.conversation);
        continue;
      }
      const conversation = canonicalConversation(session, catalog, projection ?? null, this.now());
      if (unread !== undefined) conversation.unread = unread;
      this.canonicalMemo.set(session.id, {
        session,
        participants: catalog.participants,
        projection,
        unread,
        conversation,
      });
      out.push(conversation);
    }
    for (const id of this.canonicalMemo.keys()) if (!seen.has(id)) this.canonicalMemo.delete(id);
    return out;
  }

  private keptDesktop(conversations: ChatConversation[]): ChatConversation[] {
    const kept = new Map<string, ChatConversation>();
    const out = conversations.map((conversation) => {
      const had = this.desktopKept.get(conversation.id);
      const same = had && sameData(had, conversation) ? had : conversation;
      kept.set(conversation.id, same);
      return same;
    });
    this.desktopKept = kept;
    return out;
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
      const same =
        known &&
        known.pinned === flags.pinned &&
        known.muted === flags.muted &&
        known.markedUnread === flags.unread &&
        known.archived === archived;
      const flagged = same
        ? known
        : { ...conversation, pinned: flags.pinned, muted: flags.muted, markedUnread: flags.unread, archived };
      memo.set(conversation, flagged);
      out.push(flagged);
    }
    this.flagged = memo;
    return out;
  }

  // The sessions of the catalogue that are chats with one of the account's cloud agents, and the agent's name.
  private cloudAgentNames(): Map<string, string> {
    const catalog = this.catalog;
    if (this.agentNames?.catalog !== catalog) {
      const names = new Map<string, string>();
      for (const session of catalog?.sessions ?? []) {
        const name = cloudAgentNameOf(session.metadata);
        if (name) names.set(session.id, name);
      }
      this.agentNames = { catalog, names };
    }
    return this.agentNames.names;
  }

  /** Who answers in a conversation of the own agent: the cloud agent its session is a chat with, else the local agent. */
  agentNameOf(conversation: ChatConversation | null | undefined): string {
    const id = conversation?.canonicalSessionId ?? conversation?.id;
    return (id && this.cloudAgentNames().get(id)) || agentLabelOf(this.snapshot.chatState);
  }

  /**
   * The runtime transcripts, the answers of a chat with one of the account's cloud agents named after that agent
   * (its session's metadata, which the catalogue may bring after the transcript); a transcript keeps its rows
   * while its name stays.
   */
  private namedTranscripts(): Map<string, TranscriptRow[]> {
    const names = this.cloudAgentNames();
    if (names.size === 0) return this.transcripts;
    let out: Map<string, TranscriptRow[]> | null = null;
    for (const [id, rows] of this.transcripts) {
      const name = names.get(id);
      if (!name) continue;
      const known = this.agentNamed.get(rows);
      const named =
        known?.name === name
          ? known.rows
          : rows.map((row) => (row.role === "owned-agent" && row.sender !== name ? { ...row, sender: name } : row));
      this.agentNamed.set(rows, { name, rows: named });
      (out ??= new Map(this.transcripts)).set(id, named);
    }
    return out ?? this.transcripts;
  }

  /** Runtime transcripts with what the canonical copies of their messages know (chips, aliases, other senders). */
  private shownTranscripts(): Map<string, TranscriptRow[]> {
    const transcripts = this.namedTranscripts();
    if (this.canonicalRows.size === 0) return transcripts;
    const out = new Map(transcripts);
    for (const [id, canonical] of this.canonicalRows) {
      const runtime = transcripts.get(id);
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

  bindDraftRoutes(routes: DraftRoutes): () => void {
    this.draftRoutes = routes;
    return () => {
      if (this.draftRoutes === routes) this.draftRoutes = null;
    };
  }

  fail(error: unknown, fallback: string): void {
    const message = errorText(error, fallback);
    if (message.startsWith("Session not found")) return;
    this.update({ error: message });
    this.ports.onError?.(message);
  }

  takeState(state: DesktopChatState): void {
    const detail = state.activeSession;
    if (detail?.id && !detail.draft && Array.isArray(detail.messages))
      this.transcripts.set(detail.id, transcriptOf(detail, agentLabelOf(state)));
  }

  clearError(): void {
    if (this.snapshot.error !== null) this.update({ error: null });
  }

  showError(message: string): void {
    this.fail(message, message);
  }
}
