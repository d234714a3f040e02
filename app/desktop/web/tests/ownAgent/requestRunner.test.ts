// A request to the own agent from "another device" on the fake cloud: this
// device claims it under a lease, runs it as a shared turn and answers; a
// second device finds the claim taken and runs nothing.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { decodeAgentResponse, encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { OwnAgentRequestRunner, type OwnAgentRunnerPorts } from "../../src/ownAgent/requestRunner";
import { conversationKey } from "../../src/chats/keys";
import { RouteStore, WindowRoutes } from "../../src/routes/routeStore";
import { encodeAgentCancel, encodeDirectEnvelope } from "../../src/envelopes/direct";
import { DIRECT_PREFIX, encodeEnvelope } from "../../src/envelopes/codec";
import { routeChangeBody } from "../../src/routes/agentRoutes";
import { ChatSyncEngine } from "../../src/sync/engine";
import type { LocalMessage } from "../../src/sync/wire";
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

const snapshot = (over: Partial<TurnSnapshot>) => turnSnapshot({ sessionId: "session:trip", ...over });

// The cloud's side of a run this device claims: no cloud run of it, the claim granted, each step admitted.
const claimingClient = (over: Partial<OwnAgentRunnerPorts["client"]> = {}) =>
  ({
    fallbackRunForRequest: async () => null,
    claimDesktopRun: async () => ({
      acquired: true,
      runId: "run1",
      turnIdentity: { ownerAccountId: "acct_me", requesterAccountId: "acct_me" } as never,
    }),
    desktopRunStep: async () => ({ admitted: true }),
    ...over,
  }) as never;

// A runner of the account's requests whose ports the test replaces where it looks.
const runnerWith = (over: Partial<OwnAgentRunnerPorts> = {}) =>
  new OwnAgentRequestRunner({
    accountId: "acct_me",
    displayName: () => null,
    client: claimingClient(),
    token: async () => "t",
    clock: manualClock,
    invoke: async <T>() => snapshot({}) as T,
    waitForTurn: async () => snapshot({}),
    sendToSelf: async () => wireMessage(),
    report: () => {},
    ...over,
  });

