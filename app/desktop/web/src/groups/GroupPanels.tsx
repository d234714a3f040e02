// Answers the rail's group rows: "Group management" opens the panel of that
// group, "Create session in …" opens the channel dialog of a group or makes a
// new session with the person of a person space.
import { useEffect, useMemo, useRef, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { cloudSessionStore } from "../cloud/sessionStore";
import { registerWorkspacePiece, type WorkspacePageProps } from "../window/workspacePages";
import { readConversationKey } from "../chats/keys";
import type { Contact } from "../people/contactRecords";
import type { ContactsSnapshot } from "../people/contactsStore";
import {
  addMembers,
  createChannel,
  removeMember,
  renameGroup,
  setAdmin,
  type ControlMessage,
  type GroupDeps,
} from "../people/groupActions";
import { controlSendInput } from "./groupControl";
import { invitationGroupId, sameIdentity } from "../people/groupRules";
import { personChatKey } from "../people/chatStarts";
import { useWindowState } from "../window/windowState";
import type { WorkspacePageStore as WorkspaceStore } from "../window/workspacePages";
import { isBlankConversation, railEntry } from "../chats/sidebar";
import type { GroupSendInput } from "./groupSend";
import type { GroupInvitationLink, GroupPanelActions } from "./GroupManagementPanel";
// The panels' rules come in their place among the workspace's; their scripts are read when one first opens.
import "./groups.css";
import { GroupCallButton } from "../calls/CallEntryPoints";
import { accountOfIdentity, groupSpaceView, type GroupSpaceView } from "./groupSpace";
import { useStore } from "../shared/store";
import { viewOnDemand } from "../shared/onDemand";

const CreateChannelDialog = viewOnDemand(async () => (await import("./CreateChannelDialog")).CreateChannelDialog);
const GroupManagementPanel = viewOnDemand(async () => (await import("./GroupManagementPanel")).GroupManagementPanel);

const EMPTY: ContactsSnapshot = { contacts: [], requests: [], loading: false, error: null, initialLoadSettled: false };

const errorText = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback;

/** A group control message as the cloud group sender takes it, with the members as its participants. */
export function controlInput(message: ControlMessage, view: GroupSpaceView, viewerAccountId: string): GroupSendInput {
  const input = controlSendInput(message, viewerAccountId);
  if (message.participants) return input;
  const leaving = new Set((message.memberLeaves ?? []).map((leave) => leave.accountId));
  const admin = (identityId: string) => view.admins.some((id) => sameIdentity(id, identityId));
  const participants = view.members
    .filter((member) => member.accountId && !leaving.has(member.accountId))
    .map((member) => ({
      accountId: member.accountId!,
      displayName: member.name || member.accountId!,
      role: admin(member.identityId) ? "admin" : "person",
    }));
  for (const join of message.memberJoins ?? []) {
    if (!participants.some((p) => p.accountId === join.accountId))
      participants.push({ accountId: join.accountId, displayName: join.displayName, role: "person" });
  }
  return { ...input, participants };
}

/** The view's sessions with their stored metadata and participants, which group changes lay over. */
function withStored(view: GroupSpaceView, store: WorkspaceStore): GroupSpaceView {
  const sessions = view.sessions.map((session) => {
    const stored = store.canonicalSession(session.sessionId);
    const conversation = view.conversations.find((c) => (c.canonicalSessionId ?? c.id) === session.sessionId);
    return {
      ...session,
      metadata: (stored?.metadata as Record<string, unknown> | null | undefined) ?? null,
      participantIdentityIds: (conversation?.canonicalParticipants ?? []).map((person) => person.id),
    };
  });
  const root = view.root ? (sessions.find((session) => session.sessionId === view.root!.sessionId) ?? view.root) : null;
  return { ...view, sessions, root };
}

function uuid() {
  return crypto.randomUUID();
}

/** Makes a new session with the person (or agent) of a person space, or opens its blank one. */
export async function createInPersonSpace(
  store: WorkspaceStore,
  sessionIds: readonly string[],
  spaceKey: string,
  kind: string,
  command: GroupDeps["command"],
  newId = uuid,
): Promise<string> {
  const snapshot = store.getSnapshot();
  const viewer = snapshot.viewerIdentityId;
  const conversations = snapshot.conversations.filter((c) => sessionIds.includes(c.id));
  const blank = conversations.find((c) => !c.archived && isBlankConversation(c));
  if (blank) {
    await store.select(blank.id);
    return blank.id;
  }
  const agent = kind === "direct-agent";
  let otherId: string | null = null;
  for (const conversation of conversations) {
    const other = railEntry(conversation, viewer).others.find(
      (person) => person.kind === (agent ? "agent" : "human") && !person.id.startsWith("name:"),
    );
    if (other) {
      otherId = other.id;
      break;
    }
    // A direct cloud chat knows its person by the account in its key.
    const key = readConversationKey(conversation.id);
    if (!agent && key?.kind === "person") {
      otherId = `human:${key.peerAccountId}`;
      const name = railEntry(conversation, viewer).others[0]?.name || conversation.name;
      await command("desktop_canonical_upsert_identity_fast", {
        request: { id: otherId, kind: "human", displayName: name, humanId: key.peerAccountId },
      });
      break;
    }
  }
  if (!otherId) throw new Error(agent ? "Unable to resolve agent identity." : "Unable to resolve contact identity.");
  const profile = store.profileIdentityId() || viewer;
  if (!profile) throw new Error("Local profile identity is not ready yet.");
  const id = `session:${agent ? "direct-agent" : "direct-person"}:${newId()}`;
  await command("desktop_canonical_open_or_create_session_fast", {
    request: {
      id,
      kind: agent ? "direct-agent" : "direct-person",
      title: "New session",
      status: "active",
      createdByIdentityId: profile,
      primaryIdentityId: otherId,
      relationshipIdentityId: otherId,
      participantIdentityIds: [otherId],
      metadata: {
        createdFrom: "participant-space",
        participantSpaceKind: agent ? "direct-agent" : "direct-human",
        sourceParticipantSpaceId: spaceKey,
      },
    },
  });
  await store.refreshCatalog();
  await store.select(id);
  return id;
}

function readInvitation(value: unknown): GroupInvitationLink | null {
  if (!value || typeof value !== "object") return null;
  const raw = value as Record<string, unknown>;
  const invitationId =
    typeof raw.invitationId === "string" ? raw.invitationId : typeof raw.id === "string" ? raw.id : "";
  if (!invitationId) return null;
  return {
    invitationId,
    inviteUrl: typeof raw.inviteUrl === "string" ? raw.inviteUrl : null,
    expiresAt: typeof raw.expiresAt === "string" ? raw.expiresAt : null,
  };
}

export function GroupPanels({ accountId, store }: WorkspacePageProps) {
  const { discussions, pendingChannels, people, notices } = useWindowState();
  const [open, setOpen] = useState<{ kind: "panel" | "channel"; spaceId: string } | null>(null);
  const snapshot = useStore(store);
  const stores = accountId ? people.of(accountId) : null;
  const contactsStore = stores?.contacts ?? null;
  // The contacts are listed (and so followed) only while the panel is open.
  const contacts = useStore(open?.kind === "panel" ? contactsStore : null) ?? contactsStore?.snapshot() ?? EMPTY;
  useStore(stores?.presence);
  const storeRef = useRef(store);
  storeRef.current = store;

  useEffect(() => {
    const stopManagement = notices.openGroupManagement.subscribe((spaceId) => {
      if (spaceId) setOpen({ kind: "panel", spaceId });
    });
    const stopCreate = notices.createInSpace.subscribe((request) => {
      const current = storeRef.current;
      if (!request.spaceKey || !current) return;
      if (request.kind === "group") setOpen({ kind: "channel", spaceId: request.spaceKey.replace(/^group:/, "") });
      else if (isDesktopShell()) {
        void createInPersonSpace(
          current,
          request.sessionIds ?? [],
          request.spaceKey,
          request.kind ?? "",
          desktopCommand,
        ).catch((error) => current.showError(errorText(error, "Unable to create session")));
      }
    });
    return () => {
      stopManagement();
      stopCreate();
    };
  }, [notices]);

  const profileViewerId = snapshot?.viewerIdentityId ?? "";
  // The account's identity is the viewer's too: groups made before the local profile had its own identity name it.
  const view = useMemo(
    () =>
      open && snapshot
        ? groupSpaceView(snapshot.conversations, profileViewerId, open.spaceId, accountId ? [`human:${accountId}`] : [])
        : null,
    [open, snapshot, profileViewerId, accountId],
  );
  if (!open || !store || !view) return null;
  const viewerId = view.viewerId;
  const viewerAccountId = accountId ?? accountOfIdentity(viewerId);
  const close = () => setOpen(null);

  const token = async () => {
    const stored = await cloudSessionStore.load().catch(() => null);
    if (!stored || stored.accountId !== accountId) throw new Error("Not signed in.");
    return stored.token;
  };
  const deps = (current: GroupSpaceView): GroupDeps => ({
    command: desktopCommand,
    sendControl: async (message) => {
      if (!viewerAccountId) throw new Error("Not signed in.");
      const input = controlInput(message, current, viewerAccountId);
      // Without any recipient nothing is sent.
      if (input.targetAccountIds?.length) await store.sendGroupControl(input);
    },
    now: () => Date.now(),
    uuid,
  });
  const afterChange = () => store.refreshCatalog();

  if (open.kind === "channel") {
    return (
      <CreateChannelDialog
        groupTitle={view.title}
        onClose={close}
        onCreate={async (name) => {
          const current = withStored(view, store);
          const pendingId = pendingChannels.idFor(current.spaceId, name, () => `session:group:${uuid()}`);
          try {
            await createChannel(
              {
                profileIdentityId: store.profileIdentityId() || viewerId || null,
                root: current.root,
                name,
                viewerAccountId,
                pendingId,
              },
              deps(current),
            );
          } catch (error) {
            throw new Error(errorText(error, "Could not create this channel. Try again."));
          }
          pendingChannels.done(current.spaceId, name);
          await afterChange();
          await store.select(pendingId);
        }}
      />
    );
  }

  const contactsOf = (chosen: Contact[]) =>
    chosen.map((contact) => ({
      contactId: `cloud:${contact.accountId}`,
      identityId: `human:${contact.accountId}`,
      accountId: contact.accountId,
      name: contact.displayName ?? "",
      approved: true,
    }));
  const actions: GroupPanelActions = {
    addMembers: async (chosen) => {
      const current = withStored(view, store);
      await addMembers(current.sessions, contactsOf(chosen), viewerId, !!accountId, deps(current));
      await afterChange();
      return null;
    },
    removeMember: async (row) => {
      const current = withStored(view, store);
      const sessions = current.sessions.filter((session) =>
        current.conversations.some(
          (c) =>
            (c.canonicalSessionId ?? c.id) === session.sessionId &&
            (c.canonicalParticipants ?? []).some((person) => sameIdentity(person.id, row.member.identityId)),
        ),
      );
      const warning = await removeMember(
        sessions.length ? sessions : current.sessions,
        current.facts,
        viewerId,
        row.member.identityId,
        row.member.accountId,
        deps(current),
      );
      await afterChange();
      if (row.self) close();
      return warning;
    },
    setAdmin: async (row, makeAdmin) => {
      const current = withStored(view, store);
      const warning = await setAdmin(
        current.sessions,
        current.facts,
        viewerId,
        row.member.identityId,
        makeAdmin,
        current.admins,
        deps(current),
      );
      await afterChange();
      return warning;
    },
    rename: async (name) => {
      const current = withStored(view, store);
      const warning = await renameGroup(current.sessions, name, {
        ...deps(current),
        viewerIdentityId: viewerId,
        localNotice: (sessionId, title) => appendGroupNotice(sessionId, title, viewerId, store.actorName()),
      });
      await afterChange();
      return warning;
    },
    sendMessage: async (contact) => {
      close();
      discussions.request(personChatKey(contact.accountId));
    },
    requestContact: async (peer) => {
      if (!contactsStore) throw new Error("Not signed in.");
      await contactsStore.sendRequest(peer);
    },
    activeInvitations: async () => {
      const list = await stores!.client.activeGroupInvitations(await token(), invitationGroupId(view.spaceId));
      return list.map(readInvitation).filter((item): item is GroupInvitationLink => item !== null);
    },
    createInvitation: async () => {
      if (!view.spaceId) throw new Error("This group is not ready to share yet.");
      const groupId = invitationGroupId(view.spaceId);
      const made = readInvitation(
        await stores!.client.groupInvitation(await token(), { groupId, groupSpaceId: groupId, title: view.title }),
      );
      if (!made) throw new Error("Could not create group invitation.");
      return made;
    },
    revokeInvitation: async (invitationId) => stores!.client.revokeGroupInvitation(await token(), invitationId),
    copy: async (text) => {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
    },
  };
  const presence = stores?.presence ?? null;
  return (
    <GroupManagementPanel
      view={view}
      viewerId={viewerId}
      contacts={contacts.contacts}
      requests={contacts.requests}
      online={(peer) => (peer ? presence?.get(peer)?.status === "online" : false)}
      actions={actions}
      onClose={close}
      callActions={
        <GroupCallButton
          conversation={
            view.conversations.find((c) => (c.canonicalSessionId || c.id) === view.root?.sessionId) ??
            view.conversations[0]
          }
        />
      }
    />
  );
}

/** The group-scope status row of a rename made without cloud members. */
async function appendGroupNotice(sessionId: string, title: string, viewerId: string, actor: string): Promise<void> {
  const at = Date.now();
  await desktopCommand("desktop_canonical_append_message", {
    request: {
      id: `msg:group-title:${uuid()}`,
      sessionId,
      senderIdentityId: viewerId,
      senderRole: "system",
      messageKind: "status",
      contentText: `${actor} changed the group name to ${title}`,
      content: { kind: "group-title-update", scope: "group", title, actorDisplayName: actor },
      createdAtMs: at,
      parentMessageId: null,
      status: "complete",
      sourceTransport: "desktop-local-session-update",
      sourceEventId: `desktop-local-session-update:${sessionId}:group:${at}`,
    },
  }).catch((error) => console.warn("[group-rename] status row not saved", errorText(error, "")));
}

registerWorkspacePiece("background", "group-panels", GroupPanels);
