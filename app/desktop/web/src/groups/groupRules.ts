// The decisions taken when a group envelope is applied: the group's name,
// its administrators, the channel title, and the status notices with their
// ids and texts. Pure functions over the stored sessions and the envelope.
import type { GroupEnvelope, SessionTitle } from "../envelopes/group";
import type { CanonicalMessage, CanonicalSession, JsonObject } from "../transcript/canonical";

const PLACEHOLDER_NAMES = new Set(["group", "session", "new session", "new chat", "untitled session"]);

export function isPlaceholderGroupName(name: unknown): boolean {
  const t = typeof name === "string" ? name.trim() : "";
  if (!t || t.startsWith("session:") || t.startsWith("bridge:") || t.startsWith("canonical:")) return true;
  return PLACEHOLDER_NAMES.has(t.replace(/^#\s*/, "").toLowerCase());
}

const meta = (s: CanonicalSession | null | undefined): JsonObject =>
  s?.metadata && typeof s.metadata === "object" ? s.metadata : {};
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export interface NameDecision {
  name: string | null;
  updatedAtMs: number;
}

// Step "group name": stored candidates (the space session and this one),
// then whether the incoming name may replace the stored one.
export function resolveGroupName(args: {
  session: CanonicalSession | null;
  space: CanonicalSession | null;
  spaceId: string;
  kind: GroupEnvelope["kind"];
  groupTitle: string | null;
  catalogTitle: string | null;
  envelopeTimeMs: number;
}): NameDecision {
  const all = [args.space, args.session].filter((s): s is CanonicalSession => !!s);
  let candidates = all
    .map((s) => ({
      sessionId: s.id,
      name: typeof meta(s).customName === "string" ? (meta(s).customName as string).trim() : "",
      at: num(meta(s).groupNameUpdatedAtMs),
    }))
    .filter((c) => !isPlaceholderGroupName(c.name));
  if (all.some((s) => s.id === args.spaceId))
    candidates = candidates.filter((c) => c.sessionId === args.spaceId || c.at > 0);
  candidates.sort((a, b) => {
    if (a.at > 0 !== b.at > 0) return a.at > 0 ? -1 : 1;
    if (a.at !== b.at) return b.at - a.at;
    const ra = a.sessionId === args.spaceId;
    const rb = b.sessionId === args.spaceId;
    if (ra !== rb) return ra ? -1 : 1;
    if (a.sessionId !== b.sessionId) return a.sessionId < b.sessionId ? -1 : 1;
    return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
  });
  const stored = candidates[0] ?? null;
  const newest = Math.max(0, ...candidates.map((c) => c.at));
  const naming = args.kind === "group-invite" || args.kind === "group-update" || args.kind === "group-title-update";
  const catalog = args.catalogTitle && !isPlaceholderGroupName(args.catalogTitle) ? args.catalogTitle.trim() : null;
  const incoming =
    catalog ?? (naming && args.groupTitle && !isPlaceholderGroupName(args.groupTitle) ? args.groupTitle.trim() : null);
  if (incoming && (!stored || ((catalog || args.kind === "group-title-update") && args.envelopeTimeMs >= newest))) {
    return { name: incoming, updatedAtMs: args.envelopeTimeMs };
  }
  return stored ? { name: stored.name, updatedAtMs: stored.at } : { name: null, updatedAtMs: 0 };
}

export interface AdminDecision {
  adminIdentityIds: string[];
  updatedAtMs: number;
  applied: boolean;
}

// Step "administrators": only the creator changes the list, and never with
// an envelope older than the stored list.
export function resolveAdmins(args: {
  session: CanonicalSession | null;
  space: CanonicalSession | null;
  envelope: GroupEnvelope;
  creatorIdentityId: string;
  actorIdentityId: string;
  identityOf: (accountId: string) => string;
  envelopeTimeMs: number;
}): AdminDecision {
  const sources = [args.session, args.space].filter((s): s is CanonicalSession => !!s);
  sources.sort((a, b) => num(meta(b).groupAdminUpdatedAtMs) - num(meta(a).groupAdminUpdatedAtMs));
  const source = sources[0] ?? null;
  const storedIds = Array.isArray(meta(source).adminIdentityIds)
    ? (meta(source).adminIdentityIds as unknown[]).filter((x): x is string => typeof x === "string")
    : [];
  const storedAt = num(meta(source).groupAdminUpdatedAtMs);
  const { envelope } = args;
  const changes = envelope.kind === "group-invite" || envelope.kind === "group-update";
  const byCreator =
    args.actorIdentityId === args.creatorIdentityId && (!!args.session || envelope.kind === "group-invite");
  const creatorFirst = (ids: string[]) =>
    [args.creatorIdentityId, ...ids].filter((id, i, list) => list.indexOf(id) === i);
  if (changes && byCreator && args.envelopeTimeMs >= storedAt) {
    const admins = envelope.participants.filter((p) => p.role === "admin").map((p) => args.identityOf(p.accountId));
    return { adminIdentityIds: creatorFirst(admins), updatedAtMs: args.envelopeTimeMs, applied: true };
  }
  return { adminIdentityIds: creatorFirst(storedIds), updatedAtMs: storedAt, applied: false };
}

// Step "channel title": the record counts only when an administrator set it,
// except in the invite that creates a new channel.
export function acceptedChannelTitle(args: {
  envelope: GroupEnvelope;
  sessionExists: boolean;
  adminIdentityIds: string[];
  identityOf: (accountId: string) => string;
  envelopeTimeMs: number;
}): SessionTitle | null {
  const { envelope } = args;
  let record = envelope.sessionTitle;
  if (
    envelope.kind === "group-invite" &&
    envelope.channelCreated &&
    !args.sessionExists &&
    record?.updatedByAccountId === envelope.actor.accountId
  )
    return record;
  if (!record && envelope.kind === "session-title-update" && envelope.groupTitle) {
    record = {
      title: envelope.groupTitle,
      titleSource: "manual",
      titleRevision: 1,
      titlePolicyVersion: 1,
      updatedAtMs: args.envelopeTimeMs,
      updatedByAccountId: envelope.actor.accountId,
    };
  }
  if (!record) return null;
  return args.adminIdentityIds.includes(args.identityOf(record.updatedByAccountId)) ? record : null;
}

export interface Notice {
  id: string;
  sessionId: string;
  senderIdentityId: string;
  senderRole: "system";
  messageKind: "status";
  contentText: string;
  content: JsonObject;
  status: "complete";
  createdAtMs: number;
  sourceTransport: string;
  sourceEventId: string;
  matchById?: true;
}

const someone = (name: string | null | undefined) => (name?.trim() ? name.trim() : "Someone");

function notice(base: Omit<Notice, "senderRole" | "messageKind" | "status" | "sourceEventId">): Notice {
  return {
    ...base,
    senderRole: "system",
    messageKind: "status",
    status: "complete",
    sourceEventId: `${base.sourceTransport}:${base.id}`,
  };
}

export function groupNotices(args: {
  envelope: GroupEnvelope;
  wireMessageId: string | null;
  envelopeTimeMs: number;
  actorIdentityId: string;
  channelTitle: SessionTitle | null;
  nameOf: (accountId: string) => string | null;
  identityOf: (accountId: string) => string | null;
}): Notice[] {
  const { envelope } = args;
  const actorName = someone(args.nameOf(envelope.actor.accountId) ?? envelope.actor.displayName);
  const out: Notice[] = [];
  const base = {
    sessionId: envelope.groupId,
    senderIdentityId: args.actorIdentityId,
    createdAtMs: args.envelopeTimeMs,
  };
  if (envelope.kind === "group-invite" && envelope.channelCreated) {
    out.push(
      notice({
        ...base,
        id: `channel-created:${envelope.groupId}`,
        contentText: `${actorName} created this channel.`,
        content: { kind: "channel-created" },
        sourceTransport: "cloud-group-channel-created",
      }),
    );
  }
  const rename = (scope: "session" | "group", title: string, name: string) => {
    const suffix = args.wireMessageId ?? `${envelope.groupId}:${args.envelopeTimeMs}`;
    const kind = scope === "session" ? "session-title-update" : "group-title-update";
    const content: JsonObject = { kind, scope, title, actorDisplayName: name };
    if (scope === "group") content.sourceControlKind = "group-title-update";
    out.push(
      notice({
        ...base,
        id: `cloud-${scope}-title-notice:${suffix}`,
        contentText: `${name} changed the ${scope === "session" ? "channel" : "group"} name to ${title}`,
        content,
        sourceTransport: scope === "session" ? "cloud-group-session-title-update" : "cloud-group-title-update",
      }),
    );
  };
  if (envelope.kind === "session-title-update" && args.channelTitle && !envelope.sessionTitleSyncOnly) {
    rename("session", args.channelTitle.title, someone(args.nameOf(args.channelTitle.updatedByAccountId)));
  }
  if (envelope.kind === "group-title-update" && envelope.groupTitle && !isPlaceholderGroupName(envelope.groupTitle)) {
    rename("group", envelope.groupTitle, actorName);
  }
  if (envelope.kind === "group-invite") {
    for (const join of envelope.memberJoins) {
      const member = args.identityOf(join.accountId);
      if (!member) continue;
      const memberName = someone(args.nameOf(join.accountId) ?? join.displayName);
      out.push({
        ...notice({
          ...base,
          id: `msg:group-member-join:${join.eventId}:${envelope.groupId}`,
          contentText: `${memberName} joined the group, invited by ${actorName}.`,
          content: {
            kind: "group-member-joined",
            eventId: join.eventId,
            memberIdentityId: member,
            memberDisplayName: memberName,
            invitedByIdentityId: args.actorIdentityId,
            invitedByDisplayName: actorName,
          },
          createdAtMs: join.createdAtMs,
          sourceTransport: "group-member-join",
        }),
        matchById: true,
      });
    }
  }
  return out;
}

const contentOf = (m: CanonicalMessage): JsonObject =>
  m.content && typeof m.content === "object" && !Array.isArray(m.content) ? (m.content as JsonObject) : {};

// A notice is present when the same notice (session, sender, kind, scope and
// title) exists within 10 s of it; join notices only by their id.
export function noticePresent(messages: readonly CanonicalMessage[], n: Notice): boolean {
  if (messages.some((m) => m.id === n.id)) return true;
  if (n.matchById) return false;
  return messages.some((m) => {
    if (m.sessionId !== n.sessionId || m.senderIdentityId !== n.senderIdentityId) return false;
    const c = contentOf(m);
    return (
      c.kind === n.content.kind &&
      (c.scope ?? null) === (n.content.scope ?? null) &&
      (c.title ?? null) === (n.content.title ?? null) &&
      Math.abs(m.createdAtMs - n.createdAtMs) <= 10000
    );
  });
}
