// Contact changes arriving on the account socket of the fake cloud, with the
// store's periodic refresh out of reach: only the frames can bring them.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { openAccountSocket } from "../../src/cloud/accountSocket";
import { ContactsStore } from "../../src/people/contactsStore";
import { PresenceStore } from "../../src/people/presenceStore";
import { SocketHub } from "../../src/people/socketHub";
import { createPeopleStores } from "../../src/people/peopleStores";
import type { BuildEnvironment } from "../../src/cloud/origin";
import { createFakeCloud } from "../../fakes/fake-cloud.mjs";

let cloud: ReturnType<typeof createFakeCloud>;
let origin = "";
beforeAll(async () => {
  cloud = createFakeCloud();
  origin = `http://127.0.0.1:${await cloud.listen(0)}`;
});
afterAll(() => cloud.close());
beforeEach(async () => {
  await fetch(`${origin}/__fake/reset`, { method: "POST" });
});

interface Person {
  accountId: string;
  token: string;
  call(method: string, path: string, body?: unknown): Promise<Record<string, unknown>>;
}

async function signUp(email: string, displayName: string): Promise<Person> {
  const device = { keyAlgorithm: "p256", publicKey: `key-${email}`, name: "test" };
  const reply = await fetch(`${origin}/v1/cloud/auth/signup`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email, password: "long enough", displayName, device }),
  });
  const body = (await reply.json()) as { account: { accountId: string }; session: { token: string } };
  const token = body.session.token;
  const call = async (method: string, path: string, data?: unknown) => {
    const r = await fetch(`${origin}${path}`, {
      method,
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: data === undefined ? undefined : JSON.stringify(data),
    });
    return r.status === 204 ? {} : ((await r.json()) as Record<string, unknown>);
  };
  return { accountId: body.account.accountId, token, call };
}

// Generous, since nothing but a frame can settle these within the test.
const soon = { timeout: 5000 };
const stores: ContactsStore[] = [];
afterEach(() => {
  for (const s of stores.splice(0)) s.dispose();
});

const hubOf = (person: Person) =>
  new SocketHub(
    (token, onMessage) => openAccountSocket(origin, token, onMessage),
    async () => person.token,
  );

