// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createWindowState } from "../../src/app/windowComposition";
import { WindowContext } from "../../src/window/windowContext";
// The direct chats run beside the workspace as in the window.
import "../../src/registrations/directChats";
import type { CloudApiClient } from "../../src/cloud/api";
import { ContactsStore } from "../../src/people/contactsStore";
import { PresenceStore } from "../../src/people/presenceStore";
import type { InterfaceEvent } from "../../src/sync/engine";
import { LIVE_APPLY_MS } from "../../src/transcript/runtimeRows";
import type { TurnView } from "../../src/transcript/types";
import { TurnWatchers } from "../../src/turns/watchers";

const watchTurn = new TurnWatchers().follow;
import { Workspace } from "../../src/workspace/Workspace";
import { registerWorkspacePiece, type WorkspacePageProps } from "../../src/window/workspacePages";
import type { WatchTurn } from "../../src/turns/watchers";

// Calls counted: each derivation of a transcript's rows from its conversation (its last step), the conversation
// page's renders (it asks once per render what its live turn shows), the workspace's (it asks once per render what
// it shows) and the session rail's.
const counted = vi.hoisted(() => ({ derivations: 0, page: 0, workspace: 0, rail: 0 }));
// A module as it is, but for one function that counts its calls under `key`.
const counting = vi.hoisted(
  () =>
    <M extends Record<string, unknown>>(
      actual: M,
      name: keyof M,
      key: "derivations" | "page" | "workspace" | "rail",
    ) => {
      const real = actual[name] as (...args: unknown[]) => unknown;
      return { ...actual, [name]: (...args: unknown[]) => ((counted[key] += 1), real(...args)) };
    },
);
vi.mock("../../src/conversation/editRows", async (importOriginal) =>
  counting(await importOriginal<typeof import("../../src/conversation/editRows")>(), "withEditRows", "derivations"),
);
vi.mock("../../src/conversation/useConversationControls", async (importOriginal) =>
  counting(
    await importOriginal<typeof import("../../src/conversation/useConversationControls")>(),
    "useLiveTurn",
    "page",
  ),
);
vi.mock("../../src/workspace/useShownConversation", async (importOriginal) =>
  counting(
    await importOriginal<typeof import("../../src/workspace/useShownConversation")>(),
    "useShownConversation",
    "workspace",
  ),
);
vi.mock("../../src/workspace/SessionRail", async (importOriginal) =>
  counting(await importOriginal<typeof import("../../src/workspace/SessionRail")>(), "SessionRail", "rail"),
);

// The desktop bridge as the page sees it, answering the chat commands from memory.
function installBridge() {
  const sessions: Array<{ id: string; title: string; updatedAtMs: number; messageCount: number }> = [];
  const transcripts = new Map<
    string,
    Array<{ role: string; text: string; timestampMs: number } & Record<string, unknown>>
  >();
  let active = "draft:local-chat";
  let turns = 0;
  const calls: string[] = [];
  const state = () => ({
    activeSessionId: active,
    sessions: sessions.map((session) => ({ ...session })),
    activeSession: active.startsWith("draft:")
      ? { id: active, title: "New chat", draft: true }
      : { id: active, title: sessions.find((s) => s.id === active)!.title, messages: transcripts.get(active) ?? [] },
    localAgent: { label: "Tamsu" },
    slashCommands: [{ value: "/reload", label: "Reload" }],
  });
  (window as unknown as { __TAMSU__: unknown }).__TAMSU__ = {
    listen: async () => () => undefined,
    invoke: async (name: string, args: Record<string, unknown> = {}) => {
      calls.push(name);
      switch (name) {
        case "desktop_chat_state":
          if (typeof args.activeSessionId === "string") active = args.activeSessionId;
          return state();
        case "desktop_chat_new_session":
          sessions.unshift({ id: "s1", title: "New session", updatedAtMs: Date.now(), messageCount: 0 });
          transcripts.set("s1", []);
          active = "s1";
          return state();
        case "desktop_chat_rename_session":
          sessions[0].title = String(args.name);
          return state();
        case "desktop_chat_start_message":
          turns += 1;
          transcripts.get("s1")!.push({ role: "user", text: String(args.text), timestampMs: Date.now() });
          bridge.turn = {
            id: `turn-${turns}`,
            sessionId: "s1",
            prompt: "",
            status: "preparing",
            message: "",
            assistantText: "",
            thinkingText: "",
            tools: [],
            completed: false,
            succeeded: false,
            startedAtMs: Date.now(),
          };
          return bridge.turn;
        case "desktop_chat_turn_state":
          return bridge.turn;
        case "desktop_chat_session_active_turn":
          return null;
        case "desktop_canonical_session_catalog":
          return { profile: null, identities: [], sessions: [], participants: [] };
        default:
          return null;
      }
    },
  };
  // The state of the last turn as the back end reports it when polled.
  const bridge = {
    calls,
    turn: null as TurnView | null,
    answer(text: string, stored: Record<string, unknown> = {}) {
      transcripts.get("s1")!.push({ role: "assistant", text, timestampMs: Date.now(), ...stored });
    },
  };
  return bridge;
}

