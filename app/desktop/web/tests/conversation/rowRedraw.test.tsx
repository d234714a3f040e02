import { act, fireEvent, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { measuredViewport } from "./viewport";
import { ConversationPage, type ConversationPageProps } from "../../src/conversation/ConversationPage";
import type { TranscriptRow } from "../../src/transcript/types";
import type { ChatConversation } from "../../src/chats/conversation";
import { Store } from "../../src/shared/store";

// Every row the transcript draws asks first whether it is a call's entry: the count of draws. Each row of the
// list asks its key (the rows drawn), and the composer and the list count their own draws (the list keeps its rows).
const drawn = vi.hoisted(() => ({
  rows: 0,
  keyed: [] as (string | undefined)[],
  composer: 0,
  list: 0,
  listed: [] as unknown[],
}));
// A module as it is, but for one function that tells `seen` of each call first.
const counting = vi.hoisted(
  () =>
    <M extends Record<string, unknown>>(actual: M, name: keyof M, seen: (first: never) => void) => {
      const real = actual[name] as (...args: unknown[]) => unknown;
      return { ...actual, [name]: (...args: unknown[]) => (seen(args[0] as never), real(...args)) };
    },
);
vi.mock("../../src/messageActions/actionsStore", async (importOriginal) =>
  counting(
    await importOriginal<typeof import("../../src/messageActions/actionsStore")>(),
    "rowKey",
    (row: TranscriptRow) => void drawn.keyed.push(row.id),
  ),
);
vi.mock("../../src/composer/Composer", async (importOriginal) =>
  counting(
    await importOriginal<typeof import("../../src/composer/Composer")>(),
    "Composer",
    () => void (drawn.composer += 1),
  ),
);
vi.mock("../../src/conversation/TranscriptList", async (importOriginal) =>
  counting(
    await importOriginal<typeof import("../../src/conversation/TranscriptList")>(),
    "TranscriptList",
    (props: { rows: unknown[] }) => {
      drawn.list += 1;
      drawn.listed = props.rows;
    },
  ),
);
vi.mock("../../src/calls/records", async (importOriginal) =>
  counting(
    await importOriginal<typeof import("../../src/calls/records")>(),
    "rowCallEntry",
    () => void (drawn.rows += 1),
  ),
);

const rows: TranscriptRow[] = Array.from({ length: 6 }, (_, i) => ({
  id: `row-${i}`,
  role: i % 2 ? "user" : "person",
  sender: i % 2 ? "Me" : "Bob",
  senderType: "human",
  text: `Message ${i}`,
  time: "10:00",
  timestampMs: 1_000 + i,
  ...(i % 2 ? { isOwnMessage: true, statusChips: ["delivered"] } : {}),
}));
const conversation: ChatConversation = {
  id: "chat",
  canonicalSessionId: "chat",
  name: "Bob",
  type: "person",
  directness: "Person chat",
  participants: ["Me", "Bob"],
  messages: rows,
  unread: 0,
  updatedAtMs: 1,
  updatedAtLabel: "",
};

// As the workspace hands them: callbacks made anew on each of its renders.
function page(threads = false) {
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
    onRetry: async () => {},
    onUndoEdit: async () => {},
    onOpenAuthentication: () => {},
    onStopAgentRequest: async () => {},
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
    expect(drawn.rows).toBeGreaterThan(0);
    drawn.rows = 0;
    view.rerender(page(threads));
    view.rerender(page(threads));
    expect(drawn.rows).toBe(0);
    expect(document.querySelectorAll(".tamsu-bubble")).toHaveLength(shown);
  });

  it("draws only the rows a scroll step brings into view, and nothing of the page around the list", async () => {
    // Each row as tall as the view: a step of a few rows keeps most of the drawn margin around the view.
    const long: ChatConversation = {
      ...conversation,
      messages: Array.from({ length: 60 }, (_, i) => ({ ...rows[i % rows.length], id: `long-${i}` })),
    };
    const view = render(<ConversationPage {...page().props} conversation={long} />);
    const log = view.getByRole("log", { name: "Conversation messages" });
    // jsdom scrolls nothing: the list's place is what was set last.
    let top = 0;
    Object.defineProperty(log, "scrollTop", {
      configurable: true,
      get: () => top,
      set: (value: number) => void (top = value),
    });
    // Drawn, widened once idle and measured; a scroll step settles once the list no longer counts as scrolling.
    const settle = (ms = 0) => act(async () => void (await new Promise((resolve) => setTimeout(resolve, ms))));
    // The margin widens on the first idle moment after a frame, which bare tasks could run ahead of: then the first
    // step counted the widening's rows as ones it brought into view.
    const frame = () =>
      act(async () => void (await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))));
    for (let step = 0; step < 5; step += 1) await frame();
    const shownIds = () =>
      [...log.querySelectorAll("[data-message-key]")].map((row) => row.getAttribute("data-message-key"));
    for (const rowsDown of [3, 5]) {
      const before = shownIds();
      drawn.keyed = [];
      drawn.composer = 0;
      await act(async () => {
        top = rowsDown * 800;
        log.dispatchEvent(new Event("scroll"));
      });
      await settle(200);
      const after = shownIds();
      const arrived = after.filter((id) => !before.includes(id));
      expect(arrived.length).toBeGreaterThan(0);
      expect(after.filter((id) => before.includes(id)).length).toBeGreaterThan(arrived.length);
      expect(new Set(drawn.keyed)).toEqual(new Set(arrived));
      expect(drawn.composer).toBe(0);
    }
  });

  it("walks none of a long chat's rows when the page is drawn again", () => {
    // The page was drawn again on each key press in the composer; each draw filtered all the rows.
    const long: ChatConversation = {
      ...conversation,
      messages: Array.from({ length: 500 }, (_, i) => ({ ...rows[i % rows.length], id: `long-${i}` })),
    };
    const props = { ...page().props, conversation: long, pending: [] };
    const view = render(<ConversationPage {...props} />);
    const filter = vi.spyOn(Array.prototype, "filter");
    try {
      // Drawn again as the rail's closing and opening draw it (the same props alone leave it as it was).
      view.rerender(<ConversationPage {...props} railOpen={false} />);
      view.rerender(<ConversationPage {...props} railOpen />);
      expect(filter.mock.contexts.filter((list) => (list as unknown[]).length >= 500)).toHaveLength(0);
    } finally {
      filter.mockRestore();
    }
  });

  it("keeps the row of a message being sent, drawn in place once it is delivered under another id", async () => {
    const sending: TranscriptRow = {
      ...rows[1],
      id: "local:c7",
      clientMessageId: "c7",
      statusChips: ["sending"],
      text: "Just sent",
    };
    const props = page().props;
    const shown = (message: TranscriptRow) => (
      <ConversationPage {...props} conversation={{ ...conversation, messages: [rows[0], message] }} />
    );
    const view = render(shown(sending));
    const before = (await view.findByText("Just sent")).closest("[data-index]");
    view.rerender(shown({ ...sending, id: "m7", statusChips: ["delivered"] }));
    const after = view.getByText("Just sent").closest("[data-index]");
    expect(after).not.toBeNull();
    expect(after).toBe(before);
    expect(after?.getAttribute("data-message-key")).toBe("m7");
  });

  it("lists a long chat's messages as they are, with only the pending rows not among them after them", () => {
    const long: ChatConversation = {
      ...conversation,
      messages: Array.from({ length: 500 }, (_, i) => ({ ...rows[i % rows.length], id: `long-${i}` })),
    };
    const props = { ...page().props, conversation: long };
    const view = render(<ConversationPage {...props} />);
    // A change of the conversation (a delivery state) copies none of its rows.
    expect(drawn.listed).toBe(long.messages);
    const fresh: TranscriptRow = { ...rows[1], id: "pending-new" };
    view.rerender(<ConversationPage {...props} pending={[long.messages[499], fresh]} />);
    expect(drawn.listed).toEqual([...long.messages, fresh]);
  });

  it("draws the composer alone on a key press, and the page again once its rows change", () => {
    const props = page().props;
    const view = render(<ConversationPage {...props} />);
    const box = view.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
    drawn.list = 0;
    drawn.composer = 0;
    fireEvent.change(box, { target: { value: "a" } });
    fireEvent.change(box, { target: { value: "ab" } });
    expect([drawn.list, drawn.composer, box.value]).toEqual([0, 2, "ab"]);
    // A send that adds its row draws the list with it; the composer keeps the draft it follows.
    const sent: TranscriptRow = { ...rows[1], id: "row-sent" };
    view.rerender(<ConversationPage {...props} conversation={{ ...conversation, messages: [...rows, sent] }} />);
    expect(drawn.list).toBeGreaterThan(0);
    expect(box.value).toBe("ab");
  });
});
