// The cloud copy of the account's own-agent conversations written into the
// canonical store on every device: one "self-agent" session per cloud
// session, the requests as user rows (merged into the local row they copy),
// the answers as agent rows 1 ms after their request, in the state order.
// A set of writes equal to the last one applied (or failed) is not repeated.
// Chats aimed at another of the account's agents become "direct-agent"
// sessions of that agent; forks carry where they came from, and the leading
// messages they share with their parent are its snapshot, never uploaded.
import { canonicalSessionMessages } from "../bridge/commands";
import { decodeAgentResponse } from "../envelopes/agentResponse";
import { decodeDirectEnvelope } from "../envelopes/direct";
import { defaultAgentId } from "../envelopes/identity";
import { toLocalMessage, type LocalMessage, type WireConversation, type WireMessage } from "../sync/wire";
import {
  ownedAgentIdentity,
  ownedAgentIdentityId,
  type CanonicalMessage,
  type CanonicalSession,
  type Json,
  type JsonObject,
} from "../transcript/canonical";
import { loadLedger } from "./ledger";
import { materialisedRow, replacesRow, type MaterialisedRow } from "./materialise";

export interface MaterialiserPorts {
  accountId: string;
  invoke<T>(name: string, args?: Record<string, unknown>): Promise<T>;
  // The account's default agent name ("Tamsu" when unknown).
  agentName?(): string | null;
  // The cloud's title of a session, when it has one.
  title?(sessionId: string): string | null;
  // The cloud's forks of a session (the session forks list).
  forks?(sessionId: string): Promise<unknown[]>;
  sleep?(ms: number): Promise<void>;
  report?(line: string, error: unknown): void;
}

/** Where a fork came from, as the cloud lists it. */
export interface ForkLineage {
  parentSessionId: string;
  parentMessageId: string | null;
  createdAt: string | null;
}

interface Catalog {
  profile?: { humanIdentityId?: string | null; activeAgentIdentityId?: string | null } | null;
  sessions?: CanonicalSession[];
}

interface Writes {
  identities: JsonObject[];
  sessions: JsonObject[];
  reconciliations: Array<{ preferredMessageId: string; duplicateMessageId: string }>;
  messages: CanonicalMessage[];
}

const MERGE_WINDOW_MS = 5000;
const FINAL = new Set(["complete", "failed", "cancelled"]);
const PAGE = 200;
const COVERAGE_CHECK_MS = 1000;
const MAX_PAGES = 10000;
const SNAPSHOT = "canonical-fork-snapshot";
const ANSWER_PREFIX = "msg:cloud:self:response:";

type StoredPage = { messages?: CanonicalMessage[]; hasOlder?: boolean; oldestSequenceNum?: number | null };

/** The stored rows of a session, oldest first: the newest page, or with `all` every older page too. */
export async function storedHistory(
  invoke: MaterialiserPorts["invoke"],
  sessionId: string,
  all: boolean,
): Promise<CanonicalMessage[]> {
  const out: CanonicalMessage[] = [];
  let before: number | null = null;
  for (let n = 0; n < MAX_PAGES; n += 1) {
    const page: StoredPage | null = await canonicalSessionMessages<StoredPage>(
      sessionId,
      { beforeSequenceNum: before, limit: PAGE },
      invoke,
    );
    const rows = page?.messages ?? [];
    out.unshift(...rows);
    if (
      !all ||
      !page?.hasOlder ||
      rows.length === 0 ||
      page.oldestSequenceNum === null ||
      page.oldestSequenceNum === undefined
    )
      return out;
    before = page.oldestSequenceNum;
  }
  throw new Error("Canonical agent history pagination did not finish.");
}

/**
 * The parent a fork made here is recorded under in the cloud: an answer this device mirrored goes by its
 * cloud message id, which the other devices hold as the source of their copy; any other row by its entry id.
 */
export function sharedForkParentId(accountId: string, entryId: string): string {
  return loadLedger(accountId)[entryId]?.cloudMessageId ?? entryId;
}

const str = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v.trim() : null);

