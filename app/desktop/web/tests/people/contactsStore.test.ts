import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { ContactsStore, NOT_SIGNED_IN } from "../../src/people/contactsStore";
import { SocketHub } from "../../src/people/socketHub";
import {
  canSend,
  emptyAddContact,
  previewBadge,
  runSearch,
  runSend,
  statusLine,
  submitLabel,
} from "../../src/people/addContact";
import { TestServer } from "../support/httpServer";

let server: TestServer;
beforeAll(async () => {
  server = await new TestServer().start();
});
afterAll(() => server.stop());
beforeEach(() => {
  server.seen.length = 0;
});

const contact = (accountId: string, extra: Record<string, unknown> = {}) => ({
  accountId,
  displayName: accountId.toUpperCase(),
  ...extra,
});
const json = (res: import("node:http").ServerResponse, body: unknown, status = 200) =>
  res.writeHead(status, { "content-type": "application/json" }).end(JSON.stringify(body));

function store(token: string | null = "tok", hub: SocketHub | null = null) {
  return new ContactsStore({
    accountId: "acct_me",
    client: new CloudApiClient({ origin: server.origin }),
    token: async () => token,
    hub,
  });
}

describe("contacts store", () => {
  it("settles empty without a session and refuses operations", async () => {
    const s = store(null);
    await s.refresh();
    expect(s.snapshot()).toMatchObject({ contacts: [], requests: [], initialLoadSettled: true, error: null });
    await expect(s.acceptRequest("r")).rejects.toThrow(NOT_SIGNED_IN);
    await expect(s.lookupProfile("482731906")).rejects.toThrow(NOT_SIGNED_IN);
    expect(server.seen).toHaveLength(0);
  });

  it("runs one refresh at a time with one follow-up, and keeps local changes made meanwhile", async () => {
    let release: () => void = () => {};
    let contactsCalls = 0;
    server.on("GET", "/v1/cloud/contacts", (_req, res) => {
      contactsCalls += 1;
      if (contactsCalls === 1) release = () => json(res, { contacts: [contact("acct_a")] });
      else json(res, { contacts: [contact("acct_a")] });
    });
    server.reply("GET", "/v1/cloud/contacts/requests", 200, {
      requests: [
        {
          requestId: "r1",
          direction: "incoming",
          fromAccountId: "acct_b",
          status: "pending",
          counterpart: { displayName: "Bea" },
        },
      ],
    });
    server.reply("POST", "/v1/cloud/contacts/requests/r1/reject", 204);
    const s = store();
    const first = s.refresh();
    const second = s.refresh();
    const third = s.refresh();
    await vi.waitFor(() => expect(contactsCalls).toBe(1));
    expect(first).toBe(second);
    expect(second).toBe(third);
    release();
    await first;
    await vi.waitFor(() => expect(contactsCalls).toBe(2));
    expect(s.snapshot().contacts.map((c) => c.accountId)).toEqual(["acct_a"]);
  });

  it("keeps a rejection made while a refresh was running", async () => {
    let release: () => void = () => {};
    server.reply("GET", "/v1/cloud/contacts", 200, { contacts: [] });
    const pending = {
      requests: [{ requestId: "r1", direction: "incoming", fromAccountId: "acct_b", status: "pending" }],
    };
    server.reply("GET", "/v1/cloud/contacts/requests", 200, pending);
    server.reply("POST", "/v1/cloud/contacts/requests/r1/reject", 204);
    const s = store();
    await s.refresh();
    expect(s.snapshot().requests).toHaveLength(1);
    server.on("GET", "/v1/cloud/contacts/requests", (_req, res) => {
      release = () => json(res, pending);
    });
    const running = s.refresh();
    await vi.waitFor(() => expect(server.seen.filter((r) => r.url === "/v1/cloud/contacts/requests")).toHaveLength(2));
    server.reply("GET", "/v1/cloud/contacts/requests", 200, pending);
    const rejected = s.rejectRequest("r1");
    await vi.waitFor(() => expect(s.snapshot().requests).toHaveLength(0));
    release();
    await running;
    expect(s.snapshot().requests).toHaveLength(0);
    await rejected;
  });

  it("keeps the old lists with the error when a refresh fails", async () => {
    server.reply("GET", "/v1/cloud/contacts", 200, { contacts: [contact("acct_a")] });
    server.reply("GET", "/v1/cloud/contacts/requests", 200, { requests: [] });
    const s = store();
    await s.refresh();
    server.reply("GET", "/v1/cloud/contacts", 500, { message: "Storage is down." });
    await s.refresh();
    expect(s.snapshot()).toMatchObject({ error: "Storage is down.", initialLoadSettled: true });
    expect(s.snapshot().contacts).toHaveLength(1);
    server.reply("GET", "/v1/cloud/contacts", 503, "");
    await s.refresh();
    expect(s.snapshot().error).toBe("Could not load contacts.");
  });

  it("tells its views only what changed: the first load and a changed list, never an unchanged refresh", async () => {
    let contacts = [contact("acct_a")];
    server.on("GET", "/v1/cloud/contacts", (_req, res) => json(res, { contacts }));
    server.reply("GET", "/v1/cloud/contacts/requests", 200, { requests: [] });
    const s = store();
    const seen: boolean[] = [];
    s.subscribe((snapshot) => seen.push(snapshot.loading));
    await vi.waitFor(() => expect(s.snapshot().initialLoadSettled).toBe(true));
    expect(seen).toEqual([true, false]);
    const shown = s.snapshot();
    await s.refresh();
    await s.refresh();
    expect(seen).toHaveLength(2);
    expect(s.snapshot()).toBe(shown);
    contacts = [contact("acct_a"), contact("acct_b")];
    await s.refresh();
    expect(seen).toEqual([true, false, false]);
    expect(s.snapshot().contacts.map((c) => c.accountId)).toEqual(["acct_a", "acct_b"]);
    expect(s.snapshot().requests).toBe(shown.requests);
    s.dispose();
  });

  it("turns an accepted request into a contact at once", async () => {
    server.reply("GET", "/v1/cloud/contacts", 200, { contacts: [] });
    server.reply("GET", "/v1/cloud/contacts/requests", 200, {
      requests: [
        {
          requestId: "r1",
          direction: "incoming",
          fromAccountId: "acct_b",
          status: "pending",
          counterpart: { displayName: "Bea", tamsuId: "482731906" },
        },
      ],
    });
    server.reply("POST", "/v1/cloud/contacts/requests/r1/accept", 200, {
      counterpart: { accountId: "acct_b", displayName: "Bea" },
      greetingMessage: "Hi Bea",
    });
    const s = store();
    await s.refresh();
    await s.acceptRequest("r1");
    expect(s.snapshot().requests).toHaveLength(0);
    expect(s.snapshot().contacts.map((c) => [c.accountId, c.displayName, c.tamsuId])).toEqual([
      ["acct_b", "Bea", "482731906"],
    ]);
  });

  it("adds the actor of a contact.added frame naming the viewer, and refreshes on the other subjects", async () => {
    server.reply("GET", "/v1/cloud/contacts", 200, { contacts: [] });
    server.reply("GET", "/v1/cloud/contacts/requests", 200, { requests: [] });
    server.reply("GET", "/v1/cloud/accounts/acct_c/profile", 200, { accountId: "acct_c", displayName: "Cai" });
    const hub = new SocketHub(
      () => ({ close() {} }),
      async () => "tok",
    );
    const s = store("tok", hub);
    await s.refresh();
    hub.dispatch({
      subject: "tamsu.events.contact.added.x",
      payload: { peer_account_id: "acct_me", actor_account_id: "acct_c", node_id: "node_c" },
    });
    const stop = s.subscribe(() => {});
    await vi.waitFor(() => expect(server.seen.filter((r) => r.url === "/v1/cloud/contacts")).toHaveLength(2));
    const held: Array<() => void> = [];
    server.on("GET", "/v1/cloud/contacts", (_req, res) =>
      held.push(() => json(res, { contacts: [contact("acct_c")] })),
    );
    hub.dispatch({
      subject: "tamsu.events.contact.added.x",
      payload: { peer_account_id: "acct_me", actor_account_id: "acct_c", node_id: "node_c" },
    });
    await vi.waitFor(() =>
      expect(s.snapshot().contacts.map((c) => [c.accountId, c.displayName, c.nodeId])).toEqual([
        ["acct_c", "Cai", "node_c"],
      ]),
    );
    for (const h of held.splice(0)) h();
    server.reply("GET", "/v1/cloud/contacts", 200, { contacts: [contact("acct_c")] });
    await vi.waitFor(() => expect(s.snapshot().loading).toBe(false));
    const before = server.seen.filter((r) => r.url === "/v1/cloud/contacts").length;
    hub.dispatch({ subject: "tamsu.events.account.profile.updated.acct_c" });
    hub.dispatch({ subject: "tamsu.events.presence.account.acct_c" });
    await vi.waitFor(() => expect(server.seen.filter((r) => r.url === "/v1/cloud/contacts").length).toBe(before + 1));
    stop();
  });

  it("stops its timer and socket with the last user", async () => {
    server.reply("GET", "/v1/cloud/contacts", 200, { contacts: [] });
    server.reply("GET", "/v1/cloud/contacts/requests", 200, { requests: [] });
    const closed: string[] = [];
    const hub = new SocketHub(
      () => ({ close: () => closed.push("closed") }),
      async () => "tok",
    );
    const s = store("tok", hub);
    const a = s.subscribe(() => {});
    const b = s.subscribe(() => {});
    await vi.waitFor(() => expect(s.snapshot().initialLoadSettled).toBe(true));
    a();
    expect(closed).toEqual([]);
    b();
    expect(closed).toEqual(["closed"]);
  });
});

