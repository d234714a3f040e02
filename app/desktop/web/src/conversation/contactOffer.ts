// The contact request a person chat offers on its failed messages while the
// person is not a contact of the viewer.
import { useMemo } from "react";
import { readConversationKey } from "../chats/keys";
import type { ContactsSnapshot } from "../people/contactsStore";
import type { ContactRequestOffer } from "./TranscriptRowView";
import { useStore, type Readable } from "../shared/store";
import { useWindowState } from "../window/windowState";

interface ContactRequests {
  sendRequest(peerAccountId: string): Promise<unknown>;
}

/** The offer for the peer once the contacts are known, or null (not a person chat, or a contact). */
export function contactOffer(
  peer: string | null,
  snapshot: ContactsSnapshot | null,
  contacts: ContactRequests | null,
): ContactRequestOffer | null {
  if (!peer || !snapshot || !contacts || !snapshot.initialLoadSettled) return null;
  if (snapshot.contacts.some((contact) => contact.accountId === peer)) return null;
  const pending = snapshot.requests.some(
    (request) => request.direction === "outgoing" && request.status === "pending" && request.toAccountId === peer,
  );
  return {
    pending,
    send: async () => {
      await contacts.sendRequest(peer);
    },
  };
}

export function useContactOffer(accountId: string | null, conversationId: string | null): ContactRequestOffer | null {
  const key = conversationId ? readConversationKey(conversationId) : null;
  const peer = key?.kind === "person" ? key.peerAccountId : null;
  const { people } = useWindowState();
  const contacts: (ContactRequests & Readable<ContactsSnapshot>) | null =
    accountId && peer ? people.of(accountId).contacts : null;
  const snapshot = useStore(contacts);
  return useMemo(() => contactOffer(peer, snapshot, contacts), [peer, snapshot, contacts]);
}
