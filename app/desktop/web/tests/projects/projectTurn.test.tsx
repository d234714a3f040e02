// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../../src/projects/register";
import { TurnWatchers } from "../../src/turns/watchers";

const watchTurn = new TurnWatchers().follow;
import { Workspace } from "../../src/workspace/Workspace";

type Json = Record<string, unknown>;

// The desktop bridge answering the chat commands of one project session from memory; the turn's
// state is what the test last set, read by the page's own turn watcher as it polls.
function installBridge() {
  const messages: Json[] = [{ role: "user", text: "What is in the folder?", entryId: "e0", timestampMs: 500 }];
  let active = "draft:local-chat";
  const calls: string[] = [];
  const bridge = { calls, turn: null as Json | null, store: (entry: Json) => messages.push(entry) };
  const state = () => ({
    activeSessionId: active,
    sessions: [{ id: "p1", title: "Folder", updatedAtMs: 1, messageCount: messages.length, projectRoot: "/w/site" }],
    activeSession:
      active === "p1"
        ? { id: "p1", title: "Folder", messages: messages.map((m) => ({ ...m })) }
        : { id: active, title: "New chat", draft: true },
    localAgent: { label: "Tamsu" },
    projects: [{ root: "/w/site", name: "Site", sessions: [{ id: "p1", title: "Folder", updatedAtMs: 1 }] }],
  });
  (window as unknown as { __TAMSU__: unknown }).__TAMSU__ = {
    listen: async () => () => undefined,
    invoke: async (name: string, args: Json = {}) => {
      calls.push(name);
      switch (name) {
        case "desktop_chat_state":
          if (typeof args.activeSessionId === "string") active = args.activeSessionId;
          return state();
        case "desktop_chat_start_message":
          messages.push({ role: "user", text: String(args.text), entryId: "e1", timestampMs: 1_000 });
          return { id: "turn-1", sessionId: "p1", status: "starting", completed: false };
        case "desktop_chat_turn_state":
          return bridge.turn;
        case "desktop_canonical_session_catalog":
          return { profile: null, identities: [], sessions: [], participants: [] };
        default:
          return null;
      }
    },
  };
  return bridge;
}

const settle = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const summary = () => document.querySelector<HTMLButtonElement>(".project-transcript .tamsu-tool-summary button");

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  localStorage.clear();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete (window as unknown as { __TAMSU__?: unknown }).__TAMSU__;
});

describe("a project session's turn", () => {
  it("keeps the tool list the user opened once the turn finishes and its stored answer takes its place", async () => {
    const bridge = installBridge();
    render(<Workspace watchTurn={watchTurn} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Projects" }));
    // The page is read when first opened.
    await act(async () => void (await import("../../src/projects/ProjectsPage")));
    await settle();
    const box = screen.getByRole("textbox", { name: "Project message" });
    fireEvent.change(box, { target: { value: "list the folder" } });
    const ls = (status: string) => ({
      id: "call-1",
      name: "ls",
      status,
      arguments: '{"path": "."}',
      liveOutput: "",
      resultText: status === "done" ? "a.txt" : null,
      isError: false,
    });
    const turn = {
      id: "turn-1",
      sessionId: "p1",
      prompt: "list the folder",
      message: "",
      assistantText: "",
      thinkingText: "",
      startedAtMs: 1_000,
      completedAtMs: null,
      completed: false,
      succeeded: false,
    };
    bridge.turn = { ...turn, status: "tooling", message: "Running tool…", tools: [ls("running")] };
    fireEvent.keyDown(box, { key: "Enter" });
    await settle();
    const button = summary();
    expect(button).toBeTruthy();
    fireEvent.click(button!);
    expect(button!.getAttribute("aria-expanded")).toBe("true");

    const answer = "The folder holds a.txt.";
    bridge.store({ role: "assistant", text: answer, tools: [ls("done")], entryId: "e2", timestampMs: 2_000 });
    bridge.turn = {
      ...turn,
      status: "succeeded",
      message: "Response complete",
      assistantText: answer,
      tools: [ls("done")],
      completed: true,
      succeeded: true,
      completedAtMs: 2_000,
      transcriptEntryId: "e2",
    };
    const reloads = bridge.calls.filter((name) => name === "desktop_chat_state").length;
    await settle(60);
    await settle();
    expect(bridge.calls.filter((name) => name === "desktop_chat_state").length).toBeGreaterThan(reloads);
    expect(document.querySelectorAll(".project-transcript .tamsu-row-agent")).toHaveLength(1);
    expect(screen.getAllByText(answer)).toHaveLength(1);
    expect(summary()).toBe(button);
    expect(button!.getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByRole("listitem", { name: "ls, done" })).toBeTruthy();
  });
});
