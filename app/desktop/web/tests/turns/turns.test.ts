import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { resetDeviceIdentityForTests } from "../../src/cloud/deviceIdentity";
import { ExecutionLease, LEASE_LOST, type LeaseClock } from "../../src/turns/lease";
import { cloudContextMessages } from "../../src/turns/context";
import { acceptsStatus, finalAnswer, localFailureSnapshot } from "../../src/turns/snapshots";
import { TURN_CHANGED_EVENT, TurnWatchers } from "../../src/turns/watchers";
import type { TurnSnapshot } from "../../src/turns/snapshots";
import { readinessAgentIds } from "../../src/turns/supervisor";
import { publishProviderAuth, secureCloudOrigin } from "../../src/turns/providerAuthSync";
import { createFakeCloud } from "../../fakes/fake-cloud.mjs";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let cloud: ReturnType<typeof createFakeCloud>;
let origin = "";
let desktop: FakeDesktop;
beforeAll(async () => {
  cloud = createFakeCloud();
  origin = `http://127.0.0.1:${await cloud.listen(0)}`;
});
afterAll(() => cloud.close());
beforeEach(async () => {
  await fetch(`${origin}/__fake/reset`, { method: "POST" });
  cloudSessionStore.reset();
  resetDeviceIdentityForTests();
  desktop = installFakeDesktop();
});
afterEach(() => desktop.uninstall());

async function signedUp() {
  const client = new CloudApiClient({ origin });
  const account = new CloudAccount({ client });
  await account.signUp({ email: "lease@example.test", password: "long enough" });
  account.dispose();
  const stored = (await cloudSessionStore.load())!;
  return { client, token: stored.token, accountId: stored.accountId };
}

class ManualClock implements LeaseClock {
  t = 1_000_000;
  ticks: Array<() => unknown> = [];
  now() {
    return this.t;
  }
  // The timers' next round, waited for.
  async fire() {
    await Promise.all(this.ticks.map((tick) => tick()));
  }
  every(_ms: number, tick: () => unknown) {
    this.ticks.push(tick);
    return () => {
      this.ticks = this.ticks.filter((t) => t !== tick);
    };
  }
}

describe("execution lease", () => {
  it("claims, adds the runtime identity to the context, and when a renewal fails cancels the turn and refuses progress", async () => {
    const { client, token, accountId } = await signedUp();
    const clock = new ManualClock();
    const request = {
      requestMessageId: "m1",
      sessionId: "s1",
      ownerAccountId: accountId,
      requesterAccountId: accountId,
      prompt: "hi",
      idempotencyKey: "request:m1",
    };
    const lease = (await ExecutionLease.acquire(client, token, request, clock))!;
    expect(lease.deadline).toBe(1_030_000);
    const context = lease.contextMessages([
      { id: "requester:x" },
      { id: "keep", text: "a" },
      { id: "cloud-group-persona:p" },
    ]);
    expect(context.map((c) => c.id)).toEqual(["keep", `runtime-identity:${lease.runId}`]);
    expect(await lease.admitted()).toBe(true);
    // a second device cannot claim the same request meanwhile
    expect(await ExecutionLease.acquire(client, token, request, clock)).toBeNull();

    lease.attach("turn-1");
    clock.t += 10_000;
    await clock.fire();
    expect(lease.deadline).toBe(1_040_000);
    expect(desktop.calls.find((c) => c[0] === "desktop_chat_renew_execution_lease")?.[1]).toEqual({
      turnId: "turn-1",
      deadlineMs: 1_040_000,
    });

    await fetch(`${origin}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({
        method: "POST",
        path: `/v1/cloud/agent-runs/desktop/${lease.runId}/renew`,
        status: 500,
        body: {},
      }),
    });
    clock.t += 10_000;
    await clock.fire();
    expect(() => lease.deadline).toThrow(LEASE_LOST);
    expect(desktop.calls.filter((c) => c[0] === "desktop_chat_cancel_turn").map((c) => c[1])).toEqual([
      { turnId: "turn-1" },
    ]);
    await expect(lease.sendMessage("body", "cm")).rejects.toThrow(LEASE_LOST);
    lease.dispose();
  });

  it("refuses a claim whose runtime identity names another requester", async () => {
    const { client, token, accountId } = await signedUp();
    await fetch(`${origin}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({
        method: "POST",
        path: "/v1/cloud/agent-runs/desktop/claim",
        status: 200,
        body: {
          acquired: true,
          runId: "r",
          turnIdentity: { ownerAccountId: accountId, requesterAccountId: "acct_other" },
        },
      }),
    });
    await expect(
      ExecutionLease.acquire(client, token, {
        requestMessageId: "m",
        sessionId: "s",
        ownerAccountId: accountId,
        requesterAccountId: accountId,
        prompt: "p",
        idempotencyKey: "k",
      }),
    ).rejects.toThrow("The execution lease did not provide a matching runtime identity.");
  });
});