// The agent other than the account's default that the session's requests (or its identity marker) name.
function targetOf(list: readonly LocalMessage[], accountId: string): { id: string; name: string | null } | null {
  let found: { id: string; name: string | null } | null = null;
  for (const m of list) {
    const envelope = decodeDirectEnvelope(m.body);
    const id = envelope?.targetCloudAgentId;
    if (id && id !== defaultAgentId(accountId)) found = { id, name: envelope.targetCloudAgentName };
  }
  return found;
}

function storedTarget(session: CanonicalSession | undefined): { id: string; name: string | null } | null {
  const id = session?.kind === "direct-agent" ? str(session.metadata?.cloudAgentId) : null;
  return id ? { id, name: str(session?.metadata?.cloudAgentName) } : null;
}

const contentOf = (m: CanonicalMessage): JsonObject =>
  m.content && typeof m.content === "object" && !Array.isArray(m.content) ? (m.content as JsonObject) : {};
const stateOf = (m: CanonicalMessage) => String(contentOf(m).deliveryState ?? m.status ?? "");
const same = (a: string, b: string) => a.replace(/\s+/g, " ").trim() === b.replace(/\s+/g, " ").trim();

/** A session title from the first user text: its first line, 80 characters at most. */
export function titleFromText(text: string): string | null {
  const line =
    text
      .split("\n")
      .map((l) => l.trim())
      .find(Boolean) ?? "";
  if (!line) return null;
  return line.length > 80 ? `${line.slice(0, 77).trimEnd()}…` : line;
}

// A stored session written again as it is but for `changes` and the metadata added (or replaced whole).
function restored(
  session: CanonicalSession,
  changes: JsonObject,
  added: JsonObject,
  metadata: JsonObject = { ...(session.metadata ?? {}), ...added },
): JsonObject {
  const { projectName } = session as CanonicalSession & { projectName?: string | null };
  return {
    id: session.id,
    kind: session.kind,
    title: session.title,
    status: session.status,
    createdByIdentityId: session.createdByIdentityId,
    primaryIdentityId: session.primaryIdentityId ?? null,
    relationshipIdentityId: session.relationshipIdentityId ?? null,
    ...(session.projectId ? { projectId: session.projectId, projectName: projectName ?? null } : {}),
    ...changes,
    metadata,
  };
}

export class SelfAgentMaterialiser {
  private running: Promise<void> | null = null;
  private next: readonly LocalMessage[] | null = null;
  private lastSignature: string | null = null;
  // Passes run one after another, whoever asks for them.
  private lock: Promise<void> = Promise.resolve();
  private readonly lineage = new Map<string, ForkLineage>();
  private readonly forksListed = new Set<string>();
  // Sessions that made the forks be listed again when they first came (a fork made elsewhere since).
  private readonly relistedFor = new Set<string>();
  // Stored forks whose parent ids were looked at in this page (again when their parent message comes by).
  private readonly forksChecked = new Set<string>();
  private recovery: Promise<void> | null = null;
  private disposed = false;

  constructor(private readonly ports: MaterialiserPorts) {}

  private report(line: string, error: unknown) {
    (this.ports.report ?? ((l, e) => console.warn(l, e instanceof Error ? e.message : e)))(line, error);
  }

  private locked(work: () => Promise<void>): Promise<void> {
    const run = this.lock.then(work);
    this.lock = run.catch(() => undefined);
    return run;
  }

  /** Stops the history recovery's waiting (sign-out, unmount). */
  dispose() {
    this.disposed = true;
  }

  // The forks of the sessions not listed yet in this page.
  private async refreshLineage(sessionIds: readonly string[]) {
    if (!this.ports.forks) return;
    for (const id of sessionIds) {
      if (this.forksListed.has(id)) continue;
      try {
        const forks = await this.ports.forks(id);
        this.forksListed.add(id);
        for (const f of forks) {
          const r = (f && typeof f === "object" ? f : {}) as Record<string, unknown>;
          const fork = str(r.forkSessionId) ?? str(r.fork_session_id) ?? str(r.sessionId);
          if (!fork) continue;
          this.lineage.set(fork, {
            parentSessionId: str(r.parentSessionId) ?? str(r.parent_session_id) ?? id,
            parentMessageId: str(r.parentMessageId) ?? str(r.parent_message_id),
            createdAt: str(r.createdAt) ?? str(r.created_at),
          });
        }
      } catch (error) {
        this.report("[cloud-self-agent-sync] failed to refresh cloud fork lineage", error);
      }
    }
  }

