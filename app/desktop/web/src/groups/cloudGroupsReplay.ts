// The cloud groups' replay: every group envelope the chat sync received that the store does not hold yet is applied
// once, in message order, with final agent answers repaired, legacy title notices classified and accepted
// cancellations of group requests applied.
import { classifyLegacyTitleNotices } from "../bridge/commands";
import { MessageScan } from "../sync/messageScan";
import type { LocalMessage, WireConversation } from "../sync/wire";
import type { CanonicalMessage, JsonObject } from "../transcript/canonical";
import { mergeDelta } from "./apply";
import { groupIndex, type GroupIndex, type GroupRow } from "./groupIndex";
import { ReplayCoordinator } from "./replay";
import { activeMemberIds, cancelAuthority } from "./trust";
import { decodeAgentCancel, type AgentCancel } from "../envelopes/direct";
import { cancelledAgentRow, openAgentRow, replayPlan, type ReplayPlanEntry } from "./repairs";
import { agentIdentity, defaultAgentId } from "../envelopes/identity";
import type { CloudGroupsCore, CloudGroupsPorts } from "./cloudGroupsCore";
import type { CloudGroupsHistory } from "./cloudGroupsHistory";

const OPEN_STATES = new Set(["sending", "queued", "processing"]);

interface PeerMessages {
  conversationIds: Set<string>;
  cancels: Array<{ m: LocalMessage; cancel: AgentCancel }>;
}

const newPeerMessages = (): PeerMessages => ({ conversationIds: new Set(), cancels: [] });

function readPeerMessage(peer: PeerMessages, m: LocalMessage) {
  peer.conversationIds.add(m.conversationId);
  const cancel = decodeAgentCancel(m.body);
  if (cancel) peer.cancels.push({ m, cancel });
}

// What one slice of classified title notices changed: the rewritten notices and the sessions' last times.
interface TitleNoticeRepairs {
  messages?: CanonicalMessage[];
  sessionRepairs?: Array<{ sessionId: string; lastMessageAtMs: number | null; replacedThroughAtMs: number }>;
}

export class CloudGroupsReplay {
  constructor(
    private readonly core: CloudGroupsCore,
    private readonly ports: CloudGroupsPorts,
    private readonly history: CloudGroupsHistory,
  ) {
    this.stop = core.messages.subscribe(() => void this.replay());
  }

  private readonly coordinator = new ReplayCoordinator<GroupRow>();
  private readonly cancelsSeen = new Set<string>();
  private readonly repairsChecked = new Set<string>();
  private replaySignature: string | null = null;
  // Group messages that have had reactions in this page: they are replayed as their reactions change.
  private readonly reacted = new Set<string>();
  private legacyClassified = false;
  private running: Promise<void> | null = null;
  private again = false;
  private readonly stop: () => void;

  dispose() {
    this.core.disposed = true;
    this.coordinator.dispose();
    this.stop();
  }

  // Group-rename notices stored before their source kind was recorded are classified once: those of an
  // invitation or a group update are synchronisation only.
  private async classifyLegacyTitleNotices(index: GroupIndex) {
    if (this.legacyClassified) return;
    this.legacyClassified = true;
    try {
      const ids =
        ((await this.ports.invoke("desktop_canonical_list_legacy_cloud_group_title_notice_ids")) as string[] | null) ??
        [];
      const requests = ids.flatMap((id) => {
        const kind = index.groupRowByWireMessageId.get(id)?.envelope.kind;
        return kind === "group-invite" || kind === "group-update" || kind === "group-title-update"
          ? [{ cloudMessageId: id, sourceControlKind: kind }]
          : [];
      });
      for await (const result of classifyLegacyTitleNotices<TitleNoticeRepairs>(requests, this.ports.invoke)) {
        if (!this.core.state || !result) continue;
        this.core.state = mergeDelta(this.core.state, {
          identities: [],
          sessions: [],
          participants: [],
          messages: result.messages ?? [],
          removedMessageIds: [],
        });
        const repairs = new Map((result.sessionRepairs ?? []).map((r) => [r.sessionId, r]));
        this.core.state = {
          ...this.core.state,
          sessions: this.core.state.sessions.map((session) => {
            const repair = repairs.get(session.id);
            return repair && (session.lastMessageAtMs ?? 0) <= repair.replacedThroughAtMs
              ? { ...session, lastMessageAtMs: repair.lastMessageAtMs }
              : session;
          }),
        };
        this.ports.onCanonicalChange();
      }
    } catch (error) {
      console.warn(
        "[cloud-group] failed to classify legacy title sync notices",
        error instanceof Error ? error.message : error,
      );
    }
  }

  // Each peer's list of received messages, read once per message: the conversations they belong to and the
  // cancellations among them, in message order (see `MessageScan`), in the order of the peers.
  private readonly scans = new Map<string, MessageScan<PeerMessages>>();
  private readonly peers: PeerMessages[] = [];

  private readMessages(): readonly PeerMessages[] {
    const byPeer = this.core.messages.messagesByPeer;
    this.peers.length = 0;
    for (const peer in byPeer) {
      let scan = this.scans.get(peer);
      if (!scan) this.scans.set(peer, (scan = new MessageScan(newPeerMessages, readPeerMessage)));
      this.peers.push(scan.update(byPeer[peer], "", undefined));
    }
    if (this.scans.size > this.peers.length)
      for (const peer of [...this.scans.keys()]) if (!(peer in byPeer)) this.scans.delete(peer);
    return this.peers;
  }

