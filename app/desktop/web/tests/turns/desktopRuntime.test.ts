import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { startOwnPresence } from "../../src/cloud/presence";
import { DesktopTurnSupervisor, ReadinessAnnouncer } from "../../src/turns/supervisor";
import {
  ContactIdentities,
  intentCandidate,
  ProviderAuthPublisher,
  PROVIDER_AUTH_RETRY_MS,
} from "../../src/turns/desktopRuntime";
import { TurnWatchers } from "../../src/turns/watchers";
import type { Contact } from "../../src/people/contactRecords";
import type { DesktopAuthState } from "../../src/providers/providerViews";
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

async function signedUp(email = "runtime@example.test") {
  const client = new CloudApiClient({ origin });
  const account = new CloudAccount({ client });
  await account.signUp({ email, password: "long enough" });
  account.dispose();
  const stored = (await cloudSessionStore.load())!;
  return { client, token: stored.token, accountId: stored.accountId };
}

type LogEntry = { method: string; path: string; body: unknown; headers: Record<string, string> };
const logged = async (part: string): Promise<LogEntry[]> =>
  ((await (await fetch(`${origin}/__fake/log`)).json()) as LogEntry[]).filter((e) => e.path.includes(part));
// Waits on real time (the tests fake only the timers they step), as vi.waitFor would step faked ones.
const until = async (check: () => unknown | Promise<unknown>) => {
  for (let i = 0; i < 200; i += 1) {
    try {
      await check();
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 10));
    }
  }
  await check();
};
// Lets the page's promises and the fake's answers run while the timers stand still.
const settle = async () => {
  for (let i = 0; i < 5; i += 1) await vi.advanceTimersByTimeAsync(20);
};

