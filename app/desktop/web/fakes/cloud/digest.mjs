// The digest and the personal calendar of the fake cloud: a digest document
// per account (set by tests through POST /__fake/digest), the calendar
// events with revisions, the sync request, series and item feedback.
export function digestArea() {
  let digests = new Map(); // accountId -> document (without accountId)
  let calendars = new Map(); // accountId -> Map(id -> event)

  const eventsOf = (accountId) => {
    let map = calendars.get(accountId);
    if (!map) {
      map = new Map();
      calendars.set(accountId, map);
    }
    return map;
  };
  const store = (accountId, event) => {
    const map = eventsOf(accountId);
    const before = map.get(event.id);
    const saved = { ...event, revision: (before?.revision ?? 0) + 1, updatedAt: new Date().toISOString() };
    map.set(event.id, saved);
    return saved;
  };

  // The dates of a series: a plain expansion of frequency, interval, weekdays and count or until, at most 250.
  const expand = (event) => {
    const r = event.recurrence ?? {};
    const start = Date.parse(event.startAt);
    const length = event.endAt ? Date.parse(event.endAt) - start : 0;
    const until = r.until ? Date.parse(`${r.until}T23:59:59Z`) : Infinity;
    const count = Math.min(250, r.count ?? 250);
    const step = Math.max(1, r.interval ?? 1);
    const out = [];
    for (let i = 0; out.length < count && i < 2000; i += 1) {
      const d = new Date(start);
      if (r.frequency === "daily") d.setUTCDate(d.getUTCDate() + i * step);
      else if (r.frequency === "weekly") d.setUTCDate(d.getUTCDate() + (r.weekdays?.length ? i : i * 7 * step));
      else if (r.frequency === "monthly") d.setUTCMonth(d.getUTCMonth() + i * step);
      else d.setUTCFullYear(d.getUTCFullYear() + i * step);
      if (d.getTime() > until) break;
      if (r.frequency === "weekly" && r.weekdays?.length && !r.weekdays.includes(((d.getUTCDay() + 6) % 7) + 1))
        continue;
      const at = d.toISOString();
      out.push({
        ...event,
        id: `${event.id}:${out.length + 1}`,
        seriesId: event.id,
        startAt: at,
        endAt: event.endAt ? new Date(d.getTime() + length).toISOString() : null,
      });
    }
    return out;
  };

  return {
    reset() {
      digests = new Map();
      calendars = new Map();
    },
    // Control routes that need no account.
    control({ method, path, url, data, json, res, state }) {
      if (method === "POST" && path === "/__fake/digest") {
        const account = state.accounts.get(data.email);
        if (!account) return json(res, 404, { message: "no such account" });
        if (data.digest) digests.set(account.accountId, data.digest);
        if (data.events) for (const e of data.events) eventsOf(account.accountId).set(e.id, e);
        return json(res, 200, { accountId: account.accountId });
      }
      if (method === "GET" && path === "/__fake/calendar") {
        const account = state.accounts.get(url.searchParams.get("email") ?? "");
        return json(res, 200, { events: account ? [...eventsOf(account.accountId).values()] : [] });
      }
      return false;
    },
    route({ method, path, url, data, account, json, fail, res }) {
      const id = account.accountId;
      if (method === "GET" && path === "/v1/cloud/digest") {
        return json(res, 200, {
          accountId: id,
          status: "ready",
          sources: [],
          feedback: [],
          ...(digests.get(id) ?? {}),
        });
      }
      if (method === "POST" && path === "/v1/cloud/digest/refresh") return json(res, 202, { status: "updating" });
      const feedback = /^\/v1\/cloud\/digest\/items\/([^/]+)\/feedback$/.exec(path);
      if (feedback && method === "PUT") {
        const digest = digests.get(id) ?? {};
        const itemId = decodeURIComponent(feedback[1]);
        const list = (digest.feedback ?? []).filter((f) => f.id !== itemId);
        if (data?.dismissed) list.push({ id: itemId, status: "dismissed" });
        digests.set(id, { ...digest, feedback: list });
        return json(res, 200, { ok: true });
      }
      if (method === "GET" && path === "/v1/cloud/calendar/events")
        return json(res, 200, { events: [...eventsOf(id).values()] });
      const one = /^\/v1\/cloud\/calendar\/events\/([^/]+)$/.exec(path);
      if (one && method === "PUT") {
        const eventId = decodeURIComponent(one[1]);
        if (!data?.startAt) return fail(res, 422, "unknown", "Start date is missing.");
        return json(res, 200, { event: store(id, { ...data, id: eventId }) });
      }
      if (one && method === "DELETE") {
        const eventId = decodeURIComponent(one[1]);
        const current = eventsOf(id).get(eventId);
        if (!current) return fail(res, 404, "unknown", "No such event.");
        if (String(current.revision) !== url.searchParams.get("revision"))
          return fail(res, 409, "unknown", "This event changed.");
        eventsOf(id).delete(eventId);
        return json(res, 204);
      }
      if (method === "POST" && path === "/v1/cloud/calendar/series/preview") {
        if (!data?.startAt || !data?.recurrence) return fail(res, 422, "unknown", "A series needs a start and a rule.");
        return json(res, 200, { events: expand(data) });
      }
      const series = /^\/v1\/cloud\/calendar\/series\/([^/]+)$/.exec(path);
      if (series && method === "PUT") {
        const seriesId = decodeURIComponent(series[1]);
        if (!data?.startAt || !data?.recurrence) return fail(res, 422, "unknown", "A series needs a start and a rule.");
        const saved = expand({ ...data, id: seriesId }).map((e) => store(id, e));
        return json(res, 200, { events: saved });
      }
      if (series && method === "DELETE") {
        const seriesId = decodeURIComponent(series[1]);
        for (const e of data?.events ?? [])
          if (eventsOf(id).get(e.id)?.seriesId === seriesId) eventsOf(id).delete(e.id);
        return json(res, 204);
      }
      if (method === "POST" && path === "/v1/cloud/calendar/sync") {
        const saved = (data?.upserts ?? []).map((e) => store(id, e));
        const deleted = [];
        for (const d of data?.deletes ?? []) if (eventsOf(id).delete(d.id)) deleted.push(d.id);
        return json(res, 200, { saved, deleted, skipped: [] });
      }
      return false;
    },
  };
}
