// Keeps the account's own-agent sessions of this device in step with their
// "ai" conversations in the cloud: each reconcile pass plans the sessions,
// creates missing conversations, posts the agent identity markers, and
// uploads the requests and answers the cloud does not hold yet under client
// ids that stay the same on every retry, so no message is posted twice.
import { encodeAgentResponse, type Execution } from "../envelopes/agentResponse";
import { encodeDirectEnvelope } from "../envelopes/direct";
import type { SendOptions } from "../sync/engine";
import { sessionKey, type LocalMessage, type WireConversation, type WireMessage } from "../sync/wire";
import { stableOperationId } from "../shared/stableId";
import { storedHistory } from "./materialiser";
import type { CanonicalIdentity, CanonicalMessage, CanonicalSession } from "../transcript/canonical";
import {
  forwardCutoff,
  hasBaseline,
  loadLedger,
  loadRecoverySet,
  markBaseline,
  saveLedger,
  saveRecoverySet,
  ledgerKeys,
  type Ledger,
  type LedgerAttachment,
} from "./ledger";
import {
  baselineEntries,
  clientIds,
  fromCloud,
  isMirroredSession,
  needsRecovery,
  operationsFor,
  isMirrorable,
  targetAgentOf,
  titleSource,
  titleWins,
  type Operation,
  type TitleRecord,
} from "./mirror";
import { ImageBackfill } from "./imageBackfill";
import { StatusStream, type RunningTurn } from "./statusStream";

export const FAILED_PASS_PAUSE_MS = 30000;
const PAGE = 200;
const MAX_PAGES = 10000;
export const SOME_FAILED = "Some messages could not synchronize; other messages were preserved.";

interface Catalog {
  profile?: { humanIdentityId?: string | null; activeAgentIdentityId?: string | null } | null;
  identities?: CanonicalIdentity[];
  sessions?: CanonicalSession[];
}

export interface SelfAgentSyncPorts {
  accountId: string;
  // The session token of this account; fails when another account is signed in.
  token(): Promise<string>;
  invoke<T>(name: string, args?: Record<string, unknown>): Promise<T>;
  engine: {
    ensureConversation(
      token: string,
      args: {
        peer?: string;
        sessionId?: string;
        kind?: "ai";
        memberIds?: string[];
        sharedTitle?: string | null;
        accountId?: string;
      },
    ): Promise<WireConversation>;
    sendMessage(token: string, peer: string, body: string, options?: SendOptions): Promise<LocalMessage>;
    listHistoryPage(
      token: string,
      conversationId: string,
      beforeSequence: number,
      limit?: number,
    ): Promise<{ messages: unknown[]; hasMore: boolean; nextBeforeSequence: number | null }>;
    updateTitle?(token: string, sessionId: string, title: string): Promise<unknown>;
  };
  // Uploads a message's local attachments; the records the cloud message names.
  uploadAttachments?(token: string, attachments: unknown[]): Promise<LedgerAttachment[]>;
  // Names uploaded images for a cloud message that went up without them (the missing-images request).
  restoreMissingImages?(token: string, conversationId: string, messageId: string, images: unknown): Promise<unknown>;
  // A request uploaded from here is this device's own: it is never run here again as a request from another device.
  markProcessed?(cloudMessageId: string): void;
  // Requests this device ran for another device, by session: their local rows are the cloud's already.
  runHere?(sessionId: string): ReadonlyArray<{ cloudMessageId: string; text: string; startedAtMs: number }>;
  // Turns running here, by session (their snapshot while running): the request gets a "processing" notice.
  runningTurn?(sessionId: string): { id: string; assistantText: string; execution?: Execution } | null;
  // Posted messages of sessions with a running turn join the received list.
  merge?(message: LocalMessage): void;
  diffSync(): Promise<void>;
  // The canonical own-agent sessions and their titles, as each pass read them.
  onOwnSessions?(sessions: ReadonlyArray<{ id: string; title: string }>): void;
  now?(): number;
  // Timers of the status streaming (setTimeout by default); returns a cancel.
  schedule?(run: () => void, ms: number): () => void;
  report?(line: string, error: unknown): void;
}

