// The cloud groups of the signed-in account beside the workspace: the group
// envelopes the chat sync receives are indexed, trusted and applied to the
// canonical store once each, and the composer's text in a group goes out as
// a group message through the outbox.
import type { ConversationSource, SourceSendOptions } from "../app/conversationSources";
import { decodeGroupEnvelope, type GroupEnvelope, type GroupMessagePayload } from "../envelopes/group";
import type { SendOptions } from "../sync/engine";
import { sessionKey, toLocalMessage, type LocalMessage, type WireConversation, type WireMessage } from "../sync/wire";
import type { CanonicalMessage, CanonicalState, Json, JsonObject } from "../transcript/canonical";
import { CloudMessages } from "../directChats/cloudMessages";
import type { TranscriptRow } from "../transcript/types";
import { GroupEnvelopeApplier, mergeDelta, type CanonicalDelta } from "./apply";
import { groupIndex, type GroupIndex, type GroupRow } from "./groupIndex";
import { ReplayCoordinator } from "./replay";
import { groupEnvelopeFor, sendGroupEnvelope, type GroupSendInput, type GroupSendPorts } from "./groupSend";
import type { GroupOutbox } from "./outbox";
import { writeDeliveryToStore, type DeliveryWriter } from "./outboxLoop";
import { activeMemberIds, cancelAuthority } from "./trust";
import type { MemberProfiles } from "./profiles";
import type { PreparedAttachment } from "../media/uploadPreparation";
import type { EnvelopeAttachment, VoiceMessage } from "../envelopes/records";
import { decodeAgentCancel, encodeAgentCancel } from "../envelopes/direct";
import { cancelledAgentRow, groupRowSource, interruptedTurnRepairs, openAgentRow, replayPlan, type ReplayPlanEntry } from "./repairs";
import { agentIdentity, defaultAgentId, groupIdentity } from "../envelopes/identity";
import { allMentions, readMentions, type Mention } from "../envelopes/mentions";

export interface CloudGroupsPorts {
  accountId: string;
  displayName: () => string | null;
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  token: () => Promise<string>;
  send: (token: string, peer: string, body: string, options: SendOptions) => Promise<LocalMessage>;
  // The wire conversation of an id, as the chat sync knows it.
  conversation: (conversationId: string) => WireConversation | null;
  outbox: GroupOutbox | null;
  // The members' cloud profiles (names, public numbers, pictures win over the envelope's).
  profiles?: MemberProfiles;
  // Writes an entry's delivery into the stored canonical message.
  write?: DeliveryWriter;
  // Told after envelopes changed the canonical store.
  onCanonicalChange: () => void;
  diffSync?: () => Promise<unknown>;
  // Where a downloaded attachment lies on this device (it goes into the stored row's attachments).
  localPath?: (attachmentId: string, name: string | null) => Promise<string | null>;
  sleep?: (ms: number) => Promise<void>;
  // The chat catalogue (the sync's bootstrap): its group conversations and their latest messages.
  bootstrap?: (token: string) => Promise<{ conversations?: WireConversation[]; latest_messages?: WireMessage[] }>;
  // One page of a conversation's history from the cloud, older than the sequence.
  historyPage?: (token: string, conversationId: string, beforeSequence: number, limit: number) => Promise<{ messages: WireMessage[] }>;
  // A received (not replayed) group message, for the agent request handling.
  // Requests whose answer here was interrupted by a restart.
  onInterrupted?: (requestIds: string[]) => void;
  // An accepted cancellation of a group request.
  onCancel?: (requestId: string) => void;
  onGroupMessage?: (request: { envelope: GroupEnvelope & { message: GroupMessagePayload }; wire: LocalMessage }) => void;
  now?: () => number;
  uuid?: () => string;
}

const HISTORY_WINDOW = 100;
// Native history: the other groups' windows go in slices of 10 groups, two at a time.
const WINDOW_SLICE = 10;
const WINDOWS_AT_ONCE = 2;
const SOURCE_LOOKUP_LIMIT = 50000;
const LEGACY_SLICE = 500;
const OPEN_STATES = new Set(["sending", "queued", "processing"]);

const isGroupSession = (state: CanonicalState | null, id: string) => !!state?.sessions.some((s) => s.id === id && s.kind === "group");

export class CloudGroups implements ConversationSource {
  readonly messages: CloudMessages;
  private state: CanonicalState | null = null;
  private loading: Promise<void> | null = null;
  private index: GroupIndex | null = null;
  private readonly coordinator = new ReplayCoordinator<GroupRow>();
  private readonly cancelsSeen = new Set<string>();
  private readonly sourcesChecked = new Set<string>();
  private readonly sourcesStored = new Set<string>();
  private readonly repairsChecked = new Set<string>();
  private replaySignature: string | null = null;
  private disposed = false;
  private legacyClassified = false;
  private catalog: WireConversation[] | null = null;
  private readonly activeRecovered = new Set<string>();
  // The recovery context: raised when another group is opened; native history runs once per context.
  private openSessionId: string | null = null;
  private context = 0;
  private nativeDoneContext = -1;
  private nativeRunning: Promise<void> | null = null;
  private readonly historySettled = new Set<string>();
  private running: Promise<void> | null = null;
  private again = false;
  private readonly applier: GroupEnvelopeApplier;
  private readonly stop: () => void;

