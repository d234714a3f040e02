// A fake cloud for the tests of one block (reset before each test), and members signed up on it
// whose pins go through the real cloud client.
import { afterAll, beforeAll, beforeEach } from "vitest";
import { createFakeCloud } from "../../fakes/fake-cloud.mjs";
import { CloudAccount } from "../../src/cloud/account";
import { CloudApiClient } from "../../src/cloud/api";
import { resetDeviceIdentityForTests } from "../../src/cloud/deviceIdentity";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import type { PinCloud } from "../../src/conversation/pins";

/** Starts the fake cloud for the enclosing block; the origin is known once the block's tests run. */
export function fakeCloudForBlock(): { origin: () => string } {
  let cloud: ReturnType<typeof createFakeCloud>;
  let origin = "";
  beforeAll(async () => {
    cloud = createFakeCloud();
    origin = `http://127.0.0.1:${await cloud.listen(0)}`;
  });
  afterAll(() => cloud.close());
  beforeEach(async () => {
    await fetch(`${origin}/__fake/reset`, { method: "POST" });
    cloudSessionStore.reset();
    resetDeviceIdentityForTests();
  });
  return { origin: () => origin };
}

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
