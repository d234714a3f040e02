// Group routes of the fake cloud: membership changes of a group
// conversation, account profiles and session activity. Answers true when
// it handled the request.
export function groupRoutes(
  { state, json, fail, emitEvent, emitAccountEvent, conversationView, now },
  req,
  res,
  path,
  data,
  account,
) {
  const members = /^\/v2\/chat\/conversations\/([^/]+)\/members$/.exec(path);
  if (members && req.method === "PUT") {
    const c = state.conversations.get(decodeURIComponent(members[1]));
    if (!c?.members.includes(account.accountId)) return (fail(res, 404, "unknown", "Conversation not found."), true);
    const given = (data?.member_account_ids ?? []).filter((id) => typeof id === "string" && id);
    const next = data?.replace
      ? [account.accountId, ...given.filter((id) => id !== account.accountId)]
      : [...new Set([...c.members, ...given])];
    const gone = c.members.filter((id) => !next.includes(id));
    c.members = next;
    c.version += 1;
    c.updatedAt = now();
    emitEvent("membership.updated", c, { conversation: conversationView(c, account.accountId) });
    // A member taken out no longer sees the conversation's events: its own stream tells it.
    for (const id of gone) emitAccountEvent(id, "membership.removed", { account_id: id }, c.id);
    return (json(res, 200, { conversation: conversationView(c, account.accountId) }), true);
  }
  const profile = /^\/v1\/cloud\/accounts\/([^/]+)\/profile$/.exec(path);
  if (profile && req.method === "GET") {
    const a = state.byId.get(decodeURIComponent(profile[1]));
    if (!a) return (fail(res, 404, "unknown", "Account not found."), true);
    return (
      json(res, 200, {
        accountId: a.accountId,
        displayName: a.displayName,
        tamsuId: a.tamsuId ?? null,
        avatarUrl: null,
      }),
      true
    );
  }
  if (path === "/v1/cloud/session-activity" && req.method === "GET") {
    const sessionId = new URL(req.url, "http://127.0.0.1").searchParams.get("sessionId");
    const activity = state.activity ?? { tasks: [], artifacts: [] };
    return (
      json(res, 200, {
        tasks: activity.tasks.filter((t) => t.sessionId === sessionId),
        artifacts: activity.artifacts.filter((a) => a.sessionId === sessionId),
      }),
      true
    );
  }
  const publish = /^\/v1\/cloud\/session-activity\/(tasks|artifacts)$/.exec(path);
  if (publish && req.method === "POST") {
    state.activity ??= { tasks: [], artifacts: [] };
    const record = {
      ...data,
      createdByAccountId: data?.createdByAccountId ?? account.accountId,
      updatedAt: data?.clientUpdatedAt ?? now(),
    };
    state.activity[publish[1]].push(record);
    return (json(res, 200, { [publish[1] === "tasks" ? "task" : "artifact"]: record }), true);
  }
  return false;
}
