// The node fake cloud for the tests of one block: started once, reset before
// each test together with the stored cloud session and the device identity.
import { afterAll, beforeAll, beforeEach } from "vitest";
import { createFakeCloud } from "../../fakes/fake-cloud.mjs";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { resetDeviceIdentityForTests } from "../../src/cloud/deviceIdentity";
import { cloudSessionStore } from "../../src/cloud/sessionStore";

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

/** A new account signed up on the fake cloud at `origin`: its client, session token and id. */
export async function signedUp(origin: string, email: string) {
  const client = new CloudApiClient({ origin });
  const account = new CloudAccount({ client });
  await account.signUp({ email, password: "long enough" });
  const token = (await cloudSessionStore.load())!.token;
  const accountId = String(account.state.account!.accountId);
  account.dispose();
  return { client, token, accountId };
}
