import { describe, expect, it } from "vitest";
import { formatTamsuId, parseTamsuId } from "../../src/people/tamsuId";
import { presenceText, readPresence } from "../../src/people/presence";
import { readRequest, requestRow, pendingIncomingCount } from "../../src/people/contactRecords";
import { ownCard } from "../../src/people/directory";

describe("Tamsu IDs", () => {
  it.each([
    ["@482-731-906", "482731906"],
    ["482731906", "482731906"],
    [" @ 482 731 906 ", "482731906"],
    ["482-731 906", "482731906"],
    ["048273190", null],
    ["48273190", null],
    ["4827319060", null],
    ["482731906x", null],
    ["@@482731906", null],
    ["-482731906", null],
    ["482_731_906", null],
    ["", null],
    ["@", null],
  ])("%j parses to %j", (input, expected) => {
    expect(parseTamsuId(input)).toBe(expected);
  });

  it("is shown with an @", () => {
    expect(formatTamsuId("482731906")).toBe("@482731906");
    expect(formatTamsuId("12")).toBeNull();
  });
});

describe("the viewer's own card", () => {
  it.each([
    [
      { displayName: "Ada", primaryEmail: "ada@example.test", tamsuId: "482731906" },
      { name: "Ada", subtitle: "ada@example.test", detail: "Signed in to Tamsu as @482731906." },
    ],
    [
      { primaryEmail: " ada@example.test ", tamsuId: "0123" },
      { name: "ada@example.test", subtitle: "ada@example.test", detail: "Signed in to Tamsu." },
    ],
    [
      { tamsuId: "482731906" },
      { name: "@482731906", subtitle: "@482731906", detail: "Signed in to Tamsu as @482731906." },
    ],
    [null, { name: "Tamsu user", subtitle: "Tamsu account", detail: "Signed in to Tamsu." }],
  ])("%o", (account, card) => {
    expect(ownCard(account)).toEqual(card);
  });
});

describe("presence texts", () => {
  const now = new Date(2026, 5, 10, 12, 0, 0);
  const at = (...parts: number[]) =>
    new Date(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5] ?? 0).toISOString();
  it.each([
    [{ status: "online", lastSeenAt: null }, "online"],
    [{ status: "offline", lastSeenAt: null }, "last seen recently"],
    [{ status: "offline", lastSeenAt: "not a time" }, "last seen recently"],
    [{ status: "offline", lastSeenAt: at(2026, 5, 10, 11, 59, 30) }, "last seen just now"],
    [{ status: "offline", lastSeenAt: at(2026, 5, 10, 11, 59, 0) }, "last seen just now"],
    [{ status: "offline", lastSeenAt: at(2026, 5, 10, 11, 58, 59) }, "last seen today at 11:58"],
    [{ status: "offline", lastSeenAt: at(2026, 5, 9, 23, 50) }, "last seen yesterday at 23:50"],
    [{ status: "offline", lastSeenAt: at(2026, 5, 8, 7, 5) }, "last seen Jun 8 at 07:05"],
    [{ status: "offline", lastSeenAt: at(2025, 11, 31, 22, 1) }, "last seen Dec 31, 2025 at 22:01"],
  ] as const)("%j reads %j", (entry, expected) => {
    expect(presenceText(entry, now)).toBe(expected);
  });

  it("starts a line with a capital", () => {
    expect(presenceText({ status: "offline", lastSeenAt: null }, now, true)).toBe("Last seen recently");
  });

  it("takes the desktop fields for the desktop variant and treats unknown statuses as offline", () => {
    const raw = {
      account_id: "acct_a",
      status: "online",
      last_seen_at: "x",
      desktop_online: false,
      desktop_last_seen_at: "2026-06-10T10:00:00Z",
    };
    expect(readPresence(raw, true)).toEqual({
      accountId: "acct_a",
      entry: { status: "offline", lastSeenAt: "2026-06-10T10:00:00Z" },
    });
    expect(readPresence({ account_id: "acct_a", status: "away" })?.entry.status).toBe("offline");
    expect(readPresence({ status: "online" })).toBeNull();
  });
});

describe("contact request rows", () => {
  it.each([
    [{ displayName: "Ana", tamsuId: "482731906" }, "hello", "incoming", "Ana wants to connect", "hello"],
    [{ tamsuId: "482731906" }, null, "outgoing", "Request sent to @482731906", "@482731906"],
    [{}, null, "incoming", "Tamsu user wants to connect", "Tamsu ID unavailable"],
  ] as const)("%j", (counterpart, message, direction, title, detail) => {
    const request = readRequest({ requestId: "r1", direction, counterpart, message, status: "pending" })!;
    expect(requestRow(request)).toEqual({ id: "cloud:r1", title, detail });
  });

  it("counts only pending incoming requests and drops unreadable ones", () => {
    const list = [
      { requestId: "a", direction: "incoming", status: "pending" },
      { requestId: "b", direction: "incoming", status: "accepted" },
      { requestId: "c", direction: "outgoing", status: "pending" },
      { requestId: "d", direction: "sideways", status: "pending" },
    ]
      .map(readRequest)
      .filter((r) => r !== null);
    expect(list.map((r) => r!.requestId)).toEqual(["a", "b", "c"]);
    expect(pendingIncomingCount(list as never)).toBe(1);
  });
});
