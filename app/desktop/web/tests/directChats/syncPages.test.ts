import { afterEach, describe, expect, it, vi } from "vitest";
import { ConversationSources } from "../../src/window/conversationSources";
import { DirectChatsSource } from "../../src/directChats/directChatsSource";
import { conversationKey } from "../../src/chats/keys";
import { MessageNotifier } from "../../src/notifications/messageNotifier";
import { notifiableOf } from "../../src/notifications/NotifierPiece";
import type { InterfaceEvent } from "../../src/sync/engine";
import type { LocalMessage } from "../../src/sync/wire";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";
import { CloudMessages } from "../../src/sync/cloudMessages";
import { GROUP_PREFIX } from "../../src/envelopes/codec";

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
async function workspace(ports: Partial<ConstructorParameters<typeof DirectChatsSource>[0]> = {}) {
  const source = new DirectChatsSource({
    ...ports,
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

describe("a long direct chat whose messages the back end stores", () => {
  // The back end's page of a conversation: its stored messages after a sequence, oldest first, at most `limit`.
  function stored(all: LocalMessage[]) {
    const reads: number[] = [];
    const storedMessages = async (conversationId: string, after: number, limit: number) => {
      reads.push(after);
      return all
        .filter((m) => m.conversationId === conversationId && m.conversationSequence > after)
        .sort((a, b) => a.conversationSequence - b.conversationSequence)
        .slice(0, limit);
    };
    return { reads, storedMessages };
  }

  it("keeps its newest messages, reads the older ones back as its reader goes up to the first, and lets them go once left", async () => {
    const all = Array.from({ length: 1000 }, (_, i) => message(i + 1));
    const store$ = stored(all);
    const messages = new CloudMessages(ME, 400);
    const { source, store } = await workspace({ messages, storedMessages: store$.storedMessages });
    // The chat arrives in sync pages of its whole history.
    for (let from = 0; from < all.length; from += 250)
      source.messages.applyEvents(all.slice(from, from + 250).map(upsert));
    expect(source.messagesByPeer[BOB].map((m) => m.conversationSequence)).toEqual(
      Array.from({ length: 400 }, (_, i) => i + 601),
    );
    await store.select(person);
    const shown = () => store.getSnapshot().shown!;
    const texts = () => shown().messages.map((r) => r.text);
    expect(texts()).toEqual(Array.from({ length: 200 }, (_, i) => `Bob's message ${i + 801}`));
    // Up through what the window keeps, then page by page from the store, each message once and in order.
    let pages = 0;
    while (store.hasOlderRows(shown())) {
      expect(await store.loadOlderRows(shown())).toBe(true);
      pages += 1;
      expect(pages).toBeLessThan(20);
    }
    expect(texts()).toEqual(all.map((m) => m.body));
    expect(store$.reads).toEqual([400, 200, 0]);
    expect(await store.loadOlderRows(shown())).toBe(false);

    // An old message read back changes (a reaction) or goes while the chat is read back; a new one comes.
    const reacted = { ...all[9], version: 2, reactions: [{ value: "👍", accountIds: [ME] }] };
    source.messages.applyEvents([
      upsert(reacted),
      { ...upsert(all[19]), eventType: "message.deleted" },
      upsert(message(1001)),
    ]);
    const row = (n: number) => shown().messages.find((r) => r.text === `Bob's message ${n}`);
    expect(row(10)?.reactions).toEqual([{ value: "👍", accountIds: [ME] }]);
    expect(row(20)).toBeUndefined();
    expect(texts()).toHaveLength(1000);
    expect(texts().at(-1)).toBe("Bob's message 1001");
    // The window still keeps only the newest.
    expect(source.messagesByPeer[BOB]).toHaveLength(400);

    await store.select("draft:local-chat");
    await store.select(person);
    expect(texts()).toEqual(Array.from({ length: 200 }, (_, i) => `Bob's message ${i + 802}`));
    expect(store.hasOlderRows(shown())).toBe(true);
  });

  it("keeps every group envelope, every message of the chats with the account itself, and the newest of each conversation", () => {
    const record = new CloudMessages(ME, 3);
    const letGo: string[] = [];
    record.onLetGo(({ cut }) => letGo.push(...cut.map((m) => m.messageId)));
    const of = (conversationId: string, n: number, over: Partial<LocalMessage> = {}) =>
      message(n, { messageId: `${conversationId}-${n}`, conversationId, ...over });
    record.upsert([
      ...[1, 2, 3, 4, 5].map((n) => of("c1", n)),
      ...[1, 2].map((n) => of("agent", n, { sessionId: "session:system-agent:x" })),
      ...[6, 7].map((n) => of("c1", n, { body: `${GROUP_PREFIX}${n}` })),
      ...[1, 2, 3, 4].map((n) => of("own", n, { fromAccountId: ME, toAccountId: ME, direction: "outgoing" })),
    ]);
    const ids = (peer: string) => record.messagesByPeer[peer].map((m) => m.messageId).sort();
    expect(ids(BOB)).toEqual(["agent-1", "agent-2", "c1-3", "c1-4", "c1-5", "c1-6", "c1-7"]);
    expect(ids(ME)).toEqual(["own-1", "own-2", "own-3", "own-4"]);
    expect(letGo.sort()).toEqual(["c1-1", "c1-2"]);
    expect([record.cutBelow("c1"), record.cutBelow("agent"), record.cutBelow("own")]).toEqual([3, null, null]);
  });

  it("goes to a quoted message the window no longer keeps", async () => {
    const all = Array.from({ length: 700 }, (_, i) => message(i + 1));
    const messages = new CloudMessages(ME, 400);
    const { source, store } = await workspace({ messages, storedMessages: stored(all).storedMessages });
    source.messages.applyEvents(all.map(upsert));
    await store.select(person);
    const shown = () => store.getSnapshot().shown!;
    // What a jump to a quoted message does: reads older pages until the quoted row is among the rows.
    const quoted = () => shown().messages.some((r) => r.text === "Bob's message 5");
    while (!quoted() && (await store.loadOlderRows(shown()))) {}
    expect(quoted()).toBe(true);
  });
});