  /**
   * Once per account: when the back end's cache covers the own conversations, those whose messages to
   * check again are not all stored here are materialised from the cache: every conversation's newest
   * message, then the newest 200 of each, then the older pages below them, then the newest 200 again.
   * A failure is reported and not retried in this page.
   */
  recoverHistory(): Promise<void> {
    this.recovery ??= this.recoverHistoryOnce().catch((error) =>
      this.report("[cloud-self-agent-sync] native history recovery failed", error),
    );
    return this.recovery;
  }

  private async ownConversations(): Promise<WireConversation[]> {
    const all =
      (await this.ports.invoke<WireConversation[] | null>("desktop_chat_sync_conversations", {
        accountId: this.ports.accountId,
      })) ?? [];
    return all.filter((c) => c.kind === "ai");
  }

  private async coveredConversations(): Promise<WireConversation[] | null> {
    const me = this.ports.accountId;
    for (;;) {
      if (this.disposed) return null;
      const conversations = await this.ownConversations();
      const coverage =
        (await this.ports.invoke<Array<{
          conversationId?: string;
          earliestSequence?: number;
          latestSequence?: number;
          messageCount?: number;
        }> | null>("desktop_chat_sync_coverage", { accountId: me })) ?? [];
      const byId = new Map(coverage.map((x) => [String(x.conversationId ?? ""), x]));
      const covered = conversations.every((c) => {
        const latest = c.latest_message_sequence ?? 0;
        if (latest <= 0) return true;
        if ((c.members?.find((m) => m.account_id === me)?.last_delivered_sequence ?? 0) >= latest) return true;
        const held = byId.get(c.id);
        return (
          !!held &&
          (held.earliestSequence ?? Infinity) <= 1 &&
          (held.latestSequence ?? 0) >= latest &&
          (held.messageCount ?? 0) >= latest
        );
      });
      if (covered) return conversations;
      await (this.ports.sleep?.(COVERAGE_CHECK_MS) ??
        new Promise<void>((resolve) => setTimeout(resolve, COVERAGE_CHECK_MS)));
    }
  }

  // Conversations with messages to check again that the store does not hold as materialised rows.
  private async needsRecovery(c: WireConversation): Promise<boolean> {
    const reply = await this.ports.invoke<{ messageIds?: unknown[] } | null>("desktop_chat_sync_recovery_message_ids", {
      accountId: this.ports.accountId,
      conversationId: c.id,
    });
    const ids = (reply?.messageIds ?? []).filter((x): x is string => typeof x === "string" && x.length > 0);
    if (ids.length === 0) return false;
    const sources = ids.flatMap((id) => [
      { sourceTransport: "cloud-self-agent", sourceEventId: id },
      { sourceTransport: SNAPSHOT, sourceEventId: id },
    ]);
    const found =
      (await this.ports.invoke<Array<{ sourceEventId?: unknown }> | null>(
        "desktop_canonical_existing_message_sources",
        { sources },
      )) ?? [];
    const stored = new Set(found.map((f) => f?.sourceEventId).filter((x): x is string => typeof x === "string"));
    return ids.some((id) => !stored.has(id));
  }

  private async page(c: WireConversation, afterSequence: number) {
    const reply = await this.ports.invoke<{
      messages?: WireMessage[];
      nextAfterSequence?: number;
      hasMore?: boolean;
    } | null>("desktop_chat_sync_messages_page", {
      accountId: this.ports.accountId,
      conversationId: c.id,
      afterSequence,
      limit: PAGE,
    });
    const messages = (reply?.messages ?? [])
      .filter((m) => !m.deleted_at)
      .map((m) => toLocalMessage(m, c, this.ports.accountId))
      .sort((a, b) => a.conversationSequence - b.conversationSequence);
    return { messages, next: Number(reply?.nextAfterSequence ?? afterSequence), hasMore: !!reply?.hasMore };
  }

