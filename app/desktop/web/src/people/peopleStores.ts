// The people stores of the signed-in account, shared by every view and
// discarded when the account changes or signs out.
import { CloudApiClient } from "../cloud/api";
import { openAccountSocket } from "../cloud/accountSocket";
import { cloudSessionStore, SESSION_CHANGED } from "../cloud/sessionStore";
import { ContactsStore } from "./contactsStore";
import { PresenceStore } from "./presenceStore";
import { SocketHub } from "./socketHub";

let current: { accountId: string; contacts: ContactsStore; presence: PresenceStore; client: CloudApiClient } | null = null;
let client: CloudApiClient | null = null;

export function peopleClient(): CloudApiClient {
  client ??= new CloudApiClient();
  return client;
}

const token = async (accountId: string) => {
  const stored = await cloudSessionStore.load().catch(() => null);
  return stored && stored.accountId === accountId ? stored.token : null;
};

export function peopleStores(accountId: string) {
  if (current?.accountId === accountId) return current;
  current?.contacts.dispose();
  current?.presence.dispose();
  const api = peopleClient();
  const hub = new SocketHub((t, onMessage) => openAccountSocket(api.origin, t, onMessage), () => token(accountId));
  current = {
    accountId,
    client: api,
    contacts: new ContactsStore({ accountId, client: api, token: () => token(accountId), hub }),
    presence: new PresenceStore({ client: api, token: () => token(accountId), hub }),
  };
  return current;
}

if (typeof window !== "undefined") {
  window.addEventListener(SESSION_CHANGED, (event) => {
    const next = (event as CustomEvent<{ accountId: string | null }>).detail?.accountId ?? null;
    if (current && current.accountId !== next) {
      current.contacts.dispose();
      current.presence.dispose();
      current = null;
    }
  });
}