describe("own presence", () => {
  it("says online at once, beats every 10 s, and goes offline with keepalive when the page is hidden for good", async () => {
    const { client, accountId } = await signedUp();
    const sent: Array<{ path: string; keepalive: boolean }> = [];
    const real = client.presence.bind(client);
    client.presence = async (token, state) => {
      sent.push({ path: state, keepalive: state === "offline" });
      return real(token, state);
    };
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const stop = startOwnPresence(client, accountId);
    await until(() => expect(sent.map((s) => s.path)).toEqual(["online"]));
    await vi.advanceTimersByTimeAsync(9999);
    expect(sent.map((s) => s.path)).toEqual(["online"]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(10000);
    await until(() => expect(sent.map((s) => s.path)).toEqual(["online", "heartbeat", "heartbeat"]));
    window.dispatchEvent(new Event("pagehide"));
    await until(async () => expect((await logged("/presence/offline")).length).toBe(1));
    stop();
    await vi.advanceTimersByTimeAsync(30000);
    expect(sent.filter((s) => s.path === "heartbeat")).toHaveLength(2);
    const calls = (await logged("/v1/cloud/presence/")).map((e) => e.path.split("/").pop());
    expect(calls).toEqual(["online", "heartbeat", "heartbeat", "offline"]);
  });

  it("reaches the account's contacts through the fake cloud: online while it beats, offline once it leaves", async () => {
    const bob = await signedUp("bob@example.test");
    const bobToken = bob.token;
    cloudSessionStore.reset();
    desktop.uninstall();
    desktop = installFakeDesktop();
    const ada = await signedUp("ada@example.test");
    // Bob asks, Ada accepts: they are contacts.
    const asked = (await (
      await fetch(`${origin}/v1/cloud/contacts/requests`, {
        method: "POST",
        headers: { authorization: `Bearer ${bobToken}`, "content-type": "application/json" },
        body: JSON.stringify({ peerAccountId: ada.accountId }),
      })
    ).json()) as { requestId?: string; request?: { requestId: string } };
    const requestId = asked.requestId ?? asked.request?.requestId;
    await fetch(`${origin}/v1/cloud/contacts/requests/${requestId}/accept`, {
      method: "POST",
      headers: { authorization: `Bearer ${ada.token}` },
    });
    const adaSeenByBob = async () => {
      const reply = (await (
        await fetch(`${origin}/v1/cloud/presence/contacts`, { headers: { authorization: `Bearer ${bobToken}` } })
      ).json()) as { presence: Array<{ account_id: string; status: string }> };
      return reply.presence.find((p) => p.account_id === ada.accountId)?.status;
    };
    expect(await adaSeenByBob()).toBe("offline");
    const stop = startOwnPresence(ada.client, ada.accountId);
    await vi.waitFor(async () => expect(await adaSeenByBob()).toBe("online"));
    window.dispatchEvent(new Event("beforeunload"));
    await vi.waitFor(async () => expect(await adaSeenByBob()).toBe("offline"));
    stop();
  });
});

describe("readiness", () => {
  it("announces the agents at once and every 10 s, is ready only after a list went through, and not after a failure", async () => {
    const { client, accountId } = await signedUp();
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let ids = [`cloud-agent:${accountId}`];
    let readies = 0;
    const announcer = new ReadinessAnnouncer(
      client,
      () => ids,
      accountId,
      () => (readies += 1),
    );
    announcer.start();
    await until(() => expect(announcer.ready).toBe(true));
    expect(readies).toBe(1);
    expect((await logged("/agent-runs/desktop/ready")).map((e) => e.body)).toEqual([
      { agentIds: [`cloud-agent:${accountId}`] },
    ]);
    // The cloud refuses the next one: not ready, and said so.
    await fetch(`${origin}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({
        method: "POST",
        path: "/v1/cloud/agent-runs/desktop/ready",
        status: 503,
        body: { errorCode: "server_error", message: "down" },
      }),
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await vi.advanceTimersByTimeAsync(10000);
    await until(() => expect(announcer.ready).toBe(false));
    expect(warn).toHaveBeenCalledWith("[desktop-runtime] readiness failed");
    await vi.advanceTimersByTimeAsync(10000);
    await until(() => expect(announcer.ready).toBe(true));
    expect(readies).toBe(2);
    // A runtime that is not ready announces no agents, and is not ready.
    ids = [];
    await vi.advanceTimersByTimeAsync(10000);
    await until(async () => expect((await logged("/agent-runs/desktop/ready")).at(-1)?.body).toEqual({ agentIds: [] }));
    expect(announcer.ready).toBe(false);
    announcer.stop();
    warn.mockRestore();
  });
});

describe("turn supervisor", () => {
  it("follows each new active turn once a second, sends subsession turns to their sync, and forgets what it saw on an account change", async () => {
    const { accountId } = await signedUp();
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let active = [{ id: "t1", sessionId: "s1", completed: false }];
    desktop.answer.set("desktop_chat_active_turns", () => active);
    desktop.answer.set("desktop_chat_subsession_ids", () => ["sub1"]);
    const followed: string[] = [];
    const synced: string[] = [];
    const supervisor = new DesktopTurnSupervisor({
      follow: (t) => followed.push(t.id),
      syncSubsession: (id) => synced.push(id),
    });
    supervisor.start();
    await until(() => expect(followed).toEqual(["t1"]));
    // Every subsession once for the account.
    expect(synced).toEqual(["sub1"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(followed).toEqual(["t1"]);
    active = [
      ...active,
      { id: "t2", sessionId: "sub1", completed: false },
      { id: "t3", sessionId: "s2", completed: false },
    ];
    await vi.advanceTimersByTimeAsync(1000);
    await until(() => expect(followed).toEqual(["t1", "t3"]));
    expect(synced).toEqual(["sub1", "sub1"]);
    // A turn that ended and runs again later is new again.
    active = [];
    await vi.advanceTimersByTimeAsync(1000);
    active = [{ id: "t1", sessionId: "s1", completed: false }];
    await vi.advanceTimersByTimeAsync(1000);
    await until(() => expect(followed).toEqual(["t1", "t3", "t1"]));
    // Another account: the subsessions are synced again.
    desktop.answer.set("cloud_session_load", () => ({
      token: "other",
      accountId: "acct_other",
      expiresAt: "2099-01-01T00:00:00Z",
      deviceId: "d",
    }));
    cloudSessionStore.reset();
    await vi.advanceTimersByTimeAsync(1000);
    await until(() => expect(synced).toEqual(["sub1", "sub1", "sub1"]));
    expect(followed).toEqual(["t1", "t3", "t1", "t1"]);
    supervisor.stop();
    expect(accountId).toMatch(/^acct_/);
  });

  it("asks the pending messages and the supervisor's two reads at once, so a tick waits out one round trip", async () => {
    await signedUp("together@example.test");
    let asked = () => {};
    const both = new Promise<void>((r) => (asked = r));
    let readsOut = false;
    // The active turns are answered only once the subsessions were asked too.
    desktop.answer.set("desktop_chat_active_turns", async () => {
      await both;
      return [{ id: "t1", sessionId: "s1", completed: false }];
    });
    desktop.answer.set("desktop_chat_subsession_ids", () => {
      asked();
      readsOut = true;
      return [];
    });
    const followed: string[] = [];
    // The pending messages' answer takes a while: the reads go out meanwhile, not after it.
    let readsDuringPending = false;
    const supervisor = new DesktopTurnSupervisor({
      follow: (t) => followed.push(t.id),
      runPendingSubsessionMessages: async () => {
        await until(() => expect(readsOut).toBe(true)).catch(() => undefined);
        readsDuringPending = readsOut;
      },
    });
    await supervisor.tick();
    expect(followed).toEqual(["t1"]);
    expect(readsDuringPending).toBe(true);
  });

  it("lets a second watcher of a running turn join the one poll and see it through", async () => {
    let reads = 0;
    let joined = () => {};
    const join = new Promise<void>((r) => (joined = r));
    desktop.answer.set("desktop_chat_turn_state", async () => {
      reads += 1;
      const at = reads;
      // The third read waits until the second watcher is in.
      if (at === 3) await join;
      return { id: "t", completed: at >= 10, succeeded: true, assistantText: "x".repeat(at) };
    });
    const first: string[] = [];
    const second: string[] = [];
    let finished = 0;
    const turns = new TurnWatchers();
    const one = turns.watchLocal(
      "t",
      { show: (s) => first.push(s.assistantText ?? ""), finished: () => void (finished += 1), failed: () => {} },
      undefined,
      5,
    );
    await vi.waitFor(() => expect(reads).toBe(3));
    const two = turns.watchLocal("t", {
      show: (s) => second.push(s.assistantText ?? ""),
      finished: () => void (finished += 1),
      failed: () => {},
    });
    joined();
    await Promise.all([one, two]);
    // One poll for both; the second was shown the latest snapshot at once, then each later one.
    expect(reads).toBe(10);
    expect(first).toHaveLength(10);
    expect(second).toEqual(first.slice(1));
    expect(finished).toBe(2);
  });
});

const auth = (
  providers: Array<{
    id: string;
    configured: boolean;
    options?: Array<{ value: string; active: boolean }>;
    preferredModel?: string | null;
  }>,
): DesktopAuthState => ({
  authPath: "",
  hasAnyAuth: providers.some((p) => p.configured),
  providers: providers.map((p) => ({
    id: p.id,
    label: p.id,
    statusSummary: "",
    loginHint: "",
    envVar: null,
    helpUrl: null,
    supportsOauth: false,
    supportsApiKey: true,
    configured: p.configured,
    authority: null,
    baseUrl: null,
    preferredModel: p.preferredModel ?? null,
    options: (p.options ?? []).map((o) => ({ ...o, method: "api-key", label: o.value, detail: "" })),
    local: false,
    methodTitle: null,
    methodDetail: null,
    modelNameHints: [],
    modelHintRank: 0,
    modelPreferences: [],
  })),
});

describe("provider credentials for fallback runs", () => {
  const intent = {
    accountId: "acct_a",
    deviceId: "dev_a",
    providerId: "openai-codex",
    reason: "active-choice-changed",
    revision: 1,
  };

  it.each([
    [
      "the configured one of the provider",
      [
        { id: "openai", configured: false },
        {
          id: "openai",
          configured: true,
          options: [
            { value: "env", active: false },
            { value: "oauth", active: true },
          ],
          preferredModel: "gpt",
        },
      ],
      { providerId: "openai", configured: true, authChoice: "oauth", model: "gpt" },
    ],
    [
      "the first when none is configured",
      [{ id: "openai", configured: false, options: [{ value: "env", active: false }] }],
      { providerId: "openai", configured: false, authChoice: "env", model: null },
    ],
    ["none of another provider", [{ id: "anthropic", configured: true }], null],
  ])("takes %s", (_name, providers, expected) => {
    const candidate = intentCandidate(intent, auth(providers));
    expect(
      candidate === null
        ? null
        : {
            providerId: candidate.providerId,
            configured: candidate.configured,
            authChoice: candidate.authChoice,
            model: candidate.model,
          },
    ).toEqual(expected);
  });

  it("publishes the latest of quick changes, runs a completed intent once, and tries one that is not ready again after 1.5 s", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const published: Array<[string, number]> = [];
    let answer: "complete" | "not-ready" = "not-ready";
    const publisher = new ProviderAuthPublisher(
      new CloudApiClient({ origin }),
      () => auth([{ id: "openai", configured: true, options: [{ value: "env", active: true }] }]),
      async (_c, i, current) => {
        published.push([i.reason, i.revision]);
        return i.revision === current() ? answer : "stale";
      },
    );
    publisher.offer(intent);
    await settle();
    expect(published).toEqual([["active-choice-changed", 1]]);
    answer = "complete";
    await vi.advanceTimersByTimeAsync(PROVIDER_AUTH_RETRY_MS);
    expect(published).toEqual([
      ["active-choice-changed", 1],
      ["active-choice-changed", 1],
    ]);
    // Done: offering it again does nothing.
    publisher.offer(intent);
    await vi.advanceTimersByTimeAsync(PROVIDER_AUTH_RETRY_MS * 2);
    expect(published).toHaveLength(2);
    // Two changes at once: the later one is what goes out.
    publisher.offer({ ...intent, revision: 2 });
    publisher.offer({ ...intent, revision: 3 });
    await vi.advanceTimersByTimeAsync(PROVIDER_AUTH_RETRY_MS * 2);
    expect(published.slice(2).filter(([, r]) => r === 3)).toHaveLength(1);
    expect(published.at(-1)).toEqual(["active-choice-changed", 3]);
    publisher.stop();
  });

  it("revokes every snapshot of a provider logged out without a credential left, and reports a failed publish without its payload", async () => {
    const { client, accountId } = await signedUp();
    const { deviceId } = (await cloudSessionStore.load())!;
    desktop.answer.set("desktop_cloud_provider_auth_snapshot_payload", () => ({
      provider: "openai",
      apiKey: "sk-secret",
    }));
    // Two devices' worth of snapshots in the cloud.
    for (const revision of [1, 2]) {
      const publisher = new ProviderAuthPublisher(client, () =>
        auth([{ id: "openai", configured: true, options: [{ value: "env", active: true }] }]),
      );
      publisher.offer({ accountId, deviceId, providerId: "openai", reason: "active-choice-changed", revision });
      await vi.waitFor(async () =>
        expect((await logged("/agent-provider-auth/snapshots")).filter((e) => e.method === "POST")).toHaveLength(
          revision,
        ),
      );
      publisher.stop();
    }
    const revoker = new ProviderAuthPublisher(client, () => auth([{ id: "openai", configured: false }]));
    revoker.offer({ accountId, deviceId, providerId: "openai", reason: "provider-logout", revision: 3 });
    await vi.waitFor(async () =>
      expect((await logged("/agent-provider-auth/snapshots/")).filter((e) => e.method === "DELETE")).toHaveLength(2),
    );
    const current = (await (
      await fetch(`${origin}/v1/cloud/agent-provider-auth/snapshots/current?provider=openai`, {
        headers: { authorization: `Bearer ${(await cloudSessionStore.load())!.token}` },
      })
    ).json()) as { snapshot: unknown };
    expect(current.snapshot).toBeNull();
    revoker.stop();
    // A publish the cloud refuses: warned by its area only.
    await fetch(`${origin}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({
        method: "POST",
        path: "/v1/cloud/agent-provider-auth/snapshots",
        status: 500,
        body: { errorCode: "server_error", message: "sk-secret leaked?" },
      }),
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const failing = new ProviderAuthPublisher(client, () =>
      auth([{ id: "openai", configured: true, options: [{ value: "env", active: true }] }]),
    );
    failing.offer({ accountId, deviceId, providerId: "openai", reason: "active-choice-changed", revision: 4 });
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[cloud-provider-auth-sync] publish failed"));
    expect(JSON.stringify(warn.mock.calls)).not.toContain("sk-secret");
    failing.stop();
    warn.mockRestore();
  });
});

describe("contact identities", () => {
  const contact = (accountId: string, displayName: string): Contact => ({
    accountId,
    tamsuId: null,
    displayName,
    avatarUrl: null,
    nodeId: null,
    createdAt: null,
    kind: "person",
    cloudAgentId: null,
    supportTicketEnabled: false,
  });

  it("writes every person's identity when the list changes, and again after a failure", async () => {
    const written: string[] = [];
    let fail = false;
    const identities = new ContactIdentities(async (identity) => {
      if (fail) throw new Error("store busy");
      written.push(`${identity.id}=${identity.displayName}`);
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await identities.changed([contact("acct_b", "Bob")])).toBe(true);
    expect(await identities.changed([contact("acct_b", "Bob")])).toBe(false);
    fail = true;
    expect(await identities.changed([contact("acct_b", "Bobby")])).toBe(false);
    fail = false;
    expect(await identities.changed([contact("acct_b", "Bobby")])).toBe(true);
    expect(written).toEqual(["human:acct_b=Bob", "human:acct_b=Bobby"]);
    warn.mockRestore();
  });
});