  private async recoverHistoryOnce() {
    const conversations = await this.coveredConversations();
    if (!conversations) return;
    const chosen: WireConversation[] = [];
    for (const c of conversations)
      if ((c.latest_message_sequence ?? 0) > 0 && (await this.needsRecovery(c))) chosen.push(c);
    if (chosen.length === 0) return;
    const windows = new Map<string, LocalMessage[]>();
    for (const c of chosen)
      windows.set(c.id, (await this.page(c, Math.max(0, (c.latest_message_sequence ?? 0) - PAGE))).messages);
    const materialise = (messages: readonly LocalMessage[]) =>
      messages.length ? this.locked(() => this.pass(messages)) : Promise.resolve();
    await materialise(chosen.flatMap((c) => (windows.get(c.id) ?? []).slice(-1)));
    for (const c of chosen) await materialise(windows.get(c.id) ?? []);
    for (const c of chosen) {
      const windowStart = Math.max(0, (c.latest_message_sequence ?? 0) - PAGE);
      let after = 0;
      for (let n = 0; after < windowStart && n < MAX_PAGES; n += 1) {
        const page = await this.page(c, after);
        await materialise(page.messages.filter((m) => m.conversationSequence <= windowStart));
        if (!page.hasMore) break;
        if (page.next <= after) throw new Error("Native self-agent history did not advance its sequence cursor.");
        after = page.next;
      }
      await materialise(windows.get(c.id) ?? []);
    }
  }

  /** Writes the own conversation's messages; a call while one runs replaces any waiting one. */
  request(messages: readonly LocalMessage[]): Promise<void> {
    this.next = messages;
    this.running ??= (async () => {
      while (this.next) {
        const batch = this.next;
        this.next = null;
        try {
          await this.locked(() => this.pass(batch));
        } catch (error) {
          this.report("[cloud-self-agent-sync] failed to materialize cloud session locally", error);
        }
      }
    })().finally(() => {
      this.running = null;
    });
    return this.running;
  }

  private async stored(sessionId: string): Promise<CanonicalMessage[]> {
    const page = await canonicalSessionMessages<{ messages?: CanonicalMessage[] }>(
      sessionId,
      { limit: PAGE },
      this.ports.invoke,
    );
    return page?.messages ?? [];
  }

  private forkMetadata(fork: ForkLineage, aliases: string[]): JsonObject {
    return {
      forkedFromSessionId: fork.parentSessionId,
      forkedFromMessageId: fork.parentMessageId,
      forkedFromMessageAliases: aliases,
      forkMode: "private-local",
      contextPolicy: "prefix-through-message",
      boundary: "inherited-history-reference-only",
    };
  }

