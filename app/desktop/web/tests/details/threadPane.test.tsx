import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AgentThreadFollower } from "../../src/details/agentThread";
import { AgentThreadList } from "../../src/details/agentThreads";
import { SessionDetails } from "../../src/details/SessionDetails";
import { SideChatPane } from "../../src/conversation/SideChat";
import { SideChatStore } from "../../src/messageActions/sideChatStore";
import type { ChatConversation } from "../../src/chats/conversation";

const conversation: ChatConversation = {
  id: "s1",
  canonicalSessionId: "s1",
  name: "Plans",
  type: "owned-agent",
  directness: "Agent chat",
  participants: [],
  messages: [],
  unread: 0,
  desktopRuntimeBacked: true,
  updatedAtMs: 0,
  updatedAtLabel: "",
};
const thread = {
  sessionId: "sub_1",
  title: "Research",
  agentName: "Scout",
  ownerAccountId: "acct_me",
  ownerName: "Ana",
  status: "running",
  running: true,
  live: true,
  startedAtMs: 1000,
  version: 3,
};

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => vi.useRealTimers());

describe("an agent thread from the Tasks page", () => {
  it("opens in the side chat, shows its messages and stops in the cloud", async () => {
    const stops: number[] = [];
    const list = new AgentThreadList({ accountId: () => "acct_me", page: async () => ({ subsessions: [thread] }) });
    const follower = new AgentThreadFollower({
      accountId: () => "acct_me",
      snapshot: async () => ({
        ...thread,
        messages: [
          { id: "m1", text: "look into the launch", senderKind: "human", senderAccountId: "acct_me" },
          { id: "m2", text: "On it.", senderKind: "agent", requestState: "completed" },
        ],
      }),
      stop: async (_id, startedAt) => void stops.push(startedAt),
      invoke: async <T,>() => null as T,
    });
    const side = new SideChatStore(
      async <T,>() => null as T,
      () => () => {},
      () => "Tamsu",
      { follower, accountId: () => "acct_me", send: async () => ({}) },
    );
    render(
      <>
        <SessionDetails
          tab="Tasks"
          conversation={conversation}
          rows={[]}
          liveTurn={null}
          baseRoot={null}
          threads={list}
          onOpenThread={(t) => side.openThread(conversation, t)}
        />
        <SideChatPane store={side} />
      </>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Open Agent thread: Research" }));
    const pane = await screen.findByRole("complementary", { name: "Agent thread · Research" });
    expect(pane.textContent).toContain("Scout · Owner · You");
    // An agent thread takes text only, and says so by its composer.
    expect(pane.textContent).toContain("This session supports text messages.");
    await screen.findByText("look into the launch");
    expect(screen.getByText("On it.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(stops).toEqual([1000]);
    act(() => side.close());
    list.stop();
  });

  it("run on this desktop, shows its local turn as it goes", async () => {
    const follower = new AgentThreadFollower({
      accountId: () => "acct_me",
      snapshot: async () => ({
        ...thread,
        messages: [{ id: "m1", text: "look into the launch", senderKind: "human", senderAccountId: "acct_me" }],
      }),
      stop: async () => ({}),
      invoke: async <T,>(name: string) =>
        (name === "desktop_chat_session_active_turn"
          ? {
              id: "t1",
              sessionId: "sub_1",
              prompt: "",
              status: "writing",
              message: "Replying…",
              assistantText: "Reading the launch notes",
              thinkingText: "",
              tools: [],
              completed: false,
              succeeded: false,
              startedAtMs: 2000,
            }
          : null) as T,
    });
    const side = new SideChatStore(
      async <T,>() => null as T,
      () => () => {},
      () => "Tamsu",
      { follower, accountId: () => "acct_me", send: async () => ({}) },
    );
    render(<SideChatPane store={side} />);
    act(() => side.openThread(conversation, thread as never));
    const pane = await screen.findByRole("complementary", { name: "Agent thread · Research" });
    await vi.waitFor(() => expect(pane.textContent).toContain("Reading the launch notes"));
    act(() => side.close());
  });

  it("opened from a group, is shared with the chat's members and offers them after '@'", async () => {
    const sent: Array<{ text: string; mentions: unknown[] }> = [];
    const follower = new AgentThreadFollower({
      accountId: () => "acct_me",
      snapshot: async () => ({
        ...thread,
        ownerAccountId: "acct_ana",
        participants: [
          { accountId: "acct_me", displayName: "Me" },
          { accountId: "acct_bob", displayName: "Bob" },
        ],
        messages: [],
      }),
      stop: async () => undefined,
      invoke: async <T,>() => null as T,
    });
    const side = new SideChatStore(
      async <T,>() => null as T,
      () => () => {},
      () => "Tamsu",
      { follower, accountId: () => "acct_me", send: async (_id, body) => void sent.push(body) },
    );
    const group: ChatConversation = {
      ...conversation,
      id: "session:group:trip",
      type: "group",
      directness: "Group chat",
    };
    render(<SideChatPane store={side} />);
    act(() => side.openThread(group, { sessionId: "sub_1", title: "Research" }));
    const pane = await screen.findByRole("complementary", { name: "Agent thread · Research" });
    await screen.findByText("Shared with chat members · Scout · Owner · Ana");
    const field = screen.getByPlaceholderText("Send a message; @mention the agent for a reply");
    fireEvent.change(field, { target: { value: "ask @b" } });
    fireEvent.click(screen.getByRole("option", { name: /@bob/ }));
    expect((field as HTMLTextAreaElement).value).toBe("ask @bob ");
    fireEvent.keyDown(field, { key: "Enter" });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(sent).toMatchObject([{ text: "ask @bob", mentions: [{ accountId: "acct_bob" }] }]);
    expect(pane.textContent).not.toContain("Only you");
    // The split moves with the arrow keys toward the conversation, the other way once the pane stands right.
    const split = screen.getByRole("separator", { name: "Resize side-by-side chats" });
    fireEvent.keyDown(split, { key: "ArrowRight" });
    expect(split.getAttribute("aria-valuenow")).toBe("52");
    act(() => side.moveTo("right"));
    fireEvent.keyDown(screen.getByRole("separator", { name: "Resize side-by-side chats" }), { key: "ArrowRight" });
    expect(screen.getByRole("separator", { name: "Resize side-by-side chats" }).getAttribute("aria-valuenow")).toBe(
      "50",
    );
    expect(pane.className).toContain("side-chat-right");
    expect(pane.querySelector("header")?.getAttribute("title")).toBe("Drag to move Research left or right");
    act(() => side.close());
  });
});
