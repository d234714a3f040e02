// Canonical sessions of the catalogue as conversations: kind, name, label, time, unread and running state.
import type { CanonicalSession, CanonicalState } from "../transcript/canonical";
import { asObject, text } from "../transcript/canonical";
import { indexState, type SessionProjection } from "../transcript/projection";
import { dayTimeLabel, isPlaceholderTitle } from "../transcript/wording";
import {
  directnessLabel,
  type ChatConversation,
  type ConversationParticipant,
  type ConversationType,
} from "../chats/conversation";

const GROUP_PLACEHOLDERS = new Set(["group", "session", "new session", "new chat", "untitled session"]);

/** A session name that counts as a custom group name: not empty, not id-like, not a placeholder. */
export function isCustomGroupName(name: string | null | undefined): boolean {
  const value = (name ?? "").trim();
  if (!value || /^(?:session:|bridge:|canonical:)/.test(value)) return false;
  return !GROUP_PLACEHOLDERS.has(value.replace(/^#\s*/, "").trim().toLowerCase());
}

const strings = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === "string" && item.length > 0) : [];

/** The active participants of a session with their identities. */
export function participantsOf(session: CanonicalSession, state: CanonicalState): ConversationParticipant[] {
  const identities = indexState(state).identities;
  const out: ConversationParticipant[] = [];
  for (const participant of state.participants) {
    if (participant.sessionId !== session.id || (participant.state && participant.state !== "active")) continue;
    const identity = identities.get(participant.identityId);
    const owner = identity?.ownerIdentityId ? identities.get(identity.ownerIdentityId)?.displayName : undefined;
    out.push({
      id: participant.identityId,
      kind: identity?.kind ?? (participant.identityId.startsWith("human:") ? "human" : "agent"),
      role: participant.role,
      name: identity?.displayName ?? "",
      humanId: identity?.humanId ?? null,
      agentId: identity?.agentId ?? null,
      ownerId: identity?.ownerIdentityId ?? null,
      sourceId: identity?.source ?? null,
      ...(owner ? { ownerName: owner } : {}),
    });
  }
  return out;
}

export function conversationType(session: CanonicalSession, state: CanonicalState): ConversationType {
  switch (session.kind) {
    case "self-agent":
      return "owned-agent";
    case "direct-agent":
      return "external-agent";
    case "direct-person":
    case "relationship": {
      const primary = session.primaryIdentityId
        ? indexState(state).identities.get(session.primaryIdentityId)
        : undefined;
      return primary?.kind === "agent" ? "external-agent" : "person";
    }
    case "group":
      return "group";
    default:
      return "owned-agent";
  }
}

function spaceIdOf(session: CanonicalSession): string {
  const metadata = asObject(session.metadata);
  const raw = text(metadata.continuedFromSpaceId) || text(metadata.groupSpaceId) || text(metadata.groupId);
  return raw.replace(/^group:/, "");
}

function customTitle(session: CanonicalSession): string | null {
  const source = text(asObject(session.metadata).titleSource);
  const title = session.title?.trim() ?? "";
  if (!title) return null;
  if (["manual", "imported", "external"].includes(source)) return title;
  return !isPlaceholderTitle(title) && source !== "placeholder" ? title : null;
}

/** The name of a canonical session; untitled channels of a group are numbered by creation order. */
export function canonicalSessionName(
  session: CanonicalSession,
  state: CanonicalState,
  projection: SessionProjection | null,
  reliableGroupTitle?: string | null,
): string {
  if (session.kind === "group") {
    if (reliableGroupTitle) return reliableGroupTitle;
    const own = customTitle(session);
    if (own) return own;
    // The group's first session stands for the group: it takes the group's name rather than a number.
    const groupName = groupNameOf(session);
    if (groupName && spaceIdOf(session) === session.id.replace(/^group:/, "")) return groupName;
    const space = spaceIdOf(session);
    const channels = state.sessions
      .filter((other) => other.kind === "group" && spaceIdOf(other) === space)
      .sort((a, b) => a.createdAtMs - b.createdAtMs || (a.id < b.id ? -1 : 1));
    return `Channel ${channels.findIndex((other) => other.id === session.id) + 1}`;
  }
  const own = customTitle(session);
  if (own) return own;
  const rows = projection?.rows ?? [];
  const first =
    rows.find((row) => row.role === "user" && row.text.trim()) ??
    rows.find((row) => row.role !== "system" && (row.text || row.turn?.assistantText));
  return first ? (first.text || first.turn?.assistantText || "").trim() : session.title;
}

/**
 * A group session's custom group name: its `customName`; a root session (whose id is the space id)
 * without one also lends its own custom title, as groups made before `customName` was written carry it.
 */
function groupNameOf(session: CanonicalSession): string | undefined {
  const name = text(asObject(session.metadata).customName);
  if (isCustomGroupName(name)) return name.trim();
  const root = spaceIdOf(session) === session.id.replace(/^group:/, "");
  return root && isCustomGroupName(session.title) ? session.title.trim() : undefined;
}

export function canonicalConversation(
  session: CanonicalSession,
  state: CanonicalState,
  projection: SessionProjection | null,
  nowMs: number,
): ChatConversation {
  const type = conversationType(session, state);
  const rows = projection?.rows ?? [];
  const time = projection?.latestReadable?.createdAtMs ?? session.lastMessageAtMs ?? session.updatedAtMs;
  const running = rows.some(
    (row) =>
      (row.turn && !row.turn.completed) ||
      (row.statusChips ?? []).some((chip) => ["sending", "processing", "pending"].includes(chip)),
  );
  const viewer = state.profile?.humanIdentityId;
  const mark = state.participants.find(
    (participant) => participant.sessionId === session.id && participant.identityId === viewer,
  )?.lastReadMessageId;
  const cloudUnread = Math.max(0, Math.floor(Number(asObject(session.metadata).cloudUnreadCount) || 0));
  const unread = projection?.latestReadable && mark === projection.latestReadable.id ? 0 : cloudUnread;
  const metadata = asObject(session.metadata);
  const participants = participantsOf(session, state);
  const group =
    session.kind === "group"
      ? {
          groupCreatorIdentityId:
            text(metadata.groupCreatorIdentityId) || text(metadata.createdByIdentityId) || session.createdByIdentityId,
          groupAdminIdentityIds: strings(metadata.adminIdentityIds),
          customGroupName: groupNameOf(session),
          groupNameUpdatedAtMs:
            typeof metadata.groupNameUpdatedAtMs === "number" ? metadata.groupNameUpdatedAtMs : undefined,
          groupAdminUpdatedAtMs:
            typeof metadata.groupAdminUpdatedAtMs === "number" ? metadata.groupAdminUpdatedAtMs : undefined,
        }
      : {};
  const source = text(metadata.source);
  // A fork made on another device names where it came from (the cloud's fork lineage), as a fork made here does.
  const fork = session.kind === "group" ? {} : asObject(metadata.fork);
  const forkedFromSessionId = text(fork.forkedFromSessionId);
  const forkedFromMessageId = text(fork.forkedFromMessageId);
  const aliases = Array.isArray(fork.forkedFromMessageAliases)
    ? fork.forkedFromMessageAliases.map(text).filter((x): x is string => !!x)
    : [];
  return {
    id: session.id,
    canonicalSessionId: session.id,
    canonicalParticipants: participants,
    ...group,
    name: canonicalSessionName(session, state, projection),
    type,
    directness: directnessLabel(session.id, type),
    participants: (projection?.participants ?? [])
      .map((participant) => participant.identity.displayName)
      .filter(Boolean),
    messages: rows,
    unread,
    statusIndicator: running ? { label: "Running", tone: "running" } : null,
    participantSpaceId: session.kind === "group" ? spaceIdOf(session) || undefined : undefined,
    createdAtMs: session.createdAtMs,
    ...(source ? { sessionSource: source } : {}),
    ...(forkedFromSessionId && forkedFromSessionId !== session.id
      ? {
          forkedFromSessionId,
          ...(forkedFromMessageId ? { forkedFromMessageId } : {}),
          ...(aliases.length ? { forkedFromMessageAliases: aliases } : {}),
        }
      : {}),
    updatedAtMs: time,
    updatedAtLabel: dayTimeLabel(time, nowMs),
  };
}

/** Projects, archived sessions and drafts give no chat conversation; the rest stand newest first. */
export function chatSessionsOf(state: CanonicalState): CanonicalSession[] {
  return state.sessions.filter(
    (session) => session.kind !== "project" && session.status !== "archived" && !session.id.startsWith("draft:"),
  );
}
