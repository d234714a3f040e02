import { afterEach, describe, expect, it, vi } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";

const stored = vi.hoisted(() => ({
  session: { accountId: "acct_me", token: "t" } as { accountId: string; token: string } | null,
  reads: 0,
}));
vi.mock("../../src/cloud/sessionStore", () => ({ cloudSessionStore: { load: async () => stored.session } }));
vi.mock("../../src/people/peopleStores", () => ({
  peopleClient: () => ({
    attention: async () => {
      stored.reads += 1;
      return [
        {
          session_id: `s-${stored.session?.accountId}`,
          conversation_id: "c1",
          unread_count: 1,
          thread_count: 1,
          thread_unread_count: 1,
          next_message_id: "m1",
        },
      ];
    },
  }),
}));

import { useAttentionMap } from "../../src/workspace/useAttention";

afterEach(() => {
  stored.session = { accountId: "acct_me", token: "t" };
  stored.reads = 0;
});

describe("the workspace's discussion attention", () => {
  it("hands out the shown account's map, polls once for many renders, and drops the map when the account changes", async () => {
    const { result, rerender } = renderHook(({ account }) => useAttentionMap(account), {
      initialProps: { account: "acct_me" as string | null },
    });
    await waitFor(() => expect(result.current?.get("s-acct_me")?.next_message_id).toBe("m1"));
    for (let i = 0; i < 5; i++) rerender({ account: "acct_me" });
    await act(() => new Promise((r) => setTimeout(r, 30)));
    expect(stored.reads).toBe(1);
    // Another account signs in: the first one's map is never shown for it.
    stored.session = { accountId: "acct_other", token: "t2" };
    rerender({ account: "acct_other" });
    expect(result.current).toBeNull();
    await waitFor(() => expect(result.current?.has("s-acct_other")).toBe(true));
    rerender({ account: null });
    expect(result.current).toBeNull();
  });
});
