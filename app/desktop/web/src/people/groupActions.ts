// Group changes: the local canonical records through the desktop commands,
// then the group control message to the other members through the cloud.
// A local change whose control message fails stays, with a note saying so;
// a member addition whose invitation fails changes nothing locally.
import type { desktopCommand } from "../bridge/commands";
import {
  adminChangeRefusal,
  channelNameRefusal,
  groupCreationRefusal,
  isAdmin,
  memberAdditionRefusal,
  renameRefusal,
  sameIdentity,
  type GroupFacts,
} from "./groupRules";

export interface GroupMemberChoice {
  contactId: string;
  identityId: string;
  accountId: string | null;
  name: string;
  approved: boolean;
}

export interface ControlMessage {
  kind: "group-invite" | "group-update" | "group-title-update";
  targetAccountIds: string[];
  groupId: string;
  groupSpaceId: string;
  groupTitle: string;
  createdByAccountId: string | null;
  participants?: Array<{ accountId: string; displayName: string; role: string }>;
  channelCreated?: boolean;
  sessionTitle?: Record<string, unknown>;
  memberJoins?: Array<{ eventId: string; accountId: string; displayName: string; createdAtMs: number }>;
  memberLeaves?: Array<{ eventId: string; accountId: string; createdAtMs: number }>;
  actorRole?: "admin" | "person";
}

export interface GroupDeps {
  command: typeof desktopCommand;
  sendControl: (message: ControlMessage) => Promise<void>;
  now: () => number;
  uuid: () => string;
}

export interface GroupResult {
  sessionId: string;
  warning: string | null;
}

const failure = (e: unknown) => (e instanceof Error && e.message ? e.message : String(e || "unknown error"));

/** The default name of a group made of the named people: one or two names, else two and " +n more". */
export function defaultGroupName(names: readonly string[]): string {
  const distinct = names.filter((n, i) => n && names.indexOf(n) === i);
  if (distinct.length <= 2) return distinct.join(", ");
  return `${distinct.slice(0, 2).join(", ")} +${distinct.length - 2} more`;
}

export async function createGroup(
  input: {
    profileIdentityId: string | null;
    viewerAccountId: string | null;
    viewerName?: string | null;
    chosen: readonly GroupMemberChoice[];
    name?: string | null;
  },
  deps: GroupDeps,
): Promise<GroupResult> {
  if (!input.profileIdentityId) throw new Error("Local profile identity is not ready yet.");
  const chosen = input.chosen.filter((c, i) => input.chosen.findIndex((o) => o.contactId === c.contactId) === i);
  const refusal = groupCreationRefusal(
    chosen.map((c) => ({ id: c.contactId, cloud: !!c.accountId, approved: c.approved })),
  );
  if (refusal) throw new Error(refusal);
  if (input.viewerAccountId) {
    await deps.command("desktop_canonical_upsert_identity_fast", {
      request: {
        id: `human:${input.viewerAccountId}`,
        kind: "human",
        displayName: input.viewerName?.trim() || "Me",
        humanId: input.viewerAccountId,
        metadata: { role: "admin" },
      },
    });
  }
  for (const c of chosen)
    await deps.command("desktop_canonical_upsert_identity_fast", {
      request: { id: c.identityId, kind: "human", displayName: c.name, humanId: c.accountId },
    });
  const sessionId = `session:group:${deps.uuid()}`;
  const customName = input.name?.trim() || null;
  const title = customName ?? defaultGroupName(chosen.map((c) => c.name));
  await deps.command("desktop_canonical_open_or_create_session_fast", {
    request: {
      id: sessionId,
      kind: "group",
      title: "New session",
      createdByIdentityId: input.profileIdentityId,
      primaryIdentityId: null,
      participantIdentityIds: chosen.map((c) => c.identityId),
      metadata: {
        createdByIdentityId: input.profileIdentityId,
        selectedContactIds: chosen.map((c) => c.contactId),
        selectedContactNames: chosen.map((c) => c.name),
        customName,
        groupSpaceId: sessionId,
      },
    },
  });
  const targets = chosen.map((c) => c.accountId).filter((a): a is string => !!a);
  let warning: string | null = null;
  if (targets.length) {
    try {
      await deps.sendControl({
        kind: "group-invite",
        targetAccountIds: targets,
        groupId: sessionId,
        groupSpaceId: sessionId,
        groupTitle: title,
        createdByAccountId: input.viewerAccountId,
        participants: [
          ...(input.viewerAccountId ? [{ accountId: input.viewerAccountId, displayName: "", role: "admin" }] : []),
          ...chosen
            .filter((c) => c.accountId)
            .map((c) => ({ accountId: c.accountId!, displayName: c.name, role: "person" })),
        ],
      });
    } catch (e) {
      warning = `Group created, but Cloud invites failed: ${failure(e)}`;
    }
  }
  return { sessionId, warning };
}

