// The envelope and index figures in node, beside the chromium run.
import { bench, describe } from "vitest";
import { decodeGroupEnvelope, encodeGroupEnvelope, type GroupEnvelope } from "../../src/envelopes/group";

const members = Array.from({ length: 20 }, (_, i) => `acct_member_${i}`);
const envelope = {
  kind: "group-message",
  groupId: "group:bench",
  groupSpaceId: null,
  groupTitle: null,
  createdByAccountId: members[0],
  actor: { accountId: members[0], displayName: "Member 0" },
  participants: members.map((accountId, j) => ({
    accountId,
    displayName: `Member ${j}`,
    role: j === 0 ? "admin" : "person",
  })),
  sessionTitle: null,
  sessionTitleSyncOnly: false,
  channelCreated: false,
  memberJoins: [],
  memberLeaves: [],
  message: { id: "gm", senderAccountId: members[0], text: "message with a few words", createdAtMs: 1 },
} as unknown as GroupEnvelope;
const text = encodeGroupEnvelope(envelope);
describe("one group envelope with 20 participants", () => {
  bench("encode", () => {
    encodeGroupEnvelope(envelope);
  });
  bench("decode", () => {
    decodeGroupEnvelope(text);
  });
});
import { encodeEnvelope, decodeEnvelope, GROUP_PREFIX } from "../../src/envelopes/codec";
import { readGroupEnvelope } from "../../src/envelopes/group";
describe("parts", () => {
  bench("readGroupEnvelope", () => {
    readGroupEnvelope(envelope as never);
  });
  bench("encodeEnvelope", () => {
    encodeEnvelope(GROUP_PREFIX, envelope);
  });
  bench("decodeEnvelope", () => {
    decodeEnvelope(GROUP_PREFIX, text);
  });
});
