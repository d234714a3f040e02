import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConversationPage } from "../../src/conversation/ConversationPage";
import { sourceLines } from "../../src/activity/artifacts";
import type { TranscriptRow } from "../../src/transcript/types";
import type { ChatConversation } from "../../src/chats/conversation";
import { Store } from "../../src/shared/store";

// jsdom lays nothing out; the list measures a viewport of this size.
const sizes = ["offsetHeight", "offsetWidth"].map(
  (key) => [key, Object.getOwnPropertyDescriptor(HTMLElement.prototype, key)] as const,
);
beforeEach(() => {
  for (const [key] of sizes) Object.defineProperty(HTMLElement.prototype, key, { configurable: true, get: () => 800 });
});
afterEach(() => {
  for (const [key, descriptor] of sizes) if (descriptor) Object.defineProperty(HTMLElement.prototype, key, descriptor);
});

const diff = "    -3 buy milk\n    +3 buy oat milk\n     4 and bread";

describe("an edit's source preview", () => {
  it("lists the lines the edit leaves with their numbers, what it added marked", () => {
    expect(sourceLines(diff)).toEqual([
      { number: 3, text: "buy oat milk", added: true },
      { number: 4, text: "and bread", added: false },
    ]);
  });

  it("opens from the edit row in place of the Artifacts page, named by the file, and goes with Close or another tab", async () => {
    const answer: TranscriptRow = {
      id: "a1",
      role: "owned-agent",
      sender: "Tamsu",
      text: "",
      time: "09:00",
      turn: {
        id: "t1",
        sessionId: "s1",
        prompt: "",
        status: "complete",
        message: "",
        assistantText: "Done.",
        thinkingText: "",
        completed: true,
        succeeded: true,
        tools: [
          {
            id: "call_1",
            name: "edit",
            status: "done",
            arguments: JSON.stringify({ path: "lists/notes.txt" }),
            resultText: `Applied 1/1 edit(s) to lists/notes.txt\n${diff}`,
          },
        ],
      },
    };
    const conversation: ChatConversation = {
      id: "s1",
      name: "Lists",
      type: "owned-agent",
      directness: "Agent chat",
      participants: [],
      messages: [answer],
      unread: 0,
      updatedAtMs: 1,
      updatedAtLabel: "",
      desktopRuntimeBacked: true,
    };
    render(
      <ConversationPage
        conversation={conversation}
        pending={[]}
        liveTurn={null}
        queued={[]}
        starting={false}
        agentName="Tamsu"
        viewerId="human:me"
        slashCommands={[]}
        inDesktopShell={false}
        draft={new Store("")}
        onSend={vi.fn()}
        onStop={vi.fn()}
        onRename={vi.fn()}
        onCancelQueued={vi.fn()}
        onEditQueued={vi.fn()}
      />,
    );
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 50)));
    fireEvent.click(screen.getByRole("button", { name: "Open lists/notes.txt" }));
    const shown = await screen.findByRole("region", { name: "notes.txt destination" });
    expect(screen.getByRole("tab", { name: "Artifacts" }).getAttribute("aria-selected")).toBe("true");
    expect(shown.textContent).toContain("lists/notes.txt");
    const lines = [...shown.querySelectorAll("figure[aria-label='Source preview'] tr")].map((tr) => [
      tr.textContent,
      tr.className,
    ]);
    expect(lines).toEqual([
      ["3buy oat milk", "detail-source-added"],
      ["4and bread", ""],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Close source preview" }));
    expect(screen.getByRole("region", { name: "Artifacts destination" })).toBeTruthy();
    // Another tab ends it too.
    fireEvent.click(screen.getByRole("tab", { name: "Messages" }));
    fireEvent.click(screen.getByRole("button", { name: "Open lists/notes.txt" }));
    expect(screen.getByRole("region", { name: "notes.txt destination" })).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Tasks" }));
    fireEvent.click(screen.getByRole("tab", { name: "Artifacts" }));
    expect(screen.getByRole("region", { name: "Artifacts destination" })).toBeTruthy();
  });
});