let watchers: Map<string, (turn: TurnView) => void>;

beforeEach(() => {
  watchers = new Map();
  localStorage.clear();
  // jsdom lays nothing out; the lists measure a viewport of this size.
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", { configurable: true, get: () => 800 });
  Object.defineProperty(HTMLElement.prototype, "offsetWidth", { configurable: true, get: () => 800 });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete (window as unknown as { __TAMSU__?: unknown }).__TAMSU__;
});

// A signed-in window whose account has two contacts, Bob and Carol, whose messages arrive through the chat sync.
async function directChats() {
  installBridge();
  const me = "acct_me";
  const bob = "acct_bob";
  const carol = "acct_carol";
  const upsert = (n: number, from = bob): InterfaceEvent => ({
    eventId: `e${n}`,
    eventType: "message.upsert",
    peerAccountId: from,
    messageId: `m${n}`,
    occurredAt: "",
    payload: {
      message: {
        messageId: `m${n}`,
        fromAccountId: from,
        toAccountId: me,
        body: `Message ${n} from ${from === bob ? "Bob" : "Carol"}`,
        createdAt: new Date(Date.UTC(2026, 4, 1, 9, n)).toISOString(),
        sessionId: `session:direct-person:${from}:${me}`,
        conversationId: from,
        conversationSequence: n,
      } as never,
    },
  });
  // Bob is a contact: the cloud's answers for the account's people.
  const client = {
    contacts: async () => [
      { accountId: bob, displayName: "Bob" },
      { accountId: carol, displayName: "Carol" },
    ],
    contactRequests: async () => [],
    contactsPresence: async () => ({ presence: [] }),
    me: async () => ({}),
  } as unknown as CloudApiClient;
  const token = async () => "token";
  // The window, opened again after a restart with the state of a new page.
  const open = async () => {
    const state = createWindowState();
    const people = {
      accountId: me,
      client,
      contacts: new ContactsStore({ accountId: me, client, token }),
      presence: new PresenceStore({ client, token }),
    };
    state.people.of = () => people;
    const view = render(
      <WindowContext.Provider value={state}>
        <Workspace humanIdentityId={`human:${me}`} watchTurn={() => () => undefined} />
      </WindowContext.Provider>,
    );
    await screen.findByText("No chat selected");
    const arrive = (n: number, from = bob) =>
      act(() => state.chatSync.publishEvents({ accountId: me, events: [upsert(n, from)] }));
    return { view, arrive };
  };
  return { ...(await open()), carol, open };
}

