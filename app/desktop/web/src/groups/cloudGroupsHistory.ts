// The cloud groups' history: the state read at the start (with interrupted answers repaired), the chat
// catalogue's latest messages, the open group's newest messages from the cloud, and every group's history from the
// back end's cache, applied as history once per context.
import { canonicalSessionMessages } from "../bridge/commands";
import { sessionKey, toLocalMessage, type LocalMessage, type WireConversation, type WireMessage } from "../sync/wire";
import type { CanonicalMessage, CanonicalState, JsonObject } from "../transcript/canonical";
import { mergeDelta } from "./apply";
import { groupIndex, type GroupRow } from "./groupIndex";
import { groupRowSource, interruptedTurnRepairs } from "./repairs";
import { isGroupSession, type CloudGroupsCore, type CloudGroupsPorts } from "./cloudGroupsCore";

const HISTORY_WINDOW = 100;
// Native history: the other groups' windows go in slices of 10 groups, two at a time.
const WINDOW_SLICE = 10;
const WINDOWS_AT_ONCE = 2;

export class CloudGroupsHistory {
  constructor(
    private readonly core: CloudGroupsCore,
    private readonly ports: CloudGroupsPorts,
  ) {}

  private loading: Promise<void> | null = null;
  private readonly activeRecovered = new Set<string>();
  // The recovery context: raised when another group is opened; native history runs once per context.
  private openSessionId: string | null = null;
  private context = 0;
  private nativeDoneContext = -1;
  private nativeRunning: Promise<void> | null = null;
  private readonly historySettled = new Set<string>();

  loadState(): Promise<void> {
    this.loading ??= (async () => {
      const catalog = (await this.ports.invoke("desktop_canonical_session_catalog")) as CanonicalState | null;
      const list = <T>(v: unknown) => (Array.isArray(v) ? (v as T[]) : []);
      this.core.state = catalog
        ? {
            ...catalog,
            identities: list(catalog.identities),
            sessions: list(catalog.sessions),
            participants: list(catalog.participants),
            messages: [],
          }
        : null;
      await this.repairInterruptedTurns();
      await this.recoverCatalog();
      this.requestCachedHistory();
    })().catch((error) => {
      this.loading = null;
      throw error;
    });
    return this.loading;
  }

  // The latest message of every group in the chat catalogue, applied as history with the catalogue's group
  // title (a group's root first): groups get their names and members even before their messages arrive.
  private async recoverCatalog() {
    if (!this.ports.bootstrap || !this.core.state) return;
    try {
      const reply = await this.ports.bootstrap(await this.ports.token());
      const conversations = (Array.isArray(reply.conversations) ? reply.conversations : []).filter(
        (c) => c.kind === "group",
      );
      this.core.catalog = conversations;
      const byId = new Map(conversations.map((c) => [c.id, c]));
      const rows: Array<{ row: GroupRow; title: string | null }> = [];
      for (const m of Array.isArray(reply.latest_messages) ? reply.latest_messages : []) {
        const c = byId.get(m.conversation_id);
        if (!c || m.deleted_at) continue;
        const index = groupIndex(
          this.ports.accountId,
          { [c.id]: [toLocalMessage(m, c, this.ports.accountId)] },
          null,
          new Map([[c.id, c]]),
          this.core.bySessionKey,
        );
        for (const row of index.groupRows) rows.push({ row, title: c.group_title ?? null });
      }
      const root = (r: GroupRow) => (r.envelope.groupSpaceId ?? r.envelope.groupId) === r.envelope.groupId;
      for (const { row, title } of [...rows.filter((r) => root(r.row)), ...rows.filter((r) => !root(r.row))]) {
        await this.core.applier.applyGroupEnvelope(row.message, row.envelope, {
          historyReplay: true,
          deferPublish: true,
          catalogGroupTitle: title,
        });
        this.core.applier.flushCanonicalState();
      }
      if (rows.length) this.ports.onCanonicalChange();
    } catch (error) {
      console.warn("[cloud-group] remote catalog recovery failed", error instanceof Error ? error.message : error);
    }
  }

  /**
   * A group opened in the workspace: once per session its newest 100 messages come from the cloud, go to
   * the back end's cache and are applied as history, oldest first; then the workspace reads the page again.
   */
  async groupOpened(sessionId: string): Promise<void> {
    await this.loadState().catch(() => undefined);
    if (isGroupSession(this.core.state, sessionId) && sessionId !== this.openSessionId) {
      this.openSessionId = sessionId;
      this.context += 1;
      this.requestCachedHistory();
    }
    if (!this.ports.historyPage || this.activeRecovered.has(sessionId)) return;
    const c = this.core.catalog?.find((x) => (x.legacy_session_id || x.id) === sessionId);
    if (!c || !isGroupSession(this.core.state, sessionId) || this.activeRecovered.has(sessionId)) return;
    this.activeRecovered.add(sessionId);
    try {
      const token = await this.ports.token();
      const page = await this.ports.historyPage(token, c.id, (c.latest_message_sequence ?? 0) + 1, HISTORY_WINDOW);
      const wire = page.messages.filter((m) => !m.deleted_at);
      await this.ports.invoke("desktop_chat_sync_apply", {
        request: {
          accountId: this.ports.accountId,
          bootstrap: false,
          cursor: null,
          lastStreamSeq: null,
          conversations: [c],
          messages: wire,
          events: [],
        },
      });
      const local = wire
        .map((m) => toLocalMessage(m, c, this.ports.accountId))
        .sort((a, b) => a.conversationSequence - b.conversationSequence);
      await this.applyHistory(c, local);
      this.ports.onCanonicalChange();
    } catch (error) {
      console.warn("[cloud-group] active history recovery failed", error instanceof Error ? error.message : error);
    }
  }

