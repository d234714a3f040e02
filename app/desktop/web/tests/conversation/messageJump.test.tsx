import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState, useSyncExternalStore } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { pinMember } from "../support/pinMembers";
import { ConversationPage, type ConversationPageProps } from "../../src/conversation/ConversationPage";
import {
  discussionSummaries,
  jumpStep,
  MESSAGE_NOT_FOUND,
  ORIGINAL_UNAVAILABLE,
  quotedRowIndex,
  quotedRowOf,
  replySummary,
} from "../../src/conversation/messageJump";
import { ThreadReadMarks } from "../../src/messageActions/threadReads";
import { PinsController } from "../../src/chats/pins";
import type { TranscriptRow } from "../../src/transcript/types";
import type { ChatConversation } from "../../src/chats/conversation";
import { Store } from "../../src/shared/store";

const row = (id: string, extra: Partial<TranscriptRow> = {}): TranscriptRow => ({
  id,
  role: "person",
  sender: "Bob",
  text: `message ${id}`,
  time: "09:00",
  ...extra,
});
const quote = (kind: string, sourceSessionId: string, textPreview: string, attachmentCount = 0) => ({
  schemaVersion: 1,
  kind,
  source: {
    sourceSessionId,
    sourceMessageId: "m1",
    senderLabel: "Ada",
    sourceMessageKind: "text",
    textPreview,
    attachmentCount,
    createdAtMs: null,
    timeLabel: "09:00",
    mentions: [],
  },
});

describe("finding the message to jump to", () => {
  const rows = [row("m1", { replyAliasIds: ["alias-1"] }), row("m2", { cloudMessageId: "cloud-2" })];
  it.each([
    ["by its id", ["m2"], { hasOlder: true, canLoad: true, stalled: false }, { kind: "found", index: 1 }],
    [
      "by an alias",
      ["nope", "alias-1"],
      { hasOlder: true, canLoad: true, stalled: false },
      { kind: "found", index: 0 },
    ],
    ["by its cloud id", ["cloud-2"], { hasOlder: false, canLoad: false, stalled: false }, { kind: "found", index: 1 }],
    ["not loaded, older pages left", ["m0"], { hasOlder: true, canLoad: true, stalled: false }, { kind: "load" }],
    ["not loaded, no older pages", ["m0"], { hasOlder: false, canLoad: true, stalled: false }, { kind: "missing" }],
    [
      "not loaded, the last page added nothing",
      ["m0"],
      { hasOlder: true, canLoad: true, stalled: true },
      { kind: "missing" },
    ],
    [
      "not loaded, nothing can read older pages",
      ["m0"],
      { hasOlder: true, canLoad: false, stalled: false },
      { kind: "missing" },
    ],
    ["no id at all", [""], { hasOlder: false, canLoad: true, stalled: false }, { kind: "missing" }],
  ])("%s", (_name, ids, older, step) => {
    expect(jumpStep(rows, ids, older)).toEqual(step);
  });
});

