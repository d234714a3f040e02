import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { measuredViewport } from "./viewport";
import { ConversationPage, type ConversationPageProps } from "../../src/conversation/ConversationPage";
import { MessageActionsStore } from "../../src/messageActions/actionsStore";
import { runtimeRows, type RuntimeEntry } from "../../src/transcript/runtimeRows";
import type { ToolEntry, TranscriptRow, TurnView } from "../../src/transcript/types";
import type { ChatConversation } from "../../src/chats/conversation";
import { Store } from "../../src/shared/store";
import type { CanonicalMessage } from "../../src/transcript/canonical";
import { projectSession } from "../support/projectOnce";
import { agentReply, message, state } from "../transcript/fixtures";

// A local session in which the agent lists a folder: the live turn while it works and once it
// has finished, then the transcript reloaded with the stored answer in its place.
const SESSION = "s1";
const tool = (status: string): ToolEntry => ({
  id: "call-1",
  name: "ls",
  status,
  arguments: '{"path": "."}',
  resultText: status === "done" ? "a.txt" : undefined,
});
const THINKING = "Listing the folder first.\nThen naming what is there.";
const working: TurnView = {
  id: "turn-1",
  sessionId: SESSION,
  prompt: "",
  status: "tooling",
  message: "",
  assistantText: "",
  thinkingText: THINKING,
  tools: [tool("running")],
  completed: false,
  succeeded: false,
  startedAtMs: 1_000,
};
const finished: TurnView = {
  ...working,
  status: "succeeded",
  message: "Response complete",
  assistantText: "The folder holds a.txt.",
  tools: [tool("done")],
  completed: true,
  succeeded: true,
  transcriptEntryId: "e2",
};
const entries: RuntimeEntry[] = [
  { role: "user", text: "What is in the folder?", entryId: "e1", timestampMs: 1_000 },
  {
    role: "assistant",
    text: "The folder holds a.txt.",
    thinkingText: THINKING,
    tools: [tool("done")],
    entryId: "e2",
    timestampMs: 3_000,
  },
];
const stored = runtimeRows(SESSION, entries, "Tamsu");
const before = stored.slice(0, 1);

function page(messages: TranscriptRow[], liveTurn: TurnView | null, messageActions?: MessageActionsStore) {
  const conversation: ChatConversation = {
    id: SESSION,
    canonicalSessionId: SESSION,
    name: "Folder",
    type: "owned-agent",
    directness: "Agent chat",
    participants: ["Me", "Tamsu"],
    messages,
    unread: 0,
    desktopRuntimeBacked: true,
    desktopRuntimeTranscriptLoaded: true,
    updatedAtMs: 1,
    updatedAtLabel: "",
  };
  const props: ConversationPageProps = {
    conversation,
    pending: [],
    liveTurn,
    queued: [],
    starting: false,
    agentName: "Tamsu",
    viewerId: "human:me",
    slashCommands: [],
    inDesktopShell: true,
    draft: new Store(""),
    onSend: vi.fn(),
    onStop: vi.fn(),
    onRename: vi.fn(),
    onCancelQueued: vi.fn(),
    onEditQueued: vi.fn(),
    messageActions,
  };
  return <ConversationPage {...props} />;
}

measuredViewport();

const summary = () => document.querySelector<HTMLButtonElement>(".tamsu-tool-summary button")!;
const reasoning = () => document.querySelector<HTMLDetailsElement>(".tamsu-thinking-row details")!;
const toolGroup = () => document.querySelector<HTMLDetailsElement>(".tamsu-tool-group details")!;
const agentRows = () => document.querySelectorAll(".tamsu-row-agent");