export interface GroupSession {
  sessionId: string;
  groupSpaceId: string;
  title: string;
  creatorAccountId: string | null;
  // The other members' cloud accounts (not the viewer's).
  memberAccountIds: string[];
  // The session's stored metadata: the store replaces it whole, so changes are laid over it.
  metadata?: Record<string, unknown> | null;
  // The session's participants (identity ids), which a new channel of the group takes.
  participantIdentityIds?: string[];
}

const withMetadata = (s: GroupSession, change: Record<string, unknown>) => ({ ...(s.metadata ?? {}), ...change });

export async function addMembers(
  sessions: readonly GroupSession[],
  chosen: readonly GroupMemberChoice[],
  viewerIdentityId: string,
  signedIn: boolean,
  deps: GroupDeps,
): Promise<void> {
  const refusal = memberAdditionRefusal(
    chosen.map((c) => ({ id: c.contactId, cloud: !!c.accountId, approved: c.approved })),
    signedIn,
  );
  if (refusal) throw new Error(refusal);
  const base = deps.now();
  const joins = chosen.map((c, i) => ({
    eventId: deps.uuid(),
    accountId: c.accountId ?? "",
    displayName: c.name || "Someone",
    createdAtMs: base + i,
    identityId: c.identityId,
  }));
  for (const s of sessions) {
    const targets = [...s.memberAccountIds, ...chosen.map((c) => c.accountId).filter((a): a is string => !!a)];
    if (!chosen.some((c) => c.accountId)) continue;
    try {
      await deps.sendControl({
        kind: "group-invite",
        targetAccountIds: targets,
        groupId: s.groupSpaceId,
        groupSpaceId: s.groupSpaceId,
        groupTitle: s.title,
        createdByAccountId: s.creatorAccountId,
        memberJoins: joins.filter((j) => j.accountId).map(({ identityId: _i, ...j }) => j),
      });
    } catch (e) {
      throw new Error(`Could not add group members because the Cloud invite failed: ${failure(e)}`);
    }
  }
  for (const c of chosen)
    await deps.command("desktop_canonical_upsert_identity_fast", {
      request: { id: c.identityId, kind: "human", displayName: c.name || "Someone", humanId: c.accountId },
    });
  try {
    return await deps.command("desktop_canonical_add_group_members_fast", {
      request: {
        sessions: sessions.map((s) => ({
          sessionId: s.sessionId,
          groupSpaceId: s.groupSpaceId,
          addedContactIds: chosen.map((c) => c.contactId),
          addedParticipantNames: chosen.map((c) => c.name || "Someone"),
        })),
        identityIds: chosen.map((c) => c.identityId),
        addedByIdentityId: viewerIdentityId,
        joinEvents: joins.map((j) => ({
          eventId: j.eventId,
          memberIdentityId: j.identityId,
          createdAtMs: j.createdAtMs,
        })),
      },
    });
  } catch (e) {
    throw new Error(`Tamsu could not save the group members locally: ${failure(e)}`);
  }
}

export async function removeMember(
  sessions: readonly GroupSession[],
  facts: GroupFacts,
  viewerIdentityId: string,
  identityId: string,
  accountId: string | null,
  deps: GroupDeps,
): Promise<string | null> {
  for (const s of sessions)
    await deps.command("desktop_canonical_remove_session_participant", {
      request: { sessionId: s.sessionId, identityId, removedByIdentityId: viewerIdentityId },
    });
  const s = sessions[0];
  if (!s || !accountId) return null;
  try {
    await deps.sendControl({
      kind: "group-update",
      targetAccountIds: s.memberAccountIds,
      groupId: s.groupSpaceId,
      groupSpaceId: s.groupSpaceId,
      groupTitle: s.title,
      createdByAccountId: s.creatorAccountId,
      memberLeaves: [{ eventId: deps.uuid(), accountId, createdAtMs: deps.now() }],
      actorRole: isAdmin(facts, viewerIdentityId) ? "admin" : "person",
    });
    return null;
  } catch (e) {
    return `Group member removed locally, but Cloud sync failed: ${failure(e)}`;
  }
}

export async function setAdmin(
  sessions: readonly GroupSession[],
  facts: GroupFacts,
  viewerIdentityId: string,
  identityId: string,
  makeAdmin: boolean,
  adminIdentityIds: readonly string[],
  deps: GroupDeps,
): Promise<string | null> {
  const refusal = adminChangeRefusal(facts, viewerIdentityId, identityId, makeAdmin);
  if (refusal) throw new Error(refusal);
  const admins = makeAdmin
    ? [...adminIdentityIds.filter((a) => !sameIdentity(a, identityId)), identityId]
    : adminIdentityIds.filter((a) => !sameIdentity(a, identityId));
  for (const s of sessions) {
    if (!facts.members.some((m) => sameIdentity(m.identityId, identityId)))
      await deps.command("desktop_canonical_add_session_participants", {
        request: { sessionId: s.sessionId, identityIds: [identityId], addedByIdentityId: viewerIdentityId },
      });
    await deps.command("desktop_canonical_set_session_participant_role", {
      request: {
        sessionId: s.sessionId,
        identityId,
        role: makeAdmin ? "admin" : "person",
        requestedByIdentityId: viewerIdentityId,
      },
    });
    await deps.command("desktop_canonical_update_session_metadata", {
      request: {
        sessionId: s.sessionId,
        requestedByIdentityId: viewerIdentityId,
        metadata: withMetadata(s, {
          groupId: s.groupSpaceId,
          groupSpaceId: s.groupSpaceId,
          createdByIdentityId: facts.creatorId,
          adminIdentityIds: admins,
          groupAdminUpdatedAtMs: deps.now(),
        }),
      },
    });
  }
  const s = sessions[0];
  if (!s) return null;
  try {
    await deps.sendControl({
      kind: "group-update",
      targetAccountIds: s.memberAccountIds,
      groupId: s.groupSpaceId,
      groupSpaceId: s.groupSpaceId,
      groupTitle: s.title,
      createdByAccountId: s.creatorAccountId,
      actorRole: "admin",
    });
    return null;
  } catch (e) {
    return `Group admin changed locally, but Cloud sync failed: ${failure(e)}`;
  }
}

