import { afterEach, describe, expect, it, vi } from "vitest";
import { ConversationSources } from "../../src/window/conversationSources";
import { DirectChatsSource } from "../../src/directChats/directChatsSource";
import { conversationKey } from "../../src/chats/keys";
import { MessageNotifier } from "../../src/notifications/messageNotifier";
import { notifiableOf } from "../../src/notifications/NotifierPiece";
import type { InterfaceEvent } from "../../src/sync/engine";
import type { LocalMessage } from "../../src/sync/wire";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";

const ME = "acct_me";
const BOB = "acct_bob";
const SESSION = `session:direct-person:${BOB}:${ME}`;
const NOW = Date.parse("2026-05-01T12:00:00Z");
const person = conversationKey(BOB, "person");

const message = (n: number, over: Partial<LocalMessage> = {}): LocalMessage => ({
  messageId: `m${n}`,
  fromAccountId: BOB,
  toAccountId: ME,
  body: `Bob's message ${n}`,
  createdAt: new Date(NOW - 60000 + n * 1000).toISOString(),
  deliveredAt: null,
  readAt: null,
  direction: "incoming",
  sessionId: SESSION,
  attachments: [],
  voiceMessage: null,
  planCard: null,
  conversationId: "c1",
  conversationSequence: n,
  clientMessageId: null,
  messageKind: "text",
  canonicalHistoryLocalMessageId: null,
  version: 1,
  editedAt: null,
  deletedAt: null,
  reactions: [],
  ...over,
});
const upsert = (m: LocalMessage): InterfaceEvent => ({
  eventId: `e-${m.messageId}-${m.version}`,
  eventType: "message.upsert",
  peerAccountId: BOB,
  messageId: m.messageId,
  occurredAt: m.createdAt,
  payload: { message: m as never },
});
const mine = message(4, { fromAccountId: ME, toAccountId: BOB, direction: "outgoing", body: "Ada's answer" });
// Each page of the sync with the back end's unread count of the chat after it: the last one only marks Ada's
// own message read, so its count stays.
const PAGES: Array<{ events: InterfaceEvent[]; unread: number }> = [
  { events: [upsert(message(1)), upsert(message(2))], unread: 2 },
  { events: [upsert(message(3))], unread: 3 },
  { events: [upsert(mine), upsert(message(5)), upsert(message(6))], unread: 5 },
  { events: [upsert({ ...mine, readAt: new Date(NOW).toISOString(), version: 2 })], unread: 5 },
];

const chatState = {
  activeSessionId: "draft:local-chat",
  sessions: [],
  activeSession: { id: "draft:local-chat", draft: true },
  localAgent: { label: "Tamsu" },
};
const open: Array<() => void> = [];
afterEach(() => {
  vi.useRealTimers();
  while (open.length) open.pop()!();
  sessionStorage.clear();
});

// A workspace listing Bob's chat, its alerts and badge taken at each change the store tells, as the notifier
// piece takes them at each draw.
async function workspace() {
  const source = new DirectChatsSource({
    account: { accountId: ME, displayName: "Ada", primaryEmail: null, defaultAgentName: null },
    now: () => NOW,
    send: async (_peer, text) =>
      message(99, { fromAccountId: ME, toAccountId: BOB, direction: "outgoing", body: text }),
  });
  source.setContacts([
    {
      accountId: BOB,
      tamsuId: null,
      displayName: "Bob",
      avatarUrl: null,
      nodeId: null,
      createdAt: null,
      kind: "person",
      cloudAgentId: null,
      supportTicketEnabled: false,
    },
  ]);
  source.setUnreadCounts(new Map());
  const sources = new ConversationSources();
  open.push(sources.register("direct-chats", source));
  const invoke = async <T>(name: string): Promise<T> => (name === "desktop_chat_state" ? chatState : null) as T;
  const store = new WorkspaceStore({
    sources,
    invoke,
    watchTurn: () => () => {},
    inDesktopShell: true,
    store: null,
    now: () => NOW,
  });
  open.push(() => store.dispose());
  await store.load();
  const shown: string[] = [];
  const badges: number[] = [];
  const notifier = new MessageNotifier({
    inShell: true,
    preferences: () => ({ messages: true, sound: false, previews: true, badge: true, dockBounce: false }),
    setBadge: (count) => badges.push(count ?? 0),
    requestAttention: () => {},
    show: (request) => shown.push(`${request.title}: ${request.body}`),
    now: () => NOW,
  });
  const away = { focused: false, page: "chats", activeConversationKey: null, distanceFromEnd: () => null };
  let tells = 0;
  const take = () => {
    const snapshot = store.getSnapshot();
    notifier.badge(snapshot.totalUnread);
    notifier.update(snapshot.conversations.map(notifiableOf), true, away);
  };
  take();
  open.push(
    store.subscribe(() => {
      tells += 1;
      take();
    }),
  );
  const chat = () => store.getSnapshot().conversations.find((c) => c.id === person);
  return { source, store, shown, badges, chat, tells: () => tells };
}