interface Plan {
  session: CanonicalSession;
  title: string | null;
  conversation: WireConversation | null;
  recoverHistory: boolean;
  target: { id: string; name: string | null } | null;
}

const PLACEHOLDER = /^#?\s*(new chat|new session|new fork|untitled session|session|my tamsu)?\s*$/i;
export const isPlaceholderTitle = (title: string) => PLACEHOLDER.test(title.trim());

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === "string" ? error : "";
}

function completedExecution(state: string, atMs: number): Execution {
  return {
    phase: state,
    summary: state === "complete" ? "Complete" : state === "failed" ? "Failed" : "Request canceled",
    steps: [],
    tools: [],
    startedAtMs: null,
    updatedAtMs: atMs,
    completed: true,
  };
}

/** Sessions of the own agent in the canonical store: the chats, and agent chats made by the chat-creation flow or aimed at the own cloud agent. */
export function isOwnAgentSession(s: CanonicalSession): boolean {
  const m = s.metadata ?? {};
  return (
    s.kind === "self-agent" ||
    (s.kind === "direct-agent" && (m.createdFrom === "chat-create-flow" || m.cloudSelfAgentTarget === true))
  );
}

export class SelfAgentSync {
  private running: Promise<void> | null = null;
  private waiting: Promise<void> | null = null;
  private startWaiting: (() => void) | null = null;
  private failedAtMs: number | null = null;
  // Per session, what the catalogue said of it at the last good pass.
  private readonly seen = new Map<string, string>();
  private readonly titleSignatures = new Map<string, string>();
  private readonly posting = new Set<string>();
  private readonly status: StatusStream;
  private readonly backfill: ImageBackfill;

  constructor(private readonly ports: SelfAgentSyncPorts) {
    this.status = new StatusStream(ports, (line, error) => this.report(line, error));
    this.backfill = new ImageBackfill(ports, (sessionId, all) => this.localHistory(sessionId, all));
  }

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  private report(line: string, error: unknown) {
    if (this.ports.report) this.ports.report(line, error);
    else console.warn(line, errorText(error));
  }

  /**
   * Asks for a pass: one runs at a time, and a request made meanwhile replaces
   * any earlier waiting one. Resolves when the pass that covers it ended.
   */
  request(): Promise<void> {
    if (!this.running) return this.start();
    this.waiting ??= new Promise<void>((resolve) => {
      this.startWaiting = () => {
        this.waiting = null;
        void this.start().then(resolve);
      };
    });
    return this.waiting;
  }

  private start(): Promise<void> {
    if (this.failedAtMs !== null && this.now() - this.failedAtMs < FAILED_PASS_PAUSE_MS) return Promise.resolve();
    this.running = this.pass()
      .then(() => {
        this.failedAtMs = null;
      })
      .catch((error) => {
        this.failedAtMs = this.now();
        this.report("[cloud-self-agent-sync] failed to reconcile agent sessions", error);
      })
      .finally(() => {
        this.running = null;
        const next = this.startWaiting;
        this.startWaiting = null;
        next?.();
      });
    return this.running;
  }

  private localHistory(sessionId: string, all: boolean): Promise<CanonicalMessage[]> {
    return storedHistory((name, args) => this.ports.invoke(name, args), sessionId, all);
  }

