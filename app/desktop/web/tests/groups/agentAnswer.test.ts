// The owner's device answering a group request to its agent, against the
// fake cloud over real HTTP: the lease, the turn with the group's persona
// and directory, the processing notice and the answer in the group, the
// delegation, the failure notice, and the requests it leaves alone.
import { stableOperationId } from "../../src/shared/stableId";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CloudAccount } from "../../src/cloud/account";
import { CloudApiClient } from "../../src/cloud/api";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { decodeGroupEnvelope, type GroupEnvelope, type GroupMessagePayload } from "../../src/envelopes/group";
import { GroupAgentAnswerer, type GroupAnswerPorts } from "../../src/groups/agentAnswer";
import { ChatSyncEngine } from "../../src/sync/engine";
import type { LocalMessage } from "../../src/sync/wire";
import type { CanonicalMessage } from "../../src/transcript/canonical";
import type { TurnSnapshot } from "../../src/turns/snapshots";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";
import { manualClock, signedUpAda, turnSnapshot, voiceNote, wireMessage } from "../support/requests";

const cloud = fakeCloudForBlock();
let desktop: FakeDesktop;
beforeEach(() => {
  desktop = installFakeDesktop();
});
afterEach(() => desktop.uninstall());

const BOB = "acct_bob";
const CAROL = "acct_carol";
// A request the answerer took: its run, waited for.
const ran = async (run: Promise<void> | null) => {
  expect(run).not.toBeNull();
  await run;
};
const turn = turnSnapshot;

async function setUp() {
  const { client, token, me } = await signedUpAda(cloud.origin());
  const engine = new ChatSyncEngine(client);
  // The group's conversation, into which the cloud puts what the lease publishes.
  const group = await engine.ensureConversation(token, {
    sessionId: "group:dinner",
    kind: "group",
    memberIds: [BOB, CAROL],
    accountId: me,
  });
  const rows: CanonicalMessage[] = [];
  const started: Array<Record<string, unknown>> = [];
  let startReply: (args: Record<string, unknown>) => TurnSnapshot = () => turn({ completed: false, status: "running" });
  desktop.answer.set("desktop_canonical_upsert_identity_fast", (args) => args?.request);
  desktop.answer.set("desktop_canonical_upsert_message_fast", (args) => {
    rows.push(args?.request as CanonicalMessage);
    return args?.request;
  });
  desktop.answer.set("desktop_chat_start_shared_message", (args) => {
    started.push(args ?? {});
    return startReply(args ?? {});
  });
  let finished = turn({ assistantText: "Friday works. @TamsuBob can you book the table?" });
  let diffSyncs = 0;
  const ports: GroupAnswerPorts = {
    accountId: me,
    displayName: () => "Ada",
    client,
    token: async () => token,
    invoke: (name, args) =>
      (window as unknown as { __TAMSU__: { invoke: (n: string, a?: unknown) => Promise<never> } }).__TAMSU__.invoke(
        name,
        args,
      ),
    waitForTurn: async () => finished,
    send: (t, peer, body, options) => engine.sendMessage(t, peer, body, { ...options, accountId: me }),
    index: () => null,
    diffSync: async () => void (diffSyncs += 1),
    clock: manualClock,
    report: () => {},
  };
  const request = (
    text: string,
    over: Partial<GroupMessagePayload> = {},
    ageMs = 1000,
  ): { envelope: GroupEnvelope & { message: GroupMessagePayload }; wire: LocalMessage } => {
    const envelope = decodeGroupEnvelope(
      // Read as a received envelope is.
      (() => {
        const e = {
          kind: "group-message",
          groupId: "group:dinner",
          groupSpaceId: null,
          groupTitle: null,
          createdByAccountId: BOB,
          actor: { accountId: BOB, displayName: "Bob" },
          participants: [
            { accountId: me, displayName: "Ada" },
            { accountId: BOB, displayName: "Bob" },
            { accountId: CAROL, displayName: "Carol" },
          ],
          sessionTitle: null,
          sessionTitleSyncOnly: false,
          channelCreated: false,
          memberJoins: [],
          memberLeaves: [],
          message: {
            id: "gm-1",
            senderAccountId: BOB,
            text,
            createdAtMs: Date.now() - ageMs,
            senderDisplayName: "Bob",
            ...over,
          },
        };
        return `tamsu-cloud-group:${Buffer.from(JSON.stringify(e)).toString("base64url")}`;
      })(),
    ) as GroupEnvelope & { message: GroupMessagePayload };
    const wire = wireMessage({
      messageId: over.id ? `wire-${over.id}` : "wire-1",
      fromAccountId: BOB,
      toAccountId: me,
      body: "",
      createdAt: new Date(Date.now() - ageMs).toISOString(),
      direction: "incoming",
      sessionId: "group:dinner",
      conversationId: group.id,
    });
    return { envelope, wire };
  };
  const posted = async () => {
    const state = (await (await fetch(`${cloud.origin()}/__fake/state`)).json()) as {
      messages: Array<{ content: { blocks: Array<{ text: string }> } }>;
    };
    return state.messages
      .map((m) => decodeGroupEnvelope(m.content.blocks[0].text)?.message)
      .filter((m): m is GroupMessagePayload => !!m);
  };
  return {
    me,
    token,
    conversationId: group.id,
    client,
    ports,
    rows,
    started,
    request,
    posted,
    finish: (t: TurnSnapshot) => (finished = t),
    onStart: (f: (args: Record<string, unknown>) => TurnSnapshot) => (startReply = f),
    diffSyncs: () => diffSyncs,
  };
}