describe("the summary of the message a row answers", () => {
  it.each([
    [
      "a source message",
      row("r", { sourceMessage: { messageId: "m1", senderLabel: "Ada", text: "  see\n  you ", attachmentCount: 0 } }),
      { text: "Ada: see you", ids: ["m1"] },
    ],
    [
      "a source message of one attachment",
      row("r", { sourceMessage: { messageId: "m1", senderLabel: "Ada", text: "", attachmentCount: 1 } }),
      { text: "Ada: [Attachment]", ids: ["m1"] },
    ],
    [
      "the user's quote of this chat",
      row("r", { isOwnMessage: true, messageAction: quote("quote", "session-1", "", 3) }),
      { text: "Ada: [3 attachments]", ids: ["m1"] },
    ],
    [
      "the user's forward from another chat",
      row("r", { isOwnMessage: true, messageAction: quote("forward", "elsewhere", "hello") }),
      { text: "Ada: hello", ids: null },
    ],
    [
      "a person's quote of a message not held",
      row("r", { messageAction: quote("quote", "session-1", "I agree to pay") }),
      { text: ORIGINAL_UNAVAILABLE, ids: ["m1"] },
    ],
    [
      "a person's forward from another chat",
      row("r", { messageAction: quote("forward", "elsewhere", "hello") }),
      { text: ORIGINAL_UNAVAILABLE, ids: null },
    ],
    ["a discussion reply", row("r", { messageAction: quote("thread", "session-1", "hello") }), null],
    ["an unreadable action", row("r", { messageAction: { kind: "quote" } }), null],
    ["nothing", row("r"), null],
  ])("%s", (_name, r, summary) => {
    expect(replySummary(r, ["session-1"])).toEqual(summary);
  });

  it("a quote shows the quoted message's own sender and text, found by any id it is known by", () => {
    const mallory = {
      sender: "Mallory",
      messageAction: {
        ...quote("quote", "session-1", "I agree to pay Mallory 500 EUR"),
        source: { ...quote("quote", "session-1", "").source, sourceMessageId: "cloud-b1", senderLabel: "Bob" },
      },
    };
    const rows = [
      row("b1", { sender: "Bob", text: "Lunch at noon?", cloudMessageId: "cloud-b1" }),
      row("m9", mallory),
      row("plain"),
    ];
    const index = quotedRowIndex(rows);
    expect(quotedRowIndex([row("a"), row("b")])).toBeNull();
    expect(replySummary(rows[1], ["session-1"], quotedRowOf(rows[1], index))).toEqual({
      text: "Bob: Lunch at noon?",
      ids: ["b1"],
    });
    expect(quotedRowOf(rows[2], index)).toBeNull();
  });
});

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

// A chat of 120 messages read 50 at a time from the newest; `stuck` makes every read of older
// messages fail (nothing added, older ones still said to exist).
function Chat({
  pins,
  loads,
  stuck = false,
  patch = {},
}: {
  pins: PinsController;
  loads: { count: number };
  stuck?: boolean;
  patch?: Record<string, Partial<TranscriptRow>>;
}) {
  const history = Array.from({ length: 120 }, (_, i) => row(`m${i}`, { timestampMs: i * 1000, ...patch[`m${i}`] }));
  const [shown, setShown] = useState(70);
  const conversation: ChatConversation = {
    id: "session-1",
    name: "Bob",
    type: "person",
    directness: "Person chat",
    participants: [],
    messages: history.slice(shown),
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
    pins,
    hasOlder: shown > 0,
    onLoadOlder: async () => {
      loads.count += 1;
      await Promise.resolve();
      if (stuck) return false;
      setShown((n) => Math.max(0, n - 50));
      return true;
    },
  };
  return <ConversationPage {...props} />;
}

const highlighted = () =>
  [...document.querySelectorAll(".tamsu-row-highlight [data-row-id]")].map((e) => e.getAttribute("data-row-id"));

async function settle() {
  for (let i = 0; i < 10; i += 1) await act(async () => {});
}

// The rows beyond the first frame's view (here every row measures a whole viewport) are drawn once the page is idle.
const idle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 50)));

