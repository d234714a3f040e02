// Cloud agents, avatar assets and scheduled tasks of the fake cloud. Answers
// true when it handled the request. State lives in `state.agentArea`.
import { randomBytes } from "node:crypto";

export const AVATAR_RENDERER_TAG = "tamsu-avatar-v1";

function area(state) {
  state.agentArea ??= { agents: new Map(), assets: new Map(), tasks: new Map(), runs: new Map() };
  return state.agentArea;
}

export function agentRoutes({ state, json, fail, now }, req, res, path, data, account) {
  const a = area(state);
  const method = req.method;
  if (path === "/v1/cloud/agents" && method === "GET") {
    return (
      json(res, 200, {
        agents: [...a.agents.values()].filter((d) => d.ownerAccountId === account.accountId && d.status === "active"),
      }),
      true
    );
  }
  if (path === "/v1/cloud/agents/shared" && method === "GET") {
    const owners = (new URL(req.url, "http://127.0.0.1").searchParams.get("ownerAccountIds") ?? "")
      .split(",")
      .filter(Boolean);
    const agents = [...a.agents.values()]
      .filter(
        (d) =>
          owners.includes(d.ownerAccountId) && d.status === "active" && d.accessScope === "participant_conversations",
      )
      .map((d) => ({
        agentId: d.agentId,
        ownerAccountId: d.ownerAccountId,
        ownerDisplayName: state.byId.get(d.ownerAccountId)?.displayName ?? "",
        accessScope: d.accessScope,
        name: d.name,
        role: d.role,
        description: d.description ?? "",
        avatarUrl: null,
        avatar: d.avatar,
        updatedAt: d.updatedAt,
      }));
    return (json(res, 200, { agents }), true);
  }
  if (path === "/v1/cloud/agents" && method === "POST") {
    if (!data?.name || !data?.role || !data?.systemPrompt)
      return (fail(res, 400, "unknown", "An agent needs a name, a role and a system prompt."), true);
    const agentId = `cloud_agent_${randomBytes(6).toString("hex")}`;
    const at = now();
    const definition = {
      agentId,
      ownerAccountId: account.accountId,
      accessScope: data.accessScope ?? "private",
      status: "active",
      name: data.name,
      role: data.role,
      systemPrompt: data.systemPrompt,
      description: data.description ?? "",
      sourceSummary: data.sourceSummary ?? "",
      boundaries: data.boundaries ?? [],
      resources: data.resources ?? [],
      skills: data.skills ?? [],
      modelRouting: data.modelRouting ?? {},
      createdAt: at,
      updatedAt: at,
      avatar: {
        entityType: "agent",
        entityId: agentId,
        source: "generated",
        style: "lorelei",
        seed: data.avatarMutation?.seed ?? agentId,
        rendererVersion: AVATAR_RENDERER_TAG,
        version: 1,
        updatedAt: at,
      },
    };
    a.agents.set(agentId, definition);
    return (json(res, 201, { agent: definition }), true);
  }
  const one = /^\/v1\/cloud\/agents\/([^/]+)$/.exec(path);
  if (one) {
    const d = a.agents.get(decodeURIComponent(one[1]));
    if (!d || d.ownerAccountId !== account.accountId) return (fail(res, 404, "unknown", "Agent not found."), true);
    if (method === "DELETE") {
      d.status = "archived";
      d.archivedAt = now();
      return (json(res, 200, { agent: d }), true);
    }
    if (method === "PUT") {
      const { avatarMutation, ...changes } = data ?? {};
      Object.assign(d, changes, { updatedAt: now() });
      if (avatarMutation) {
        if (avatarMutation.expectedVersion !== d.avatar.version)
          return (fail(res, 409, "unknown", "The avatar changed meanwhile."), true);
        const uploaded = avatarMutation.action === "upload";
        if (
          uploaded &&
          !a.assets.has(String(avatarMutation.uploadedAsset ?? "").replace("tamsu-avatar://uploaded/", ""))
        )
          return (fail(res, 400, "unknown", "Unknown avatar asset."), true);
        d.avatar = {
          ...d.avatar,
          source: uploaded ? "uploaded" : "generated",
          seed: avatarMutation.seed ?? d.avatar.seed,
          uploadedAsset: uploaded ? avatarMutation.uploadedAsset : undefined,
          version: d.avatar.version + 1,
          updatedAt: now(),
        };
      }
      return (json(res, 200, { agent: d }), true);
    }
  }
  if (path === "/v1/cloud/avatar-assets" && method === "POST") {
    if (state.agentArea.failUploads) return (fail(res, 500, "unknown", "Upload store unavailable."), true);
    const assetId = `ava_${randomBytes(16).toString("hex")}`;
    a.assets.set(assetId, {
      contentType: req.headers["content-type"],
      size: Buffer.isBuffer(data) ? data.length : JSON.stringify(data ?? "").length,
    });
    return (json(res, 201, { uploadedAsset: `tamsu-avatar://uploaded/${assetId}` }), true);
  }
  // Scheduled tasks.
  if (path === "/v1/cloud/scheduled-tasks" && method === "GET") {
    return (
      json(res, 200, { tasks: [...a.tasks.values()].filter((t) => t.ownerAccountId === account.accountId) }), true
    );
  }
  if (path === "/__fake/scheduled-tasks" && method === "POST") {
    a.tasks.set(data.taskId, { ownerAccountId: account.accountId, status: "active", ...data });
    a.runs.set(data.taskId, data.runs ?? []);
    return (json(res, 200, { ok: true }), true);
  }
  const task = /^\/v1\/cloud\/scheduled-tasks\/([^/]+)(?:\/(runs|pause|resume|run-now))?$/.exec(path);
  if (task) {
    const t = a.tasks.get(decodeURIComponent(task[1]));
    if (!t || t.ownerAccountId !== account.accountId) return (json(res, 404, { message: "Task not found." }), true);
    if (!task[2] && method === "DELETE") {
      a.tasks.delete(t.taskId);
      return (json(res, 204), true);
    }
    if (task[2] === "runs") return (json(res, 200, { runs: a.runs.get(t.taskId) ?? [] }), true);
    if (task[2] === "pause" || task[2] === "resume") {
      t.status = task[2] === "pause" ? "paused" : "active";
      return (json(res, 200, { task: t }), true);
    }
    if (task[2] === "run-now") {
      const run = {
        runId: `run_${randomBytes(4).toString("hex")}`,
        status: "queued",
        createdAt: now(),
        updatedAt: now(),
        dueAt: now(),
      };
      a.runs.set(t.taskId, [run, ...(a.runs.get(t.taskId) ?? [])]);
      t.lastRunStatus = "queued";
      return (json(res, 200, { run }), true);
    }
  }
  return false;
}
