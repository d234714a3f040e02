// Canonical sessions of the catalogue as conversations: kind, name, label, time, unread and running state.
import type { CanonicalSession, CanonicalState } from "../transcript/canonical";
import { asObject, text } from "../transcript/canonical";
import { indexState, type SessionProjection } from "../transcript/projection";
import { dayTimeLabel, isPlaceholderTitle } from "../transcript/wording";
import { directnessLabel, type ChatConversation, type ConversationType } from "./conversation";

export function conversationType(session: CanonicalSession, state: CanonicalState): ConversationType {
  switch (session.kind) {
    case "self-agent":
      return "owned-agent";
    case "direct-agent":
      return "external-agent";
    case "direct-person":
    case "relationship": {
      const primary = session.primaryIdentityId ? indexState(state).identities.get(session.primaryIdentityId) : undefined;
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
export function canonicalSessionName(session: CanonicalSession, state: CanonicalState, projection: SessionProjection | null, reliableGroupTitle?: string | null): string {
  if (session.kind === "group") {
    if (reliableGroupTitle) return reliableGroupTitle;
    const own = customTitle(session);
    if (own) return own;
    const space = spaceIdOf(session);
    const channels = state.sessions
      .filter((other) => other.kind === "group" && spaceIdOf(other) === space)
      .sort((a, b) => a.createdAtMs - b.createdAtMs || (a.id < b.id ? -1 : 1));
    return `Channel ${channels.findIndex((other) => other.id === session.id) + 1}`;
  }
  const own = customTitle(session);
  if (own) return own;
  const rows = projection?.rows ?? [];
  const first = rows.find((row) => row.role === "user" && row.text.trim()) ?? rows.find((row) => row.role !== "system" && (row.text || row.turn?.assistantText));
  return first ? (first.text || first.turn?.assistantText || "").trim() : session.title;
}

export function canonicalConversation(session: CanonicalSession, state: CanonicalState, projection: SessionProjection | null, nowMs: number): ChatConversation {
  const type = conversationType(session, state);
  const rows = projection?.rows ?? [];
  const time = projection?.latestReadable?.createdAtMs ?? session.lastMessageAtMs ?? session.updatedAtMs;
  const running = rows.some(
    (row) => (row.turn && !row.turn.completed) || (row.statusChips ?? []).some((chip) => ["sending", "processing", "pending"].includes(chip)),
  );
  const viewer = state.profile?.humanIdentityId;
  const mark = state.participants.find((participant) => participant.sessionId === session.id && participant.identityId === viewer)?.lastReadMessageId;
  const cloudUnread = Math.max(0, Math.floor(Number(asObject(session.metadata).cloudUnreadCount) || 0));
  const unread = projection?.latestReadable && mark === projection.latestReadable.id ? 0 : cloudUnread;
  return {
    id: session.id,
    canonicalSessionId: session.id,
    name: canonicalSessionName(session, state, projection),
    type,
    directness: directnessLabel(session.id, type),
    participants: (projection?.participants ?? []).map((participant) => participant.identity.displayName).filter(Boolean),
    messages: rows,
    unread,
    statusIndicator: running ? { label: "Running", tone: "running" } : null,
    participantSpaceId: session.kind === "group" ? spaceIdOf(session) || undefined : undefined,
    updatedAtMs: time,
    updatedAtLabel: dayTimeLabel(time, nowMs),
  };
}

/** Projects, archived sessions and drafts give no chat conversation; the rest stand newest first. */
export function chatSessionsOf(state: CanonicalState): CanonicalSession[] {
  return state.sessions.filter((session) => session.kind !== "project" && session.status !== "archived" && !session.id.startsWith("draft:"));
}
