// The workspace store's loading: the canonical catalogue, each shown session's pages and the chat sync's events.
import { catalogOf, errorText, type WorkspaceCore } from "./workspaceCore";
import type { WorkspacePorts } from "./workspacePorts";
import { canonicalSessionMessages } from "../bridge/commands";
import type { CanonicalMessage, CanonicalSession, CanonicalState } from "../transcript/canonical";
import { TranscriptProjector } from "../transcript/projection";
import type { ReadCursor } from "../directChats/conversation";
import type { DesktopChatState } from "../chats/chatState";
import { DRAFT_LOCAL_CHAT, type ChatConversation } from "../chats/conversation";
import type { SessionFacts, SessionProjectFacts } from "../details/sessionInfo";
import { projectName } from "../projects/projectList";
import type { VisibilityEvent } from "./cloudChatStore";
import { Signal } from "../shared/store";
import { sameData } from "../shared/sameData";

interface CanonicalPage {
  messages?: CanonicalMessage[];
  hasOlder?: boolean;
}

const PAGE_SIZE = 50;
// Pages read below a refreshed newest page to reach the pages read before.
const MAX_GAP_PAGES = 10;

// Interface events after which the canonical catalogue may have changed.
const CATALOG_EVENTS = new Set([
  "message.upsert",
  "message.deleted",
  "session.title.updated",
  "session.deleted",
  "session-forked",
]);

export class WorkspaceLoading {
  constructor(
    private readonly core: WorkspaceCore,
    private readonly ports: WorkspacePorts,
  ) {
    this.projector = new TranscriptProjector({ decodeEnvelope: ports.decodeEnvelope });
  }

  private cursors: { catalog: CanonicalState | null; value: Record<string, ReadCursor> } | null = null;
  private readonly projector: TranscriptProjector;
  // The canonical messages read of each shown session (the newest page and the older ones read after it).
  private readonly pages = new Map<string, { messages: CanonicalMessage[]; hasOlder: boolean }>();
  private readonly olderLoads = new Map<string, Promise<boolean>>();
  private catalogLoad: Promise<void> | null = null;
  private catalogAgain = false;
  private readonly pagesLoaded = new Signal<[string, readonly CanonicalMessage[]]>();
  private readonly pinChanges = new Signal<[string]>();

  /** The chat sync's interface events: cloud flags at once, a catalogue reload when sessions may have changed. */
  applySyncEvents(events: readonly (VisibilityEvent & { eventType: string })[]): void {
    const flagsChanged = this.core.cloud.applyEvents(events);
    if (events.some((event) => CATALOG_EVENTS.has(event.eventType))) void this.refreshCatalog();
    const pinned = new Set(
      events
        .filter((event) => event.eventType === "session.pin.updated")
        .map((event) => String(event.payload?.sessionId ?? ""))
        .filter(Boolean),
    );
    for (const sessionId of pinned) this.pinChanges.notify(sessionId);
    if (flagsChanged) this.core.update({});
  }

  /** Hears of sessions whose pins changed in the cloud (from the chat sync's events). */
  onPinsChanged(listener: (sessionId: string) => void): () => void {
    return this.pinChanges.subscribe(listener);
  }

