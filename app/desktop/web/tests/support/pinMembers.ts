// Members signed up on the fake cloud whose pins go through the real cloud client.
import { CloudAccount } from "../../src/cloud/account";
import { CloudApiClient } from "../../src/cloud/api";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import type { PinCloud } from "../../src/chats/pins";

/** Signs up a member; the last one signed up is the session the window keeps. */
export async function pinMember(origin: string, email: string) {
  const client = new CloudApiClient({ origin });
  const account = new CloudAccount({ client });
  await account.signUp({ email, password: "long enough" });
  const entry = (await cloudSessionStore.load())!;
  account.dispose();
  client.activeAccountId = entry.accountId;
  const port: PinCloud = {
    accountId: () => entry.accountId,
    token: async () => entry.token,
    load: (t, s) => client.sessionPin(t, s),
    history: (t, s) => client.pinHistory(t, s),
    update: (t, s, m, scope) => client.setSessionPin(t, s, m, scope),
  };
  return { entry, port, client };
}