  // Answers of this account's agent that were still running when the application quit are failed
  // rows now ("interrupted"), and their requests are not answered again.
  private async repairInterruptedTurns() {
    if (!this.core.state) return;
    const rewrites: CanonicalMessage[] = [];
    try {
      for (const session of this.core.state.sessions.filter((x) => x.kind === "group")) {
        const page = await canonicalSessionMessages<{ messages?: CanonicalMessage[] }>(
          session.id,
          { limit: 50 },
          this.ports.invoke,
        );
        const repair = interruptedTurnRepairs(page?.messages ?? [], this.ports.accountId);
        for (const row of repair.rewrites) {
          await this.ports.invoke("desktop_canonical_upsert_message_fast", { request: row as unknown as JsonObject });
          rewrites.push(row);
        }
        if (repair.requestIds.length) this.ports.onInterrupted?.(repair.requestIds);
      }
    } catch (error) {
      console.warn(
        "[cloud-group-agent] interrupted turn recovery failed",
        error instanceof Error ? error.message : error,
      );
    }
    if (rewrites.length && this.core.state) {
      this.core.state = mergeDelta(this.core.state, {
        identities: [],
        sessions: [],
        participants: [],
        messages: rewrites,
        removedMessageIds: [],
      });
      this.ports.onCanonicalChange();
    }
  }

  // Group history from the back end's cache, once per context (the account and the open group): the
  // newest 100 messages of every group are applied as history (the open group first); once the cache covers
  // every conversation the windows are read again, older history below each window is applied page by page,
  // and each group's newest message is applied again last. Retried after 1 s until it completes; a change of
  // the open group stops the run and starts the next one.
  private requestCachedHistory() {
    this.nativeRunning ??= this.recoverCachedHistory().finally(() => {
      this.nativeRunning = null;
    });
  }

  private async recoverCachedHistory(): Promise<void> {
    while (!this.core.disposed && this.nativeDoneContext !== this.context) {
      const context = this.context;
      try {
        if (await this.recoverHistoryOnce(context)) this.nativeDoneContext = context;
      } catch (error) {
        console.warn("[cloud-group] native history recovery failed", error instanceof Error ? error.message : error);
        await this.core.sleep(1000);
      }
    }
  }

  // Group conversations, the open group first, then the most recently updated.
  private async groupConversations(): Promise<WireConversation[]> {
    const conversations =
      ((await this.ports.invoke("desktop_chat_sync_conversations", { accountId: this.ports.accountId })) as
        | WireConversation[]
        | null) ?? [];
    const open = this.openSessionId;
    const rank = (c: WireConversation) => (open !== null && sessionKey(c) === open ? 0 : 1);
    return conversations
      .filter((c) => c.kind === "group")
      .sort(
        (a, b) =>
          rank(a) - rank(b) ||
          ((b.updated_at ?? "") < (a.updated_at ?? "") ? -1 : (b.updated_at ?? "") > (a.updated_at ?? "") ? 1 : 0),
      );
  }

  private async page(
    c: WireConversation,
    afterSequence: number,
  ): Promise<{ messages: LocalMessage[]; next: number; hasMore: boolean }> {
    const page = (await this.ports.invoke("desktop_chat_sync_messages_page", {
      accountId: this.ports.accountId,
      conversationId: c.id,
      afterSequence,
      limit: HISTORY_WINDOW,
    })) as { messages?: WireMessage[]; nextAfterSequence?: number; hasMore?: boolean } | null;
    const messages = (page?.messages ?? [])
      .filter((m) => !m.deleted_at)
      .map((m) => toLocalMessage(m, c, this.ports.accountId));
    return { messages, next: Number(page?.nextAfterSequence ?? afterSequence), hasMore: !!page?.hasMore };
  }

  // The newest 100 messages of each group, oldest first.
  private async readWindows(
    groups: readonly WireConversation[],
    stale: () => boolean,
  ): Promise<Map<string, LocalMessage[]>> {
    const out = new Map<string, LocalMessage[]>();
    for (const c of groups) {
      if (stale()) break;
      const latest = c.latest_message_sequence ?? 0;
      if (latest <= 0) continue;
      const { messages } = await this.page(c, Math.max(0, latest - HISTORY_WINDOW));
      out.set(
        c.id,
        [...messages].sort((a, b) => a.conversationSequence - b.conversationSequence),
      );
    }
    return out;
  }

