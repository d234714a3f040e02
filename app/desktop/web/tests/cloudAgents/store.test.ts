import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { resetDeviceIdentityForTests } from "../../src/cloud/deviceIdentity";
import {
  CloudAgentStore,
  ScheduledTasksState,
  mentionableAgents,
  sessionScheduledTasks,
} from "../../src/cloudAgents/store";
import {
  AgentDirectory,
  LOCAL_AGENT,
  ONLY_CLOUD_UPDATE,
  ONLY_PRIVATE_DELETE,
  WindowAgents,
} from "../../src/cloudAgents/windowAgents";
import { createFakeCloud } from "../../fakes/fake-cloud.mjs";
import { renderHook } from "@testing-library/react";
import { useWindowAgents } from "../../src/workspace/register";
import { createWindowState } from "../../src/app/windowComposition";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let cloud: ReturnType<typeof createFakeCloud>;
let origin = "";
let desktop: FakeDesktop;
beforeAll(async () => {
  cloud = createFakeCloud();
  origin = `http://127.0.0.1:${await cloud.listen(0)}`;
});
afterAll(() => cloud.close());

async function signedUp(email: string) {
  const client = new CloudApiClient({ origin });
  const account = new CloudAccount({ client });
  await account.signUp({ email, password: "long enough" });
  const entry = (await cloudSessionStore.load())!;
  account.dispose();
  return { client, entry };
}

