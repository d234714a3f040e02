// Times, in the page, the provider views of 30 providers with 2,000 models,
// the route map over 1,000 agent-model-change messages (and that unchanged
// input gives the same map back), and the task projection of 500 tasks.
// Bundled and run in chromium by bench/providersRoutesTasks.mjs.
import { buildProviderViews, type AuthProviderRecord } from "../src/providers/providerViews";
import { chatModelOptions, composerProviderOptions, type ChatModelOption } from "../src/models/modelChoice";
import { rebuildRouteMap, type CloudRouteMessage, type CanonicalRouteMessage } from "../src/routes/agentRoutes";
import { projectTasks } from "../src/activity/taskProjection";
import type { TranscriptRow } from "../src/transcript/types";

const IDS = [
  "anthropic",
  "openai",
  "openai-codex",
  "github-copilot",
  "lm-studio",
  "ollama",
  "google",
  "groq",
  "openrouter",
  "xai",
];

function providers(): { records: AuthProviderRecord[]; models: ChatModelOption[] } {
  const records: AuthProviderRecord[] = [];
  for (let i = 0; i < 30; i += 1) {
    const id = i < IDS.length ? IDS[i] : `extra-${i}`;
    records.push({
      id,
      label: id,
      statusSummary: "",
      loginHint: "",
      envVar: `${id.toUpperCase()}_KEY`,
      helpUrl: null,
      supportsOauth: i % 3 === 0,
      supportsApiKey: true,
      configured: i % 2 === 0,
      authority: null,
      baseUrl: null,
      preferredModel: null,
      options: Array.from({ length: 3 }, (_, k) => ({
        value: `profile:${id}-${k}`,
        method: k % 2 ? "API key" : "OAuth",
        label: `acct ${k}`,
        detail: "tamsu auth.json • plan",
        active: k === 0,
        profileId: `profile:${id}-${k}`,
      })),
    });
  }
  const models: ChatModelOption[] = Array.from({ length: 2000 }, (_, i) => {
    const p = IDS[i % IDS.length];
    return {
      value: `${p}/model-${i}`,
      label: `model-${i}`,
      detail: "",
      provider: p,
      providerLabel: p,
      thinkingLevels: ["low", "medium", "high"],
    };
  });
  return { records, models };
}

function time(run: () => unknown, rounds = 20): number {
  run();
  const times: number[] = [];
  for (let i = 0; i < rounds; i += 1) {
    const t = performance.now();
    run();
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

function routeMessages(): { cloud: CloudRouteMessage[]; canonical: CanonicalRouteMessage[] } {
  const cloud: CloudRouteMessage[] = [];
  const canonical: CanonicalRouteMessage[] = [];
  for (let i = 0; i < 1000; i += 1) {
    const sessionId = `cloud-agent:acct_1:s${i % 200}`;
    const route = {
      model: `${IDS[i % 3]}/model-${i}`,
      thinking: i % 2 ? "high" : "low",
      authChoice: i % 5 === 0 ? "profile:x" : "local-active-oauth",
    };
    if (i % 4 === 0) canonical.push({ sessionId, sequence: i, updatedAtMs: i, route });
    else
      cloud.push({
        sessionId,
        conversationSequence: i % 7 === 0 ? null : i,
        createdAtMs: i,
        messageId: `m${i}`,
        route,
      });
  }
  return { cloud, canonical };
}

function rows(): TranscriptRow[] {
  const out: TranscriptRow[] = [];
  for (let i = 0; i < 500; i += 1) {
    const tools = [
      {
        id: `a${i}`,
        name: "task_operator",
        status: "completed",
        arguments: JSON.stringify({ action: "create", taskTitle: `Task ${i}` }),
        resultText: `Created\n- Task ID: \`T-${i}\``,
      },
      {
        id: `b${i}`,
        name: "update_plan",
        status: "completed",
        arguments: JSON.stringify({
          plan: [
            { step: `Step A${i}`, status: "completed" },
            { step: `Step B${i}`, status: "in_progress" },
          ],
        }),
      },
      {
        id: `c${i}`,
        name: "task_operator",
        status: "completed",
        arguments: JSON.stringify({ action: "spawn", taskName: `child${i}`, parentTaskId: `T-${i}` }),
        resultText: `Task agent started: /root/child${i}`,
      },
      { id: `d${i}`, name: "write_file", status: "completed", arguments: JSON.stringify({ path: `reports/r${i}.md` }) },
    ];
    out.push({ role: "user", sender: "Me", text: i % 10 === 9 ? "lgtm" : `please do ${i}`, time: "10:00" });
    out.push({
      role: "owned-agent",
      sender: "Agent",
      text: "",
      time: "10:01",
      turn: {
        id: `t${i}`,
        sessionId: "s",
        prompt: `do ${i}`,
        status: "complete",
        message: "",
        assistantText: "ok",
        thinkingText: "",
        tools,
        completed: true,
        succeeded: true,
      },
    });
  }
  return out;
}

export function runBenchmarks() {
  const { records, models } = providers();
  const state = { authPath: "", hasAnyAuth: true, providers: records };
  const providerMs = time(() => {
    const views = buildProviderViews(state);
    const options = chatModelOptions(models, views, []);
    composerProviderOptions(views, options);
  });
  const { cloud, canonical } = routeMessages();
  const defaultRoute = {
    model: "openai/gpt-5.4",
    authProvider: "openai",
    authChoice: "local-active-oauth",
    thinking: "high",
  };
  const routeMs = time(() => rebuildRouteMap(new Map(), "acct_1", canonical, cloud, defaultRoute));
  const built = rebuildRouteMap(new Map(), "acct_1", canonical, cloud, defaultRoute);
  const sameObject = rebuildRouteMap(built, "acct_1", canonical, cloud, defaultRoute) === built;
  const r = rows();
  const taskMs = time(() => projectTasks({ rows: r }), 10);
  // fresh rows each round: nothing parsed before. The garbage of building them is collected first
  // (when the page may), so that a round times the projection and not the harness.
  const collect = (globalThis as { gc?: () => void }).gc;
  const cold: number[] = [];
  for (let i = 0; i < 10; i += 1) {
    const fresh = rows();
    collect?.();
    const t = performance.now();
    projectTasks({ rows: fresh });
    cold.push(performance.now() - t);
  }
  cold.sort((a, b) => a - b);
  return {
    providerMs,
    routeMs,
    sameObject,
    routeEntries: built.size,
    taskMs,
    taskColdMs: cold[5],
    tasks: projectTasks({ rows: r }).totalCount,
  };
}

(window as unknown as { __bench: () => unknown }).__bench = runBenchmarks;
