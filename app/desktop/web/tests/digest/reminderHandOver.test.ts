import { afterEach, describe, expect, it } from "vitest";
import { handReminders } from "../../src/digest/background";
import type { CloudCalendarEvent } from "../../src/digest/types";

// A bridge that answers each call only when the test says so.
function installBridge() {
  const calls: Array<{ ids: string[]; answer: (value: unknown) => void; fail: (error: unknown) => void }> = [];
  Object.defineProperty(window, "__TAMSU__", {
    configurable: true,
    value: {
      label: "main",
      invoke: (name: string, args?: { events: Array<{ id: string }> }) =>
        new Promise((answer, fail) => {
          if (name === "desktop_digest_reminders")
            calls.push({ ids: (args?.events ?? []).map((e) => e.id), answer, fail });
        }),
      listen: async () => () => {},
    },
  });
  return calls;
}

afterEach(() => {
  delete (window as { __TAMSU__?: unknown }).__TAMSU__;
});

const event = (id: string) =>
  ({
    id,
    title: id,
    startAt: "2026-01-01T09:00:00Z",
    reminderAt: "2026-01-01T08:00:00Z",
    revision: 1,
  }) as CloudCalendarEvent;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("handing the reminders to the desktop", () => {
  it("sends each list only once the one before it answered, in the order made, past a failed one", async () => {
    const calls = installBridge();
    const first = handReminders("acct", [event("old")], false);
    const second = handReminders("acct", [event("old"), event("call")], false);
    const third = handReminders("acct", [event("call")], true);
    await settle();
    expect(calls.map((c) => c.ids)).toEqual([["old"]]);

    calls[0].fail("no server");
    await expect(first).rejects.toThrow();
    await settle();
    expect(calls.map((c) => c.ids)).toEqual([["old"], ["old", "call"]]);

    calls[1].answer("granted");
    expect(await second).toBe("granted");
    await settle();
    expect(calls.map((c) => c.ids)).toEqual([["old"], ["old", "call"], ["call"]]);
    calls[2].answer("denied");
    expect(await third).toBe("denied");
  });
});
