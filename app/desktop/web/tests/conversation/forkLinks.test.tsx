import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConversationPage, type ConversationPageProps } from "../../src/conversation/ConversationPage";
import { forkBoundaryIndex, type ForkLinks } from "../../src/conversation/forkLinks";
import type { TranscriptRow } from "../../src/transcript/types";
import type { ChatConversation } from "../../src/chats/conversation";
import { MessageActionsStore, messageActionOf } from "../../src/messageActions/actionsStore";
import { PinsController } from "../../src/chats/pins";
import { providerAccess } from "../../src/conversation/providerNotice";
import { createWindowState } from "../../src/app/windowComposition";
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

const turn = (id: string) => ({
  id,
  sessionId: "fork-1",
  prompt: "",
  status: "complete",
  message: "",
  assistantText: `answer ${id}`,
  thinkingText: "",
  tools: [],
  completed: true,
  succeeded: true,
});
const rows: TranscriptRow[] = [
  { id: "u1", role: "user", sender: "Me", text: "first", time: "09:00", isForkSnapshot: true, isOwnMessage: true },
  {
    id: "a1",
    entryId: "e1",
    role: "owned-agent",
    sender: "Tamsu",
    text: "",
    time: "09:00",
    isForkSnapshot: true,
    turn: turn("t1"),
  },
  { id: "u2", role: "user", sender: "Me", text: "after the fork", time: "09:05", isOwnMessage: true },
];

function pageProps(
  forks: ForkLinks | null,
  messageActions?: MessageActionsStore,
  extra: Partial<ConversationPageProps> = {},
): ConversationPageProps {
  const conversation: ChatConversation = {
    id: "fork-1",
    name: "Fork",
    type: "owned-agent",
    directness: "Agent chat",
    participants: [],
    messages: rows,
    unread: 0,
    updatedAtMs: 1,
    updatedAtLabel: "",
    forkedFromSessionId: "root",
  };
  const props: ConversationPageProps = {
    conversation,
    pending: [],
    liveTurn: null,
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
    forks,
    messageActions,
    ...extra,
  };
  return props;
}

function page(
  forks: ForkLinks | null,
  messageActions?: MessageActionsStore,
  extra: Partial<ConversationPageProps> = {},
) {
  return render(<ConversationPage {...pageProps(forks, messageActions, extra)} />);
}

// The rows beyond the first frame's view (here every row measures a whole viewport) are drawn once the page is idle.
const idle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 50)));

describe("forks on the conversation page", () => {
  it("links to the source from the header and after the inherited rows, and lists the forks of an answer", () => {
    const open = vi.fn();
    page({
      source: { id: "root", title: "Plans" },
      forksOf: (row) => (row.entryId === "e1" ? [{ id: "fork-2", title: "Second try", updatedAtLabel: "10:00" }] : []),
      open,
    });
    fireEvent.click(screen.getByRole("button", { name: "Open source session Plans" }));
    const boundary = screen.getByRole("button", { name: "Forked from conversation" });
    expect(boundary.getAttribute("title")).toBe("Open the source conversation (Plans)");
    // The divider stands after the last inherited row, before the first new one.
    expect(boundary.closest("[data-index]")?.getAttribute("data-index")).toBe("1");
    fireEvent.click(screen.getByRole("button", { name: "1 fork of this message" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /Second try/ }));
    expect(open.mock.calls).toEqual([["root"], ["fork-2"]]);
  });

  it('names a fork without a title "Untitled fork" and a source without one "previous session"', () => {
    page({
      source: { id: "root", title: "" },
      forksOf: (row) => (row.entryId === "e1" ? [{ id: "fork-2", title: "", updatedAtLabel: "10:00" }] : []),
      open: vi.fn(),
    });
    expect(screen.getByRole("button", { name: "Open source session previous session" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "1 fork of this message" }));
    expect(screen.getByRole("menuitem").textContent).toBe("Untitled fork 10:00");
  });

  it("finds the boundary only where rows were inherited", () => {
    expect([forkBoundaryIndex(rows), forkBoundaryIndex(rows.slice(2)), forkBoundaryIndex([])]).toEqual([1, -1, -1]);
  });
});

