import { describe, expect, it } from "vitest";
import { WindowSessionActivity } from "../../src/sessionActivity/windowActivity";
import { ChatSyncHub } from "../../src/sync/workspaceSync";

const event = (eventType: string, payload: Record<string, unknown>) => ({
  eventId: eventType,
  eventType,
  peerAccountId: null,
  messageId: null,
  occurredAt: "",
  payload: payload as never,
});
const task = {
  sessionId: "s1",
  taskId: "t1",
  title: "Book the room",
  createdByAccountId: "acct_me",
  updatedAt: "2026-05-01T10:00:00Z",
};
const artifact = {
  sessionId: "s1",
  artifactId: "notes.md",
  createdByAccountId: "acct_me",
  updatedAt: "2026-05-01T10:00:00Z",
};

describe("session activity beside the workspace", () => {
  it("folds the account's task and artifact events, ignores another account's, and keeps a local copy", () => {
    const chatSync = new ChatSyncHub();
    const activity = new WindowSessionActivity();
    const followSessionActivity = (accountId: string, hub: ChatSyncHub) => activity.follow(accountId, hub);
    const sessionActivity = () => activity.store;
    const stop = followSessionActivity("acct_me", chatSync);
    chatSync.publishEvents({
      accountId: "acct_me",
      events: [event("task.upsert", { task }), event("artifact.upsert", { artifact })],
    });
    chatSync.publishEvents({
      accountId: "acct_other",
      events: [event("task.upsert", { task: { ...task, taskId: "t2" } })],
    });
    expect(sessionActivity().state.tasksBySessionId.s1.map((t) => t.taskId)).toEqual(["t1"]);
    chatSync.publishEvents({
      accountId: "acct_me",
      events: [
        event("artifact.archived", {
          artifact: { ...artifact, updatedAt: "2026-05-01T11:00:00Z", archivedAt: "2026-05-01T11:00:00Z" },
        }),
      ],
    });
    expect(sessionActivity().state.artifactsBySessionId.s1 ?? []).toEqual([]);
    stop();
    expect(sessionActivity().state.tasksBySessionId).toEqual({});
    followSessionActivity("acct_me", chatSync)();
    const again = followSessionActivity("acct_me", chatSync);
    expect(sessionActivity().state.tasksBySessionId.s1.map((t) => t.title)).toEqual(["Book the room"]);
    again();
  });
});