  setSyncProblem(problem: string | null): void {
    if (problem !== this.core.snapshot.syncProblem) this.core.update({ syncProblem: problem });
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
        const held = this.core.catalog;
        try {
          const catalog = await this.ports.invoke<CanonicalState | null>("desktop_canonical_session_catalog");
          // The one held stays while it holds the same, and with it what was derived of it.
          const read = catalog ? catalogOf(catalog) : null;
          if (read && !sameData(read, this.core.catalog)) this.core.catalog = read;
        } catch (error) {
          console.warn("[canonical-catalog]", errorText(error, ""));
        }
        const shown = this.core.snapshot.activeConvId;
        if (shown && !shown.startsWith("draft:") && this.core.catalog?.sessions.some((session) => session.id === shown))
          await this.refreshCanonical(shown);
        // Views read more of the catalogue than the snapshot holds: a new one is told to them.
        else if (this.core.catalog !== held) this.core.update({});
        else this.core.refresh();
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
      const heads = await this.ports.invoke<Array<{ sessionId?: string; unreadCount?: number }> | null>(
        "desktop_chat_sync_unread_counts",
        { accountId },
      );
      const next = new Map<string, number>();
      for (const head of heads ?? []) {
        if (typeof head.sessionId === "string" && head.sessionId)
          next.set(head.sessionId, Math.max(0, Math.floor(Number(head.unreadCount) || 0)));
      }
      const same =
        next.size === this.core.unreadHeads.size &&
        [...next].every(([id, count]) => this.core.unreadHeads.get(id) === count);
      if (same) return;
      this.core.unreadHeads = next;
      this.core.refresh();
    } catch (error) {
      console.warn("[chat-sync-unread]", errorText(error, ""));
    }
  }

  /** The sessions of the canonical catalogue as last read (the project list joins its project sessions). */
  canonicalSessions(): readonly CanonicalState["sessions"][number][] {
    return this.core.catalog?.sessions ?? [];
  }

  /** Told of every canonical page loaded (the route map reads its model changes from them). */
  onCanonicalPage(listener: (sessionId: string, messages: readonly CanonicalMessage[]) => void): () => void {
    return this.pagesLoaded.subscribe(listener);
  }

  /** Loads the first canonical page of a session and projects it; a session the store does not hold is skipped. */
  async refreshCanonical(sessionId: string): Promise<void> {
    if (!this.ports.inDesktopShell || sessionId.startsWith("draft:")) return;
    try {
      if (!this.core.catalog?.sessions.some((session) => session.id === sessionId)) {
        const catalog = await this.ports.invoke<CanonicalState | null>("desktop_canonical_session_catalog");
        if (!catalog) return;
        this.core.catalog = catalogOf(catalog);
      }
      if (!this.core.catalog.sessions.some((session) => session.id === sessionId)) return;
      if (!this.core.pageRead.has(sessionId) && !this.core.firstReads.has(sessionId)) {
        this.core.firstReads.add(sessionId);
        if ((this.core.snapshot.shown?.canonicalSessionId ?? this.core.snapshot.shown?.id) === sessionId)
          this.core.update({});
      }
      const page = await canonicalSessionMessages<CanonicalPage>(sessionId, { limit: PAGE_SIZE }, this.ports.invoke);
      const known = this.pages.get(sessionId);
      const {
        messages: newest,
        hasOlder: newestHasOlder,
        joined,
      } = await this.readDownTo(sessionId, page, known?.messages ?? []);
      this.pagesLoaded.notify(sessionId, newest);
      // Older pages read before stay below the newest pages when these reach them.
      const first = newest.reduce((min, message) => Math.min(min, message.sequenceNum), Infinity);
      const older =
        known && joined && newest.length ? known.messages.filter((message) => message.sequenceNum < first) : [];
      const hasOlder = older.length ? known!.hasOlder : newestHasOlder;
      this.core.pageRead.add(sessionId);
      this.projectPage(sessionId, [...older, ...newest], hasOlder);
      if (this.core.snapshot.transcriptLoading) this.core.update({});
    } catch (error) {
      console.warn("[canonical-page] load failed", errorText(error, ""));
      // A failed read shows what there is rather than loading for ever.
      if (this.core.firstReads.has(sessionId) && !this.core.pageRead.has(sessionId)) {
        this.core.pageRead.add(sessionId);
        this.core.update({});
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
  private async readDownTo(
    sessionId: string,
    page: CanonicalPage | null,
    known: readonly CanonicalMessage[],
  ): Promise<{ messages: CanonicalMessage[]; hasOlder: boolean; joined: boolean }> {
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
        below = await canonicalSessionMessages<CanonicalPage>(
          sessionId,
          { beforeSequenceNum: first, limit: PAGE_SIZE },
          this.ports.invoke,
        );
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
    if (!this.core.catalog) return;
    this.pages.set(sessionId, { messages, hasOlder });
    const projection = this.projector.project({ ...this.core.catalog, messages }, sessionId, this.core.now());
    if (!projection) return;
    this.core.canonicalRows.set(sessionId, projection.rows);
    this.core.canonicalProjections.set(sessionId, projection);
    this.core.update({});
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
        const page = await canonicalSessionMessages<CanonicalPage>(
          sessionId,
          { beforeSequenceNum: before, limit: PAGE_SIZE },
          this.ports.invoke,
        );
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

  /** The first data: the chat state and the canonical catalogue; the initial sync gate waits for the catalogue. */
  async load(): Promise<void> {
    if (!this.ports.inDesktopShell) {
      this.core.update({ loaded: true });
      return;
    }
    const [state, catalog] = await Promise.allSettled([
      this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: null }),
      this.ports.invoke<CanonicalState | null>("desktop_canonical_session_catalog"),
      this.core.cloud.load().catch((error) => console.warn("[cloud-visibility]", errorText(error, ""))),
    ]);
    const catalogOk = catalog.status === "fulfilled" && catalog.value !== null && catalog.value !== undefined;
    if (catalogOk) this.core.catalog = catalogOf(catalog.value as CanonicalState);
    else
      console.warn(
        "[canonical-catalog]",
        catalog.status === "rejected" ? errorText(catalog.reason, "") : "Canonical catalog is unavailable.",
      );
    if (state.status === "rejected") {
      this.core.update({ loaded: true, loadFailed: !catalogOk });
      this.core.fail(state.reason, "Unable to load chat sessions");
      return;
    }
    this.core.takeState(state.value);
    const active =
      state.value.activeSessionId && !state.value.activeSessionId.startsWith("draft:")
        ? state.value.activeSessionId
        : DRAFT_LOCAL_CHAT;
    this.core.update({
      chatState: state.value,
      activeConvId: this.core.snapshot.activeConvId || active,
      loaded: true,
      loadFailed: !catalogOk,
    });
    if (!this.core.snapshot.activeConvId.startsWith("draft:"))
      void this.refreshCanonical(this.core.snapshot.activeConvId);
  }

  /** The catalogue's record of a session, for pieces that change it (the group panel). */
  canonicalSession(id: string): CanonicalSession | undefined {
    return this.core.catalog?.sessions.find((session) => session.id === id);
  }

  /** What the Info page tells of a session besides its conversation: its context snapshots and its project. */
  sessionFacts(conversation: ChatConversation): SessionFacts {
    const id = conversation.canonicalSessionId ?? conversation.id;
    const summary = (this.core.catalog?.summaries ?? []).find((s) => s.sessionId === id);
    const state = this.core.snapshot.chatState as
      | (DesktopChatState & { activeSession?: { project?: SessionProjectFacts | null } | null })
      | null;
    const active = state?.activeSession?.id === id ? state.activeSession.project : null;
    const viewerIds = [...new Set([this.core.catalog?.profile?.humanIdentityId, this.ports.humanIdentityId])].filter(
      (x): x is string => Boolean(x),
    );
    return {
      contextSnapshots: typeof summary?.contextSnapshotCount === "number" ? summary.contextSnapshotCount : 0,
      project: active ?? this.projectOf(id, state),
      viewerIds,
    };
  }

  // A session's project from the desktop's project list: one listing the session, else the canonical session's own root.
  private projectOf(id: string, state: DesktopChatState | null): SessionProjectFacts | null {
    const projects = (Array.isArray(state?.projects) ? state.projects : []) as Array<
      Partial<SessionProjectFacts> & { root?: string; sessions?: Array<{ id: string }> }
    >;
    const session = this.canonicalSession(id);
    const metadataRoot =
      session?.metadata && typeof session.metadata.projectRoot === "string" ? session.metadata.projectRoot : "";
    const root = session?.kind === "project" ? (session.projectId ?? "").replace(/^project:/, "") || metadataRoot : "";
    const project =
      projects.find((p) => (p.sessions ?? []).some((s) => s.id === id)) ??
      (root ? projects.find((p) => p.root === root) : undefined);
    if (!project?.root && !root) return null;
    const at = project?.root || root;
    return {
      name: projectName(project?.name, at),
      root: at,
      sharedContext: project?.sharedContext ?? null,
      backgroundSystem: project?.backgroundSystem ?? null,
      sharedSources: Array.isArray(project?.sharedSources) ? project.sharedSources : [],
    };
  }

  /**
   * Where the local profile has read each canonical session to: the last read message and its time when
   * the catalogue knows that message (its session's latest), else the time the profile last looked.
   */
  readCursors(): Readonly<Record<string, ReadCursor>> {
    const catalog = this.core.catalog;
    if (this.cursors?.catalog === catalog) return this.cursors.value;
    const value: Record<string, ReadCursor> = {};
    const viewer = catalog?.profile?.humanIdentityId;
    if (catalog && viewer) {
      const latest = new Map(
        (Array.isArray(catalog.summaries) ? catalog.summaries : []).map((s) => [s.sessionId, s.latestMessage ?? null]),
      );
      for (const p of catalog.participants) {
        if (p.identityId !== viewer) continue;
        const mark = p.lastReadMessageId || null;
        const newest = latest.get(p.sessionId);
        const at =
          mark && newest?.id === mark ? newest.createdAtMs : typeof p.lastSeenAtMs === "number" ? p.lastSeenAtMs : null;
        if (mark || at !== null) value[p.sessionId] = { lastReadMessageId: mark, lastReadCreatedAtMs: at };
      }
    }
    this.cursors = { catalog, value };
    return value;
  }

  /** The local profile's identity in the canonical store, or null before the catalogue is read. */
  profileIdentityId(): string | null {
    return this.core.catalog?.profile?.humanIdentityId || null;
  }
}
