// Opening the chat with a person: the support chat for the support agent,
// the direct cloud conversation for a cloud account, else a canonical
// person session of this device (the one already there, or a new one).
import type { ChatConversation } from "../chats/conversation";
import { agentChatKey, personChatKey, supportLoadingText } from "./chatStarts";
import { SUPPORT_ACCOUNT_ID } from "../support/supportConversation";

export interface PersonTarget {
  // A cloud account ("acct_…"), or the person's id on this device (with or without "human:").
  accountId: string;
  identityId?: string | null;
  name?: string | null;
  support?: boolean;
  contactId?: string | null;
}

export interface PersonChatDeps {
  viewerAccountId: string | null;
  // The viewer's identities on this device (the profile identity and the cloud account's).
  viewerIdentityIds: () => readonly (string | null)[];
  profileIdentityId: () => string | null;
  conversations: () => readonly ChatConversation[];
  command: <T>(name: string, args: Record<string, unknown>) => Promise<T>;
  uuid: () => string;
  // Opens a conversation by its cloud key (the chats page resolves it).
  navigate: (key: string) => void;
  // Shows a canonical session once the catalogue holds it.
  open: (sessionId: string) => Promise<void>;
}

export const isCloudAccount = (id: string | null | undefined) => typeof id === "string" && /^acct_/.test(id.trim());

/** The identity of a person of this device, or null when nothing names one. */
export function personIdentity(target: Pick<PersonTarget, "accountId" | "identityId">): string | null {
  const given = target.identityId?.trim();
  if (given) return given;
  const bare = target.accountId.trim().replace(/^human:/, "");
  return bare ? `human:${bare}` : null;
}

/** A direct session of this device with exactly that person, the newest first. */
export function directSessionWith(
  conversations: readonly ChatConversation[],
  identityId: string,
  viewerIdentityIds: readonly (string | null)[],
): ChatConversation | null {
  let best: ChatConversation | null = null;
  for (const c of conversations) {
    if (c.type !== "person" || c.archived || !c.id.startsWith("session:")) continue;
    const people = (c.canonicalParticipants ?? []).filter(
      (p) => !viewerIdentityIds.includes(p.id) && (p.kind ?? "human") === "human",
    );
    if (people.length !== 1 || people[0].id !== identityId) continue;
    if (!best || c.updatedAtMs > best.updatedAtMs) best = c;
  }
  return best;
}

/** Opens the person's chat; resolves to the key or session id it opened. */
export async function startChatWithPerson(target: PersonTarget, deps: PersonChatDeps): Promise<string> {
  if (target.support) {
    if (!deps.viewerAccountId) throw new Error(supportLoadingText(target.name));
    const key = agentChatKey(target.accountId || SUPPORT_ACCOUNT_ID);
    deps.navigate(key);
    return key;
  }
  if (isCloudAccount(target.accountId)) {
    const key = personChatKey(target.accountId);
    deps.navigate(key);
    return key;
  }
  const profile = deps.profileIdentityId();
  const existingIdentity = personIdentity(target);
  if (existingIdentity) {
    const existing = directSessionWith(deps.conversations(), existingIdentity, [profile, ...deps.viewerIdentityIds()]);
    if (existing) {
      await deps.open(existing.id);
      return existing.id;
    }
  }
  if (!profile) throw new Error("Local profile identity is not ready yet.");
  if (!existingIdentity) throw new Error("Unable to resolve contact identity.");
  const humanId = existingIdentity.replace(/^human:/, "");
  try {
    await deps.command("desktop_canonical_upsert_identity_fast", {
      request: { id: existingIdentity, kind: "human", displayName: target.name?.trim() || "Tamsu user", humanId },
    });
  } catch {
    throw new Error("Unable to resolve contact identity.");
  }
  const id = `session:direct-person:${deps.uuid()}`;
  await deps.command("desktop_canonical_open_or_create_session_fast", {
    request: {
      id,
      kind: "direct-person",
      title: "New session",
      status: "active",
      createdByIdentityId: profile,
      primaryIdentityId: existingIdentity,
      relationshipIdentityId: existingIdentity,
      participantIdentityIds: [existingIdentity],
      metadata: {
        createdFrom: "chat-create-flow",
        contactId: target.contactId || existingIdentity,
        participantSpaceKind: "direct-human",
      },
    },
  });
  await deps.open(id);
  return id;
}