describe("sync pages in the direct chats", () => {
  it("alert and count as the same pages told one by one, each page told once with its counts", async () => {
    // As each page was told: its messages with the counts of the page before, then its counts.
    const each = await workspace();
    for (const page of PAGES) {
      each.source.messages.applyEvents(page.events);
      each.source.setUnreadCounts(new Map([[SESSION, page.unread]]));
    }
    // The alerts already shown are remembered for the window's session.
    sessionStorage.clear();
    const held = await workspace();
    const unread: number[] = [];
    for (const page of PAGES) {
      const rows = held.chat()?.messages.length ?? 0;
      held.source.holdPage();
      held.source.messages.applyEvents(page.events);
      // Nothing shows of the page before its counts, even in a workspace derived for another cause meanwhile.
      held.store.setSyncProblem("The chat sync page has no cursor.");
      held.store.setSyncProblem(null);
      expect(held.chat()?.messages.length ?? 0).toBe(rows);
      const before = held.tells();
      held.source.setUnreadCounts(new Map([[SESSION, page.unread]]));
      held.source.pageSettled();
      unread.push(held.chat()!.unread);
      expect(held.tells() - before).toBe(1);
    }
    expect(held.shown).toEqual(each.shown);
    expect(held.shown).toEqual(["Bob: Bob's message 2", "Bob: Bob's message 3", "Bob: Bob's message 6"]);
    expect(unread).toEqual([2, 3, 5, 5]);
    expect(held.badges.at(-1)).toBe(each.badges.at(-1));
    expect(held.chat()?.messages.map((r) => r.text)).toEqual(each.chat()?.messages.map((r) => r.text));
    // The read mark of the last page reached the chat although its counts stayed.
    expect(held.chat()?.messages.find((r) => r.text === "Ada's answer")?.statusChips).toEqual(["read"]);
  });

  it("show an open chat each page by the next frame when its counts are late, and what the window sends at once", async () => {
    const { source, store } = await workspace();
    await store.select(person);
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout"] });
    const rows = () => store.getSnapshot().shown?.messages.map((r) => r.text) ?? [];
    for (const [i, page] of PAGES.slice(0, 2).entries()) {
      source.holdPage();
      source.messages.applyEvents(page.events);
      vi.advanceTimersByTime(16);
      expect(rows()).toEqual(
        i === 0 ? ["Bob's message 1", "Bob's message 2"] : ["Bob's message 1", "Bob's message 2", "Bob's message 3"],
      );
    }
    // A held page shows with a change of the window's own, which does not wait.
    source.holdPage();
    source.messages.applyEvents(PAGES[2].events);
    void source.send(person, "sent here");
    expect(rows().slice(-2)).toEqual(["Bob's message 6", "sent here"]);
  });
});

describe("a long direct chat", () => {
  it("holds rows of its newest messages, makes rows of older ones as its reader asks, and of the newest again once left", async () => {
    const { source, store } = await workspace();
    source.messages.applyEvents(Array.from({ length: 450 }, (_, i) => upsert(message(i + 1))));
    await store.select(person);
    const shown = () => store.getSnapshot().shown!;
    const texts = () => shown().messages.map((r) => r.text);
    expect(texts()).toEqual(Array.from({ length: 200 }, (_, i) => `Bob's message ${i + 251}`));
    expect(shown().olderRows).toBe(250);
    expect(store.hasOlderRows(shown())).toBe(true);
    // The rail lists the chat with the same rows while it is not shown.
    expect(store.getSnapshot().conversations.find((c) => c.id === person)?.messages.length).toBe(200);

    expect(await store.loadOlderRows(shown())).toBe(true);
    expect(texts()[0]).toBe("Bob's message 51");
    expect(texts()).toHaveLength(400);
    expect(await store.loadOlderRows(shown())).toBe(true);
    expect(texts()).toEqual(Array.from({ length: 450 }, (_, i) => `Bob's message ${i + 1}`));
    expect(shown().olderRows).toBeUndefined();
    expect(store.hasOlderRows(shown())).toBe(false);
    expect(await store.loadOlderRows(shown())).toBe(false);

    // A message that comes while the chat is read back keeps what was read; the rows follow it at the end.
    source.messages.applyEvents([upsert(message(451))]);
    expect(texts()).toHaveLength(451);
    expect(texts().at(-1)).toBe("Bob's message 451");

    await store.select("draft:local-chat");
    await store.select(person);
    expect(texts()).toHaveLength(200);
    expect(texts().at(-1)).toBe("Bob's message 451");
  });
});
