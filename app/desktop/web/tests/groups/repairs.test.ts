import { describe, expect, it, vi } from "vitest";
import { groupIndex } from "../../src/groups/groupIndex";
import { ReplayCoordinator } from "../../src/groups/replay";
import {
  cancelledAgentRow,
  groupRowSource,
  interruptedTurnRepairs,
  openAgentRow,
  replayPlan,
} from "../../src/groups/repairs";
import type { CanonicalMessage } from "../../src/transcript/canonical";
import { BOB, ME, conversation, groupText, received } from "./fixtures";

const row = (over: Partial<CanonicalMessage> = {}): CanonicalMessage => ({
  id: `msg:cloud-agent-processing:req1:${ME}`,
  sessionId: "group:g1",
  senderIdentityId: "agent:cloud-agent:x",
  senderRole: "owned-agent",
  messageKind: "agent-turn",
  contentText: "",
  status: "processing",
  sequenceNum: 0,
  createdAtMs: 10,
  parentMessageId: "req1",
  sourceTransport: "cloud-group-agent",
  content: {
    deliveryState: "processing",
    senderOwnerAccountId: ME,
    requestId: "req1",
    sourceConversationId: "cloud-group-agent:group:g1",
  },
  ...over,
});

describe("repairs of group agent rows", () => {
  it("rewrites the user's own open rows as interrupted and leaves others alone", () => {
    const own = row();
    const finished = row({
      id: "done",
      status: "complete",
      content: { deliveryState: "complete", senderOwnerAccountId: ME },
    });
    const theirs = row({
      id: "theirs",
      senderRole: "external-agent",
      content: { deliveryState: "processing", senderOwnerAccountId: BOB },
    });
    const offline = row({ id: `msg:cloud-agent-offline:req1:${ME}`, senderRole: "system", content: {} });
    const { rewrites, requestIds, removeIds } = interruptedTurnRepairs([own, finished, theirs, offline], ME);
    expect(rewrites).toEqual([
      expect.objectContaining({
        id: own.id,
        status: "failed",
        content: expect.objectContaining({
          error: "This reply was interrupted before it completed. Try again.",
          deliveryState: "failed",
        }),
        sourceEventId: `cloud-group-agent-recovered:req1:${ME}`,
      }),
    ]);
    expect(requestIds).toEqual(["req1"]);
    expect(removeIds).toEqual([offline.id]);
  });

  it("turns the open row of a request into the cancelled row with the canceller's role", () => {
    const open = openAgentRow([row({ id: "other", parentMessageId: "req2" }), row()], "group:g1", "req1")!;
    expect(open.id).toBe(`msg:cloud-agent-processing:req1:${ME}`);
    expect(
      cancelledAgentRow(open, { requestId: "req1", cancellingAccountId: BOB, role: "sender", atMs: 99 }),
    ).toMatchObject({
      contentText: "Request canceled by sender.",
      status: "cancelled",
      content: { deliveryState: "cancelled", cancelledByAccountId: BOB, cancelledByRole: "sender" },
      sourceEventId: `cloud-group-agent-cancel:req1:${BOB}`,
    });
    expect(
      cancelledAgentRow(open, { requestId: "req1", cancellingAccountId: null, role: null, atMs: 99 }),
    ).toMatchObject({ contentText: "Request stopped.", sourceEventId: "cloud-group-agent-cancel:req1:runtime" });
    expect(
      openAgentRow([row({ status: "cancelled", content: { deliveryState: "cancelled" } })], "group:g1", "req1"),
    ).toBeNull();
  });
});

describe("replaying the group index", () => {
  const conversations = new Map([["conv-g1", conversation()]]);
  const messages = [
    received(groupText({ message: { id: "a" } })),
    received(groupText({ message: { id: "b" } })),
    received(groupText({ message: { id: "c" } })),
  ];
  const index = groupIndex(ME, { [BOB]: messages }, null, conversations);

  it("skips rows already stored except the newest of the group", () => {
    const stored = new Set(index.groupRows.map((r) => groupRowSource(r)!.sourceEventId));
    expect(replayPlan(index.groupRows, stored).entries.map((e) => e.row.canonicalMessageId)).toEqual(["c"]);
    expect(replayPlan(index.groupRows, new Set()).entries).toHaveLength(3);
  });

  it("replays a stored message once per set of its reactions, the last one taken back too", () => {
    const stored = new Set(index.groupRows.map((r) => groupRowSource(r)!.sourceEventId));
    const reacted = new Set<string>();
    const withReactions = (reactions: Array<{ value: string; accountIds: string[] }>) =>
      index.groupRows.map((r) => (r.canonicalMessageId === "a" ? { ...r, message: { ...r.message, reactions } } : r));
    const keys = (rows: typeof index.groupRows) => replayPlan(rows, stored, reacted).entries.map((e) => e.key);
    const none = keys(index.groupRows);
    const given = keys(withReactions([{ value: "👍", accountIds: [ME] }]));
    const same = keys(withReactions([{ value: "👍", accountIds: [ME] }]));
    const taken = keys(withReactions([]));
    expect(none).toHaveLength(1);
    expect(given).toHaveLength(2);
    expect(same).toEqual(given);
    expect(taken).toHaveLength(2);
    expect(taken[0]).not.toBe(given[0]);
  });

  it("gives the same signature for the same index, and a second replay applies nothing", async () => {
    const apply = vi.fn(async () => {});
    const coordinator = new ReplayCoordinator<unknown>(() => 0);
    const first = replayPlan(index.groupRows, new Set());
    const again = replayPlan(groupIndex(ME, { [BOB]: [...messages] }, index, conversations).groupRows, new Set());
    expect(again.signature).toBe(first.signature);
    const more = replayPlan(
      groupIndex(ME, { [BOB]: [...messages, received(groupText({ message: { id: "d" } }))] }, index, conversations)
        .groupRows,
      new Set(),
    );
    expect(more.signature).not.toBe(first.signature);
    await coordinator.request({ entries: first.entries, apply });
    await coordinator.request({ entries: again.entries, apply });
    expect(apply).toHaveBeenCalledTimes(3);
    coordinator.dispose();
  });
});
