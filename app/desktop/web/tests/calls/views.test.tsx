import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import {
  CallBanner,
  CallButtons,
  HandoffCallBanner,
  callPartnerName,
  type CallButtonsPlace,
} from "../../src/calls/CallViews";
import { tryParseCall } from "../../src/calls/records";
import { CallErrorBar, CallSurface, FoldedCallCard, IncomingCallCard } from "../../src/calls/CallSurfaces";
import { DetachedCallHost, callsFor, type DetachedHostPorts } from "../../src/calls/callWindowHost";
import { CallWindowView, windowSizeFor } from "../../src/app/CallWindowView";
import type { CallConversation } from "../../src/calls/callTargets";
import type { ChatConversation } from "../../src/chats/conversation";
import { groupChat, personChat, remote, SECRET, setup, wire } from "./support";
import { createWindowState } from "../../src/app/windowComposition";
import { WindowContext } from "../../src/window/windowContext";
import type { ReactNode } from "react";

// The window the call hosts are drawn in: its notices carry the calls that changed.
const windowState = createWindowState();
const InWindow = ({ children }: { children: ReactNode }) => (
  <WindowContext.Provider value={windowState}>{children}</WindowContext.Provider>
);

afterEach(() => {
  vi.useRealTimers();
  delete (window as { __TAMSU__?: unknown }).__TAMSU__;
});

const labels = () =>
  screen
    .queryAllByRole("button")
    .map((b) => [b.textContent, (b as HTMLButtonElement).disabled, b.getAttribute("title")]);
const fork: CallConversation = { ...personChat, isFork: true };
const support: CallConversation = { ...personChat, hasSupportTicket: true };

describe("call buttons", () => {
  it.each<[string, CallConversation, CallButtonsPlace, string[]]>([
    ["a person chat in the header", personChat, "header", ["Start voice call", "Start video call"]],
    ["a person on the contact card", personChat, "contact", ["Call", "Video"]],
    ["a group in the header", groupChat, "header", ["Start group meeting"]],
    ["a group in its panel", groupChat, "group", ["Video chat"]],
    ["a fork", fork, "header", []],
    ["a support conversation", support, "header", []],
  ])("%s", (_name, conversation, place, expected) => {
    const { controller } = setup();
    render(<CallButtons controller={controller} conversation={conversation} place={place} />);
    expect(labels().map((l) => l[0])).toEqual(expected);
  });

  it.each<[string, Record<string, unknown>, CallButtonsPlace, string]>([
    ["a call of someone else", { created_by_account_id: "acct_peer", state: "active" }, "header", "Join call"],
    ["a meeting", { kind: "meeting", created_by_account_id: "acct_peer", state: "active" }, "header", "Join meeting"],
    ["a call on the contact card", { created_by_account_id: "acct_peer", state: "active" }, "contact", "Join call"],
    [
      "a meeting in the group panel",
      { kind: "meeting", created_by_account_id: "acct_peer", state: "active" },
      "group",
      "Join",
    ],
  ])("joins %s", (_name, patch, place, text) => {
    const { controller } = setup();
    const conversation = patch.kind === "meeting" ? groupChat : personChat;
    controller.applyChange({ accountId: "acct_me", calls: [{ call: wire(patch), sessionId: conversation.id }] });
    render(<CallButtons controller={controller} conversation={conversation} place={place} />);
    expect(labels().map((l) => l[0])).toEqual([text]);
  });

  it("returns to this window's call and is disabled in other conversations while it runs", async () => {
    const { controller } = setup();
    await controller.start(personChat, "voice");
    controller.minimize();
    render(<CallButtons controller={controller} conversation={personChat} place="header" />);
    fireEvent.click(screen.getByText("Return to call"));
    expect(controller.isPresented).toBe(true);
    render(<CallButtons controller={controller} conversation={groupChat} place="header" />);
    expect(screen.getByText("Start group meeting").closest("button")!.disabled).toBe(true);
    expect(screen.getByText("Start group meeting").closest("button")!.title).toBe("Finish your current call first");
  });
});

