// The people stores of an account and the cloud client they and other
// features use, one for the build's cloud origin.
import { CloudApiClient } from "../cloud/api";
import { openAccountSocket } from "../cloud/accountSocket";
import { realtimeAllowed, type BuildEnvironment } from "../cloud/origin";
import { ContactsStore } from "./contactsStore";
import { PresenceStore } from "./presenceStore";
import { SocketHub } from "./socketHub";

export interface PeopleStores {
  accountId: string;
  contacts: ContactsStore;
  presence: PresenceStore;
  client: CloudApiClient;
}

// Same for every window: the cloud client holds no account's state; every window's calls take their token.
let client: CloudApiClient | null = null;

export function peopleClient(): CloudApiClient {
  client ??= new CloudApiClient();
  return client;
}

/** The stores of one account; they listen on the account socket only where the build allows realtime for the origin. */
export function createPeopleStores(
  accountId: string,
  api: CloudApiClient,
  session: () => Promise<string | null>,
  env: BuildEnvironment,
): PeopleStores {
  const hub = realtimeAllowed(api.origin, env)
    ? new SocketHub((t, onMessage) => openAccountSocket(api.origin, t, onMessage), session)
    : null;
  return {
    accountId,
    client: api,
    contacts: new ContactsStore({ accountId, client: api, token: session, hub }),
    presence: new PresenceStore({ client: api, token: session, hub }),
  };
}
