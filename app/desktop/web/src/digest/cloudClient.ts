// Requests to the cloud digest and personal calendar endpoints, with the
// signed-in session of one account and a 15 s limit each.
import { desktopFetch } from "../bridge/http";
import { cloudApiOrigin } from "../cloud/origin";
import { CloudAuthError, errorFromReply, type Fetcher } from "../cloud/request";
import { cloudSessionStore } from "../cloud/sessionStore";
import type { ServerSyncResult } from "./calendarSync";
import type { CloudCalendarEvent, DigestDocument } from "./types";
import { deviceTimeZone } from "./localZone";

export const DIGEST_REQUEST_TIMEOUT_MS = 15000;
export const SIGN_IN_AGAIN = "Sign in again to open your digest.";

// The rules every saved event meets; an end equal to the start is sent as null.
export function validatedEvent<T extends { startAt: string; endAt?: string | null }>(event: T): T {
  const start = Date.parse(event.startAt ?? "");
  if (!event.startAt || Number.isNaN(start)) throw new Error("Start date is missing or invalid.");
  if (event.endAt) {
    const end = Date.parse(event.endAt);
    if (Number.isNaN(end)) throw new Error("End date is invalid.");
    if (end < start) throw new Error("End date is before start.");
    if (end === start) return { ...event, endAt: null };
  }
  return event;
}

export interface DigestClientOptions {
  accountId: string;
  origin?: string;
  fetcher?: Fetcher;
  locale?: string;
  timezone?: string;
  timeoutMs?: number;
}

function deviceTimezone(): string {
  try {
    return deviceTimeZone() || "UTC";
  } catch {
    return "UTC";
  }
}

export class DigestCloudClient {
  readonly accountId: string;
  private origin: string;
  private fetcher: Fetcher;
  private locale: string;
  private timezone: string;
  private timeoutMs: number;

  constructor(options: DigestClientOptions) {
    this.accountId = options.accountId;
    this.origin = options.origin ?? cloudApiOrigin();
    this.fetcher = options.fetcher ?? desktopFetch;
    this.locale = options.locale ?? (typeof navigator !== "undefined" ? navigator.language : "en-US");
    this.timezone = options.timezone ?? deviceTimezone();
    this.timeoutMs = options.timeoutMs ?? DIGEST_REQUEST_TIMEOUT_MS;
  }

  private query() {
    return `locale=${encodeURIComponent(this.locale)}&timezone=${encodeURIComponent(this.timezone)}`;
  }

  private async request<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T | undefined> {
    const session = await cloudSessionStore.load().catch(() => null);
    if (!session || session.accountId !== this.accountId) throw new CloudAuthError(SIGN_IN_AGAIN, "invalid_session", 0);
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, this.timeoutMs);
    const onAbort = () => controller.abort();
    signal?.addEventListener("abort", onAbort);
    try {
      const reply = await this.fetcher(`${this.origin}/v1/cloud/${path}`, {
        method,
        headers: { Authorization: `Bearer ${session.token}`, "Content-Type": "application/json" },
        body: body === undefined ? null : JSON.stringify(body),
        signal: controller.signal,
      });
      const text = await reply.text();
      let value: unknown;
      if (text) {
        try {
          value = JSON.parse(text);
        } catch {
          throw new CloudAuthError("The server returned an unreadable response.", "unknown", reply.status);
        }
      }
      if (reply.status < 200 || reply.status > 299)
        throw errorFromReply(reply.status, value, "Could not update the digest.");
      return value as T;
    } catch (error) {
      if (timedOut) throw new CloudAuthError("The request timed out. Try again.", "network_error", 0);
      if (error instanceof CloudAuthError) throw error;
      throw new CloudAuthError(
        error instanceof Error && error.message ? error.message : "Could not update the digest.",
        "network_error",
        0,
      );
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
    }
  }

  async read(signal?: AbortSignal): Promise<DigestDocument> {
    const document = await this.request<DigestDocument>("GET", `digest?${this.query()}`, undefined, signal);
    if (!document || document.accountId !== this.accountId) {
      throw new CloudAuthError("Digest account did not match the signed-in account.", "unknown", 200);
    }
    return document;
  }

  async refresh(signal?: AbortSignal): Promise<void> {
    await this.request("POST", `digest/refresh?${this.query()}`, undefined, signal);
  }

  // The `events` as received: the sync refuses anything but a list.
  async calendar(signal?: AbortSignal): Promise<unknown> {
    const reply = await this.request<{ events?: unknown }>("GET", "calendar/events", undefined, signal);
    return reply?.events;
  }

  async saveEvent(event: CloudCalendarEvent, signal?: AbortSignal): Promise<void> {
    const body = validatedEvent(event);
    await this.request("PUT", `calendar/events/${encodeURIComponent(event.id)}`, body, signal);
  }

  async previewSeries(event: CloudCalendarEvent, signal?: AbortSignal): Promise<CloudCalendarEvent[]> {
    const reply = await this.request<{ events?: CloudCalendarEvent[] }>(
      "POST",
      "calendar/series/preview",
      validatedEvent(event),
      signal,
    );
    return Array.isArray(reply?.events) ? reply.events : [];
  }

  async saveSeries(event: CloudCalendarEvent, signal?: AbortSignal): Promise<void> {
    await this.request("PUT", `calendar/series/${encodeURIComponent(event.id)}`, validatedEvent(event), signal);
  }

  async sync(
    request: { upserts: CloudCalendarEvent[]; deletes: Array<{ id: string; revision: number }> },
    signal?: AbortSignal,
  ): Promise<ServerSyncResult> {
    const body = { upserts: request.upserts.map((event) => validatedEvent(event)), deletes: request.deletes };
    const reply = await this.request<ServerSyncResult>("POST", "calendar/sync", body, signal);
    return {
      saved: Array.isArray(reply?.saved) ? reply.saved : [],
      deleted: Array.isArray(reply?.deleted) ? reply.deleted : [],
      skipped: Array.isArray(reply?.skipped) ? reply.skipped : [],
    };
  }

  async removeEvent(id: string, revision: number, signal?: AbortSignal): Promise<void> {
    await this.request(
      "DELETE",
      `calendar/events/${encodeURIComponent(id)}?revision=${encodeURIComponent(String(revision))}`,
      undefined,
      signal,
    );
  }

  async removeSeries(
    seriesId: string,
    events: Array<{ id: string; revision: number }>,
    signal?: AbortSignal,
  ): Promise<void> {
    await this.request("DELETE", `calendar/series/${encodeURIComponent(seriesId)}`, { events }, signal);
  }

  async feedback(itemId: string, dismissed: boolean, signal?: AbortSignal): Promise<void> {
    await this.request("PUT", `digest/items/${encodeURIComponent(itemId)}/feedback`, { dismissed }, signal);
  }
}