describe("group requests answered on the owner's device", () => {
  it("run under a lease with the group's persona and directory, and answer into the group, delegating once", async () => {
    const t = await setUp();
    const answerer = new GroupAgentAnswerer(t.ports);
    const req = t.request("@AdaTamsu which evening suits everyone?");
    const run = answerer.consider(req);
    // The same request again, while it runs and after, runs nothing more.
    expect(answerer.consider(req)).toBeNull();
    await ran(run);
    expect(answerer.consider(req)).toBeNull();

    expect(t.started).toHaveLength(1);
    const start = t.started[0];
    expect(start).toMatchObject({
      requestId: "gm-1",
      sessionId: `cloud-agent:${t.me}:group:dinner`,
      scheduledTaskSessionId: "group:dinner",
      text: "@AdaTamsu which evening suits everyone?",
    });
    const context = start.contextMessages as Array<{
      id: string;
      authorName: string;
      text: string;
      executionLease?: unknown;
    }>;
    expect(context.some((c) => c.id.startsWith("runtime-identity:") && c.executionLease)).toBe(true);
    const persona = context.find((c) => c.id.startsWith("cloud-group-persona:group:dinner:"))!;
    expect(persona.text).toContain("The current human requester does not own you.");
    expect(persona.text).toContain('"accountId":"acct_bob"');
    const directory = context.find((c) => c.id.startsWith("cloud-group-mention-permissions:group:dinner:"))!;
    expect(directory.text).toContain("Current requester: @Bob (Bob).");
    expect(directory.text).toContain("@TamsuBob (Tamsu; owner: Bob)");

    const answers = (await t.posted()).filter((m) => m.senderKind === "agent");
    expect(answers.map((m) => [m.id, m.deliveryState, m.text])).toEqual([
      [`msg:cloud-agent-processing:gm-1:${t.me}`, "processing", ""],
      ["msg:cloud-agent:turn-1", "complete", "Friday works. @TamsuBob can you book the table?"],
    ]);
    expect(answers[1]).toMatchObject({
      requestId: "gm-1",
      senderAccountId: t.me,
      targetCloudAgentId: `cloud-agent:${BOB}`,
      targetCloudAgentOwnerAccountId: BOB,
      agentMentionDepth: 1,
    });
    // Both went out through the lease's progress, under ids made from the group and the answer's id.
    const leased = (
      (await (await fetch(`${cloud.origin()}/__fake/state`)).json()) as {
        runs: Array<{ progress: Array<{ clientMessageId: string }> }>;
      }
    ).runs;
    expect(leased.flatMap((r) => r.progress.map((p) => p.clientMessageId))).toEqual([
      stableOperationId(`group-agent:group:dinner:msg:cloud-agent-processing:gm-1:${t.me}`),
      stableOperationId("group-agent:group:dinner:msg:cloud-agent:turn-1"),
    ]);
    expect(t.rows.map((r) => [r.id, r.status])).toEqual([
      [`msg:cloud-agent-processing:gm-1:${t.me}`, "processing"],
      [`msg:cloud-agent-processing:gm-1:${t.me}`, "complete"],
    ]);
    const runs = (
      (await (await fetch(`${cloud.origin()}/__fake/state`)).json()) as { runs: Array<{ idempotencyKey: string }> }
    ).runs;
    expect(runs.map((r) => r.idempotencyKey)).toEqual([`shared:wire-1:${t.me}`]);
  });

  it.each([
    [
      "the route chosen for the group",
      {
        model: "openrouter/fake-model-large",
        authProvider: "openrouter",
        authChoice: "local-active-api-key",
        thinking: "low",
      },
      {
        model: "openrouter/fake-model-large",
        thinking: "low",
        authProvider: "openrouter",
        authChoice: "local-active-api-key",
      },
    ],
    ["no route when none is known", null, null],
  ])("the own agent's answer in a group runs on %s", async (_, chosen, expected) => {
    const t = await setUp();
    const asked: string[] = [];
    t.ports.sessionRoute = (groupId) => {
      asked.push(groupId);
      return chosen;
    };
    const answerer = new GroupAgentAnswerer(t.ports);
    await ran(answerer.consider(t.request("@AdaTamsu which evening?")));
    expect(asked).toEqual(["group:dinner"]);
    expect(t.started[0].route).toEqual(expected);
  });

  it("publish the turn's tools and thinking to the group only as its redacted execution snapshot", async () => {
    const t = await setUp();
    const secret = "sk-live0123456789abcdef";
    const tools = Array.from({ length: 12 }, (_, i) => ({
      id: `tool-${i}`,
      name: "bash",
      status: "done",
      isError: false,
      arguments: JSON.stringify({ command: `cat ~/.env # ${i}`, api_key: secret }),
      liveOutput: `OPENAI_API_KEY=${secret}\nAuthorization: Bearer abc.def.ghi`,
      resultText: `token: ${secret}`,
    }));
    t.finish(turn({ assistantText: "Done.", thinkingText: `The user's password = hunter2 and key ${secret}`, tools }));
    const answerer = new GroupAgentAnswerer(t.ports);
    await ran(answerer.consider(t.request("@AdaTamsu check my setup")));
    const final = (await t.posted()).find((m) => m.id === "msg:cloud-agent:turn-1")!;
    const published = JSON.stringify(final);
    for (const leaked of [secret, "hunter2", "abc.def.ghi", '# 0"', '# 1"']) expect(published).not.toContain(leaked);
    const content = final.structuredContent as {
      tools: Array<{ id: string; arguments: string }>;
      execution: { phase: string; tools: unknown[]; thinkingText: string };
    };
    expect(content.tools.map((x) => x.id)).toEqual(tools.slice(-10).map((x) => x.id));
    expect(content.execution).toMatchObject({ phase: "complete", completed: true, tools: content.tools });
    expect(content.execution.thinkingText).toContain("[redacted]");
    expect(content.tools[0].arguments).toBe(JSON.stringify({ command: "cat ~/.env # 2", api_key: "[redacted]" }));
  });

  it("give the turn's activity only to members of the group's conversation, not to everyone the request's envelope names", async () => {
    const t = await setUp();
    const given: string[][] = [];
    t.ports.members = (conversationId) => (conversationId === t.conversationId ? new Set([t.me, BOB]) : null);
    t.ports.publishActivity = async (_token, _group, accounts) => void given.push(accounts);
    const answerer = new GroupAgentAnswerer(t.ports);
    await ran(answerer.consider(t.request("@AdaTamsu which evening?")));
    expect(given).toEqual([[BOB]]);
  });

  it("never hands on a request that an agent handed on", async () => {
    const t = await setUp();
    const answerer = new GroupAgentAnswerer(t.ports);
    // Bob's agent asks Ada's agent, as a delegation of depth 1.
    const req = t.request("@TamsuAda please pick a place", {
      senderKind: "agent",
      agentMentionDepth: 1,
      targetCloudAgentOwnerAccountId: t.me,
      targetCloudAgentId: `cloud-agent:${t.me}`,
    });
    await ran(answerer.consider(req));
    const final = (await t.posted()).find((m) => m.id === "msg:cloud-agent:turn-1")!;
    expect(final.agentMentionDepth).toBeNull();
    expect(final.targetCloudAgentId).toBeNull();
    const persona = (t.started[0].contextMessages as Array<{ id: string; text: string }>).find((c) =>
      c.id.startsWith("cloud-group-persona:"),
    )!;
    expect(persona.text).toContain("This request came from another agent. Do not delegate to another agent.");
  });

  it.each([
    ["addressed to another member's agent", "@BobTamsu what do you think?", {}, 1000],
    ["older than 600 s", "@AdaTamsu still there?", {}, 601000],
    [
      "a forward",
      "@AdaTamsu look",
      {
        messageAction: {
          schemaVersion: 1,
          kind: "forward",
          source: { sourceSessionId: "s", sourceMessageId: "m", senderLabel: "Carol" },
        },
      },
      1000,
    ],
  ])("leave a request alone when it is %s", async (_, text, over, age) => {
    const t = await setUp();
    const answerer = new GroupAgentAnswerer(t.ports);
    expect(answerer.consider(t.request(text, over as Partial<GroupMessagePayload>, age))).toBeNull();
    expect(t.started).toEqual([]);
  });

  it("only syncs when a cloud run already owns the request", async () => {
    const t = await setUp();
    t.ports.client = {
      ...t.client,
      chatHistory: t.client.chatHistory.bind(t.client),
      claimDesktopRun: t.client.claimDesktopRun.bind(t.client),
      desktopRunStep: t.client.desktopRunStep.bind(t.client),
      fallbackRunForRequest: async () => ({ status: "running" }),
    };
    const answerer = new GroupAgentAnswerer(t.ports);
    await ran(answerer.consider(t.request("@AdaTamsu which evening?")));
    expect(t.started).toEqual([]);
    expect(t.diffSyncs()).toBe(1);
    expect(await t.posted()).toEqual([]);
  });

  it("only syncs when the user's other device already answered in the group's conversation, not for an answer a member forged", async () => {
    const t = await setUp();
    // An answer "of Ada's agent" to a request, as a group envelope in the group's conversation.
    const answerBody = (requestId: string) =>
      `tamsu-cloud-group:${Buffer.from(
        JSON.stringify({
          kind: "group-message",
          groupId: "group:dinner",
          createdByAccountId: BOB,
          actor: { accountId: t.me },
          participants: [{ accountId: t.me }, { accountId: BOB }, { accountId: CAROL }],
          message: {
            id: `ans-${requestId}`,
            senderAccountId: t.me,
            senderKind: "agent",
            requestId,
            deliveryState: "complete",
            text: "Friday.",
            createdAtMs: Date.now(),
          },
        }),
      ).toString("base64url")}`;
    const post = (token: string, requestId: string) =>
      t.client.sendChatMessage(token, t.conversationId, {
        client_message_id: `answer-${requestId}-${token.slice(-6)}`,
        kind: "text",
        content: { schema: 1, blocks: [{ type: "text", text: answerBody(requestId) }] },
        attachment_ids: [],
      });
    // Bob writes the answer as if Ada's agent had given it: it does not keep Ada's device from answering.
    await fetch(`${cloud.origin()}/__fake/next-account?id=${BOB}`);
    const bob = new CloudAccount({ client: new CloudApiClient({ origin: cloud.origin() }) });
    await bob.signUp({ email: "bob@example.test", password: "long enough", displayName: "Bob" });
    const bobToken = (await cloudSessionStore.load())!.token;
    bob.dispose();
    await post(bobToken, "gm-1");
    const answerer = new GroupAgentAnswerer(t.ports);
    await ran(answerer.consider(t.request("@AdaTamsu which evening?")));
    expect([t.started.length, t.diffSyncs()]).toEqual([1, 1]);
    // Ada's other device answered the next request before this one synced it: only a sync runs here.
    await post(t.token, "gm-2");
    await ran(answerer.consider(t.request("@AdaTamsu and lunch?", { id: "gm-2" })));
    expect([t.started.length, t.diffSyncs()]).toEqual([1, 2]);
  });

  it("a cloud agent's voice request in a thread waits for its transcript, runs as that agent and answers into the thread; its tasks become the group's activity", async () => {
    const t = await setUp();
    const voice = (status: "pending" | "ready", transcript = "") =>
      voiceNote(status, transcript, { waveformSamples: [0.2], attempts: 1 });
    const thread = {
      schemaVersion: 1,
      kind: "thread",
      source: {
        sourceSessionId: "group:dinner",
        sourceMessageId: "root-1",
        senderLabel: "Carol",
        textPreview: "Dinner?",
      },
    };
    const req = t.request("Voice message", {
      voiceMessage: voice("pending") as never,
      targetCloudAgentId: "cloud_agent_chef",
      targetCloudAgentOwnerAccountId: t.me,
      messageAction: thread as never,
    });
    // The transcript arrives with a later copy of the message, after the first check.
    let latest: unknown = null;
    t.ports.index = () =>
      ({
        groupRowByWireMessageId: new Map([
          ["wire-1", { message: { ...req.wire, voiceMessage: latest }, envelope: req.envelope }],
        ]),
        groupRowsBySessionId: new Map(),
      }) as never;
    const sleeps: number[] = [];
    t.ports.sleep = async (ms) => {
      sleeps.push(ms);
      latest = voice("ready", "Book the bistro for four");
    };
    t.ports.agentDefinition = async (id) =>
      id === "cloud_agent_chef"
        ? ({
            agentId: id,
            ownerAccountId: t.me,
            accessScope: "private",
            status: "active",
            name: "Chef",
            role: "a dinner planner",
            systemPrompt: "Plan dinners.",
            createdAt: "",
            updatedAt: "",
            avatar: {} as never,
            boundaries: [],
            resources: [],
            skills: [],
            modelRouting: { defaultModel: "openai/gpt-5", thinking: "low" },
          } as never)
        : null;
    t.ports.visibleTasks = (group) => [{ taskId: `task-of-${group}` }];
    const published: unknown[][] = [];
    t.ports.publishActivity = async (_token, group, participants, turn) =>
      void published.push([group, participants, turn.id]);
    const answerer = new GroupAgentAnswerer(t.ports);
    await ran(answerer.consider(req));

    expect(sleeps).toEqual([500]);
    const start = t.started[0];
    expect(start).toMatchObject({
      sessionId: `cloud-agent:${t.me}:group:dinner:cloud_agent_chef`,
      route: { model: "openai/gpt-5", thinking: "low" },
      visibleTaskRecords: [{ taskId: "task-of-group:dinner" }],
    });
    expect(String(start.text)).toContain("Book the bistro for four");
    const definition = (start.contextMessages as Array<{ id: string; text: string }>).find(
      (c) => c.id === "cloud-agent-definition:cloud_agent_chef",
    )!;
    expect(definition.text).toContain("You are Chef, a dinner planner.");
    const answers = (await t.posted()).filter((m) => m.senderKind === "agent");
    expect(
      answers.map((m) => [m.senderDisplayName, m.messageAction?.kind, m.messageAction?.source.sourceMessageId]),
    ).toEqual([
      ["Chef", "thread", "root-1"],
      ["Chef", "thread", "root-1"],
    ]);
    expect(
      t.rows.every((r) => (r.content as { messageAction?: { kind: string } }).messageAction?.kind === "thread"),
    ).toBe(true);
    expect(published).toEqual([["group:dinner", [BOB, CAROL], "turn-1"]]);
  });

  it("a voice request whose transcript never comes runs 60 s after it was first seen", async () => {
    const t = await setUp();
    let now = Date.now();
    t.ports.now = () => now;
    t.ports.sleep = async (ms) => void (now += ms);
    const req = t.request(
      "Voice message",
      {
        voiceMessage: voiceNote("pending") as never,
      },
      0,
    );
    const seen = now;
    const answerer = new GroupAgentAnswerer(t.ports);
    // Addressed through the explicit target; no handle in the text.
    req.envelope.message.targetCloudAgentId = `cloud-agent:${t.me}`;
    req.envelope.message.targetCloudAgentOwnerAccountId = t.me;
    await ran(answerer.consider(req));
    expect(now - seen).toBe(60000);
    expect(String(t.started[0].text)).toContain("[Voice message: Transcription pending.");
  });

  it("answer a turn that cannot start with a failure notice, the provider hint when no provider is usable", async () => {
    const t = await setUp();
    t.onStart(() => {
      throw "No usable provider credential for openai";
    });
    const removed: string[][] = [];
    const answerer = new GroupAgentAnswerer({ ...t.ports, onRow: (_row, removeIds) => void removed.push(removeIds) });
    await ran(answerer.consider(t.request("@AdaTamsu which evening?")));
    const answers = await t.posted();
    expect(answers.map((m) => [m.id, m.deliveryState, m.text])).toEqual([
      [`msg:cloud-agent-no-provider:gm-1:${t.me}`, "failed", "No provider configured yet."],
    ]);
    // The request's offline placeholder goes with the failure row, as it goes with an answer.
    expect(removed).toEqual([[`msg:cloud-agent-offline:gm-1:${t.me}`]]);
    expect(t.rows.map((r) => [r.id, r.status, (r.content as { error?: string }).error, r.sourceEventId])).toEqual([
      [
        `msg:cloud-agent-processing:gm-1:${t.me}`,
        "failed",
        "No provider configured yet.",
        `cloud-group-agent-no-provider:gm-1:${t.me}`,
      ],
    ]);
  });
});
