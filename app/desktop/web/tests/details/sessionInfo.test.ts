import { describe, expect, it } from "vitest";
import { delegationCount, taskTargetParticipants } from "../../src/details/SessionDetails";
import type { AgentThread } from "../../src/details/agentThreads";
import type { ToolEntry, TranscriptRow, TurnView } from "../../src/transcript/types";

const spawn = (sessionId: string, status = "completed"): ToolEntry => ({ id: `t-${sessionId}`, name: "task_operator", status, arguments: JSON.stringify({ action: "spawn", taskName: "x" }), resultText: `Background session: {"sessionId":"${sessionId}","title":"X"}` });
const turn = (tools: ToolEntry[], patch: Partial<TurnView> = {}): TurnView => ({ id: "t", sessionId: "s", prompt: "", status: "complete", message: "", assistantText: "", thinkingText: "", tools, completed: true, succeeded: true, ...patch });
const row = (t: TurnView): TranscriptRow => ({ role: "owned-agent", sender: "Agent", text: "", time: "10:00", turn: t });

describe("a chat's delegations", () => {
  it("counts each background session once, from its answers, the live turn and the listed threads", () => {
    const rows = [row(turn([spawn("sub-1")])), row(turn([spawn("sub-1"), spawn("sub-2")])), row(turn([{ ...spawn("sub-9"), isError: true, status: "failed" }]))];
    const live = turn([spawn("sub-3")], { completed: false, succeeded: false, status: "running" });
    expect(delegationCount(rows, null)).toBe(2);
    expect(delegationCount(rows, live, [{ sessionId: "sub-2" } as AgentThread, { sessionId: "sub-4" } as AgentThread])).toBe(4);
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
