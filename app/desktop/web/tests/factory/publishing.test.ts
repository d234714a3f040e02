import { describe, expect, it } from "vitest";
import { cloudAgentChanges } from "../../src/factory/changes";
import type { BuilderStatus } from "../../src/factory/buildSession";
import {
  buildName,
  capabilityNameOf,
  existingAgentSeed,
  savedAgentBaseline,
  publishArtifactBuild,
  publishCloudAgent,
  publishedArtifacts,
  renamedCapability,
  usedByText,
  type PublishPorts,
} from "../../src/factory/publishing";
import { publishLabel, testCheck, workspaceTabs } from "../../src/factory/buildWorkspace";
import { newBuildSeed } from "../../src/factory/targets";

const status = (kind: "skill" | "tool" | "plugin", over: Partial<BuilderStatus> = {}): BuilderStatus => ({
  draftId: "d1",
  targetKey: "device:create:x:1",
  sessionId: "b1",
  lifecycle: "draft",
  publishReady: true,
  validation: { valid: true, fingerprint: "f1", files: [] },
  testReport: null,
  draft: newBuildSeed(kind),
  ...over,
});

function ports(test: BuilderStatus | null = null) {
  const log: string[] = [];
  const p: PublishPorts = {
    accountId: "acct_1",
    testDraft: async () => {
      log.push("test");
      return test;
    },
    retarget: async (key) => {
      log.push(`retarget ${key}`);
      return status("skill");
    },
    markPublished: async () => {
      log.push("published");
      return status("skill");
    },
    installSkill: async (args) => {
      log.push(`install ${args.skillName} ${args.scope} ${args.expectedFingerprint}`);
      return { id: "skill:abc", name: "new-skill" };
    },
    reloadLibrary: async () => log.push("library"),
    reloadBuilds: () => log.push("builds"),
    progress: (text) => log.push(`progress ${text}`),
  };
  return { p, log };
}