describe("turn watchers", () => {
  const turns = new TurnWatchers();
  it("polls the own turn until it completes, with one watcher per turn", async () => {
    let reads = 0;
    desktop.answer.set("desktop_chat_turn_state", () => {
      reads += 1;
      return { id: "t", completed: reads >= 3, succeeded: true, assistantText: "x".repeat(reads) };
    });
    const shown: string[] = [];
    let finished = 0;
    const callbacks = {
      show: (s: { assistantText?: string }) => shown.push(s.assistantText ?? ""),
      finished: () => void (finished += 1),
      failed: () => {},
    };
    const started = Date.now();
    await Promise.all([turns.watchLocal("t", callbacks), turns.watchLocal("t", callbacks)]);
    expect(shown).toEqual(["x", "xx", "xxx"]);
    expect(finished).toBe(1);
    expect(Date.now() - started).toBeLessThan(1000);
  });

  it("reads the own turn at once when the back end says it changed, also when it said so during a read", async () => {
    let reads = 0;
    let held: (() => void) | null = null;
    desktop.answer.set("desktop_chat_turn_state", async () => {
      reads += 1;
      if (reads === 2) await new Promise<void>((resume) => (held = resume));
      return { id: "t", completed: reads >= 3, succeeded: true, assistantText: "x".repeat(reads) };
    });
    const shown: string[] = [];
    const callbacks = {
      show: (s: { assistantText?: string }) => shown.push(s.assistantText ?? ""),
      finished: () => {},
      failed: () => {},
    };
    // A period longer than the test: only the back end's word moves the watcher on.
    const work = turns.watchLocal(
      "t",
      callbacks,
      { id: "t", completed: false, assistantText: "" } as TurnSnapshot,
      600_000,
    );
    // What the back end said before the watcher listened is read at once.
    await vi.waitFor(() => expect(reads).toBe(1));
    desktop.emit(TURN_CHANGED_EVENT, { turnId: "another" });
    await new Promise((r) => setTimeout(r, 30));
    expect(reads).toBe(1);
    desktop.emit(TURN_CHANGED_EVENT, { turnId: "t" });
    await vi.waitFor(() => expect(held).not.toBeNull());
    desktop.emit(TURN_CHANGED_EVENT, { turnId: "t" });
    held!();
    await work;
    expect(reads).toBe(3);
    expect(shown).toEqual(["", "x", "xx", "xxx"]);
  });
});

describe("texts and rules of turns", () => {
  it.each([
    [{ id: "t", completed: true, succeeded: true, assistantText: "  answer " }, false, "answer", "complete"],
    [{ id: "t", completed: true, succeeded: false, status: "cancelled" }, true, "Request stopped.", "cancelled"],
    [
      { id: "t", completed: true, succeeded: false, error: "No OpenAI credentials are available" },
      true,
      "No provider configured yet.",
      "failed",
    ],
    [{ id: "t", completed: true, succeeded: false, error: "rate limited" }, true, "Failed: rate limited", "failed"],
    [{ id: "t", completed: true, succeeded: false }, true, "Cloud agent returned no text response", "failed"],
    [{ id: "t", completed: true, succeeded: false }, false, "Tamsu could not finish this reply. Try again.", "failed"],
  ])("%j (from a peer: %s) answers %j", (turn, fromPeer, text, state) => {
    expect(finalAnswer(turn, fromPeer)).toEqual({ text, deliveryState: state });
  });

  it("keeps agent-turn statuses in their order", () => {
    const cases: Array<[string | null, string | null, boolean]> = [
      [null, "queued", true],
      ["queued", null, false],
      ["queued", "processing", true],
      ["processing", "queued", false],
      ["complete", "failed", false],
      ["failed", "complete", true],
      ["cancelled", "cancelled", true],
    ];
    for (const [current, next, ok] of cases) expect(acceptsStatus(current, next)).toBe(ok);
  });

  it("drops reserved ids and the system role from cloud context", () => {
    const kept = cloudContextMessages([
      { id: "runtime-identity:x" },
      { id: "cloud-group-persona:x" },
      { id: "cloud-group-mention-permissions:x" },
      { id: "cloud-agent-definition:x" },
      { id: "requester:x" },
      { id: "a", role: "System" },
      { id: "b", contextRole: "system" },
      { id: "c", role: "user" },
      null,
      "text",
    ]);
    expect(kept.map((k) => k.id)).toEqual(["c"]);
    expect(localFailureSnapshot("r", "s", "p", new Error("missing_provider_auth")).message).toBe(
      "No provider configured yet.",
    );
    expect(
      readinessAgentIds(
        "acct_a",
        [{ agentId: "cloud_agent_2" }, { agentId: "cloud_agent_1", archived: true }, { agentId: "cloud_agent_0" }],
        true,
      ),
    ).toEqual(["cloud-agent:acct_a", "cloud_agent_0", "cloud_agent_2"]);
    expect(readinessAgentIds("acct_a", [], false)).toEqual([]);
  });

  it("publishes provider credentials only for the intent's own account and over a safe origin", async () => {
    const { client, accountId } = await signedUp();
    desktop.answer.set("desktop_cloud_provider_auth_snapshot_payload", () => ({
      authChoice: "env",
      apiKey: "sk-secret",
    }));
    const intent = {
      accountId,
      deviceId: null,
      providerId: "openai",
      configured: true,
      reason: "active-choice-changed",
      revision: 1,
    };
    expect(await publishProviderAuth(client, { ...intent, accountId: "acct_other" }, () => 1)).toBe("stale");
    expect(await publishProviderAuth(new CloudApiClient({ origin: "http://cloud.example" }), intent, () => 1)).toBe(
      "not-ready",
    );
    expect(await publishProviderAuth(client, intent, () => 2)).toBe("stale");
    expect(await publishProviderAuth(client, intent, () => 1)).toBe("complete");
    expect(secureCloudOrigin("https://api.tamsu.app")).toBe(true);
  });
});
