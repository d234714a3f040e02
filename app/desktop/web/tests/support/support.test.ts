import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { CloudApiClient, type Json } from "../../src/cloud/api";
import { ReplyMemo } from "../../src/cloud/request";
import {
  isSupportConversation,
  presentSupportConversations,
  SUPPORT_NAME,
  SUPPORT_SUBTITLE,
  type SupportConversation,
} from "../../src/support/supportConversation";
import { AttentionPoller, DiscussionRequests, navigationTarget } from "../../src/support/attention";
import { Signal } from "../../src/shared/store";
import type { TranscriptRow } from "../../src/transcript/types";
import { TestServer } from "../support/httpServer";

const conv = (id: string, extra: Partial<SupportConversation> = {}): SupportConversation => ({
  id,
  name: id,
  type: "person",
  directness: "Person chat",
  participants: [],
  messages: [],
  unread: 0,
  updatedAtMs: 0,
  updatedAtLabel: "",
  ...extra,
});
const row = (id: string, extra: Partial<TranscriptRow> = {}): TranscriptRow => ({
  id,
  role: "user",
  sender: "Me",
  text: id,
  time: "",
  isOwnMessage: true,
  ...extra,
});

describe("recognising the support conversation", () => {
  it.each([
    ["a cloud key of the support account", conv("cloud:conversation:acct_tamsu_support:agent"), true],
    ["a URL-encoded support account in the id", conv("cloud%3Aconversation%3Aacct_tamsu_support%3Aagent"), true],
    [
      "the support agent as the canonical session's part",
      conv("x", { canonicalSessionId: "session:system-agent:cloud_agent_tamsu_support" }),
      true,
    ],
    ["marked support-ticket enabled", conv("anything", { supportTicketEnabled: true }), true],
    [
      "a target naming the support agent",
      conv("x", { collaborationTarget: { agentId: "cloud-agent:cloud_agent_tamsu_support" } }),
      true,
    ],
    ["an identity naming the support account", conv("x", { identity: { remoteHumanId: "acct_tamsu_support" } }), true],
    [
      "a participant that is the support account",
      conv("x", { canonicalParticipants: [{ id: "human:acct_tamsu_support" }] }),
      true,
    ],
    [
      "a participant owned by the support account",
      conv("x", { canonicalParticipants: [{ id: "agent:z", ownerId: "acct_tamsu_support" }] }),
      true,
    ],
    ["an id merely containing the support account", conv("cloud:conversation:acct_tamsu_support_fan:person"), false],
    [
      "a longer account that starts the same",
      conv("x", { identity: { remoteHumanId: "acct_tamsu_supporter" } }),
      false,
    ],
    [
      "a participant id containing the support id",
      conv("x", { canonicalParticipants: [{ id: "human:xacct_tamsu_support" }] }),
      false,
    ],
    ["a group whose id contains the support id", conv("session:group:acct_tamsu_support", { type: "group" }), false],
    ["a group id with the support part, typed as person", conv("session:group:acct_tamsu_support"), false],
    ["an id that does not decode", conv("cloud:conversation:%E0%A4%A:person"), false],
  ])("%s", (_name, c, expected) => {
    expect(isSupportConversation(c)).toBe(expected);
  });
});

