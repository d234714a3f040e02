// Contacts' presence on the people of a conversation: each human participant
// with a cloud account takes its status from the presence store, and a chat
// with one person reads that person's presence text as its subtitle.
import { useEffect, useMemo, useState } from "react";
import { readConversationKey } from "../chats/keys";
import type { ChatConversation, ConversationParticipant } from "../chats/conversation";
import { presenceText, type PresenceEntry } from "./presence";
import { useStore } from "../shared/store";
import { useWindowState } from "../window/windowState";

export type PresenceOf = (accountId: string) => PresenceEntry | null;

/** The cloud account of a participant ("acct_…" with or without "human:" or "cloud:"), if it has one. */
export function participantAccount(person: Pick<ConversationParticipant, "id" | "humanId">): string | null {
  for (const raw of [person.humanId, person.id]) {
    const bare = (raw ?? "").trim().replace(/^(human|cloud):/, "");
    if (bare.startsWith("acct_")) return bare;
  }
  return null;
}

const isHuman = (person: ConversationParticipant) =>
  (person.kind ?? (person.id.startsWith("human:") ? "human" : "agent")) === "human";

/**
 * The conversation with its human participants' presence; a person chat's
 * subtitle is the peer's presence text. `viewer` holds the viewer's own ids.
 * The same object comes back when nothing applies.
 */
export function withParticipantPresence(
  conversation: ChatConversation,
  presenceOf: PresenceOf,
  viewer: readonly (string | null)[],
  now: Date,
): ChatConversation {
  // The support chat keeps its own subtitle: nobody's presence stands behind it.
  if ((conversation as { supportTicketEnabled?: boolean }).supportTicketEnabled) return conversation;
  const people = conversation.canonicalParticipants;
  if (!people?.length) {
    // A direct cloud conversation names its peer in its key.
    const key = conversation.type === "person" ? readConversationKey(conversation.id) : null;
    if (key?.kind !== "person" || !key.peerAccountId) return conversation;
    const entry = presenceOf(key.peerAccountId);
    return {
      ...conversation,
      subtitle: presenceText(entry, now),
      peerPresence: { status: entry?.status ?? "offline", detail: presenceText(entry, now, true) },
    };
  }
  const own = new Set(viewer.filter((id): id is string => !!id).flatMap((id) => [id, id.replace(/^human:/, "")]));
  const others = people.filter(
    (person) => isHuman(person) && !own.has(person.id) && !own.has(participantAccount(person) ?? ""),
  );
  const accounts = new Map(others.map((person) => [person, participantAccount(person)]));
  if (![...accounts.values()].some(Boolean)) return conversation;
  const next = people.map((person) => {
    const account = accounts.get(person);
    if (!account) return person;
    const entry = presenceOf(account);
    return { ...person, presence: entry?.status ?? "offline", presenceDetail: presenceText(entry, now, true) };
  });
  const peer = conversation.type === "person" && others.length === 1 ? accounts.get(others[0]) : null;
  return {
    ...conversation,
    canonicalParticipants: next,
    ...(peer ? { subtitle: presenceText(presenceOf(peer), now) } : {}),
  };
}

const NO_STORE = { subscribe: () => () => {}, getSnapshot: () => 0, get: () => null };

/**
 * The account's presence lookup while the caller is shown (the store lists
 * presence while used); `now` moves every 60 s for the "last seen" texts.
 */
export function usePresence(accountId: string | null): { presenceOf: PresenceOf; now: Date } {
  const { people } = useWindowState();
  const store = accountId ? people.of(accountId).presence : NO_STORE;
  const version = useStore(store);
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 60000);
    return () => clearInterval(timer);
  }, []);
  // A new lookup for each state of the store, so memos over it follow the store.
  const presenceOf = useMemo<PresenceOf>(() => (id) => store.get(id), [store, version]);
  return { presenceOf, now };
}
