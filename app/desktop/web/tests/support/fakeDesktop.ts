// A stand-in for the desktop back end's bridge inside jsdom: the cloud
// session and device identity, account storage, and the chat-sync cache
// with its outbox, as far as the interface's tests need them.
type Json = Record<string, unknown>;

export interface FakeDesktop {
  calls: Array<[string, Json | undefined]>;
  applied: Json[];
  outbox: Map<
    string,
    {
      operationId: string;
      payload: Json;
      attemptCount: number;
      status: string;
      lastError: string | null;
      retryable?: boolean;
    }
  >;
  // The messages the interface keeps to send again, by client message id.
  unsent: Map<string, Json>;
  messages: Map<string, Json>;
  cursor: { cursor: string; lastStreamSeq: number } | null;
  fail: Map<string, string>;
  answer: Map<string, (args: Json | undefined) => unknown>;
  // Raises a back end event in the page, as the shell does.
  emit(event: string, payload: unknown): void;
  // The HTTP exchanges the page holds open: each until its body was read to the end or it was cancelled.
  openRequests(): number;
  uninstall(): void;
}

export function installFakeDesktop(): FakeDesktop {
  let session: Json | null = null;
  let identity: Json | null = null;
  const fake: FakeDesktop = {
    calls: [],
    applied: [],
    outbox: new Map(),
    unsent: new Map(),
    messages: new Map(),
    cursor: null,
    fail: new Map(),
    answer: new Map(),
    emit: (event, payload) => [...(listeners.get(event) ?? [])].forEach((handler) => handler({ event, payload })),
    openRequests: () => requests.size,
    uninstall: () => delete (window as { __TAMSU__?: unknown }).__TAMSU__,
  };
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const listen = async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(handler);
    return () => listeners.get(event)!.delete(handler);
  };
  const conversations = new Map<string, Json>();
  // The HTTP facility as the back end offers it, performed by node's fetch, with as many open at once.
  const MAX_OPEN = 256;
  const requests = new Map<number, { init: Json; response?: Response; body?: Uint8Array }>();
  const keys = new Map<string, number>();
  let nextRid = 1;
  const send = async (rid: number) => {
    const r = requests.get(rid);
    if (!r) throw "The request is not open";
    const body = typeof r.init.body === "string" ? Buffer.from(r.init.body, "base64") : undefined;
    let response: Response;
    try {
      response = await fetch(String(r.init.url), {
        method: String(r.init.method),
        headers: r.init.headers as Array<[string, string]>,
        body,
        redirect: "manual",
      });
    } catch (e) {
      requests.delete(rid);
      throw `error sending request: ${(e as Error).message}`;
    }
    r.response = response;
    const headers: Array<[string, string]> = [];
    response.headers.forEach((v, k) => headers.push([k, v]));
    return { status: response.status, statusText: response.statusText, url: String(r.init.url), headers, rid };
  };
  const readBody = async (rid: number) => {
    const r = requests.get(rid);
    if (!r?.response) throw "The request was not sent";
    const bytes = Buffer.from(await r.response.arrayBuffer());
    requests.delete(rid);
    return { data: bytes.toString("base64"), done: true };
  };
  const invoke = async (name: string, args?: Json): Promise<unknown> => {
    fake.calls.push([name, args]);
    const failure = fake.fail.get(name);
    if (failure) throw failure;
    const custom = fake.answer.get(name);
    if (custom) return custom(args);
    const a = args ?? {};
    switch (name) {
      case "cloud_session_load":
        return session;
      case "cloud_session_store":
        session = { ...a };
        return null;
      case "cloud_session_clear":
        session = null;
        return null;
      case "cloud_device_identity_load":
        return identity;
      case "cloud_device_identity_store":
        identity = a.identity as Json;
        return null;
      case "cloud_device_system_metadata":
        return {
          displayName: "Test Laptop",
          platform: "linux",
          osVersion: "Debian 12",
          timeZone: "Europe/Berlin",
          countryCode: "DE",
        };
      case "cloud_secrets_storage":
        return { privateFiles: false };
      case "cloud_account_storage_activate":
        return { accountId: a.accountId, storageRoot: `/tmp/${a.accountId}`, requiresReload: false };
      case "plugin:app|version":
        return "0.0.2-beta.3";
      case "plugin:http|fetch": {
        if (requests.size >= MAX_OPEN) throw "Too many open requests";
        const rid = nextRid++;
        requests.set(rid, { init: a });
        if (typeof a.key === "string") keys.set(a.key, rid);
        if (!a.send) return rid;
        // Sent at once, the head answered with the whole body.
        const head = await send(rid);
        return { ...head, body: await readBody(rid) };
      }
      case "plugin:http|fetch_send":
        return send(Number(a.rid));
      case "plugin:http|fetch_read_body":
        return readBody(Number(a.rid));
      case "plugin:http|fetch_cancel":
      case "plugin:http|fetch_cancel_body":
        requests.delete(typeof a.key === "string" ? (keys.get(a.key) ?? 0) : Number(a.rid));
        return null;
      case "desktop_chat_sync_deleted_message_ids":
        return [];
      case "desktop_chat_sync_outbox_enqueue": {
        const r = a.request as { operationId: string; payload: Json };
        const had = fake.outbox.get(r.operationId);
        if (had && JSON.stringify(had.payload) !== JSON.stringify(r.payload))
          throw "IDEMPOTENCY_KEY_REUSED: pending operation payload changed";
        if (!had)
          fake.outbox.set(r.operationId, {
            operationId: r.operationId,
            payload: r.payload,
            attemptCount: 0,
            status: "pending",
            lastError: null,
          });
        return null;
      }
      case "desktop_chat_sync_unsent_keep": {
        const r = a.request as { operationId: string; payload: Json };
        fake.unsent.set(r.operationId, r.payload);
        return null;
      }
      case "desktop_chat_sync_unsent_list":
        return [...fake.unsent].map(([operationId, payload]) => ({ operationId, payload }));
      case "desktop_chat_sync_unsent_drop":
        fake.unsent.delete(String(a.operationId));
        return null;
      case "desktop_chat_sync_outbox_due":
        return [...fake.outbox.values()].filter((o) => o.status === "pending");
      case "desktop_chat_sync_outbox_complete":
        fake.outbox.delete(String(a.operationId));
        return null;
      case "desktop_chat_sync_outbox_fail": {
        const r = a.request as { operationId: string; error: string; retryable: boolean };
        const op = fake.outbox.get(r.operationId);
        if (op)
          Object.assign(op, {
            attemptCount: op.attemptCount + 1,
            lastError: r.error,
            retryable: r.retryable,
            status: r.retryable ? "pending-later" : "failed",
          });
        return null;
      }
      case "desktop_chat_sync_apply": {
        const r = a.request as Json;
        fake.applied.push(r);
        for (const c of (r.conversations as Json[]) ?? []) conversations.set(String(c.id), c);
        for (const m of (r.messages as Json[]) ?? []) fake.messages.set(String(m.id), m);
        // As the back end: an event's conversation and message are stored, a deleted one taken out, and the
        // account's own removal takes the conversation out of the cache.
        for (const e of (r.events as Json[]) ?? []) {
          const payload = (e.payload ?? {}) as Json;
          const c = payload.conversation as Json | undefined;
          if (c && typeof c === "object" && c.id) conversations.set(String(c.id), c);
          const m = payload.message as Json | undefined;
          if (m && typeof m === "object" && m.id) {
            if (m.deleted_at) fake.messages.delete(String(m.id));
            else fake.messages.set(String(m.id), m);
          }
          if ((e.type === "message.deleted" || e.type === "message.hidden") && e.entity_id)
            fake.messages.delete(String(e.entity_id));
          if (e.type === "membership.removed" && payload.account_id === r.accountId)
            conversations.delete(String(e.conversation_id));
        }
        if (typeof r.cursor === "string")
          fake.cursor = { cursor: r.cursor, lastStreamSeq: Number(r.lastStreamSeq ?? 0) };
        return { changedConversationHeads: [] };
      }
      case "desktop_chat_sync_cursor":
        return fake.cursor;
      case "desktop_chat_sync_conversations":
        return [...conversations.values()];
      case "desktop_chat_sync_coverage": {
        const out: Json[] = [];
        for (const c of conversations.values()) {
          const seqs = [...fake.messages.values()]
            .filter((m) => m.conversation_id === c.id)
            .map((m) => Number(m.conversation_sequence));
          out.push({
            conversationId: c.id,
            earliestSequence: seqs.length ? Math.min(...seqs) : null,
            latestSequence: seqs.length ? Math.max(...seqs) : null,
            messageCount: seqs.length,
          });
        }
        return out;
      }
      case "desktop_chat_sync_load":
      case "desktop_canonical_session_state":
        return null;
      case "desktop_canonical_prune_missing_cloud_messages":
      case "desktop_canonical_delete_cloud_message":
        return [];
      case "desktop_set_auth_window_surface":
      case "desktop_chat_renew_execution_lease":
      case "desktop_chat_cancel_turn":
        return null;
      default:
        if (name.startsWith("plugin:")) return null;
        throw `${name} is not available in this build`;
    }
  };
  Object.defineProperty(window, "__TAMSU__", { value: { invoke, listen, label: "main" }, configurable: true });
  return fake;
}