describe("own-agent requests from another device", () => {
  it("are claimed, run here under a lease and answered once", async () => {
    const { client, token, me } = await signedUpAda(cloud.origin());
    const otherDevice = new ChatSyncEngine(client);
    const asked = await otherDevice.sendMessage(token, me, "Plan the trip to Lisbon", {
      sessionId: "session:trip",
      accountId: me,
    });
    const here = new ChatSyncEngine(client);
    const received = async () => {
      const page = await here.syncEvents(token, "0");
      return page.events.flatMap((e) =>
        (e.payload as { message?: LocalMessage }).message ? [(e.payload as { message: LocalMessage }).message] : [],
      );
    };

    const started: Array<Record<string, unknown>> = [];
    // How many turns had started each time the cloud history was brought in.
    const materialised: number[] = [];
    const runner = (label: string) =>
      new OwnAgentRequestRunner({
        accountId: me,
        displayName: () => "Ada",
        client,
        token: async () => token,
        clock: manualClock,
        invoke: async <T>(name: string, args: Record<string, unknown>) => {
          started.push({ label, name, ...args });
          return snapshot({ completed: false, status: "processing" }) as T;
        },
        waitForTurn: async () => snapshot({ assistantText: "Day one: Alfama." }),
        sendToSelf: (t, body, sessionId, clientMessageId) =>
          here.sendMessage(t, me, body, { accountId: me, sessionId, clientMessageId }),
        beforeRun: async () => void materialised.push(started.length),
      });
    const first = runner("here");
    await first.consider(await received());
    expect(started).toMatchObject([
      {
        label: "here",
        name: "desktop_chat_start_message",
        sessionId: "session:trip",
        text: "Plan the trip to Lisbon",
        requestMessageId: asked.messageId,
      },
    ]);
    expect(materialised).toEqual([0]);
    const lease = (started[0].contextMessages as Array<{ executionLease?: { ownerAccountId: string } }>).find(
      (c) => c.executionLease,
    );
    expect(lease?.executionLease?.ownerAccountId).toBe(me);
    const answers = (await received()).map((m) => decodeAgentResponse(m.body)).filter(Boolean);
    // The other devices saw the turn's start, then the answer.
    expect(answers).toMatchObject([
      { text: "", deliveryState: "processing", execution: { phase: "preparing" } },
      { text: "Day one: Alfama.", deliveryState: "complete" },
    ]);

    // The same request seen again, here or on a device that has not seen the answer, runs nothing more.
    await first.consider(await received());
    const second = runner("elsewhere");
    const withoutAnswer = (await received()).filter((m) => !decodeAgentResponse(m.body));
    await second.consider(withoutAnswer);
    expect(started).toHaveLength(1);
    // An answered or old request is not waiting.
    const old = { ...withoutAnswer[0], messageId: "old", createdAt: new Date(Date.now() - 600_000).toISOString() };
    const answered = { ...withoutAnswer[0], messageId: "answered" };
    const reply = {
      ...withoutAnswer[0],
      messageId: "reply",
      body: encodeAgentResponse({ requestId: "answered", text: "done", deliveryState: "complete" }),
    };
    expect(runner("check").waiting([old, answered, reply])).toEqual([]);
  });

  it("waits for admission, and answers a failed start with its sentence or the provider hint", async () => {
    const request = wireMessage();
    for (const [failure, answer] of [
      ["Session is unavailable", "Session is unavailable"],
      ["No usable provider credential for openai", "No provider configured yet."],
    ]) {
      const sent: string[] = [];
      const steps: string[] = [];
      let admissions = 0;
      const runs: boolean[] = [];
      const runner = runnerWith({
        client: claimingClient({
          desktopRunStep: async (_t: string, _run: string, step: string) => {
            steps.push(step);
            return { admitted: step === "admit" && ++admissions > 2 };
          },
        }),
        sleep: async () => {},
        onRun: (_run, running) => runs.push(running),
        invoke: async () => {
          throw new Error(failure);
        },
        sendToSelf: async (_t, body) => {
          sent.push(body);
          return request;
        },
      });
      await runner.consider([request]);
      expect(steps.filter((s) => s === "admit")).toHaveLength(3);
      expect(runs).toEqual([true, false]);
      // Queued once while it waited (no change after that within 30 s), then the failure.
      expect(sent.map((b) => decodeAgentResponse(b))).toMatchObject([
        { requestId: "r1", deliveryState: "processing", execution: { phase: "queued", summary: "Queued next" } },
        { requestId: "r1", text: answer, deliveryState: "failed" },
      ]);
    }
  });

  it("a cancellation while it waits for admission is its only answer; one while it runs stops its turn", async () => {
    const request = (id: string) => wireMessage({ messageId: id });
    const cancel = (id: string): LocalMessage => ({ ...request(`cancel-${id}`), body: encodeAgentCancel(id) });
    const sent: Array<[string, string]> = [];
    const commands: string[] = [];
    let admitted = false;
    let runner: OwnAgentRequestRunner | null = null;
    let finish: (t: TurnSnapshot) => void = () => {};
    runner = runnerWith({
      client: claimingClient({
        desktopRunStep: async (_t: string, _run: string, step: string) => ({ admitted: step === "admit" && admitted }),
      }),
      // The user cancels the first request while it waits.
      sleep: async () => void runner!.consider([cancel("q1")]),
      invoke: async <T>(name: string, args: Record<string, unknown>) => {
        commands.push(name === "desktop_chat_cancel_turn" ? `${name}:${String(args.turnId)}` : name);
        return snapshot({ id: "turn-r2", completed: false, status: "running" }) as T;
      },
      waitForTurn: () => new Promise<TurnSnapshot>((resolve) => (finish = resolve)),
      sendToSelf: async (_t, body, _s, clientId) => {
        sent.push([clientId, body]);
        return request("x");
      },
    });
    await runner.consider([request("q1")]);
    expect(commands).toEqual([]);
    const finals = () => sent.filter(([, body]) => decodeAgentResponse(body)?.deliveryState !== "processing");
    expect(finals().map(([id, body]) => [id, decodeAgentResponse(body)])).toMatchObject([
      ["request:q1:cancelled", { requestId: "q1", text: "Request canceled.", deliveryState: "cancelled" }],
    ]);

    admitted = true;
    const running = runner.consider([request("r2")]);
    await expect.poll(() => commands).toEqual(["desktop_chat_start_message"]);
    await runner.consider([cancel("r2")]);
    expect(commands).toEqual(["desktop_chat_start_message", "desktop_chat_cancel_turn:turn-r2"]);
    finish(snapshot({ id: "turn-r2", status: "cancelled", succeeded: false }));
    await running;
    expect(decodeAgentResponse(finals()[1][1])).toMatchObject({
      requestId: "r2",
      text: "Request stopped.",
      deliveryState: "cancelled",
    });
    // Neither request runs again.
    expect(runner.waiting([request("q1"), request("r2")])).toEqual([]);
  });

  it("run on the model their chat was switched to, a route of their own first; the switch itself is no request", async () => {
    const message = (id: string, body: string, sessionId: string, messageKind = "text") =>
      wireMessage({ messageId: id, body, sessionId, messageKind });
    // The composer switched the chat "session:week" (its own agent conversation) to the larger model.
    const published: string[] = [];
    const routes = new RouteStore(
      () => "acct_me",
      { send: async (body) => void published.push(body), setTitle: async () => {} },
      () => null,
      () => [],
    );
    const large = {
      model: "openrouter/fake-model-large",
      authProvider: "openrouter",
      authChoice: "local-active-api-key",
      thinking: "high",
    };
    await routes.publish({ sessionId: conversationKey("acct_me", "agent", "session:week"), ...large });
    const windowRoutes = new WindowRoutes();
    const unprovide = windowRoutes.provide("acct_me", routes);
    const started: Array<Record<string, unknown>> = [];
    const runner = runnerWith({
      sessionRoute: (sessionId) => windowRoutes.sessionRoute("acct_me", sessionId),
      invoke: async <T>(_name: string, args: Record<string, unknown>) => {
        started.push(args);
        return snapshot({ completed: true }) as T;
      },
      sendToSelf: async () => message("answer", "", "session:week"),
    });
    const change = message(
      "switch",
      encodeEnvelope(DIRECT_PREFIX, routeChangeBody(large as never, false)),
      "session:week",
      "agent-model-change",
    );
    const own = {
      model: "openrouter/fake-model",
      authProvider: "openrouter",
      authChoice: "local-active-api-key",
      thinking: "low",
    };
    const requests = [
      message("plain", "plan my week", "session:week"),
      message(
        "routed",
        encodeDirectEnvelope({ text: "plan it small", agentRuntimeRoute: own } as never),
        "session:week",
      ),
      message("elsewhere", "plan my day", "session:day"),
    ];
    expect(runner.waiting([change, ...requests]).map((m) => m.messageId)).toEqual(["plain", "routed", "elsewhere"]);
    await runner.consider([change, ...requests]);
    expect(started.map((a) => [a.requestMessageId, a.text, a.route])).toEqual([
      ["plain", "plan my week", large],
      ["routed", "plan it small", own],
      // A chat without a route of its own runs on this desktop's default, none here.
      ["elsewhere", "plan my day", null],
    ]);
    expect(published).toHaveLength(1);
    unprovide();
    expect(windowRoutes.sessionRoute("acct_me", "session:week")).toBeNull();
  });

  it("never runs a request this device uploaded itself", () => {
    const runner = runnerWith({ client: {} as never });
    const mine = wireMessage({ messageId: "up1", body: "from this desktop" });
    expect(runner.waiting([mine])).toHaveLength(1);
    runner.markProcessed("up1");
    expect(runner.waiting([mine])).toEqual([]);
  });
});