  private async pass(messages: readonly LocalMessage[]) {
    const me = this.ports.accountId;
    const requestTimes = new Map<string, number>();
    for (const m of messages)
      if (!decodeAgentResponse(m.body)) requestTimes.set(m.messageId, Date.parse(m.createdAt) || 0);
    const rows: Array<{ m: LocalMessage; row: MaterialisedRow }> = [];
    const bySessionAll = new Map<string, LocalMessage[]>();
    for (const m of messages) {
      if (m.sessionId && m.fromAccountId === me && m.toAccountId === me)
        bySessionAll.set(m.sessionId, [...(bySessionAll.get(m.sessionId) ?? []), m]);
      const row = materialisedRow(m, me, requestTimes);
      if (row && m.sessionId) rows.push({ m, row });
    }
    if (rows.length === 0) return;
    const catalog = (await this.ports.invoke<Catalog | null>("desktop_canonical_session_catalog")) ?? {};
    const human = catalog.profile?.humanIdentityId ?? `human:${me}`;
    const localAgent = catalog.profile?.activeAgentIdentityId ?? null;
    const agent = `agent:cloud-self:${me}`;
    const known = new Set((catalog.sessions ?? []).map((s) => s.id));
    const storedSessions = new Map((catalog.sessions ?? []).map((s) => [s.id, s]));
    const writes: Writes = {
      identities: [
        {
          id: agent,
          kind: "agent",
          displayName: this.ports.agentName?.() || "Tamsu",
          ownerIdentityId: human,
          source: "cloud",
          sourceHostId: "cloud",
          agentId: `cloud-agent:${me}`,
          metadata: { cloudSelfAgent: true, accountId: me },
        },
      ],
      sessions: [],
      reconciliations: [],
      messages: [],
    };
    const bySession = new Map<string, Array<{ m: LocalMessage; row: MaterialisedRow }>>();
    for (const r of rows) bySession.set(r.row.sessionId, [...(bySession.get(r.row.sessionId) ?? []), r]);
    // Forks are listed under their parents: the sessions of these messages and the own sessions stored here.
    // A session neither stored nor known as a fork may be a fork made elsewhere since the last listing: list
    // again, once per such session.
    const unknown = [...bySession.keys()].filter(
      (id) => !known.has(id) && !this.lineage.has(id) && !this.relistedFor.has(id),
    );
    if (unknown.length) {
      for (const id of unknown) this.relistedFor.add(id);
      this.forksListed.clear();
    }
    await this.refreshLineage([
      ...bySession.keys(),
      ...(catalog.sessions ?? []).filter((x) => x.kind === "self-agent" || x.kind === "direct-agent").map((x) => x.id),
    ]);
    // A fork's leading rows that equal its parent's, one for one by role and text, are the parent's snapshot.
    for (const [sessionId, list] of bySession) {
      const parent = this.lineage.get(sessionId);
      if (!parent) continue;
      // The parent's rows as this batch has them, else as the store holds them (another conversation's page).
      const inBatch = (bySession.get(parent.parentSessionId) ?? []).map((x) => x.row);
      const parentRows: Array<{ senderRole: string; contentText: string }> = inBatch.length
        ? inBatch
        : known.has(parent.parentSessionId)
          ? (await this.stored(parent.parentSessionId))
              .filter((x) => x.senderRole === "user" || x.senderRole === "owned-agent")
              .sort((a, b) => a.createdAtMs - b.createdAtMs)
          : [];
      for (let i = 0; i < list.length && i < parentRows.length; i += 1) {
        if (
          list[i].row.senderRole !== parentRows[i].senderRole ||
          !same(list[i].row.contentText, parentRows[i].contentText)
        )
          break;
        list[i] = { ...list[i], row: { ...list[i].row, sourceTransport: SNAPSHOT } };
      }
    }
    for (const [sessionId, list] of bySession) {
      const stored = known.has(sessionId) ? await this.stored(sessionId) : [];
      const storedSession = storedSessions.get(sessionId);
      // A page that names no agent still belongs to the agent the stored chat is with.
      const target = targetOf(bySessionAll.get(sessionId) ?? [], me) ?? storedTarget(storedSession);
      const targetIdentity = target ? ownedAgentIdentityId(target.id) : null;
      if (target && targetIdentity) writes.identities.push(ownedAgentIdentity(target.id, target.name, human, me));
      if (storedSession && storedSession.kind === "self-agent" && target && targetIdentity) {
        // A chat stored before its messages named another agent becomes that agent's chat; the rest stays as stored.
        writes.sessions.push(
          restored(
            storedSession,
            {
              kind: "direct-agent",
              primaryIdentityId: targetIdentity,
              participantIdentityIds: [targetIdentity, agent],
            },
            {
              cloudSelfAgentSession: true,
              cloudSelfAgentTarget: true,
              cloudAgentId: target.id,
              cloudAgentName: target.name,
            },
          ),
        );
      }
      if (!known.has(sessionId)) {
        const fork = this.lineage.get(sessionId) ?? null;
        const aliases = fork?.parentMessageId
          ? await this.parentAliases(fork, bySession.get(fork.parentSessionId) ?? [], known.has(fork.parentSessionId))
          : [];
        const firstUser =
          list.find((x) => x.row.senderRole === "user" && x.row.sourceTransport !== SNAPSHOT)?.row.contentText ?? "";
        const primary = targetIdentity ?? localAgent ?? agent;
        writes.sessions.push({
          id: sessionId,
          kind: target ? "direct-agent" : "self-agent",
          title: this.ports.title?.(sessionId) || titleFromText(firstUser) || (fork ? "New fork" : "New chat"),
          status: "active",
          createdByIdentityId: human,
          // The device's own agent answers here, so what is written here goes up to the same cloud chat.
          primaryIdentityId: primary,
          relationshipIdentityId: null,
          participantIdentityIds: [primary, agent].filter((x, i, l) => l.indexOf(x) === i),
          metadata: {
            cloudSelfAgentSession: true,
            createdFrom: "cloud-self-agent-sync",
            ...(target ? { cloudSelfAgentTarget: true, cloudAgentId: target.id, cloudAgentName: target.name } : {}),
            ...(fork ? { fork: this.forkMetadata(fork, aliases) } : {}),
          },
        });
      }
      this.sessionWrites(list, stored, human, targetIdentity ?? agent, writes);
    }
    await this.forkRepairs(bySession, storedSessions, agent, writes);
    const signature = JSON.stringify(writes);
    if (signature === this.lastSignature) return;
    this.lastSignature = signature;
    if (writes.sessions.length === 0 && writes.messages.length === 0 && writes.reconciliations.length === 0) return;
    for (const identity of writes.identities)
      await this.ports.invoke("desktop_canonical_upsert_identity_fast", { request: identity });
    for (const session of writes.sessions)
      await this.ports.invoke("desktop_canonical_open_or_create_session_fast", { request: session });
    for (const r of writes.reconciliations) {
      try {
        await this.ports.invoke("desktop_canonical_reconcile_message_mirror", r);
      } catch (error) {
        throw new Error(
          `Unable to reconcile canonical mirror ${r.preferredMessageId} -> ${r.duplicateMessageId}: ${error instanceof Error ? error.message : String(error)}`,
        );
      }
    }
    const duplicates = new Set(writes.reconciliations.map((r) => r.duplicateMessageId));
    for (const message of writes.messages)
      if (!duplicates.has(message.id))
        await this.ports.invoke("desktop_canonical_upsert_message_fast", { request: message as unknown as JsonObject });
    if (typeof window !== "undefined")
      window.dispatchEvent(
        new CustomEvent("tamsu.canonical-state-refresh", { detail: { accountId: this.ports.accountId } }),
      );
  }

