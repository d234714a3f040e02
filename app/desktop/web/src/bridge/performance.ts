// Timing diagnostics: a span opened by name and closed with a few metrics,
// recorded only while diagnostics are switched on (the window global
// `__TAMSU_PERF_DIAGNOSTICS__`, or "1" under "tamsu:performance-diagnostics",
// read once). A record joins a ring of the last 500, becomes a performance
// measure "tamsu:" + name, is raised as "tamsu:performance-span" and logged.

declare global {
  interface Window {
    __TAMSU_PERF_DIAGNOSTICS__?: boolean;
  }
}

export const DIAGNOSTICS_KEY = "tamsu:performance-diagnostics";
export const SPAN_EVENT = "tamsu:performance-span";
const RING = 500;

const RESULT_CLASSES = new Set([
  "success",
  "failed",
  "timeout",
  "queued",
  "duplicate",
  "owned-elsewhere",
  "cancelled",
  "partial",
]);
const COUNTS = [
  "itemCount",
  "messageCount",
  "sessionCount",
  "rowCount",
  "visibleRowCount",
  "recipientCount",
  "attachmentCount",
  "payloadBytes",
  "errorCount",
] as const;

export type SpanMetrics = { resultClass?: string } & Partial<Record<(typeof COUNTS)[number], number>>;

export interface SpanRecord {
  name: string;
  durationMs: number;
  metrics: SpanMetrics;
}

// Same for every window: the diagnostics switch and ring of the page's process, read out by the shell.
let stored: boolean | null = null;
const ring: SpanRecord[] = [];

export function diagnosticsOn(): boolean {
  if (typeof window === "undefined") return false;
  if (window.__TAMSU_PERF_DIAGNOSTICS__ === true) return true;
  if (stored === null) {
    try {
      stored = localStorage.getItem(DIAGNOSTICS_KEY) === "1";
    } catch {
      stored = false;
    }
  }
  return stored;
}

/** Only the known result class and finite, non-negative counts are kept. */
export function cleanMetrics(metrics: Record<string, unknown>): SpanMetrics {
  const out: SpanMetrics = {};
  if (typeof metrics.resultClass === "string" && RESULT_CLASSES.has(metrics.resultClass))
    out.resultClass = metrics.resultClass;
  for (const key of COUNTS) {
    const value = metrics[key];
    if (typeof value === "number" && Number.isFinite(value) && value >= 0) out[key] = value;
  }
  return out;
}

/** The UTF-8 length of a result's JSON text. */
export function payloadBytes(value: unknown): number {
  return new TextEncoder().encode(JSON.stringify(value) ?? "").length;
}

export class PerformanceSpan {
  private readonly start = performance.now();
  private closed = false;

  constructor(readonly name: string) {}

  end(metrics: Record<string, unknown> = {}): SpanRecord | null {
    if (this.closed) return null;
    this.closed = true;
    const durationMs = Math.max(0, Math.round((performance.now() - this.start) * 1000) / 1000);
    const record: SpanRecord = { name: this.name, durationMs, metrics: cleanMetrics(metrics) };
    ring.push(record);
    if (ring.length > RING) ring.splice(0, ring.length - RING);
    try {
      performance.clearMeasures(`tamsu:${this.name}`);
      performance.measure(`tamsu:${this.name}`, { start: this.start, duration: durationMs });
    } catch {
      // a page without user timing still gets the event
    }
    window.dispatchEvent(new CustomEvent(SPAN_EVENT, { detail: record }));
    console.debug("[tamsu-performance]", record);
    return record;
  }
}

/** A span while diagnostics are on, else null (nothing is measured). */
export function openSpan(name: string): PerformanceSpan | null {
  return diagnosticsOn() ? new PerformanceSpan(name) : null;
}

// The canonical store's page and catalogue reads, measured wherever they are called from.
const MEASURED: Record<string, { span: string; metrics: (result: unknown) => SpanMetrics }> = {
  desktop_canonical_session_messages: {
    span: "canonical-page-ipc",
    metrics: (r) => ({
      messageCount: Array.isArray((r as { messages?: unknown })?.messages)
        ? (r as { messages: unknown[] }).messages.length
        : 0,
    }),
  },
  desktop_canonical_session_catalog: {
    span: "canonical-catalog-ipc",
    metrics: (r) => {
      const summaries = (r as { summaries?: unknown; sessions?: unknown })?.summaries;
      const sessions = (r as { sessions?: unknown })?.sessions;
      return {
        sessionCount: Array.isArray(sessions) ? sessions.length : Array.isArray(summaries) ? summaries.length : 0,
        rowCount: Array.isArray(summaries) ? summaries.length : 0,
      };
    },
  },
};

/** Whether a command's calls are measured (while diagnostics are on). */
export function isMeasured(name: string): boolean {
  return Object.hasOwn(MEASURED, name);
}

/** Runs a command call inside its span when the command is one that is measured. */
export async function measuredCall<T>(name: string, call: () => Promise<T>): Promise<T> {
  const measured = MEASURED[name];
  const span = measured ? openSpan(measured.span) : null;
  if (!span) return call();
  try {
    const result = await call();
    span.end({ resultClass: "success", ...measured.metrics(result), payloadBytes: payloadBytes(result) });
    return result;
  } catch (error) {
    span.end({ resultClass: "failed", errorCount: 1 });
    throw error;
  }
}

// From a click on a session row to the first message shown for that session: one such span waits at a time.
const CLICK_SPAN = "session-click-to-first-message";
// Same for every window: the diagnostics of the page's process: one click span waits at a time.
let clicked: { key: string; span: PerformanceSpan } | null = null;

/** A session row was clicked: its span replaces any that still waits. */
export function sessionRowClicked(key: string): void {
  const span = openSpan(CLICK_SPAN);
  clicked = span ? { key, span } : null;
}

/** A conversation shows its messages: the span waiting for that session ends with their count. */
export function sessionMessagesShown(key: string, messageCount: number): void {
  if (!clicked || clicked.key !== key || messageCount <= 0) return;
  clicked.span.end({ resultClass: "success", messageCount });
  clicked = null;
}
