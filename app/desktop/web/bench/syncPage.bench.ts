// A sync page of 1,000 events: parsing its reply and turning it into the
// interface's events and the back end's page, beside JSON.parse alone.
import { bench, describe } from "vitest";
import { CloudApiClient } from "../src/cloud/api";
import { ChatSyncEngine } from "../src/sync/engine";

const accountId = "acct_bench";
const conversation = {
  id: "conv_1",
  kind: "direct",
  version: 3,
  legacy_session_id: null,
  latest_message_sequence: 1000,
  members: [
    { account_id: accountId, membership_state: "active", last_read_sequence: 400, last_delivered_sequence: 900 },
    { account_id: "acct_peer", membership_state: "active", last_read_sequence: 500, last_delivered_sequence: 1000 },
  ],
  preferences: { account_id: accountId, personal_title: null, version: 1 },
};
const events = Array.from({ length: 1000 }, (_, i) => ({
  stream_seq: i + 1,
  event_id: `e${i}`,
  protocol_version: 2,
  type: "message.created",
  critical: true,
  conversation_id: "conv_1",
  occurred_at: "2026-01-01T00:00:00Z",
  payload: {
    message: {
      id: `m${i}`,
      conversation_id: "conv_1",
      conversation_sequence: i + 1,
      sender_account_id: i % 2 ? accountId : "acct_peer",
      kind: "text",
      content: {
        schema: 1,
        blocks: [{ type: "text", text: `message number ${i} with some words in it` }],
        legacy_attachments: [],
      },
      client_message_id: `c${i}`,
      version: 1,
      created_at: "2026-01-01T00:00:00Z",
    },
  },
}));
const text = JSON.stringify({ events, next_cursor: "1000", has_more: false, last_stream_seq: 1000 });

describe("sync page of 1000 events", () => {
  bench("JSON.parse of the reply", () => {
    JSON.parse(text);
  });
  bench("the sync step's conversion", () => {
    const engine = new ChatSyncEngine(new CloudApiClient({ origin: "http://127.0.0.1:9" }));
    engine.client.activeAccountId = accountId;
    engine.remember(conversation as never);
    const reply = JSON.parse(text) as { events: typeof events };
    const deleted = new Set<string>();
    for (const e of reply.events) engine.convert(e as never, deleted);
  });
});