describe("publishing a build", () => {
  it.each([
    [
      "skill",
      [
        "progress Installing the reviewed skill…",
        "install new-skill global f1",
        "retarget account:acct_1:skill:skill%3Aabc",
        "published",
        "library",
      ],
      "new-skill was published to Lib and remains disabled until it is managed in Build.",
    ],
    [
      "tool",
      [
        "progress Publishing the tool definition…",
        "retarget account:acct_1:tool:tool%3Anew-tool",
        "published",
        "builds",
      ],
      "new-tool was published to Lib.",
    ],
    [
      "plugin",
      [
        "progress Publishing the plugin definition…",
        "retarget account:acct_1:plugin:plugin%3Anew-plugin",
        "published",
        "builds",
      ],
      "new-plugin was published to Lib.",
    ],
  ] as const)("publishes a ready %s build", async (kind, steps, message) => {
    const { p, log } = ports();
    const published = await publishArtifactBuild(kind, status(kind), p);
    expect(log).toEqual(steps);
    expect(published.message).toBe(message);
  });

  it("tests an unready draft first and stops on a failed test or a missing definition", async () => {
    const failed = ports(
      status("tool", {
        publishReady: false,
        testReport: { passed: false, fingerprint: "f1", summary: "The tool has no inputs." },
      }),
    );
    await expect(publishArtifactBuild("tool", status("tool", { publishReady: false }), failed.p)).rejects.toThrow(
      "The tool has no inputs.",
    );
    expect(failed.log).toEqual([
      "progress Publishing the tool definition…",
      "progress Testing the draft before publishing…",
      "test",
    ]);
    const silent = ports(null);
    await expect(publishArtifactBuild("tool", status("tool", { publishReady: false }), silent.p)).rejects.toThrow(
      "The agent test did not pass. Review Runs and try again.",
    );
    const empty = ports();
    await expect(
      publishArtifactBuild("skill", status("skill", { draft: { ...newBuildSeed("skill"), skills: [] } }), empty.p),
    ).rejects.toThrow("The Factory draft does not contain an installable skill.");
    await expect(
      publishArtifactBuild("plugin", status("plugin", { draft: { ...newBuildSeed("plugin"), plugins: [] } }), empty.p),
    ).rejects.toThrow("The Factory draft does not contain a plugin definition.");
    expect(empty.log.some((l) => l.startsWith("retarget"))).toBe(false);
    await expect(publishArtifactBuild("skill", null, ports().p)).rejects.toThrow("The Factory draft is unavailable.");
  });

  it("lists published tools and plugins in Lib and names builds", () => {
    const builds = [
      { targetKey: "account:acct_1:tool:tool%3Azeta", artifactKind: "tool", name: "zeta", lifecycle: "published" },
      { targetKey: "account:acct_1:tool:tool%3Aalpha", artifactKind: "tool", name: "alpha", lifecycle: "published" },
      { targetKey: "account:acct_1:create:tool:r1", artifactKind: "tool", name: "draft", lifecycle: "draft" },
      { targetKey: "device:plugin:plugin%3Acal", artifactKind: "plugin", name: "cal", lifecycle: "published" },
    ];
    expect(publishedArtifacts(builds, "tool").map((a) => [a.name, a.id, a.status])).toEqual([
      ["alpha", "tool:alpha", "Published"],
      ["zeta", "tool:zeta", "Published"],
    ]);
    expect(publishedArtifacts(builds, "plugin")[0].description).toBe("Published Tamsu Factory plugin definition.");
    // With the tools and plugins the agents load: a published one names its users, the others are available runtime ones.
    const agents = [
      { name: "Planner", tools: ["zeta", "bash"], plugins: ["cal"] },
      { name: "Coder", tools: ["bash"], plugins: [] },
    ];
    expect(
      publishedArtifacts(builds, "tool", agents).map((a) => [a.name, a.id, a.status, a.description, a.usedBy]),
    ).toEqual([
      ["alpha", "tool:alpha", "Published", "Published Tamsu Factory tool definition.", []],
      ["bash", "tool:bash", "Available", "Runtime tool used by 2 agents.", ["Planner", "Coder"]],
      ["zeta", "tool:zeta", "Published", "Published Tamsu Factory tool definition.", ["Planner"]],
    ]);
    expect(publishedArtifacts([], "plugin", agents).map((a) => [a.status, a.description])).toEqual([
      ["Available", "Plugin used by 1 agent."],
    ]);
    expect([usedByText(["Planner", "Coder"]), usedByText([])]).toEqual(["Planner, Coder", "Not used by an agent"]);
    expect([
      buildName("skill", status("skill")),
      buildName("tool", null),
      buildName("plugin", null),
      buildName("agent", null),
    ]).toEqual(["new-skill", "New tool", "New plugin", "New agent"]);
  });

  it("words the workspace: tabs, the test check and the publish button", () => {
    expect(workspaceTabs("skill").map((t) => t.label)).toEqual(["Files", "Runs", "History"]);
    expect(workspaceTabs("agent")[0].label).toBe("Blueprint");
    const stale = status("skill", { testReport: { passed: true, fingerprint: "old", summary: "ok" } });
    expect(testCheck(stale, false).title).toBe("Runtime test required");
    expect(testCheck({ ...stale, testReport: { passed: false, fingerprint: "f1", summary: "broken" } }, false)).toEqual(
      { title: "Runtime test failed", text: "broken" },
    );
    expect(testCheck(stale, true).title).toBe("Testing the candidate runtime");
    expect([
      publishLabel("skill", true, { publishing: false, testing: false }),
      publishLabel("plugin", true, { publishing: true, testing: false }),
      publishLabel("agent", true, { publishing: false, testing: false }),
    ]).toEqual(["Publish skill", "Publishing…", "Publish agent"]);
  });

  it("updates an existing cloud agent from its draft, sending the access scope only when it changed", async () => {
    const agent = {
      agentId: "agent_1",
      name: "Scout",
      role: "Researcher",
      systemPrompt: "Find things.",
      description: "",
      sourceSummary: "",
      boundaries: ["No purchases"],
      accessScope: "private",
      skills: [{ name: "notes", description: "" }],
      modelRouting: { tools: ["read"] },
    };
    const seed = existingAgentSeed(agent);
    expect(seed).toMatchObject({
      name: "Scout",
      description: "Researcher",
      boundaries: ["No purchases"],
      access: "only-me",
      tools: ["read"],
      skills: [{ name: "notes", path: "skills/notes/SKILL.md", content: "" }],
    });
    const { p, log } = ports();
    const sent: Array<Record<string, unknown>> = [];
    const ready = status("skill", {
      draft: { ...seed, systemPrompt: "Find better things.", access: "participant-conversations" },
    });
    const published = await publishCloudAgent(agent, ready, {
      ...p,
      updateAgent: async (_, changes) => void sent.push(changes),
    });
    expect(sent[0]).toMatchObject({
      name: "Scout",
      systemPrompt: "Find better things.",
      boundaries: ["No purchases"],
      accessScope: "participant_conversations",
      skills: [{ name: "notes", description: "Configured in Tamsu Factory." }],
    });
    expect(log).toEqual(["progress Publishing Scout…", "published", "builds"]);
    expect(published.message).toBe("Scout is published and ready.");
    const unchanged: Array<Record<string, unknown>> = [];
    await publishCloudAgent(agent, status("skill", { draft: seed }), {
      ...ports().p,
      updateAgent: async (_, changes) => void unchanged.push(changes),
    });
    expect("accessScope" in unchanged[0]).toBe(false);
    expect("avatarMutation" in unchanged[0]).toBe(false);
    // A chosen avatar goes with the agent's current avatar version.
    const avatar: Array<Record<string, unknown>> = [];
    await publishCloudAgent(agent, status("skill", { draft: seed }), {
      ...ports().p,
      avatar: { action: "regenerate", seed: "s1", expectedVersion: 4 },
      updateAgent: async (_, changes) => void avatar.push(changes),
    });
    expect(avatar[0].avatarMutation).toEqual({ action: "regenerate", seed: "s1", expectedVersion: 4 });
  });
});

