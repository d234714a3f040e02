import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { DirectFallback } from "../../src/directChats/fallbackRequests";
import { buildConversation } from "../../src/directChats/conversation";
import type { DirectContext } from "../../src/directChats/requests";
import { encodeAgentResponse } from "../../src/envelopes/agentResponse";
import type { LocalMessage } from "../../src/sync/wire";
import {
  directFallbackKey,
  FallbackClaims,
  NO_REPLY_NOTICE,
  NO_REPLY_NOTICE_MS,
  type FallbackRunRequest,
} from "../../src/turns/fallback";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

const fake = fakeCloudForBlock();
let origin = "";
let desktop: FakeDesktop;
beforeEach(() => {
  origin = fake.origin();
  desktop = installFakeDesktop();
});
afterEach(() => {
  vi.useRealTimers();
  desktop.uninstall();
});

async function signedUp() {
  const client = new CloudApiClient({ origin });
  const account = new CloudAccount({ client });
  await account.signUp({ email: "ada@example.test", password: "long enough" });
  account.dispose();
  const stored = (await cloudSessionStore.load())!;
  return { client, token: stored.token, accountId: stored.accountId };
}

const script = (entry: Record<string, unknown>) =>
  fetch(`${origin}/__fake/script`, {
    method: "POST",
    body: JSON.stringify({ method: "POST", path: "/v1/cloud/agent-runs/claim", ...entry }),
  });
const request = (key: string): FallbackRunRequest => ({
  requestMessageId: "m1",
  sessionId: "s",
  ownerAccountId: "acct_bob",
  requesterAccountId: "acct_a",
  prompt: "hi",
  idempotencyKey: key,
});

