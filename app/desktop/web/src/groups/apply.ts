// Applying one received group envelope to the canonical store: member
// identities, the group session with its name, admins and channel title,
// status notices, leaves, and for messages the message row.
import type { GroupEnvelope, GroupMessagePayload } from "../envelopes/group";
import { defaultAgentId, humanIdentity } from "../envelopes/identity";
import type {
  CanonicalIdentity,
  CanonicalMessage,
  CanonicalParticipant,
  CanonicalSession,
  CanonicalState,
  JsonObject,
} from "../transcript/canonical";
import type { LocalMessage, WireConversation } from "../sync/wire";
import {
  acceptedChannelTitle,
  groupNotices,
  isPlaceholderGroupName,
  noticePresent,
  resolveAdmins,
  resolveGroupName,
} from "./groupRules";
import { acceptsStatus, agentTurnStatus } from "../turns/snapshots";
import { groupMessageStep } from "./messageStep";
import { activeMemberIds, boundToConversation, carriedGroup, trustedGroupEnvelope } from "./trust";

export interface MemberProfile {
  displayName?: string | null;
  tamsuId?: string | null;
  avatarUrl?: string | null;
}

export interface CanonicalDelta {
  identities: CanonicalIdentity[];
  sessions: CanonicalSession[];
  participants: CanonicalParticipant[];
  messages: CanonicalMessage[];
  removedMessageIds: string[];
}

export const emptyDelta = (): CanonicalDelta => ({
  identities: [],
  sessions: [],
  participants: [],
  messages: [],
  removedMessageIds: [],
});

function upsertBy<T>(list: T[], items: T[], key: (x: T) => string): T[] {
  if (items.length === 0) return list;
  const byKey = new Map(items.map((x) => [key(x), x]));
  const out = list.map((x) => byKey.get(key(x)) ?? x);
  const had = new Set(list.map(key));
  for (const x of items) if (!had.has(key(x))) out.push(x);
  return out;
}

// Agent-turn messages move only forward in the status order: a late
// "processing" does not reopen a final answer.
function upsertMessages(list: CanonicalMessage[], items: CanonicalMessage[]): CanonicalMessage[] {
  if (items.length === 0) return list;
  const current = new Map(list.map((m) => [m.id, m]));
  const kept = items.filter((next) => {
    const had = current.get(next.id);
    return (
      had?.messageKind !== "agent-turn" ||
      next.messageKind !== "agent-turn" ||
      acceptsStatus(agentTurnStatus(had), agentTurnStatus(next))
    );
  });
  return upsertBy(list, kept, (x) => x.id);
}

export function mergeDelta(state: CanonicalState, d: CanonicalDelta): CanonicalState {
  const removed = new Set(d.removedMessageIds);
  return {
    ...state,
    identities: upsertBy(state.identities, d.identities, (x) => x.id),
    sessions: upsertBy(state.sessions, d.sessions, (x) => x.id),
    participants: upsertBy(state.participants, d.participants, (x) => `${x.sessionId}\u0000${x.identityId}`),
    messages: upsertMessages(state.messages, d.messages).filter((m) => !removed.has(m.id)),
  };
}

function mergeInto(target: CanonicalDelta, d: CanonicalDelta) {
  target.identities = upsertBy(target.identities, d.identities, (x) => x.id);
  target.sessions = upsertBy(target.sessions, d.sessions, (x) => x.id);
  target.participants = upsertBy(target.participants, d.participants, (x) => `${x.sessionId}\u0000${x.identityId}`);
  const removed = new Set(d.removedMessageIds);
  target.messages = upsertMessages(target.messages, d.messages).filter((m) => !removed.has(m.id));
  target.removedMessageIds = [
    ...target.removedMessageIds.filter((id) => !d.messages.some((m) => m.id === id)),
    ...d.removedMessageIds,
  ];
}

export interface ApplierPorts {
  accountId(): string | null;
  state(): CanonicalState | null;
  localHumanIdentityId(): string | null;
  profile(accountId: string): Promise<MemberProfile | null>;
  invoke(name: string, request: JsonObject): Promise<unknown>;
  publish(delta: CanonicalDelta): void;
  onGroupMessage?(context: {
    envelope: GroupEnvelope;
    wire: LocalMessage;
    accountToIdentity: Map<string, string>;
  }): void;
  // A wire conversation by its id or session key; null when it is not known.
  conversation(idOrSession: string): WireConversation | null;
  // Where a downloaded attachment of a message lies on this device, when it was downloaded.
  localPath?(attachmentId: string, name: string | null): Promise<string | null>;
  now(): number;
}

