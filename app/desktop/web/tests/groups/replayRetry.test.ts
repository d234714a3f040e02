// A group envelope whose application fails is applied again on its back-off
// (1 s, then 2 s), while an envelope that was applied is not applied again.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { JsonObject } from "../../src/transcript/canonical";
import { CloudGroups, ME, conversation, groupConversations, groupText, inGroup } from "./fixtures";

afterEach(() => vi.useRealTimers());

describe("group replay", () => {
  it("retries a failed envelope on its back-off and applies the others once", async () => {
    vi.useFakeTimers();
    const sessionsWritten: string[] = [];
    let failures = 2;
    const carriers = groupConversations("group:g1", "group:g2");
    const groups = new CloudGroups({
      accountId: ME,
      displayName: () => "Me",
      token: async () => "t",
      send: async () => null as never,
      conversation: (id) => carriers.get(id) ?? null,
      outbox: null,
      onCanonicalChange: () => {},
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
      inGroup("group:g1", groupText({ kind: "group-invite", groupTitle: "One" })),
      inGroup("group:g2", groupText({ kind: "group-invite", groupId: "group:g2", groupTitle: "Two" })),
    ]);
    await vi.waitFor(() => expect(sessionsWritten).toEqual(["group:g1"]));
    await vi.advanceTimersByTimeAsync(1000);
    expect(sessionsWritten).toEqual(["group:g1"]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(sessionsWritten).toEqual(["group:g1", "group:g2"]);
    expect(
      warn.mock.calls
        .filter((c) => c[0] === "[cloud-group] sync failed; retry scheduled")
        .map((c) => (c[1] as { delayMs: number }).delayMs),
    ).toEqual([1000, 2000]);
    await vi.advanceTimersByTimeAsync(60000);
    expect(sessionsWritten).toEqual(["group:g1", "group:g2"]);
    groups.dispose();
  });

  it("takes the newest 100 messages of each group from the back end's cache and applies their envelopes", async () => {
    const pages: Array<Record<string, unknown>> = [];
    const written: string[] = [];
    const wire = (seq: number, body: string) => ({
      id: `w${seq}`,
      conversation_id: "conv-g1",
      conversation_sequence: seq,
      sender_account_id: ME,
      kind: "text",
      content: { schema: 1, blocks: [{ type: "text", text: body }] },
      version: 1,
      created_at: new Date(1_700_000_000_000 + seq).toISOString(),
    });
    const groups = new CloudGroups({
      accountId: ME,
      displayName: () => "Me",
      token: async () => "t",
      send: async () => null as never,
      conversation: () => conversation(),
      outbox: null,
      onCanonicalChange: () => {},
      invoke: async (name, args) => {
        if (name === "desktop_canonical_session_catalog") return { identities: [], sessions: [], participants: [] };
        if (name === "desktop_chat_sync_conversations")
          return [
            { ...conversation(), latest_message_sequence: 250, updated_at: "2026-01-01T00:00:00Z" },
            { id: "conv-d", kind: "direct", latest_message_sequence: 9 },
          ];
        if (name === "desktop_chat_sync_messages_page") {
          pages.push(args ?? {});
          return {
            messages: [
              wire(151, groupText({ kind: "group-invite", groupTitle: "Recovered" })),
              wire(152, groupText({ message: { id: "gm-old", text: "from the cache" } })),
            ],
            hasMore: false,
          };
        }
        const r = (args as { request: JsonObject }).request;
        if (name === "desktop_canonical_upsert_message_fast") written.push(String(r.contentText));
        if (name === "desktop_canonical_open_or_create_session_fast")
          return { session: { createdAtMs: 0, updatedAtMs: 0, ...r }, participants: [] };
        return r;
      },
    });
    await groups.replay();
    await vi.waitFor(() => expect(written).toContain("from the cache"));
    expect(pages).toEqual([{ accountId: ME, conversationId: "conv-g1", afterSequence: 150, limit: 100 }]);
    expect(groups.canonicalState?.sessions.find((s) => s.id === "group:g1")?.metadata).toMatchObject({
      customName: "Recovered",
    });
    groups.dispose();
  });
});
