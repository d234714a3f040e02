import { describe, expect, it, vi } from "vitest";
import { contactOffer } from "../../src/conversation/contactOffer";
import type { ContactsSnapshot } from "../../src/people/contactsStore";

const snapshot = (extra: Partial<ContactsSnapshot>): ContactsSnapshot => ({
  contacts: [],
  requests: [],
  loading: false,
  error: null,
  initialLoadSettled: true,
  ...extra,
});
const store = () => ({ snapshot: () => snapshot({}), subscribe: () => () => {}, sendRequest: vi.fn(async () => null) });

describe("the contact request of a person chat", () => {
  it("is offered only once the contacts are known and the person is not one; a pending request reads as sent", async () => {
    const contacts = store();
    expect(contactOffer("acct_bob", snapshot({ initialLoadSettled: false }), contacts)).toBeNull();
    expect(contactOffer(null, snapshot({}), contacts)).toBeNull();
    expect(contactOffer("acct_bob", snapshot({ contacts: [{ accountId: "acct_bob" } as never] }), contacts)).toBeNull();
    const pending = contactOffer(
      "acct_bob",
      snapshot({ requests: [{ direction: "outgoing", status: "pending", toAccountId: "acct_bob" } as never] }),
      contacts,
    );
    expect(pending?.pending).toBe(true);
    const offer = contactOffer(
      "acct_bob",
      snapshot({ requests: [{ direction: "incoming", status: "pending", toAccountId: "acct_me" } as never] }),
      contacts,
    );
    expect(offer?.pending).toBe(false);
    await offer!.send();
    expect(contacts.sendRequest).toHaveBeenCalledWith("acct_bob");
  });
});