  private async remoteHistory(token: string, conversation: WireConversation | null): Promise<WireMessage[]> {
    if (!conversation) throw new Error("Recovery conversation is unavailable.");
    const out: WireMessage[] = [];
    let before = (conversation.latest_message_sequence ?? 0) + 1;
    if (before <= 1) return out;
    for (let page = 0; page < MAX_PAGES; page += 1) {
      const reply = await this.ports.engine.listHistoryPage(token, conversation.id, before, PAGE);
      const messages = reply.messages as WireMessage[];
      out.unshift(...messages);
      const next = reply.nextBeforeSequence ?? messages[0]?.conversation_sequence ?? null;
      if (!reply.hasMore || messages.length === 0 || next === null || next >= before) return out;
      before = next;
    }
    throw new Error("Remote agent history pagination did not finish.");
  }

  private async pass(): Promise<void> {
    const account = this.ports.accountId;
    const token = await this.ports.token();
    const conversations = (
      (await this.ports.invoke<WireConversation[] | null>("desktop_chat_sync_conversations", { accountId: account })) ??
      []
    ).filter((c) => c.kind === "ai");
    const catalog = (await this.ports.invoke<Catalog | null>("desktop_canonical_session_catalog")) ?? {};
    const identities = catalog.identities ?? [];
    const human = catalog.profile?.humanIdentityId ?? null;
    const sessions = (catalog.sessions ?? [])
      .filter((s) => s.status === "active" && isMirroredSession(s, identities, human))
      .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    this.status.mirrored = new Set(
      (catalog.sessions ?? [])
        .filter(
          (s) =>
            s.status === "active" &&
            isMirroredSession(s, catalog.identities ?? [], catalog.profile?.humanIdentityId ?? null),
        )
        .map((s) => s.id),
    );
    this.ports.onOwnSessions?.(
      (catalog.sessions ?? []).filter(isOwnAgentSession).map((s) => ({ id: s.id, title: s.title })),
    );
    const conversationOf = (sessionId: string) => conversations.find((c) => sessionKey(c) === sessionId) ?? null;
    const ledger = loadLedger(account);
    const earlierRecovery = new Set(loadRecoverySet(account));
    const nowMs = this.now();

    // A session unchanged since the last good pass, with its conversation and not recovering, has nothing new.
    const signature = (s: CanonicalSession) => `${s.updatedAtMs}:${s.lastMessageAtMs ?? ""}:${s.title}`;
    const changedSessions = sessions.filter(
      (s) => this.seen.get(s.id) !== signature(s) || !conversationOf(s.id) || earlierRecovery.has(s.id),
    );
    // The newest page of each session decides its plan; recovering sessions read everything below.
    const local = new Map<string, CanonicalMessage[]>();
    for (const s of changedSessions) local.set(s.id, await this.localHistory(s.id, false));
    const plans: Plan[] = [];
    for (const s of changedSessions) {
      const conversation = conversationOf(s.id);
      const mirrorable = (local.get(s.id) ?? []).filter((m) => isMirrorable(m, false)).length;
      const recoverHistory = needsRecovery({
        mirrorable,
        conversation: conversation as never,
        inRecoverySet: earlierRecovery.has(s.id),
        nowMs,
      });
      const target = ledger[ledgerKeys.agentIdentity(s.id)]
        ? null
        : targetAgentOf(s, identities, catalog.profile?.activeAgentIdentityId ?? null);
      const title = s.title && !PLACEHOLDER.test(s.title.trim()) ? s.title.trim() : null;
      if (!conversation || recoverHistory || target)
        plans.push({ session: s, title, conversation, recoverHistory, target });
    }
    const mirroredIds = new Set(sessions.map((s) => s.id));
    const recovering = new Set([...earlierRecovery].filter((id) => mirroredIds.has(id)));
    for (const p of plans) if (p.recoverHistory) recovering.add(p.session.id);
    saveRecoverySet(account, recovering);

    for (const p of plans) {
      if (p.conversation) continue;
      p.conversation = await this.ports.engine.ensureConversation(token, {
        peer: account,
        sessionId: p.session.id,
        kind: "ai",
        memberIds: [account],
        sharedTitle: p.title,
        accountId: account,
      });
      conversations.push(p.conversation);
    }
    const remote = new Map<string, WireMessage[]>();
    for (const p of plans) {
      if (recovering.has(p.session.id)) local.set(p.session.id, await this.localHistory(p.session.id, true));
      if (recovering.has(p.session.id) || p.target)
        remote.set(p.session.id, await this.remoteHistory(token, p.conversation));
    }
    for (const id of recovering) {
      if (remote.has(id)) continue;
      local.set(id, await this.localHistory(id, true));
      remote.set(id, await this.remoteHistory(token, conversationOf(id)));
    }

    let changed = plans.length > 0;
    const failures: unknown[] = [];
    // Identity markers name the session's agent for the other devices.
    for (const p of plans) {
      if (!p.target) continue;
      const markerId = clientIds.agentIdentity(p.session.id);
      const found = (remote.get(p.session.id) ?? []).find((m) => m.client_message_id === markerId);
      try {
        const id = found
          ? found.id
          : (
              await this.ports.engine.sendMessage(
                token,
                account,
                encodeDirectEnvelope({
                  text: "",
                  targetCloudAgentId: p.target.id,
                  targetCloudAgentName: p.target.name,
                  targetCloudAgentOwnerAccountId: account,
                }),
                {
                  accountId: account,
                  sessionId: p.session.id,
                  clientMessageId: markerId,
                  messageKind: "canonical-history-agent-identity",
                },
              )
            ).messageId;
        ledger[ledgerKeys.agentIdentity(p.session.id)] = { cloudMessageId: id, syncedAtMs: nowMs };
        saveLedger(account, ledger);
      } catch (error) {
        failures.push(error);
      }
    }

    // A device's first pass uploads nothing that was already there.
    if (!hasBaseline(account)) {
      const all = sessions.flatMap((s) => local.get(s.id) ?? []);
      Object.assign(ledger, { ...baselineEntries({ sessions, identities, messages: all }, nowMs, human), ...ledger });
      saveLedger(account, ledger);
      markBaseline(account, nowMs);
    }
    const cutoffMs = forwardCutoff(account, nowMs);

    // Remote copies of local messages: by client id, by a materialised cloud id, by the ledger, or by the canonical-history id.
    const refs = await this.ports
      .invoke<Array<{ id: string; client_message_id?: string | null; conversation_id: string }> | null>(
        "desktop_chat_sync_message_refs",
        {
          accountId: account,
          conversationIds: sessions.map((s) => conversationOf(s.id)?.id).filter((id): id is string => !!id),
        },
      )
      .catch(() => null);
    const remoteClientIds = new Set<string>();
    const remoteIds = new Set<string>();
    const byHistoryId = new Map<string, string>();
    for (const r of refs ?? []) {
      remoteIds.add(r.id);
      if (r.client_message_id) remoteClientIds.add(r.client_message_id);
    }
    for (const list of remote.values()) {
      for (const m of list) {
        remoteIds.add(m.id);
        if (m.client_message_id) remoteClientIds.add(m.client_message_id);
        const historyId = m.content?.canonical_history?.local_message_id;
        if (historyId) byHistoryId.set(historyId, m.id);
      }
    }
    const remoteIdByClientId = new Map<string, string>();
    for (const r of refs ?? []) if (r.client_message_id) remoteIdByClientId.set(r.client_message_id, r.id);
    for (const list of remote.values())
      for (const m of list) if (m.client_message_id) remoteIdByClientId.set(m.client_message_id, m.id);

    const work: Array<{ op: Operation; target: Plan["target"]; recovering: boolean }> = [];
    for (const s of changedSessions) {
      const messages = local.get(s.id) ?? [];
      const isRecovering = recovering.has(s.id);
      const ran = this.ports.runHere?.(s.id) ?? [];
      const first = operationsFor({
        sessionId: s.id,
        messages,
        ledger,
        cutoffMs,
        recovering: isRecovering,
        remoteClientIds: new Set(),
      });
      for (const op of first) {
        const localRow = messages.find((m) => m.id === op.localMessageId);
        const clientId =
          op.role === "user"
            ? clientIds.request(s.id, op.localMessageId)
            : op.parentLocalMessageId
              ? clientIds.answer(s.id, op.parentLocalMessageId)
              : null;
        let cloudId = (clientId && remoteIdByClientId.get(clientId)) ?? null;
        if (
          !cloudId &&
          localRow &&
          fromCloud(localRow) &&
          localRow.sourceEventId &&
          remoteIds.has(localRow.sourceEventId)
        )
          cloudId = localRow.sourceEventId;
        const recorded = ledger[op.localMessageId]?.cloudMessageId ?? null;
        if (!cloudId && recorded && remoteIds.has(recorded)) cloudId = recorded;
        if (!cloudId) cloudId = byHistoryId.get(op.localMessageId) ?? null;
        // A request this device ran for another device is that device's message.
        if (!cloudId && op.role === "user")
          cloudId =
            ran.find((r) => r.text.trim() === op.text.trim() && op.createdAtMs >= r.startedAtMs - 1000)
              ?.cloudMessageId ?? null;
        if (cloudId && !op.queued && !op.cancelledWhileQueued) {
          ledger[op.localMessageId] = { cloudMessageId: cloudId, syncedAtMs: nowMs };
          if (clientId) remoteClientIds.add(clientId);
        }
        if (
          op.role === "agent" &&
          op.parentLocalMessageId &&
          ran.some((r) => r.cloudMessageId === ledger[op.parentLocalMessageId!]?.cloudMessageId)
        ) {
          // That device's request was answered from here by the run itself.
          ledger[op.localMessageId] = { cloudMessageId: null, syncedAtMs: nowMs, skippedLocalBackfill: true };
        }
      }
      const again = operationsFor({
        sessionId: s.id,
        messages,
        ledger: isRecovering ? {} : ledger,
        cutoffMs,
        recovering: isRecovering,
        remoteClientIds,
      });
      for (const op of again) {
        if (isRecovering) {
          delete ledger[op.localMessageId];
          delete ledger[ledgerKeys.processing(op.localMessageId)];
        }
        work.push({
          op,
          target: targetAgentOf(s, identities, catalog.profile?.activeAgentIdentityId ?? null),
          recovering: isRecovering,
        });
      }
    }
    saveLedger(account, ledger);

    for (const { op, target, recovering: isRecovering } of work) {
      try {
        if (await this.upload(token, op, target, isRecovering, ledger)) changed = true;
      } catch (error) {
        failures.push(error);
      } finally {
        saveLedger(account, ledger);
      }
    }
    for (const s of changedSessions) {
      try {
        if (
          await this.uploadTitle(
            token,
            s,
            conversationOf(s.id) ?? plans.find((p) => p.session.id === s.id)?.conversation ?? null,
          )
        )
          changed = true;
      } catch (error) {
        this.report("[cloud-self-agent-sync] failed to upload session title", error);
      }
    }
    try {
      if (await this.backfill.run(token, sessions, changedSessions, conversationOf, local, ledger)) changed = true;
    } catch (error) {
      failures.push(error);
    } finally {
      saveLedger(account, ledger);
    }
    if (changed || work.length)
      await this.ports.diffSync().catch((error) => this.report("[cloud-self-agent-sync] diff sync failed", error));
    if (failures.length === 0) {
      saveRecoverySet(account, []);
      for (const s of changedSessions) this.seen.set(s.id, signature(s));
    }
    if (failures.length === 1) throw failures[0];
    if (failures.length > 1) throw new Error(SOME_FAILED);
  }

