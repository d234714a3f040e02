import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import type { WorkspaceActivity } from "../../src/window/workspacePages";
import { NotifierPiece } from "../../src/notifications/NotifierPiece";
import { MessageNotifier } from "../../src/notifications/messageNotifier";
import type { NotifiableConversation } from "../../src/notifications/rules";

type Handler = (event: { event: string; payload: unknown }) => void;

function installBridge() {
  const calls: Array<[string, unknown]> = [];
  const handlers = new Map<string, Handler>();
  Object.defineProperty(window, "__TAMSU__", {
    configurable: true,
    value: {
      label: "main",
      invoke: async (name: string, args?: unknown) => {
        calls.push([name, args]);
        return null;
      },
      listen: async (event: string, handler: Handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    },
  });
  return { calls, emit: (event: string, payload: unknown) => handlers.get(event)?.({ event, payload }) };
}

afterEach(() => {
  delete (window as { __TAMSU__?: unknown }).__TAMSU__;
  vi.restoreAllMocks();
});

const row = (id: string, text: string) => ({ id, role: "person", sender: "Ada", text, time: "" });

function activity(over: Partial<WorkspaceActivity>, openSession = vi.fn()): WorkspaceActivity {
  return {
    conversations: [],
    totalUnread: 0,
    nav: "chats",
    activeConversationId: "c1",
    activeCanonicalSessionId: "s1",
    liveTurns: new Map(),
    ready: true,
    openSession,
    ...over,
  };
}

describe("message alerts in the window", () => {
  it("badges, alerts a message that arrives while the window is unfocused, opens it when clicked, and announces a background session", async () => {
    const bridge = installBridge();
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    const openSession = vi.fn();
    const conversation = (rows: ReturnType<typeof row>[], unread: number) => ({
      id: "c1",
      canonicalSessionId: "s1",
      name: "Planning",
      unread,
      messages: rows,
    });
    const view = render(
      <NotifierPiece
        accountId="acct_1"
        workspace={activity({ conversations: [conversation([row("m1", "hello")], 0)] }, openSession)}
      />,
    );
    await act(async () => {});
    view.rerender(
      <NotifierPiece
        accountId="acct_1"
        workspace={activity(
          { conversations: [conversation([row("m1", "hello"), row("m2", "are you there?")], 1)], totalUnread: 1 },
          openSession,
        )}
      />,
    );
    await act(async () => {});
    const names = bridge.calls.map(([name]) => name);
    expect(bridge.calls).toContainEqual(["plugin:window|set_badge_count", { label: "main", value: 1 }]);
    expect(names).toContain("plugin:window|request_user_attention");
    const shown = bridge.calls.filter(([name]) => name === "desktop_show_message_notification");
    expect(shown).toEqual([
      [
        "desktop_show_message_notification",
        { request: { title: "Ada", body: "are you there?", sound: true, sessionId: "s1", messageId: "m2" } },
      ],
    ]);
    expect(JSON.parse(sessionStorage.getItem("tamsu.presented-message-notification-ids.v1")!)).toEqual(["m2"]);

    act(() => bridge.emit("tamsu://message-notification-opened", { sessionId: "s1", messageId: "m2" }));
    act(() => bridge.emit("tamsu://message-notification-opened", { sessionId: "", messageId: "m2" }));
    expect(openSession.mock.calls).toEqual([["s1", "m2"]]);

    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    const turn = { id: "turn-9", status: "succeeded", completed: true, succeeded: true };
    view.rerender(
      <NotifierPiece
        accountId="acct_1"
        workspace={activity(
          {
            conversations: [conversation([row("m1", "hello"), row("m2", "are you there?")], 1)],
            totalUnread: 1,
            liveTurns: new Map([
              ["sub-1", turn],
              ["s1", { ...turn, id: "turn-10" }],
            ]),
          },
          openSession,
        )}
      />,
    );
    await act(async () => {});
    const background = bridge.calls.filter(
      ([name, args]) =>
        name === "desktop_show_message_notification" &&
        (args as { request: { title: string } }).request.title.startsWith("Tamsu: "),
    );
    expect(background).toEqual([
      [
        "desktop_show_message_notification",
        {
          request: {
            title: "Tamsu: Background session finished",
            body: "Open Tamsu to review the update.",
            sound: true,
            sessionId: "sub-1",
            messageId: "turn-9",
          },
        },
      ],
    ]);
    delete (document as { visibilityState?: unknown }).visibilityState;
  });

  it("stays quiet for a message the user is reading at the end of the focused transcript", async () => {
    const bridge = installBridge();
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const transcript = document.createElement("div");
    transcript.className = "tamsu-transcript";
    document.body.append(transcript);
    const conversation = (rows: ReturnType<typeof row>[], unread: number) => ({
      id: "c1",
      canonicalSessionId: "s1",
      name: "Planning",
      unread,
      messages: rows,
    });
    const view = render(
      <NotifierPiece
        accountId="acct_1"
        workspace={activity({ conversations: [conversation([row("m1", "hello")], 0)] })}
      />,
    );
    await act(async () => {});
    view.rerender(
      <NotifierPiece
        accountId="acct_1"
        workspace={activity({ conversations: [conversation([row("m1", "hello"), row("m2", "next")], 1)] })}
      />,
    );
    await act(async () => {});
    expect(bridge.calls.filter(([name]) => name === "desktop_show_message_notification")).toEqual([]);
    transcript.remove();
  });

  it("derives on an arriving message only what changed: the other conversations and the earlier rows stay the same objects", async () => {
    installBridge();
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    const seen: NotifiableConversation[][] = [];
    vi.spyOn(MessageNotifier.prototype, "update").mockImplementation((conversations) => void seen.push(conversations));
    const quiet = { id: "c1", canonicalSessionId: "s1", name: "Planning", unread: 0, messages: [row("a1", "hello")] };
    const long = Array.from({ length: 50 }, (_, i) => row(`b${i}`, `message ${i}`));
    const busy = { id: "c2", canonicalSessionId: "s2", name: "Bob", unread: 1, messages: long };
    const view = render(<NotifierPiece accountId="acct_1" workspace={activity({ conversations: [quiet, busy] })} />);
    await act(async () => {});
    // A message arrives in Bob's chat; then only his unread count changes, over the same rows.
    const arrived = { ...busy, unread: 2, messages: [...long, row("b50", "one more")] };
    view.rerender(<NotifierPiece accountId="acct_1" workspace={activity({ conversations: [quiet, arrived] })} />);
    await act(async () => {});
    const read = { ...arrived, unread: 0, name: "Bob B." };
    view.rerender(<NotifierPiece accountId="acct_1" workspace={activity({ conversations: [quiet, read] })} />);
    await act(async () => {});
    expect(seen).toHaveLength(3);
    const [first, second, third] = seen;
    expect(second[0]).toBe(first[0]);
    expect(second[1].messages).toHaveLength(51);
    second[1].messages.slice(0, 50).forEach((m, i) => expect(m).toBe(first[1].messages[i]));
    expect(second[1].messages[50]).toMatchObject({ id: "b50", text: "one more", senderName: "Ada" });
    expect(second[1].unread).toBe(2);
    // What the conversation itself says is read again; its unchanged rows are not.
    expect(third[1]).toMatchObject({ unread: 0, name: "Bob B." });
    expect(third[1].messages).toBe(second[1].messages);
  });
});