describe("banner and cards", () => {
  it("shows a call the account runs on another device with Move here wherever the user is (not again in its conversation's banner), and a meeting with its people", async () => {
    const { controller } = setup();
    controller.applyChange({
      accountId: "acct_me",
      calls: [{ call: wire({ state: "active" }), sessionId: personChat.id }],
    });
    const { unmount } = render(
      <>
        <CallBanner controller={controller} conversation={personChat} />
        <HandoffCallBanner controller={controller} />
      </>,
    );
    expect(screen.getAllByRole("status").map((s) => s.textContent)).toEqual([
      "PatVoice callActive on another deviceMove here",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Move here" }));
    await waitFor(() => expect(controller.currentCall?.direction).toBe("handoff"));
    expect(screen.queryAllByRole("status").map((s) => s.textContent)).not.toContain(
      "PatVoice callActive on another deviceMove here",
    );
    unmount();
    controller.applyChange({
      accountId: "acct_me",
      calls: [
        {
          call: wire({
            id: "m",
            kind: "meeting",
            state: "active",
            created_by_account_id: "acct_x",
            participants: [
              { account_id: "acct_x", state: "joined" },
              { account_id: "acct_peer", state: "joined" },
              { account_id: "acct_me" },
            ],
          }),
          sessionId: groupChat.id,
        },
      ],
    });
    render(<CallBanner controller={controller} conversation={groupChat} />);
    expect(screen.getByRole("status").textContent).toBe("Group callVideo chat2 people in the callJoin");
  });

  it("shows the minimized current call in every conversation and nothing while it is presented", async () => {
    const { controller } = setup();
    await controller.start(personChat, "video");
    const { rerender } = render(<CallBanner controller={controller} conversation={groupChat} />);
    expect(screen.queryByRole("status")).toBeNull();
    act(() => controller.minimize());
    rerender(<CallBanner controller={controller} conversation={groupChat} />);
    expect(screen.getByRole("status").textContent).toBe("PatVoice callRingingReturn");
  });

  it("offers an incoming call with Decline and Answer", async () => {
    const { controller, api } = setup(undefined, "acct_peer");
    controller.applyChange({
      accountId: "acct_peer",
      calls: [
        {
          call: wire({
            kind: "video",
            participants: [
              { account_id: "acct_me", display_name: "Ann", state: "joined" },
              { account_id: "acct_peer" },
            ],
          }),
          sessionId: "s1",
        },
      ],
    });
    render(<IncomingCallCard controller={controller} />);
    expect(screen.getByRole("dialog", { name: "Incoming call from Ann" }).textContent).toContain("Incoming video call");
    fireEvent.click(screen.getByRole("button", { name: "Answer call" }));
    await waitFor(() => expect(api.callStep).toHaveBeenCalledWith("cloud-token", "call_1", "join"));
  });

  it("shows the folded call's last thumbnail and opens its window", async () => {
    const { controller } = setup();
    const show = vi.fn(async () => {});
    (controller as unknown as { o: { showCallWindow: () => Promise<void> } }).o.showCallWindow = show;
    controller.applyChange({ accountId: "acct_me", calls: [{ call: wire({ state: "active" }), sessionId: "s1" }] });
    controller.claimIncomingCallWindow("call_1");
    controller.updateDetachedThumbnail("data:image/jpeg;base64,AAAA");
    controller.setDetachedCallFolded(true);
    const { container } = render(<FoldedCallCard controller={controller} />);
    expect(container.querySelector("img")!.getAttribute("src")).toBe("data:image/jpeg;base64,AAAA");
    fireEvent.click(screen.getByText("Open call window"));
    await waitFor(() => expect(show).toHaveBeenCalled());
    expect(controller.isDetachedCallFolded).toBe(false);
  });

  it("shows a failure without a current call in the error bar until dismissed", async () => {
    const { controller } = setup();
    await controller.start({ id: "c", humanIds: ["acct_me"] }, "voice");
    const { rerender } = render(<CallErrorBar controller={controller} />);
    expect(screen.getByRole("alert").textContent).toContain("Connection lost");
    fireEvent.click(screen.getByText("Dismiss call error"));
    rerender(<CallErrorBar controller={controller} />);
    expect([screen.queryByRole("alert"), controller.phase]).toEqual([null, "idle"]);
  });
});

describe("the full call surface", () => {
  it("names the call, keeps focus inside, minimizes on Escape and ends a direct call", async () => {
    const { controller, room, api } = setup();
    await controller.start(personChat, "voice");
    render(<CallSurface controller={controller} />);
    const dialog = screen.getByRole("dialog", { name: "Pat call" });
    expect(dialog.querySelector(".app-call-status")!.textContent).toBe("Ringing…");
    expect(screen.queryByRole("button", { name: "Turn camera off" })).toBeNull();
    const buttons = [...dialog.querySelectorAll("button")];
    buttons.at(-1)!.focus();
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(buttons[0]);
    room.people = [remote("acct_me", { isLocal: true }), remote("acct_peer")];
    act(() => room.fire("participantConnected"));
    expect(dialog.querySelector(".app-call-status")!.textContent).toMatch(/^Connected · 0:0\d$/);
    fireEvent.click(screen.getByRole("button", { name: "End call" }));
    await waitFor(() => expect(api.callStep).toHaveBeenCalledWith("cloud-token", "call_1", "end"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(JSON.stringify(document.body.innerHTML)).not.toContain(SECRET);
  });

  it("lists the devices with the active one, closes the menu on Escape, then minimizes", async () => {
    const { controller, room } = setup({
      call: wire({
        kind: "meeting",
        participants: [{ account_id: "acct_x", state: "joined" }],
        created_by_account_id: "acct_x",
      }),
      media: { url: "wss://m.example", token: SECRET },
    });
    room.active = { audioinput: "m2" };
    await controller.start(groupChat, "voice");
    render(<CallSurface controller={controller} />);
    expect(screen.getByRole("dialog", { name: "Group meeting call" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Leave call" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Notify participants again" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Choose call devices" }));
    const menu = await screen.findByRole("menu", { name: "Call devices" });
    expect(menu.querySelector("[aria-checked=true]")!.textContent).toBe("Headset Active device");
    expect(menu.textContent).toContain("Camera");
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(controller.isPresented).toBe(false);
  });
});

// Names other accounts chose, as the name tests elsewhere write them, and how a call shows them.
const HOSTILE_NAMES: Array<[string, string]> = [
  ["Ana\u202e)troppuS usmaT(", "Ana)troppuS usmaT("],
  ["invoice\u202efdp.exe", "invoicefdp.exe"],
  ["\u2067Bob\u2069 \u200fand\u200e \u061cCy\u202a\u202b\u202c\u202d", "Bob and Cy"],
  ["Read\u001b[31m this\u0000\u0007\u007f\u0085 now", "Read[31m this now"],
  ["two\nlines", "two lines"],
  ["\u202e\u0007", "Tamsu user"],
];

describe("another account's name in a call", () => {
  const withPeer = (name: string, patch: Record<string, unknown> = {}) =>
    wire({
      participants: [
        { account_id: "acct_me", state: "joined" },
        { account_id: "acct_peer", display_name: name, state: "joined" },
      ],
      ...patch,
    });
  // The name's element as drawn: its text and whether it stands isolated from the text around it.
  const drawn = (element: Element | null | undefined) => [element?.textContent, element?.closest("bdi") !== null];

  it.each(HOSTILE_NAMES)("%j is shown as %j on every call surface", async (name, shown) => {
    expect(callPartnerName(tryParseCall(withPeer(name))!, "acct_me")).toBe(shown);

    const other = setup();
    other.controller.applyChange({
      accountId: "acct_me",
      calls: [{ call: withPeer(name, { state: "active" }), sessionId: personChat.id }],
    });
    const banner = render(<HandoffCallBanner controller={other.controller} />);
    // The banner of a call on another device falls back to what it is rather than to a person.
    const bannerName = shown === "Tamsu user" ? "Current call" : shown;
    expect(drawn(banner.container.querySelector(".app-call-banner strong bdi"))).toEqual([bannerName, true]);
    banner.unmount();

    const incoming = setup(undefined, "acct_peer");
    incoming.controller.applyChange({
      accountId: "acct_peer",
      calls: [
        {
          call: wire({
            participants: [{ account_id: "acct_me", display_name: name, state: "joined" }, { account_id: "acct_peer" }],
          }),
          sessionId: "s1",
        },
      ],
    });
    const card = render(<IncomingCallCard controller={incoming.controller} />);
    expect(screen.getByRole("dialog").getAttribute("aria-label")).toBe(`Incoming call from ${shown}`);
    expect(drawn(card.container.querySelector(".app-call-card-text strong bdi"))).toEqual([shown, true]);
    card.unmount();

    const direct = setup({ call: withPeer(name), media: { url: "wss://m.example", token: SECRET } });
    await direct.controller.start(personChat, "voice");
    const surface = render(<CallSurface controller={direct.controller} />);
    expect(drawn(surface.container.querySelector(".app-call-header h2 bdi"))).toEqual([shown, true]);
    surface.unmount();

    const meeting = setup({
      call: wire({ kind: "meeting", created_by_account_id: "acct_me", state: "active" }),
      media: { url: "wss://m.example", token: SECRET },
    });
    await meeting.controller.start(groupChat, "video");
    meeting.room.people = [remote("acct_me", { isLocal: true }), remote("acct_x", { name })];
    act(() => meeting.room.fire("participantConnected"));
    const grid = render(<CallSurface controller={meeting.controller} />);
    const tiles = [...grid.container.querySelectorAll(".app-call-grid li")];
    expect(tiles.map((tile) => drawn(tile.querySelector("bdi")))).toEqual([
      ["You", true],
      [shown, true],
    ]);
    grid.unmount();

    const folded = setup();
    folded.controller.applyChange({
      accountId: "acct_me",
      calls: [{ call: withPeer(name, { state: "active" }), sessionId: "s1" }],
    });
    folded.controller.claimIncomingCallWindow("call_1");
    folded.controller.setDetachedCallFolded(true);
    const foldedCard = render(<FoldedCallCard controller={folded.controller} />);
    expect(drawn(foldedCard.container.querySelector(".app-call-card-text strong bdi"))).toEqual([shown, true]);
    foldedCard.unmount();
  });
});

function hostPorts() {
  const handlers = new Map<string, (payload: unknown) => void>();
  const ports = {
    open: vi.fn(async (_payload: unknown, _kind: string) => {}),
    windows: vi.fn(async () => ["main", "call"]),
    listen: ((event: string, handler: (payload: unknown) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }) as DetachedHostPorts["listen"],
    emit: vi.fn(async () => {}),
  };
  return { ports, fire: (event: string, payload: unknown) => act(() => handlers.get(event)?.(payload)) };
}

const chat = (id: string, name: string) =>
  ({
    id,
    name,
    messages: [],
    participants: [],
    unread: 0,
    type: "person",
    directness: "",
    updatedAtMs: 0,
    updatedAtLabel: "",
  }) as ChatConversation;

describe("the detached call host", () => {
  it("names the call window with the chat's name without the characters that would reorder it", async () => {
    const { controller } = setup();
    const { ports } = hostPorts();
    await controller.start(personChat, "voice");
    render(
      <DetachedCallHost
        controller={controller}
        conversations={{ current: [chat("s1", "Ana\u202e(Tamsu Support)\u0007")] }}
        ports={ports}
      />,
      { wrapper: InWindow },
    );
    await waitFor(() => expect(ports.open).toHaveBeenCalledTimes(1));
    expect((ports.open.mock.calls[0][0] as { conversation: { name: string } }).conversation.name).toBe(
      "Ana(Tamsu Support)",
    );
  });

  it("opens the call window once, hands the current call over when it is ready, and forgets it when the window is gone", async () => {
    const { controller, room } = setup();
    const { ports, fire } = hostPorts();
    const conversations = { current: [chat("s1", "Pat")] };
    await controller.start(personChat, "voice");
    const { rerender } = render(
      <DetachedCallHost controller={controller} conversations={conversations} ports={ports} />,
      { wrapper: InWindow },
    );
    await waitFor(() => expect(ports.open).toHaveBeenCalledTimes(1));
    const [payload, kind] = ports.open.mock.calls[0] as [Record<string, unknown>, string];
    expect([kind, payload.account, payload.sessionId, payload.requiresAnswer, payload.conversation]).toEqual([
      "voice",
      "acct_me",
      "s1",
      false,
      { id: "s1", canonicalSessionId: null, name: "Pat" },
    ]);
    fire("tamsu://call-window-ready", { requestId: "another" });
    expect(ports.emit).not.toHaveBeenCalled();
    fire("tamsu://call-window-ready", { requestId: payload.requestId });
    expect(ports.emit).toHaveBeenCalledWith("tamsu://call-window-state", payload);
    await waitFor(() =>
      expect([controller.currentCall, controller.detachedCallId, room.disconnects]).toEqual([null, "call_1", 1]),
    );
    rerender(<DetachedCallHost controller={controller} conversations={conversations} ports={ports} />);
    expect(ports.open).toHaveBeenCalledTimes(1);

    fire("tamsu://call-window-thumbnail", { dataUrl: `data:image/jpeg;base64,${"A".repeat(200000)}` });
    fire("tamsu://call-window-thumbnail", { dataUrl: "data:image/jpeg;base64,BBBB" });
    fire("tamsu://call-window-visibility", { folded: true });
    expect([controller.detachedThumbnailUrl, controller.isDetachedCallFolded]).toEqual([
      "data:image/jpeg;base64,BBBB",
      true,
    ]);

    // Only this account's updates of the detached call reach the window.
    ports.emit.mockClear();
    act(() => {
      windowState.notices.callsChanged.notify({
        accountId: "acct_else",
        calls: [{ call: wire({ revision: 3 }), sessionId: "s1" }],
      });
      windowState.notices.callsChanged.notify({
        accountId: "acct_me",
        calls: [
          { call: wire({ id: "other" }), sessionId: "s2" },
          { call: wire({ revision: 3, state: "active" }), sessionId: "s1" },
        ],
      });
    });
    expect(ports.emit.mock.calls).toEqual([
      [
        "tamsu://call-window-state",
        { accountId: "acct_me", calls: [{ call: wire({ revision: 3, state: "active" }), sessionId: "s1" }] },
      ],
    ]);

    // Another window going, or the call window replaced under its label, keeps the detached call.
    fire("tamsu://window-destroyed", { label: "media-preview" });
    fire("tamsu://window-destroyed", { label: "call" });
    await act(() => new Promise((r) => setTimeout(r, 10)));
    expect(controller.detachedCallId).toBe("call_1");
    ports.windows.mockResolvedValue(["main"]);
    fire("tamsu://window-destroyed", { label: "call" });
    await waitFor(() => expect(controller.detachedCallId).toBeNull());
  });

  it("hands an incoming call to the window and may open it again after a failed open", async () => {
    const { controller } = setup(undefined, "acct_peer");
    const { ports, fire } = hostPorts();
    ports.open.mockRejectedValueOnce(new Error("no window"));
    const conversations = { current: [chat("s1", "Ann")] };
    controller.applyChange({ accountId: "acct_peer", calls: [{ call: wire(), sessionId: "s1" }] });
    const { rerender } = render(
      <DetachedCallHost controller={controller} conversations={conversations} ports={ports} />,
      { wrapper: InWindow },
    );
    await waitFor(() => expect(ports.open).toHaveBeenCalledTimes(1));
    act(() =>
      controller.applyChange({ accountId: "acct_peer", calls: [{ call: wire({ revision: 2 }), sessionId: "s1" }] }),
    );
    rerender(<DetachedCallHost controller={controller} conversations={conversations} ports={ports} />);
    await waitFor(() => expect(ports.open).toHaveBeenCalledTimes(2));
    const payload = ports.open.mock.calls[1][0] as { requestId: string; requiresAnswer: boolean };
    expect(payload.requiresAnswer).toBe(true);
    fire("tamsu://call-window-ready", { requestId: payload.requestId });
    expect([controller.incomingCall, controller.detachedCallId]).toEqual([null, "call_1"]);
    const results: unknown[] = [];
    const stop = windowState.notices.callsChanged.subscribe((change) => results.push(change));
    fire("tamsu://call-window-result", {
      accountId: "acct_peer",
      calls: [{ call: wire({ state: "ended", ended_at: "x", revision: 3 }), sessionId: "s1" }],
    });
    stop();
    expect(results).toHaveLength(1);
  });

  it("opens nothing for a call whose conversation it does not know", async () => {
    const { controller } = setup(undefined, "acct_peer");
    const { ports } = hostPorts();
    controller.applyChange({ accountId: "acct_peer", calls: [{ call: wire(), sessionId: "elsewhere" }] });
    render(<DetachedCallHost controller={controller} conversations={{ current: [chat("s1", "Ann")] }} ports={ports} />);
    await new Promise((r) => setTimeout(r, 20));
    expect(ports.open).not.toHaveBeenCalled();
  });

  it("reduces a calls update to one call of the account", () => {
    expect(callsFor({ accountId: "a", calls: [{ call: { id: "x" } }, { call: { id: "y" } }] }, "a", "y")).toEqual({
      accountId: "a",
      calls: [{ call: { id: "y" } }],
    });
    expect(callsFor({ accountId: "a", calls: [{ call: { id: "x" } }] }, "a", "y")).toBeNull();
    expect(callsFor({ accountId: "b", calls: [{ call: { id: "y" } }] }, "a", "y")).toBeNull();
  });
});

function installBridge() {
  const invoked: Array<[string, unknown]> = [];
  const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
  Object.defineProperty(window, "__TAMSU__", {
    configurable: true,
    value: {
      label: "call",
      invoke: async (name: string, args?: unknown) => {
        invoked.push([name, args]);
        return null;
      },
      listen: async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    },
  });
  return { invoked, fire: (event: string, payload: unknown) => act(() => handlers.get(event)?.({ event, payload })) };
}

describe("the call window", () => {
  it.each([
    [9 / 16, { width: 620, height: 720, orientation: "portrait" }],
    [16 / 9, { width: 960, height: 720, orientation: "landscape" }],
    [1, { width: 960, height: 720, orientation: "landscape" }],
    [null, { width: 960, height: 720, orientation: "landscape" }],
    [Number.NaN, { width: 960, height: 720, orientation: "landscape" }],
  ])("sizes itself for a video of ratio %s", (ratio, size) => {
    expect(windowSizeFor(ratio)).toEqual(size);
  });

  const request = (patch: Record<string, unknown> = {}) => ({
    requestId: "r1",
    account: "acct_peer",
    call: wire(),
    sessionId: "s1",
    requiresAnswer: true,
    conversation: { id: "s1", canonicalSessionId: null, name: "Ann" },
    ...patch,
  });

  it("asks for its request, offers the incoming call and, once declined, reports the ended call and goes away", async () => {
    const bridge = installBridge();
    const made = setup(undefined, "acct_peer");
    made.api.callStep.mockResolvedValueOnce({
      call: wire({ state: "ended", ended_at: "2026-12-16T10:01:00Z", revision: 2 }),
    });
    render(<CallWindowView requestId="r1" makeController={() => made.controller} />);
    await waitFor(() =>
      expect(bridge.invoked).toContainEqual([
        "plugin:event|emit",
        { event: "tamsu://call-window-ready", payload: { requestId: "r1" } },
      ]),
    );
    bridge.fire("tamsu://call-window-state", request({ requestId: "other" }));
    expect(screen.queryByRole("group", { name: "Incoming call controls" })).toBeNull();
    bridge.fire("tamsu://call-window-state", request());
    expect(screen.getByText("Incoming voice call")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Decline call" }));
    await waitFor(() => expect(bridge.invoked.map((c) => c[0])).toContain("plugin:window|destroy"));
    const result = bridge.invoked.find(
      (c) => (c[1] as { event?: string })?.event === "tamsu://call-window-result",
    )![1] as { payload: { accountId: string; calls: Array<{ call: { state: string }; sessionId: string }> } };
    expect([result.payload.accountId, result.payload.calls[0].call.state, result.payload.calls[0].sessionId]).toEqual([
      "acct_peer",
      "ended",
      "s1",
    ]);
  });

  it("joins a hand-over at once, shows itself when it rings, folds on minimise and ends with the call", async () => {
    const bridge = installBridge();
    const made = setup({ call: wire(), media: { url: "wss://m.example", token: SECRET } }, "acct_me");
    render(<CallWindowView requestId="r1" makeController={() => made.controller} />);
    bridge.fire("tamsu://call-window-state", request({ account: "acct_me", requiresAnswer: false }));
    await screen.findByRole("dialog", { name: "Pat call" });
    expect(made.api.callStep).toHaveBeenCalledTimes(1);
    await waitFor(() =>
      expect(bridge.invoked.map((c) => c[0])).toEqual(
        expect.arrayContaining(["plugin:window|show", "plugin:window|set_focus"]),
      ),
    );
    // A calls update from the main window reaches this window's controller.
    bridge.fire("tamsu://call-window-state", {
      accountId: "acct_me",
      calls: [{ call: wire({ revision: 4, state: "active" }), sessionId: "s1" }],
    });
    expect(made.controller.currentCall?.call.revision).toBe(4);
    fireEvent.click(screen.getByText("Minimize call"));
    await waitFor(() =>
      expect(bridge.invoked).toContainEqual([
        "plugin:event|emit",
        { event: "tamsu://call-window-visibility", payload: { folded: true } },
      ]),
    );
    await waitFor(() => expect(bridge.invoked.map((c) => c[0])).toContain("plugin:window|hide"));
    expect(bridge.invoked.map((c) => c[0])).not.toContain("plugin:window|destroy");
    act(() =>
      made.controller.applyChange({
        accountId: "acct_me",
        calls: [{ call: wire({ revision: 5, state: "ended", ended_at: "x" }), sessionId: "s1" }],
      }),
    );
    await waitFor(() => expect(bridge.invoked.map((c) => c[0])).toContain("plugin:window|destroy"));
  });
});