export interface ApplyOptions {
  historyReplay?: boolean;
  catalogGroupTitle?: string | null;
  deferPublish?: boolean;
}

interface Member {
  accountId: string;
  tamsuId: string | null;
  displayName: string;
  avatarUrl: string | null;
  role: string;
  joinedAt: string | number | null;
}

const meta = (s: CanonicalSession | null | undefined): JsonObject =>
  s?.metadata && typeof s.metadata === "object" ? s.metadata : {};

export class GroupEnvelopeApplier {
  private prepared = new Map<string, { signature: string; human: string; spaceId: string; map: Map<string, string> }>();
  private deferred = emptyDelta();
  private account: string | null = null;

  constructor(private ports: ApplierPorts) {}

  private view(): CanonicalState | null {
    const s = this.ports.state();
    return s ? mergeDelta(s, this.deferred) : null;
  }

  private record(delta: CanonicalDelta, defer: boolean) {
    if (defer) mergeInto(this.deferred, delta);
    else this.ports.publish(delta);
  }

  flushCanonicalState() {
    const d = this.deferred;
    this.deferred = emptyDelta();
    if (
      d.identities.length ||
      d.sessions.length ||
      d.participants.length ||
      d.messages.length ||
      d.removedMessageIds.length
    )
      this.ports.publish(d);
  }

  async applyGroupEnvelope(wire: LocalMessage, received: GroupEnvelope, options: ApplyOptions = {}): Promise<void> {
    const accountId = this.ports.accountId();
    const human = this.ports.localHumanIdentityId();
    const state = this.view();
    if (!accountId || !state || !human) return;
    // Only the group of the conversation that carried it, and what its members may say there.
    const conversation = this.ports.conversation(wire.conversationId);
    const spaceMembers = (space: string) => {
      const c = this.ports.conversation(space);
      return c?.kind === "group" ? activeMemberIds(c) : null;
    };
    if (!boundToConversation(received, wire.fromAccountId, carriedGroup(conversation), spaceMembers)) return;
    const envelope = trustedGroupEnvelope(received, wire.fromAccountId, activeMemberIds(conversation));
    if (!envelope) return;
    if (accountId !== this.account) {
      this.account = accountId;
      this.prepared.clear();
    }
    const delta = emptyDelta();
    const defer = !!options.deferPublish;
    const catalog =
      options.catalogGroupTitle && !isPlaceholderGroupName(options.catalogGroupTitle)
        ? options.catalogGroupTitle
        : null;
    if (catalog || envelope.kind !== "group-message") this.prepared.delete(envelope.groupId);
    const session = state.sessions.find((s) => s.id === envelope.groupId) ?? null;
    const signature = preparationSignature(envelope, accountId);
    const cached = this.prepared.get(envelope.groupId);
    if (
      envelope.kind === "group-message" &&
      cached &&
      cached.signature === signature &&
      cached.human === human &&
      session
    ) {
      await this.messageStep(wire, envelope, accountId, cached.map, options, delta);
      this.record(delta, defer);
      return;
    }
    const members = await this.members(envelope, accountId, state);
    const map = new Map<string, string>();
    for (const m of members) {
      const identity = memberIdentity(m, accountId);
      delta.identities.push(identity);
      await this.ports.invoke("desktop_canonical_upsert_identity_fast", { request: identity as unknown as JsonObject });
      map.set(m.accountId, m.accountId === accountId ? human : identity.id);
    }
    const identityOf = (a: string) => map.get(a) ?? humanIdentity(a);
    const nameOf = (a: string) => members.find((m) => m.accountId === a)?.displayName ?? null;
    const time = Date.parse(wire.createdAt) || this.ports.now();
    const actorIdentity = identityOf(envelope.actor.accountId);
    const titleUpdate = envelope.kind === "group-title-update" || envelope.kind === "session-title-update";
    if (options.historyReplay && session && !catalog && !titleUpdate) {
      await this.writeNotices(
        state,
        envelope,
        wire,
        time,
        actorIdentity,
        null,
        nameOf,
        (a) => map.get(a) ?? null,
        delta,
        true,
      );
      if (envelope.kind === "group-message") await this.messageStep(wire, envelope, accountId, map, options, delta);
      this.record(delta, defer);
      return;
    }
    const spaceId = envelope.groupSpaceId ?? envelope.groupId;
    const space = state.sessions.find((s) => s.id === spaceId) ?? null;
    const creator =
      str(meta(session).groupCreatorIdentityId) ??
      str(meta(space).groupCreatorIdentityId) ??
      space?.createdByIdentityId ??
      session?.createdByIdentityId ??
      (envelope.createdByAccountId ? identityOf(envelope.createdByAccountId) : null) ??
      actorIdentity ??
      human;
    const name = resolveGroupName({
      session,
      space,
      spaceId,
      kind: envelope.kind,
      groupTitle: envelope.groupTitle,
      catalogTitle: catalog,
      envelopeTimeMs: time,
    });
    const admins = resolveAdmins({
      session,
      space,
      envelope,
      creatorIdentityId: creator,
      actorIdentityId: actorIdentity,
      identityOf,
      envelopeTimeMs: time,
    });
    const title = acceptedChannelTitle({
      envelope,
      sessionExists: !!session,
      adminIdentityIds: admins.adminIdentityIds,
      identityOf,
      envelopeTimeMs: time,
    });
    const written = await this.writeSession(
      envelope,
      members,
      session,
      space,
      spaceId,
      creator,
      name,
      admins,
      title,
      identityOf,
      time,
    );
    delta.sessions.push(written.session);
    delta.participants.push(...written.participants);
    await this.writeNotices(
      state,
      envelope,
      wire,
      time,
      actorIdentity,
      title,
      nameOf,
      (a) => map.get(a) ?? null,
      delta,
      false,
    );
    if (envelope.kind === "group-update") {
      for (const leave of envelope.memberLeaves) {
        const identityId = identityOf(leave.accountId);
        if (!mayRemove(actorIdentity, identityId, creator, admins.adminIdentityIds)) continue;
        const active = state.participants.some(
          (p) => p.sessionId === envelope.groupId && p.identityId === identityId && p.state === "active",
        );
        if (!active) continue;
        const next = (await this.ports.invoke("desktop_canonical_remove_session_participant", {
          request: { sessionId: envelope.groupId, identityId, removedByIdentityId: actorIdentity },
        })) as CanonicalState | null;
        const p = next?.participants?.find((x) => x.sessionId === envelope.groupId && x.identityId === identityId);
        if (p) delta.participants.push(p);
      }
    }
    if (envelope.kind === "group-message") {
      this.prepared.set(envelope.groupId, { signature, human, spaceId, map });
      await this.messageStep(wire, envelope, accountId, map, options, delta);
    }
    this.record(delta, defer);
  }

