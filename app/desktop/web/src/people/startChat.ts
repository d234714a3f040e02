// The chat starts of the "Start a chat" popover: a group from approved
// contacts, the own agent's latest chat, and where the popover stands.
import type { ChatConversation } from "../chats/conversation";
import type { Contact } from "./contactRecords";
import { createGroup, defaultGroupName, type GroupDeps, type GroupMemberChoice } from "./groupActions";

/** A cloud contact as a group member choice; every listed cloud contact is approved. */
export function memberChoice(contact: Contact): GroupMemberChoice {
  return {
    contactId: `cloud:${contact.accountId}`,
    identityId: `human:${contact.accountId}`,
    accountId: contact.accountId,
    name: contact.displayName || "Tamsu user",
    approved: true,
  };
}

/** People that may join a group: contacts that are not the support agent. */
export const groupCandidates = (contacts: readonly Contact[]) => contacts.filter((c) => c.kind !== "system_agent");

export function groupNamePlaceholder(chosen: readonly Contact[]): string {
  return chosen.length ? defaultGroupName(chosen.map((c) => c.displayName || "Tamsu user")) : "Group name (optional)";
}

export const createGroupLabel = (count: number) => (count >= 2 ? "Create group" : "Pick 2 people");

export async function startGroup(
  input: {
    profileIdentityId: string | null;
    viewerAccountId: string | null;
    viewerName?: string | null;
    chosen: readonly Contact[];
    name: string;
  },
  deps: GroupDeps & { open: (sessionId: string) => Promise<void> },
): Promise<{ sessionId: string; warning: string | null }> {
  const result = await createGroup(
    {
      profileIdentityId: input.profileIdentityId,
      viewerAccountId: input.viewerAccountId,
      viewerName: input.viewerName,
      chosen: input.chosen.map(memberChoice),
      name: input.name,
    },
    deps,
  );
  await deps.open(result.sessionId);
  return result;
}

/** The own agent's most recent chat, or null when there is none yet. */
export function latestOwnAgentChat(conversations: readonly ChatConversation[]): ChatConversation | null {
  let best: ChatConversation | null = null;
  for (const c of conversations)
    if (
      c.type === "owned-agent" &&
      !c.archived &&
      !c.id.startsWith("draft:") &&
      (!best || c.updatedAtMs > best.updatedAtMs)
    )
      best = c;
  return best;
}

/** Beside the anchor (284 px wide, 10 px margin, top kept within [10, height − 220]), else floating at (92, 74). */
export function popoverPlacement(
  anchor: { right: number; top: number } | null,
  windowHeight: number,
): { left: number; top: number; width: number } {
  if (!anchor) return { left: 92, top: 74, width: 284 };
  return { left: anchor.right + 10, top: Math.max(10, Math.min(anchor.top, windowHeight - 220)), width: 284 };
}