  constructor(private readonly ports: CloudGroupsPorts) {
    this.messages = new CloudMessages(ports.accountId);
    this.applier = new GroupEnvelopeApplier({
      accountId: () => ports.accountId,
      state: () => this.state,
      localHumanIdentityId: () => this.state?.profile?.humanIdentityId ?? `human:${ports.accountId}`,
      profile: (a) => ports.profiles?.get(a) ?? Promise.resolve(null),
      invoke: (name, request) => ports.invoke(name, request),
      publish: (delta: CanonicalDelta) => {
        if (this.state) this.state = mergeDelta(this.state, delta);
      },
      conversation: (id) => this.bySessionKey(id),
      localPath: ports.localPath,
      onGroupMessage: ({ envelope, wire }) => {
        if (envelope.message) ports.onGroupMessage?.({ envelope: envelope as GroupEnvelope & { message: GroupMessagePayload }, wire });
      },
      now: () => this.now(),
    });
    this.stop = this.messages.subscribe(() => void this.replay());
  }

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  dispose() {
    this.disposed = true;
    this.coordinator.dispose();
    this.stop();
  }

  get canonicalState(): CanonicalState | null {
    return this.state;
  }

  get groupIndex(): GroupIndex | null {
    return this.index;
  }

  /** Rows written outside the envelope applier (the agent's answers here) join the state. */
  mergeRow(row: CanonicalMessage, removeIds: string[] = []) {
    if (this.state) this.state = mergeDelta(this.state, { identities: [], sessions: [], participants: [], messages: [row], removedMessageIds: removeIds });
    this.ports.onCanonicalChange();
  }

