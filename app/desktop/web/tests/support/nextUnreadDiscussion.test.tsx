import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { NextUnreadDiscussion, threadCountText } from "../../src/support/NextUnreadDiscussion";

const entry = (thread_unread_count: number, next_message_id: string | null = "m7") => ({
  session_id: "session:s1",
  conversation_id: "c1",
  unread_count: 2,
  thread_count: 4,
  thread_unread_count,
  next_message_id,
});

describe("the thread shortcut", () => {
  it("opens the next unread discussion of the conversation's session", () => {
    const navigate = vi.fn();
    render(
      <NextUnreadDiscussion
        conversation={{ id: "cloud:conversation:acct_a:person", threadAttention: entry(3) }}
        navigate={navigate}
      />,
    );
    const button = screen.getByRole("button", { name: "Jump to next unread discussion" });
    expect(button.title).toBe("Next unread discussion");
    expect(button.textContent).toContain("3");
    fireEvent.click(button);
    expect(navigate).toHaveBeenCalledWith("session:s1", "m7");
  });

  it("is absent without unread discussions and counts past 99 as 99+", () => {
    const { container } = render(<NextUnreadDiscussion conversation={{ id: "x", threadAttention: entry(0) }} />);
    expect(container.textContent).toBe("");
    expect([threadCountText(99), threadCountText(100)]).toEqual(["99", "99+"]);
  });
});
