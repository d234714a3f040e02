import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { every } from "../../src/shared/clock";
import { AttentionPoller } from "../../src/support/attention";
import { DesktopTurnSupervisor } from "../../src/turns/supervisor";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let desktop: FakeDesktop;
beforeEach(() => {
  desktop = installFakeDesktop();
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  vi.useRealTimers();
  desktop.uninstall();
});

// The times (ms from the start) at which each job ran, over `ms`.
async function runs(ms: number, jobs: Array<[name: string, periodMs: number, startAtMs?: number]>) {
  const seen: Record<string, number[]> = {};
  const stops: Array<() => void> = [];
  let now = 0;
  const starts = [...jobs].sort((a, b) => (a[2] ?? 0) - (b[2] ?? 0));
  for (const [name, period, at = 0] of starts) {
    await vi.advanceTimersByTimeAsync(at - now);
    now = at;
    seen[name] = [];
    stops.push(every(period, () => seen[name].push(Date.now() - t0)));
  }
  await vi.advanceTimersByTimeAsync(ms - now);
  return { seen, stops };
}
let t0 = 0;
beforeEach(() => {
  t0 = Date.now();
});

describe("the page's clock", () => {
  it("runs the polls of whole seconds on one timer, each at its own period", async () => {
    const { seen, stops } = await runs(30000, [
      ["second", 1000],
      ["two", 2000],
      ["fifteen", 15000, 2500],
      ["odd", 250],
    ]);
    expect(seen.two).toEqual([
      2000, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 18000, 20000, 22000, 24000, 26000, 28000, 30000,
    ]);
    expect(seen.second).toHaveLength(30);
    // Started between two ticks: its first run comes on the tick within its period, then a period apart.
    expect(seen.fifteen).toEqual([17000]);
    expect(seen.odd).toHaveLength(120);
    // The base tick and the period that is not whole seconds: two timers for four polls.
    expect(vi.getTimerCount()).toBe(2);
    for (const stop of stops) stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("keeps running the others when one throws, and a stopped job no longer runs", async () => {
    const thrown: unknown[] = [];
    const onError = (event: ErrorEvent) => {
      thrown.push(event.error);
      event.preventDefault();
    };
    window.addEventListener("error", onError);
    const ran: string[] = [];
    const stopFailing = every(1000, () => {
      ran.push("failing");
      throw new Error("poll failed");
    });
    const stopOther = every(1000, () => ran.push("other"));
    await vi.advanceTimersByTimeAsync(1000);
    stopFailing();
    await vi.advanceTimersByTimeAsync(1000);
    stopOther();
    stopOther();
    window.removeEventListener("error", onError);
    expect(ran).toEqual(["failing", "other", "other"]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("runs neither a job stopped by another within the tick nor one started there, which waits its whole period", async () => {
    const ran: string[] = [];
    const stops: Array<() => void> = [];
    let stopLater = () => {};
    stops.push(
      every(1000, () => {
        ran.push(`first@${Date.now() - t0}`);
        if (ran.length > 1) return;
        stopLater();
        stops.push(every(1000, () => ran.push(`started@${Date.now() - t0}`)));
      }),
    );
    stopLater = every(1000, () => ran.push("stopped"));
    await vi.advanceTimersByTimeAsync(2000);
    for (const stop of stops) stop();
    expect(ran).toEqual(["first@1000", "first@2000", "started@2000"]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("wakes the page once a second for the turn supervisor and the attention poll together", async () => {
    desktop.answer.set("cloud_session_load", () => ({
      token: "t",
      accountId: "acct_me",
      expiresAt: "2099-01-01T00:00:00Z",
      deviceId: "d",
    }));
    desktop.answer.set("desktop_chat_active_turns", () => []);
    desktop.answer.set("desktop_chat_subsession_ids", () => []);
    let looks = 0;
    let polls = 0;
    const supervisor = new DesktopTurnSupervisor({
      follow: () => {},
      runPendingSubsessionMessages: async () => void (looks += 1),
    });
    const poller = new AttentionPoller({
      accountId: "acct_me",
      session: async () => ({ accountId: "acct_me", token: "t" }),
      fetchAll: async () => {
        polls += 1;
        return [];
      },
    });
    supervisor.start();
    const unsubscribe = poller.subscribe(() => {});
    await vi.advanceTimersByTimeAsync(10000);
    // At once, then every 1000 and every 2000 ms, on the same tick.
    expect([looks, polls]).toEqual([11, 6]);
    expect(vi.getTimerCount()).toBe(1);
    unsubscribe();
    supervisor.stop();
    expect(vi.getTimerCount()).toBe(0);
  });
});
