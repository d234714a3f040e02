import { describe, expect, it } from "vitest";
import { encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { DIRECT_PREFIX } from "../../src/envelopes/codec";
import { encodeAgentCancel, encodeDirectEnvelope } from "../../src/envelopes/direct";
import { readCloudEnvelope } from "../../src/transcript/envelopeReader";
import { projectSession } from "../support/projectOnce";
import { BOB, agentReply, message, state } from "./fixtures";

describe("cloud envelopes in canonical texts", () => {
  it("unpacks messages and agent answers, and shows unreadable envelopes as such", () => {
    const rows = projectSession(
      state([
        message({
          id: "m1",
          senderIdentityId: BOB,
          senderRole: "person",
          contentText: encodeDirectEnvelope({ text: "hello from the cloud" }),
          createdAtMs: 1,
        }),
        message({
          id: "m2",
          senderIdentityId: BOB,
          senderRole: "person",
          contentText: `${DIRECT_PREFIX}{broken`,
          createdAtMs: 2,
        }),
        agentReply({
          id: "a1",
          contentText: encodeAgentResponse({ requestId: "m1", text: "On it", deliveryState: "complete" }),
          createdAtMs: 3,
        }),
        message({
          id: "c1",
          senderIdentityId: BOB,
          senderRole: "person",
          contentText: encodeAgentCancel("m1"),
          createdAtMs: 4,
        }),
      ]),
      "s1",
      { decodeEnvelope: readCloudEnvelope },
    )!.rows;
    expect(rows.map((row) => row.id)).toEqual(["m1", "m2", "a1"]);
    expect(rows[0].text).toBe("hello from the cloud");
    expect(rows[1].text).toBe("Unable to display this message.");
    expect(rows[2].turn).toMatchObject({ assistantText: "On it", status: "complete" });
    expect(rows[0].statusChips).toBeUndefined();
  });

  it("plain texts are not envelopes", () => {
    expect(readCloudEnvelope("just words")).toBeNull();
  });
});