describe("workspace", () => {
  it("a new chat streams an answer; a second message shows Queued next and goes after", async () => {
    const bridge = installBridge();
    const ready: string[] = [];
    render(
      <Workspace
        watchTurn={(id, push) => (watchers.set(id, push), () => watchers.delete(id))}
        onInitialSync={(state) => ready.push(state.status)}
      />,
    );
    await waitFor(() => expect(ready).toContain("ready"));
    expect(screen.getByText("No chat selected")).toBeTruthy();
    const box = screen.getByRole("textbox", { name: "Message" });
    fireEvent.change(box, { target: { value: "hello agent" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(bridge.calls).toContain("desktop_chat_start_message"));
    await waitFor(() => expect(screen.getByRole("heading", { name: "Rename session hello agent" })).toBeTruthy());
    act(() =>
      watchers.get("turn-1")!({
        id: "turn-1",
        sessionId: "s1",
        prompt: "",
        status: "streaming",
        message: "",
        assistantText: "Hi there",
        thinkingText: "",
        tools: [],
        completed: false,
        succeeded: false,
        startedAtMs: 1,
      }),
    );
    await waitFor(() => expect(screen.getByText("Hi there")).toBeTruthy());
    fireEvent.change(screen.getByRole("textbox", { name: "Message" }), { target: { value: "one more" } });
    fireEvent.click(screen.getByRole("button", { name: "Queue message for this session" }));
    await waitFor(() => expect(screen.getByText("Queued next")).toBeTruthy());
    bridge.answer("Hi there, all done");
    act(() =>
      watchers.get("turn-1")!({
        id: "turn-1",
        sessionId: "s1",
        prompt: "",
        status: "complete",
        message: "",
        assistantText: "Hi there, all done",
        thinkingText: "",
        tools: [],
        completed: true,
        succeeded: true,
        startedAtMs: 1,
        completedAtMs: 2,
      }),
    );
    await waitFor(() => expect(screen.getByText("Hi there, all done")).toBeTruthy());
    await waitFor(() => expect(screen.queryByText("Queued next")).toBeNull());
    expect(bridge.calls.filter((name) => name === "desktop_chat_start_message")).toHaveLength(2);
  });

  it("a queued message leaves the composer empty, and its edit puts its text back in the composer", async () => {
    const bridge = installBridge();
    render(<Workspace watchTurn={(id, push) => (watchers.set(id, push), () => watchers.delete(id))} />);
    const box = await screen.findByRole<HTMLTextAreaElement>("textbox", { name: "Message" });
    fireEvent.change(box, { target: { value: "hello agent" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(bridge.calls).toContain("desktop_chat_start_message"));
    act(() =>
      watchers.get("turn-1")!({
        id: "turn-1",
        sessionId: "s1",
        prompt: "",
        status: "streaming",
        message: "",
        assistantText: "Hi there",
        thinkingText: "",
        tools: [],
        completed: false,
        succeeded: false,
        startedAtMs: 1,
      }),
    );
    await waitFor(() => expect(screen.getByText("Hi there")).toBeTruthy());
    const composer = () => screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Message" });
    fireEvent.change(composer(), { target: { value: "one more" } });
    fireEvent.click(screen.getByRole("button", { name: "Queue message for this session" }));
    await waitFor(() => expect(screen.getByText("Queued next")).toBeTruthy());
    await waitFor(() => expect(composer().value).toBe(""));
    fireEvent.click(screen.getByRole("button", { name: /^Edit queued message/ }));
    await waitFor(() => expect(composer().value).toBe("one more"));
    expect(screen.queryByText("Queued next")).toBeNull();
  });

  it.each([
    ["pushed to it", false],
    ["followed by the page's own watcher polling the back end", true],
  ] as const)(
    "the tool list opened while a turn works stays open once the stored answer takes the turn's place (the turn %s)",
    async (_how, polled) => {
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      const settle = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
      const bridge = installBridge();
      const pushed: WatchTurn = (id, push) => (watchers.set(id, push), () => watchers.delete(id));
      render(<Workspace watchTurn={polled ? watchTurn : pushed} />);
      await settle();
      const box = screen.getByRole("textbox", { name: "Message" });
      fireEvent.change(box, { target: { value: "list the folder" } });
      fireEvent.keyDown(box, { key: "Enter" });
      await settle();
      // The watcher reads the turn's state every 60 ms; the page applies what it reads at most every LIVE_APPLY_MS.
      const show = async (snapshot: TurnView) => {
        if (polled) bridge.turn = snapshot;
        else act(() => watchers.get("turn-1")!(snapshot));
        await settle(60);
        await settle(LIVE_APPLY_MS);
      };
      const ls = (status: string) => ({ id: "call-1", name: "ls", status, arguments: '{"path": "."}' });
      const turn = {
        id: "turn-1",
        sessionId: "s1",
        prompt: "",
        message: "",
        assistantText: "",
        thinkingText: "",
        startedAtMs: 1,
        completed: false,
        succeeded: false,
      };
      await show({ ...turn, status: "tooling", tools: [ls("running")] });
      const summary = document.querySelector<HTMLButtonElement>(".tamsu-tool-summary button")!;
      expect(summary).toBeTruthy();
      fireEvent.click(summary);
      const reloads = bridge.calls.filter((name) => name === "desktop_chat_state").length;
      bridge.answer("The folder holds a.txt.", { entryId: "e2", tools: [ls("done")] });
      await show({
        ...turn,
        status: "succeeded",
        assistantText: "The folder holds a.txt.",
        tools: [ls("done")],
        completed: true,
        succeeded: true,
        completedAtMs: 2,
        transcriptEntryId: "e2",
      });
      expect(bridge.calls.filter((name) => name === "desktop_chat_state").length).toBeGreaterThan(reloads);
      expect(document.querySelectorAll(".tamsu-row-agent")).toHaveLength(1);
      expect(document.querySelector(".tamsu-tool-summary button")).toBe(summary);
      expect(summary.getAttribute("aria-expanded")).toBe("true");
      expect(screen.getByRole("listitem", { name: "ls, done" })).toBeTruthy();
    },
  );

  it("typing in the composer leaves the transcript's rows as they were derived", async () => {
    // A long chat's rows were derived again on every key press, each time a few hundred kilobytes of garbage.
    const bridge = installBridge();
    render(<Workspace watchTurn={(id, push) => (watchers.set(id, push), () => watchers.delete(id))} />);
    const box = await screen.findByRole("textbox", { name: "Message" });
    fireEvent.change(box, { target: { value: "hello agent" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(bridge.calls).toContain("desktop_chat_start_message"));
    bridge.answer("Hi there, all done");
    act(() =>
      watchers.get("turn-1")!({
        id: "turn-1",
        sessionId: "s1",
        prompt: "",
        status: "complete",
        message: "",
        assistantText: "Hi there, all done",
        thinkingText: "",
        tools: [],
        completed: true,
        succeeded: true,
        startedAtMs: 1,
        completedAtMs: 2,
      }),
    );
    await waitFor(() => expect(screen.getByText("Hi there, all done")).toBeTruthy());
    const before = counted.derivations;
    for (const draft of ["n", "ne", "nex", "next"])
      fireEvent.change(screen.getByRole("textbox", { name: "Message" }), { target: { value: draft } });
    await waitFor(() =>
      expect(screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Message" }).value).toBe("next"),
    );
    expect(counted.derivations - before).toBe(0);
  });

  it("a message arriving in a chat not shown leaves the shown page as it was drawn; in the shown chat it draws the page", async () => {
    // Each arrival drew the page of the chat shown again, tens of kilobytes of garbage per message in a long chat.
    const { arrive, carol } = await directChats();
    arrive(1);
    fireEvent.click(await screen.findByRole("tab", { name: /^Contact/ }));
    const rail = screen.getByRole("complementary", { name: "Sessions" });
    await waitFor(() => expect(rail.textContent).toContain("Message 1 from Bob"));
    const before = counted.page;
    for (let n = 2; n <= 4; n += 1) arrive(n);
    // The rail and the unread count follow each message; the empty page is not drawn again.
    await waitFor(() => expect(rail.textContent).toContain("Message 4 from Bob"));
    await waitFor(() => expect(document.title).toBe("(4) Tamsu"));
    expect(screen.getByText("No chat selected")).toBeTruthy();
    expect(counted.page - before).toBe(0);

    // Shown, the chat's page draws what arrives.
    fireEvent.click(within(rail).getAllByText("Bob")[0]);
    const log = await screen.findByRole("log", { name: "Conversation messages" });
    await waitFor(() => expect(log.textContent).toContain("Message 4 from Bob"));
    arrive(5);
    await waitFor(() => expect(log.textContent).toContain("Message 5 from Bob"));
    // Bob's page is not drawn again for Carol's message.
    const shown = counted.page;
    arrive(6, carol);
    await waitFor(() => expect(rail.textContent).toContain("Message 6 from Carol"));
    expect(counted.page - shown).toBe(0);
  });

  it("a message arriving draws again only the workspace's pieces that follow the workspace, with its unread count", async () => {
    // Every piece of the window was drawn again for each message of a sync page, whether it read the workspace or not.
    const draws = { follower: 0, other: 0 };
    const unread: number[] = [];
    const given: unknown[] = [];
    registerWorkspacePiece(
      "background",
      "test-follower",
      ({ workspace }: WorkspacePageProps) => {
        draws.follower += 1;
        unread.push(workspace?.totalUnread ?? -1);
        return null;
      },
      { followsWorkspace: true },
    );
    registerWorkspacePiece("rail-bottom", "test-other", ({ workspace }: WorkspacePageProps) => {
      draws.other += 1;
      given.push(workspace);
      return <span>Other piece</span>;
    });
    const { arrive } = await directChats();
    arrive(1);
    await waitFor(() => expect(unread.at(-1)).toBe(1));
    const before = { ...draws };
    for (let n = 2; n <= 4; n += 1) arrive(n);
    await waitFor(() => expect(unread.at(-1)).toBe(4));
    expect(draws.follower).toBeGreaterThan(before.follower);
    expect(draws.other - before.other).toBe(0);
    expect(screen.getByText("Other piece")).toBeTruthy();
    // A piece that does not follow the workspace is never handed it.
    expect(given.every((w) => w === undefined)).toBe(true);
  });

  it("typing draws the composer alone, and each conversation keeps its own draft, switched between and after a restart", async () => {
    const { arrive, carol, view, open } = await directChats();
    arrive(1);
    arrive(2, carol);
    fireEvent.click(await screen.findByRole("tab", { name: /^Contact/ }));
    const select = async (name: string) => {
      fireEvent.click((await within(screen.getByRole("complementary", { name: "Sessions" })).findAllByText(name))[0]);
      await waitFor(() => expect(screen.getByRole("heading", { name: new RegExp(name) })).toBeTruthy());
      return screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Message" });
    };
    let box = await select("Bob");
    const before = { workspace: counted.workspace, rail: counted.rail };
    for (const draft of ["h", "he", "hel", "hello"]) fireEvent.change(box, { target: { value: draft } });
    expect(box.value).toBe("hello");
    expect({ workspace: counted.workspace, rail: counted.rail }).toEqual(before);

    box = await select("Carol");
    expect(box.value).toBe("");
    fireEvent.change(box, { target: { value: "hi Carol" } });
    expect((await select("Bob")).value).toBe("hello");

    // The window closed and opened again, its chats synced anew, reads the drafts it wrote.
    view.unmount();
    const reopened = await open();
    reopened.arrive(1);
    reopened.arrive(2, carol);
    fireEvent.click(await screen.findByRole("tab", { name: /^Contact/ }));
    expect((await select("Carol")).value).toBe("hi Carol");
    expect((await select("Bob")).value).toBe("hello");
  });

  it("the title carries the unread count", async () => {
    installBridge();
    render(<Workspace watchTurn={() => () => undefined} />);
    await waitFor(() => expect(document.title).toBe("Tamsu"));
  });
});