describe("presenting the support conversation", () => {
  const agent = (
    id: string,
    turn: Partial<NonNullable<TranscriptRow["turn"]>>,
    extra: Partial<TranscriptRow> = {},
  ): TranscriptRow =>
    row(id, {
      role: "owned-agent",
      sender: "Agent",
      isOwnMessage: false,
      text: "",
      turn: {
        id,
        sessionId: "s",
        prompt: "",
        status: "complete",
        message: "",
        assistantText: "",
        thinkingText: "",
        tools: [],
        completed: true,
        succeeded: true,
        ...turn,
      },
      ...extra,
    });

  it("merges several into the one with more messages, in its place", () => {
    const three = conv("cloud:conversation:acct_tamsu_support:agent", {
      messages: [row("a"), row("b"), row("c")],
      updatedAtMs: 9,
    });
    const five = conv("session:system-agent:cloud_agent_tamsu_support", {
      messages: [row("a"), row("b"), row("c"), row("d"), row("e")],
      updatedAtMs: 1,
    });
    const other = conv("cloud:conversation:acct_x:person");
    const out = presentSupportConversations([three, other, five]);
    expect(out.map((c) => c.id)).toEqual([
      "cloud:conversation:acct_x:person",
      "session:system-agent:cloud_agent_tamsu_support",
    ]);
    expect(out[1]).toMatchObject({
      name: SUPPORT_NAME,
      subtitle: SUPPORT_SUBTITLE,
      type: "person",
      directness: "Person chat",
      participants: ["Me", SUPPORT_NAME],
      supportTicketEnabled: true,
      offersCalls: false,
    });
  });

  it("prefers a real conversation to a transient draft on a tie, then the later one, and takes the best target", () => {
    const draft = conv("a:acct_tamsu_support", {
      transientDraft: true,
      updatedAtMs: 10,
      collaborationTarget: { humanId: "acct_someone" },
    });
    const real = conv("b:acct_tamsu_support", {
      updatedAtMs: 1,
      collaborationTarget: { humanId: "acct_tamsu_support" },
    });
    const later = conv("c:acct_tamsu_support", { updatedAtMs: 5 });
    const out = presentSupportConversations([draft, real, later]);
    expect(out.map((c) => c.id)).toEqual(["c:acct_tamsu_support"]);
    expect(out[0].collaborationTarget).toEqual({ humanId: "acct_someone" });
  });

  it("turns agent answers into messages of the support contact and drops credential failures and empty answers", () => {
    const c = conv("x:acct_tamsu_support", {
      messages: [
        row("q1"),
        agent("a1", { assistantText: "Here is how." }),
        agent("a2", { error: "No provider is configured for this session.", succeeded: false }),
        agent("a3", { error: "missing_provider_auth" }),
        agent("a4", { assistantText: "" }),
        agent("a5", { completed: false, replyToMessageId: "q1" }),
        agent("a6", { completed: false, replyToMessageId: "someone-else" }),
        agent("a7", { message: "Add an OpenAI API key to continue." }),
      ],
    });
    const [out] = presentSupportConversations([c]);
    expect(out.messages.map((m) => [m.id, m.role, m.sender, m.text, m.messageKind ?? null, m.isOwnMessage])).toEqual([
      ["q1", "user", "Me", "q1", null, true],
      ["a1", "person", SUPPORT_NAME, "Here is how.", null, false],
      ["a5", "person", SUPPORT_NAME, "", "typing", false],
    ]);
    expect(out.messages[1].turn).toBeUndefined();
  });

  it("leaves a list without support conversations as it is", () => {
    const list = [conv("a"), conv("b")];
    expect(presentSupportConversations(list)).toEqual(list);
  });
});

