// fetch through the back end's HTTP facility ("plugin:http|…"): the back end
// checks the configured scope, sends the request (the system proxy and its
// certificate handling apply) and streams the body back in pieces. Outside
// the desktop it is the page's own fetch.
import { invokeDirect, isDesktopShell } from "./desktop";

export interface FetchInit {
  method?: string;
  headers?: Record<string, string>;
  body?: string | Uint8Array | null;
  signal?: AbortSignal;
  keepalive?: boolean;
}

export interface FetchReply {
  status: number;
  url: string;
  headers: Map<string, string>;
  bytes(): Promise<Uint8Array>;
  text(): Promise<string>;
}

interface BodyPiece {
  data: string; // standard Base64
  done: boolean;
}

interface SentHead {
  status: number;
  url: string;
  headers: Array<[string, string]>;
  rid: number;
  // The body's first piece, or why it could not be read.
  body: BodyPiece | { error: string };
}

// The engine's own Base64 (recent WebKit and chromium; not node 20) goes between bytes and text directly: a body
// otherwise becomes a binary text as long as itself on the way, garbage that a chat's pictures made by the hundred
// megabytes while it was read up.
type FromBase64 = (text: string) => Uint8Array;
type ToBase64 = (this: Uint8Array) => string;
const engineFromBase64 = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;
const engineToBase64 = (Uint8Array.prototype as unknown as { toBase64?: ToBase64 }).toBase64;

function toBase64(bytes: Uint8Array): string {
  if (engineToBase64) return engineToBase64.call(bytes);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function fromBase64(text: string): Uint8Array {
  if (engineFromBase64) return engineFromBase64(text);
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) out[i] = raw.charCodeAt(i);
  return out;
}

const NOT_ASCII = /[^\x00-\x7f]/;
const utf8 = new TextDecoder();

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("The operation was aborted.", "AbortError");
}

// HEAD replies and 204, 205 and 304 answers end with their head.
function hasBody(method: string, status: number): boolean {
  return method.toUpperCase() !== "HEAD" && status !== 204 && status !== 205 && status !== 304;
}

// Names this page's requests for the back end, which serves every window: a cancel
// can reach a request before its answer has named its id.
const keyPrefix = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
// Same for every window: a count that only makes each request's name unique in the page.
let keys = 0;

// Each headers object's pairs as sent, made once: a poll sends the same object every time.
// Same for every window: a memo of each headers object, which is never changed once sent.
const sentHeaders = new WeakMap<Record<string, string>, Array<[string, string]>>();
const NO_HEADERS: Array<[string, string]> = [];

function headerPairs(headers: Record<string, string> | undefined): Array<[string, string]> {
  if (!headers) return NO_HEADERS;
  let pairs = sentHeaders.get(headers);
  if (!pairs) sentHeaders.set(headers, (pairs = Object.entries(headers)));
  return pairs;
}

// The answer to one request, its reads shared by every reply (an idle window makes a few a second).
class SentReply implements FetchReply {
  private read: Promise<Uint8Array> | null = null;
  private named: Map<string, string> | null = null;

  constructor(
    private readonly head: SentHead,
    private readonly signal: AbortSignal | undefined,
  ) {}

  get status() {
    return this.head.status;
  }

  get url() {
    return this.head.url;
  }

  // Made when read: hardly any caller looks at them.
  get headers() {
    return (this.named ??= new Map(this.head.headers.map(([k, v]) => [k.toLowerCase(), v] as [string, string])));
  }

  bytes(): Promise<Uint8Array> {
    return (this.read ??= this.readAll());
  }

  text(): Promise<string> {
    // A whole body of plain ASCII is its own text: no byte array and no decoding.
    const first = this.head.body;
    if (!("error" in first) && first.done) {
      const raw = atob(first.data);
      if (!NOT_ASCII.test(raw)) return Promise.resolve(raw);
    }
    return this.bytes().then((bytes) => utf8.decode(bytes));
  }

  private async readAll(): Promise<Uint8Array> {
    const { head, signal } = this;
    const first = head.body;
    if ("error" in first) throw first.error;
    const pieces: Uint8Array[] = [fromBase64(first.data)];
    let size = pieces[0].length;
    if (first.done) return pieces[0];
    const stop = () => void invokeDirect("plugin:http|fetch_cancel_body", { rid: head.rid }).catch(() => {});
    signal?.addEventListener("abort", stop, { once: true });
    try {
      for (;;) {
        if (signal?.aborted) throw abortError(signal);
        const piece = await invokeDirect<BodyPiece>("plugin:http|fetch_read_body", { rid: head.rid });
        const data = fromBase64(piece.data);
        pieces.push(data);
        size += data.length;
        if (piece.done) break;
      }
    } finally {
      signal?.removeEventListener("abort", stop);
    }
    const out = new Uint8Array(size);
    let at = 0;
    for (const p of pieces) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
}

// One bridge message sends the request and answers its head with the body's first
// piece (the whole of most bodies); only a longer body is read in more messages.
async function nativeFetch(url: string, init: FetchInit): Promise<FetchReply> {
  const signal = init.signal;
  if (signal?.aborted) throw abortError(signal);
  const body =
    init.body == null
      ? null
      : typeof init.body === "string"
        ? toBase64(new TextEncoder().encode(init.body))
        : toBase64(init.body);
  const key = `${keyPrefix}-${(keys += 1)}`;
  const method = init.method ?? "GET";
  const sent = invokeDirect<SentHead>("plugin:http|fetch", {
    method,
    url,
    headers: headerPairs(init.headers),
    body,
    send: true,
    key,
  });
  let head: SentHead;
  if (!signal) head = await sent;
  else {
    // One listener cancels the request and gives up on its answer; it leaves the signal with the answer, so a
    // signal kept for many requests holds none of theirs.
    let gaveUp: (reason: unknown) => void = () => {};
    const abort = () => {
      void invokeDirect("plugin:http|fetch_cancel", { key }).catch(() => {});
      gaveUp(abortError(signal));
    };
    signal.addEventListener("abort", abort, { once: true });
    try {
      head = await new Promise<SentHead>((resolve, reject) => {
        gaveUp = reject;
        sent.then(resolve, reject);
      });
    } finally {
      signal.removeEventListener("abort", abort);
    }
  }
  const reply = new SentReply(head, signal);
  // The back end holds an exchange until its body is read to the end (or cancelled), and only so many at
  // once: the rest of a reply that can carry no body is read now, as its callers never read it, and so
  // is a failed reply's, which many callers drop after looking at the status (it stays readable).
  const failed = head.status < 200 || head.status > 299;
  if (!hasBody(method, head.status) || failed) void reply.bytes().catch(() => {});
  return reply;
}

async function pageFetch(url: string, init: FetchInit): Promise<FetchReply> {
  const response = await fetch(url, {
    method: init.method ?? "GET",
    headers: init.headers,
    body: init.body == null ? undefined : (init.body as BodyInit),
    signal: init.signal,
    keepalive: init.keepalive,
  });
  const headers = new Map<string, string>();
  response.headers.forEach((v, k) => headers.set(k.toLowerCase(), v));
  let read: Promise<Uint8Array> | null = null;
  const bytes = () => (read ??= response.arrayBuffer().then((b) => new Uint8Array(b)));
  return {
    status: response.status,
    url: response.url || url,
    headers,
    bytes,
    text: async () => new TextDecoder().decode(await bytes()),
  };
}

export function desktopFetch(url: string, init: FetchInit = {}): Promise<FetchReply> {
  return isDesktopShell() ? nativeFetch(url, init) : pageFetch(url, init);
}
