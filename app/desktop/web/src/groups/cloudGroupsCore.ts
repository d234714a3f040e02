// The cloud groups' state beside the workspace: the canonical state this page holds of the groups, the envelope
// applier writing into it, the received messages, and what the store already holds of them. The groups are built
// in layers, each a module of its own: this core, history (cloudGroupsHistory), replay (cloudGroupsReplay), and
// sending with the conversation source (cloudGroups), each extending the one before.
import { canonicalSessionMessages } from "../bridge/commands";
import type { GroupEnvelope, GroupMessagePayload } from "../envelopes/group";
import type { SendOptions } from "../sync/engine";
import { sessionKey, type LocalMessage, type WireConversation, type WireMessage } from "../sync/wire";
import type { CanonicalMessage, CanonicalState } from "../transcript/canonical";
import { CloudMessages } from "../sync/cloudMessages";
import { GroupEnvelopeApplier, mergeDelta, type CanonicalDelta } from "./apply";
import type { GroupIndex, GroupRow } from "./groupIndex";
import type { GroupOutbox } from "./outbox";
import type { DeliveryWriter } from "./outboxLoop";
import type { MemberProfiles } from "./profiles";
import { groupRowSource } from "./repairs";

export interface CloudGroupsPorts {
  accountId: string;
  // The received messages the group envelopes are read from (the window's, which the direct chats read too).
  messages?: CloudMessages;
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
  historyPage?: (
    token: string,
    conversationId: string,
    beforeSequence: number,
    limit: number,
  ) => Promise<{ messages: WireMessage[] }>;
  // A received (not replayed) group message, for the agent request handling.
  // Requests whose answer here was interrupted by a restart.
  onInterrupted?: (requestIds: string[]) => void;
  // An accepted cancellation of a group request.
  onCancel?: (requestId: string) => void;
  onGroupMessage?: (request: {
    envelope: GroupEnvelope & { message: GroupMessagePayload };
    wire: LocalMessage;
  }) => void;
  // After a message went out: the cloud is asked to run the agents of others that the user's requests wait for.
  fallbackClaims?: () => Promise<unknown>;
  now?: () => number;
  uuid?: () => string;
}

// What the store's lookup of message sources takes at once.
const SOURCE_LOOKUP_LIMIT = 50000;

export const isGroupSession = (state: CanonicalState | null, id: string) =>
  !!state?.sessions.some((s) => s.id === id && s.kind === "group");

/** The groups' state, which the history, the replay and sending read and change. */
export class CloudGroupsCore {
  readonly messages: CloudMessages;
  state: CanonicalState | null = null;
  index: GroupIndex | null = null;
  readonly sourcesChecked = new Set<string>();
  readonly sourcesStored = new Set<string>();
  disposed = false;
  catalog: WireConversation[] | null = null;
  readonly applier: GroupEnvelopeApplier;

  constructor(readonly ports: CloudGroupsPorts) {
    this.messages = ports.messages ?? new CloudMessages(ports.accountId);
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
        if (envelope.message)
          ports.onGroupMessage?.({ envelope: envelope as GroupEnvelope & { message: GroupMessagePayload }, wire });
      },
      now: () => this.now(),
    });
  }

  now() {
    return this.ports.now?.() ?? Date.now();
  }

  /** Rows written outside the envelope applier (the agent's answers here) join the state. */
  mergeRow(row: CanonicalMessage, removeIds: string[] = []) {
    if (this.state)
      this.state = mergeDelta(this.state, {
        identities: [],
        sessions: [],
        participants: [],
        messages: [row],
        removedMessageIds: removeIds,
      });
    this.ports.onCanonicalChange();
  }

  // Which of the rows' message sources the store already holds; each source is asked once.
  async storedSources(rows: readonly GroupRow[]): Promise<ReadonlySet<string>> {
    const unchecked = new Map<string, { sourceTransport: string; sourceEventId: string }>();
    for (const row of rows) {
      const source = groupRowSource(row);
      if (source && !this.sourcesChecked.has(source.sourceEventId)) unchecked.set(source.sourceEventId, source);
    }
    const asked = [...unchecked.values()];
    try {
      for (let at = 0; at < asked.length; at += SOURCE_LOOKUP_LIMIT) {
        const found = (await this.ports.invoke("desktop_canonical_existing_message_sources", {
          sources: asked.slice(at, at + SOURCE_LOOKUP_LIMIT),
        })) as Array<{ sourceEventId?: unknown }> | null;
        for (const f of Array.isArray(found) ? found : [])
          if (typeof f?.sourceEventId === "string") this.sourcesStored.add(f.sourceEventId);
      }
    } catch (error) {
      console.warn(
        "[cloud-group] durable replay lookup failed; using full replay",
        error instanceof Error ? error.message : error,
      );
    }
    for (const id of unchecked.keys()) this.sourcesChecked.add(id);
    return this.sourcesStored;
  }

  // The stored messages of a group: those this page holds, else the newest page of the store.
  async storedMessages(groupId: string): Promise<CanonicalMessage[]> {
    const held = (this.state?.messages ?? []).filter((m) => m.sessionId === groupId);
    const page = await canonicalSessionMessages<{ messages?: CanonicalMessage[] }>(
      groupId,
      { limit: 50 },
      this.ports.invoke,
    ).catch(() => null);
    const out = new Map((page?.messages ?? []).map((m) => [m.id, m]));
    for (const m of held) out.set(m.id, m);
    return [...out.values()];
  }

  sleep(ms: number): Promise<void> {
    return this.ports.sleep?.(ms) ?? new Promise((resolve) => setTimeout(resolve, ms));
  }

  // The cloud conversation of an id or a group's session key (a channel's space among them), from the
  // sync or from the catalogue read at the start.
  readonly bySessionKey = (idOrSession: string): WireConversation | null =>
    this.ports.conversation(idOrSession) ??
    this.catalog?.find((c) => c.id === idOrSession || sessionKey(c) === idOrSession) ??
    null;
}
