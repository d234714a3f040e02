import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { decodeAgentResponse } from "../../src/envelopes/agentResponse";
import {
  NO_REQUEST_IDENTITY,
  PendingSubsessionMessages,
  SIGN_IN_TO_SYNC,
  SubsessionSync,
  SubsessionViews,
  subsessionStatusLabel,
  type SubsessionSnapshot,
} from "../../src/turns/subsessions";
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

type Fake = {
  subsessions: Array<Record<string, unknown>>;
  writes: Array<{ sessionId: string; body: Record<string, unknown> }>;
  pending: unknown[];
};
const fakeState = async () => (await (await fetch(`${origin}/__fake/subsessions`)).json()) as Fake;
const script = (entry: Record<string, unknown>) =>
  fetch(`${origin}/__fake/script`, { method: "POST", body: JSON.stringify(entry) });

async function signedUp(email = "sub@example.test") {
  const client = new CloudApiClient({ origin });
  const account = new CloudAccount({ client });
  await account.signUp({ email, password: "long enough", displayName: email.split("@")[0] });
  account.dispose();
  const stored = (await cloudSessionStore.load())!;
  return { client, token: stored.token, accountId: stored.accountId };
}

const snapshot = (over: Partial<SubsessionSnapshot> = {}): SubsessionSnapshot => ({
  sessionId: "sub-1",
  parentSessionId: "parent-1",
  parentRequestId: "req-1",
  title: "Tidy the notes",
  status: "running",
  messages: [{ id: "m1", role: "user", text: "tidy", timestampMs: 1 }],
  activity: [],
  turnId: "turn-sub",
  canResume: true,
  ...over,
});

// A sync whose passes wait for the test: each sleep of 1.5 s is one step the test lets go.
function stepped(client: CloudApiClient, views = new SubsessionViews()) {
  const waits: Array<() => void> = [];
  const reports: string[] = [];
  const sync = new SubsessionSync({
    client,
    session: () => cloudSessionStore.load(),
    invoke: (name, args) =>
      (window as unknown as { __TAMSU__: { invoke: (n: string, a?: unknown) => Promise<never> } }).__TAMSU__.invoke(
        name,
        args,
      ),
    sleep: (ms) => {
      expect(ms).toBe(1500);
      return new Promise<void>((resolve) => waits.push(resolve));
    },
    now: () => 1_000_000,
    report: (line) => reports.push(line),
    views,
  });
  const next = async () => {
    await expect.poll(() => waits.length).toBeGreaterThan(0);
    waits.shift()!();
  };
  return { sync, next, waits, reports, views };
}

