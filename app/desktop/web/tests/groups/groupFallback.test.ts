import { afterEach, describe, expect, it } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { groupIndex } from "../../src/groups/groupIndex";
import { GroupFallback, groupFallbackKey } from "../../src/groups/groupFallback";
import type { CanonicalMessage } from "../../src/transcript/canonical";
import { FallbackClaims, NO_REPLY_NOTICE, type FallbackRunRequest } from "../../src/turns/fallback";
import type { LocalMessage } from "../../src/sync/wire";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { installFakeDesktop } from "../support/fakeDesktop";
import { BOB, CAROL, ME, conversation, groupText, received } from "./fixtures";

const fake = fakeCloudForBlock();
let uninstall = () => {};
afterEach(() => uninstall());

const participants = [
  { accountId: ME, displayName: "Me" },
  { accountId: BOB, displayName: "Bob" },
  { accountId: CAROL, displayName: "Carol" },
];
const T = 1_800_000_000_000;
// The user's request to Bob's agent in the group, and what answers it.
const ask = (id: string, text: string, atMs: number) =>
  received(groupText({ participants: participants as never, message: { id, text, senderDisplayName: "Me" } }), {
    messageId: `wire-${id}`,
    createdAt: new Date(atMs).toISOString(),
  });
const answer = (requestId: string, deliveryState: string, atMs: number) =>
  received(
    groupText({
      actor: BOB,
      participants: participants as never,
      message: {
        id: `ans-${requestId}-${deliveryState}`,
        senderAccountId: BOB,
        senderKind: "agent",
        requestId,
        text: "Thursday.",
        deliveryState,
      },
    }),
    {
      messageId: `wire-ans-${requestId}-${deliveryState}`,
      fromAccountId: BOB,
      toAccountId: ME,
      direction: "incoming",
      createdAt: new Date(atMs).toISOString(),
    },
  );

async function setUp(messages: LocalMessage[]) {
  const desktop = installFakeDesktop();
  uninstall = () => desktop.uninstall();
  await fetch(`${fake.origin()}/__fake/next-account?id=${ME}`);
  const client = new CloudApiClient({ origin: fake.origin() });
  const account = new CloudAccount({ client });
  await account.signUp({ email: "me@example.test", password: "long enough", displayName: "Me" });
  account.dispose();
  const token = (await cloudSessionStore.load())!.token;
  let now = T;
  const written: CanonicalMessage[] = [];
  const timers: Array<() => void> = [];
  const reports: string[] = [];
  const index = groupIndex(ME, { [BOB]: messages }, null, new Map([["conv-g1", conversation()]]));
  const fallback = new GroupFallback({
    accountId: ME,
    claims: new FallbackClaims(
      client,
      async () => token,
      (line) => reports.push(line),
    ),
    index: () => index,
    runFor: (requestId) => client.fallbackRunForRequest(token, requestId) as never,
    write: async (row) => void written.push(row),
    now: () => now,
    setTimer: (run) => timers.push(run),
    clearTimer: () => {},
  });
  const claims = async () =>
    (
      (await (await fetch(`${fake.origin()}/__fake/state`)).json()) as {
        fallbackRuns: Array<{ idempotencyKey: string; requestMessageId: string; ownerAccountId: string }>;
      }
    ).fallbackRuns;
  return { fallback, written, timers, reports, claims, at: (ms: number) => (now = ms) };
}