/**
 * Renames every session of the group; with cloud members each gets a "group-title-update", else
 * `localNotice` writes the group-scope status row of a local rename.
 */
export async function renameGroup(
  sessions: readonly GroupSession[],
  name: string,
  deps: GroupDeps & { viewerIdentityId?: string; localNotice?: (sessionId: string, title: string) => Promise<void> },
): Promise<string | null> {
  const refusal = renameRefusal(name);
  if (refusal) throw new Error(refusal);
  const title = name.trim();
  const at = deps.now();
  for (const s of sessions) {
    await deps.command("desktop_canonical_update_session_metadata", {
      request: {
        sessionId: s.sessionId,
        ...(deps.viewerIdentityId ? { requestedByIdentityId: deps.viewerIdentityId } : {}),
        metadata: withMetadata(s, {
          customName: title,
          groupId: s.groupSpaceId,
          groupSpaceId: s.groupSpaceId,
          groupNameUpdatedAtMs: at,
        }),
      },
    });
  }
  const failures: string[] = [];
  for (const s of sessions) {
    if (!s.memberAccountIds.length) {
      await deps.localNotice?.(s.sessionId, title);
      continue;
    }
    await deps
      .sendControl({
        kind: "group-title-update",
        targetAccountIds: s.memberAccountIds,
        groupId: s.groupSpaceId,
        groupSpaceId: s.groupSpaceId,
        groupTitle: title,
        createdByAccountId: s.creatorAccountId,
      })
      .catch((e) => failures.push(failure(e)));
  }
  return failures.length ? `Group renamed, but hosted sync failed: ${failures[0]}` : null;
}

export async function createChannel(
  input: {
    profileIdentityId: string | null;
    root: GroupSession | null;
    name: string;
    viewerAccountId: string | null;
    pendingId: string;
  },
  deps: GroupDeps,
): Promise<string> {
  if (!input.profileIdentityId) throw new Error("Your profile is not ready yet. Try again.");
  const refusal = channelNameRefusal(input.name);
  if (refusal) throw new Error(refusal);
  if (!input.root) throw new Error("This group is not ready yet. Try again.");
  const others = input.root.memberAccountIds.filter((a) => a !== input.viewerAccountId);
  if (!others.length) throw new Error("Group members are not available yet. Try again.");
  if (!input.viewerAccountId) throw new Error("Sign in before creating a channel.");
  const name = input.name.trim();
  const at = deps.now();
  const sessionTitle = {
    title: name,
    titleSource: "manual",
    titleRevision: 1,
    titlePolicyVersion: 1,
    updatedAtMs: at,
    updatedByAccountId: input.viewerAccountId,
  };
  await deps.sendControl({
    kind: "group-invite",
    targetAccountIds: others,
    groupId: input.root.groupSpaceId,
    groupSpaceId: input.root.groupSpaceId,
    groupTitle: input.root.title,
    createdByAccountId: input.root.creatorAccountId,
    channelCreated: true,
    sessionTitle,
  });
  const {
    cloudUnreadCount: _unread,
    titleSource: _title,
    sessionTitleSource: _sessionTitle,
    ...copied
  } = input.root.metadata ?? {};
  await deps.command("desktop_canonical_open_or_create_session_fast", {
    request: {
      id: input.pendingId,
      kind: "group",
      title: name,
      status: "active",
      createdByIdentityId: input.profileIdentityId,
      participantIdentityIds: input.root.participantIdentityIds ?? [],
      metadata: {
        ...copied,
        groupId: input.root.groupSpaceId,
        groupSpaceId: input.root.groupSpaceId,
        continuedFromSessionId: input.root.sessionId,
        customName: input.root.title,
        sessionTitleSource: "manual",
        sessionTitleRevision: 1,
        sessionTitlePolicyVersion: 1,
        sessionTitleUpdatedAtMs: at,
        sessionTitleUpdatedByAccountId: input.viewerAccountId,
      },
    },
  });
  return input.pendingId;
}