describe("own-agent requests: readiness, cloud runs, voice and answers given elsewhere", () => {
  const request = wireMessage;
  const voice = (status: "pending" | "ready", transcript = "") =>
    voiceNote(status, transcript, { mediaId: "media-1", durationMs: 2000, engine: "legacy" });
  const setup = (opts: { ready?: () => boolean; cloudRun?: string | null; afterSleep?: () => void } = {}) => {
    const started: Array<Record<string, unknown>> = [];
    const claims: unknown[] = [];
    const sent: string[] = [];
    let now = Date.now();
    const runner = runnerWith({
      ready: opts.ready,
      client: claimingClient({
        fallbackRunForRequest: async () => (opts.cloudRun ? { runId: "fbr_1", status: opts.cloudRun } : null),
        claimDesktopRun: async (_t: string, body: unknown) => {
          claims.push(body);
          return {
            acquired: true,
            runId: "run1",
            turnIdentity: { ownerAccountId: "acct_me", requesterAccountId: "acct_me" } as never,
          };
        },
      }),
      now: () => now,
      sleep: async (ms) => {
        now += ms;
        opts.afterSleep?.();
      },
      invoke: async <T>(_name: string, args: Record<string, unknown>) => {
        started.push(args);
        return snapshot({ completed: true, assistantText: "Done." }) as T;
      },
      sendToSelf: async (_t, body) => {
        sent.push(body);
        return request({ messageId: `sent-${sent.length}`, body });
      },
    });
    return { runner, started, claims, sent };
  };

  it("takes nothing before the desktop is ready, and the waiting request once it is", async () => {
    let ready = false;
    const { runner, started } = setup({ ready: () => ready });
    await runner.consider([request()]);
    expect(started).toHaveLength(0);
    ready = true;
    await runner.consider([request()]);
    expect(started.map((a) => a.requestMessageId)).toEqual(["r1"]);
  });

  it.each([["queued"], ["leased"], ["running"], ["completed"]])(
    "leaves a request the cloud runs (%s) alone",
    async (status) => {
      const { runner, started, claims } = setup({ cloudRun: status });
      await runner.consider([request()]);
      expect([claims.length, started.length]).toEqual([0, 0]);
    },
  );

  it("runs a request whose cloud run failed", async () => {
    const { runner, started } = setup({ cloudRun: "failed" });
    await runner.consider([request()]);
    expect(started).toHaveLength(1);
  });

  it("gives a voice request's transcript to the agent once it arrives, and the pending text when it never does", async () => {
    let later: (() => void) | undefined;
    const pending = request({ body: "Voice message", voiceMessage: voice("pending") });
    const { runner, started } = setup({ afterSleep: () => later?.() });
    let sleeps = 0;
    later = () => {
      // Two seconds on, the device that recorded it saves the transcript onto the message.
      if (++sleeps === 4)
        void runner.consider([
          request({ body: "Voice message", voiceMessage: voice("ready", "Book the ferry at nine") }),
        ]);
    };
    await runner.consider([pending]);
    expect(started.map((a) => a.text)).toEqual([
      "[Voice transcript; audio was not provided. Tone, speaker identity, and background sounds are unknown.]\nBook the ferry at nine",
    ]);

    const never = setup();
    await never.runner.consider([request({ messageId: "r2", body: "Voice message", voiceMessage: voice("pending") })]);
    expect(never.started.map((a) => a.text)).toEqual([
      "[Voice message: Transcription pending. No spoken content or audio was provided to the agent.]",
    ]);
  });

  it("sends no final answer when the conversation already holds one", async () => {
    const given = request({
      messageId: "elsewhere",
      body: encodeAgentResponse({ requestId: "r1", text: "Answered on the phone.", deliveryState: "complete" }),
    });
    const { runner, sent } = setup();
    const run = runner.consider([request()]);
    // The phone's answer arrives while this device runs the request.
    void runner.consider([request(), given]);
    await run;
    expect(sent.map((b) => decodeAgentResponse(b)?.deliveryState)).not.toContain("complete");
  });
});
