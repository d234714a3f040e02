import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { TranscriptRowView } from "../../src/conversation/TranscriptRowView";
import type { TranscriptRow, TurnView } from "../../src/transcript/types";

const turn = (extra: Partial<TurnView>): TurnView => ({ id: "t", sessionId: "s", prompt: "", status: "complete", message: "", assistantText: "", thinkingText: "", tools: [], completed: true, succeeded: true, ...extra });
const agentRow = (extra: Partial<TurnView>): TranscriptRow => ({ id: "a", role: "owned-agent", sender: "Tamsu", text: "", time: "09:00", turn: turn(extra) });

describe("an agent row", () => {
  it.each([
    ["compacting", "Compressing conversation…", "Tamsu is summarizing older history before sending the next model request. New messages will wait in the queue."],
    ["compacted", "Conversation compressed", "The preserved summary is in the session and Tamsu is continuing with the queued request."],
    ["compaction_failed", "Compression needs attention", "summary too long"],
  ] as const)("a %s turn shows its compression card", (status, title, text) => {
    render(<TranscriptRowView row={agentRow({ status, completed: false, error: status === "compaction_failed" ? "summary too long" : null })} grouped={false} separator={null} viewerId="me" />);
    const card = screen.getByRole("status");
    expect(card.textContent).toBe(title + text);
  });

  it("a finished answer can be hidden and shown again", () => {
    render(<TranscriptRowView row={agentRow({ assistantText: "The plan is ready." })} grouped={false} separator={null} viewerId="me" />);
    fireEvent.click(screen.getByRole("button", { name: "Hide response" }));
    expect(screen.queryByText("The plan is ready.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show response" }));
    expect(screen.getByText("The plan is ready.")).toBeTruthy();
  });
});
