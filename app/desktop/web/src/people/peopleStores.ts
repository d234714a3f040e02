// The people stores of the signed-in account, shared by every view and
// discarded when the account changes or signs out.
import { CloudApiClient } from "../cloud/api";
import { openAccountSocket } from "../cloud/accountSocket";
import { buildEnvironment, realtimeAllowed, type BuildEnvironment } from "../cloud/origin";
import { cloudSessionStore, SESSION_CHANGED } from "../cloud/sessionStore";
import { ContactsStore } from "./contactsStore";
import { PresenceStore } from "./presenceStore";
import { SocketHub } from "./socketHub";

export interface PeopleStores {
  accountId: string;
  contacts: ContactsStore;
  presence: PresenceStore;
  client: CloudApiClient;
}

let current: PeopleStores | null = null;
let client: CloudApiClient | null = null;

export function peopleClient(): CloudApiClient {
  client ??= new CloudApiClient();
  return client;
}

const token = async (accountId: string) => {
  const stored = await cloudSessionStore.load().catch(() => null);
  return stored && stored.accountId === accountId ? stored.token : null;
};

/** The stores of one account; they listen on the account socket only where the build allows realtime for the origin. */
export function createPeopleStores(accountId: string, api: CloudApiClient, session: () => Promise<string | null>, env: BuildEnvironment): PeopleStores {
  const hub = realtimeAllowed(api.origin, env) ? new SocketHub((t, onMessage) => openAccountSocket(api.origin, t, onMessage), session) : null;
  return {
    accountId,
    client: api,
    contacts: new ContactsStore({ accountId, client: api, token: session, hub }),
    presence: new PresenceStore({ client: api, token: session, hub }),
  };
}

export function peopleStores(accountId: string) {
  if (current?.accountId === accountId) return current;
  current?.contacts.dispose();
  current?.presence.dispose();
  current = createPeopleStores(accountId, peopleClient(), () => token(accountId), buildEnvironment());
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