describe("pins on the page", () => {
  it("the menu offers Pin; the dialog pins it, the bar shows it with its activity row, and Unpin takes it off", async () => {
    const conversation = { id: "fork-1", type: "owned-agent", desktopRuntimeBacked: true } as ChatConversation;
    const store = new MessageActionsStore({
      invoke: async () => null as never,
      conversations: () => [conversation],
      viewerIdentityId: () => "human:me",
      viewerAccountId: () => "me",
      openSession: async () => {},
      onError: () => {},
      cloud: null,
    });
    const pins = new PinsController("fork-1", null, {
      now: () => Date.parse("2026-01-01T09:10:00Z"),
      uuid: () => "p1",
    });
    page(null, store, { pins });
    await idle();
    expect(store.itemsFor(rows[2], "fork-1")).toContain("pin");
    act(() => store.requestPin(rows[2], "fork-1", false));
    expect(screen.queryByRole("checkbox", { name: "Pin for everyone" })).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Pin" })));
    expect(screen.getByRole("region", { name: "1 pinned message" }).textContent).toContain("after the fork");
    expect(screen.getByText("You pinned a message")).toBeTruthy();
    expect(store.itemsFor(rows[2], "fork-1")).toContain("unpin");
    act(() => store.requestPin(rows[2], "fork-1", true));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Unpin" })));
    expect(screen.queryByRole("region", { name: /pinned message/ })).toBeNull();
    expect(screen.getByText("You unpinned a message")).toBeTruthy();
  });
});

describe("the loading row", () => {
  it("shows placeholders instead of the transcript while the first page is read", () => {
    const view = page(null, undefined, { loading: true });
    expect(
      screen.getByRole("status", { name: "Loading messages" }).querySelector(".tamsu-skeleton-image"),
    ).toBeTruthy();
    expect(screen.queryByRole("log")).toBeNull();
    view.rerender(<ConversationPage {...pageProps(null, undefined, { loading: false })} />);
    expect(screen.getByRole("log", { name: "Conversation messages" })).toBeTruthy();
  });
});

describe("the first frame", () => {
  it("draws the rows in view and two beyond; the wide margin follows once the page is idle", async () => {
    const many: TranscriptRow[] = Array.from({ length: 30 }, (_, i) => ({
      id: `m${i}`,
      role: "user",
      sender: "Me",
      text: `message ${i}`,
      time: "09:00",
      isOwnMessage: true,
    }));
    const view = page(null, undefined, { conversation: { ...pageProps(null).conversation, messages: many } });
    const drawn = () =>
      [...view.container.querySelectorAll("[data-index]")].map((e) => Number(e.getAttribute("data-index")));
    expect(drawn()).toEqual([0, 1, 2]);
    await idle();
    expect(drawn()).toEqual(Array.from({ length: 13 }, (_, i) => i));
  });
});

describe("new last rows", () => {
  it("a message being sent slides in once; the rows the conversation opened with do not", async () => {
    const view = page(null);
    await idle();
    expect(view.container.querySelectorAll(".tamsu-row-enter")).toHaveLength(0);
    const sending: TranscriptRow = {
      id: "u3",
      role: "user",
      sender: "Me",
      text: "one more",
      time: "09:06",
      isOwnMessage: true,
      statusChips: ["sending"],
    };
    view.rerender(<ConversationPage {...pageProps(null, undefined, { pending: [sending] })} />);
    const entering = view.container.querySelector(".tamsu-row-enter");
    expect(entering?.textContent).toContain("one more");
    expect((entering as HTMLElement).style.animationDuration).toBe("220ms");
    fireEvent.animationEnd(entering!);
    view.rerender(
      <ConversationPage {...pageProps(null, undefined, { pending: [{ ...sending, statusChips: ["delivered"] }] })} />,
    );
    expect(view.container.querySelectorAll(".tamsu-row-enter")).toHaveLength(0);
  });
});

