// Calls of the fake cloud: the call records of a conversation, the active
// calls of an account, the call steps (join, invite, decline, leave, end)
// with their call.created / call.updated events, and a loopback media room
// (a socket per joined grant that tells everyone in the room who is there).
// The room checks the grant's token; it carries no audio or video.
import { randomBytes } from "node:crypto";

export function createCalls() {
  let calls; // id -> record (snake_case, as sent)
  let grants; // media token -> {callId, accountId}
  let ops; // client_operation_id -> call id
  const rooms = new Map(); // call id -> Set of sockets
  const reset = () => {
    calls = new Map();
    grants = new Map();
    ops = new Map();
    for (const set of rooms.values()) for (const ws of set) ws.terminate();
    rooms.clear();
  };
  reset();

  const view = (call) => JSON.parse(JSON.stringify(call));
  const live = (call) => call.state !== "ended";

  function grant(call, accountId, origin) {
    const token = randomBytes(18).toString("base64url");
    grants.set(token, { callId: call.id, accountId });
    return { call: view(call), media: { url: `${origin.replace(/^http/, "ws")}/__fake/media/${call.id}`, token } };
  }

  function roomState(callId) {
    const set = rooms.get(callId) ?? new Set();
    const peers = [...set].map((ws) => ({ identity: ws.accountId, name: ws.displayName }));
    for (const ws of set)
      ws.send(JSON.stringify({ type: "room", self: { identity: ws.accountId, name: ws.displayName }, peers }));
  }

  // Answers true when it handled the request.
  function route({ state, json, fail, emitEvent, now, origin }, req, res, path, data, account) {
    const change = (call, type = "call.updated") => {
      call.revision += 1;
      const c = state.conversations.get(call.conversation_id);
      if (c) emitEvent(type, c, { call: view(call) });
    };
    const mine = (call) => {
      const c = state.conversations.get(call.conversation_id);
      return c?.members.includes(account.accountId) ? c : null;
    };
    const participant = (call, accountId) => call.participants.find((p) => p.account_id === accountId);
    const start = /^\/v2\/chat\/conversations\/([^/]+)\/calls$/.exec(path);
    if (start && req.method === "POST") {
      const c = state.conversations.get(decodeURIComponent(start[1]));
      if (!c?.members.includes(account.accountId)) return (fail(res, 404, "unknown", "Conversation not found."), true);
      const kind = data?.kind;
      if (!["voice", "video", "meeting"].includes(kind))
        return (fail(res, 400, "invalid_call_kind", "Unknown call kind."), true);
      const known = ops.get(data?.client_operation_id);
      if (known) return (json(res, 200, grant(calls.get(known), account.accountId, origin)), true);
      const running = [...calls.values()].find((x) => x.conversation_id === c.id && live(x));
      if (running) return (fail(res, 409, "call_in_progress", "A call is already running in this conversation."), true);
      const at = now();
      const call = {
        id: `call_${randomBytes(6).toString("hex")}`,
        revision: 0,
        conversation_id: c.id,
        kind,
        state: kind === "meeting" ? "active" : "ringing",
        created_by_account_id: account.accountId,
        created_at: at,
        answered_at: null,
        ended_at: null,
        participants: c.members.map((id) => ({
          account_id: id,
          display_name: state.byId.get(id)?.displayName ?? null,
          avatar_url: null,
          state: id === account.accountId ? "joined" : "invited",
          joined_at: id === account.accountId ? at : null,
          left_at: null,
        })),
      };
      calls.set(call.id, call);
      ops.set(data?.client_operation_id, call.id);
      change(call, "call.created");
      return (json(res, 200, grant(call, account.accountId, origin)), true);
    }
    const activeHere = /^\/v2\/chat\/conversations\/([^/]+)\/calls\/active$/.exec(path);
    if (activeHere && req.method === "GET") {
      const c = state.conversations.get(decodeURIComponent(activeHere[1]));
      if (!c?.members.includes(account.accountId)) return (fail(res, 404, "unknown", "Conversation not found."), true);
      const call = [...calls.values()].find((x) => x.conversation_id === c.id && live(x));
      return (json(res, 200, call ? { call: view(call) } : {}), true);
    }
    if (path === "/v2/calls/active" && req.method === "GET") {
      const list = [...calls.values()]
        .filter((x) => live(x) && mine(x))
        .map((x) => ({ call: view(x), session_id: mine(x).client_session_id ?? mine(x).id }));
      return (json(res, 200, { calls: list }), true);
    }
    const step = /^\/v2\/calls\/([^/]+)\/(join|invite|decline|leave|end)$/.exec(path);
    if (!step || req.method !== "POST") return false;
    const call = calls.get(decodeURIComponent(step[1]));
    if (!call || !mine(call)) return (fail(res, 404, "unknown", "Call not found."), true);
    if (!live(call)) return (json(res, 200, { call: view(call) }), true);
    const at = now();
    const me = participant(call, account.accountId);
    const endIt = () => {
      call.state = "ended";
      call.ended_at = at;
      for (const ws of rooms.get(call.id) ?? []) ws.close();
    };
    switch (step[2]) {
      case "join":
        if (me) Object.assign(me, { state: "joined", joined_at: at, left_at: null });
        if (call.state === "ringing" && account.accountId !== call.created_by_account_id)
          Object.assign(call, { state: "active", answered_at: at });
        change(call);
        return (json(res, 200, grant(call, account.accountId, origin)), true);
      case "invite":
        change(call);
        return (json(res, 200, { call: view(call) }), true);
      case "decline":
        if (me) me.state = "declined";
        if (call.kind !== "meeting") endIt();
        change(call);
        return (json(res, 200, { call: view(call) }), true);
      case "leave":
        if (me) Object.assign(me, { state: "left", left_at: at });
        if (call.kind !== "meeting" || !call.participants.some((p) => p.state === "joined")) endIt();
        change(call);
        return (json(res, 200, { call: view(call) }), true);
      default:
        endIt();
        change(call);
        return (json(res, 200, { call: view(call) }), true);
    }
  }

  // The media room socket: /__fake/media/{callId}?access_token=…; false when the path is not a room's.
  function upgrade(url, req, socket, head, wss, state) {
    const m = /^\/__fake\/media\/([^/]+)$/.exec(url.pathname);
    if (!m) return false;
    const g = grants.get(url.searchParams.get("access_token") ?? "");
    const call = calls.get(decodeURIComponent(m[1]));
    if (!g || !call || g.callId !== call.id || !live(call)) {
      socket.write("HTTP/1.1 401 Unauthorized\r\n\r\n");
      socket.destroy();
      return true;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.accountId = g.accountId;
      ws.displayName = state.byId.get(g.accountId)?.displayName ?? null;
      const set = rooms.get(call.id) ?? new Set();
      set.add(ws);
      rooms.set(call.id, set);
      ws.on("close", () => {
        set.delete(ws);
        roomState(call.id);
      });
      roomState(call.id);
    });
    return true;
  }

  return { reset, route, upgrade, all: () => [...calls.values()].map(view) };
}