  private async members(envelope: GroupEnvelope, accountId: string, state: CanonicalState): Promise<Member[]> {
    const byAccount = new Map<string, Member>();
    const add = (m: Member) => {
      const had = byAccount.get(m.accountId);
      if (!had) byAccount.set(m.accountId, m);
      else {
        had.tamsuId ??= m.tamsuId;
        had.avatarUrl ??= m.avatarUrl;
        if (had.displayName === had.accountId && m.displayName !== m.accountId) had.displayName = m.displayName;
      }
    };
    const a = envelope.actor;
    add({
      accountId: a.accountId,
      tamsuId: a.tamsuId,
      displayName: a.displayName,
      avatarUrl: a.avatarUrl,
      role: a.role,
      joinedAt: null,
    });
    for (const p of envelope.participants) add({ ...p });
    if (!byAccount.has(accountId))
      add({ accountId, tamsuId: null, displayName: accountId, avatarUrl: null, role: "person", joinedAt: null });
    for (const m of byAccount.values()) {
      const profile = await this.ports.profile(m.accountId).catch(() => null);
      if (!profile) continue;
      if (profile.displayName) m.displayName = profile.displayName;
      if (profile.tamsuId) m.tamsuId = profile.tamsuId;
      if (profile.avatarUrl) m.avatarUrl = profile.avatarUrl;
    }
    for (const m of byAccount.values()) {
      if (m.displayName !== m.accountId) continue;
      const known = state.identities.find((i) => i.id === humanIdentity(m.accountId))?.displayName;
      if (known && known !== m.accountId) m.displayName = known;
    }
    return [...byAccount.values()];
  }

