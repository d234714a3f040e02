// Group control messages of the people views as the group sender takes
// them: the viewer acts as admin for control changes unless told otherwise,
// and a message without any recipient is not sent at all.
import type { GroupSendInput } from "./groupSend";
import type { ControlMessage } from "../people/groupActions";

export function controlSendInput(message: ControlMessage, viewerAccountId: string): GroupSendInput {
  return {
    kind: message.kind,
    groupId: message.groupId,
    groupSpaceId: message.groupSpaceId,
    groupTitle: message.groupTitle,
    createdByAccountId: message.createdByAccountId ?? viewerAccountId,
    actor: { role: message.actorRole ?? "admin" },
    targetAccountIds: message.targetAccountIds.filter((a) => a && a !== viewerAccountId),
    ...(message.participants
      ? { participants: message.participants.map((p) => ({ ...p, accountId: p.accountId || viewerAccountId })) }
      : {}),
    ...(message.sessionTitle
      ? { sessionTitle: message.sessionTitle as unknown as GroupSendInput["sessionTitle"] }
      : {}),
    ...(message.channelCreated ? { channelCreated: true } : {}),
    ...(message.memberJoins ? { memberJoins: message.memberJoins as unknown as GroupSendInput["memberJoins"] } : {}),
    ...(message.memberLeaves
      ? { memberLeaves: message.memberLeaves as unknown as GroupSendInput["memberLeaves"] }
      : {}),
    ...(memberChange(message) ?? {}),
  };
}

// The cloud conversation's members follow the user's own addition or removal, nothing else.
function memberChange(message: ControlMessage): Pick<GroupSendInput, "memberChange"> | null {
  const add =
    message.kind === "group-invite" ? (message.memberJoins ?? []).map((j) => j.accountId).filter(Boolean) : [];
  const remove =
    message.kind === "group-update" ? (message.memberLeaves ?? []).map((l) => l.accountId).filter(Boolean) : [];
  return add.length || remove.length
    ? { memberChange: { ...(add.length ? { add } : {}), ...(remove.length ? { remove } : {}) } }
    : null;
}

/** The `sendControl` of the group changes over a group sender (the workspace's `groupControlSender`). */
export function controlSender(
  viewerAccountId: string | null,
  send: (input: GroupSendInput) => Promise<void>,
): (message: ControlMessage) => Promise<void> {
  return async (message) => {
    if (!viewerAccountId) throw new Error("Not signed in.");
    const input = controlSendInput(message, viewerAccountId);
    if (!input.targetAccountIds?.length && !input.participants?.some((p) => p.accountId !== viewerAccountId)) return;
    await send(input);
  };
}
