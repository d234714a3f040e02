// A group envelope whose application fails is applied again on its back-off
// (1 s, then 2 s), while an envelope that was applied is not applied again.
import { afterEach, describe, expect, it, vi } from "vitest";
import { CloudGroups } from "../../src/groups/cloudGroups";
import type { JsonObject } from "../../src/transcript/canonical";
import { ME, conversation, groupText, received } from "./fixtures";

afterEach(() => vi.useRealTimers());

describe("group replay", () => {
  it("retries a failed envelope on its back-off and applies the others once", async () => {
    vi.useFakeTimers();
    const sessionsWritten: string[] = [];
    let failures = 2;
    const groups = new CloudGroups({
      accountId: ME, displayName: () => "Me", token: async () => "t", send: async () => null as never, conversation: () => conversation(), outbox: null, onCanonicalChange: () => {},
      invoke: async (name, args) => {
        if (name === "desktop_canonical_session_catalog") return { identities: [], sessions: [], participants: [] };
        const r = (args as { request: JsonObject }).request;
        if (name === "desktop_canonical_open_or_create_session_fast") {
          if (r.id === "group:g2" && failures-- > 0) throw new Error("database is locked");
          sessionsWritten.push(String(r.id));
          return { session: { createdAtMs: 0, updatedAtMs: 0, ...r }, participants: [] };
        }
        return r;
      },
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    groups.messages.upsert([
      received(groupText({ kind: "group-invite", groupTitle: "One" })),
      received(groupText({ kind: "group-invite", groupId: "group:g2", groupTitle: "Two" }), { sessionId: "group:g2" }),
    ]);
    await vi.waitFor(() => expect(sessionsWritten).toEqual(["group:g1"]));
    await vi.advanceTimersByTimeAsync(1000);
    expect(sessionsWritten).toEqual(["group:g1"]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(sessionsWritten).toEqual(["group:g1", "group:g2"]);
    expect(warn.mock.calls.filter((c) => c[0] === "[cloud-group] sync failed; retry scheduled").map((c) => (c[1] as { delayMs: number }).delayMs)).toEqual([1000, 2000]);
    await vi.advanceTimersByTimeAsync(60000);
    expect(sessionsWritten).toEqual(["group:g1", "group:g2"]);
    groups.dispose();
  });
});
