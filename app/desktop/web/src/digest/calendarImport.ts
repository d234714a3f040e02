// One-time copies of calendar files into the personal cloud calendar: the
// file is parsed off the main thread by the two static scripts, a link is
// fetched by the back end inside the desktop, and events are saved one by one.
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { validatedEvent } from "./cloudClient";
import type { CloudCalendarEvent } from "./types";

export interface AdapterEvent {
  id: string;
  uid: string;
  title: string;
  description: string;
  location: string;
  allDay: boolean;
  date: string;
  endDate: string;
  time: string;
  endTime: string;
  endDateExclusive: string | null;
  startAt: string;
  endAt: string;
  recurring: boolean;
}

export interface AdapterResult {
  events: AdapterEvent[];
  warnings: string[];
  from: string;
  to: string;
}

export const SCRIPT_TIMEOUT_MS = 5000;
export const WORKER_TIMEOUT_MS = 5000;
const MAX_LINK_BYTES = 1000000;

async function hexSha256(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

export async function toCloudEvent(event: AdapterEvent): Promise<CloudCalendarEvent> {
  const startAt = event.allDay ? `${event.date}T00:00:00Z` : event.startAt;
  const end = event.allDay ? (event.endDateExclusive ? `${event.endDateExclusive}T00:00:00Z` : null) : event.endAt;
  return {
    id: `ics-${await hexSha256(event.id)}`,
    title: event.title,
    startAt,
    endAt: end && end !== startAt ? end : null,
    allDay: event.allDay,
    description: event.description ?? "",
    sourceIds: [],
    externalUid: event.id,
    reminderAt: null,
    revision: 0,
  };
}

async function loadScript(path: string): Promise<string> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), SCRIPT_TIMEOUT_MS);
  try {
    const reply = await fetch(path, { signal: controller.signal });
    if (!reply.ok) throw new Error(String(reply.status));
    return await reply.text();
  } finally {
    clearTimeout(timer);
  }
}

const HANDLER = `
self.onmessage = function (message) {
  try {
    var request = message.data || {};
    self.postMessage({ result: self.DigestICS.parse(request.text, request.from, request.to) });
  } catch (error) {
    self.postMessage({ error: error && error.message ? error.message : String(error) });
  }
};`;

export function parseInWorker(
  scripts: string[],
  request: { text: string; from: string; to: string },
): Promise<AdapterResult> {
  const url = URL.createObjectURL(new Blob([...scripts.map((s) => `${s}\n;`), HANDLER], { type: "text/javascript" }));
  let worker: Worker;
  try {
    worker = new Worker(url);
  } finally {
    URL.revokeObjectURL(url);
  }
  return new Promise<AdapterResult>((resolve, reject) => {
    const timer = setTimeout(() => {
      worker.terminate();
      reject(new Error("Calendar processing timed out. Export a smaller date range."));
    }, WORKER_TIMEOUT_MS);
    const finish = () => {
      clearTimeout(timer);
      worker.terminate();
    };
    worker.onmessage = (message: MessageEvent<{ result?: AdapterResult; error?: string }>) => {
      finish();
      const data = message.data ?? {};
      if (data.error || !data.result) reject(new Error(data.error || "The calendar response was invalid."));
      else resolve(data.result);
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      finish();
      reject(new Error("Could not read this calendar."));
    };
    worker.postMessage(request);
  });
}

export async function readCalendarFile(
  text: string,
  from: string,
  to: string,
): Promise<{ events: CloudCalendarEvent[]; warnings: string[] }> {
  let scripts: string[];
  try {
    scripts = await Promise.all([loadScript("/digest/ical.js"), loadScript("/digest/import.js")]);
  } catch {
    throw new Error("Could not load the calendar reader.");
  }
  const result = await parseInWorker(scripts, { text, from, to });
  try {
    const events = await Promise.all(result.events.map((event) => toCloudEvent(event)));
    return { events, warnings: result.warnings ?? [] };
  } catch (error) {
    throw new Error(error instanceof Error && error.message ? error.message : "Could not read the calendar.");
  }
}

const LINK_REFUSED = "Use an HTTPS calendar link without embedded login credentials.";

export function normalisedCalendarLink(link: string): string {
  const trimmed = link.trim().replace(/^webcal:/i, "https:");
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    throw new Error(LINK_REFUSED);
  }
  if (url.protocol !== "https:" || url.username || url.password) throw new Error(LINK_REFUSED);
  return url.toString();
}

export async function fetchCalendarLink(link: string, fetcher: typeof fetch = fetch): Promise<string> {
  const url = normalisedCalendarLink(link);
  if (isDesktopShell()) return desktopCommand<string>("desktop_digest_fetch_ics", { url });
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 15000);
  try {
    const reply = await fetcher(url, { credentials: "omit", referrerPolicy: "no-referrer", signal: controller.signal });
    if (!reply.ok) throw new Error("Could not fetch this calendar. Download its ICS file instead.");
    if (!reply.body) throw new Error("Calendar response was empty.");
    const reader = reply.body.getReader();
    const pieces: Uint8Array[] = [];
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > MAX_LINK_BYTES) {
        await reader.cancel().catch(() => {});
        throw new Error("Choose a calendar smaller than 1 MB.");
      }
      pieces.push(value);
    }
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const piece of pieces) {
      bytes.set(piece, at);
      at += piece.length;
    }
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } finally {
    clearTimeout(timer);
  }
}

export interface ImportReport {
  imported: number;
  duplicates: number;
  skipped: Array<{ title: string; reason: string }>;
}

function statusOf(error: unknown): number {
  const status = (error as { status?: unknown } | null)?.status;
  return typeof status === "number" ? status : 0;
}

export async function importCalendarEvents(
  events: CloudCalendarEvent[],
  existing: CloudCalendarEvent[],
  save: (event: CloudCalendarEvent) => Promise<unknown>,
): Promise<ImportReport> {
  const ids = new Set(existing.map((e) => e.id));
  const uids = new Set(existing.map((e) => e.externalUid).filter((u): u is string => !!u));
  const report: ImportReport = { imported: 0, duplicates: 0, skipped: [] };
  for (const event of events) {
    if (ids.has(event.id) || (event.externalUid && uids.has(event.externalUid))) {
      report.duplicates += 1;
      continue;
    }
    const title = event.title || "Untitled event";
    let valid: CloudCalendarEvent;
    try {
      valid = validatedEvent(event);
    } catch (error) {
      report.skipped.push({ title, reason: error instanceof Error && error.message ? error.message : "Invalid date." });
      continue;
    }
    try {
      await save(valid);
    } catch (error) {
      const message = error instanceof Error ? error.message : "";
      const status = statusOf(error);
      if (status === 400 || status === 422) {
        report.skipped.push({ title, reason: message || "Could not save this event." });
        continue;
      }
      throw new Error(
        `Imported ${report.imported} events before stopping at “${title}”. ${message} Retry to continue; saved events will not be duplicated.`,
      );
    }
    report.imported += 1;
    ids.add(event.id);
    if (event.externalUid) uids.add(event.externalUid);
  }
  return report;
}