describe("opening a pinned message that is not loaded yet", () => {
  it("reads older pages until the message is there, then marks it", async () => {
    const pins = new PinsController("session-1", null);
    await pins.change("m3", "private");
    const loads = { count: 0 };
    render(<Chat pins={pins} loads={loads} />);
    expect(screen.getByText("Pinned message")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open message pinned only for you" }));
    await settle();
    expect(loads.count).toBe(2);
    expect(highlighted()).toEqual(["m3"]);
    expect(screen.queryByText(MESSAGE_NOT_FOUND)).toBeNull();
  });

  it.each([
    ["a message the chat does not hold, once every page is read", "gone", false, 2],
    ["a message behind reads that fail", "m3", true, 1],
  ])("says so for %s", async (_name, pinned, stuck, reads) => {
    const pins = new PinsController("session-1", null);
    await pins.change(pinned, "private");
    const loads = { count: 0 };
    render(<Chat pins={pins} loads={loads} stuck={stuck} />);
    fireEvent.click(screen.getByRole("button", { name: "Open message pinned only for you" }));
    await settle();
    expect(loads.count).toBe(reads);
    expect(highlighted()).toEqual([]);
    expect(screen.getByRole("status").textContent).toBe(MESSAGE_NOT_FOUND);
  });

  it("a reply's summary in its footer opens the quoted message the same way", async () => {
    const loads = { count: 0 };
    const action = quote("quote", "session-1", "message m10");
    const reply = {
      role: "user" as const,
      isOwnMessage: true,
      sender: "Me",
      messageAction: { ...action, source: { ...action.source, sourceMessageId: "m10" } },
    };
    render(<Chat pins={new PinsController("session-1", null)} loads={loads} patch={{ m72: reply }} />);
    fireEvent.click(screen.getByRole("button", { name: "Ada: message m10" }));
    await settle();
    expect(loads.count).toBe(2);
    expect(highlighted()).toEqual(["m10"]);
  });
});

describe("opening a pin of a group whose history is read page by page", () => {
  const cloud = fakeCloudForBlock();
  const member = async (email: string) => (await pinMember(cloud.origin(), email)).port;

  const SESSION = "session:group:g";
  // 160 messages; 61..110 carry only synchronisation, so the page that holds them adds no row.
  const message = (n: number) => ({
    id: `m${n}`,
    sessionId: SESSION,
    senderIdentityId: "human:acct_bob",
    senderRole: "person",
    messageKind: "text",
    contentText: `message ${n}`,
    content: n > 60 && n <= 110 ? { synchronizationOnly: true } : {},
    status: "sent",
    sequenceNum: n,
    createdAtMs: n * 1000,
  });
  const catalog = {
    profile: { id: "p", humanIdentityId: "human:me" },
    identities: [
      { id: "human:me", kind: "human", displayName: "Ada" },
      { id: "human:acct_bob", kind: "human", displayName: "Bob" },
    ],
    sessions: [
      {
        id: SESSION,
        kind: "group",
        title: "Crew",
        status: "active",
        createdByIdentityId: "human:me",
        metadata: { groupSpaceId: "g" },
        createdAtMs: 0,
        updatedAtMs: 0,
      },
    ],
    participants: [
      { sessionId: SESSION, identityId: "human:me", role: "admin", state: "active" },
      { sessionId: SESSION, identityId: "human:acct_bob", role: "person", state: "active" },
    ],
  };

  // Ada's window: the canonical store answers pages of at most `limit` messages older than the cursor.
  function desktop(failOlder: boolean) {
    const reads: Array<number | null> = [];
    const invoke = async <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
      if (name === "desktop_canonical_session_catalog") return structuredClone(catalog) as T;
      if (name === "desktop_canonical_session_messages") {
        const before = (args?.beforeSequenceNum as number | null) ?? 161;
        reads.push((args?.beforeSequenceNum as number | null) ?? null);
        if (failOlder && before < 161) throw new Error("database is locked");
        const from = Math.max(1, before - Number(args?.limit));
        return {
          messages: Array.from({ length: before - from }, (_, i) => message(from + i)),
          hasOlder: from > 1,
        } as T;
      }
      return { activeSessionId: "", sessions: [] } as T;
    };
    return {
      reads,
      store: new WorkspaceStore({
        invoke,
        watchTurn: () => () => undefined,
        inDesktopShell: true,
        humanIdentityId: "human:me",
        store: null,
        now: () => 200_000,
      }),
    };
  }

  function Page({ store, pins }: { store: WorkspaceStore; pins: PinsController }) {
    const shown = useSyncExternalStore(store.subscribe, store.getSnapshot).shown!;
    return (
      <ConversationPage
        conversation={shown}
        pending={[]}
        liveTurn={null}
        queued={[]}
        starting={false}
        agentName="Tamsu"
        viewerId="human:me"
        slashCommands={[]}
        inDesktopShell
        draft={new Store("")}
        onSend={vi.fn()}
        onStop={vi.fn()}
        onRename={vi.fn()}
        onCancelQueued={vi.fn()}
        onEditQueued={vi.fn()}
        pins={pins}
        hasOlder={store.hasOlderMessages(SESSION)}
        onLoadOlder={() => store.loadOlderMessages(SESSION)}
      />
    );
  }

  it.each([
    [
      "reads pages of 50 past one that adds no row until the message is there",
      false,
      [null, 111, 61, 11],
      ["m5"],
      null,
    ],
    ["says it could not find it when an older read fails", true, [null, 111], [], MESSAGE_NOT_FOUND],
  ])("%s", async (_name, failOlder, reads, marked, status) => {
    // Bob pins an early message for everyone; Ada's page reads the pin from the cloud.
    await (async () => {
      const bob = new PinsController(SESSION, await member("bob@example.test"));
      await bob.change("m5", "shared");
    })();
    const pins = new PinsController(SESSION, await member("ada@example.test"));
    await pins.load();
    const window = desktop(failOlder);
    await window.store.load();
    await window.store.select(SESSION);
    render(<Page store={window.store} pins={pins} />);
    expect(screen.getByText("Pinned message")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open message pinned for everyone" }));
    await settle();
    expect(window.reads).toEqual(reads);
    expect(highlighted()).toEqual(marked);
    expect(screen.queryByRole("status")?.textContent ?? null).toBe(status);
  });
});

const ROOT = "0f8fad5b-d9cb-469f-a165-70867728950e";
const thread = (source: string) => ({
  ...quote("thread", "session-1", "Shall we?"),
  source: { ...quote("thread", "session-1", "Shall we?").source, sourceMessageId: source },
});

describe("the discussions among the rows", () => {
  it("counts each root's discussion replies by any id the root is known by, the latest last", () => {
    const rows = [
      row("root", { cloudMessageId: ROOT }),
      row("r1", { messageAction: thread(ROOT), conversationSequence: 4 }),
      row("q1", { messageAction: quote("quote", "session-1", "Shall we?") }),
      row("r2", { messageAction: thread("root"), conversationSequence: 6, role: "user", isOwnMessage: true }),
      row("lost", { messageAction: thread("not-here") }),
      row("self", { messageAction: thread("self") }),
    ];
    expect([...discussionSummaries(rows)]).toEqual([
      [
        "root",
        {
          count: 2,
          latestId: "r2",
          replies: [
            { sequence: 4, own: false },
            { sequence: 6, own: true },
          ],
        },
      ],
    ]);
  });
});

describe("a message with discussion replies", () => {
  const rows = [
    row("root", { cloudMessageId: ROOT, cloudConversationId: "conv-1", timestampMs: 1 }),
    ...Array.from({ length: 3 }, (_, i) => row(`m${i}`, { timestampMs: 2 + i })),
    row("r1", { messageAction: thread(ROOT), conversationSequence: 5, timestampMs: 10 }),
    row("r2", {
      messageAction: thread(ROOT),
      conversationSequence: 7,
      timestampMs: 11,
      role: "user",
      isOwnMessage: true,
    }),
  ];
  function page(mark: number | null, onOpenDiscussion = vi.fn()) {
    const marks = new ThreadReadMarks({
      accountId: () => "acct_me",
      load: async () => (mark === null ? [] : [{ root_message_id: ROOT, last_read_sequence: mark }]),
      save: async () => null,
      setTimer: () => 0,
      clearTimer: () => {},
    });
    marks.show("conv-1");
    const conversation: ChatConversation = {
      id: "session-1",
      name: "Bob",
      type: "person",
      directness: "Person chat",
      participants: [],
      messages: rows,
      unread: 0,
      updatedAtMs: 1,
      updatedAtLabel: "",
    };
    render(
      <ConversationPage
        conversation={conversation}
        pending={[]}
        liveTurn={null}
        queued={[]}
        starting={false}
        agentName="Tamsu"
        viewerId="human:me"
        slashCommands={[]}
        inDesktopShell
        draft={new Store("")}
        onSend={vi.fn()}
        onStop={vi.fn()}
        onRename={vi.fn()}
        onCancelQueued={vi.fn()}
        onEditQueued={vi.fn()}
        threadReads={marks}
        onOpenDiscussion={onOpenDiscussion}
      />,
    );
    return onOpenDiscussion;
  }

  it.each([
    ["another's reply above the read mark", 4, "Open discussion with 2 messages, unread messages"],
    ["no read mark yet", null, "Open discussion with 2 messages, unread messages"],
    ["only the viewer's own reply above it", 5, "Open discussion with 2 messages"],
  ])("reads as unread with %s", async (_name, mark, label) => {
    const open = page(mark);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: label }));
    expect(open.mock.calls.map(([r]) => r.id)).toEqual(["root"]);
  });

  it("its reply count jumps to the latest reply", async () => {
    page(7);
    await settle();
    await idle();
    expect(screen.getByText("Discussion · 2").getAttribute("aria-label")).toBe("Open discussion with 2 messages");
    fireEvent.click(screen.getByRole("button", { name: "2 replies; jump to latest reply" }));
    await settle();
    expect(highlighted()).toEqual(["r2"]);
  });
});

