import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { measuredViewport } from "./viewport";
import { ConversationPage, type ConversationPageProps } from "../../src/conversation/ConversationPage";
import type { TranscriptRow } from "../../src/transcript/types";
import type { ChatConversation } from "../../src/workspace/conversation";

// Every row the transcript draws asks first whether it is a call's entry: the count of draws.
const drawn = vi.hoisted(() => ({ rows: 0 }));
vi.mock("../../src/calls/records", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../src/calls/records")>();
  return {
    ...actual,
    rowCallEntry: (row: TranscriptRow) => {
      drawn.rows += 1;
      return actual.rowCallEntry(row);
    },
  };
});

const rows: TranscriptRow[] = Array.from({ length: 6 }, (_, i) => ({
  id: `row-${i}`, role: i % 2 ? "user" : "person", sender: i % 2 ? "Me" : "Bob", senderType: "human", text: `Message ${i}`, time: "10:00", timestampMs: 1_000 + i,
  ...(i % 2 ? { isOwnMessage: true, statusChips: ["delivered"] } : {}),
}));
const conversation: ChatConversation = {
  id: "chat", canonicalSessionId: "chat", name: "Bob", type: "person", directness: "Person chat", participants: ["Me", "Bob"], messages: rows, unread: 0, updatedAtMs: 1, updatedAtLabel: "",
};

// As the workspace hands them: callbacks made anew on each of its renders.
function page(threads = false) {
  const props: ConversationPageProps = {
    conversation, pending: [], liveTurn: null, queued: [], starting: false, agentName: "Tamsu", viewerId: "human:me", slashCommands: [], inDesktopShell: true,
    draft: "", onDraft: vi.fn(), onSend: vi.fn(), onStop: vi.fn(), onRename: vi.fn(), onCancelQueued: vi.fn(), onEditQueued: vi.fn(),
    onRetry: async () => {}, onUndoEdit: async () => {}, onOpenAuthentication: () => {}, onStopAgentRequest: async () => {},
    ...(threads ? { onOpenThread: vi.fn() } : {}),
  };
  return <ConversationPage {...props} />;
}

measuredViewport();

describe("the transcript drawn again", () => {
  it.each([
    ["", false],
    [" while agent threads open beside it", true],
  ])("leaves the rows whose content did not change as they were drawn%s", (_while, threads) => {
    const view = render(page(threads));
    const shown = document.querySelectorAll(".tamsu-bubble").length;
    expect(shown).toBeGreaterThan(1);
    drawn.rows = 0;
    view.rerender(page(threads));
    view.rerender(page(threads));
    expect(drawn.rows).toBe(0);
    expect(document.querySelectorAll(".tamsu-bubble")).toHaveLength(shown);
  });

  it("walks none of a long chat's rows when the list draws the page again", () => {
    // The list draws the page on every scroll step and measured row; each draw filtered all the rows.
    const long: ChatConversation = { ...conversation, messages: Array.from({ length: 500 }, (_, i) => ({ ...rows[i % rows.length], id: `long-${i}` })) };
    const props = { ...page().props, conversation: long, pending: [] };
    const view = render(<ConversationPage {...props} />);
    const filter = vi.spyOn(Array.prototype, "filter");
    try {
      // Drawn again as a key press in the composer draws it (the same props alone leave it as it was).
      view.rerender(<ConversationPage {...props} draft="a" />);
      view.rerender(<ConversationPage {...props} draft="ab" />);
      expect(filter.mock.contexts.filter((list) => (list as unknown[]).length >= 500)).toHaveLength(0);
    } finally {
      filter.mockRestore();
    }
  });
});
