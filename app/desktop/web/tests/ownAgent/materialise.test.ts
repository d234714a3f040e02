import { describe, expect, it } from "vitest";
import { encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { encodeAgentCancel } from "../../src/envelopes/direct";
import { materialisedRow, replacesRow } from "../../src/ownAgent/materialise";
import type { LocalMessage } from "../../src/sync/wire";

const ME = "acct_me";
const m = (body: string, over: Partial<LocalMessage> = {}): LocalMessage => ({
  messageId: "cloud1",
  fromAccountId: ME,
  toAccountId: ME,
  body,
  createdAt: "2026-01-01T00:00:00.000Z",
  deliveredAt: null,
  readAt: null,
  direction: "outgoing",
  sessionId: "s1",
  attachments: [],
  voiceMessage: null,
  planCard: null,
  conversationId: "c",
  conversationSequence: 1,
  clientMessageId: null,
  messageKind: "text",
  canonicalHistoryLocalMessageId: null,
  version: 1,
  editedAt: null,
  deletedAt: null,
  reactions: [],
  ...over,
});

describe("materialising the own-agent conversation", () => {
  it.each([
    ["a draft session", m("hi", { sessionId: "draft:1" })],
    ["a direct person session", m("hi", { sessionId: "session:direct-person:a:b" })],
    ["a cancellation", m(encodeAgentCancel("r1"))],
    ["an answer of a fallback run", m(encodeAgentResponse({ requestId: "r1", text: "x", executionClaimId: "claim" }))],
    ["an empty message", m("  ")],
    ["a message to somebody else", m("hi", { toAccountId: "acct_bob" })],
  ])("skips %s", (_, message) => {
    expect(materialisedRow(message, ME, new Map())).toBeNull();
  });

  it("keeps a request's local id and places its answer 1 ms after it", () => {
    expect(materialisedRow(m("plan", { canonicalHistoryLocalMessageId: "local-1" }), ME, new Map())).toMatchObject({
      id: "local-1",
      senderRole: "user",
      sourceEventId: "cloud1",
    });
    expect(materialisedRow(m("plan"), ME, new Map())?.id).toBe("msg:cloud:self:cloud1");
    const answer = m(
      encodeAgentResponse({
        requestId: "cloud0",
        text: "",
        deliveryState: "processing",
        execution: {
          phase: "queued",
          summary: "Queued next",
          steps: [],
          tools: [],
          startedAtMs: null,
          updatedAtMs: 1,
          completed: false,
        },
      }),
      { attachments: [{}] },
    );
    expect(materialisedRow(answer, ME, new Map([["cloud0", 5000]]))).toMatchObject({
      id: "msg:cloud:self:response:cloud0",
      deliveryState: "queued",
      createdAtMs: 5001,
      senderRole: "owned-agent",
    });
  });

  it("replaces a row only by a later state, or processing by new text", () => {
    expect(
      replacesRow({ deliveryState: "complete", contentText: "a" }, { deliveryState: "processing", contentText: "b" }),
    ).toBe(false);
    expect(
      replacesRow({ deliveryState: "queued", contentText: "" }, { deliveryState: "processing", contentText: "" }),
    ).toBe(true);
    expect(
      replacesRow(
        { deliveryState: "processing", contentText: "a" },
        { deliveryState: "processing", contentText: "ab" },
      ),
    ).toBe(true);
    expect(
      replacesRow({ deliveryState: "processing", contentText: "a" }, { deliveryState: "processing", contentText: "a" }),
    ).toBe(false);
  });
});
