// A fork of an own-agent answer made on one of the account's devices, seen on
// another through the fake cloud: it stands at that answer on both devices,
// also when it was made after the other device last listed the forks.
import { afterEach, beforeEach, expect, it } from "vitest";
import { encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { saveLedger } from "../../src/ownAgent/ledger";
import { SelfAgentMaterialiser, sharedForkParentId } from "../../src/ownAgent/materialiser";
import { ChatSyncEngine } from "../../src/sync/engine";
import type { CanonicalMessage, JsonObject } from "../../src/transcript/canonical";
import { forkedAtRow } from "../../src/chats/conversation";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { pinMember } from "../support/pinMembers";

const fake = fakeCloudForBlock();
let desktop: FakeDesktop;
beforeEach(() => {
  localStorage.clear();
  desktop = installFakeDesktop();
});
afterEach(() => desktop.uninstall());

// The account signed in, and a sender of its own-agent messages through the real chat client.
async function signedIn() {
  const { entry, client } = await pinMember(fake.origin(), "ada@example.test");
  const { token, accountId: me } = entry;
  const engine = new ChatSyncEngine(client);
  const send = (sessionId: string, body: string) => engine.sendMessage(token, me, body, { accountId: me, sessionId });
  return { client, token, me, send };
}

const forkListings = async () =>
  ((await (await fetch(`${fake.origin()}/__fake/log`)).json()) as Array<{ method: string; path: string }>).filter(
    (e) => e.method === "GET" && e.path.endsWith("/forks"),
  ).length;

// One device's canonical store: what it holds, and what the materialiser writes into it.
function device(rows: CanonicalMessage[]) {
  const sessions = new Map<string, JsonObject>(rows.map((r) => [r.sessionId, { id: r.sessionId, kind: "self-agent" }]));
  const invoke = async <T>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    const request = args.request as JsonObject | undefined;
    if (name === "desktop_canonical_session_catalog")
      return {
        profile: { humanIdentityId: "human:me", activeAgentIdentityId: "agent:local" },
        sessions: [...sessions.values()],
      } as T;
    if (name === "desktop_canonical_session_messages") {
      // Paged as the store pages: the newest `limit` rows below a sequence (here the place in time order).
      const all = rows.filter((r) => r.sessionId === args.sessionId).sort((a, b) => a.createdAtMs - b.createdAtMs);
      const end = typeof args.beforeSequenceNum === "number" ? args.beforeSequenceNum - 1 : all.length;
      const start = Math.max(0, end - Number(args.limit ?? all.length));
      return {
        messages: all.slice(start, end),
        hasOlder: start > 0,
        oldestSequenceNum: end > start ? start + 1 : null,
      } as T;
    }
    if (name === "desktop_canonical_open_or_create_session_fast") sessions.set(String(request!.id), request!);
    if (name === "desktop_canonical_upsert_message_fast") {
      const m = request as unknown as CanonicalMessage;
      rows.splice(0, rows.length, ...rows.filter((r) => r.id !== m.id), m);
    }
    return null as T;
  };
  return { invoke, rows, sessions };
}

const local = (
  id: string,
  role: "user" | "owned-agent",
  text: string,
  createdAtMs: number,
  parentMessageId: string | null = null,
): CanonicalMessage => ({
  id,
  sessionId: "session:plan",
  senderIdentityId: role === "user" ? "human:me" : "agent:local",
  senderRole: role,
  messageKind: role === "user" ? "text" : "agent-turn",
  contentText: text,
  content: {},
  parentMessageId,
  status: role === "user" ? "sent" : "complete",
  sequenceNum: 0,
  createdAtMs,
  sourceTransport: "desktop-chat",
});