  // A fork stored here before its lineage was known (a plain chat), or before the copy of its parent message
  // arrived, takes its lineage and every id its parent message is held under now, keeping those it had.
  // Each stored fork is looked at once a page, and again when a batch brings its parent message.
  private async forkRepairs(
    bySession: ReadonlyMap<string, ReadonlyArray<{ m: LocalMessage; row: MaterialisedRow }>>,
    storedSessions: ReadonlyMap<string, CanonicalSession>,
    agent: string,
    writes: Writes,
  ) {
    for (const [forkId, fork] of this.lineage) {
      const storedSession = storedSessions.get(forkId);
      if (!storedSession || (storedSession.kind !== "self-agent" && storedSession.kind !== "direct-agent")) continue;
      const parentBatch = bySession.get(fork.parentSessionId) ?? [];
      const bringsParent = !!fork.parentMessageId && parentBatch.some((x) => x.m.messageId === fork.parentMessageId);
      if (this.forksChecked.has(forkId) ? !bringsParent : !bySession.has(forkId) && !bringsParent) continue;
      this.forksChecked.add(forkId);
      const written = writes.sessions.find((x) => x.id === forkId);
      const metadata = (written?.metadata ?? storedSession.metadata ?? {}) as JsonObject;
      const had = (
        metadata.fork && typeof metadata.fork === "object" && !Array.isArray(metadata.fork) ? metadata.fork : null
      ) as JsonObject | null;
      const hadAliases = Array.isArray(had?.forkedFromMessageAliases)
        ? had.forkedFromMessageAliases.filter((x): x is string => typeof x === "string")
        : [];
      const found = fork.parentMessageId
        ? await this.parentAliases(fork, parentBatch, storedSessions.has(fork.parentSessionId))
        : [];
      const aliases = [...hadAliases, ...found.filter((x) => !hadAliases.includes(x))];
      if (had && aliases.length === hadAliases.length) continue;
      const metadataNext = {
        ...metadata,
        fork: had ? { ...had, forkedFromMessageAliases: aliases } : this.forkMetadata(fork, aliases),
      };
      if (written) written.metadata = metadataNext;
      else
        writes.sessions.push(
          restored(
            storedSession,
            { participantIdentityIds: [storedSession.primaryIdentityId, agent].filter((x): x is string => !!x) },
            {},
            metadataNext,
          ),
        );
    }
  }