  /**
   * The turns running here now. A start, an end or a move out of the queue is sent at once, other
   * changes at least 5 s after the previous send; while turns run a heartbeat goes every 30 s.
   */
  noteTurns(turns: readonly RunningTurn[]): Promise<void> {
    return this.status.noteTurns(turns);
  }

  /** Stops the status timers (sign-out, unmount). */
  dispose() {
    this.status.dispose();
  }

  // The session's title goes up as the conversation's personal title unless the cloud's one is the same or wins.
  private async uploadTitle(
    token: string,
    s: CanonicalSession,
    conversation: WireConversation | null,
  ): Promise<boolean> {
    if (!conversation || !this.ports.engine.updateTitle) return false;
    const m = s.metadata ?? {};
    const source =
      typeof m.sessionTitleSource === "string"
        ? m.sessionTitleSource
        : typeof m.titleSource === "string"
          ? m.titleSource
          : null;
    const revision =
      typeof m.titleRevision === "number"
        ? m.titleRevision
        : typeof m.sessionTitleRevision === "number"
          ? m.sessionTitleRevision
          : 1;
    const local: TitleRecord = {
      title: s.title,
      titleSource: source,
      titleRevision: source === "auto" ? Math.min(Math.max(revision, 1), 2) : revision,
      updatedAtMs: typeof m.titleUpdatedAtMs === "number" ? m.titleUpdatedAtMs : s.updatedAtMs,
      updatedByAccountId: this.ports.accountId,
    };
    if (titleSource(local) === "placeholder") return false;
    const cloudTitle = conversation.preferences?.personal_title?.trim() || null;
    if (cloudTitle === s.title.trim()) return false;
    if (cloudTitle && !titleWins(local, { title: cloudTitle, titleSource: null })) return false;
    const signature = JSON.stringify([conversation.id, local]);
    if (this.titleSignatures.get(s.id) === signature) return false;
    this.titleSignatures.set(s.id, signature);
    try {
      await this.ports.engine.updateTitle(token, s.id, s.title);
      return true;
    } catch (error) {
      this.titleSignatures.delete(s.id);
      throw error;
    }
  }