it.each([
  { made: "the device that ran the answer", forkedOn: "runner" as const },
  { made: "a device holding the answer from the cloud", forkedOn: "copy" as const },
])("a fork made on $made stands at that answer on the other device", async ({ forkedOn }) => {
  const { client, token, me, send } = await signedIn();

  // The runner asked and answered here, and mirrored both (its ledger); the copy materialised them from the cloud.
  const request = await send("session:plan", "plan my day");
  const reply = await send(
    "session:plan",
    encodeAgentResponse({ requestId: request.messageId, text: "Alfama first.", deliveryState: "complete" }),
  );
  const at = Date.parse(request.createdAt);
  const runner = device([
    local("q1", "user", "plan my day", at),
    local("a1", "owned-agent", "Alfama first.", at + 1, "q1"),
  ]);
  saveLedger(me, {
    q1: { cloudMessageId: request.messageId, syncedAtMs: at },
    a1: { cloudMessageId: reply.messageId, syncedAtMs: at },
  });
  const copy = device([]);
  const answerId = { runner: "a1", copy: `msg:cloud:self:response:${request.messageId}` };
  const viewer = forkedOn === "runner" ? copy : runner;
  const viewerAnswer = forkedOn === "runner" ? answerId.copy : answerId.runner;
  const materialiser = (d: ReturnType<typeof device>) =>
    new SelfAgentMaterialiser({
      accountId: me,
      invoke: d.invoke,
      forks: (id) => client.sessionForks(token, id),
      report: (line, error) => {
        throw new Error(`${line}: ${String(error)}`);
      },
    });
  await materialiser(copy).request([request, reply]);
  expect(copy.rows.map((r) => r.id)).toEqual([`msg:cloud:self:${request.messageId}`, answerId.copy]);

  // The viewer lists the forks before the fork exists.
  const seeing = materialiser(viewer);
  await seeing.request([request, reply]);
  expect(viewer.sessions.has("session:fork")).toBe(false);

  await client.createSessionFork(
    token,
    "session:plan",
    "session:fork",
    sharedForkParentId(me, forkedOn === "runner" ? answerId.runner : answerId.copy),
  );
  const forkMessages = [await send("session:fork", "plan my day"), await send("session:fork", "and dinner?")];
  forkMessages.splice(
    1,
    0,
    await send(
      "session:fork",
      encodeAgentResponse({ requestId: forkMessages[0].messageId, text: "Alfama first.", deliveryState: "complete" }),
    ),
  );
  await seeing.request([request, reply, ...forkMessages]);

  const fork = (viewer.sessions.get("session:fork")?.metadata as JsonObject | undefined)?.fork as
    | { forkedFromSessionId: string; forkedFromMessageId: string; forkedFromMessageAliases: string[] }
    | undefined;
  expect(fork?.forkedFromSessionId).toBe("session:plan");
  expect(fork?.forkedFromMessageAliases).toContain(viewerAnswer);
  expect(
    forkedAtRow(
      { forkedFromMessageId: fork?.forkedFromMessageId, forkedFromMessageAliases: fork?.forkedFromMessageAliases },
      { entryId: viewerAnswer, id: viewerAnswer },
    ),
  ).toBe(true);
  // Its inherited leading messages are the parent's snapshot; what was said in the fork is its own.
  expect(
    viewer.rows.filter((r) => r.sessionId === "session:fork").map((r) => [r.contentText, r.sourceTransport]),
  ).toEqual([
    ["plan my day", "canonical-fork-snapshot"],
    ["Alfama first.", "canonical-fork-snapshot"],
    ["and dinner?", "cloud-self-agent"],
  ]);
});

it("lists the forks again only for a session that is new here, not for each message", async () => {
  const { client, token, me, send } = await signedIn();
  const d = device([]);
  const m = new SelfAgentMaterialiser({
    accountId: me,
    invoke: d.invoke,
    forks: (id) => client.sessionForks(token, id),
  });
  const plan = [await send("session:plan", "plan my day")];
  await m.request(plan);
  const first = await forkListings();
  expect(first).toBe(1);
  // More messages of a stored session: no listing.
  plan.push(await send("session:plan", "and dinner?"));
  await m.request(plan);
  expect(await forkListings()).toBe(first);
  // A session new here lists the own sessions' forks once; its next messages do not.
  const other = [await send("session:other", "a new chat")];
  await m.request([...plan, ...other]);
  expect(await forkListings()).toBe(first + 2);
  other.push(await send("session:other", "still here"));
  await m.request([...plan, ...other]);
  expect(await forkListings()).toBe(first + 2);
  expect(d.sessions.get("session:other")?.title).toBe("a new chat");
});

