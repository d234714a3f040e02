import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { ContactRequestRunner, contactRuntimeSessionId } from "../../src/directChats/contactRequests";
import { answerTurn } from "../../src/directChats/workspaceConversation";
import type { DirectContext } from "../../src/directChats/requests";
import { decodeAgentResponse, encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { encodeAgentCancel } from "../../src/envelopes/direct";
import type { LocalMessage } from "../../src/sync/wire";
import type { TurnSnapshot } from "../../src/turns/snapshots";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

const fake = fakeCloudForBlock();
let origin = "";
let desktop: FakeDesktop;
beforeEach(() => {
  origin = fake.origin();
  desktop = installFakeDesktop();
});
afterEach(() => desktop.uninstall());

const BOB = "acct_bob";
const SESSION = "session:direct-person:acct_a:acct_bob";

function message(id: string, body: string, fields: Partial<LocalMessage> = {}): LocalMessage {
  return {
    messageId: id,
    fromAccountId: BOB,
    toAccountId: "me",
    body,
    createdAt: new Date().toISOString(),
    deliveredAt: null,
    readAt: null,
    direction: "incoming",
    sessionId: SESSION,
    attachments: [],
    voiceMessage: null,
    planCard: null,
    conversationId: "conv_1",
    conversationSequence: 1,
    clientMessageId: null,
    messageKind: "text",
    canonicalHistoryLocalMessageId: null,
    version: 1,
    editedAt: null,
    deletedAt: null,
    reactions: [],
    ...fields,
  };
}

async function setUp(
  options: {
    ready?: boolean;
    turn?: Partial<TurnSnapshot>;
    startFails?: string;
    whileStarting?: () => void;
    sleep?: (ms: number) => Promise<void>;
    now?: () => number;
  } = {},
) {
  const client = new CloudApiClient({ origin });
  const account = new CloudAccount({ client });
  await account.signUp({ email: "ada@example.test", password: "long enough" });
  account.dispose();
  const stored = (await cloudSessionStore.load())!;
  const me = stored.accountId;
  const ctx: DirectContext = {
    user: { accountId: me, displayName: "Ada", emailLocalPart: "ada", agentName: "Tamsu" },
    peerAccountId: BOB,
    contactName: "Bob",
    contactAgentName: "Bob's Tamsu",
    ownConversation: false,
    systemContact: false,
  };
  let ready = options.ready ?? true;
  const started: Array<Record<string, unknown>> = [];
  desktop.answer.set("desktop_chat_start_shared_message", (args) => {
    if (options.startFails) throw new Error(options.startFails);
    started.push(args as Record<string, unknown>);
    options.whileStarting?.();
    return {
      id: `turn-${started.length}`,
      sessionId: String((args as { sessionId: string }).sessionId),
      completed: false,
    };
  });
  const activity: string[] = [];
  const runner = new ContactRequestRunner({
    accountId: me,
    client,
    token: async () => stored.token,
    invoke: (name, args) =>
      (window as unknown as { __TAMSU__: { invoke: (n: string, a: unknown) => Promise<never> } }).__TAMSU__.invoke(
        name,
        args,
      ),
    waitForTurn: async (id, onSnapshot) => {
      // Two looks at the running turn: a tool call with a secret in its arguments, then the answer being written.
      const tool = {
        id: "c1",
        name: "shell",
        status: "running",
        arguments: JSON.stringify({ command: "curl -H 'Authorization: Bearer abc123' x", token: "t0ken" }),
        isError: false,
      };
      onSnapshot?.({ id, completed: false, status: "running", tools: [tool] });
      onSnapshot?.({
        id,
        completed: false,
        status: "running",
        tools: [{ ...tool, status: "done" }],
        assistantText: "Echo",
      });
      return {
        id,
        completed: true,
        succeeded: true,
        assistantText: "Echo: lunch at noon",
        tools: [{ ...tool, status: "done" }],
        ...options.turn,
      };
    },
    ready: () => ready,
    sleep: options.sleep,
    now: options.now,
    publishActivity: async (_t, sessionId, peer) => void activity.push(`${sessionId} ${peer}`),
    report: () => {},
  });
  const run = async (messages: LocalMessage[]) => {
    await runner.consider(
      messages.map((m) => ({ ...m, toAccountId: me })),
      ctx,
    );
  };
  const state = async () =>
    (await (await fetch(`${origin}/__fake/state`)).json()) as {
      runs: Array<{ idempotencyKey: string; progress: Array<{ body: string; clientMessageId: string }> }>;
    };
  const claims = async () =>
    ((await (await fetch(`${origin}/__fake/log`)).json()) as Array<{ path: string; body: Record<string, unknown> }>)
      .filter((e) => e.path === "/v1/cloud/agent-runs/desktop/claim")
      .map((e) => e.body);
  return { me, ctx, runner, run, started, activity, state, claims, setReady: (v: boolean) => (ready = v) };
}

describe("voice requests from contacts", () => {
  it("give the agent the transcript the contact's device saves 2 s later", async () => {
    const voice = (status: "pending" | "ready", transcript = "") => ({
      mediaId: "media-1",
      mimeType: "audio/mp4",
      durationMs: 2000,
      waveformSamples: [],
      transcript,
      transcription: { status, sourceVersion: "media-1", engine: "legacy", attempts: 0 },
    });
    let now = Date.now();
    let again: (() => Promise<void>) | null = null;
    const t = await setUp({
      now: () => now,
      sleep: async (ms) => {
        now += ms;
        if (now - start >= 2000 && again) {
          const saved = again;
          again = null;
          await saved();
        }
      },
    });
    const start = now;
    again = () => t.run([message("v1", "@adatamsu", { voiceMessage: voice("ready", "lunch at noon?") })]);
    await t.run([message("v1", "@adatamsu", { voiceMessage: voice("pending") })]);
    expect(t.started.map((a) => a.text)).toEqual([
      "[Voice transcript; audio was not provided. Tone, speaker identity, and background sounds are unknown.]\nlunch at noon?",
    ]);
  });
});

describe("requests from contacts in direct chats", () => {
  it("claims the request under the shared key, runs it as a shared turn of the agent's session for the chat, and answers through the lease", async () => {
    const t = await setUp();
    await t.run([message("m1", "@adatamsu when is lunch?")]);
    const [claim] = await t.claims();
    expect(claim).toMatchObject({
      requestMessageId: "m1",
      sessionId: SESSION,
      ownerAccountId: t.me,
      requesterAccountId: BOB,
      prompt: "@adatamsu when is lunch?",
      idempotencyKey: `shared:m1:${t.me}`,
    });
    expect(t.started).toHaveLength(1);
    expect(t.started[0]).toMatchObject({
      requestId: "m1",
      sessionId: contactRuntimeSessionId(t.me, SESSION),
      text: "@adatamsu when is lunch?",
      scheduledTaskSessionId: SESSION,
    });
    expect(typeof t.started[0].executionLeaseDeadlineMs).toBe("number");
    const [run] = (await t.state()).runs;
    const sent = run.progress.map((p) => decodeAgentResponse(p.body)!);
    // The running turn's steps went out while it ran, then the answer with its closed snapshot; no secret left.
    expect(sent.map((a) => [a.deliveryState, a.execution?.phase, a.execution?.summary])).toEqual([
      ["processing", "using-tool", expect.any(String)],
      ["processing", "writing", "Writing the response"],
      ["complete", "complete", "Execution complete"],
    ]);
    expect(sent[2]).toMatchObject({ requestId: "m1", text: "Echo: lunch at noon" });
    expect(sent[2].execution!.tools.map((tool) => tool.name)).toEqual(["shell"]);
    expect(JSON.stringify(sent)).not.toMatch(/abc123|t0ken/);
    expect(JSON.stringify(sent)).toContain("[redacted]");
    expect(t.activity).toEqual([`${SESSION} ${BOB}`]);
    // The same page again, or the next one holding it: it runs once.
    await t.run([message("m1", "@adatamsu when is lunch?")]);
    expect(t.started).toHaveLength(1);
  });

  it.each([
    ["a request to the contact's own agent", [message("m1", "@tamsu what now?")]],
    ["a message to nobody's agent", [message("m1", "see you at noon")]],
    [
      "a request older than ten minutes",
      [message("m1", "@adatamsu hi", { createdAt: new Date(Date.now() - 600001).toISOString() })],
    ],
    [
      "a request already answered",
      [
        message("m1", "@adatamsu hi"),
        message("a1", encodeAgentResponse({ requestId: "m1", text: "done", deliveryState: "complete" }), {
          fromAccountId: "ME",
        }),
      ],
    ],
    ["a request the contact took back", [message("m1", "@adatamsu hi"), message("c1", encodeAgentCancel("m1"))]],
  ])("leaves %s alone", async (_name, messages) => {
    const t = await setUp();
    // An answer "from me" is one of this account's.
    await t.run(messages.map((m) => (m.fromAccountId === "ME" ? { ...m, fromAccountId: t.me } : m)));
    expect(t.started).toEqual([]);
    expect(await t.claims()).toEqual([]);
  });

  it("waits while the desktop is not ready, then runs what waited", async () => {
    const t = await setUp({ ready: false });
    const request = [message("m1", "@adatamsu hi")];
    await t.run(request);
    expect(await t.claims()).toEqual([]);
    t.setReady(true);
    await t.run(request);
    expect(t.started).toHaveLength(1);
  });

  it("answers a failed turn with its failure and a missing provider with the provider hint", async () => {
    const failed = await setUp({ turn: { succeeded: false, assistantText: "", error: "rate limited" } });
    await failed.run([message("m1", "@adatamsu hi")]);
    expect(decodeAgentResponse((await failed.state()).runs[0].progress.at(-1)!.body)).toMatchObject({
      text: "Failed: rate limited",
      deliveryState: "failed",
    });
    await fetch(`${origin}/__fake/reset`, { method: "POST" });
    cloudSessionStore.reset();
    const none = await setUp({ startFails: "No OpenAI credentials are available" });
    await none.run([message("m2", "@adatamsu hi")]);
    expect(decodeAgentResponse((await none.state()).runs[0].progress[0].body)).toMatchObject({
      requestId: "m2",
      text: "No provider configured yet.",
      deliveryState: "failed",
    });
  });

  it("stays quiet when the request already runs here", async () => {
    const t = await setUp({ startFails: "shared_request_already_started" });
    await t.run([message("m1", "@adatamsu hi")]);
    expect((await t.state()).runs[0].progress).toEqual([]);
  });

  it("a request the contact takes back while its run is claimed never starts, and while its turn starts stops it", async () => {
    const request = message("m1", "@adatamsu hi");
    const cancel = message("c1", encodeAgentCancel("m1"));
    const claiming = await setUp();
    const running = claiming.run([request]);
    await claiming.run([request, cancel]);
    await running;
    expect(claiming.started).toEqual([]);
    await fetch(`${origin}/__fake/reset`, { method: "POST" });
    cloudSessionStore.reset();
    let took: Promise<void> = Promise.resolve();
    const starting = await setUp({
      turn: { completed: false },
      whileStarting: () => void (took = starting.run([request, cancel])),
    });
    const stopped: unknown[] = [];
    desktop.answer.set("desktop_chat_cancel_turn", (args) => void stopped.push(args));
    await starting.run([request]);
    await took;
    expect(starting.started).toHaveLength(1);
    expect(stopped).toEqual([{ turnId: "turn-1" }]);
  });

  it("another device holding the claim keeps this one from running it", async () => {
    const t = await setUp();
    const stored = (await cloudSessionStore.load())!;
    await fetch(`${origin}/v1/cloud/agent-runs/desktop/claim`, {
      method: "POST",
      headers: { authorization: `Bearer ${stored.token}`, "content-type": "application/json" },
      body: JSON.stringify({
        idempotencyKey: `shared:m1:${t.me}`,
        claimId: "other-device",
        ownerAccountId: t.me,
        requesterAccountId: BOB,
      }),
    });
    await t.run([message("m1", "@adatamsu hi")]);
    expect(t.started).toEqual([]);
  });
});

describe("an answer's execution snapshot, received", () => {
  it("shows as the answering turn: its summary while it runs, its tools, under the request's own id", () => {
    const execution = {
      phase: "using-tool",
      summary: "Running shell",
      steps: [],
      tools: [{ id: "c1", name: "shell", status: "running", arguments: "{}", liveOutput: "", isError: false }],
      startedAtMs: 1,
      updatedAtMs: 2,
      completed: false,
    };
    const row = {
      id: "r1",
      clientMessageId: null,
      conversationSequence: 2,
      direction: "inbound-response" as const,
      sender: "Bob's Tamsu",
      text: "",
      timestampMs: 2,
      requestId: "m1",
      deliveryState: "processing",
      messageKind: "text",
      attachments: [],
      mentions: [],
      messageAction: null,
      localTurn: null,
      execution,
    };
    const turn = answerTurn(row, "conv", "m1");
    expect(turn).toMatchObject({
      id: "cloud-agent-execution:m1",
      status: "processing",
      message: "Running shell",
      completed: false,
    });
    expect(turn.tools.map((tool) => tool.name)).toEqual(["shell"]);
    // Without a snapshot the row keeps its own turn.
    expect(answerTurn({ ...row, execution: undefined }, "conv", "m1").id).toBe("collaboration-live-turn:conv:r1");
  });
});