describe("requests in groups to another member's agent", () => {
  it("are claimed as cloud runs once per key, shown at work, and answered ones are left alone", async () => {
    const t = await setUp([
      ask("q1", "@BobTamsu which evening?", T - 1000),
      ask("q2", "@BobTamsu and lunch?", T - 2000),
      answer("q2", "complete", T - 1500),
      ask("q3", "just chatting", T - 500),
    ]);
    expect(t.fallback.waiting().map((w) => [w.requestId, w.ownerAccountId, w.agentId])).toEqual([
      ["q1", BOB, `cloud-agent:${BOB}`],
    ]);
    expect(await t.fallback.consider()).toEqual(["claimed"]);
    expect(await t.claims()).toMatchObject([
      { idempotencyKey: groupFallbackKey("group:g1", "q1", BOB), requestMessageId: "q1", ownerAccountId: BOB },
    ]);
    expect(groupFallbackKey("group:g1", "q1", BOB)).toBe(`cloud-agent-fallback-group:group:g1:q1:${BOB}`);
    expect(t.written.map((r) => [r.id, r.status, r.senderRole, r.parentMessageId])).toEqual([
      [`msg:cloud-agent-processing:q1:${BOB}`, "processing", "external-agent", "q1"],
    ]);
    // Looked at again: the claimed key is not claimed again, with a claim through no notice comes after 120 s,
    // and 600 s after the request it no longer waits.
    t.at(T + 130_000);
    expect(await t.fallback.consider()).toEqual(["already-claimed"]);
    expect(await t.claims()).toHaveLength(1);
    expect(t.written).toHaveLength(1);
    t.at(T + 600_000);
    expect(t.fallback.waiting()).toEqual([]);
  });

  it("tries a retryable refusal again after 5 s, and says no reply came 120 s after the request", async () => {
    const t = await setUp([ask("q1", "@BobTamsu which evening?", T - 1000)]);
    await fetch(`${fake.origin()}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({
        method: "POST",
        path: "/v1/cloud/agent-runs/claim",
        status: 409,
        body: { errorCode: "owner_online" },
      }),
    });
    expect(await t.fallback.consider()).toEqual(["retryable-failure"]);
    expect(t.reports).toEqual(["[cloud-agent-fallback] claim failed"]);
    expect(t.timers).toHaveLength(1);
    // Refused for good this time: not asked again, and no run answers; the wait runs out.
    await fetch(`${fake.origin()}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({
        method: "POST",
        path: "/v1/cloud/agent-runs/claim",
        status: 403,
        body: { errorCode: "requester_mismatch" },
      }),
    });
    t.at(T + 118_000);
    t.timers.shift()!();
    await expect.poll(() => t.reports.length).toBe(2);
    expect(t.written.map((r) => r.id)).toEqual([`msg:cloud-agent-processing:q1:${BOB}`]);
    t.at(T + 121_000);
    expect(await t.fallback.consider()).toEqual(["terminal-failure"]);
    const notice = t.written.find((r) => r.id === `msg:cloud-agent-offline:q1:${BOB}`)!;
    expect(notice).toMatchObject({
      status: "failed",
      parentMessageId: "q1",
      sourceTransport: "cloud-group-agent-offline",
      content: { error: NO_REPLY_NOTICE, deliveryState: "failed" },
    });
    // Said once.
    await t.fallback.consider();
    expect(t.written.filter((r) => r.id === notice.id)).toHaveLength(1);
  });

  it("waits while the owner's answer is at work, not once it is in, and claims nothing signed out", async () => {
    const over = (messages: LocalMessage[], token: string | null = null) =>
      new GroupFallback({
        accountId: ME,
        claims: new FallbackClaims(new CloudApiClient({ origin: fake.origin() }), async () => token),
        index: () => groupIndex(ME, { [BOB]: messages }, null, new Map([["conv-g1", conversation()]])),
        runFor: async () => null,
        write: async () => {},
        now: () => T,
        setTimer: () => null,
      });
    expect(
      over([ask("q1", "@BobTamsu which evening?", T - 1000), answer("q1", "processing", T - 900)]).waiting(),
    ).toHaveLength(1);
    expect(over([ask("q1", "@BobTamsu which evening?", T - 1000), answer("q1", "failed", T - 900)]).waiting()).toEqual(
      [],
    );
    expect(await over([ask("q9", "@BobTamsu hi", T - 1000)]).consider()).toEqual(["not-signed-in"]);
  });
});

describe("a voice request in a group to another member's agent", () => {
  const voice = (status: "pending" | "ready", transcript = "") => ({
    mediaId: "media-1",
    mimeType: "audio/mp4",
    durationMs: 2000,
    waveformSamples: [],
    transcript,
    transcription: { status, sourceVersion: "media-1", engine: "legacy", attempts: 0 },
  });
  // The request as the group index holds it: its later copies carry the transcript once the sender's device has it.
  const spoken = (transcription: ReturnType<typeof voice>) =>
    received(
      groupText({
        participants: participants as never,
        message: { id: "v1", text: "@BobTamsu", senderDisplayName: "Me", voiceMessage: voice("pending") as never },
      }),
      { messageId: "wire-v1", createdAt: new Date(T - 1000).toISOString(), voiceMessage: transcription },
    );
  const over = (rows: () => LocalMessage[], now: () => number) => {
    const prompts: string[] = [];
    const timers: Array<{ run: () => void; ms: number }> = [];
    const fallback = new GroupFallback({
      accountId: ME,
      claims: {
        claim: async (request: FallbackRunRequest) => (prompts.push(request.prompt), "claimed"),
      } as unknown as FallbackClaims,
      index: () => groupIndex(ME, { [BOB]: rows() }, null, new Map([["conv-g1", conversation()]])),
      runFor: async () => null,
      write: async () => {},
      now,
      setTimer: (run, ms) => timers.push({ run, ms }),
      clearTimer: () => {},
    });
    return { fallback, prompts, timers };
  };

  it("is claimed with its transcript once that arrives, looked at again every 0.5 s until then", async () => {
    let copy = spoken(voice("pending"));
    const t = over(
      () => [copy],
      () => T,
    );
    expect(await t.fallback.consider()).toEqual([]);
    expect([t.prompts, t.timers.map((timer) => timer.ms)]).toEqual([[], [500]]);
    copy = spoken(voice("ready", "which evening works?"));
    t.timers.shift()!.run();
    await expect.poll(() => t.prompts.length).toBe(1);
    expect(t.prompts).toEqual([
      "[Voice transcript; audio was not provided. Tone, speaker identity, and background sounds are unknown.]\nwhich evening works?",
    ]);
  });

  it("is claimed as a voice message 60 s after it was made when its transcript never comes", async () => {
    let now = T;
    const t = over(
      () => [spoken(voice("pending"))],
      () => now,
    );
    now = T + 58_000;
    expect(await t.fallback.consider()).toEqual([]);
    now = T + 59_000;
    expect(await t.fallback.consider()).toEqual(["claimed"]);
    expect(t.prompts).toHaveLength(1);
    expect(t.prompts[0]).toMatch(/^\[Voice message: .*No spoken content or audio was provided to the agent\.\]$/);
  });
});
