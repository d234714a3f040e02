// The fake cloud's people: Tamsu IDs, profiles, contact requests and
// contacts (both directions), presence of contacts, group invitation links
// and support tickets. Failures are scripted through /__fake/script.
// Contact changes reach both accounts' sockets as the cloud's frames:
// "tamsu.events.contact.request.<created|rejected>.<account>" and, on
// acceptance, "tamsu.events.contact.added.<account>" naming the requester as
// `peer_account_id` and the accepter as `actor_account_id`; a presence set
// through /__fake/people/presence reaches the account's contacts as
// "tamsu.events.presence.account.<account>".
import { createHash, randomBytes } from "node:crypto";

/** The account's public nine-digit Tamsu ID, fixed by its account id. */
export function tamsuIdOf(accountId) {
  const n = createHash("sha256").update(accountId).digest().readUInt32BE(0) % 900000000;
  return String(100000000 + n);
}

export function createPeople() {
  let s;
  const reset = () => {
    s = { requests: [], contacts: new Map(), invitations: [], tickets: [], presence: new Map(), seen: new Map() };
  };
  reset();
  const now = () => new Date().toISOString();
  const contactsOf = (id) => s.contacts.get(id) ?? new Set();
  const link = (a, b) => {
    for (const [x, y] of [
      [a, b],
      [b, a],
    ]) {
      const set = contactsOf(x);
      set.add(y);
      s.contacts.set(x, set);
    }
  };
  const profile = (accounts, id) => {
    const a = accounts.get(id);
    return a
      ? { accountId: a.accountId, tamsuId: tamsuIdOf(a.accountId), displayName: a.displayName, avatarUrl: null }
      : null;
  };
  const requestView = (accounts, r, viewer) => {
    const incoming = r.toAccountId === viewer;
    return {
      requestId: r.requestId,
      direction: incoming ? "incoming" : "outgoing",
      fromAccountId: r.fromAccountId,
      toAccountId: r.toAccountId,
      counterpart: profile(accounts, incoming ? r.fromAccountId : r.toAccountId),
      message: r.message,
      createdAt: r.createdAt,
      status: r.status,
    };
  };

  /** Answers a people route for the signed-in `account`; false when the route is not one of these. */
  function handle({ method, path, data, account, accounts, json, fail, notify, groupMembers, joinGroup }) {
    const me = account.accountId;
    const tell = (r, subject, extra = {}) => {
      const payload = {
        request_id: r.requestId,
        actor_account_id: me,
        peer_account_id: me === r.fromAccountId ? r.toAccountId : r.fromAccountId,
        status: r.status,
        occurred_at: now(),
        ...extra,
      };
      for (const id of [r.fromAccountId, r.toAccountId]) notify?.(id, `${subject}.${id}`, payload);
    };
    if (method === "GET" && path === "/v1/cloud/contacts") {
      return json(200, {
        contacts: [...contactsOf(me)].map((id) => ({
          ...profile(accounts, id),
          contactKind: "person",
          createdAt: now(),
        })),
      });
    }
    const drop = /^\/v1\/cloud\/contacts\/([^/]+)$/.exec(path);
    if (drop && method === "DELETE") {
      const peer = decodeURIComponent(drop[1]);
      contactsOf(me).delete(peer);
      contactsOf(peer).delete(me);
      return json(204);
    }
    if (method === "GET" && path === "/v1/cloud/contacts/requests") {
      return json(200, {
        requests: s.requests
          .filter((r) => r.fromAccountId === me || r.toAccountId === me)
          .map((r) => requestView(accounts, r, me)),
      });
    }
    if (method === "POST" && path === "/v1/cloud/contacts/requests") {
      const peer = data?.peerAccountId;
      if (!accounts.has(peer)) return fail(404, "account_missing", "Account not found.");
      if (peer === me) return fail(400, "unknown", "You cannot add yourself.");
      let r = s.requests.find((x) => x.fromAccountId === me && x.toAccountId === peer && x.status === "pending");
      if (!r) {
        r = {
          requestId: `creq_${randomBytes(6).toString("hex")}`,
          fromAccountId: me,
          toAccountId: peer,
          message: data?.message || null,
          createdAt: now(),
          status: "pending",
        };
        s.requests.push(r);
        tell(r, "tamsu.events.contact.request.created");
      }
      return json(200, { request: requestView(accounts, r, me) });
    }
    const step = /^\/v1\/cloud\/contacts\/requests\/([^/]+)\/(accept|reject)$/.exec(path);
    if (step && method === "POST") {
      const r = s.requests.find(
        (x) => x.requestId === decodeURIComponent(step[1]) && x.toAccountId === me && x.status === "pending",
      );
      if (!r) return fail(404, "unknown", "Contact request not found.");
      r.status = step[2] === "accept" ? "accepted" : "rejected";
      if (step[2] === "reject") {
        tell(r, "tamsu.events.contact.request.rejected");
        return json(204);
      }
      link(r.fromAccountId, r.toAccountId);
      tell(r, "tamsu.events.contact.added", { peer_account_id: r.fromAccountId });
      return json(200, {
        counterpart: profile(accounts, r.fromAccountId),
        peerAccountId: r.fromAccountId,
        greetingMessage: "You are now connected.",
      });
    }
    const byId = /^\/v1\/cloud\/accounts\/by-tamsu-id\/([^/]+)$/.exec(path);
    if (byId && method === "GET") {
      const wanted = decodeURIComponent(byId[1]);
      const found = [...accounts.keys()].find((id) => tamsuIdOf(id) === wanted);
      return found
        ? json(200, { profile: profile(accounts, found) })
        : fail(404, "account_missing", "Account not found.");
    }
    const prof = /^\/v1\/cloud\/accounts\/([^/]+)\/profile$/.exec(path);
    if (prof && method === "GET") {
      const p = profile(accounts, decodeURIComponent(prof[1]));
      if (p) return json(200, p);
    }
    if (method === "GET" && path === "/v1/cloud/presence/contacts") {
      return json(200, {
        presence: [...contactsOf(me)].map((id) => ({
          account_id: id,
          status: s.presence.get(id) ?? "offline",
          last_seen_at: s.seen.get(id) ?? null,
        })),
      });
    }
    if (method === "POST" && path === "/v1/cloud/invitations/groups") {
      const inv = {
        invitationId: `ginv_${randomBytes(6).toString("hex")}`,
        token: `tamsu_gi_${randomBytes(32).toString("base64url").slice(0, 43)}`,
        groupId: data?.groupId,
        title: data?.title ?? "Group",
        createdBy: me,
        expiresAt: new Date(Date.now() + 7 * 86400000).toISOString(),
        revoked: false,
        members: [me],
      };
      s.invitations.push(inv);
      return json(200, {
        invitationId: inv.invitationId,
        inviteUrl: `https://tamsu.app/g/${inv.token}`,
        expiresAt: inv.expiresAt,
      });
    }
    const active = /^\/v1\/cloud\/invitations\/groups\/active\/([^/]+)$/.exec(path);
    if (active && method === "GET") {
      const groupId = decodeURIComponent(active[1]);
      return json(200, {
        invitations: s.invitations
          .filter((i) => i.groupId === groupId && !i.revoked)
          .map((i) => ({ invitationId: i.invitationId, expiresAt: i.expiresAt })),
      });
    }
    const revoke = /^\/v1\/cloud\/invitations\/groups\/(ginv_[^/]+)$/.exec(path);
    if (revoke && method === "DELETE") {
      const inv = s.invitations.find((i) => i.invitationId === revoke[1]);
      if (inv) inv.revoked = true;
      return json(204);
    }
    const accept = /^\/v1\/cloud\/invitations\/groups\/accept\/([^/]+)$/.exec(path);
    if (accept && method === "POST") {
      const inv = s.invitations.find((i) => i.token === decodeURIComponent(accept[1]));
      if (!inv || inv.revoked) return fail(404, "invalid_group_invitation", "Invalid invitation.");
      if (inv.createdBy === me) return fail(409, "self_group_invitation", "Own invitation.");
      const already = (groupMembers?.(inv.groupId) ?? inv.members).includes(me);
      if (!already) inv.members.push(me);
      if (!already) joinGroup?.(inv.groupId, me);
      return json(200, { status: already ? "already_member" : "joined", groupId: inv.groupId, title: inv.title });
    }
    if (method === "POST" && path === "/v1/cloud/invitations/app")
      return json(200, { inviteUrl: `https://tamsu.app/i/${tamsuIdOf(me)}` });
    if (method === "POST" && path === "/v1/cloud/support/tickets") {
      const ticket = {
        ticketId: `tkt_${randomBytes(5).toString("hex")}`,
        clientSubmissionId: data?.clientSubmissionId ?? null,
        accountId: me,
        body: data,
      };
      s.tickets.push(ticket);
      return json(200, { ticketId: ticket.ticketId });
    }
    const bySubmission = /^\/v1\/cloud\/support\/tickets\/by-submission\/([^/]+)$/.exec(path);
    if (bySubmission && method === "GET") {
      const t = s.tickets.find(
        (x) => x.clientSubmissionId === decodeURIComponent(bySubmission[1]) && x.accountId === me,
      );
      return t ? json(200, { ticket: { ticketId: t.ticketId } }) : fail(404, "unknown", "No ticket.");
    }
    return false;
  }

  // An account's presence, told to its contacts on their account sockets.
  function publishPresence(id, status, notify) {
    s.presence.set(id, status);
    const online = status === "online";
    const seen = online ? null : now();
    s.seen.set(id, seen);
    const payload = {
      account_id: id,
      status: online ? "online" : "offline",
      occurred_at: now(),
      last_seen_at: seen,
      desktop_online: online,
      desktop_last_seen_at: seen,
    };
    for (const peer of contactsOf(id)) notify?.(peer, `tamsu.events.presence.account.${id}`, payload);
  }

  /** The invitation preview, readable without a session, and the test controls of this area. */
  function resolve({ method, path, data, accounts, json, fail, notify, groupMembers }) {
    if (path === "/__fake/people/tamsu-id") return json(200, { tamsuId: tamsuIdOf(String(data?.accountId ?? "")) });
    if (path === "/__fake/people/presence") {
      publishPresence(data?.accountId, data?.status, notify);
      return json(200, { ok: true });
    }
    if (path === "/__fake/people/expire-invitations") {
      for (const i of s.invitations) i.expiresAt = new Date(Date.now() - 1000).toISOString();
      return json(200, { ok: true });
    }
    const m = /^\/v1\/cloud\/invitations\/groups\/resolve\/([^/]+)$/.exec(path);
    if (!m || method !== "GET") return false;
    const inv = s.invitations.find((i) => i.token === decodeURIComponent(m[1]));
    if (!inv || inv.revoked) return fail(404, "invalid_group_invitation", "Invalid invitation.");
    if (Date.parse(inv.expiresAt) < Date.now()) return fail(410, "group_invitation_expired", "Expired.");
    return json(200, {
      name: inv.title,
      memberCount: (groupMembers?.(inv.groupId) ?? inv.members).length,
      inviter: profile(accounts, inv.createdBy),
      expiresAt: inv.expiresAt,
    });
  }

  return {
    handle,
    resolve,
    reset,
    setPresence: (id, status) => s.presence.set(id, status),
    // What the account's own presence calls say: online and heartbeat keep it online (told on a change), offline ends it.
    ownPresence: (id, call, notify) => {
      const status = call === "offline" ? "offline" : "online";
      if (s.presence.get(id) !== status) publishPresence(id, status, notify);
    },
    state: () => s,
  };
}
