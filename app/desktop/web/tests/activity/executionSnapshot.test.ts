import { describe, expect, it } from "vitest";
import {
  buildExecutionSnapshot,
  executionSignature,
  finishExecutionSnapshot,
  turnViewFromExecution,
} from "../../src/activity/executionSnapshot";
import { redactArguments, redactText } from "../../src/activity/redaction";
import type { ToolEntry, TurnView } from "../../src/transcript/types";

function turn(extra: Partial<TurnView> = {}): TurnView {
  return {
    id: "t1",
    sessionId: "s1",
    prompt: "",
    status: "running",
    message: "",
    assistantText: "",
    thinkingText: "",
    tools: [],
    completed: false,
    succeeded: false,
    ...extra,
  };
}

function tool(index: number, status = "done", extra: Partial<ToolEntry> = {}): ToolEntry {
  return { id: `tool-${index}`, name: "bash", status, arguments: JSON.stringify({ command: "ls" }), ...extra };
}

describe("redaction", () => {
  it.each([
    ["Authorization: Bearer abc.def-123", "Authorization: Bearer [redacted]"],
    ["Authorization: Basic abc", "Authorization:[redacted]"],
    ["proxy-authorization: Negotiate YII= more words\nnext line", "proxy-authorization:[redacted]\nnext line"],
    ['password = "hunter2 with spaces" tail', "password=[redacted] tail"],
    ["Cookie: a=b; c=d", "Cookie:[redacted]"],
    ["token=abc; other=1", "token=[redacted]; other=1"],
    ["export OPENAI_API_KEY=sk-proj-abcdefgh1234", "export OPENAI_API_KEY=[redacted]"],
    ["key ghp_abcdefghijklmnop used", "key [redacted] used"],
    ["slack xoxb-12345678-abc", "slack [redacted]"],
    ["private_key: 'xyz'", "private_key:[redacted]"],
    ["client secret:s3cr3t!", "client secret:[redacted]"],
    ["nothing secret here", "nothing secret here"],
    ["sk-short", "sk-short"],
  ])("%j", (input, output) => {
    expect(redactText(input)).toBe(output);
  });

  it("rewrites arguments by key and by value, and drops text that does not parse", () => {
    const args = JSON.stringify({
      command: 'curl -H "Authorization: Bearer tok123" https://x',
      headers: { "X-Api-Key": "abc", accept: "json" },
      list: ["password: p1"],
    });
    expect(JSON.parse(redactArguments(args))).toEqual({
      command: 'curl -H "Authorization: Bearer [redacted]" https://x',
      headers: { "X-Api-Key": "[redacted]", accept: "json" },
      list: ["password:[redacted]"],
    });
    expect(redactArguments("not json Bearer x")).toBe("");
    expect(redactArguments("")).toBe("");
  });
});

describe("execution snapshots", () => {
  it("keeps ten tools and twelve steps and redacts what it publishes", () => {
    const tools = Array.from({ length: 15 }, (_, index) => tool(index, index === 14 ? "running" : "done"));
    tools[13] = tool(13, "done", {
      arguments: JSON.stringify({ command: "curl -H 'Authorization: Bearer sekret' x" }),
      liveOutput: "api_key=abc123",
    });
    const snapshot = buildExecutionSnapshot(
      turn({ thinkingText: "I need to look.", tools, assistantText: "partial", startedAtMs: 5 }),
      100,
    );
    expect(snapshot.tools).toHaveLength(10);
    expect(snapshot.steps.length).toBeLessThanOrEqual(12);
    expect(snapshot.steps[snapshot.steps.length - 1]).toEqual({
      id: "response",
      label: "Writing the response",
      state: "running",
    });
    expect(snapshot.tools[8].arguments).toContain("Bearer [redacted]");
    expect(snapshot.tools[8].arguments).not.toContain("sekret");
    expect(snapshot.tools[8].liveOutput).toBe("api_key=[redacted]");
    expect(snapshot.phase).toBe("using-tool");
    expect(snapshot.summary).toBe("Running command: ls");
    expect(snapshot.startedAtMs).toBe(5);
  });

  it.each([
    [turn({ status: "cancelled" }), "cancelled", "Execution canceled"],
    [turn({ error: "boom" }), "failed", "Execution needs attention"],
    [turn({ completed: true, status: "complete" }), "complete", "Execution complete"],
    [turn({ status: "queued" }), "queued", "Queued next"],
    [turn({ assistantText: "hi" }), "writing", "Writing the response"],
    [turn({ thinkingText: "hmm" }), "analyzing", "Analyzing the request"],
    [turn(), "preparing", "Preparing the response"],
  ])("%#: phase %s", (view, phase, summary) => {
    const snapshot = buildExecutionSnapshot(view, 1);
    expect(snapshot.phase).toBe(phase);
    expect(snapshot.summary).toBe(summary);
  });

  it("labels a tool without a usable name", () => {
    const snapshot = buildExecutionSnapshot(turn({ tools: [tool(1, "done", { name: "" })] }), 1);
    expect(snapshot.steps[0].label).toBe("Tool execution");
  });

  it("finishing as cancelled fails the running steps", () => {
    const running = buildExecutionSnapshot(
      turn({ thinkingText: "x", tools: [tool(1, "running"), tool(2, "pending")] }),
      1,
    );
    const finished = finishExecutionSnapshot(running, "cancelled", 50)!;
    expect(finished.summary).toBe("Execution canceled");
    expect(finished.steps.map((step) => step.state)).toEqual(["complete", "failed", "failed"]);
    expect(finished.completed).toBe(true);
    expect(finished.updatedAtMs).toBe(50);
    expect(
      finishExecutionSnapshot(finishExecutionSnapshot(running, "complete", 2), "complete", 3)!.steps.map(
        (s) => s.state,
      ),
    ).toEqual(["complete", "complete", "complete"]);
    expect(finishExecutionSnapshot(null, "complete", 1)).toBeNull();
  });

  it("signature changes with the content, not with the time", () => {
    const a = buildExecutionSnapshot(turn({ tools: [tool(1, "running")] }), 1);
    const b = buildExecutionSnapshot(turn({ tools: [tool(1, "running")] }), 999);
    const c = buildExecutionSnapshot(turn({ tools: [tool(1, "done")] }), 1);
    expect(executionSignature(a)).toBe(executionSignature(b));
    expect(executionSignature(a)).not.toBe(executionSignature(c));
    expect(executionSignature(a, "x")).not.toBe(executionSignature(a, "y"));
  });

  it("a received snapshot becomes a turn view", () => {
    const execution = buildExecutionSnapshot(turn({ thinkingText: "t", startedAtMs: 3 }), 10);
    const processing = turnViewFromExecution({
      requestId: "r1",
      text: "Processing…",
      deliveryState: "processing",
      execution,
    });
    expect(processing).toMatchObject({
      id: "cloud-agent-execution:r1",
      sessionId: "cloud-agent:r1",
      status: "analyzing",
      message: "Analyzing the request",
      assistantText: "",
      completed: false,
      startedAtMs: 3,
      completedAtMs: null,
      error: null,
    });
    const done = finishExecutionSnapshot(execution, "complete", 20)!;
    expect(
      turnViewFromExecution({
        requestId: "r1",
        sessionId: "s9",
        text: "ok",
        deliveryState: "complete",
        execution: done,
      }),
    ).toMatchObject({
      sessionId: "s9",
      assistantText: "ok",
      succeeded: true,
      completedAtMs: 20,
    });
    expect(
      turnViewFromExecution({ requestId: "r1", text: "bad", deliveryState: "failed", execution: done }).error,
    ).toBe("bad");
  });
});