describe("discussion attention", () => {
  let server: TestServer;
  beforeAll(async () => {
    server = await new TestServer().start();
  });
  afterAll(() => server.stop());

  const entries = (n: number, from = 0) =>
    Array.from({ length: n }, (_, i) => ({
      session_id: `s${from + i}`,
      conversation_id: `c${from + i}`,
      unread_count: 1,
      thread_count: 1,
      thread_unread_count: 1,
      next_message_id: `m${i}`,
    }));

  it.each([
    [200, 2],
    [199, 1],
  ])("a first page of %i entries makes %i requests", async (first, requests) => {
    server.seen.length = 0;
    server.on("GET", "/v2/chat/attention", (req, res) => {
      const page = req.url.includes("after=") ? entries(3, 500) : entries(first);
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(page));
    });
    const client = new CloudApiClient({ origin: server.origin });
    const poller = new AttentionPoller({
      accountId: "acct_me",
      session: async () => ({ accountId: "acct_me", token: "t" }),
      fetchAll: (t) => client.attention(t),
    });
    await poller.poll();
    expect(server.seen.map((r) => r.url)).toEqual(
      requests === 2 ? ["/v2/chat/attention", "/v2/chat/attention?after=c199"] : ["/v2/chat/attention"],
    );
    const map = poller.mapFor("acct_me")!;
    expect(map.get("s0")).toBe(map.get("c0"));
    expect(map.size).toBe((first + (requests === 2 ? 3 : 0)) * 2);
    expect(poller.mapFor("acct_other")).toBeNull();
  });

  it("gives back the entries read last time while the answer stays the same, and new ones once it changes", async () => {
    let answer = JSON.stringify(entries(2));
    server.on("GET", "/v2/chat/attention", (_req, res) =>
      res.writeHead(200, { "content-type": "application/json" }).end(answer),
    );
    const client = new CloudApiClient({ origin: server.origin });
    const memo = new ReplyMemo();
    const first = await client.attention("t", memo);
    expect(await client.attention("t", memo)).toBe(first);
    answer = JSON.stringify([...entries(2), { session_id: "s9", conversation_id: "c9", unread_count: 1 }]);
    const changed = await client.attention("t", memo);
    expect(changed).not.toBe(first);
    expect(changed.map((e) => e.session_id)).toEqual(["s0", "s1", "s9"]);
    // The poller builds its map once for the unchanged answers and tells its views only of the change.
    answer = JSON.stringify(entries(2));
    const poller = new AttentionPoller({
      accountId: "acct_me",
      session: async () => ({ accountId: "acct_me", token: "t" }),
      fetchAll: (t, m) => client.attention(t, m),
    });
    await poller.poll();
    const shown = poller.getSnapshot();
    await poller.poll();
    expect(poller.getSnapshot()).toBe(shown);
    answer = JSON.stringify(entries(1));
    await poller.poll();
    expect(poller.getSnapshot()?.size).toBe(2);
  });

  it("ignores another account, keeps the map on failure, and runs one poll at a time with one follow-up", async () => {
    let account = "acct_other";
    let calls = 0;
    let fail = false;
    let open: () => void = () => {};
    const gate = new Promise<void>((r) => (open = r));
    const discussionRead = new Signal();
    const poller = new AttentionPoller({
      accountId: "acct_me",
      discussionRead: discussionRead.subscribe,
      session: async () => ({ accountId: account, token: "t" }),
      fetchAll: async () => {
        calls += 1;
        if (fail) throw new Error("down");
        await gate;
        return entries(1);
      },
    });
    await poller.poll();
    expect([calls, poller.mapFor("acct_me")]).toEqual([0, null]);
    account = "acct_me";
    const seen: unknown[] = [];
    const stop = poller.subscribe((m) => seen.push(m));
    await vi.waitFor(() => expect(calls).toBe(1));
    discussionRead.notify();
    discussionRead.notify();
    open();
    await vi.waitFor(() => expect(calls).toBe(2));
    await new Promise((r) => setTimeout(r, 20));
    expect(calls).toBe(2);
    expect(seen).toHaveLength(1);
    fail = true;
    await poller.poll();
    expect(poller.mapFor("acct_me")?.get("s0")).toBeDefined();
    stop();
  });

  it.each([
    ["the same entries in another order", (e: Json[]) => [...e].reverse(), false],
    ["an unread count that changed", (e: Json[]) => [{ ...e[0], thread_unread_count: 2 }, ...e.slice(1)], true],
    ["another next unread message", (e: Json[]) => [{ ...e[0], next_message_id: null }, ...e.slice(1)], true],
    ["one entry more", (e: Json[]) => [...e, ...entries(1, 50)], true],
    ["one entry less", (e: Json[]) => e.slice(1), true],
  ])("takes a new map for %s, comparing without writing the maps out", async (_name, change, replaced) => {
    let answer: Json[] = entries(3);
    const poller = new AttentionPoller({
      accountId: "acct_me",
      session: async () => ({ accountId: "acct_me", token: "t" }),
      fetchAll: async () => answer,
    });
    await poller.poll();
    const first = poller.mapFor("acct_me");
    answer = change(answer);
    const written = vi.spyOn(JSON, "stringify");
    await poller.poll();
    expect(written).not.toHaveBeenCalled();
    written.mockRestore();
    expect(poller.mapFor("acct_me") !== first).toBe(replaced);
  });

  it("sees a repeated navigation request as new and selects the matching conversation", () => {
    const seen: number[] = [];
    const requests = new DiscussionRequests();
    const stop = requests.subscribe((r) => seen.push(r.nonce));
    const a = requests.request("sess", "m1");
    const b = requests.request("sess", "m1");
    stop();
    expect(b.nonce).toBe(a.nonce + 1);
    expect(seen).toEqual([a.nonce, b.nonce]);
    expect(navigationTarget(a, [{ id: "conv", canonicalSessionId: "sess" }])).toBe("conv");
    expect(navigationTarget(a, [{ id: "other" }])).toBe("sess");
  });
});

describe("the workspace list", () => {
  it("shows a desktop session with the support agent as the Tamsu Support person chat", async () => {
    const { WorkspaceStore } = await import("../../src/workspace/workspaceStore");
    const state = {
      activeSessionId: "session:system-agent:cloud_agent_tamsu_support",
      sessions: [
        { id: "session:system-agent:cloud_agent_tamsu_support", title: "Help", updatedAtMs: 2, messageCount: 0 },
        { id: "session:group:acct_tamsu_support-fans", title: "Fans", updatedAtMs: 1, messageCount: 0 },
      ],
      activeSession: null,
      localAgent: { label: "Tamsu" },
      slashCommands: [],
    };
    const store = new WorkspaceStore({
      invoke: (async (name: string) =>
        name === "desktop_chat_state"
          ? state
          : name === "desktop_canonical_session_catalog"
            ? { profile: null, identities: [], sessions: [], participants: [] }
            : null) as never,
      watchTurn: () => () => {},
      inDesktopShell: true,
      humanIdentityId: "human:me",
      decodeEnvelope: () => null,
    });
    await store.load();
    const byId = new Map(store.getSnapshot().conversations.map((c) => [c.id, c]));
    expect(byId.get("session:system-agent:cloud_agent_tamsu_support")).toMatchObject({
      name: SUPPORT_NAME,
      type: "person",
      directness: "Person chat",
    });
    expect(byId.get("session:group:acct_tamsu_support-fans")?.name).not.toBe(SUPPORT_NAME);
    store.dispose();
  });
});
