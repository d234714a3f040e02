import { afterEach, expect, test, vi } from "vitest";
import { invokeDesktopCommand } from "../../src/bridge/desktop";
import {
  cleanMetrics,
  sessionMessagesShown,
  sessionRowClicked,
  SPAN_EVENT,
  type SpanRecord,
} from "../../src/bridge/performance";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let desktop: FakeDesktop | null = null;
afterEach(() => {
  desktop?.uninstall();
  desktop = null;
  delete window.__TAMSU_PERF_DIAGNOSTICS__;
});

function spans() {
  const seen: SpanRecord[] = [];
  const listen = (e: Event) => seen.push((e as CustomEvent<SpanRecord>).detail);
  window.addEventListener(SPAN_EVENT, listen);
  return { seen, stop: () => window.removeEventListener(SPAN_EVENT, listen) };
}

test("the canonical page and catalogue reads are measured only while diagnostics are on, a failure counting one error", async () => {
  desktop = installFakeDesktop();
  const catalog = {
    sessions: [{ id: "s1" }, { id: "s2" }],
    summaries: [{ sessionId: "s1" }],
    identities: [],
    participants: [],
    messages: [],
  };
  desktop.answer.set("desktop_canonical_session_catalog", () => catalog);
  desktop.answer.set("desktop_canonical_session_messages", () => ({
    messages: [{ id: "m1" }, { id: "m2" }, { id: "é" }],
  }));
  const events = spans();
  await invokeDesktopCommand("desktop_canonical_session_catalog");
  expect(events.seen).toEqual([]);

  window.__TAMSU_PERF_DIAGNOSTICS__ = true;
  const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
  await invokeDesktopCommand("desktop_canonical_session_catalog");
  await invokeDesktopCommand("desktop_canonical_session_messages", {
    sessionId: "s1",
    beforeSequenceNum: null,
    limit: 50,
  });
  await invokeDesktopCommand("desktop_chat_read_attachment", { path: "/x" }).catch(() => undefined);
  desktop.fail.set("desktop_canonical_session_messages", "Session store is unavailable");
  await expect(invokeDesktopCommand("desktop_canonical_session_messages", { sessionId: "s1" })).rejects.toThrow(
    "Session store is unavailable",
  );
  events.stop();
  expect(events.seen.map((s) => [s.name, s.metrics])).toEqual([
    [
      "canonical-catalog-ipc",
      {
        resultClass: "success",
        sessionCount: 2,
        rowCount: 1,
        payloadBytes: new TextEncoder().encode(JSON.stringify(catalog)).length,
      },
    ],
    ["canonical-page-ipc", { resultClass: "success", messageCount: 3, payloadBytes: 50 }],
    ["canonical-page-ipc", { resultClass: "failed", errorCount: 1 }],
  ]);
  // Whole microseconds, up to the binary fraction a thousandth cannot be written in (1.005 * 1000 is 1004.999…).
  const microseconds = (ms: number) => Math.abs(ms * 1000 - Math.round(ms * 1000)) < 1e-6;
  expect(events.seen.every((s) => s.durationMs >= 0 && microseconds(s.durationMs))).toBe(true);
  expect(debug).toHaveBeenCalledWith("[tamsu-performance]", events.seen[0]);
  debug.mockRestore();
});

test("a span keeps only a known result class and finite, non-negative counts", () => {
  expect(
    cleanMetrics({
      resultClass: "owned-elsewhere",
      itemCount: 2,
      rowCount: -1,
      errorCount: Infinity,
      sessionCount: "3",
      secret: "x",
    }),
  ).toEqual({ resultClass: "owned-elsewhere", itemCount: 2 });
  expect(cleanMetrics({ resultClass: "exploded" })).toEqual({});
});

test("a session click waits for that session's first messages; a later click replaces it, and none is kept with diagnostics off", () => {
  const events = spans();
  sessionRowClicked("a");
  sessionMessagesShown("a", 2);
  window.__TAMSU_PERF_DIAGNOSTICS__ = true;
  const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
  sessionRowClicked("a");
  sessionRowClicked("b");
  sessionMessagesShown("a", 4);
  sessionMessagesShown("b", 0);
  sessionMessagesShown("b", 3);
  sessionMessagesShown("b", 5);
  events.stop();
  debug.mockRestore();
  expect(events.seen.map((s) => [s.name, s.metrics])).toEqual([
    ["session-click-to-first-message", { resultClass: "success", messageCount: 3 }],
  ]);
});
