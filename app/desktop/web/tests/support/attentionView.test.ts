import { expect, test } from "vitest";
import { attentionMap } from "../../src/support/attention";
import { withThreadAttention } from "../../src/workspace/useAttention";
import type { ChatConversation } from "../../src/chats/conversation";

const conversation = (id: string, unread: number, canonicalSessionId?: string): ChatConversation => ({
  id,
  canonicalSessionId,
  name: id,
  type: "person",
  directness: "Person chat",
  participants: [],
  messages: [],
  unread,
  updatedAtMs: 0,
  updatedAtLabel: "",
});

test("conversations take the cloud's unread count only while their discussions have unread replies; the list stays the same object without entries", () => {
  const map = attentionMap([
    {
      session_id: "s-a",
      conversation_id: "c-a",
      unread_count: 7,
      thread_count: 2,
      thread_unread_count: 3,
      next_message_id: "m9",
    },
    {
      session_id: "s-b",
      conversation_id: "c-b",
      unread_count: 4,
      thread_count: 1,
      thread_unread_count: 0,
      next_message_id: null,
    },
  ]);
  const list = [conversation("c-a", 1), conversation("local", 2, "s-b"), conversation("other", 5)];
  const out = withThreadAttention(list, map);
  expect(out.map((c) => [c.id, c.unread, c.threadAttention?.next_message_id ?? null])).toEqual([
    ["c-a", 7, "m9"],
    ["local", 2, null],
    ["other", 5, null],
  ]);
  expect(out[1].threadAttention?.thread_count).toBe(1);
  expect(withThreadAttention(list, new Map())).toBe(list);
  expect(withThreadAttention(list, null)).toBe(list);
});