  // Returns false when the context changed before the run finished.
  private async recoverHistoryOnce(context: number): Promise<boolean> {
    const stale = () => this.core.disposed || this.context !== context;
    let groups = await this.groupConversations();
    let windows = await this.readWindows(groups, stale);
    if (stale()) return false;
    const seen = new Set([...windows.values()].flat().map((m) => m.messageId));
    const [first, ...rest] = groups;
    const openGroup = first && this.openSessionId !== null && sessionKey(first) === this.openSessionId ? first : null;
    const others = openGroup ? rest : groups;
    if (openGroup) await this.applyHistory(openGroup, windows.get(openGroup.id) ?? []);
    for (const c of others) {
      if (stale()) return false;
      await this.applyHistory(c, (windows.get(c.id) ?? []).slice(-1));
    }
    for (let at = 0; at < others.length; at += WINDOW_SLICE) {
      const slice = others.slice(at, at + WINDOW_SLICE);
      for (let pair = 0; pair < slice.length; pair += WINDOWS_AT_ONCE) {
        if (stale()) return false;
        await Promise.all(
          slice.slice(pair, pair + WINDOWS_AT_ONCE).map((c) => this.applyHistory(c, windows.get(c.id) ?? [])),
        );
      }
    }
    // The windows join the received messages, so the group index knows them.
    const held = [...windows.values()].flat();
    if (held.length) this.core.messages.upsert(held);
    // The back end fills its cache beyond what the sync's events brought; its windows are read again once it covers all.
    const covered = await this.waitForCoverage(stale);
    if (!covered || stale()) return false;
    groups = covered;
    windows = await this.readWindows(groups, stale);
    for (const c of groups) {
      if (stale()) return false;
      const fresh = (windows.get(c.id) ?? []).slice(0, -1).filter((m) => !seen.has(m.messageId));
      await this.applyHistory(c, fresh);
      if (fresh.length) this.core.messages.upsert(fresh);
    }
    for (const c of groups) {
      if (!this.historySettled.has(c.id)) {
        const windowStart = Math.max(0, (c.latest_message_sequence ?? 0) - HISTORY_WINDOW);
        let after = 0;
        while (after < windowStart) {
          if (stale()) return false;
          const page = await this.page(c, after);
          await this.applyHistory(
            c,
            page.messages.filter((m) => m.conversationSequence <= windowStart),
          );
          if (!page.hasMore) break;
          if (page.next <= after) throw new Error("Native group history did not advance its sequence cursor.");
          after = page.next;
        }
      }
      // The group ends as its newest message says.
      await this.applyHistory(c, (windows.get(c.id) ?? []).slice(-1), true);
      this.historySettled.add(c.id);
    }
    return true;
  }

  // Every group conversation is covered: no messages, delivered to this account up to the latest, or held from 1 to the latest.
  private async waitForCoverage(stale: () => boolean): Promise<WireConversation[] | null> {
    for (;;) {
      if (stale()) return null;
      const groups = await this.groupConversations();
      const coverage =
        ((await this.ports.invoke("desktop_chat_sync_coverage", { accountId: this.ports.accountId })) as Array<{
          conversationId?: string;
          earliestSequence?: number;
          latestSequence?: number;
          messageCount?: number;
        }> | null) ?? [];
      const byId = new Map(coverage.map((x) => [String(x.conversationId ?? ""), x]));
      const covered = groups.every((c) => {
        const latest = c.latest_message_sequence ?? 0;
        if (latest <= 0) return true;
        const mine = c.members?.find((m) => m.account_id === this.ports.accountId);
        if ((mine?.last_delivered_sequence ?? 0) >= latest) return true;
        const held = byId.get(c.id);
        return (
          !!held &&
          (held.earliestSequence ?? Infinity) <= 1 &&
          (held.latestSequence ?? 0) >= latest &&
          (held.messageCount ?? 0) >= latest
        );
      });
      if (covered) return groups;
      await this.core.sleep(1000);
    }
  }

  // Messages applied as history (older ones are not kept among the received ones): trusted by the group
  // rules, skipped when the store holds them; what is applied counts as stored from then on. `settle`
  // applies them again as received ones, so the group's session ends as they say.
  async applyHistory(c: WireConversation, messages: LocalMessage[], settle = false) {
    if (messages.length === 0) return;
    const index = groupIndex(
      this.ports.accountId,
      { [c.id]: messages },
      null,
      new Map([[c.id, c]]),
      this.core.bySessionKey,
    );
    const stored = settle ? new Set<string>() : await this.core.storedSources(index.groupRows);
    let applied = false;
    for (const row of index.groupRows) {
      const source = groupRowSource(row);
      if (source && stored.has(source.sourceEventId)) continue;
      await this.core.applier.applyGroupEnvelope(row.message, row.envelope, {
        historyReplay: !settle,
        deferPublish: true,
      });
      if (source) {
        this.core.sourcesChecked.add(source.sourceEventId);
        this.core.sourcesStored.add(source.sourceEventId);
      }
      applied = true;
    }
    if (!applied) return;
    this.core.applier.flushCanonicalState();
    this.ports.onCanonicalChange();
  }
}