  private loadState(): Promise<void> {
    this.loading ??= (async () => {
      const catalog = (await this.ports.invoke("desktop_canonical_session_catalog")) as CanonicalState | null;
      const list = <T,>(v: unknown) => (Array.isArray(v) ? (v as T[]) : []);
      this.state = catalog
        ? { ...catalog, identities: list(catalog.identities), sessions: list(catalog.sessions), participants: list(catalog.participants), messages: [] }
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
    if (!this.ports.bootstrap || !this.state) return;
    try {
      const reply = await this.ports.bootstrap(await this.ports.token());
      const conversations = (Array.isArray(reply.conversations) ? reply.conversations : []).filter((c) => c.kind === "group");
      this.catalog = conversations;
      const byId = new Map(conversations.map((c) => [c.id, c]));
      const rows: Array<{ row: GroupRow; title: string | null }> = [];
      for (const m of Array.isArray(reply.latest_messages) ? reply.latest_messages : []) {
        const c = byId.get(m.conversation_id);
        if (!c || m.deleted_at) continue;
        const index = groupIndex(this.ports.accountId, { [c.id]: [toLocalMessage(m, c, this.ports.accountId)] }, null, new Map([[c.id, c]]), this.bySessionKey);
        for (const row of index.groupRows) rows.push({ row, title: c.group_title ?? null });
      }
      const root = (r: GroupRow) => (r.envelope.groupSpaceId ?? r.envelope.groupId) === r.envelope.groupId;
      for (const { row, title } of [...rows.filter((r) => root(r.row)), ...rows.filter((r) => !root(r.row))]) {
        await this.applier.applyGroupEnvelope(row.message, row.envelope, { historyReplay: true, deferPublish: true, catalogGroupTitle: title });
        this.applier.flushCanonicalState();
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
    if (isGroupSession(this.state, sessionId) && sessionId !== this.openSessionId) {
      this.openSessionId = sessionId;
      this.context += 1;
      this.requestCachedHistory();
    }
    if (!this.ports.historyPage || this.activeRecovered.has(sessionId)) return;
    const c = this.catalog?.find((x) => (x.legacy_session_id || x.id) === sessionId);
    if (!c || !isGroupSession(this.state, sessionId) || this.activeRecovered.has(sessionId)) return;
    this.activeRecovered.add(sessionId);
    try {
      const token = await this.ports.token();
      const page = await this.ports.historyPage(token, c.id, (c.latest_message_sequence ?? 0) + 1, HISTORY_WINDOW);
      const wire = page.messages.filter((m) => !m.deleted_at);
      await this.ports.invoke("desktop_chat_sync_apply", { request: { accountId: this.ports.accountId, bootstrap: false, cursor: null, lastStreamSeq: null, conversations: [c], messages: wire, events: [] } });
      const local = wire.map((m) => toLocalMessage(m, c, this.ports.accountId)).sort((a, b) => a.conversationSequence - b.conversationSequence);
      await this.applyHistory(c, local);
      this.ports.onCanonicalChange();
    } catch (error) {
      console.warn("[cloud-group] active history recovery failed", error instanceof Error ? error.message : error);
    }
  }

  // Group-rename notices stored before their source kind was recorded are classified once: those of an
  // invitation or a group update are synchronisation only.
  private async classifyLegacyTitleNotices(index: GroupIndex) {
    if (this.legacyClassified) return;
    this.legacyClassified = true;
    try {
      const ids = ((await this.ports.invoke("desktop_canonical_list_legacy_cloud_group_title_notice_ids")) as string[] | null) ?? [];
      const requests = ids.flatMap((id) => {
        const kind = index.groupRowByWireMessageId.get(id)?.envelope.kind;
        return kind === "group-invite" || kind === "group-update" || kind === "group-title-update" ? [{ cloudMessageId: id, sourceControlKind: kind }] : [];
      });
      for (let at = 0; at < requests.length; at += LEGACY_SLICE) {
        const result = (await this.ports.invoke("desktop_canonical_classify_legacy_cloud_group_title_notices", { requests: requests.slice(at, at + LEGACY_SLICE) })) as {
          messages?: CanonicalMessage[];
          sessionRepairs?: Array<{ sessionId: string; lastMessageAtMs: number | null; replacedThroughAtMs: number }>;
        } | null;
        if (!this.state || !result) continue;
        this.state = mergeDelta(this.state, { identities: [], sessions: [], participants: [], messages: result.messages ?? [], removedMessageIds: [] });
        const repairs = new Map((result.sessionRepairs ?? []).map((r) => [r.sessionId, r]));
        this.state = {
          ...this.state,
          sessions: this.state.sessions.map((session) => {
            const repair = repairs.get(session.id);
            return repair && (session.lastMessageAtMs ?? 0) <= repair.replacedThroughAtMs ? { ...session, lastMessageAtMs: repair.lastMessageAtMs } : session;
          }),
        };
        this.ports.onCanonicalChange();
      }
    } catch (error) {
      console.warn("[cloud-group] failed to classify legacy title sync notices", error instanceof Error ? error.message : error);
    }
  }

  // Answers of this account's agent that were still running when the application quit are failed
  // rows now ("interrupted"), and their requests are not answered again.
  private async repairInterruptedTurns() {
    if (!this.state) return;
    const rewrites: CanonicalMessage[] = [];
    try {
      for (const session of this.state.sessions.filter((x) => x.kind === "group")) {
        const page = (await this.ports.invoke("desktop_canonical_session_messages", { sessionId: session.id, beforeSequenceNum: null, limit: 50 })) as { messages?: CanonicalMessage[] } | null;
        const repair = interruptedTurnRepairs(page?.messages ?? [], this.ports.accountId);
        for (const row of repair.rewrites) {
          await this.ports.invoke("desktop_canonical_upsert_message_fast", { request: row as unknown as JsonObject });
          rewrites.push(row);
        }
        if (repair.requestIds.length) this.ports.onInterrupted?.(repair.requestIds);
      }
    } catch (error) {
      console.warn("[cloud-group-agent] interrupted turn recovery failed", error instanceof Error ? error.message : error);
    }
    if (rewrites.length && this.state) {
      this.state = mergeDelta(this.state, { identities: [], sessions: [], participants: [], messages: rewrites, removedMessageIds: [] });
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
    while (!this.disposed && this.nativeDoneContext !== this.context) {
      const context = this.context;
      try {
        if (await this.recoverHistoryOnce(context)) this.nativeDoneContext = context;
      } catch (error) {
        console.warn("[cloud-group] native history recovery failed", error instanceof Error ? error.message : error);
        await this.sleep(1000);
      }
    }
  }

  // Group conversations, the open group first, then the most recently updated.
  private async groupConversations(): Promise<WireConversation[]> {
    const conversations = ((await this.ports.invoke("desktop_chat_sync_conversations", { accountId: this.ports.accountId })) as WireConversation[] | null) ?? [];
    const open = this.openSessionId;
    const rank = (c: WireConversation) => (open !== null && sessionKey(c) === open ? 0 : 1);
    return conversations
      .filter((c) => c.kind === "group")
      .sort((a, b) => rank(a) - rank(b) || ((b.updated_at ?? "") < (a.updated_at ?? "") ? -1 : (b.updated_at ?? "") > (a.updated_at ?? "") ? 1 : 0));
  }

  private async page(c: WireConversation, afterSequence: number): Promise<{ messages: LocalMessage[]; next: number; hasMore: boolean }> {
    const page = (await this.ports.invoke("desktop_chat_sync_messages_page", { accountId: this.ports.accountId, conversationId: c.id, afterSequence, limit: HISTORY_WINDOW })) as { messages?: WireMessage[]; nextAfterSequence?: number; hasMore?: boolean } | null;
    const messages = (page?.messages ?? []).filter((m) => !m.deleted_at).map((m) => toLocalMessage(m, c, this.ports.accountId));
    return { messages, next: Number(page?.nextAfterSequence ?? afterSequence), hasMore: !!page?.hasMore };
  }

  // The newest 100 messages of each group, oldest first.
  private async readWindows(groups: readonly WireConversation[], stale: () => boolean): Promise<Map<string, LocalMessage[]>> {
    const out = new Map<string, LocalMessage[]>();
    for (const c of groups) {
      if (stale()) break;
      const latest = c.latest_message_sequence ?? 0;
      if (latest <= 0) continue;
      const { messages } = await this.page(c, Math.max(0, latest - HISTORY_WINDOW));
      out.set(c.id, [...messages].sort((a, b) => a.conversationSequence - b.conversationSequence));
    }
    return out;
  }

  // Returns false when the context changed before the run finished.
  private async recoverHistoryOnce(context: number): Promise<boolean> {
    const stale = () => this.disposed || this.context !== context;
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
        await Promise.all(slice.slice(pair, pair + WINDOWS_AT_ONCE).map((c) => this.applyHistory(c, windows.get(c.id) ?? [])));
      }
    }
    // The windows join the received messages, so the group index knows them.
    const held = [...windows.values()].flat();
    if (held.length) this.messages.upsert(held);
    // The back end fills its cache beyond what the sync's events brought; its windows are read again once it covers all.
    const covered = await this.waitForCoverage(stale);
    if (!covered || stale()) return false;
    groups = covered;
    windows = await this.readWindows(groups, stale);
    for (const c of groups) {
      if (stale()) return false;
      const fresh = (windows.get(c.id) ?? []).slice(0, -1).filter((m) => !seen.has(m.messageId));
      await this.applyHistory(c, fresh);
      if (fresh.length) this.messages.upsert(fresh);
    }
    for (const c of groups) {
      if (!this.historySettled.has(c.id)) {
        const windowStart = Math.max(0, (c.latest_message_sequence ?? 0) - HISTORY_WINDOW);
        let after = 0;
        while (after < windowStart) {
          if (stale()) return false;
          const page = await this.page(c, after);
          await this.applyHistory(c, page.messages.filter((m) => m.conversationSequence <= windowStart));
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
      const coverage = ((await this.ports.invoke("desktop_chat_sync_coverage", { accountId: this.ports.accountId })) as Array<{ conversationId?: string; earliestSequence?: number; latestSequence?: number; messageCount?: number }> | null) ?? [];
      const byId = new Map(coverage.map((x) => [String(x.conversationId ?? ""), x]));
      const covered = groups.every((c) => {
        const latest = c.latest_message_sequence ?? 0;
        if (latest <= 0) return true;
        const mine = c.members?.find((m) => m.account_id === this.ports.accountId);
        if ((mine?.last_delivered_sequence ?? 0) >= latest) return true;
        const held = byId.get(c.id);
        return !!held && (held.earliestSequence ?? Infinity) <= 1 && (held.latestSequence ?? 0) >= latest && (held.messageCount ?? 0) >= latest;
      });
      if (covered) return groups;
      await this.sleep(1000);
    }
  }

  // Messages applied as history (older ones are not kept among the received ones): trusted by the group
  // rules, skipped when the store holds them; what is applied counts as stored from then on. `settle`
  // applies them again as received ones, so the group's session ends as they say.
  private async applyHistory(c: WireConversation, messages: LocalMessage[], settle = false) {
    if (messages.length === 0) return;
    const index = groupIndex(this.ports.accountId, { [c.id]: messages }, null, new Map([[c.id, c]]), this.bySessionKey);
    const stored = settle ? new Set<string>() : await this.storedSources(index.groupRows);
    let applied = false;
    for (const row of index.groupRows) {
      const source = groupRowSource(row);
      if (source && stored.has(source.sourceEventId)) continue;
      await this.applier.applyGroupEnvelope(row.message, row.envelope, { historyReplay: !settle, deferPublish: true });
      if (source) {
        this.sourcesChecked.add(source.sourceEventId);
        this.sourcesStored.add(source.sourceEventId);
      }
      applied = true;
    }
    if (!applied) return;
    this.applier.flushCanonicalState();
    this.ports.onCanonicalChange();
  }

  private sleep(ms: number): Promise<void> {
    return this.ports.sleep?.(ms) ?? new Promise((resolve) => setTimeout(resolve, ms));
  }

  // The cloud conversation of an id or a group's session key (a channel's space among them), from the
  // sync or from the catalogue read at the start.
  private readonly bySessionKey = (idOrSession: string): WireConversation | null =>
    this.ports.conversation(idOrSession) ?? this.catalog?.find((c) => c.id === idOrSession || sessionKey(c) === idOrSession) ?? null;

  private conversationsOfMessages(): Map<string, WireConversation> {
    const out = new Map<string, WireConversation>();
    for (const list of Object.values(this.messages.messagesByPeer)) {
      for (const m of list) {
        if (out.has(m.conversationId)) continue;
        const c = this.ports.conversation(m.conversationId);
        if (c) out.set(m.conversationId, c);
      }
    }
    return out;
  }

  /**
   * Cancellations of group requests from someone who may stop them (the sender, the addressed agent's
   * owner, a member of the conversation): the request is told stopped and its open agent row becomes
   * the cancelled row, unless one exists.
   */
  private async applyCancels(): Promise<boolean> {
    let changed = false;
    for (const list of Object.values(this.messages.messagesByPeer)) {
      for (const m of list) {
        if (this.cancelsSeen.has(m.messageId)) continue;
        const cancel = decodeAgentCancel(m.body);
        if (!cancel) continue;
        const request = this.index?.groupRowsBySessionId.get(m.sessionId)?.find((r) => r.envelope.message?.id === cancel.requestId)?.envelope.message;
        if (!request) continue;
        this.cancelsSeen.add(m.messageId);
        const role = cancelAuthority(m.fromAccountId, { senderAccountId: request.senderAccountId, addressedOwnerAccountId: request.targetCloudAgentOwnerAccountId }, activeMemberIds(this.ports.conversation(m.conversationId)));
        if (!role) continue;
        this.ports.onCancel?.(cancel.requestId);
        const stored = await this.storedMessages(m.sessionId);
        const open = openAgentRow(stored, m.sessionId, cancel.requestId);
        if (!open || stored.some((x) => x.sessionId === m.sessionId && x.parentMessageId === cancel.requestId && x.status === "cancelled")) continue;
        try {
          const row = cancelledAgentRow(open, { requestId: cancel.requestId, cancellingAccountId: m.fromAccountId, role, atMs: Date.parse(m.createdAt) || this.now() });
          await this.ports.invoke("desktop_canonical_upsert_message_fast", { request: row as unknown as JsonObject });
          if (this.state) this.state = mergeDelta(this.state, { identities: [], sessions: [], participants: [], messages: [row], removedMessageIds: [] });
          changed = true;
        } catch (error) {
          console.warn("[cloud-agent-mention] group cancel notice failed", error instanceof Error ? error.message : error);
        }
      }
    }
    return changed;
  }

  // Which of the rows' message sources the store already holds; each source is asked once.
  private async storedSources(rows: readonly GroupRow[]): Promise<ReadonlySet<string>> {
    const unchecked = new Map<string, { sourceTransport: string; sourceEventId: string }>();
    for (const row of rows) {
      const source = groupRowSource(row);
      if (source && !this.sourcesChecked.has(source.sourceEventId)) unchecked.set(source.sourceEventId, source);
    }
    const asked = [...unchecked.values()];
    try {
      for (let at = 0; at < asked.length; at += SOURCE_LOOKUP_LIMIT) {
        const found = (await this.ports.invoke("desktop_canonical_existing_message_sources", { sources: asked.slice(at, at + SOURCE_LOOKUP_LIMIT) })) as Array<{ sourceEventId?: unknown }> | null;
        for (const f of Array.isArray(found) ? found : []) if (typeof f?.sourceEventId === "string") this.sourcesStored.add(f.sourceEventId);
      }
    } catch (error) {
      console.warn("[cloud-group] durable replay lookup failed; using full replay", error instanceof Error ? error.message : error);
    }
    for (const id of unchecked.keys()) this.sourcesChecked.add(id);
    return this.sourcesStored;
  }

  /**
   * Final agent answers applied again: the store still holds that agent's open row for the request, or
   * holds the request in the group but no row of that agent for it. Each answer is looked at once.
   */
  private async terminalRepairs(index: GroupIndex): Promise<ReplayPlanEntry[]> {
    const byGroup = new Map<string, GroupRow[]>();
    for (const row of index.replayRows) {
      const m = row.envelope.message;
      if (!m || m.senderKind !== "agent" || !m.requestId || !m.senderAccountId || OPEN_STATES.has(m.deliveryState ?? "complete")) continue;
      const key = `terminal-repair:${row.replayKey}:${row.message.messageId}`;
      if (this.repairsChecked.has(key)) continue;
      this.repairsChecked.add(key);
      byGroup.set(row.envelope.groupId, [...(byGroup.get(row.envelope.groupId) ?? []), row]);
    }
    const out: ReplayPlanEntry[] = [];
    for (const [groupId, rows] of byGroup) {
      const stored = await this.storedMessages(groupId);
      for (const row of rows) {
        const m = row.envelope.message!;
        const agent = agentIdentity(m.senderAgentId ?? defaultAgentId(m.senderAccountId));
        const ofAgent = stored.filter((x) => x.senderIdentityId === agent && (x.parentMessageId === m.requestId || (x.content as JsonObject | null)?.requestId === m.requestId));
        const open = ofAgent.some((x) => OPEN_STATES.has(String((x.content as JsonObject | null)?.deliveryState ?? x.status)));
        const missing = ofAgent.length === 0 && stored.some((x) => x.id === m.requestId);
        if (open || missing) out.push({ key: `terminal-repair:${row.replayKey}:${row.message.messageId}`, row });
      }
    }
    return out;
  }

  /** Applies every group envelope not applied yet, in message order; one pass at a time. */
  replay(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      do {
        this.again = false;
        await this.loadState();
        this.index = groupIndex(this.ports.accountId, this.messages.messagesByPeer, this.index, this.conversationsOfMessages(), this.bySessionKey);
        let changed = false;
        // Rows already in the store are not applied again (the newest of each group is); final agent
        // answers whose open row the store still holds are applied again.
        const plan = replayPlan(this.index.replayRows, await this.storedSources(this.index.replayRows));
        const entries = [...plan.entries, ...(await this.terminalRepairs(this.index))];
        const signature = entries.map((e) => e.key).join("\n");
        // Each row once; a failed one is retried on its own back-off while the others stand.
        if (signature !== this.replaySignature) {
          this.replaySignature = signature;
          await this.coordinator.request({
            entries,
            apply: ({ row }) => this.applier.applyGroupEnvelope(row.message, row.envelope),
            onApplied: () => this.ports.onCanonicalChange(),
            onFailure: (key, attempt, delayMs, error) => console.warn("[cloud-group] sync failed; retry scheduled", { key, attempt, delayMs }, error instanceof Error ? error.message : error),
          });
        }
        await this.classifyLegacyTitleNotices(this.index);
        if (await this.applyCancels()) changed = true;
        if (changed) this.ports.onCanonicalChange();
      } while (this.again);
    })().finally(() => {
      this.running = null;
    });
    return this.running;
  }

  // Group sessions are listed by the workspace from the canonical catalogue; this source only sends.
  conversations(): [] {
    return [];
  }

  subscribe(): () => void {
    return () => {};
  }

  owns(conversationId: string): boolean {
    return isGroupSession(this.state, conversationId);
  }

  // The stored messages of a group: those this page holds, else the newest page of the store.
  private async storedMessages(groupId: string): Promise<CanonicalMessage[]> {
    const held = (this.state?.messages ?? []).filter((m) => m.sessionId === groupId);
    const page = (await this.ports.invoke("desktop_canonical_session_messages", { sessionId: groupId, beforeSequenceNum: null, limit: 50 }).catch(() => null)) as { messages?: CanonicalMessage[] } | null;
    const out = new Map((page?.messages ?? []).map((m) => [m.id, m]));
    for (const m of held) out.set(m.id, m);
    return [...out.values()];
  }

  /**
   * The user stops an agent's answer to a group request: nothing more runs for it here, the open agent
   * row becomes the cancelled row, and every other participant of the request is told.
   */
  async cancelAgentRequest(groupId: string, requestId: string): Promise<void> {
    if (!requestId.trim()) throw new Error("Unable to resolve request.");
    const token = await this.ports.token();
    await this.loadState();
    const me = this.ports.accountId;
    const row = this.index?.groupRowsBySessionId.get(groupId)?.find((r) => r.envelope.message?.id === requestId) ?? null;
    const request = row?.envelope.message ?? null;
    if (!row || !request) throw new Error("Unable to resolve request.");
    this.ports.onCancel?.(requestId);
    const role = request.senderAccountId === me ? "sender" : request.targetCloudAgentOwnerAccountId === me ? "agent owner" : "participant";
    const stored = await this.storedMessages(groupId);
    const open = openAgentRow(stored, groupId, requestId);
    if (open && !stored.some((x) => x.parentMessageId === requestId && x.status === "cancelled")) {
      const cancelled = cancelledAgentRow(open, { requestId, cancellingAccountId: me, role, atMs: this.now() });
      await this.ports.invoke("desktop_canonical_upsert_message_fast", { request: cancelled as unknown as JsonObject });
      const owner = typeof (open.content as JsonObject | null)?.senderOwnerAccountId === "string" ? String((open.content as JsonObject).senderOwnerAccountId) : (request.targetCloudAgentOwnerAccountId ?? "");
      this.mergeRow(cancelled, owner ? [`msg:cloud-agent-offline:${requestId}:${owner}`] : []);
    }
    const recipients = [...new Set([row.envelope.actor.accountId, ...row.envelope.participants.map((p) => p.accountId)])].filter((a) => a && a !== me).sort();
    if (recipients.length) {
      const sent = await this.ports.send(token, recipients[0], encodeAgentCancel(requestId), { sessionId: groupId, conversationKind: "group", memberAccountIds: recipients });
      this.messages.upsert([sent]);
    }
    await this.ports.diffSync?.();
  }

  private latestEnvelope(groupId: string): GroupEnvelope | null {
    const rows = this.index?.groupRowsBySessionId.get(groupId) ?? [];
    return rows.length ? rows[rows.length - 1].envelope : null;
  }

  /**
   * The composer's message in a group: its row is stored at once as "sending" (this window shows it), then
   * it goes out through the outbox; a send that fails outright leaves the row "failed" with its recipients.
   */
  async send(groupId: string, text: string, _paths: string[] = [], attachments: readonly PreparedAttachment[] = [], options: SourceSendOptions = {}): Promise<void> {
    const typed = text.trim();
    // Every "@all" the user typed reaches the whole group: members count it among their mentions.
    const mentions = allMentions(typed, groupIdentity(groupId));
    await this.sendMessage(groupId, { text: typed, ...(mentions.length ? { mentions } : {}) }, attachments.map((a) => ({ ...a, downloadUrl: null, previewUrl: null }) as unknown as EnvelopeAttachment), options);
  }

  /** A voice message whose recording is uploaded already: the envelope names it, and the message carries it as its file. */
  async sendVoice(groupId: string, voice: VoiceMessage, options: SourceSendOptions = {}): Promise<void> {
    if (!voice.mediaId) throw new Error("The voice message has no uploaded recording.");
    const recording = { attachmentId: voice.mediaId, name: "Voice message.m4a", kind: "file", mimeType: voice.mimeType } as unknown as EnvelopeAttachment;
    await this.sendMessage(groupId, { text: "Voice message", messageKind: "voice", voiceMessage: voice }, [recording], options);
  }

  private async sendMessage(groupId: string, body: { text: string; mentions?: Mention[]; messageKind?: string; voiceMessage?: VoiceMessage }, records: EnvelopeAttachment[], options: SourceSendOptions): Promise<void> {
    const message = { id: `msg:group:${this.ports.uuid?.() ?? crypto.randomUUID()}`, ...body, createdAtMs: this.now(), ...(options.messageAction ? { messageAction: options.messageAction } : {}) };
    const input = this.messageInput(groupId, message, records);
    const token = await this.ports.token();
    const { recipients } = groupEnvelopeFor(input, this.sendPorts(token), records);
    if (recipients.length === 0) throw new Error("Nobody else is in this group yet.");
    await this.writeRequestRow(groupId, message, records);
    try {
      await sendGroupEnvelope(input, this.sendPorts(token));
    } catch (error) {
      await this.markFailed(groupId, message.id, { pendingRecipientIds: recipients, exhaustedRecipientIds: [] });
      throw error;
    }
  }

  /**
   * The user's retry of a failed group message: the row goes back to "sending" and the message is sent
   * again under its own id with fresh attempts; when that fails every recipient counts as exhausted.
   */
  readonly retryRoute = "group" as const;

  async retry(groupId: string, row: Pick<TranscriptRow, "id">): Promise<void> {
    const messageId = row.id ?? "";
    if (!messageId) throw new Error("This message cannot be retried.");
    const stored = (this.state?.messages ?? []).find((m) => m.id === messageId && m.sessionId === groupId) ?? (await this.storedMessages(groupId)).find((m) => m.id === messageId) ?? null;
    const queued = this.ports.outbox ? (await this.ports.outbox.restore(), this.ports.outbox.entry(messageId)) : null;
    const fromQueue = decodeGroupEnvelope(queued?.envelope)?.message ?? null;
    const content = (stored?.content ?? {}) as JsonObject;
    const text = fromQueue?.text ?? stored?.contentText ?? null;
    if (text === null) throw new Error("This message cannot be retried.");
    const mentions = fromQueue?.mentions ?? readMentions(content.mentions);
    const voice = (fromQueue?.voiceMessage ?? (content.voiceMessage && typeof content.voiceMessage === "object" ? content.voiceMessage : null)) as VoiceMessage | null;
    const message = {
      id: messageId,
      text,
      createdAtMs: fromQueue?.createdAtMs ?? stored?.createdAtMs ?? this.now(),
      ...(voice ? { messageKind: "voice", voiceMessage: voice } : {}),
      ...(mentions.length ? { mentions } : {}),
      ...(fromQueue?.messageAction ? { messageAction: fromQueue.messageAction } : content.messageAction && typeof content.messageAction === "object" ? { messageAction: content.messageAction as never } : {}),
    };
    const records = (fromQueue?.attachments ?? (Array.isArray(content.attachments) ? (content.attachments as unknown as EnvelopeAttachment[]) : [])).filter((a) => (a as { kind?: string }).kind !== "voice");
    const input = { ...this.messageInput(groupId, message, records), retryFailed: true };
    let recipients: string[] = [];
    try {
      const token = await this.ports.token();
      recipients = groupEnvelopeFor(input, this.sendPorts(token), records).recipients;
      await this.writeDelivery(groupId, messageId, { status: "sending", deliveryState: "sending", deliveredRecipientIds: queued?.deliveredRecipientIds ?? [], pendingRecipientIds: recipients, exhaustedRecipientIds: [] });
      const result = await sendGroupEnvelope(input, this.sendPorts(token));
      if (result.status === "nobody") throw new Error("Nobody else is in this group yet.");
    } catch (error) {
      await this.markFailed(groupId, messageId, { pendingRecipientIds: [], exhaustedRecipientIds: recipients });
      throw error instanceof Error && error.message ? error : new Error("Unable to retry group message");
    }
  }

  private messageInput(groupId: string, message: GroupSendInput["message"] & object, attachments: EnvelopeAttachment[]): GroupSendInput {
    const session = this.state?.sessions.find((s) => s.id === groupId) ?? null;
    if (!session) throw new Error("This group is unavailable. Try again from the chat list.");
    const metadata = (session.metadata ?? {}) as JsonObject;
    const latest = this.latestEnvelope(groupId);
    const creator = this.index?.creators.creatorOf(latest?.groupSpaceId ?? groupId) ?? (typeof metadata.createdByAccountId === "string" ? metadata.createdByAccountId : this.ports.accountId);
    return {
      kind: "group-message",
      groupId,
      groupSpaceId: latest?.groupSpaceId ?? (typeof metadata.groupSpaceId === "string" ? metadata.groupSpaceId : null),
      createdByAccountId: creator,
      message,
      attachments,
    };
  }

  private sendPorts(token: string): GroupSendPorts {
    return {
      accountId: this.ports.accountId,
      token,
      displayName: this.ports.displayName(),
      index: this.index,
      outbox: this.ports.outbox,
      send: this.ports.send,
      merge: (message) => this.messages.upsert([message]),
      write: this.ports.write ?? writeDeliveryToStore,
      onCanonicalMessage: (row) => this.mergeRow(row as unknown as CanonicalMessage),
      now: () => this.now(),
      report: (line, error) => console.warn(line, error instanceof Error ? error.message : error),
    };
  }

  // The request as this window shows it until the cloud's copy replaces it.
  private async writeRequestRow(groupId: string, message: { id: string; text: string; createdAtMs: number; mentions?: Mention[]; messageKind?: string; voiceMessage?: VoiceMessage; messageAction?: unknown }, attachments: EnvelopeAttachment[]) {
    const action = (message.messageAction ?? null) as JsonObject | null;
    const quoted = action && action.kind !== "forward" ? String((action.source as JsonObject | undefined)?.sourceMessageId ?? "") || null : null;
    const row: CanonicalMessage = {
      id: message.id,
      sessionId: groupId,
      senderIdentityId: this.state?.profile?.humanIdentityId ?? `human:${this.ports.accountId}`,
      senderRole: "user",
      messageKind: message.messageKind ?? "text",
      contentText: message.text,
      content: {
        mentions: (message.mentions ?? []) as unknown as Json[],
        attachments: (message.voiceMessage ? [] : attachments) as unknown as Json[],
        voiceMessage: (message.voiceMessage ?? null) as unknown as Json,
        messageAction: action,
        deliveryState: "sending",
        ...(quoted ? { replyToMessageId: quoted } : {}),
      },
      parentMessageId: quoted,
      status: "sending",
      sequenceNum: 0,
      createdAtMs: message.createdAtMs,
      sourceTransport: "cloud-group-ui",
      sourceEventId: `cloud-group-ui:${message.id}`,
    };
    try {
      const written = (await this.ports.invoke("desktop_canonical_upsert_message_fast", { request: row as unknown as JsonObject })) as CanonicalMessage | null;
      this.mergeRow(written && typeof written === "object" && written.id ? written : row);
    } catch (error) {
      console.warn("[cloud-group] request row write failed", error instanceof Error ? error.message : error);
    }
  }

  private async writeDelivery(groupId: string, messageId: string, delivery: { status: string; deliveryState: string; deliveredRecipientIds: string[]; pendingRecipientIds: string[]; exhaustedRecipientIds: string[] }) {
    const updated = (await this.ports.invoke("desktop_canonical_update_message_delivery", { request: { messageId, sessionId: groupId, ...delivery } })) as CanonicalMessage | null;
    if (updated && typeof updated === "object" && updated.id) this.mergeRow(updated);
  }

  private async markFailed(groupId: string, messageId: string, recipients: { pendingRecipientIds: string[]; exhaustedRecipientIds: string[] }) {
    await this.writeDelivery(groupId, messageId, { status: "failed", deliveryState: "failed", deliveredRecipientIds: [], ...recipients }).catch((error) =>
      console.warn("[cloud-group] Unable to save message", error instanceof Error ? error.message : error),
    );
  }
}