// The parent's answer: deep in a long parent, copied here only after the fork, or forked from a chat this
// device stored as a plain one while the forks could not be listed.
it.each([
  {
    when: "its answer is older than the newest 200 rows of the parent",
    forkedOn: "copy" as const,
    stage: "old" as const,
  },
  { when: "the answer's copy arrives after the fork", forkedOn: "runner" as const, stage: "late" as const },
  { when: "the fork was stored before as a plain chat", forkedOn: "runner" as const, stage: "plain" as const },
])("a fork stands at its parent answer here when $when", async ({ forkedOn, stage }) => {
  const { client, token, me, send } = await signedIn();
  const request = await send("session:plan", "plan my day");
  const reply = await send(
    "session:plan",
    encodeAgentResponse({ requestId: request.messageId, text: "Alfama first.", deliveryState: "complete" }),
  );
  const at = Date.parse(request.createdAt);
  const later = Array.from({ length: stage === "old" ? 250 : 0 }, (_, i) =>
    local(`later${i}`, i % 2 ? "owned-agent" : "user", `more ${i}`, at + 10 + i),
  );
  const runner = device([
    local("q1", "user", "plan my day", at),
    local("a1", "owned-agent", "Alfama first.", at + 1, "q1"),
    ...later,
  ]);
  saveLedger(me, {
    q1: { cloudMessageId: request.messageId, syncedAtMs: at },
    a1: { cloudMessageId: reply.messageId, syncedAtMs: at },
  });
  const copy = device([]);
  const answerId = { runner: "a1", copy: `msg:cloud:self:response:${request.messageId}` };
  const viewer = forkedOn === "runner" ? copy : runner;
  const viewerAnswer = forkedOn === "runner" ? answerId.copy : answerId.runner;
  const reported: string[] = [];
  const materialiser = (d: ReturnType<typeof device>, listing = true) =>
    new SelfAgentMaterialiser({
      accountId: me,
      invoke: d.invoke,
      forks: listing ? (id) => client.sessionForks(token, id) : async () => Promise.reject(new Error("offline")),
      report: (line) => reported.push(line),
    });
  await materialiser(copy).request(stage === "late" ? [request] : [request, reply]);

  await client.createSessionFork(
    token,
    "session:plan",
    "session:fork",
    sharedForkParentId(me, forkedOn === "runner" ? answerId.runner : answerId.copy),
  );
  const forkMessages = [await send("session:fork", "plan my day"), await send("session:fork", "and dinner?")];
  const parentSeen = stage === "late" ? [request] : [request, reply];
  // A page that could not list the forks stores the fork as a plain chat; the next page lists them.
  if (stage === "plain") await materialiser(viewer, false).request([...parentSeen, ...forkMessages]);
  const seeing = materialiser(viewer);
  await seeing.request([...parentSeen, ...forkMessages]);
  if (stage === "late") await seeing.request([request, reply, ...forkMessages]);

  const stored = viewer.sessions.get("session:fork");
  const fork = (stored?.metadata as JsonObject | undefined)?.fork as
    | { forkedFromSessionId: string; forkedFromMessageId: string; forkedFromMessageAliases: string[] }
    | undefined;
  expect(fork?.forkedFromSessionId).toBe("session:plan");
  expect(fork?.forkedFromMessageAliases).toContain(viewerAnswer);
  expect(fork?.forkedFromMessageAliases[0]).toBe(fork?.forkedFromMessageId);
  // The chat stored as a plain one keeps what it was stored with.
  expect(stored?.title).toBe(stage === "plain" ? "plan my day" : "and dinner?");
  expect(reported.filter((l) => !l.includes("fork lineage"))).toEqual([]);
});
