// A fake of the Tamsu cloud on 127.0.0.1 (port 17081 unless --port or
// TAMSU_FAKE_CLOUD_PORT says otherwise) for the interface's tests: accounts
// and sessions, devices, presence, the reliable chat (/v2/chat) with its
// realtime socket, the account socket (/v1/cloud/ws) with the people area's
// frames, calls with a loopback media room, the desktop agent-run leases,
// the agent subsessions (cloud/subsessions.mjs),
// plan cards answered by their members, and a request log.
// Control routes: GET /__fake/log, POST /__fake/reset, POST /__fake/script
// ({method, path, status, body, delayMs} answered once, or {…, drop: true}: the
// connection is dropped; `times` answers that many requests so, `prefix` matches
// every path that starts with `path`, no `method` any method, an `accountId`
// only that account's requests; a `delayMs`
// without a status stalls the request and then answers it as usual; with
// `after: true` the request is done first and its answer replaced by the
// scripted one, or the connection dropped: the cloud did the work but the
// client never heard),
// POST /__fake/drop-sockets ({accountId}: its open sockets close, without one
// every socket), /__fake/next-account?id=acct_… (the id the next sign-up gets).
// GET /__fake/state counts the scripted answers given (`scriptedServed`).
import { isUtf8 } from "node:buffer";
import { createServer } from "node:http";
import { createHash, randomBytes, randomUUID } from "node:crypto";
import { WebSocketServer } from "ws";
import { groupRoutes } from "./cloud/groups.mjs";
import { digestArea } from "./cloud/digest.mjs";
import { createPeople, tamsuIdOf } from "./cloud/people.mjs";
import { createAttachments } from "./cloud/attachments.mjs";
import { agentRoutes } from "./cloud/agents.mjs";
import { createCalls } from "./cloud/calls.mjs";
import { subsessionArea } from "./cloud/subsessions.mjs";