const socketsOf = async (person: Person) =>
  (
    (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{
      method: string;
      path: string;
      query: { token?: string };
    }>
  ).filter((e) => e.method === "WS" && e.path === "/v1/cloud/ws" && e.query.token === person.token);

/** Waits until the fake has taken `count` account sockets of `person`. */
async function socketsOpen(person: Person, count = 1) {
  await expect.poll(async () => (await socketsOf(person)).length, soon).toBe(count);
  // The socket is open once the fake has taken its upgrade; a request made now reaches it.
  await new Promise((r) => setTimeout(r, 100));
}

/** A store in use on `person`'s account socket whose timer never fires within a test. */
async function liveStore(person: Person) {
  const client = new CloudApiClient({ origin });
  const hub = hubOf(person);
  const store = new ContactsStore({
    accountId: person.accountId,
    client,
    token: async () => person.token,
    hub,
    periodMs: 3_600_000,
  });
  stores.push(store);
  store.subscribe(() => {});
  await expect.poll(() => store.snapshot().initialLoadSettled, soon).toBe(true);
  await socketsOpen(person);
  return store;
}

const pending = (store: ContactsStore) => store.snapshot().requests.filter((r) => r.status === "pending");

describe("contacts on the account socket", () => {
  it("an incoming request shows at once, and is no longer pending once rejected on another device", async () => {
    const ada = await signUp("ada@example.test", "Ada");
    const bob = await signUp("bob@example.test", "Bob");
    const store = await liveStore(ada);
    expect(store.snapshot().requests).toEqual([]);
    const sent = (await bob.call("POST", "/v1/cloud/contacts/requests", {
      peerAccountId: ada.accountId,
      message: "Hi Ada",
    })) as { request: { requestId: string } };
    await expect
      .poll(() => store.snapshot().requests.map((r) => [r.direction, r.fromAccountId, r.message]), soon)
      .toEqual([["incoming", bob.accountId, "Hi Ada"]]);
    // Ada's other device rejects it: this one drops it too.
    await ada.call("POST", `/v1/cloud/contacts/requests/${sent.request.requestId}/reject`);
    await expect.poll(() => pending(store), soon).toEqual([]);
  });

  it("a request accepted by the other account makes them a contact with their profile", async () => {
    const ada = await signUp("ada@example.test", "Ada");
    const cy = await signUp("cy@example.test", "Cy");
    const store = await liveStore(ada);
    await store.sendRequest(cy.accountId);
    await expect.poll(() => store.snapshot().requests.map((r) => r.direction), soon).toEqual(["outgoing"]);
    const listed = (await cy.call("GET", "/v1/cloud/contacts/requests")) as { requests: Array<{ requestId: string }> };
    await cy.call("POST", `/v1/cloud/contacts/requests/${listed.requests[0].requestId}/accept`);
    await expect
      .poll(() => store.snapshot().contacts.map((c) => [c.accountId, c.displayName]), soon)
      .toEqual([[cy.accountId, "Cy"]]);
    await expect.poll(() => pending(store), soon).toEqual([]);
  });

  it("a contact's presence changes arrive between the listings", async () => {
    const ada = await signUp("ada@example.test", "Ada");
    const bob = await signUp("bob@example.test", "Bob");
    const contacts = await liveStore(ada);
    const sent = (await ada.call("POST", "/v1/cloud/contacts/requests", { peerAccountId: bob.accountId })) as {
      request: { requestId: string };
    };
    await bob.call("POST", `/v1/cloud/contacts/requests/${sent.request.requestId}/accept`);
    await expect.poll(() => contacts.snapshot().contacts.length, soon).toBe(1);
    const presence = new PresenceStore({
      client: new CloudApiClient({ origin }),
      token: async () => ada.token,
      hub: hubOf(ada),
      periodMs: 3_600_000,
    });
    const stop = presence.subscribe(() => {});
    await expect.poll(() => presence.get(bob.accountId)?.status, soon).toBe("offline");
    await socketsOpen(ada, 2);
    const setPresence = (status: string) =>
      fetch(`${origin}/__fake/people/presence`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ accountId: bob.accountId, status }),
      });
    await setPresence("online");
    await expect.poll(() => presence.get(bob.accountId), soon).toEqual({ status: "online", lastSeenAt: null });
    await setPresence("offline");
    await expect.poll(() => presence.get(bob.accountId)?.lastSeenAt, soon).toEqual(expect.any(String));
    // A listing that says what is known draws nothing anew.
    const version = presence.getSnapshot();
    await presence.refresh();
    expect(presence.getSnapshot()).toBe(version);
    stop();
    presence.dispose();
  });
});

// The fake listens on loopback, where only a development build with the flag (or the end-to-end bundle) may hold the socket.
describe("the people stores' socket on a loopback origin", () => {
  it.each<[string, BuildEnvironment, boolean]>([
    ["a release", { dev: false }, false],
    ["a release with the flag", { dev: false, VITE_TAMSU_ENABLE_LOOPBACK_REALTIME: "1" }, false],
    ["development without the flag", { dev: true }, false],
    ["development with the flag", { dev: true, VITE_TAMSU_ENABLE_LOOPBACK_REALTIME: "1" }, true],
    ["the end-to-end bundle", { dev: false, mode: "e2e", VITE_TAMSU_ENABLE_LOOPBACK_REALTIME: "1" }, true],
  ])("in %s", async (_, env, opens) => {
    const ada = await signUp("ada@example.test", "Ada");
    const people = createPeopleStores(ada.accountId, new CloudApiClient({ origin }), async () => ada.token, env);
    const stopContacts = people.contacts.subscribe(() => {});
    const stopPresence = people.presence.subscribe(() => {});
    await expect.poll(() => people.contacts.snapshot().initialLoadSettled, soon).toBe(true);
    if (opens) await socketsOpen(ada);
    else {
      // A socket would have been asked for with the session, before the lists settled.
      await new Promise((r) => setTimeout(r, 300));
      expect(await socketsOf(ada)).toEqual([]);
    }
    stopContacts();
    stopPresence();
    people.contacts.dispose();
    people.presence.dispose();
  });
});