  // The conversations of the received messages as the sync knows them now.
  private conversationsOfMessages(): Map<string, WireConversation> {
    const out = new Map<string, WireConversation>();
    for (const peer of this.readMessages()) {
      for (const id of peer.conversationIds) {
        if (out.has(id)) continue;
        const c = this.ports.conversation(id);
        if (c) out.set(id, c);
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
    for (const peer of this.readMessages().slice()) {
      for (const { m, cancel } of peer.cancels) {
        if (this.cancelsSeen.has(m.messageId)) continue;
        const request = this.core.index?.groupRowsBySessionId
          .get(m.sessionId)
          ?.find((r) => r.envelope.message?.id === cancel.requestId)?.envelope.message;
        if (!request) continue;
        this.cancelsSeen.add(m.messageId);
        const role = cancelAuthority(
          m.fromAccountId,
          { senderAccountId: request.senderAccountId, addressedOwnerAccountId: request.targetCloudAgentOwnerAccountId },
          activeMemberIds(this.ports.conversation(m.conversationId)),
        );
        if (!role) continue;
        this.ports.onCancel?.(cancel.requestId);
        const stored = await this.core.storedMessages(m.sessionId);
        const open = openAgentRow(stored, m.sessionId, cancel.requestId);
        if (
          !open ||
          stored.some(
            (x) => x.sessionId === m.sessionId && x.parentMessageId === cancel.requestId && x.status === "cancelled",
          )
        )
          continue;
        try {
          const row = cancelledAgentRow(open, {
            requestId: cancel.requestId,
            cancellingAccountId: m.fromAccountId,
            role,
            atMs: Date.parse(m.createdAt) || this.core.now(),
          });
          await this.ports.invoke("desktop_canonical_upsert_message_fast", { request: row as unknown as JsonObject });
          if (this.core.state)
            this.core.state = mergeDelta(this.core.state, {
              identities: [],
              sessions: [],
              participants: [],
              messages: [row],
              removedMessageIds: [],
            });
          changed = true;
        } catch (error) {
          console.warn(
            "[cloud-agent-mention] group cancel notice failed",
            error instanceof Error ? error.message : error,
          );
        }
      }
    }
    return changed;
  }

  /**
   * Final agent answers applied again: the store still holds that agent's open row for the request, or
   * holds the request in the group but no row of that agent for it. Each answer is looked at once.
   */
  private async terminalRepairs(index: GroupIndex): Promise<ReplayPlanEntry[]> {
    const byGroup = new Map<string, GroupRow[]>();
    for (const row of index.replayRows) {
      const m = row.envelope.message;
      if (
        m?.senderKind !== "agent" ||
        !m.requestId ||
        !m.senderAccountId ||
        OPEN_STATES.has(m.deliveryState ?? "complete")
      )
        continue;
      const key = `terminal-repair:${row.replayKey}:${row.message.messageId}`;
      if (this.repairsChecked.has(key)) continue;
      this.repairsChecked.add(key);
      byGroup.set(row.envelope.groupId, [...(byGroup.get(row.envelope.groupId) ?? []), row]);
    }
    const out: ReplayPlanEntry[] = [];
    for (const [groupId, rows] of byGroup) {
      const stored = await this.core.storedMessages(groupId);
      for (const row of rows) {
        const m = row.envelope.message!;
        const agent = agentIdentity(m.senderAgentId ?? defaultAgentId(m.senderAccountId));
        const ofAgent = stored.filter(
          (x) =>
            x.senderIdentityId === agent &&
            (x.parentMessageId === m.requestId || (x.content as JsonObject | null)?.requestId === m.requestId),
        );
        const open = ofAgent.some((x) =>
          OPEN_STATES.has(String((x.content as JsonObject | null)?.deliveryState ?? x.status)),
        );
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
        await this.history.loadState();
        this.core.index = groupIndex(
          this.ports.accountId,
          this.core.messages.messagesByPeer,
          this.core.index,
          this.conversationsOfMessages(),
          this.core.bySessionKey,
        );
        let changed = false;
        // Rows already in the store are not applied again (the newest of each group is); final agent
        // answers whose open row the store still holds are applied again.
        const plan = replayPlan(
          this.core.index.replayRows,
          await this.core.storedSources(this.core.index.replayRows),
          this.reacted,
        );
        const entries = [...plan.entries, ...(await this.terminalRepairs(this.core.index))];
        const signature = entries.map((e) => e.key).join("\n");
        // Each row once; a failed one is retried on its own back-off while the others stand.
        if (signature !== this.replaySignature) {
          this.replaySignature = signature;
          await this.coordinator.request({
            entries,
            apply: ({ row }) => this.core.applier.applyGroupEnvelope(row.message, row.envelope),
            onApplied: () => this.ports.onCanonicalChange(),
            onFailure: (key, attempt, delayMs, error) =>
              console.warn(
                "[cloud-group] sync failed; retry scheduled",
                { key, attempt, delayMs },
                error instanceof Error ? error.message : error,
              ),
          });
        }
        await this.classifyLegacyTitleNotices(this.core.index);
        if (await this.applyCancels()) changed = true;
        if (changed) this.ports.onCanonicalChange();
      } while (this.again);
    })().finally(() => {
      this.running = null;
    });
    return this.running;
  }
}
