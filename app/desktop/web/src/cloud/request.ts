// One cloud request: the origin and path, the bearer, a time-out unless the
// caller brings its own signal, and the reply turned into a value or a
// CloudAuthError.
import { INCOMPLETE_INSTALLATION } from "../bridge/desktop";
import { desktopFetch, type FetchInit, type FetchReply } from "../bridge/http";
import { requestTimeoutMs } from "./origin";

export const KNOWN_ERROR_CODES = new Set([
  "invalid_email",
  "weak_password",
  "email_in_use",
  "invalid_credentials",
  "invalid_avatar",
  "invalid_avatar_seed",
  "invalid_avatar_version",
  "avatar_conflict",
  "invalid_session",
  "invalid_session_id",
  "invalid_attachment",
  "invalid_provider_auth_snapshot",
  "provider_auth_not_configured",
  "provider_auth_snapshot_not_found",
  "oauth_not_configured",
  "requester_mismatch",
  "agent_not_available",
  "owner_online",
  "rate_limited",
  "account_missing",
  "invalid_account_id",
  "invalid_pubkey",
  "self_contact",
  "invalid_group_invitation",
  "group_invitation_expired",
  "group_invitation_full",
  "group_invitation_permission_denied",
  "group_invitation_missing",
  "self_group_invitation",
  "wrong_group_invitation_account",
  "server_error",
  "plan_card_revision_conflict",
]);

export const TIMEOUT_MESSAGE = "Cloud request timed out. Check your connection and try again.";

export class CloudAuthError extends Error {
  readonly code: string;
  readonly status: number;
  constructor(message: string, code: string, status: number) {
    super(message);
    this.name = "CloudAuthError";
    this.code = code;
    this.status = status;
  }
}

export function isRetryableCloudFailure(error: unknown): boolean {
  if (!(error instanceof CloudAuthError)) return true;
  if (error.code === "installation_incomplete") return false;
  return error.status === 0 || error.status === 401 || error.status === 429 || error.status >= 500;
}

export type Fetcher = (url: string, init: FetchInit) => Promise<FetchReply>;

export interface RequestOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: unknown;
  rawBody?: Uint8Array | string;
  signal?: AbortSignal;
  keepalive?: boolean;
  token?: string | null;
  /** A poll's last answer: the same text again is the same value, not parsed anew. */
  memo?: ReplyMemo;
}

// Kept by a poll that asks the same thing again and again: an unchanged answer gives back
// the value read last time (one object for as long as the answer stays), so the poll can
// tell it changed nothing before building anything from it. The value is shared: read only.
export class ReplyMemo {
  text: string | null = null;
  value: unknown = undefined;
}

function field(body: unknown, key: string): unknown {
  return body && typeof body === "object" ? (body as Record<string, unknown>)[key] : undefined;
}

export function errorFromReply(status: number, body: unknown, fallback: string): CloudAuthError {
  const nested = field(body, "error");
  const rawCode = field(body, "errorCode") ?? field(nested, "code");
  const code = typeof rawCode === "string" && KNOWN_ERROR_CODES.has(rawCode) ? rawCode : "unknown";
  const rawMessage = field(body, "message") ?? field(nested, "message");
  const message = typeof rawMessage === "string" && rawMessage ? rawMessage : fallback;
  return new CloudAuthError(message, code, status);
}

export function parseBody(text: string): unknown {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export interface CloudTransport {
  origin: string;
  fetch: Fetcher;
  timeoutMs: number;
  // The headers of a bodiless request with the token last used: the polls send the same ones every time.
  bearer?: { token: string | null | undefined; headers: Readonly<Record<string, string>> };
}

const NO_HEADERS: Readonly<Record<string, string>> = Object.freeze({});

function bearerHeaders(transport: CloudTransport, token: string | null | undefined): Record<string, string> {
  if (!token) return NO_HEADERS;
  if (transport.bearer?.token !== token)
    transport.bearer = { token, headers: Object.freeze({ authorization: `Bearer ${token}` }) };
  return transport.bearer.headers;
}

export function createTransport(origin: string, fetcher: Fetcher = desktopFetch, timeoutMs?: number): CloudTransport {
  return { origin, fetch: fetcher, timeoutMs: timeoutMs ?? requestTimeoutMs(origin) };
}

// Sends and answers the reply as received (an error status is no failure
// here), for helpers that read binary bodies.
export async function sendRaw(transport: CloudTransport, path: string, options: RequestOptions): Promise<FetchReply> {
  let headers: Record<string, string>;
  let body: string | Uint8Array | null = null;
  if (!options.headers && options.rawBody === undefined && options.body === undefined)
    headers = bearerHeaders(transport, options.token);
  else {
    headers = { ...(options.headers ?? {}) };
    if (options.token) headers.authorization = `Bearer ${options.token}`;
    if (options.rawBody !== undefined) body = options.rawBody;
    else if (options.body !== undefined) {
      headers["content-type"] = "application/json";
      body = JSON.stringify(options.body);
    }
  }
  let timer: ReturnType<typeof setTimeout> | null = null;
  let timedOut = false;
  let signal = options.signal;
  if (!signal) {
    const controller = new AbortController();
    timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, transport.timeoutMs);
    signal = controller.signal;
  }
  try {
    return await transport.fetch(transport.origin + path, {
      method: options.method ?? "GET",
      headers,
      body,
      signal,
      keepalive: options.keepalive,
    });
  } catch (error) {
    const message = timedOut
      ? TIMEOUT_MESSAGE
      : error instanceof Error && error.message
        ? error.message
        : typeof error === "string" && error
          ? error
          : "Network request failed.";
    if (message === INCOMPLETE_INSTALLATION) throw new CloudAuthError(message, "installation_incomplete", 0);
    throw new CloudAuthError(message, "network_error", 0);
  } finally {
    if (timer) clearTimeout(timer);
  }
}

export async function send<T = unknown>(
  transport: CloudTransport,
  path: string,
  options: RequestOptions,
  fallback: string,
): Promise<T | undefined> {
  const reply = await sendRaw(transport, path, options);
  if (reply.status === 204) return undefined;
  let text = "";
  try {
    text = await reply.text();
  } catch (error) {
    throw new CloudAuthError(
      error instanceof Error && error.message ? error.message : "Network request failed.",
      "network_error",
      0,
    );
  }
  const ok = reply.status >= 200 && reply.status <= 299;
  const memo = options.memo;
  if (ok && memo && memo.text === text) return memo.value as T;
  const body = parseBody(text);
  if (!ok) throw errorFromReply(reply.status, body, fallback);
  if (memo) {
    memo.text = text;
    memo.value = body;
  }
  return body as T;
}
