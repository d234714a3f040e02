import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConversationPage, type ConversationPageProps } from "../../src/conversation/ConversationPage";
import type { TranscriptRow } from "../../src/transcript/types";
import type { ChatConversation } from "../../src/workspace/conversation";

// jsdom lays nothing out: each row measures 40 px, everything else (the list's viewport) 800 px.
const ROW_PX = 40;
const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight");
beforeEach(() => {
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", { configurable: true, get: function (this: HTMLElement) { return this.hasAttribute("data-index") ? ROW_PX : 800; } });
});
afterEach(() => {
  if (height) Object.defineProperty(HTMLElement.prototype, "offsetHeight", height);
});

const count = 300;
const rows: TranscriptRow[] = Array.from({ length: count }, (_, i) => ({ id: `row-${i}`, role: "person", sender: "Bob", senderType: "human", text: `Message ${i}`, time: "10:00", timestampMs: 1_000 + i }));
const conversation: ChatConversation = { id: "chat", canonicalSessionId: "chat", name: "Bob", type: "person", directness: "Person chat", participants: ["Me", "Bob"], messages: rows, unread: 0, updatedAtMs: 1, updatedAtLabel: "" };
const props: ConversationPageProps = {
  conversation, pending: [], liveTurn: null, queued: [], starting: false, agentName: "Tamsu", viewerId: "human:me", slashCommands: [], inDesktopShell: true,
  draft: "", onDraft: vi.fn(), onSend: vi.fn(), onStop: vi.fn(), onRename: vi.fn(), onCancelQueued: vi.fn(), onEditQueued: vi.fn(),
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
    Object.defineProperty(log, "scrollTop", { configurable: true, get: () => top, set: (value: number) => void (top = value) });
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
});