  /**
   * Whether a message of the own conversation went up from this device (posted in this page, or in
   * the ledger): such a request ran here already and is never run again as one from another device.
   */
  uploadedHere(m: Pick<LocalMessage, "messageId" | "clientMessageId">): boolean {
    if (m.clientMessageId && this.posting.has(m.clientMessageId)) return true;
    return Object.values(loadLedger(this.ports.accountId)).some((e) => e.cloudMessageId === m.messageId);
  }

  private async post(token: string, op: Operation, body: string, options: SendOptions): Promise<LocalMessage> {
    // Known before the post returns: the cloud's notice of it can come first.
    if (options.clientMessageId) this.posting.add(stableOperationId(options.clientMessageId));
    const sent = await this.ports.engine.sendMessage(token, this.ports.accountId, body, {
      accountId: this.ports.accountId,
      sessionId: op.sessionId,
      ...options,
    });
    if (this.ports.runningTurn?.(op.sessionId)) this.ports.merge?.(sent);
    return sent;
  }

  private async upload(
    token: string,
    op: Operation,
    target: Plan["target"],
    recovering: boolean,
    ledger: Ledger,
  ): Promise<boolean> {
    const account = this.ports.accountId;
    const nowMs = this.now();
    const at = new Date(op.createdAtMs || nowMs).toISOString();
    if (op.role === "user") {
      let requestId = ledger[op.localMessageId]?.cloudMessageId ?? null;
      if (!requestId) {
        const attachmentsKey = ledgerKeys.attachments(op.localMessageId);
        let uploaded = ledger[attachmentsKey]?.uploadedAttachments ?? [];
        if (op.attachments.length && uploaded.length === 0 && this.ports.uploadAttachments) {
          uploaded = await this.ports.uploadAttachments(token, op.attachments);
          if (uploaded.length)
            ledger[attachmentsKey] = { cloudMessageId: null, syncedAtMs: nowMs, uploadedAttachments: uploaded };
        }
        const body = target
          ? encodeDirectEnvelope({
              text: op.text,
              targetCloudAgentId: target.id,
              targetCloudAgentName: target.name,
              targetCloudAgentOwnerAccountId: account,
            })
          : op.text;
        const sent = await this.post(token, op, body, {
          clientMessageId: clientIds.request(op.sessionId, op.localMessageId),
          clientCreatedAt: at,
          attachments: uploaded,
          ...(recovering
            ? { messageKind: "canonical-history-user", canonicalHistoryLocalMessageId: op.localMessageId }
            : {}),
        });
        requestId = sent.messageId;
        ledger[op.localMessageId] = { cloudMessageId: requestId, syncedAtMs: nowMs };
        if (!recovering) this.ports.markProcessed?.(requestId);
      }
      if (op.cancelledWhileQueued && !ledger[ledgerKeys.queuedCancelled(op.localMessageId)]) {
        const cancelledAt = op.cancelledAtMs ?? nowMs;
        const body = encodeAgentResponse({
          requestId,
          text: "Request canceled.",
          deliveryState: "cancelled",
          execution: {
            phase: "cancelled",
            summary: "Request canceled",
            steps: [],
            tools: [],
            startedAtMs: null,
            updatedAtMs: cancelledAt,
            completed: true,
          },
        });
        const sent = await this.post(token, op, body, {
          clientMessageId: clientIds.queuedCancelled(op.sessionId, op.localMessageId),
          clientCreatedAt: new Date(cancelledAt).toISOString(),
        });
        ledger[ledgerKeys.queuedCancelled(op.localMessageId)] = { cloudMessageId: sent.messageId, syncedAtMs: nowMs };
        return true;
      }
      const turn = this.ports.runningTurn?.(op.sessionId) ?? null;
      if ((op.queued || turn) && !ledger[ledgerKeys.processing(op.localMessageId)]) {
        const execution: Execution = turn?.execution ?? {
          phase: "queued",
          summary: "Queued next",
          steps: [],
          tools: [],
          startedAtMs: null,
          updatedAtMs: op.createdAtMs,
          completed: false,
        };
        const sent = await this.post(
          token,
          op,
          encodeAgentResponse({ requestId, text: "", deliveryState: "processing", execution }),
          {
            clientMessageId: clientIds.processing(op.sessionId, op.localMessageId),
            clientCreatedAt: new Date((op.createdAtMs || nowMs) + 1).toISOString(),
          },
        );
        ledger[ledgerKeys.processing(op.localMessageId)] = { cloudMessageId: sent.messageId, syncedAtMs: nowMs };
      }
      return true;
    }
    const parent = op.parentLocalMessageId;
    const requestId = parent ? (ledger[parent]?.cloudMessageId ?? null) : null;
    // The answer to a request that was here before this device's first pass stays local too.
    if (parent && !requestId && ledger[parent]?.skippedLocalBackfill) {
      ledger[op.localMessageId] = { cloudMessageId: null, syncedAtMs: nowMs, skippedLocalBackfill: true };
      return false;
    }
    // Without its request in the cloud the answer waits for a later pass.
    if (!parent || !requestId) throw new Error("Tamsu could not synchronize this reply before its request.");
    const state = op.deliveryState === "sent" ? "complete" : op.deliveryState;
    const sent = await this.post(
      token,
      op,
      encodeAgentResponse({
        requestId,
        text: op.text,
        deliveryState: state as "complete",
        execution: completedExecution(state, op.createdAtMs || nowMs),
      }),
      {
        clientMessageId: clientIds.answer(op.sessionId, parent),
        clientCreatedAt: at,
        ...(recovering
          ? { messageKind: "canonical-history-agent", canonicalHistoryLocalMessageId: op.localMessageId }
          : {}),
      },
    );
    ledger[op.localMessageId] = { cloudMessageId: sent.messageId, syncedAtMs: nowMs };
    delete ledger[ledgerKeys.processing(parent)];
    return true;
  }
}
