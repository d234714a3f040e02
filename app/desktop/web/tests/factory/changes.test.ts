import { describe, expect, it } from "vitest";
import { changesHeading, cloudAgentChanges, localAgentChanges } from "../../src/factory/changes";
import type { FactoryDraft } from "../../src/factory/targets";

const saved: FactoryDraft = {
  name: "Planner",
  role: "Trip planner",
  description: "Plans trips.",
  systemPrompt: "Plan trips.",
  sourceSummary: "From notes",
  boundaries: ["No bookings", "Ask first"],
  access: "only-me",
  provider: "openai",
  model: "gpt-5",
  thinking: "medium",
  tools: ["read", "web_search"],
  plugins: [],
  skills: [{ name: "maps", description: "", path: "skills/maps/SKILL.md", content: "" }],
};

describe("cloudAgentChanges", () => {
  it.each<[string, Partial<FactoryDraft>, Array<{ label: string; detail?: string }>]>([
    ["nothing", {}, []],
    ["the same tools in another order", { tools: ["web_search", "read"] }, []],
    ["boundaries differing only in blank entries and spaces", { boundaries: [" No bookings", "", "Ask first "] }, []],
    ["a blank name, which publishing never applies", { name: "  " }, []],
    ["the prompt", { systemPrompt: "Plan trips well." }, [{ label: "System prompt updated" }]],
    [
      "a skill added",
      { skills: [...saved.skills, { name: "notes", description: "", path: "skills/notes/SKILL.md", content: "" }] },
      [{ label: "Skill selection updated", detail: "2 loaded" }],
    ],
    ["a tool removed", { tools: ["read"] }, [{ label: "Tool selection updated" }]],
    ["a plugin added", { plugins: ["calendar"] }, [{ label: "Plugin selection updated" }]],
    ["the name", { name: "Trip Planner" }, [{ label: "Agent name updated" }]],
    ["the role", { role: "Travel helper" }, [{ label: "Agent role updated" }]],
    ["the description emptied", { description: " " }, [{ label: "Agent description updated", detail: "Cleared" }]],
    ["the description changed", { description: "Plans trips and stays." }, [{ label: "Agent description updated" }]],
    ["the source summary", { sourceSummary: "From mail" }, [{ label: "Source summary updated" }]],
    [
      "a boundary added",
      { boundaries: ["No bookings", "Ask first", "No payments"] },
      [{ label: "Agent boundaries updated", detail: "3 configured" }],
    ],
    ["the access", { access: "participant-conversations" }, [{ label: "Access policy updated" }]],
    ["the model", { model: "gpt-5-mini" }, [{ label: "Model routing updated", detail: "gpt-5-mini" }]],
    [
      "the route cleared",
      { model: null, provider: null },
      [{ label: "Model routing updated", detail: "Runtime default" }],
    ],
    [
      "prompt and access together, in list order",
      { access: "participant-conversations", systemPrompt: "x" },
      [{ label: "System prompt updated" }, { label: "Access policy updated" }],
    ],
  ])("%s", (_, change, expected) => {
    expect(cloudAgentChanges(saved, { ...saved, ...change })).toEqual(expected);
  });

  it("counts a chosen avatar, and heads the list by its count", () => {
    expect(cloudAgentChanges(saved, saved, { action: "upload" })).toEqual([
      { label: "Agent avatar updated", detail: "Uploaded image" },
    ]);
    expect(cloudAgentChanges(saved, saved, { action: "regenerate" })).toEqual([
      { label: "Agent avatar updated", detail: "Generated avatar" },
    ]);
    expect([0, 1, 2].map(changesHeading)).toEqual([
      "0 changes ready to review",
      "1 change ready to review",
      "2 changes ready to review",
    ]);
  });
});

describe("localAgentChanges", () => {
  const draft = {
    ...saved,
    name: "Planner Two",
    systemPrompt: "Plan less.",
    tools: ["read"],
    role: "Other",
    access: "participant-conversations" as const,
    skills: [],
  };
  it("counts skills and access without a configuration file; its fields, name and avatar with one; the route where a settings file keeps it", () => {
    expect(localAgentChanges(saved, draft, { config: false, avatar: { action: "upload" } })).toEqual([
      { label: "Skill selection updated", detail: "0 loaded" },
      { label: "Access policy updated" },
    ]);
    const configured = [
      { label: "System prompt updated" },
      { label: "Skill selection updated", detail: "0 loaded" },
      { label: "Tool selection updated" },
      { label: "Agent name updated" },
      { label: "Agent avatar updated", detail: "Generated avatar" },
      { label: "Access policy updated" },
    ];
    expect(
      localAgentChanges(saved, { ...draft, model: "gpt-4" }, { config: true, avatar: { action: "regenerate" } }),
    ).toEqual(configured);
    expect(
      localAgentChanges(
        saved,
        { ...draft, model: "gpt-4" },
        { config: true, route: true, avatar: { action: "regenerate" } },
      ),
    ).toEqual([...configured, { label: "Model routing updated", detail: "gpt-4" }]);
    // A fallback chosen on the page is a route change of its own.
    expect(localAgentChanges(saved, saved, { config: false, route: true, fallbackChanged: true })).toEqual([
      { label: "Model routing updated", detail: saved.model || "Runtime default" },
    ]);
    expect(localAgentChanges(saved, saved, { config: false, route: false, fallbackChanged: true })).toEqual([]);
  });
});