  // The ids this device holds the fork's parent message under, the recorded one first: the row of that id,
  // the copy of that cloud message, and for an answer this device ran, its own row (through the ledger).
  private async parentAliases(
    fork: ForkLineage,
    inBatch: ReadonlyArray<{ m: LocalMessage; row: MaterialisedRow }>,
    parentStored: boolean,
  ): Promise<string[]> {
    const recorded = fork.parentMessageId!;
    const ids = [recorded];
    for (const { m, row } of inBatch) if (m.messageId === recorded) ids.push(row.id);
    const stored = parentStored ? await storedHistory(this.ports.invoke, fork.parentSessionId, true) : [];
    const ledger = loadLedger(this.ports.accountId);
    const localOf = (cloudId: string) =>
      new Set(
        Object.entries(ledger)
          .filter(([, e]) => e.cloudMessageId === cloudId)
          .map(([k]) => k),
      );
    const mirroredAs = localOf(recorded);
    const requestCloudId = recorded.startsWith(ANSWER_PREFIX) ? recorded.slice(ANSWER_PREFIX.length) : null;
    const localRequests = requestCloudId ? localOf(requestCloudId) : new Set<string>();
    for (const x of stored) {
      const c = contentOf(x);
      if (x.sourceEventId === recorded || c.cloudMessageId === recorded || mirroredAs.has(x.id)) ids.push(x.id);
      else if (
        requestCloudId &&
        x.senderRole === "owned-agent" &&
        (c.cloudRequestMessageId === requestCloudId || (x.parentMessageId && localRequests.has(x.parentMessageId)))
      )
        ids.push(x.id);
    }
    return ids.filter((id, i) => ids.indexOf(id) === i);
  }