describe("the saved agent a draft is compared with", () => {
  const agent = {
    agentId: "agent_1",
    name: "Scout",
    role: "Researcher",
    systemPrompt: "Find things.",
    boundaries: [],
    accessScope: "private",
    skills: [],
    modelRouting: {},
  };
  it.each([
    ["an agent published without a description, its draft unchanged", undefined, "", []],
    ["a saved description kept", "Finds sources.", "Finds sources.", []],
    ["a saved description cleared", "Finds sources.", "", [{ label: "Agent description updated", detail: "Cleared" }]],
    [
      "a description given to an agent without one",
      undefined,
      "Finds sources.",
      [{ label: "Agent description updated" }],
    ],
  ])("%s", (_, description, drafted, changes) => {
    const saved = savedAgentBaseline({ ...agent, description });
    expect(cloudAgentChanges(saved, { ...saved, description: drafted })).toEqual(changes);
  });
});

describe("capability names and renames", () => {
  it.each([
    ["navigate-knowledge", "navigate-knowledge"],
    ["./skills/review/", "review"],
    ["C:\\skills\\lint", "lint"],
    ["github:team/review-skill.git", "review-skill"],
    ["https://example.test/team/tools.GIT", "tools"],
    ["  ", ""],
  ])("%s names %s", (entered, name) => {
    expect(capabilityNameOf(entered)).toBe(name);
  });

  it("renames a skill with its path and front matter, and a tool in its sorted list", () => {
    const draft = {
      name: "a",
      role: "",
      description: "",
      systemPrompt: "",
      access: "only-me" as const,
      provider: null,
      model: null,
      thinking: null,
      tools: ["read", "zip"],
      plugins: [],
      skills: [
        {
          name: "review",
          description: "d",
          path: "skills/review/SKILL.md",
          content: "---\nname: review\ndescription: d\n---\n# Review\nname: kept in the body",
        },
      ],
    };
    const skill = renamedCapability(draft, "skill", "review", "Code Review");
    expect(skill.skills).toEqual([
      {
        name: "code-review",
        description: "d",
        path: "skills/code-review/SKILL.md",
        content: "---\nname: code-review\ndescription: d\n---\n# Review\nname: kept in the body",
      },
    ]);
    expect(renamedCapability(draft, "tool", "zip", "archive").tools).toEqual(["archive", "read"]);
    expect(renamedCapability(draft, "tool", "zip", "read").tools).toEqual(["read"]);
    expect(renamedCapability(draft, "skill", "review", "!!!")).toBe(draft);
  });
});
