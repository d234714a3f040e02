import { describe, expect, it } from "vitest";
import {
  activitySessionIds,
  cloudArtifactEntries,
  cloudTaskCards,
  delegationCount,
  taskTargetParticipants,
} from "../../src/details/SessionDetails";
import { emptyActivity, mergeActivity } from "../../src/sessionActivity/records";
import type { ChatConversation } from "../../src/chats/conversation";
import type { AgentThread } from "../../src/details/agentThreads";
import type { ToolEntry, TranscriptRow, TurnView } from "../../src/transcript/types";

const spawn = (sessionId: string, status = "completed"): ToolEntry => ({
  id: `t-${sessionId}`,
  name: "task_operator",
  status,
  arguments: JSON.stringify({ action: "spawn", taskName: "x" }),
  resultText: `Background session: {"sessionId":"${sessionId}","title":"X"}`,
});
const turn = (tools: ToolEntry[], patch: Partial<TurnView> = {}): TurnView => ({
  id: "t",
  sessionId: "s",
  prompt: "",
  status: "complete",
  message: "",
  assistantText: "",
  thinkingText: "",
  tools,
  completed: true,
  succeeded: true,
  ...patch,
});
const row = (t: TurnView): TranscriptRow => ({
  role: "owned-agent",
  sender: "Agent",
  text: "",
  time: "10:00",
  turn: t,
});

describe("a chat's delegations", () => {
  it("counts each background session once, from its answers, the live turn and the listed threads", () => {
    const rows = [
      row(turn([spawn("sub-1")])),
      row(turn([spawn("sub-1"), spawn("sub-2")])),
      row(turn([{ ...spawn("sub-9"), isError: true, status: "failed" }])),
    ];
    const live = turn([spawn("sub-3")], { completed: false, succeeded: false, status: "running" });
    expect(delegationCount(rows, null)).toBe(2);
    expect(
      delegationCount(rows, live, [{ sessionId: "sub-2" } as AgentThread, { sessionId: "sub-4" } as AgentThread]),
    ).toBe(4);
    expect(delegationCount([], null)).toBe(0);
  });
});

describe("task target participants", () => {
  const people = ["Ada Lovelace", "Bob", "Guest 2", "Cy", "Dee", "Eve"];
  it.each([
    ["names compared without case or extra blanks", ["  ada   lovelace", "BOB"], ["Ada Lovelace", "Bob"]],
    ["a generic user name matched by its number", ["User 2"], ["Guest 2"]],
    ["names not in the chat left out, repeats once", ["Zed", "Bob", "bob"], ["Bob"]],
    ["at most four", ["Ada Lovelace", "Bob", "Cy", "Dee", "Eve"], ["Ada Lovelace", "Bob", "Cy", "Dee"]],
  ])("%s", (_, named, shown) => {
    expect(taskTargetParticipants(named, people)).toEqual(shown);
  });
});

describe("a chat's cloud activity", () => {
  const state = mergeActivity(
    emptyActivity(),
    [
      {
        sessionId: "g1",
        taskId: "brief",
        title: "Write the brief",
        status: "active",
        createdByAccountId: "acct_b",
        updatedAt: "2026-05-01T10:00:00Z",
        participants: [{ accountId: "acct_b", displayName: "Bea" }],
      },
      {
        sessionId: "g1",
        taskId: "deck",
        title: "Make the deck",
        status: "completed",
        createdByAccountId: "acct_b",
        updatedAt: "2026-05-01T09:00:00Z",
        participants: [{ accountId: "acct_b", displayName: "Bea" }],
      },
      {
        sessionId: "other",
        taskId: "x",
        title: "Elsewhere",
        createdByAccountId: "acct_b",
        updatedAt: "2026-05-01T09:00:00Z",
      },
    ],
    [
      {
        sessionId: "g1",
        artifactId: "docs/plan.md",
        kind: "document",
        createdByAccountId: "acct_b",
        updatedAt: "2026-05-01T10:00:00Z",
      },
      {
        sessionId: "g1",
        artifactId: "./reports/summary.md",
        createdByAccountId: "acct_b",
        updatedAt: "2026-05-01T10:00:00Z",
      },
    ],
  );

  it("reads the ids a group chat's activity is kept under", () => {
    const group = { id: "session:group:g1", participantSpaceId: "g1" } as ChatConversation;
    expect(activitySessionIds(group)).toEqual(["session:group:g1", "g1"]);
  });

  it("shows cloud tasks by their state and who synced them", () => {
    expect(cloudTaskCards(state, ["g1"]).map((t) => [t.title, t.status, t.summary, t.target])).toEqual([
      ["Write the brief", "active", "Last reported as running. No current execution timing is available.", "ID: brief"],
      ["Make the deck", "completed", "Synced Cloud task by Bea.", "ID: deck"],
    ]);
  });

  it("adds the cloud's artifacts after the ones this device found, each path once", () => {
    const local = [
      {
        id: "reports/summary.md",
        path: "reports/summary.md",
        name: "summary.md",
        kind: "document",
        category: "artifact",
        summary: "Created artifact with write_file",
        timeLabel: "",
        live: false,
        pinned: false,
        changed: true,
        order: 1,
      },
    ] as const;
    expect(
      cloudArtifactEntries(state, ["g1"], local).map((e) => [e.path, e.name, e.kind, e.category, e.summary]),
    ).toEqual([["docs/plan.md", "plan.md", "document", "artifact", "Cloud artifact from acct_b"]]);
  });
});