  private async writeSession(
    envelope: GroupEnvelope,
    members: Member[],
    session: CanonicalSession | null,
    space: CanonicalSession | null,
    spaceId: string,
    creator: string,
    name: { name: string | null; updatedAtMs: number },
    admins: ReturnType<typeof resolveAdmins>,
    title: ReturnType<typeof acceptedChannelTitle>,
    identityOf: (a: string) => string,
    time: number,
  ): Promise<{ session: CanonicalSession; participants: CanonicalParticipant[] }> {
    const spaceMeta = { ...meta(space) };
    delete spaceMeta.titleSource;
    delete spaceMeta.sessionTitleSource;
    const byJoin = [...members].sort((x, y) => {
      const jx = x.joinedAt === null ? null : String(x.joinedAt);
      const jy = y.joinedAt === null ? null : String(y.joinedAt);
      if ((jx === null) !== (jy === null)) return jx === null ? 1 : -1;
      if (jx !== null && jy !== null && jx !== jy) return jx < jy ? -1 : 1;
      return x.accountId < y.accountId ? -1 : 1;
    });
    const metadata: JsonObject = {
      ...spaceMeta,
      ...meta(session),
      schemaVersion: 1,
      kind: "chat-group",
      customName: name.name,
      groupId: spaceId,
      groupSpaceId: spaceId,
      groupCreatorIdentityId: creator,
      adminIdentityIds: admins.adminIdentityIds,
      initialContactIds: members.map((m) => `cloud:${m.accountId}`),
      initialParticipantNames: members.map((m) => m.displayName),
      avatarAccountIds: byJoin.map((m) => m.accountId),
      memberApprovalPolicy: "under-50-open",
      createdFrom: "cloud-group-sync",
    };
    if (name.updatedAtMs > 0) metadata.groupNameUpdatedAtMs = name.updatedAtMs;
    if (admins.applied) metadata.groupAdminUpdatedAtMs = time;
    if (title) {
      Object.assign(metadata, {
        sessionTitleSource: title.titleSource,
        sessionTitleRevision: title.titleRevision,
        sessionTitlePolicyVersion: title.titlePolicyVersion,
        sessionTitleUpdatedAtMs: title.updatedAtMs,
        sessionTitleUpdatedByAccountId: title.updatedByAccountId,
      });
    }
    const request: JsonObject = {
      id: envelope.groupId,
      kind: "group",
      title: title?.title ?? session?.title ?? "New chat",
      status: "active",
      createdByIdentityId: creator,
      primaryIdentityId: null,
      relationshipIdentityId: null,
      participantIdentityIds: members.map((m) => identityOf(m.accountId)).filter((id) => id !== creator),
      metadata,
    };
    const reply = (await this.ports.invoke("desktop_canonical_open_or_create_session_fast", { request })) as {
      session?: CanonicalSession;
      participants?: CanonicalParticipant[];
    } | null;
    const now = Date.now();
    const written: CanonicalSession = reply?.session ?? {
      id: envelope.groupId,
      kind: "group",
      title: String(request.title),
      status: "active",
      createdByIdentityId: creator,
      metadata,
      createdAtMs: session?.createdAtMs ?? now,
      updatedAtMs: now,
    };
    return { session: { ...written, title: String(request.title), metadata }, participants: reply?.participants ?? [] };
  }

  private async writeNotices(
    state: CanonicalState,
    envelope: GroupEnvelope,
    wire: LocalMessage,
    time: number,
    actorIdentity: string,
    title: ReturnType<typeof acceptedChannelTitle>,
    nameOf: (a: string) => string | null,
    identityOf: (a: string) => string | null,
    delta: CanonicalDelta,
    lightReplay: boolean,
  ) {
    const stored = [...state.messages, ...delta.messages];
    const notices = groupNotices({
      envelope,
      wireMessageId: wire.messageId,
      envelopeTimeMs: time,
      actorIdentityId: actorIdentity,
      channelTitle: title,
      nameOf,
      identityOf,
    }).filter((n) => !lightReplay || n.content.kind === "channel-created" || n.content.kind === "group-member-joined");
    for (const n of notices) {
      if (noticePresent(stored, n)) continue;
      const { matchById: _ignored, ...row } = n;
      void _ignored;
      const message: CanonicalMessage = { ...row, parentMessageId: null, sequenceNum: 0 };
      await this.ports.invoke("desktop_canonical_upsert_message_fast", { request: message as unknown as JsonObject });
      delta.messages.push(message);
      stored.push(message);
    }
  }

  // The files of the message already downloaded here, by attachment id.
  private async localPaths(wire: LocalMessage, m: GroupMessagePayload): Promise<Map<string, string> | undefined> {
    const lookup = this.ports.localPath;
    const attachments = (wire.attachments.length ? wire.attachments : m.attachments) as Array<{
      attachmentId?: unknown;
      name?: unknown;
    }>;
    if (!lookup || attachments.length === 0) return undefined;
    const out = new Map<string, string>();
    for (const a of attachments) {
      const id = typeof a?.attachmentId === "string" ? a.attachmentId : "";
      const path = id ? await lookup(id, typeof a.name === "string" ? a.name : null).catch(() => null) : null;
      if (path) out.set(id, path);
    }
    return out.size ? out : undefined;
  }