describe("selecting messages on the page", () => {
  it("offers a control per message, selects the rows a drag enters, and Escape ends the selection", () => {
    const conversation = { id: "fork-1", type: "owned-agent", desktopRuntimeBacked: true } as ChatConversation;
    const store = new MessageActionsStore({
      invoke: async () => null as never,
      conversations: () => [conversation],
      viewerIdentityId: () => "human:me",
      viewerAccountId: () => "me",
      openSession: async () => {},
      onError: () => {},
      cloud: null,
    });
    page(null, store);
    act(() => store.startSelection(rows[0], "fork-1"));
    const first = screen.getByRole("button", { name: "Deselect message from Me at 09:00" });
    fireEvent.click(screen.getByRole("button", { name: "Select message from Me at 09:05" }));
    expect(store.getSnapshot().selection?.ids).toHaveLength(2);
    fireEvent.click(first);
    expect(store.getSnapshot().selection?.ids).toHaveLength(1);
    // A press on the agent's row and a drag over the first selects both.
    const rowOf = (text: string) => screen.getByText(text).closest("[data-index]")!;
    fireEvent.pointerDown(rowOf("answer t1"), { button: 0 });
    fireEvent.pointerOver(rowOf("first"));
    fireEvent.pointerUp(window);
    expect(store.getSnapshot().selection?.ids).toHaveLength(3);
    fireEvent.keyDown(screen.getByRole("log", { name: "Conversation messages" }), { key: "Escape" });
    expect(store.getSnapshot().selection).toBeNull();
  });
});