  // The rows of one session: requests merged into their local copies, answers after their requests.
  private sessionWrites(
    list: Array<{ m: LocalMessage; row: MaterialisedRow }>,
    stored: CanonicalMessage[],
    human: string,
    agent: string,
    writes: Writes,
  ) {
    const localIdOfRequest = new Map<string, string>();
    const seen = new Set<string>();
    const storedById = new Map(stored.map((x) => [x.id, x]));
    for (const { m, row } of list) {
      // Rows with the same role, time and text are one.
      const key = `${row.senderRole}\u0000${row.createdAtMs}\u0000${row.contentText}`;
      if (seen.has(key)) continue;
      seen.add(key);
      if (row.senderRole !== "owned-agent") {
        const local =
          row.senderRole === "user"
            ? stored.find(
                (x) =>
                  x.senderRole === "user" &&
                  x.sourceTransport !== "cloud-self-agent" &&
                  x.sourceTransport !== SNAPSHOT &&
                  ((m.clientMessageId && contentOf(x).clientMessageId === m.clientMessageId) ||
                    (same(x.contentText, row.contentText) &&
                      Math.abs(x.createdAtMs - row.createdAtMs) <= MERGE_WINDOW_MS)),
              )
            : undefined;
        if (local) {
          localIdOfRequest.set(m.messageId, local.id);
          const mirrored = stored.find(
            (x) =>
              x.id !== local.id &&
              (x.sourceTransport === "cloud-self-agent" || x.sourceTransport === SNAPSHOT) &&
              x.sourceEventId === m.messageId,
          );
          if (mirrored) writes.reconciliations.push({ preferredMessageId: local.id, duplicateMessageId: mirrored.id });
          continue;
        }
        localIdOfRequest.set(m.messageId, row.id);
        if (storedById.has(row.id)) continue;
        const envelope = decodeDirectEnvelope(m.body);
        const action = envelope?.messageAction ?? null;
        const content: JsonObject = {
          cloudMessageId: m.messageId,
          ...(m.clientMessageId ? { clientMessageId: m.clientMessageId } : {}),
          ...(envelope?.mentions.length ? { mentions: envelope.mentions as unknown as Json } : {}),
          ...(action ? { messageAction: action as unknown as Json } : {}),
          ...(action && action.kind !== "forward" ? { replyToMessageId: action.source.sourceMessageId } : {}),
          ...(row.senderRole === "system" && envelope?.agentRuntimeRoute
            ? { agentRuntimeRoute: envelope.agentRuntimeRoute as unknown as Json }
            : {}),
          ...(m.attachments.length
            ? {
                attachments: m.attachments.map((a) => ({
                  ...(a as JsonObject),
                  cloudAttachmentVersion: m.version,
                })) as unknown as Json,
              }
            : {}),
        };
        writes.messages.push({
          id: row.id,
          sessionId: row.sessionId,
          senderIdentityId: human,
          senderRole: row.senderRole,
          messageKind: row.messageKind,
          contentText: row.contentText,
          content,
          parentMessageId: null,
          status: row.senderRole === "user" ? "sent" : "complete",
          sequenceNum: 0,
          createdAtMs: row.createdAtMs,
          sourceTransport: row.sourceTransport,
          sourceEventId: m.messageId,
        });
        continue;
      }
      const answer = decodeAgentResponse(m.body)!;
      // A request materialised by an earlier pass (an older page) is found in the store.
      const storedRequest = localIdOfRequest.has(answer.requestId)
        ? null
        : (stored.find((x) => x.senderRole === "user" && x.sourceEventId === answer.requestId) ?? null);
      const requestId = localIdOfRequest.get(answer.requestId) ?? storedRequest?.id ?? null;
      const createdAtMs = storedRequest ? storedRequest.createdAtMs + 1 : row.createdAtMs;
      const already = stored.find(
        (x) =>
          (x.sourceTransport === "cloud-self-agent" || x.sourceTransport === SNAPSHOT) &&
          x.sourceEventId === m.messageId,
      );
      const id = already?.id ?? row.id;
      // A request whose final answer this device already holds (its own run) keeps that one.
      if (
        requestId &&
        stored.some(
          (x) =>
            x.id !== id && x.parentMessageId === requestId && x.senderRole === "owned-agent" && FINAL.has(stateOf(x)),
        )
      )
        continue;
      const existing = storedById.get(id) ?? writes.messages.find((x) => x.id === id);
      const state = row.deliveryState ?? "complete";
      if (
        existing &&
        !replacesRow(
          { deliveryState: stateOf(existing), contentText: existing.contentText },
          { deliveryState: state, contentText: row.contentText },
        )
      ) {
        // An answer copied from the cloud before the chat had its agent is that agent's answer.
        if (
          existing.senderIdentityId === `agent:cloud-self:${this.ports.accountId}` &&
          agent !== existing.senderIdentityId &&
          storedById.has(id)
        )
          writes.messages.push({ ...existing, senderIdentityId: agent });
        continue;
      }
      const failed = state === "failed";
      const content: JsonObject = {
        cloudRequestMessageId: answer.requestId,
        requestId: requestId ?? answer.requestId,
        replyToMessageId:
          answer.messageAction && answer.messageAction.kind !== "forward"
            ? answer.messageAction.source.sourceMessageId
            : (requestId ?? answer.requestId),
        deliveryState: state,
        ...(answer.execution ? { execution: answer.execution as unknown as Json } : {}),
        ...(failed ? { error: answer.text || "Message failed" } : {}),
      };
      const message: CanonicalMessage = {
        id,
        sessionId: row.sessionId,
        senderIdentityId: agent,
        senderRole: "owned-agent",
        messageKind: "agent-turn",
        contentText: failed ? "" : row.contentText,
        content,
        parentMessageId: requestId,
        status: state,
        sequenceNum: 0,
        createdAtMs,
        sourceTransport: row.sourceTransport,
        sourceEventId: m.messageId,
      };
      const at = writes.messages.findIndex((x) => x.id === id);
      if (at >= 0) writes.messages[at] = message;
      else writes.messages.push(message);
    }
  }
}
