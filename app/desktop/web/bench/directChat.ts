// What one arriving message of a long direct chat costs the page: the chat of
// COUNT messages (every tenth with a photo and its preview) held by the direct
// chats' source, then messages arriving one at a time, each read as the
// workspace and the transcript read it (the chat's record, its rows, their
// time separators, and the look for requests in it), through the workspace's store. Prints the bytes allocated per message (V8's sampling heap
// profiler, counting what the collector freed since) and the time.
// Run: npx vite-node bench/directChat.ts   (COUNT=… sets the chat's length, 1000)
import { Session } from "node:inspector/promises";
import { DirectChatsSource } from "../src/directChats/directChatsSource";
import { conversationKey } from "../src/chats/keys";
import type { InterfaceEvent } from "../src/sync/engine";
import type { LocalMessage } from "../src/sync/wire";
import { separatorIndexes, TurnRowKeys } from "../src/conversation/transcriptLayout";
import { discussionSummaries } from "../src/conversation/messageJump";
import { ConversationSources } from "../src/window/conversationSources";
import { WorkspaceStore } from "../src/workspace/workspaceStore";
import { DirectFallback } from "../src/directChats/fallbackRequests";
import { ContactRequestRunner } from "../src/directChats/contactRequests";

const COUNT = Number(process.env.COUNT ?? 1000);
const ARRIVING = 40;
const ME = "acct_ada";
const BOB = "acct_bob";
const START = Date.UTC(2026, 0, 1, 9);
// Written in a few minutes, as the contact's device seeds it: every message is still a request's age.
const SPACING_MS = 300;
const session = `session:direct-person:${ME}:${BOB}`;

const photo = (n: number) => [
  {
    id: `photo-${n}`,
    kind: "image",
    fileName: `photo-${n}.png`,
    mimeType: "image/png",
    sizeBytes: 230_000,
    width: 320,
    height: 240,
    url: `https://cdn.test/photo-${n}.png`,
    preview: { url: `https://cdn.test/photo-${n}-preview.png`, width: 160, height: 120 },
  },
];

function message(n: number, fromBob = true): LocalMessage {
  return {
    messageId: `msg-${n}`,
    fromAccountId: fromBob ? BOB : ME,
    toAccountId: fromBob ? ME : BOB,
    body: `Message ${n} of the long chat: ${"a few words about the day ".repeat(3)}`,
    createdAt: new Date(START + n * SPACING_MS).toISOString(),
    deliveredAt: null,
    readAt: null,
    direction: fromBob ? "incoming" : "outgoing",
    sessionId: session,
    attachments: n === 1 || n % 10 === 0 ? photo(n) : [],
    voiceMessage: null,
    planCard: null,
    conversationId: "conv-1",
    conversationSequence: n,
    clientMessageId: fromBob ? null : `client-${n}`,
    messageKind: "text",
    canonicalHistoryLocalMessageId: null,
    version: 1,
    editedAt: null,
    deletedAt: null,
    reactions: [],
  };
}
const upsert = (m: LocalMessage): InterfaceEvent => ({
  eventId: `e-${m.messageId}`,
  eventType: "message.upsert",
  peerAccountId: BOB,
  messageId: m.messageId,
  occurredAt: m.createdAt,
  payload: { message: structuredClone(m) as never },
});

const source = new DirectChatsSource({
  account: { accountId: ME, displayName: "Ada", primaryEmail: "ada@example.test", defaultAgentName: null },
  now: () => START + (COUNT + ARRIVING + 10) * SPACING_MS,
  send: async () => message(0),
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
const shown = conversationKey(BOB, "person");
// Besides the chat's rows, each change has the contacts' chats looked through for requests to answer here and
// for requests of the user's that wait for the contact's agent.
const now = () => START + (COUNT + ARRIVING + 10) * SPACING_MS;
const fallback = new DirectFallback({
  accountId: ME,
  claims: null as never,
  waitEnded: () => {},
  chats: () => [],
  now,
});
const runner = new ContactRequestRunner({ accountId: ME, ready: () => true, now } as never);
// The workspace lists the chats and shows the open one; the transcript keys its rows and marks their separators
// and discussions.
const sources = new ConversationSources();
sources.register("direct-chats", source);
const chatState = {
  activeSessionId: "draft:local-chat",
  sessions: [],
  activeSession: { id: "draft:local-chat", draft: true },
  localAgent: { label: "Tamsu" },
};
const store = new WorkspaceStore({
  sources,
  invoke: (async (name: string) => (name === "desktop_chat_state" ? chatState : null)) as never,
  watchTurn: () => () => {},
  inDesktopShell: true,
  store: null,
  now,
});
await store.load();
await store.select(shown);
const keys = new TurnRowKeys();
const read = () => {
  for (const { ctx, messages } of source.contactChats()) {
    fallback.waiting(messages, ctx);
    runner.waiting(messages, ctx);
  }
  const chat = store.getSnapshot().shown!;
  keys.keysOf(chat.messages);
  discussionSummaries(chat.messages);
  return { chat, separators: separatorIndexes(chat.messages) };
};
for (let n = 1; n <= COUNT; n += 1) source.messages.applyEvents([upsert(message(n))]);
let before = read();

const inspector = new Session();
inspector.connect();
await inspector.post("HeapProfiler.enable");
const gc = () => (globalThis as { gc?: () => void }).gc?.();
gc();
await inspector.post("HeapProfiler.startSampling", {
  samplingInterval: 256,
  includeObjectsCollectedByMajorGC: true,
  includeObjectsCollectedByMinorGC: true,
});
let kept = 0;
let earlier = 0;
const started = performance.now();
for (let i = 1; i <= ARRIVING; i += 1) {
  // Bob's messages and Ada's answers in turn, as a conversation goes on.
  source.messages.applyEvents([upsert(message(COUNT + i, i % 2 === 0))]);
  const after = read();
  kept += after.chat.messages.filter((row, at) => row === before.chat.messages[at]).length;
  earlier += before.chat.messages.length;
  before = after;
}
const ms = (performance.now() - started) / ARRIVING;
const { profile } = await inspector.post("HeapProfiler.stopSampling");
const bytes = profile.samples.reduce((sum, s) => sum + s.size, 0);
console.log(
  `${COUNT} messages, ${ARRIVING} arriving one at a time: ${(bytes / ARRIVING / 1024).toFixed(0)} KiB allocated per message, ${ms.toFixed(2)} ms per message`,
);
console.log(`earlier rows kept as the same objects when a message arrives: ${kept} of ${earlier}`);
// Where the bytes go: the functions that allocated most, by their own allocations.
const own = new Map<string, number>();
const byNode = new Map<number, string>();
const walk = (node: typeof profile.head, path: string) => {
  const name = `${node.callFrame.functionName || "(anonymous)"} ${node.callFrame.url.split("/").slice(-2).join("/")}:${node.callFrame.lineNumber + 1}`;
  byNode.set(node.id, name);
  for (const child of node.children) walk(child, path);
};
walk(profile.head, "");
for (const s of profile.samples) own.set(byNode.get(s.nodeId)!, (own.get(byNode.get(s.nodeId)!) ?? 0) + s.size);
for (const [name, size] of [...own].sort((a, b) => b[1] - a[1]).slice(0, 12))
  console.log(`  ${(size / ARRIVING / 1024).toFixed(0).padStart(6)} KiB  ${name}`);
inspector.disconnect();
