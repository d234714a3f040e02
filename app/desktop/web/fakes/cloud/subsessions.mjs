// The agent subsessions of the fake cloud: the copies of background child
// sessions that their owner's desktop writes (PUT with the version it knows),
// reads, lists by parent and stops, and the messages other participants send
// to them, queued for the owner's desktop as pending subsession messages
// until a run claims them. Every write is kept (GET /__fake/subsessions).
import { randomBytes } from "node:crypto";

export function subsessionArea() {
  let copies = new Map(); // sessionId -> copy
  let pending = []; // { ownerAccountId, runId, subsessionId, messageId, senderAccountId, text, contextMessages }
  let writes = []; // { sessionId, accountId, body, at }

  const view = (c, withMessages) => {
    const { ownerAccountId, messages, ...rest } = c;
    return { ...rest, ownerAccountId, ...(withMessages ? { messages } : {}) };
  };

  return {
    reset() {
      copies = new Map();
      pending = [];
      writes = [];
    },
    control({ method, path, json, res }) {
      if (method === "GET" && path === "/__fake/subsessions")
        return json(res, 200, { subsessions: [...copies.values()], writes, pending });
      return false;
    },
    route({ method, path, url, data, account, json, fail, res, state }) {
      if (path === "/v1/cloud/agent-subsessions/pending" && method === "GET") {
        // A message is pending until a desktop run holds its lease ("subsession:" + its id).
        const claimed = new Set([...state.runs.values()].map((r) => r.idempotencyKey));
        return json(
          res,
          200,
          pending
            .filter((p) => p.ownerAccountId === account.accountId && !claimed.has(`subsession:${p.messageId}`))
            .map(({ ownerAccountId, ...p }) => p),
        );
      }
      if (path === "/v1/cloud/agent-subsessions" && method === "GET") {
        const parent = url.searchParams.get("parentSessionId");
        const list = [...copies.values()].filter(
          (c) => c.parentSessionId === parent && c.ownerAccountId === account.accountId,
        );
        return json(res, 200, { subsessions: list.map((c) => view(c, false)), nextCursor: null });
      }
      const one = /^\/v1\/cloud\/agent-subsessions\/([^/]+)(\/stop|\/messages)?$/.exec(path);
      if (!one) return false;
      const sessionId = decodeURIComponent(one[1]);
      const copy = copies.get(sessionId);
      if (!one[2] && method === "PUT") {
        if (copy && copy.ownerAccountId !== account.accountId)
          return fail(res, 403, "unknown", "This task belongs to another account.");
        if (!data?.parentRequestId) return fail(res, 400, "unknown", "A task needs its shared request.");
        writes.push({ sessionId, accountId: account.accountId, body: data, at: Date.now() });
        if ((copy?.version ?? 0) !== (data.expectedVersion ?? 0))
          return fail(res, 409, "unknown", "The task changed meanwhile.");
        const stopped = copy?.status === "stopped";
        const next = {
          sessionId,
          ownerAccountId: account.accountId,
          parentSessionId: data.parentSessionId ?? null,
          parentRequestId: data.parentRequestId,
          title: data.title ?? "",
          status: stopped ? "stopped" : (data.status ?? "running"),
          messages: data.messages ?? [],
          activity: data.activity ?? null,
          version: (copy?.version ?? 0) + 1,
          startedAtMs: copy?.startedAtMs ?? Date.now(),
          updatedAtMs: Date.now(),
          runtime: "mac",
        };
        copies.set(sessionId, next);
        return json(res, 200, { version: next.version, status: next.status, hasFollowupExecution: false });
      }
      if (!copy) return fail(res, 404, "unknown", "No such task.");
      if (!one[2] && method === "GET")
        return json(res, 200, view(copy, url.searchParams.get("includeMessages") === "true"));
      if (one[2] === "/stop" && method === "POST") {
        copy.status = "stopped";
        copy.version += 1;
        return json(res, 200, view(copy, false));
      }
      if (one[2] === "/messages" && method === "POST") {
        const messageId = `sub_msg_${randomBytes(6).toString("hex")}`;
        pending.push({
          ownerAccountId: copy.ownerAccountId,
          runId: `srun_${randomBytes(6).toString("hex")}`,
          subsessionId: sessionId,
          messageId,
          senderAccountId: account.accountId,
          text: data?.text ?? "",
          contextMessages: [],
        });
        return json(res, 200, { messageId, clientMessageId: data?.clientMessageId ?? null, text: data?.text ?? "" });
      }
      return false;
    },
  };
}