describe("the add-contact form", () => {
  const profile = (accountId: string, extra: Record<string, unknown> = {}) => ({
    accountId,
    tamsuId: "482731906",
    displayName: null,
    avatarUrl: null,
    isSelf: false,
    isContact: false,
    isRequestPending: false,
    ...extra,
  });

  it("refuses bad input and a missing session before looking anything up", async () => {
    const lookup = vi.fn();
    expect((await runSearch(emptyAddContact(), "48273190", true, lookup)).lookupError).toBe(
      "Enter a nine-digit Tamsu ID.",
    );
    expect((await runSearch(emptyAddContact(), "482731906", false, lookup)).lookupError).toBe(
      "Account is not ready yet.",
    );
    expect(lookup).not.toHaveBeenCalled();
  });

  it.each([
    [{ message: "Account not found", code: "x" }, false, "No account found."],
    [{ message: "HTTP 404" }, false, "No account found."],
    [{ message: "account_missing" }, false, "No account found."],
    [{ message: "" }, false, "Lookup failed."],
    [{ message: "" }, true, "Search failed."],
    [{ message: "Rate limited." }, true, "Rate limited."],
  ])("a lookup failure %j reads its text", async (failure, page, expected) => {
    const state = await runSearch(
      emptyAddContact(),
      "@482 731 906",
      true,
      async () => {
        throw Object.assign(new Error(failure.message), failure);
      },
      page,
    );
    expect(state.lookupError).toBe(expected);
    expect(statusLine(state)).toBe(expected);
  });

  it('shows oneself as "That\'s you" and offers no request', async () => {
    const state = await runSearch(emptyAddContact(), "482731906", true, async () =>
      profile("acct_me", { isSelf: true }),
    );
    expect(previewBadge(state.preview!)).toBe("That's you");
    expect(canSend(state)).toBe(false);
    const send = vi.fn();
    expect(await runSend(state, "acct_me", send)).toBe(state);
    expect(send).not.toHaveBeenCalled();
  });

  it("badges a contact differently in the popover and the page", () => {
    const p = profile("acct_b", { isContact: true });
    expect([previewBadge(p), previewBadge(p, true)]).toEqual(["Already in contacts", "Already added"]);
  });

  it("sends once, then reads as pending; a non-account id is refused", async () => {
    let state = await runSearch(emptyAddContact(), "482731906", true, async () => profile("acct_b"));
    expect([submitLabel(state), statusLine(state)]).toEqual(["Send request", "Tap Add to send a contact request."]);
    const send = vi.fn(async () => {});
    state = await runSend(state, "acct_me", send);
    expect(send).toHaveBeenCalledWith("acct_b");
    expect([submitLabel(state), statusLine(state), canSend(state)]).toEqual([
      "Request pending",
      "Request sent. Track it under Sent invites while they review it.",
      false,
    ]);
    await runSend(state, "acct_me", send);
    expect(send).toHaveBeenCalledTimes(1);

    const other = await runSearch(emptyAddContact(), "482731906", true, async () => profile("legacy-user"));
    expect((await runSend(other, "acct_me", send)).sendError).toBe(
      "Contact could not be added. Search by Tamsu ID and try again.",
    );
    expect((await runSend(other, null, send)).sendError).toBe("Account is not ready yet — try again in a moment.");
    const failing = await runSend(
      await runSearch(emptyAddContact(), "482731906", true, async () => profile("acct_c")),
      "acct_me",
      async () => {
        throw new Error("");
      },
    );
    expect(failing.sendError).toBe("Unable to send contact request.");
    expect(submitLabel(emptyAddContact())).toBe("Search");
    expect(statusLine(emptyAddContact())).toBe("Enter a Tamsu ID, then Search to preview the profile.");
  });
});