describe("background subsession sync", () => {
  it("writes the running subsession's copy every pass, moving its lease, until it stops", async () => {
    const { client } = await signedUp();
    let local = snapshot();
    desktop.answer.set("desktop_chat_subsession_snapshot", () => local);
    desktop.answer.set("desktop_chat_renew_execution_lease", () => null);
    const s = stepped(client);
    await s.sync.sync("sub-1");
    // The first write resolved the caller; a second call joins the running loop.
    const joined = s.sync.sync("sub-1");
    await s.next();
    await joined;
    await expect.poll(async () => (await fakeState()).writes.length).toBe(2);
    local = snapshot({ status: "stopped", turnId: null });
    await s.next();
    await expect.poll(async () => (await fakeState()).writes.length).toBe(3);
    const { writes, subsessions } = await fakeState();
    expect(writes.map((w) => w.body.expectedVersion)).toEqual([0, 1, 2]);
    expect(writes[0].body).toEqual({
      parentSessionId: "parent-1",
      parentRequestId: "req-1",
      title: "Tidy the notes",
      status: "running",
      messages: local.messages,
      activity: [],
      expectedVersion: 0,
    });
    expect(subsessions[0]).toMatchObject({ sessionId: "sub-1", status: "stopped", version: 3 });
    // Each accepted write of the running subsession moved its turn's lease to 30 s past the write.
    expect(desktop.calls.filter(([n]) => n === "desktop_chat_renew_execution_lease").map(([, a]) => a)).toEqual([
      { turnId: "turn-sub", deadlineMs: 1_030_000 },
      { turnId: "turn-sub", deadlineMs: 1_030_000 },
    ]);
    // The loop ended: no pass waits any more, and the view shows its last status.
    expect(s.waits).toHaveLength(0);
    expect(s.views.getSnapshot().get("sub-1")).toEqual({ status: "stopped", stopping: false, unavailable: null });
  });

  it("stops the local turn when a participant stopped the task in the cloud", async () => {
    const { client, token } = await signedUp();
    desktop.answer.set("desktop_chat_subsession_snapshot", () => snapshot());
    desktop.answer.set("desktop_chat_renew_execution_lease", () => null);
    const s = stepped(client);
    await s.sync.sync("sub-1");
    await client.stopAgentSubsession(token, "sub-1", 0);
    // The next write meets the stopped copy's newer version; read again, the copy says "stopped": the turn is
    // cancelled and the loop ends.
    await s.next();
    await s.next();
    await expect
      .poll(() => desktop.calls.filter(([n]) => n === "desktop_chat_cancel_turn").map(([, a]) => a))
      .toEqual([{ turnId: "turn-sub" }]);
    expect(s.views.getSnapshot().get("sub-1")?.stopping).toBe(true);
    expect(s.waits).toHaveLength(0);
  });

  it("reads the cloud's copy again after a failed write, and ends on a refusal", async () => {
    const { client } = await signedUp();
    desktop.answer.set("desktop_chat_subsession_snapshot", () => snapshot());
    desktop.answer.set("desktop_chat_renew_execution_lease", () => null);
    const s = stepped(client);
    await script({
      method: "PUT",
      path: "/v1/cloud/agent-subsessions/sub-1",
      status: 500,
      body: { errorCode: "server_error" },
    });
    const first = s.sync.sync("sub-1");
    await s.next();
    await first;
    await script({
      method: "PUT",
      path: "/v1/cloud/agent-subsessions/sub-1",
      status: 403,
      body: { errorCode: "unknown", message: "Not yours." },
    });
    await s.next();
    await expect.poll(() => s.views.getSnapshot().get("sub-1")?.unavailable).toBe("Not yours.");
    const log = (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{ method: string; path: string }>;
    // A read before the first write, and again after the failed one.
    expect(log.filter((e) => e.path === "/v1/cloud/agent-subsessions/sub-1").map((e) => e.method)).toEqual([
      "GET",
      "PUT",
      "GET",
      "PUT",
      "PUT",
    ]);
    expect(s.reports).toEqual(["[cloud-agent-subsession] sync failed"]);
    expect(s.waits).toHaveLength(0);
  });

  it("needs a stored session and the shared request the subsession answers", async () => {
    const bare = stepped(new CloudApiClient({ origin }));
    await expect(bare.sync.sync("sub-1")).rejects.toThrow(SIGN_IN_TO_SYNC);
    const { client } = await signedUp();
    desktop.answer.set("desktop_chat_subsession_snapshot", () => snapshot({ parentRequestId: null }));
    const s = stepped(client);
    await expect(s.sync.sync("sub-1")).rejects.toThrow(NO_REQUEST_IDENTITY);
    expect(s.views.getSnapshot().get("sub-1")).toEqual({
      status: "running",
      stopping: false,
      unavailable: NO_REQUEST_IDENTITY,
    });
    expect((await fakeState()).writes).toEqual([]);
    expect(["running", "stopped", "failed", "completed", "odd"].map(subsessionStatusLabel)).toEqual([
      "Running",
      "Stopped",
      "Failed",
      "Done",
      "Status unavailable",
    ]);
  });
});

describe("messages sent to a background subsession", () => {
  it("run once under their own lease and publish the turn's progress and answer", async () => {
    const bob = await signedUp("bob@example.test");
    const ada = await signedUp("ada@example.test");
    // Ada's desktop wrote the subsession's copy; Bob sends it a message.
    await ada.client.putAgentSubsession(ada.token, "sub-1", {
      parentSessionId: "parent-1",
      parentRequestId: "req-1",
      title: "T",
      status: "running",
      messages: [],
      activity: null,
      expectedVersion: 0,
    });
    await bob.client.sendAgentSubsessionMessage(bob.token, "sub-1", {
      clientMessageId: "c1",
      text: "and the dates?",
      mentions: [],
    });
    desktop.answer.set("desktop_chat_subsession_snapshot", () => snapshot({ canResume: true }));
    let reads = 0;
    desktop.answer.set("desktop_chat_start_message", () => ({
      id: "turn-msg",
      status: "running",
      completed: false,
      assistantText: "",
      tools: [],
    }));
    desktop.answer.set("desktop_chat_turn_state", () => {
      reads += 1;
      return reads === 1
        ? {
            id: "turn-msg",
            status: "running",
            completed: false,
            assistantText: "",
            tools: [{ id: "t1", name: "read_file", status: "running", arguments: '{"path":"notes.md"}' }],
          }
        : {
            id: "turn-msg",
            status: "complete",
            completed: true,
            succeeded: true,
            assistantText: "May 3 to 7.",
            tools: [{ id: "t1", name: "read_file", status: "done", arguments: '{"path":"notes.md"}' }],
          };
    });
    const pending = new PendingSubsessionMessages({
      views: new SubsessionViews(),
      client: ada.client,
      session: () => cloudSessionStore.load(),
      invoke: (name, args) =>
        (window as unknown as { __TAMSU__: { invoke: (n: string, a?: unknown) => Promise<never> } }).__TAMSU__.invoke(
          name,
          args,
        ),
      sleep: async () => {},
      clock: { now: () => Date.now(), every: () => () => {} },
    });
    await pending.run();
    await pending.run();
    await expect
      .poll(
        async () =>
          ((await (await fetch(`${origin}/__fake/state`)).json()) as { runs: Array<{ progress: unknown[] }> }).runs[0]
            ?.progress.length ?? 0,
      )
      .toBe(3);
    const starts = desktop.calls.filter(([n]) => n === "desktop_chat_start_message").map(([, a]) => a!);
    expect(starts).toHaveLength(1);
    const [message] = (await fakeState()).pending as Array<{ messageId: string }>;
    expect(starts[0]).toMatchObject({
      sessionId: "sub-1",
      text: "and the dates?",
      scheduledTaskSessionId: "parent-1",
      requestMessageId: message.messageId,
    });
    const state = (await (await fetch(`${origin}/__fake/state`)).json()) as {
      runs: Array<{ idempotencyKey: string; progress: Array<{ body: string }> }>;
    };
    expect(state.runs[0].idempotencyKey).toBe(`subsession:${message.messageId}`);
    const answers = state.runs[0].progress.map((p) => decodeAgentResponse(p.body)!);
    expect(answers.map((a) => [a.requestId, a.deliveryState, a.execution?.phase, a.text])).toEqual([
      [message.messageId, "processing", "using-tool", ""],
      [message.messageId, "processing", "using-tool", ""],
      [message.messageId, "complete", "complete", "May 3 to 7."],
    ]);
    expect(answers[1].execution?.tools.map((t) => [t.name, t.status])).toEqual([["read_file", "running"]]);
    // Once its run holds the lease the message is no longer pending.
    expect(await ada.client.pendingAgentSubsessionMessages(ada.token)).toEqual([]);
  });
});