const log = async () =>
  (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{ method: string; path: string; body: unknown }>;
const PNG = `data:image/png;base64,${btoa("\x89PNG\r\n\x1a\nfake")}`;

beforeEach(async () => {
  await fetch(`${origin}/__fake/reset`, { method: "POST" });
  cloudSessionStore.reset();
  resetDeviceIdentityForTests();
  desktop = installFakeDesktop();
});
afterEach(() => desktop.uninstall());

describe("cloud agent store", () => {
  it("creates with the upload held back: create, upload, then update with the new agent's avatar version", async () => {
    const { client, entry } = await signedUp("agents@example.test");
    const store = new CloudAgentStore(client, async () => entry);
    const created = await store.createDefinition({
      name: "Scout",
      role: "Researcher",
      systemPrompt: "Find.",
      accessScope: "private",
      avatarMutation: { action: "upload", uploadedAsset: PNG, expectedVersion: 0 },
    });
    expect(created.avatar).toMatchObject({ source: "uploaded", version: 2 });
    const calls = (await log())
      .filter((e) => e.path.startsWith("/v1/cloud/agents") || e.path.startsWith("/v1/cloud/avatar-assets"))
      .map((e) => [e.method, e.path.replace(/cloud_agent_[0-9a-f]+/, "{id}")]);
    expect(calls).toEqual([
      ["POST", "/v1/cloud/agents"],
      ["POST", "/v1/cloud/avatar-assets"],
      ["PUT", "/v1/cloud/agents/{id}"],
    ]);
    const post = (await log()).find((e) => e.method === "POST" && e.path === "/v1/cloud/agents")!;
    expect((post.body as Record<string, unknown>).avatarMutation).toBeUndefined();
    const put = (await log()).find((e) => e.method === "PUT")!;
    expect((put.body as { avatarMutation: { expectedVersion: number } }).avatarMutation.expectedVersion).toBe(1);
    expect(store.definitions.get(created.agentId)?.avatar.version).toBe(2);
  });

  it("keeps the created agent when its upload fails", async () => {
    const { client, entry } = await signedUp("agents2@example.test");
    const store = new CloudAgentStore(client, async () => entry);
    const upload = vi.spyOn(client, "uploadAvatar").mockRejectedValue(new Error("boom"));
    const created = await store.createDefinition({
      name: "Scout",
      role: "R",
      systemPrompt: "P",
      avatarMutation: { action: "upload", uploadedAsset: PNG, expectedVersion: 0 },
    });
    expect([created.avatar.version, upload.mock.calls.length, store.definitions.size]).toEqual([1, 1, 1]);
  });

  it("refuses a 2 MiB + 1 byte upload before any request, and changes without a session", async () => {
    const { client, entry } = await signedUp("agents3@example.test");
    const store = new CloudAgentStore(client, async () => entry);
    const big = `data:image/jpeg;base64,${btoa("\0".repeat(2097153))}`;
    await expect(
      store.createDefinition({
        name: "A",
        role: "B",
        systemPrompt: "C",
        avatarMutation: { action: "upload", uploadedAsset: big, expectedVersion: 0 },
      }),
    ).rejects.toThrow("Avatar source must be 2 MiB or smaller.");
    expect((await log()).some((e) => e.path === "/v1/cloud/agents" && e.method === "POST")).toBe(false);
    const signedOut = new CloudAgentStore(client, async () => null);
    await expect(signedOut.archiveDefinition("x")).rejects.toThrow("Sign in to Cloud before deleting an agent.");
  });

  it("refreshes, archives and folds chat-sync events; shared agents for no owner send nothing", async () => {
    const { client, entry } = await signedUp("agents4@example.test");
    const store = new CloudAgentStore(client, async () => entry);
    const a = await store.createDefinition({
      name: "One",
      role: "R",
      systemPrompt: "P",
      accessScope: "participant_conversations",
    });
    await store.refreshDefinitions();
    expect([...store.definitions.keys()]).toEqual([a.agentId]);
    const before = store.definitions;
    await store.refreshDefinitions();
    expect(store.definitions).toBe(before);
    expect(mentionableAgents([], [...store.definitions.values()]).map((s) => s.name)).toEqual(["One"]);
    store.foldEvent("agent.definition.archived", { agentId: a.agentId });
    expect(store.definitions.size).toBe(0);
    store.foldEvent("agent.definition.upserted", { agent: { ...a, accessScope: "public" } });
    expect(store.definitions.size).toBe(0);
    store.foldEvent("agent.definition.upserted", { agent: a });
    expect(store.definitions.size).toBe(1);
    const stale = store.nextGeneration();
    store.nextGeneration();
    await store.archiveDefinition(a.agentId);
    await store.refreshDefinitions(stale);
    expect(store.definitions.size).toBe(0);
    const requests = (await log()).length;
    await store.refreshShared([" ", ""]);
    expect((await log()).length).toBe(requests);
  });
});

describe("the window's definitions and the chat sync", () => {
  it("are read again after each full pull; a refresh that a later one overtook changes nothing", async () => {
    const { client } = await signedUp("agents5@example.test");
    await new CloudAgentStore(client, () => cloudSessionStore.load()).createDefinition({
      name: "Scout",
      role: "R",
      systemPrompt: "P",
      accessScope: "private",
    });
    const reads = () => log().then((l) => l.filter((e) => e.method === "GET" && e.path === "/v1/cloud/agents").length);
    const windowState = createWindowState();
    const view = renderHook(() => useWindowAgents(client, "acct-window", windowState));
    await expect.poll(() => windowState.agents.getSnapshot()?.store.definitions.size).toBe(1);
    const first = await reads();
    windowState.chatSync.publishReadiness("pending");
    windowState.chatSync.publishReadiness("ready");
    windowState.chatSync.publishReadiness("ready");
    await expect.poll(reads).toBe(first + 1);

    const store = windowState.agents.getSnapshot()!.store;
    let answer: (list: unknown[]) => void = () => {};
    const agents = vi
      .spyOn(client, "agents")
      .mockImplementationOnce(() => new Promise((resolve) => (answer = resolve as never)));
    const stale = store.refreshDefinitions(store.nextGeneration());
    await expect.poll(() => agents.mock.calls.length).toBe(1);
    store.nextGeneration();
    answer([]);
    await stale;
    expect(store.definitions.size).toBe(1);
    view.unmount();
    expect(windowState.agents.getSnapshot()).toBeNull();
  });
});

describe("scheduled tasks", () => {
  it("lists tasks with their runs, pauses, and polls every 10 s", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      const { client, entry } = await signedUp("tasks@example.test");
      await client.request(
        "/__fake/scheduled-tasks",
        {
          method: "POST",
          token: entry.token,
          body: {
            taskId: "t1",
            title: "Digest",
            sessionId: "s1",
            lastRunStatus: "failed",
            schedule: { kind: "daily", time: "09:00" },
            runs: [{ runId: "r1", status: "failed" }],
          },
        },
        "x",
      );
      const state = new ScheduledTasksState(client, async () => entry);
      const stop = state.start();
      await vi.waitFor(() => expect(state.status).toBe("ready"));
      expect(state.runsByTaskId.t1.map((r) => r.runId)).toEqual(["r1"]);
      await state.pause("t1");
      expect(state.tasks[0].status).toBe("paused");
      const lists = async () => (await log()).filter((e) => e.path === "/v1/cloud/scheduled-tasks").length;
      const n = await lists();
      vi.advanceTimersByTime(10000);
      await vi.waitFor(async () => expect(await lists()).toBe(n + 1));
      stop();
      await state.remove("missing");
      expect([state.status, state.error]).toEqual(["error", "Scheduled task request failed: 404"]);
      expect(sessionScheduledTasks([...state.tasks, ...state.tasks], "s1")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("resumes, runs now and deletes, each change shown even when a poll was already reading", async () => {
    const { client, entry } = await signedUp("tasks-controls@example.test");
    await client.request(
      "/__fake/scheduled-tasks",
      {
        method: "POST",
        token: entry.token,
        body: {
          taskId: "t2",
          title: "Report",
          sessionId: "s1",
          status: "paused",
          schedule: { kind: "daily", time: "09:00" },
        },
      },
      "x",
    );
    const state = new ScheduledTasksState(client, async () => entry, { enabled: false });
    await state.refresh();
    // a poll already under way when the resume is asked for
    const poll = state.refresh();
    await state.resume("t2");
    await poll;
    expect(state.tasks[0].status).toBe("active");
    await state.runNow("t2");
    expect([state.tasks[0].lastRunStatus, state.runsByTaskId.t2.map((r) => r.status)]).toEqual(["queued", ["queued"]]);
    await state.remove("t2");
    expect([state.tasks, state.status, state.error]).toEqual([[], "ready", null]);
    const sent = (await log())
      .filter((e) => e.path.startsWith("/v1/cloud/scheduled-tasks/t2") && e.method !== "GET")
      .map((e) => `${e.method} ${e.path}`);
    expect(sent).toEqual([
      "POST /v1/cloud/scheduled-tasks/t2/resume",
      "POST /v1/cloud/scheduled-tasks/t2/run-now",
      "DELETE /v1/cloud/scheduled-tasks/t2",
    ]);
  });
});

describe("the window's agent directory", () => {
  it("creating makes the new agent active, archiving the active one switches to the local agent, and views without a cloud id are refused", async () => {
    const { client, entry } = await signedUp("directory@example.test");
    const directory = new AgentDirectory(new CloudAgentStore(client, async () => entry), () => origin);
    const view = await directory.createCloudAgent({
      name: "Scout",
      role: "Researcher",
      systemPrompt: "Find.",
      accessScope: "private",
    });
    expect([view.id, view.status, view.messaging, directory.activeAgentId]).toEqual([
      `cloud-agent:${view.cloudAgentId}`,
      "Private",
      "Cloud synced",
      view.id,
    ]);
    expect(view.profileImageUrl).toMatch(new RegExp(`^${origin}/v1/avatars/`));
    const renamed = await directory.updateCloudAgent(view, { name: "Scout Two" });
    expect([renamed.name, directory.views().map((v) => v.name)]).toEqual(["Scout Two", ["Scout Two"]]);
    await expect(directory.updateCloudAgent({ id: LOCAL_AGENT }, { name: "x" })).rejects.toThrow(ONLY_CLOUD_UPDATE);
    await expect(directory.archiveCloudAgent({ id: LOCAL_AGENT })).rejects.toThrow(ONLY_PRIVATE_DELETE);
    await directory.archiveCloudAgent(view);
    expect([directory.activeAgentId, directory.views()]).toEqual([LOCAL_AGENT, []]);
    directory.dispose();
  });

  it("folds the chat sync's definition events, and one account's directory gives way to the next", async () => {
    const { client, entry } = await signedUp("fold@example.test");
    const made = () => new AgentDirectory(new CloudAgentStore(client, async () => entry));
    const agents = new WindowAgents();
    const first = agents.bind("acct_a", made)!;
    expect(agents.bind("acct_a", made)).toBe(first);
    const created = await first.store.createDefinition({ name: "Echo", role: "R", systemPrompt: "P" });
    const raw = first.store.definitions.get(created.agentId)!;
    first.fold([
      { eventType: "agent.definition.archived", payload: { agentId: created.agentId } },
      { eventType: "message.upsert", payload: {} },
    ]);
    expect(first.views()).toEqual([]);
    first.fold([
      { eventType: "agent.definition.upserted", payload: { agent: { ...raw, name: "Echo again" } } },
      { eventType: "agent.definition.upserted", payload: { agent: { ...raw, agentId: "x", status: "archived" } } },
    ]);
    expect(first.views().map((v) => v.name)).toEqual(["Echo again"]);
    const second = agents.bind("acct_b", made)!;
    expect(second).not.toBe(first);
    expect(agents.getSnapshot()).toBe(second);
    expect(agents.bind(null, made)).toBeNull();
    expect(agents.getSnapshot()).toBeNull();
  });
});