describe("without any provider", () => {
  it("is read from the window's provider state, unknown counting as access", async () => {
    // The back end's answer to the provider state the window's controller reads.
    let answer: unknown = null;
    const invoke = async (name: string) => (name === "desktop_auth_state" ? answer : null);
    Object.defineProperty(window, "__TAMSU__", { value: { invoke, listen: async () => () => {} }, configurable: true });
    const { auth: controller } = createWindowState();
    const release = controller.start();
    try {
      await controller.refreshDesktopAuth();
      expect(providerAccess(controller)).toEqual({ known: false, access: true, signInOffered: false });
      answer = { authPath: "", providers: [], hasAnyAuth: false };
      await controller.refreshDesktopAuth();
      expect(providerAccess(controller)).toMatchObject({ known: true, access: false });
      answer = { authPath: "", providers: [], hasAnyAuth: true };
      await controller.refreshDesktopAuth();
      expect(providerAccess(controller).access).toBe(true);
    } finally {
      answer = null;
      await controller.refreshDesktopAuth();
      release();
      delete (window as { __TAMSU__?: unknown }).__TAMSU__;
    }
  });

  it("an agent chat shows the banner that opens the authentication", () => {
    const open = vi.fn();
    page(null, undefined, { noProvider: { signInOffered: false }, onOpenAuthentication: open });
    expect(screen.getByText("No provider connected yet")).toBeTruthy();
    expect(
      screen.getByText(
        "Connect a cloud provider, save an API key, or choose a local LM Studio/Ollama server in Authentication before starting AI chats.",
      ),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open authentication" }));
    expect(open).toHaveBeenCalled();
  });
});

describe("older messages", () => {
  it("near the top a wheel upward reads the next older page once at a time, and only while older ones exist", async () => {
    let finish = () => {};
    const onLoadOlder = vi.fn(() => new Promise<boolean>((resolve) => (finish = () => resolve(true))));
    page(null, undefined, { hasOlder: true, onLoadOlder });
    const log = screen.getByRole("log", { name: "Conversation messages" });
    fireEvent.wheel(log, { deltaY: -40 });
    fireEvent.wheel(log, { deltaY: -40 });
    expect(onLoadOlder).toHaveBeenCalledTimes(1);
    await act(async () => finish());
    fireEvent.wheel(log, { deltaY: -40 });
    expect(onLoadOlder).toHaveBeenCalledTimes(2);
    fireEvent.wheel(log, { deltaY: 40 });
    expect(onLoadOlder).toHaveBeenCalledTimes(2);
  });
});

describe("quoting a message", () => {
  it("Quote hands the row to the page's owner; the quoted line stands above the composer until removed", () => {
    const conversation = { id: "fork-1", type: "owned-agent", desktopRuntimeBacked: true } as ChatConversation;
    const store = new MessageActionsStore({
      invoke: async () => null as never,
      conversations: () => [conversation],
      viewerIdentityId: () => "human:me",
      viewerAccountId: () => "me",
      openSession: async () => {},
      onError: () => {},
      cloud: null,
    });
    const onQuote = vi.fn();
    const onRemoveQuote = vi.fn();
    const quote = messageActionOf("quote", rows[1], "fork-1");
    page(null, store, { onQuote, quote, onRemoveQuote });
    act(() => store.openMenu(rows[2], "fork-1", 10, 10));
    // Rows without cloud ids open no discussion.
    expect(screen.queryByRole("menuitem", { name: "Open discussion" })).toBeNull();
    fireEvent.click(screen.getByRole("menuitem", { name: "Quote" }));
    expect(onQuote.mock.calls[0][0]).toBe(rows[2]);
    expect(screen.getByRole("group", { name: "Quoted message" }).textContent).toContain("Tamsu: answer t1");
    fireEvent.click(screen.getByRole("button", { name: "Remove quote" }));
    expect(onRemoveQuote).toHaveBeenCalledTimes(1);
  });
});

describe("reactions under a message", () => {
  it("groups the chips with their counts; the viewer's own is pressed and taking it back removes it", async () => {
    const reacted: TranscriptRow = {
      id: "m1",
      role: "person",
      sender: "Bo",
      text: "lunch?",
      time: "09:00",
      cloudMessageId: "cm1",
      cloudConversationId: "cc1",
      reactions: [
        { value: "👍", accountIds: ["me", "bo"] },
        { value: "🎉", accountIds: ["bo"] },
        { value: "😢", accountIds: [] },
        { value: "blob:grinning", accountIds: ["bo"] },
      ],
    };
    const conversation: ChatConversation = {
      id: "c1",
      name: "Bo",
      type: "person",
      directness: "Person chat",
      participants: [],
      messages: [reacted],
      unread: 0,
      updatedAtMs: 1,
      updatedAtLabel: "",
    };
    const reaction = vi.fn(async () => {});
    const cloud = { deleteMessage: vi.fn(), editMessage: vi.fn(), reaction };
    const store = new MessageActionsStore({
      invoke: async () => null as never,
      conversations: () => [conversation],
      viewerIdentityId: () => "human:me",
      viewerAccountId: () => "me",
      openSession: async () => {},
      onError: () => {},
      cloud,
    });
    page(null, store, { conversation });
    await idle();
    const group = screen.getByRole("group", { name: "Message reactions" });
    // A sticker's name comes with the emoji index, read on first use.
    await within(group).findByRole("button", { name: "grinning reaction, 1 people" });
    const chips = [...group.querySelectorAll("button")].map((b) => [
      b.getAttribute("aria-label"),
      b.getAttribute("aria-pressed"),
    ]);
    expect(chips).toEqual([
      ["👍 reaction, 2 people", "true"],
      ["🎉 reaction, 1 people", "false"],
      ["grinning reaction, 1 people", "false"],
    ]);
    // A sticker-style reaction shows its picture.
    expect(await within(group).findByRole("img", { name: "grinning" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "👍 reaction, 2 people" }));
    fireEvent.click(screen.getByRole("button", { name: "🎉 reaction, 1 people" }));
    await idle();
    expect(reaction.mock.calls).toEqual([
      ["cc1", "cm1", "👍", false],
      ["cc1", "cm1", "🎉", true],
    ]);
  });
});
