import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConversationPage, type ConversationPageProps } from "../../src/conversation/ConversationPage";
import { forkBoundaryIndex, type ForkLinks } from "../../src/conversation/forkLinks";
import type { TranscriptRow } from "../../src/transcript/types";
import type { ChatConversation } from "../../src/workspace/conversation";

// jsdom lays nothing out; the list measures a viewport of this size.
const sizes = ["offsetHeight", "offsetWidth"].map((key) => [key, Object.getOwnPropertyDescriptor(HTMLElement.prototype, key)] as const);
beforeEach(() => {
  for (const [key] of sizes) Object.defineProperty(HTMLElement.prototype, key, { configurable: true, get: () => 800 });
});
afterEach(() => {
  for (const [key, descriptor] of sizes) if (descriptor) Object.defineProperty(HTMLElement.prototype, key, descriptor);
});

const turn = (id: string) => ({ id, sessionId: "fork-1", prompt: "", status: "complete", message: "", assistantText: `answer ${id}`, thinkingText: "", tools: [], completed: true, succeeded: true });
const rows: TranscriptRow[] = [
  { id: "u1", role: "user", sender: "Me", text: "first", time: "09:00", isForkSnapshot: true, isOwnMessage: true },
  { id: "a1", entryId: "e1", role: "owned-agent", sender: "Tamsu", text: "", time: "09:00", isForkSnapshot: true, turn: turn("t1") },
  { id: "u2", role: "user", sender: "Me", text: "after the fork", time: "09:05", isOwnMessage: true },
];

function page(forks: ForkLinks) {
  const conversation: ChatConversation = { id: "fork-1", name: "Fork", type: "owned-agent", directness: "Agent chat", participants: [], messages: rows, unread: 0, updatedAtMs: 1, updatedAtLabel: "", forkedFromSessionId: "root" };
  const props: ConversationPageProps = {
    conversation, pending: [], liveTurn: null, queued: [], starting: false, agentName: "Tamsu", viewerId: "human:me", slashCommands: [], inDesktopShell: true,
    draft: "", onDraft: vi.fn(), onSend: vi.fn(), onStop: vi.fn(), onRename: vi.fn(), onCancelQueued: vi.fn(), onEditQueued: vi.fn(), forks,
  };
  render(<ConversationPage {...props} />);
}

describe("forks on the conversation page", () => {
  it("links to the source from the header and after the inherited rows, and lists the forks of an answer", () => {
    const open = vi.fn();
    page({ source: { id: "root", title: "Plans" }, forksOf: (row) => (row.entryId === "e1" ? [{ id: "fork-2", title: "Second try", updatedAtLabel: "10:00" }] : []), open });
    fireEvent.click(screen.getByRole("button", { name: "Open source session Plans" }));
    const boundary = screen.getByRole("button", { name: "Forked from conversation" });
    expect(boundary.getAttribute("title")).toBe("Open the source conversation (Plans)");
    // The divider stands after the last inherited row, before the first new one.
    expect(boundary.closest("[data-index]")?.getAttribute("data-index")).toBe("1");
    fireEvent.click(screen.getByRole("button", { name: "1 fork of this message" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /Second try/ }));
    expect(open.mock.calls).toEqual([["root"], ["fork-2"]]);
  });

  it("finds the boundary only where rows were inherited", () => {
    expect([forkBoundaryIndex(rows), forkBoundaryIndex(rows.slice(2)), forkBoundaryIndex([])]).toEqual([1, -1, -1]);
  });
});