describe("fallback claims", () => {
  it("gives each disposition the rules name", async () => {
    const { client, token } = await signedUp();
    const reports: unknown[] = [];
    const claims = new FallbackClaims(
      client,
      async () => token,
      (_line, detail) => reports.push(detail),
    );
    // Queued: claimed, and never asked again.
    expect(await claims.claim(request("k1"))).toBe("claimed");
    expect(await claims.claim(request("k1"))).toBe("already-claimed");
    // One claim of a key at a time.
    await script({ status: 200, body: { run: { status: "queued" } }, delayMs: 100 });
    const first = claims.claim(request("k2"));
    expect(await claims.claim(request("k2"))).toBe("in-flight");
    expect(await first).toBe("claimed");
    // The owner's device is on: try again later; a refusal for good: not asked again.
    await script({ status: 409, body: { errorCode: "owner_online", message: "online" } });
    expect(await claims.claim(request("k3"))).toBe("retryable-failure");
    expect(reports.at(-1)).toEqual({ code: "owner_online", status: 409, disposition: "retry" });
    await script({ status: 403, body: { errorCode: "policy_denied", message: "no" } });
    expect(await claims.claim(request("k4"))).toBe("terminal-failure");
    expect(reports.at(-1)).toMatchObject({ status: 403, disposition: "terminal" });
    expect(await claims.claim(request("k4"))).toBe("terminal-failure");
    // A reply whose run did not start is a failure too.
    await script({ status: 200, body: { run: { status: "failed" } } });
    expect(await claims.claim(request("k5"))).toBe("terminal-failure");
    const logged = (
      (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{ path: string; body: { idempotencyKey: string } }>
    ).filter((e) => e.path === "/v1/cloud/agent-runs/claim");
    expect(logged.map((e) => e.body.idempotencyKey)).toEqual(["k1", "k2", "k3", "k4", "k5"]);
    // Without a session nothing is sent.
    expect(await new FallbackClaims(client, async () => null).claim(request("k6"))).toBe("not-signed-in");
  });

  it("is refused while the owner's desktop announced itself", async () => {
    const { client, token, accountId } = await signedUp();
    await client.desktopReady(token, { agentIds: [`cloud-agent:${accountId}`] });
    const claims = new FallbackClaims(
      client,
      async () => token,
      () => {},
    );
    expect(await claims.claim({ ...request("k1"), ownerAccountId: accountId })).toBe("retryable-failure");
  });
});

const BOB = "acct_bob";
const ctxOf = (me: string): DirectContext => ({
  user: { accountId: me, displayName: "Ada", emailLocalPart: "ada", agentName: "Tamsu" },
  peerAccountId: BOB,
  contactName: "Bob",
  contactAgentName: "Bob's Tamsu",
  ownConversation: false,
  systemContact: false,
});
function message(id: string, from: string, body: string, createdAt = new Date()): LocalMessage {
  return {
    messageId: id,
    fromAccountId: from,
    toAccountId: from === BOB ? "acct_a" : BOB,
    body,
    createdAt: createdAt.toISOString(),
    deliveredAt: null,
    readAt: null,
    direction: from === BOB ? "incoming" : "outgoing",
    sessionId: "session:direct",
    attachments: [],
    voiceMessage: null,
    planCard: null,
    conversationId: "conv",
    conversationSequence: 1,
    clientMessageId: null,
    messageKind: "text",
    canonicalHistoryLocalMessageId: null,
    version: 1,
    editedAt: null,
    deletedAt: null,
    reactions: [],
  };
}

describe("the user's requests to a contact's agent", () => {
  it("asks the cloud to run the contact's agent, looks again after 5 s while the owner's device is on, and stops once answered", async () => {
    const { client, token } = await signedUp();
    const me = "acct_a";
    const claimed: string[] = [];
    let answered = 0;
    const claims = new FallbackClaims(
      {
        claimFallbackRun: async (t, body) => {
          claimed.push((body as { idempotencyKey: string }).idempotencyKey);
          try {
            return await client.claimFallbackRun(t, body);
          } finally {
            answered += 1;
          }
        },
      },
      async () => token,
      () => {},
    );
    let messages = [
      message("m1", me, "@bobtamsu are you there?"),
      message("m2", me, "plain hello"),
      message("m3", BOB, "@adatamsu hi"),
    ];
    const redraws: number[] = [];
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const fallback = new DirectFallback({
      accountId: me,
      claims,
      waitEnded: () => redraws.push(Date.now()),
      chats: () => [{ ctx: ctxOf(me), messages }],
    });
    await script({ status: 409, body: { errorCode: "owner_online", message: "online" } });
    expect(await fallback.consider([{ ctx: ctxOf(me), messages }])).toEqual(["retryable-failure"]);
    expect(claimed).toEqual([directFallbackKey("m1", BOB)]);
    await vi.advanceTimersByTimeAsync(5000);
    await vi.waitFor(() => expect(answered).toBe(2));
    await vi.advanceTimersByTimeAsync(10);
    expect(claimed).toHaveLength(2);
    // The cloud queued it now: no more claims, however often the chat changes.
    expect(await fallback.consider([{ ctx: ctxOf(me), messages }])).toEqual(["already-claimed"]);
    // Its answer came: nothing waits.
    messages = [
      ...messages,
      message("r1", BOB, encodeAgentResponse({ requestId: "m1", text: "here", deliveryState: "complete" })),
    ];
    expect(await fallback.consider([{ ctx: ctxOf(me), messages }])).toEqual([]);
    // The chat was told to draw again when the wait ran out.
    await vi.advanceTimersByTimeAsync(NO_REPLY_NOTICE_MS);
    expect(redraws).toHaveLength(1);
    fallback.dispose();
  });

  it("shows the no-reply notice in place of the waiting row once the wait ran out, and the answer once it came", () => {
    const me = "acct_a";
    const asked = new Date(Date.now() - NO_REPLY_NOTICE_MS - 1000);
    const build = (messages: LocalMessage[], nowMs: number) =>
      buildConversation({
        key: "k",
        kind: "person",
        ctx: ctxOf(me),
        ownAgentChat: false,
        messages,
        ownAgentName: "Ada's Tamsu",
        sessionTitle: null,
        sessionId: null,
        localTurnsByRequestId: new Map(),
        readInboundIds: new Set(),
        readCursor: null,
        nowMs,
      }).messages;
    const request = [message("m1", me, "@bobtamsu are you there?", asked)];
    const waiting = build(request, asked.getTime() + 1000);
    expect(waiting.map((r) => r.derived ?? null)).toEqual([null, "processing"]);
    const late = build(request, Date.now());
    expect(late.map((r) => [r.derived ?? null, r.text, r.deliveryState])).toEqual([
      [null, "@bobtamsu are you there?", "delivered"],
      ["no-reply", NO_REPLY_NOTICE, "failed"],
    ]);
    expect(late[1].id).toBe(`msg:cloud-agent-offline:m1:${BOB}`);
    const answered = build(
      [
        ...request,
        message("r1", BOB, encodeAgentResponse({ requestId: "m1", text: "here now", deliveryState: "complete" })),
      ],
      Date.now(),
    );
    expect(answered.map((r) => r.text)).toEqual(["@bobtamsu are you there?", "here now"]);
  });
});

describe("a voice request to a contact's agent", () => {
  it("is claimed with its transcript once that arrives, not before", async () => {
    const me = "acct_a";
    const prompts: string[] = [];
    const claims = {
      claim: async (request: FallbackRunRequest) => (prompts.push(request.prompt), "claimed"),
    } as unknown as FallbackClaims;
    const voice = (status: "pending" | "ready", transcript = "") => ({
      mediaId: "media-1",
      mimeType: "audio/mp4",
      durationMs: 2000,
      waveformSamples: [],
      transcript,
      transcription: { status, sourceVersion: "media-1", engine: "legacy", attempts: 0 },
    });
    const pending = { ...message("v1", me, "@bobtamsu"), voiceMessage: voice("pending") };
    const fallback = new DirectFallback({ accountId: me, claims, waitEnded: () => {}, chats: () => [] });
    expect(await fallback.consider([{ ctx: ctxOf(me), messages: [pending] }])).toEqual([]);
    const ready = { ...pending, voiceMessage: voice("ready", "are you free at noon?") };
    expect(await fallback.consider([{ ctx: ctxOf(me), messages: [ready] }])).toEqual(["claimed"]);
    expect(prompts).toEqual([
      "[Voice transcript; audio was not provided. Tone, speaker identity, and background sounds are unknown.]\nare you free at noon?",
    ]);
    fallback.dispose();
  });
});