describe("the row of a turn that finishes and is stored", () => {
  it.each([
    ["while the turn works", [working]],
    ["once it has finished", [working, finished]],
  ] as const)("keeps what the user opened %s", (_when, shownBefore) => {
    const view = render(page(before, shownBefore[0]));
    for (const turn of shownBefore.slice(1)) view.rerender(page(before, turn));
    const button = summary();
    fireEvent.click(button);
    reasoning().open = true;
    toolGroup().open = true;
    if (shownBefore.length === 1) view.rerender(page(before, finished));
    fireEvent.click(screen.getByRole("button", { name: "Hide response" }));
    view.rerender(page(stored, null));
    expect(agentRows()).toHaveLength(1);
    expect(summary()).toBe(button);
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByRole("listitem", { name: "ls, done" })).toBeTruthy();
    expect([reasoning().open, toolGroup().open]).toEqual([true, true]);
    expect(screen.getByRole("button", { name: "Show response" })).toBeTruthy();
  });

  it("stays selected when it was selected before it was stored", () => {
    const conversation = { id: SESSION, type: "owned-agent", desktopRuntimeBacked: true } as ChatConversation;
    const actions = new MessageActionsStore({
      invoke: async () => null as never,
      conversations: () => [conversation],
      viewerIdentityId: () => "human:me",
      viewerAccountId: () => "me",
      openSession: async () => {},
      onError: () => {},
      cloud: null,
    });
    const view = render(page(before, working, actions));
    view.rerender(page(before, finished, actions));
    const [question, answer] = document.querySelectorAll<HTMLElement>("[data-index]");
    fireEvent.contextMenu(answer);
    fireEvent.click(screen.getByRole("menuitem", { name: "Select" }));
    view.rerender(page(stored, null, actions));
    const rows = document.querySelectorAll<HTMLElement>("[data-index]");
    expect([...rows].map((row) => row.getAttribute("aria-selected"))).toEqual(["false", "true"]);
    expect(question.isConnected).toBe(true);
    expect(screen.getByRole("toolbar", { name: "Selected messages" }).textContent).toContain("1 selected");
  });

  it("is shown once while the stored answer and the finished turn are both at hand", () => {
    // A reload of the session that overtook the turn's own brings the stored answer first.
    render(page(stored, finished));
    expect(agentRows()).toHaveLength(1);
    expect(screen.getAllByText("The folder holds a.txt.")).toHaveLength(1);
  });

  it("a finished turn whose stored entry is not named stays until the transcript is reloaded", () => {
    const unnamed = { ...finished, transcriptEntryId: null };
    const view = render(page(before, unnamed));
    expect(agentRows()).toHaveLength(1);
    view.rerender(page(stored, null));
    expect(agentRows()).toHaveLength(1);
  });
});

// The same session shown from the canonical store, as a chat with a cloud agent is until the desktop lists it: the
// back end writes its copies of the request and of the answer (each naming its entry) as the turn ends, before the
// turn says it has ended, and the window reads them whenever the chat sync tells it of them.
describe("the answer of a live turn beside the canonical copies of the session", () => {
  const request = message({
    id: "msg:ui:1",
    contentText: "What is in the folder?",
    content: { desktopEntryId: "e1" },
    status: "sending",
    sourceTransport: "desktop-chat-ui",
    createdAtMs: 1_000,
  });
  const answer = agentReply({
    id: "msg:answer",
    contentText: "The folder holds a.txt.",
    content: { desktopEntryId: "e2", replyToMessageId: "msg:ui:1" },
    parentMessageId: "msg:ui:1",
    sourceTransport: "desktop-chat",
    createdAtMs: 3_000,
  });
  const canonical = (messages: CanonicalMessage[]) => projectSession(state(messages), "s1", { nowMs: 5_000 })!.rows;
  const writing: TurnView = { ...working, status: "writing", assistantText: "The folder holds a.txt.", tools: [] };
  const answers = () => [...agentRows()].filter((row) => row.textContent?.includes("The folder holds a.txt."));

  // Each step: the canonical messages read and the live turn; the request's copy alone, or with the answer's.
  const alone = [request];
  const both = [request, answer];
  it.each([
    [
      "the copies come while the turn still writes",
      [
        [both, writing],
        [both, finished],
      ],
    ],
    [
      "the copies come after the turn has ended",
      [
        [alone, writing],
        [alone, finished],
        [both, finished],
      ],
    ],
    [
      "the copies come at once with the ended turn",
      [
        [alone, writing],
        [both, finished],
      ],
    ],
  ] as const)("is shown once when %s", (_order, steps) => {
    const view = render(page(canonical([...steps[0][0]]), steps[0][1]));
    const shown = [answers().length];
    for (const [messages, turn] of steps.slice(1)) {
      view.rerender(page(canonical([...messages]), turn));
      shown.push(answers().length);
    }
    // Then the desktop lists the session with its stored transcript.
    view.rerender(page(stored, null));
    shown.push(answers().length);
    expect(shown).toEqual(shown.map(() => 1));
  });

  it("an answer stored before the turn started stays beside the new turn", () => {
    const earlier = agentReply({
      id: "msg:earlier",
      contentText: "The folder holds a.txt.",
      content: { desktopEntryId: "e0" },
      sourceTransport: "desktop-chat",
      createdAtMs: 500,
    });
    render(page(canonical([earlier, request]), writing));
    expect(answers()).toHaveLength(2);
  });
});
