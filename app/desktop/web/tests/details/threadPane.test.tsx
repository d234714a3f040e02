import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AgentThreadFollower } from "../../src/details/agentThread";
import { AgentThreadList } from "../../src/details/agentThreads";
import { SessionDetails } from "../../src/details/SessionDetails";
import { SideChatPane, SideChatStore } from "../../src/messageActions/SideChat";
import type { ChatConversation } from "../../src/workspace/conversation";

const conversation: ChatConversation = { id: "s1", canonicalSessionId: "s1", name: "Plans", type: "owned-agent", directness: "Agent chat", participants: [], messages: [], unread: 0, desktopRuntimeBacked: true, updatedAtMs: 0, updatedAtLabel: "" };
const thread = { sessionId: "sub_1", title: "Research", agentName: "Scout", ownerAccountId: "acct_me", ownerName: "Ana", status: "running", running: true, live: true, startedAtMs: 1000, version: 3 };

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => vi.useRealTimers());

describe("an agent thread from the Tasks page", () => {
  it("opens in the side chat, shows its messages and stops in the cloud", async () => {
    const stops: number[] = [];
    const list = new AgentThreadList({ accountId: () => "acct_me", page: async () => ({ subsessions: [thread] }) });
    const follower = new AgentThreadFollower({
      accountId: () => "acct_me",
      snapshot: async () => ({ ...thread, messages: [{ id: "m1", text: "look into the launch", senderKind: "human", senderAccountId: "acct_me" }, { id: "m2", text: "On it.", senderKind: "agent", requestState: "completed" }] }),
      stop: async (_id, startedAt) => void stops.push(startedAt),
      invoke: async <T,>() => null as T,
    });
    const side = new SideChatStore(async <T,>() => null as T, () => () => {}, () => "Tamsu", { follower, accountId: () => "acct_me", send: async () => ({}) });
    render(
      <>
        <SessionDetails tab="Tasks" conversation={conversation} rows={[]} liveTurn={null} baseRoot={null} threads={list} onOpenThread={(t) => side.openThread(conversation, t)} />
        <SideChatPane store={side} />
      </>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Open Agent thread: Research" }));
    const pane = await screen.findByRole("complementary", { name: "Agent thread · Research" });
    expect(pane.textContent).toContain("Scout · Owner · You");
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
});
