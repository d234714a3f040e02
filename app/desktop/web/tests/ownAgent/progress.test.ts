import { describe, expect, it } from "vitest";
import { decodeAgentResponse } from "../../src/envelopes/agentResponse";
import { OwnAgentProgress } from "../../src/ownAgent/progress";
import { stableOperationId } from "../../src/shared/stableId";
import type { TurnSnapshot } from "../../src/turns/snapshots";

const turn = (status: string, assistantText = ""): TurnSnapshot => ({
  id: "t",
  status,
  assistantText,
  completed: false,
});

describe("the own agent's progress while its turn runs", () => {
  it("is sent on queued and running, for a changed text at most every 5 s, and as a heartbeat every 30 s, in order", async () => {
    let now = 60_000;
    const sent: Array<[string, string]> = [];
    let release: () => void = () => {};
    const progress = new OwnAgentProgress(
      { sessionId: "session:trip", requestId: "r1" },
      (body, id) => {
        sent.push([id, body]);
        // The first send is slow: the ones after it wait for it.
        return sent.length === 1 ? new Promise<void>((resolve) => (release = resolve)) : Promise.resolve();
      },
      () => now,
    );
    const steps: Array<[number, TurnSnapshot]> = [
      [0, turn("queued")], // queued: sent
      [1_000, turn("queued")], // nothing changed
      [2_000, turn("running")], // running: sent at once
      [3_000, turn("running", "Day one")], // a new text 1 s later: waits
      [7_000, turn("running", "Day one")], // 5 s since the last send: the text goes
      [20_000, turn("running", "Day one: Alfama")], // changed again after 13 s: goes
      [49_000, turn("running", "Day one: Alfama")], // the same text 29 s later: nothing
      [50_000, turn("running", "Day one: Alfama")], // 30 s: the heartbeat
    ];
    const keys = steps.map(([at, snapshot]) => {
      now = 60_000 + at;
      return progress.offer(snapshot);
    });
    expect(keys).toEqual([
      "self-agent:session:trip:r1:execution:1",
      null,
      "self-agent:session:trip:r1:execution:2",
      null,
      "self-agent:session:trip:r1:execution:3",
      "self-agent:session:trip:r1:execution:4",
      null,
      "self-agent:session:trip:r1:processing:3",
    ]);
    expect(progress.offer({ ...turn("running"), completed: true })).toBeNull();
    // The sends wait for the slow first one.
    await Promise.resolve();
    expect(sent).toHaveLength(1);
    release();
    await progress.sent();
    expect(sent.map(([id]) => id)).toEqual(
      keys.filter((k): k is string => k !== null).map((k) => stableOperationId(k)),
    );
    expect(sent.map(([, body]) => decodeAgentResponse(body))).toMatchObject([
      { requestId: "r1", deliveryState: "processing", text: "", execution: { phase: "queued" } },
      { deliveryState: "processing", text: "", execution: { phase: "preparing" } },
      { text: "Day one", execution: { phase: "writing" } },
      { text: "Day one: Alfama" },
      { text: "Day one: Alfama" },
    ]);
  });
});