  private async messageStep(
    wire: LocalMessage,
    envelope: GroupEnvelope,
    accountId: string,
    map: Map<string, string>,
    options: ApplyOptions,
    delta: CanonicalDelta,
  ) {
    if (!envelope.message) return;
    const state = this.view();
    if (!state) return;
    const step = groupMessageStep({
      envelope: envelope as GroupEnvelope & { message: GroupMessagePayload },
      wire,
      accountId,
      identityOf: (a) => map.get(a) ?? null,
      stored: [...state.messages, ...delta.messages],
      identities: [...state.identities, ...delta.identities],
      localPaths: await this.localPaths(wire, envelope.message),
    });
    if (!step) return;
    if ("refused" in step) {
      console.warn("[cloud-group] message refused:", step.refused);
      return;
    }
    if (step.agentIdentity) {
      await this.ports.invoke("desktop_canonical_upsert_identity_fast", { request: step.agentIdentity });
      delta.identities.push(step.agentIdentity as unknown as CanonicalIdentity);
    }
    const row = step.row ?? step.attachmentPaths;
    if (row) {
      const saved = (await this.ports.invoke("desktop_canonical_upsert_message_fast", {
        request: row as unknown as JsonObject,
      })) as CanonicalMessage | null;
      delta.messages.push(saved && typeof saved === "object" && "id" in saved ? saved : row);
    }
    delta.removedMessageIds.push(...step.removeIds);
    if (!options.historyReplay) this.ports.onGroupMessage?.({ envelope, wire, accountToIdentity: map });
  }
}

const str = (v: unknown): string | null => (typeof v === "string" && v ? v : null);

// Who may take a member out of the group, by the roles the group itself
// holds: anyone leaves on their own; an administrator removes a member who
// is neither an administrator nor the creator.
function mayRemove(
  actorIdentityId: string,
  leavingIdentityId: string,
  creatorIdentityId: string,
  adminIdentityIds: readonly string[],
): boolean {
  if (leavingIdentityId === actorIdentityId) return true;
  return (
    adminIdentityIds.includes(actorIdentityId) &&
    leavingIdentityId !== creatorIdentityId &&
    !adminIdentityIds.includes(leavingIdentityId)
  );
}

// The member identity written for each account of the group.
export function memberIdentity(
  m: Member,
  accountId: string,
): CanonicalIdentity & { sourceHostId: string | null; sourceIdentityId: string | null } {
  const self = m.accountId === accountId;
  const avatar = m.avatarUrl ?? null;
  return {
    id: humanIdentity(m.accountId),
    kind: "human",
    displayName: m.displayName,
    source: self ? "local" : "cloud",
    sourceHostId: self ? null : "cloud",
    sourceIdentityId: self ? null : m.accountId,
    humanId: m.accountId,
    agentId: null,
    avatarKey: avatar?.startsWith("tamsu-avatar://")
      ? avatar.slice("tamsu-avatar://".length)
      : m.accountId || "cloud-account",
    profileImageUrl:
      avatar && !avatar.startsWith("tamsu-avatar://pixel") && /^(https?:|data:image\/)/i.test(avatar) ? avatar : null,
    metadata: {
      accountId: m.accountId,
      tamsuId: m.tamsuId,
      cloudGroupParticipant: true,
      defaultAgentId: defaultAgentId(m.accountId),
      defaultAgentDisplayName: "Tamsu",
      defaultAgentAvatarUrl: null,
      defaultAgentAvatarSeed: defaultAgentId(m.accountId),
    },
  };
}

// What decides whether a group needs preparing again.
export function preparationSignature(e: GroupEnvelope, accountId: string): string {
  const members = new Map<string, unknown[]>();
  const a = e.actor;
  members.set(a.accountId, [
    a.accountId,
    a.tamsuId,
    a.displayName,
    a.avatarUrl,
    a.agentId,
    a.agentDisplayName,
    a.agentAvatarUrl,
    a.role,
  ]);
  for (const p of e.participants)
    if (!members.has(p.accountId))
      members.set(p.accountId, [
        p.accountId,
        p.tamsuId,
        p.displayName,
        p.avatarUrl,
        defaultAgentId(p.accountId),
        "Tamsu",
        null,
        p.role,
      ]);
  if (!members.has(accountId)) members.set(accountId, [accountId]);
  const sorted = [...members.entries()].sort(([x], [y]) => (x < y ? -1 : 1)).map(([, v]) => v);
  return JSON.stringify([
    e.kind,
    e.groupId,
    e.groupSpaceId ?? e.groupId,
    e.groupTitle,
    e.createdByAccountId,
    sorted,
    e.sessionTitle,
    e.memberJoins,
    e.memberLeaves,
  ]);
}