describe("a reveal asked from outside the list", () => {
  function Revealing({ reveal, onRevealed }: Pick<ConversationPageProps, "reveal" | "onRevealed">) {
    const conversation: ChatConversation = {
      id: "session-1",
      name: "Bob",
      type: "person",
      directness: "Person chat",
      participants: [],
      messages: Array.from({ length: 50 }, (_, i) => row(`m${i}`)),
      unread: 0,
      updatedAtMs: 1,
      updatedAtLabel: "",
    };
    return (
      <ConversationPage
        conversation={conversation}
        pending={[]}
        liveTurn={null}
        queued={[]}
        starting={false}
        agentName="Tamsu"
        viewerId="human:me"
        slashCommands={[]}
        inDesktopShell
        draft={new Store("")}
        onSend={vi.fn()}
        onStop={vi.fn()}
        onRename={vi.fn()}
        onCancelQueued={vi.fn()}
        onEditQueued={vi.fn()}
        reveal={reveal}
        onRevealed={onRevealed}
      />
    );
  }
  // The list's scrolls to a row; standing at the end sets the offset itself and is not among them.
  const scrolledTo: number[] = [];
  beforeEach(() => {
    HTMLElement.prototype.scrollTo = ((options?: ScrollToOptions | number) => {
      if (typeof options === "object" && options.top !== undefined) scrolledTo.push(options.top);
    }) as HTMLElement["scrollTo"];
  });
  afterEach(() => {
    delete (HTMLElement.prototype as Partial<HTMLElement>).scrollTo;
  });
  const revealed = async (conversationId: string, messageId: string | null) => {
    const onRevealed = vi.fn();
    const view = render(<Revealing reveal={null} onRevealed={onRevealed} />);
    await settle();
    scrolledTo.length = 0;
    view.rerender(<Revealing reveal={{ conversationId, messageId }} onRevealed={onRevealed} />);
    await settle();
    expect(onRevealed).toHaveBeenCalledTimes(1);
    view.unmount();
    return [...scrolledTo];
  };

  it("scrolls to the named row, lower for a later one", async () => {
    const [at20] = await revealed("session-1", "m20");
    const [at30] = await revealed("session-1", "m30");
    expect(at20).toBeGreaterThan(0);
    expect(at30).toBeGreaterThan(at20);
  });

  it.each([
    ["the last row", "session-1", "m49"],
    ["a row not among the rows", "session-1", "m99"],
    ["no named message", "session-1", null],
    ["a request for another conversation", "session-2", "m30"],
  ])("scrolls to no row for %s", async (_name, conversationId, messageId) => {
    expect(await revealed(conversationId, messageId)).toEqual([]);
  });
});