export function createFakeCloud() {
  let state;
  const log = [];
  const areas = [digestArea(), subsessionArea()];
  const people = createPeople();
  const attachments = createAttachments();
  const calls = createCalls();
  const reset = () => {
    for (const area of areas) area.reset();
    people.reset();
    calls.reset();
    attachments.reset();
    state = {
      accounts: new Map(), // email -> account
      byId: new Map(),
      tokens: new Map(), // token -> accountId
      devices: new Map(), // accountId -> [device]
      deviceOfToken: new Map(), // token -> deviceId
      presence: [],
      conversations: new Map(), // id -> conversation
      messages: [], // wire messages in stream order
      // Each account's event stream, numbered on its own from 1 without gaps, as the cloud keeps it: an event
      // goes into the stream of every account that sees it, under that stream's next number.
      streams: new Map(), // accountId -> [event]
      runs: new Map(),
      fallbackRuns: [],
      readiness: new Map(),
      tickets: new Map(),
      scripted: [], // {method, path, status, body, times, prefix, delayMs, drop}, each answered `times` times
      scriptedServed: 0,
      visibility: new Map(),
      forks: new Map(), // accountId + " " + source session id -> [{ forkSessionId, parentSessionId, parentMessageId, createdAt }]
      snapshots: [],
      pins: new Map(), // sessionId -> { shared, updatedAt, private: Map(accountId -> messageId) }
      pinEvents: [], // { id, sessionId, messageId, scope, action, actorAccountId, createdAt }
    };
    log.length = 0;
  };
  reset();

  const sockets = new Set();
  const accountSockets = new Set();
  // A frame of the account socket (/v1/cloud/ws) to each open socket of the account.
  const accountFrame = (accountId, subject, payload) => {
    for (const ws of accountSockets) if (ws.accountId === accountId) ws.send(JSON.stringify({ subject, payload }));
  };
  const now = () => new Date().toISOString();
  const json = (res, status, body) => {
    // A scripted answer given after the request was done (a gateway that lost the reply): the work stands.
    const after = res.scriptedAfter;
    if (after) {
      res.scriptedAfter = null;
      if (after.drop) return void res.socket?.destroy();
      return json(res, after.status, after.body);
    }
    if (body === undefined) return res.writeHead(status).end();
    res.writeHead(status, { "content-type": "application/json" }).end(JSON.stringify(body));
  };
  const fail = (res, status, errorCode, message) => json(res, status, { errorCode, message });

  const accountOf = (req) => {
    const auth = req.headers.authorization ?? "";
    const token = auth.startsWith("Bearer ") ? auth.slice(7) : null;
    return token && state.tokens.has(token) ? state.byId.get(state.tokens.get(token)) : null;
  };

  const publicAccount = (a) => ({
    accountId: a.accountId,
    tamsuId: tamsuIdOf(a.accountId),
    displayName: a.displayName,
    primaryEmail: a.email,
    avatarUrl: null,
    avatar: {
      entityType: "human",
      entityId: a.accountId,
      source: "generated",
      style: "lorelei",
      seed: a.avatarSeed ?? a.accountId,
      rendererVersion: "tamsu-avatar-v1",
      uploadedAsset: null,
      version: a.avatarVersion,
      updatedAt: a.createdAt,
    },
    defaultAgent: {
      agentId: `cloud-agent:${a.accountId}`,
      displayName: a.agentDisplayName ?? "Tamsu",
      avatarUrl: a.agentAvatarUrl ?? null,
    },
  });

  const openSession = (account, device) => {
    const token = randomBytes(24).toString("base64url");
    state.tokens.set(token, account.accountId);
    const deviceId = `dev_${randomBytes(6).toString("hex")}`;
    const list = state.devices.get(account.accountId) ?? [];
    list.push({ deviceId, ...device, lastActiveAt: now(), status: "active" });
    state.deviceOfToken.set(token, deviceId);
    state.devices.set(account.accountId, list);
    return {
      account: publicAccount(account),
      session: { token, expiresAt: new Date(Date.now() + 30 * 86400000).toISOString(), deviceId },
    };
  };

  const conversationView = (c, accountId) => ({
    id: c.id,
    kind: c.kind,
    version: c.version,
    legacy_session_id: c.client_session_id,
    shared_title: c.shared_title,
    group_title: c.kind === "group" ? c.shared_title : null,
    group_space_id: null,
    created_by_account_id: c.createdBy,
    updated_at: c.updatedAt,
    latest_message_sequence: c.seq,
    members: c.members.map((id) => ({
      account_id: id,
      membership_state: "active",
      last_read_sequence: c.read[id] ?? 0,
      last_delivered_sequence: c.delivered[id] ?? 0,
      display_name: state.byId.get(id)?.displayName ?? id,
    })),
    preferences: {
      account_id: accountId,
      personal_title: c.personalTitles?.[accountId] ?? null,
      version: c.prefsVersion?.[accountId] ?? 1,
    },
  });

  const streamOf = (accountId) => {
    if (!state.streams.has(accountId)) state.streams.set(accountId, []);
    return state.streams.get(accountId);
  };
  // Appends one event to the streams of `accountIds`, each under its own next number, and tells their
  // realtime sockets that number.
  const publish = (accountIds, fields) => {
    const base = { event_id: randomUUID(), protocol_version: 2, critical: true, occurred_at: now(), ...fields };
    for (const accountId of new Set(accountIds)) {
      const stream = streamOf(accountId);
      const event = { ...base, stream_seq: stream.length + 1 };
      stream.push(event);
      for (const ws of sockets)
        if (ws.accountId === accountId)
          ws.send(JSON.stringify({ type: "event", stream_seq: event.stream_seq, event: { type: event.type } }));
    }
  };
  // An event of a conversation, seen by its members, or by one of them (`viewer`) when it is personal.
  const emitEvent = (type, conversation, payload, viewer = null) => {
    publish(viewer ? conversation.members.filter((id) => id === viewer) : conversation.members, {
      type,
      conversation_id: conversation.id,
      payload,
    });
  };

  // The group conversation a group id names (its session key, with or without "session:group:"), or null when the
  // cloud holds none; an accepted invitation adds the account to it.
  const groupConversation = (groupId) => {
    const keys = new Set([groupId, `session:group:${String(groupId).replace(/^(session:)?group:/, "")}`]);
    return [...state.conversations.values()].find((c) => c.kind === "group" && keys.has(c.client_session_id)) ?? null;
  };
  const groupMembers = (groupId) => groupConversation(groupId)?.members ?? null;
  const joinGroup = (groupId, accountId) => {
    const c = groupConversation(groupId);
    if (!c || c.members.includes(accountId)) return;
    c.members = [...c.members, accountId];
    c.version += 1;
    c.updatedAt = now();
    emitEvent("membership.updated", c, { conversation: conversationView(c, accountId) });
  };

  // An event of the account itself (its chat flags), seen by each of its devices.
  const emitAccountEvent = (accountId, type, payload, conversationId = null) => {
    publish([accountId], { type, conversation_id: conversationId, payload });
  };
  const FLAG_EVENTS = {
    hidden: ["session.hidden", "session.unhidden"],
    pinned: ["session.pinned", "session.unpinned"],
    muted: ["session.muted", "session.unmuted"],
    unread: ["session.marked_unread", "session.unmarked_unread"],
  };

  const visibleTo = (accountId) => [...state.conversations.values()].filter((c) => c.members.includes(accountId));
  // Cursors are opaque to the clients; this one names the stream position after "s", so that an empty stream's
  // cursor is not "0", which a client sends to start over.
  const cursorText = (seq) => `s${seq}`;
  const cursorSeq = (text) => Number(String(text ?? "0").replace(/^s/, "")) || 0;
  const headOf = (accountId) => streamOf(accountId).length;
  const eventsAfter = (accountId, cursor) => streamOf(accountId).slice(Math.max(0, cursor));

  async function body(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    req.rawBody = Buffer.concat(chunks);
    const text = req.rawBody.toString();
    if (!text) return null;
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }

  const server = createServer((req, res) => {
    // A client that drops its request mid-body (a cancelled upload) ends only that request, never the fake.
    handle(req, res).catch(() => {
      if (!res.headersSent && !res.destroyed) fail(res, 500, "server_error", "The fake cloud could not answer.");
      else res.destroy();
    });
  });

  async function handle(req, res) {
    const url = new URL(req.url, "http://127.0.0.1");
    const path = url.pathname;
    const data = await body(req);
    const entry = {
      method: req.method,
      path,
      query: Object.fromEntries(url.searchParams),
      headers: { ...req.headers },
      // An upload's bytes are kept once, by the attachment; the log notes their size, as a copy of each decoded as
      // text ran the fake out of memory over a few thousand photos.
      body: isUtf8(req.rawBody) ? data : { sizeBytes: req.rawBody.length },
      at: Date.now(),
    };
    if (!path.startsWith("/__fake/")) log.push(entry);
    // Test control.
    if (path === "/__fake/log") return json(res, 200, log);
    if (path === "/__fake/reset") {
      reset();
      return json(res, 200, { ok: true });
    }
    if (path === "/__fake/script") {
      state.scripted.push(data);
      return json(res, 200, { ok: true });
    }
    // Drops the open sockets (realtime and account), of one account or of all: the clients see them close.
    if (path === "/__fake/drop-sockets") {
      let dropped = 0;
      for (const ws of wss.clients)
        if (!data?.accountId || ws.accountId === data.accountId) ws.terminate(), (dropped += 1);
      return json(res, 200, { dropped });
    }
    if (path === "/__fake/next-account") {
      state.nextAccountId = url.searchParams.get("id");
      return json(res, 200, { ok: true });
    }
    if (path === "/__fake/state")
      return json(res, 200, {
        accounts: [...state.byId.values()].map(publicAccount),
        conversations: [...state.conversations.values()],
        messages: state.messages,
        runs: [...state.runs.values()],
        fallbackRuns: state.fallbackRuns,
        readiness: Object.fromEntries(state.readiness),
        calls: calls.all(),
        accountSockets: [...accountSockets].map((ws) => ws.accountId),
        scriptedServed: state.scriptedServed,
        streamHeads: Object.fromEntries([...state.streams].map(([id, stream]) => [id, stream.length])),
      });
    // The social sign-in's browser step: the provider is skipped and the
    // result handed to the page named by redirect, with the state it was given.
    if (path === "/__fake/oauth") {
      const email = "social@example.test";
      let social = state.accounts.get(email);
      if (!social) {
        const accountId = `acct_${randomBytes(8).toString("hex")}`;
        social = { accountId, email, passwordHash: "", displayName: "Social", avatarVersion: 1, createdAt: now() };
        state.accounts.set(email, social);
        state.byId.set(accountId, social);
      }
      const result = Buffer.from(JSON.stringify(openSession(social, { displayName: "browser" }))).toString("base64url");
      const fragment = `#tamsu_cloud_oauth=${result}&state=${encodeURIComponent(url.searchParams.get("state") ?? "")}`;
      res.writeHead(302, { location: url.searchParams.get("redirect") + fragment });
      return res.end();
    }
    for (const area of areas)
      if (
        area.control &&
        (await area.control({ method: req.method, path, url, data: data ?? {}, json, res, state })) !== false
      )
        return;
    const scripted = state.scripted.findIndex(
      (s) =>
        (!s.method || s.method === req.method) &&
        (s.prefix ? path.startsWith(s.path) : s.path === path) &&
        (!s.accountId || accountOf(req)?.accountId === s.accountId),
    );
    if (scripted >= 0) {
      const s = state.scripted[scripted];
      s.times = (s.times ?? 1) - 1;
      if (s.times <= 0) state.scripted.splice(scripted, 1);
      state.scriptedServed += 1;
      if (s.delayMs) await new Promise((r) => setTimeout(r, s.delayMs));
      if (s.after) res.scriptedAfter = s;
      // A dropped connection: no answer at all.
      else if (s.drop) return void req.socket.destroy();
      else if (s.status !== undefined) return json(res, s.status, s.body);
    }

    // Accounts.
    if (req.method === "GET" && path === "/v1/cloud/auth/capabilities")
      return json(res, 200, { password: true, oauthProviders: ["google", "github"] });
    if (req.method === "POST" && path === "/v1/cloud/auth/signup") {
      const { email, password, displayName, avatarSeed, device } = data ?? {};
      if (typeof email !== "string" || !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email))
        return fail(res, 400, "invalid_email", "Invalid email.");
      if (typeof password !== "string" || password.length < 8) return fail(res, 400, "weak_password", "Weak password.");
      if (state.accounts.has(email)) return fail(res, 409, "email_in_use", "Email in use.");
      if (device?.keyAlgorithm !== "p256" || typeof device.publicKey !== "string")
        return fail(res, 400, "invalid_pubkey", "A device key is required.");
      const accountId = state.nextAccountId ?? `acct_${randomBytes(8).toString("hex")}`;
      state.nextAccountId = null;
      const account = {
        accountId,
        email,
        passwordHash: createHash("sha256").update(password).digest("hex"),
        displayName: displayName ?? email.split("@")[0],
        avatarSeed,
        avatarVersion: 1,
        createdAt: now(),
      };
      state.accounts.set(email, account);
      state.byId.set(accountId, account);
      return json(res, 200, openSession(account, device));
    }
    if (req.method === "POST" && path === "/v1/cloud/auth/login") {
      const { email, password, device } = data ?? {};
      const account = state.accounts.get(email);
      if (!account || account.passwordHash !== createHash("sha256").update(String(password)).digest("hex"))
        return fail(res, 401, "invalid_credentials", "Invalid credentials.");
      const opened = openSession(account, device);
      // The account's devices hear of the one that signed in.
      emitAccountEvent(account.accountId, "device.added", { deviceId: opened.session.deviceId });
      return json(res, 200, opened);
    }
    if (req.method === "GET" && path.startsWith("/v1/cloud/auth/oauth/") && path.endsWith("/start")) {
      const redirect = url.searchParams.get("redirectAfter");
      if (!redirect) return fail(res, 400, "unknown", "redirectAfter is required.");
      return json(res, 200, {
        authUrl: `http://127.0.0.1:${server.address().port}/__fake/oauth?redirect=${encodeURIComponent(redirect)}&state=${encodeURIComponent(url.searchParams.get("state") ?? "")}`,
      });
    }
    const area = {
      method: req.method,
      path,
      data,
      raw: req.rawBody,
      accounts: state.byId,
      groupMembers,
      joinGroup,
      notify: accountFrame,
      json: (status, b) => (json(res, status, b), true),
      fail: (status, code, message) => (fail(res, status, code, message), true),
      send: (status, type, bytes) => (res.writeHead(status, { "content-type": type }).end(bytes), true),
    };
    if (await people.resolve(area)) return;
    if (path.startsWith("/__fake/attachments/") && (await attachments.handle({ ...area, account: null }))) return;
    const account = accountOf(req);
    if (path.startsWith("/v1/") || path.startsWith("/v2/")) {
      if (!account) return fail(res, 401, "invalid_session", "Session expired.");
    }
    if (account && ((await people.handle({ ...area, account })) || (await attachments.handle({ ...area, account }))))
      return;
    if (path === "/v1/cloud/auth/me" && req.method === "GET") return json(res, 200, publicAccount(account));
    if (path === "/v1/cloud/auth/me" && req.method === "PATCH") {
      if (typeof data?.displayName === "string") account.displayName = data.displayName;
      if (typeof data?.agentDisplayName === "string") account.agentDisplayName = data.agentDisplayName;
      // The default agent's avatar: a stale expected version is refused; a generated one is addressed with its version.
      const mutation = data?.agentAvatarMutation;
      if (mutation) {
        const version = account.agentAvatarVersion ?? 0;
        if (mutation.expectedVersion !== undefined && mutation.expectedVersion !== version)
          return fail(res, 409, "avatar_version_conflict", "Avatar changed elsewhere.");
        account.agentAvatarVersion = version + 1;
        account.agentAvatarUrl =
          mutation.action === "regenerate"
            ? `tamsu-avatar://tamsu-avatar-v1/thumbs/${mutation.seed}?version=${version + 1}`
            : null;
      }
      return json(res, 200, publicAccount(account));
    }
    if (path === "/v1/cloud/auth/logout") {
      for (const [t, id] of state.tokens)
        if (id === account.accountId && req.headers.authorization === `Bearer ${t}`) state.tokens.delete(t);
      return json(res, 204);
    }
    if (path === "/v1/cloud/auth/devices/current") return json(res, 204);
    const ownDevice = state.deviceOfToken.get((req.headers.authorization ?? "").slice(7));
    if (path === "/v1/cloud/auth/devices") {
      return json(res, 200, {
        devices: (state.devices.get(account.accountId) ?? []).map((d) => ({ ...d, current: d.deviceId === ownDevice })),
      });
    }
    // Revoking a device ends the sessions it holds.
    const revoke = (ids) => {
      state.devices.set(
        account.accountId,
        (state.devices.get(account.accountId) ?? []).filter((d) => !ids.includes(d.deviceId)),
      );
      for (const [t, d] of state.deviceOfToken) if (ids.includes(d)) state.tokens.delete(t);
    };
    if (path === "/v1/cloud/auth/devices/revoke-others" && req.method === "POST") {
      revoke((state.devices.get(account.accountId) ?? []).map((d) => d.deviceId).filter((id) => id !== ownDevice));
      return json(res, 204);
    }
    const deviceRoute = /^\/v1\/cloud\/auth\/devices\/([^/]+)(\/confirm)?$/.exec(path);
    if (deviceRoute) {
      const device = (state.devices.get(account.accountId) ?? []).find(
        (d) => d.deviceId === decodeURIComponent(deviceRoute[1]),
      );
      if (!device) return fail(res, 404, "device_not_found", "Device not found.");
      if (req.method === "PATCH" && !deviceRoute[2]) {
        device.displayName = String(data?.displayName ?? device.displayName);
        return json(res, 200, device);
      }
      if (req.method === "POST" && deviceRoute[2]) {
        device.status = "active";
        return json(res, 200, device);
      }
      if (req.method === "DELETE" && !deviceRoute[2]) {
        revoke([device.deviceId]);
        return json(res, 204);
      }
    }
    if (path.startsWith("/v1/cloud/presence/")) {
      if (path.endsWith("/contacts")) return json(res, 200, { presence: [] });
      const call = path.split("/").pop();
      state.presence.push({ accountId: account.accountId, state: call, at: Date.now() });
      if (["online", "heartbeat", "offline"].includes(call)) people.ownPresence(account.accountId, call, accountFrame);
      return json(res, 204);
    }
    if (path === "/v1/cloud/contacts") return json(res, 200, { contacts: [] });
    if (path === "/v1/cloud/contacts/requests") return json(res, 200, { requests: [] });
    if (path === "/v1/cloud/sessions/visibility") {
      const v = state.visibility.get(account.accountId) ?? {};
      return json(res, 200, {
        hiddenSessionIds: v.hidden ?? [],
        deletedSessionIds: v.deleted ?? [],
        unreadSessionIds: v.unread ?? [],
        pinnedSessionIds: v.pinned ?? [],
        mutedSessionIds: v.muted ?? [],
        pinnedGroupSpaceIds: v.groupPinned ?? [],
      });
    }
    const flag = /^\/v1\/cloud\/sessions\/([^/]+)\/(hidden|pinned|muted|unread)$/.exec(path);
    if (flag) {
      const v = state.visibility.get(account.accountId) ?? {};
      const list = new Set(v[flag[2]] ?? []);
      if (req.method === "PUT") list.add(decodeURIComponent(flag[1]));
      else list.delete(decodeURIComponent(flag[1]));
      v[flag[2]] = [...list];
      state.visibility.set(account.accountId, v);
      emitAccountEvent(account.accountId, FLAG_EVENTS[flag[2]][req.method === "PUT" ? 0 : 1], {
        sessionId: decodeURIComponent(flag[1]),
      });
      return json(res, 204);
    }
    // A session's forks, as the account recorded them.
    const forkPath = /^\/v1\/cloud\/sessions\/([^/]+)\/forks$/.exec(path);
    if (forkPath) {
      const source = decodeURIComponent(forkPath[1]);
      const key = `${account.accountId} ${source}`;
      const list = state.forks.get(key) ?? [];
      if (req.method === "GET") return json(res, 200, { forks: list });
      if (typeof data?.forkSessionId !== "string" || !data.forkSessionId)
        return json(res, 400, { error: "forkSessionId is required" });
      const fork = {
        forkSessionId: data.forkSessionId,
        parentSessionId: source,
        parentMessageId: typeof data.parentMessageId === "string" ? data.parentMessageId : null,
        createdAt: now(),
      };
      state.forks.set(key, [...list.filter((f) => f.forkSessionId !== fork.forkSessionId), fork]);
      emitAccountEvent(account.accountId, "session-forked", { sessionId: source, forkSessionId: fork.forkSessionId });
      return json(res, 200, { fork });
    }
    // Group spaces: a pin is the space's own; mute and archive are kept as asked.
    const spaceFlag = /^\/v1\/cloud\/group-spaces\/([^/]+)\/(pinned|muted|hidden)$/.exec(path);
    if (spaceFlag) {
      const v = state.visibility.get(account.accountId) ?? {};
      const key = { pinned: "groupPinned", muted: "groupMuted", hidden: "groupHidden" }[spaceFlag[2]];
      const id = decodeURIComponent(spaceFlag[1]);
      const list = new Set(v[key] ?? []);
      if (req.method === "PUT") list.add(id);
      else list.delete(id);
      v[key] = [...list];
      state.visibility.set(account.accountId, v);
      if (spaceFlag[2] === "pinned")
        emitAccountEvent(account.accountId, req.method === "PUT" ? "group_space.pinned" : "group_space.unpinned", {
          groupSpaceId: id,
        });
      return json(res, 204);
    }
    // A session's pins: one shared, one private per account; and their history, newest first.
    const pinPath = /^\/v1\/cloud\/sessions\/([^/]+)\/(pin|pin-history)$/.exec(path);
    if (pinPath) {
      const sessionId = decodeURIComponent(pinPath[1]);
      const pins = state.pins.get(sessionId) ?? { shared: null, updatedAt: null, private: new Map() };
      const record = () => ({
        sessionId,
        sharedMessageId: pins.shared,
        privateMessageId: pins.private.get(account.accountId) ?? null,
        updatedAt: pins.updatedAt ?? now(),
      });
      if (pinPath[2] === "pin-history") {
        const before = Number(url.searchParams.get("before")) || Infinity;
        const visible = state.pinEvents
          .filter(
            (e) =>
              e.sessionId === sessionId &&
              (e.scope === "shared" || e.actorAccountId === account.accountId) &&
              e.id < before,
          )
          .reverse();
        const page = visible.slice(0, 50);
        return json(res, 200, {
          events: page,
          nextBefore: visible.length > page.length ? page[page.length - 1].id : null,
        });
      }
      if (req.method === "GET") return json(res, 200, { pin: record() });
      const input = data && typeof data === "object" ? data : {};
      if (input.scope !== "shared" && input.scope !== "private")
        return fail(res, 400, "invalid_request", "scope must be shared or private");
      const messageId = typeof input.messageId === "string" && input.messageId ? input.messageId : null;
      const previous = input.scope === "shared" ? pins.shared : (pins.private.get(account.accountId) ?? null);
      if (input.scope === "shared") pins.shared = messageId;
      else if (messageId) pins.private.set(account.accountId, messageId);
      else pins.private.delete(account.accountId);
      pins.updatedAt = now();
      state.pins.set(sessionId, pins);
      if (messageId !== previous) {
        state.pinEvents.push({
          id: state.pinEvents.length + 1,
          sessionId,
          messageId: messageId ?? previous,
          scope: input.scope,
          action: messageId ? "pinned" : "unpinned",
          actorAccountId: account.accountId,
          createdAt: pins.updatedAt,
        });
        // The chat stream tells who sees the change: a shared pin every member of the session's
        // conversation, a private one only its owner's devices.
        const payload = { sessionId, messageId, scope: input.scope, updatedAt: pins.updatedAt };
        const conversation =
          input.scope === "shared"
            ? [...state.conversations.values()].find(
                (c) => c.client_session_id === sessionId && c.members.includes(account.accountId),
              )
            : null;
        if (conversation) emitEvent("session.pin.updated", conversation, payload);
        else emitAccountEvent(account.accountId, "session.pin.updated", payload);
      }
      return json(res, 200, { pin: record() });
    }
    const removed = /^\/v1\/cloud\/sessions\/([^/]+)$/.exec(path);
    if (removed && req.method === "DELETE") {
      const v = state.visibility.get(account.accountId) ?? {};
      v.deleted = [...new Set([...(v.deleted ?? []), decodeURIComponent(removed[1])])];
      state.visibility.set(account.accountId, v);
      emitAccountEvent(account.accountId, "session.deleted", { sessionId: decodeURIComponent(removed[1]) });
      return json(res, 204);
    }
    if (agentRoutes({ state, json, fail, now }, req, res, path, data, account)) return;
    if (path === "/v1/cloud/agents") return json(res, 200, { agents: [] });

    // Plan cards: the newest card a conversation carries for an event, changed by its members; each
    // change is posted again into the card's conversation by its original sender, as a new revision.
    const planPath = /^\/v1\/cloud\/plan_cards(?:\/([^/]+))?$/.exec(path);
    if (planPath) {
      const eventId = planPath[1] ? decodeURIComponent(planPath[1]) : data?.eventId;
      const carrying = state.messages.filter((m) =>
        (m.content?.blocks ?? []).some((b) => b.type === "plan_card" && b.eventId === eventId),
      );
      const source = carrying.at(-1);
      const c = source && state.conversations.get(source.conversation_id);
      if (!c?.members.includes(account.accountId)) return fail(res, 404, "unknown", "Plan card not found.");
      const { type: _type, ...card } = source.content.blocks.find(
        (b) => b.type === "plan_card" && b.eventId === eventId,
      );
      if (req.method === "GET") return json(res, 200, card);
      if (data.participantId !== undefined && data.participantId !== `human:${account.accountId}`)
        return fail(res, 403, "unknown", "Answer for yourself.");
      if (data.action === "confirm" && data.revision !== card.revision)
        return fail(res, 409, "plan_card_revision_conflict", "The plan changed meanwhile.");
      const next = { ...card, revision: card.revision + 1 };
      if (data.action === "vote")
        next.options = card.options.map((o) =>
          o.id !== data.optionId
            ? o
            : {
                ...o,
                votes: o.votes.includes(data.participantId)
                  ? o.votes.filter((v) => v !== data.participantId)
                  : [...o.votes, data.participantId],
              },
        );
      else if (data.action === "rsvp")
        next.participants = card.participants.map((p) =>
          p.participantId === data.participantId ? { ...p, rsvp: data.rsvp } : p,
        );
      else if (data.action === "confirm") next.state = "confirmed";
      else return fail(res, 400, "unknown", "Unknown plan card action.");
      c.seq += 1;
      c.version += 1;
      c.updatedAt = now();
      const m = {
        ...source,
        id: `msg_${randomBytes(6).toString("hex")}`,
        conversation_sequence: c.seq,
        client_message_id: randomUUID(),
        content: { ...source.content, blocks: [{ type: "plan_card", ...next }] },
        created_at: now(),
        reactions: [],
      };
      state.messages.push(m);
      emitEvent("message.created", c, { message: m });
      return json(res, 200, next);
    }
    if (
      groupRoutes(
        { state, json, fail, emitEvent, emitAccountEvent, conversationView, now },
        req,
        res,
        path,
        data,
        account,
      )
    )
      return;
    if (
      calls.route(
        { state, json, fail, emitEvent, now, origin: `http://127.0.0.1:${server.address().port}` },
        req,
        res,
        path,
        data,
        account,
      )
    )
      return;
    // Reliable chat.
    if (path === "/v2/chat/sync/bootstrap") {
      const conversations = visibleTo(account.accountId);
      const latest = conversations.flatMap((c) => state.messages.filter((m) => m.conversation_id === c.id).slice(-50));
      const head = headOf(account.accountId);
      return json(res, 200, {
        protocol_version: 2,
        conversations: conversations.map((c) => conversationView(c, account.accountId)),
        latest_messages: latest,
        next_cursor: cursorText(head),
        last_stream_seq: head,
        server_time: now(),
      });
    }
    if (path === "/v2/chat/sync") {
      const cursor = cursorSeq(url.searchParams.get("cursor"));
      const limit = Math.max(1, Number(url.searchParams.get("limit") ?? "500") || 500);
      // A position past the account's stream is not one the cloud gave it: the client starts over.
      if (cursor > headOf(account.accountId))
        return fail(res, 409, "cursor_invalid", "The sync cursor is not valid for this account.");
      const events = eventsAfter(account.accountId, cursor);
      // A conversation in an event is shown as this account sees it (its preferences are the viewer's).
      const page = events.slice(0, limit).map((e) => {
        const c = e.payload?.conversation && state.conversations.get(e.conversation_id);
        return c ? { ...e, payload: { ...e.payload, conversation: conversationView(c, account.accountId) } } : e;
      });
      const last = page.length ? page[page.length - 1].stream_seq : cursor;
      return json(res, 200, {
        events: page,
        next_cursor: cursorText(last),
        has_more: page.length < events.length,
        last_stream_seq: last,
      });
    }
    if (path === "/v2/chat/realtime/ticket") {
      const ticket = randomBytes(16).toString("hex");
      state.tickets.set(ticket, account.accountId);
      return json(res, 200, { ticket });
    }
    if (path === "/v2/chat/conversations" && req.method === "POST") {
      const existing = [...state.conversations.values()].find((c) => c.clientOperationId === data.client_operation_id);
      if (existing) return json(res, 200, { conversation: conversationView(existing, account.accountId) });
      const c = {
        id: `conv_${randomBytes(6).toString("hex")}`,
        kind: data.kind,
        version: 1,
        shared_title: data.shared_title,
        client_session_id: data.client_session_id,
        members: [...new Set([account.accountId, ...(data.member_account_ids ?? [])])],
        seq: 0,
        createdAt: now(),
        updatedAt: now(),
        createdBy: account.accountId,
        clientOperationId: data.client_operation_id,
        read: {},
        delivered: {},
      };
      state.conversations.set(c.id, c);
      emitEvent("conversation.created", c, { conversation: conversationView(c, account.accountId) });
      return json(res, 200, { conversation: conversationView(c, account.accountId) });
    }
    const messages = /^\/v2\/chat\/conversations\/([^/]+)\/messages$/.exec(path);
    if (messages) {
      const c = state.conversations.get(decodeURIComponent(messages[1]));
      if (!c?.members.includes(account.accountId)) return fail(res, 404, "unknown", "Conversation not found.");
      if (req.method === "GET") {
        const before = Number(url.searchParams.get("before_sequence") ?? Infinity);
        const limit = Number(url.searchParams.get("limit") ?? 200);
        const older = state.messages.filter((m) => m.conversation_id === c.id && m.conversation_sequence < before);
        const page = older.slice(-limit);
        const hasMore = older.length > page.length;
        return json(res, 200, {
          messages: page,
          has_more: hasMore,
          next_before_sequence: hasMore ? page[0].conversation_sequence : null,
        });
      }
      const duplicate = state.messages.find(
        (m) => m.conversation_id === c.id && m.client_message_id === data.client_message_id,
      );
      if (duplicate) return json(res, 200, { message: duplicate });
      c.seq += 1;
      c.version += 1;
      c.updatedAt = now();
      const m = {
        id: `msg_${randomBytes(6).toString("hex")}`,
        conversation_id: c.id,
        conversation_sequence: c.seq,
        client_message_id: data.client_message_id,
        sender_account_id: account.accountId,
        kind: data.kind,
        content: data.content,
        attachment_ids: data.attachment_ids ?? [],
        version: 1,
        created_at: now(),
        edited_at: null,
        deleted_at: null,
        reactions: [],
      };
      state.messages.push(m);
      emitEvent("message.created", c, { message: m });
      return json(res, 200, { message: m });
    }
    // Images named for a message that went up without them (its sender only).
    const missing = /^\/v2\/chat\/conversations\/([^/]+)\/messages\/([^/]+)\/missing-images$/.exec(path);
    if (missing && req.method === "POST") {
      const c = state.conversations.get(decodeURIComponent(missing[1]));
      const m = state.messages.find((x) => x.id === decodeURIComponent(missing[2]) && x.conversation_id === c?.id);
      if (!c || !m || !c.members.includes(account.accountId)) return fail(res, 404, "unknown", "Message not found.");
      if (m.sender_account_id !== account.accountId)
        return fail(res, 403, "unknown", "Only the sender can restore images.");
      const images = Array.isArray(data?.images) ? data.images : [];
      m.attachment_ids = [
        ...new Set([...(m.attachment_ids ?? []), ...images.map((x) => String(x?.attachment_id ?? ""))].filter(Boolean)),
      ];
      m.restored_images = [...(m.restored_images ?? []), ...images];
      m.version += 1;
      emitEvent("message.updated", c, { message: m });
      return json(res, 200, { message: m });
    }
    // A voice message's transcription, saved by a member's device onto the message's voice block at its version.
    const transcribed = /^\/v2\/chat\/conversations\/([^/]+)\/messages\/([^/]+)\/transcription$/.exec(path);
    if (transcribed && req.method === "PUT") {
      const c = state.conversations.get(decodeURIComponent(transcribed[1]));
      const m = state.messages.find((x) => x.id === decodeURIComponent(transcribed[2]) && x.conversation_id === c?.id);
      if (!c || !m || !c.members.includes(account.accountId)) return fail(res, 404, "unknown", "Message not found.");
      const blocks = m.content?.blocks ?? [];
      const voice = blocks.find((b) => b.type === "voice");
      if (!voice || voice.mediaId !== data?.media_id)
        return fail(res, 400, "unknown", "The message has no such voice recording.");
      if (data?.expected_version !== m.version) return fail(res, 409, "unknown", "The message changed.");
      m.content = {
        ...m.content,
        blocks: blocks.map((b) =>
          b === voice
            ? { ...b, transcript: String(data.transcript ?? ""), transcription: data.transcription ?? null }
            : b,
        ),
      };
      m.version += 1;
      emitEvent("message.updated", c, { message: m });
      return json(res, 200, { message: m });
    }
    // Edits and reactions of a message; deleting one is refused (no route), as a cloud that refuses would.
    const one = /^\/v2\/chat\/conversations\/([^/]+)\/messages\/([^/]+)(\/reactions)?$/.exec(path);
    if (one && (req.method === "PATCH" || one[3])) {
      const c = state.conversations.get(decodeURIComponent(one[1]));
      const m = state.messages.find((x) => x.id === decodeURIComponent(one[2]) && x.conversation_id === c?.id);
      if (!c || !m || !c.members.includes(account.accountId)) return fail(res, 404, "unknown", "Message not found.");
      if (req.method === "PATCH") {
        if (m.sender_account_id !== account.accountId)
          return fail(res, 403, "unknown", "Only the sender can edit a message.");
        if (data?.expected_version !== m.version) return fail(res, 409, "unknown", "The message changed.");
        m.content = { ...m.content, blocks: [{ type: "text", text: String(data.text ?? "") }] };
        m.version += 1;
        m.edited_at = now();
        emitEvent("message.updated", c, { message: m });
        return json(res, 200, { message: m });
      }
      const value = String(data?.reaction ?? url.searchParams.get("reaction") ?? "");
      const entry =
        m.reactions.find((r) => r.reaction === value) ??
        (m.reactions.push({ reaction: value, account_ids: [] }), m.reactions.at(-1));
      entry.account_ids =
        req.method === "PUT"
          ? [...new Set([...entry.account_ids, account.accountId])]
          : entry.account_ids.filter((id) => id !== account.accountId);
      m.reactions = m.reactions.filter((r) => r.account_ids.length > 0);
      emitEvent("reaction.updated", c, { message: m });
      return json(res, 200, { message: m });
    }
    const mark = /^\/v2\/chat\/conversations\/([^/]+)\/(read|delivered)$/.exec(path);
    if (mark) {
      const c = state.conversations.get(decodeURIComponent(mark[1]));
      const field = c && (mark[2] === "read" ? c.read : c.delivered);
      const before = field?.[account.accountId] ?? 0;
      // A mark that does not move (the same operation again) changes nothing and tells no one.
      if (c && Number(data?.sequence ?? 0) > before) {
        field[account.accountId] = Number(data.sequence);
        emitEvent(mark[2] === "read" ? "read_cursor.updated" : "delivery_cursor.updated", c, {
          cursor: {
            account_id: account.accountId,
            last_read_sequence: c.read[account.accountId] ?? 0,
            last_delivered_sequence: c.delivered[account.accountId] ?? 0,
          },
        });
      }
      return json(res, 204);
    }
    const prefs = /^\/v2\/chat\/conversations\/([^/]+)\/preferences$/.exec(path);
    if (prefs) {
      const c = state.conversations.get(decodeURIComponent(prefs[1]));
      if (!c) return fail(res, 404, "unknown", "Conversation not found.");
      const version = c.prefsVersion?.[account.accountId] ?? 1;
      if (
        data?.expected_preferences_version !== null &&
        data?.expected_preferences_version !== undefined &&
        data.expected_preferences_version !== version
      )
        return fail(res, 409, "unknown", "Preferences changed.");
      c.personalTitles = { ...(c.personalTitles ?? {}), [account.accountId]: data?.personal_title ?? null };
      c.prefsVersion = { ...(c.prefsVersion ?? {}), [account.accountId]: version + 1 };
      const preferences = {
        account_id: account.accountId,
        personal_title: data?.personal_title ?? null,
        version: version + 1,
      };
      emitEvent("conversation.preferences.updated", c, { preferences }, account.accountId);
      return json(res, 200, { preferences });
    }
    if (path === "/v2/chat/attention") return json(res, 200, []);
    // Discussions: the replies of a root are the messages whose envelope carries a thread action for it.
    const threadRead = /^\/v2\/chat\/conversations\/([^/]+)\/threads\/read$/.exec(path);
    if (threadRead) {
      const c = state.conversations.get(decodeURIComponent(threadRead[1]));
      if (!c?.members.includes(account.accountId)) return fail(res, 404, "unknown", "Conversation not found.");
      c.threadReads ??= {};
      const mine = (c.threadReads[account.accountId] ??= {});
      if (req.method === "PUT") {
        const root = String(data?.root_message_id ?? "");
        mine[root] = Math.max(mine[root] ?? 0, Number(data?.sequence ?? 0));
        return json(res, 200, { root_message_id: root, root_client_message_id: null, last_read_sequence: mine[root] });
      }
      return json(
        res,
        200,
        Object.entries(mine).map(([root, seq]) => ({
          root_message_id: root,
          root_client_message_id: null,
          last_read_sequence: seq,
        })),
      );
    }
    const thread = /^\/v2\/chat\/conversations\/([^/]+)\/threads\/([^/]+)$/.exec(path);
    if (thread) {
      const c = state.conversations.get(decodeURIComponent(thread[1]));
      const rootId = decodeURIComponent(thread[2]);
      const root = state.messages.find((m) => m.id === rootId && m.conversation_id === c?.id);
      if (!c?.members.includes(account.accountId) || !root) return fail(res, 404, "unknown", "Discussion not found.");
      const after = Number(url.searchParams.get("after_sequence") ?? 0);
      // A direct envelope carries the action itself, a group envelope on its message.
      const threadOf = (m) => {
        const text = (m.content?.blocks ?? []).map((b) => b.text ?? "").join("");
        const prefix = ["tamsu-cloud-message:", "tamsu-cloud-group:"].find((p) => text.startsWith(p));
        if (!prefix) return null;
        try {
          const body = JSON.parse(Buffer.from(text.slice(prefix.length), "base64url").toString("utf8"));
          return prefix === "tamsu-cloud-group:" ? body?.message?.messageAction : body?.messageAction;
        } catch {
          return null;
        }
      };
      const replies = state.messages.filter(
        (m) =>
          m.conversation_id === c.id &&
          m.conversation_sequence > after &&
          threadOf(m)?.kind === "thread" &&
          threadOf(m)?.source?.sourceMessageId === rootId,
      );
      const read = c.threadReads?.[account.accountId]?.[rootId] ?? 0;
      const unread = replies.find((m) => m.sender_account_id !== account.accountId && m.conversation_sequence > read);
      return json(res, 200, {
        root,
        messages: replies,
        first_unread_message_id: unread?.id ?? null,
        next_after_sequence: null,
        is_thread: replies.length > 0,
      });
    }

    // Desktop agent runs.
    if (path === "/v1/cloud/agent-runs/desktop/ready") {
      state.readiness.set(account.accountId, { agentIds: data?.agentIds ?? [], at: Date.now() });
      return json(res, 204);
    }
    if (path === "/v1/cloud/agent-runs/desktop/claim") {
      const key = data?.idempotencyKey;
      const taken = [...state.runs.values()].find(
        (r) => r.idempotencyKey === key && r.claimId !== data.claimId && r.deadline > Date.now(),
      );
      if (taken) return json(res, 200, { acquired: false });
      const runId = `run_${randomBytes(6).toString("hex")}`;
      state.runs.set(runId, {
        runId,
        idempotencyKey: key,
        claimId: data.claimId,
        deadline: Date.now() + 30000,
        status: "leased",
        progress: [],
        sessionId: data.sessionId ?? null,
        ownerAccountId: account.accountId,
        requestMessageId: data.requestMessageId ?? null,
      });
      // The request's whole runtime identity, as the desktop runtime reads it.
      const owner = state.byId.get(data.ownerAccountId);
      const requester = state.byId.get(data.requesterAccountId);
      const turnIdentity = {
        requestId: data.requestMessageId,
        agentId: `cloud-agent:${data.ownerAccountId}`,
        agentName: owner?.agentDisplayName ?? "Tamsu",
        ownerAccountId: data.ownerAccountId,
        ownerName: owner?.displayName ?? data.ownerAccountId,
        requesterAccountId: data.requesterAccountId,
        requesterName: requester?.displayName ?? data.requesterAccountId,
      };
      return json(res, 200, { acquired: true, runId, contextSessionId: data.sessionId, turnIdentity });
    }
    const run = /^\/v1\/cloud\/agent-runs\/desktop\/([^/]+)\/(renew|admit|cancel|progress)$/.exec(path);
    if (run) {
      const r = state.runs.get(run[1]);
      if (!r || r.claimId !== data?.claimId) return fail(res, 409, "unknown", "The lease is not held.");
      if (run[2] === "renew") r.deadline = Date.now() + 30000;
      if (run[2] === "cancel") r.status = "cancelled";
      if (run[2] === "progress") {
        r.progress.push({ body: data.body, clientMessageId: data.clientMessageId });
        // A progress body goes into the run's conversation as a message of its owner (once per client id).
        const c = [...state.conversations.values()].find(
          (x) => x.client_session_id === r.sessionId && x.members.includes(r.ownerAccountId),
        );
        if (
          c &&
          !state.messages.some((m) => m.conversation_id === c.id && m.client_message_id === data.clientMessageId)
        ) {
          c.seq += 1;
          c.version += 1;
          c.updatedAt = now();
          const m = {
            id: `msg_${randomBytes(6).toString("hex")}`,
            conversation_id: c.id,
            conversation_sequence: c.seq,
            client_message_id: data.clientMessageId,
            sender_account_id: r.ownerAccountId,
            kind: "text",
            content: { schema: 1, blocks: [{ type: "text", text: data.body }] },
            attachment_ids: [],
            version: 1,
            created_at: now(),
            edited_at: null,
            deleted_at: null,
            reactions: [],
          };
          state.messages.push(m);
          emitEvent("message.created", c, { message: m });
        }
      }
      return json(res, 200, run[2] === "admit" ? { admitted: true } : {});
    }
    // A fallback run asked for by a requester: refused while the owner's desktop announced itself in the last
    // 30 s (it answers itself), else queued once per key (nothing runs it here).
    if (path === "/v1/cloud/agent-runs/claim" && req.method === "POST") {
      const owner = state.readiness.get(data?.ownerAccountId);
      if (owner && owner.agentIds.length > 0 && Date.now() - owner.at < 30000)
        return fail(res, 409, "owner_online", "The owner device is online.");
      const had = state.fallbackRuns.find((r) => r.idempotencyKey === data?.idempotencyKey);
      if (had) return json(res, 200, { run: had });
      const fallback = {
        runId: `fbr_${randomBytes(6).toString("hex")}`,
        status: "queued",
        idempotencyKey: data?.idempotencyKey ?? null,
        requestMessageId: data?.requestMessageId ?? null,
        ownerAccountId: data?.ownerAccountId ?? null,
        requesterAccountId: account.accountId,
      };
      state.fallbackRuns.push(fallback);
      return json(res, 200, { run: fallback });
    }
    // The run of a request: a fallback run asked for it, else a desktop's lease on it (leased while held), else none.
    const runFor = /^\/v1\/cloud\/agent-runs\/request\/([^/]+)$/.exec(path);
    if (runFor) {
      const requestId = decodeURIComponent(runFor[1]);
      const fallback = state.fallbackRuns.find((r) => r.requestMessageId === requestId);
      if (fallback) return json(res, 200, { run: fallback });
      const leased = [...state.runs.values()].find((r) => r.requestMessageId === requestId);
      if (!leased) return json(res, 200, { run: null });
      const status = leased.status === "leased" && leased.deadline <= Date.now() ? "expired" : leased.status;
      return json(res, 200, {
        run: { runId: leased.runId, status, requestMessageId: requestId, ownerAccountId: leased.ownerAccountId },
      });
    }

    // Provider credentials for fallback runs: kept per account and provider.
    if (path === "/v1/cloud/agent-provider-auth/snapshots" && req.method === "POST") {
      const snapshotId = `pas_${randomBytes(6).toString("hex")}`;
      state.snapshots.push({
        snapshotId,
        accountId: account.accountId,
        provider: data?.provider ?? data?.authChoice ?? null,
        payload: data,
      });
      return json(res, 204);
    }
    if (path === "/v1/cloud/agent-provider-auth/snapshots/current") {
      const provider = url.searchParams.get("provider");
      const s = state.snapshots.find(
        (x) => x.accountId === account.accountId && (!provider || x.provider === provider),
      );
      return json(res, 200, { snapshot: s ? { snapshotId: s.snapshotId, provider: s.provider } : null });
    }
    const snapshot = /^\/v1\/cloud\/agent-provider-auth\/snapshots\/([^/]+)$/.exec(path);
    if (snapshot && req.method === "DELETE") {
      state.snapshots = state.snapshots.filter((x) => x.snapshotId !== snapshot[1]);
      return json(res, 204);
    }

    // The areas' routes are the account's; anything else without one is unknown.
    if (account)
      for (const area of areas)
        if ((await area.route({ method: req.method, path, url, data, account, json, fail, res, state })) !== false)
          return;
    return fail(res, 404, "unknown", `No fake route for ${req.method} ${path}`);
  }

  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url, "http://127.0.0.1");
    log.push({
      method: "WS",
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: { ...req.headers },
      at: Date.now(),
    });
    if (calls.upgrade(url, req, socket, head, wss, state)) return;
    let accountId = null;
    if (url.pathname === "/v2/chat/realtime")
      accountId = state.tickets.get(url.searchParams.get("ticket") ?? "") ?? null;
    if (url.pathname === "/v1/cloud/ws") accountId = state.tokens.get(url.searchParams.get("token") ?? "") ?? null;
    if (!accountId) {
      socket.write("HTTP/1.1 401 Unauthorized\r\n\r\n");
      return socket.destroy();
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.accountId = accountId;
      if (url.pathname === "/v2/chat/realtime") {
        sockets.add(ws);
        ws.on("message", (raw) => {
          let m = null;
          try {
            m = JSON.parse(String(raw));
          } catch {
            return;
          }
          if (m?.type === "connect") {
            ws.send(JSON.stringify({ type: "hello", heartbeat_interval_ms: 30000 }));
            // What happened after the client's cursor and before the socket opened is announced at once.
            const missed = eventsAfter(accountId, cursorSeq(m.cursor)).at(-1);
            if (missed)
              ws.send(JSON.stringify({ type: "event", stream_seq: missed.stream_seq, event: { type: missed.type } }));
          }
          if (m?.type === "heartbeat") ws.send(JSON.stringify({ type: "heartbeat_ack" }));
        });
        ws.on("close", () => sockets.delete(ws));
      }
      if (url.pathname === "/v1/cloud/ws") {
        accountSockets.add(ws);
        ws.on("close", () => accountSockets.delete(ws));
      }
    });
  });

  return {
    server,
    log,
    listen(port = 17081) {
      return new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(port, "127.0.0.1", () => resolve(server.address().port));
      });
    },
    close() {
      for (const ws of wss.clients) ws.terminate();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const flag = process.argv.indexOf("--port");
  const port = Number(flag > 0 ? process.argv[flag + 1] : (process.env.TAMSU_FAKE_CLOUD_PORT ?? 17081));
  const cloud = createFakeCloud();
  cloud.listen(port).then((p) => console.log(`fake cloud listening on http://127.0.0.1:${p}`));
  for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => cloud.close().then(() => process.exit(0)));
}
