import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConversationPage, type ConversationPageProps } from "../../src/conversation/ConversationPage";
import type { TranscriptRow } from "../../src/transcript/types";
import type { ChatConversation } from "../../src/chats/conversation";
import { Store } from "../../src/shared/store";

// Counts the rows the list places by estimate (each one not measured yet, on each placing).
const estimates = vi.hoisted(() => ({ count: 0 }));
vi.mock("../../src/conversation/transcriptLayout", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../src/conversation/transcriptLayout")>();
  return {
    ...actual,
    estimateRowHeight: (...args: Parameters<typeof actual.estimateRowHeight>) => {
      estimates.count += 1;
      return actual.estimateRowHeight(...args);
    },
  };
});

// jsdom lays nothing out: each row measures 40 px, everything else (the list's viewport) 800 px.
const ROW_PX = 40;
const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight");
beforeEach(() => {
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get: function (this: HTMLElement) {
      return this.hasAttribute("data-index") ? ROW_PX : 800;
    },
  });
});
afterEach(() => {
  if (height) Object.defineProperty(HTMLElement.prototype, "offsetHeight", height);
});

const count = 300;
const rows: TranscriptRow[] = Array.from({ length: count }, (_, i) => ({
  id: `row-${i}`,
  role: "person",
  sender: "Bob",
  senderType: "human",
  text: `Message ${i}`,
  time: "10:00",
  timestampMs: 1_000 + i,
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
};

// The entries copied from one map into a new one while `run` runs.
async function copiedEntries(run: () => Promise<void>): Promise<number> {
  const Original = globalThis.Map;
  let copied = 0;
  globalThis.Map = class<K, V> extends Original<K, V> {
    constructor(source?: Iterable<readonly [K, V]> | null) {
      super(source);
      if (source instanceof Original) copied += source.size;
    }
  } as MapConstructor;
  try {
    await run();
  } finally {
    globalThis.Map = Original;
  }
  return copied;
}

describe("reading a long transcript through", () => {
  it("takes each row's measured size without copying the table of sizes once per row", async () => {
    const view = render(<ConversationPage {...props} />);
    const log = view.getByRole("log", { name: "Conversation messages" });
    const list = log.firstElementChild as HTMLElement;
    // jsdom scrolls nothing: the list's place is what was set last.
    let top = 0;
    Object.defineProperty(log, "scrollTop", {
      configurable: true,
      get: () => top,
      set: (value: number) => void (top = value),
    });
    let steps = 0;
    const last = `[data-index="${count - 1}"]`;
    const copied = await copiedEntries(async () => {
      for (; !log.querySelector(last) && steps < 100; steps += 1)
        await act(async () => {
          log.scrollTop += 800;
          log.dispatchEvent(new Event("scroll"));
          await new Promise((resolve) => setTimeout(resolve, 0));
        });
    });
    // Every row was drawn and measured on the way: the list is as tall as its rows.
    expect(log.querySelector(last)).toBeTruthy();
    expect(list.style.height).toBe(`${count * ROW_PX}px`);
    // One copy of the table for the rows measured together in a step, not one for each row.
    expect(copied).toBeLessThanOrEqual(2 * steps * count);
  });

  it("places only the rows from the one that changed when a message is sent, and copies no table of sizes", async () => {
    // Each change of a long chat's rows placed all of them again: a few hundred kilobytes of garbage per message sent.
    const view = render(<ConversationPage {...props} />);
    // A frame and the task after it: the list widens its margin on the first idle moment after a frame, which a
    // few bare tasks could run ahead of, and a widening counted with the send placed every row.
    const settle = () =>
      act(async () => void (await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))));
    // Drawn, widened once idle and measured.
    for (let step = 0; step < 5; step += 1) await settle();
    const sent: TranscriptRow = {
      id: "row-sent",
      role: "user",
      sender: "Me",
      senderType: "human",
      text: "Sent now",
      time: "10:01",
      timestampMs: 2_000,
      isOwnMessage: true,
      statusChips: ["sending"],
    };
    const withRows = (messages: TranscriptRow[]) => (
      <ConversationPage {...props} conversation={{ ...conversation, messages }} />
    );
    const before = estimates.count;
    const copied = await copiedEntries(async () => {
      view.rerender(withRows([...rows, sent]));
      await settle();
      view.rerender(withRows([...rows, { ...sent, statusChips: ["delivered"] }]));
      await settle();
    });
    // The sent row, placed twice (a new row, then its new status), not the hundreds before it.
    expect(estimates.count - before).toBeLessThanOrEqual(4);
    expect(copied).toBe(0);
    // Placed as a page drawn afresh with the same rows places them.
    const heightOf = (container: HTMLElement) =>
      (container.querySelector('[role="log"]')!.firstElementChild as HTMLElement).style.height;
    const fresh = render(withRows([...rows, { ...sent, statusChips: ["delivered"] }]));
    for (let step = 0; step < 5; step += 1) await settle();
    expect(heightOf(view.container)).toMatch(/^\d+px$/);
    const sentHeight = heightOf(fresh.container);
    expect(heightOf(view.container)).toBe(sentHeight);
    fresh.unmount();

    // A row far up edited (a longer text, estimated taller): placed again from it on, as afresh.
    const edited = [
      ...rows.slice(0, 150),
      { ...rows[150], text: "A much longer text ".repeat(40) },
      ...rows.slice(151),
      { ...sent, statusChips: ["delivered"] },
    ];
    view.rerender(withRows(edited));
    for (let step = 0; step < 5; step += 1) await settle();
    const again = render(withRows(edited));
    for (let step = 0; step < 5; step += 1) await settle();
    expect(heightOf(view.container)).not.toBe(sentHeight);
    expect(heightOf(view.container)).toBe(heightOf(again.container));
  });
});
