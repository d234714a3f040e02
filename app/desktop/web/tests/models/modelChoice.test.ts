import { describe, expect, it } from "vitest";
import {
  clampThinkingLevel,
  localModelThinkingLevels,
  offeredThinkingLevels,
  thinkingLabel,
} from "../../src/models/thinking";
import {
  chatModelOptions,
  composerProviderOptions,
  hasAnyDesktopAuth,
  modelAfterAuthChoice,
  nextSelection,
  normalizeModelProvider,
  preferredModelValueForProvider,
  resolveComposerProviderId,
  resolveSelectionForDisplay,
  scopeAuth,
  sessionToChange,
  type ChatModelOption,
} from "../../src/models/modelChoice";
import { buildProviderViews } from "../../src/providers/providerViews";
import { option, record } from "../providers/fixtures";

const opt = (value: string, label = value.split("/")[1], levels: string[] = []): ChatModelOption => ({
  value,
  label,
  detail: "",
  provider: value.split("/")[0],
  providerLabel: value.split("/")[0],
  thinkingLevels: levels,
});

describe("thinking levels", () => {
  it.each([
    [["off"], ["default"]],
    [
      [" low ", "", "high"],
      ["low", "high"],
    ],
    [[], ["off", "default", "minimal", "low", "medium", "high", "xhigh", "max"]],
  ])("offers %o as %o", (levels, offered) => {
    expect(offeredThinkingLevels(levels)).toEqual(offered);
  });

  it("appends a current level that the model does not list, except the default spellings", () => {
    expect(offeredThinkingLevels(["low"], "ultra")).toEqual(["low", "ultra"]);
    expect(offeredThinkingLevels(["low"], "Auto")).toEqual(["low"]);
  });

  it.each([
    ["max", ["low", "medium", "high"], "high"],
    ["max", ["high", "xhigh"], "xhigh"],
    ["xhigh", ["low", "medium"], "medium"],
    ["high", ["off", "default"], "default"],
    ["high", ["off"], "off"],
    ["high", ["minimal", "low"], "minimal"],
    ["high", [], "high"],
    ["low", ["low", "high"], "low"],
  ])("clamps %s to %o as %s", (wanted, levels, result) => {
    expect(clampThinkingLevel(wanted, levels)).toBe(result);
  });

  it.each([
    ["ollama", "gpt-oss:20b", ["low", "medium", "high"]],
    ["lm-studio", "openai/gpt_oss-20b", ["default"]],
    ["ollama", "Qwen3 8B", ["default"]],
    ["lm-studio", "deepseek-v3.1", ["default"]],
    ["ollama", "llama3.2:latest", ["off"]],
  ])("judges %s model %s", (provider, model, levels) => {
    expect(localModelThinkingLevels(provider, model)).toEqual(levels);
  });

  it.each([
    ["extra_high", "Extra High"],
    ["AUTO", "Default"],
    ["x-high", "Extra High"],
    ["weird", "weird"],
  ])("labels %s", (name, label) => {
    expect(thinkingLabel(name)).toBe(label);
  });
});

describe("model options", () => {
  const views = buildProviderViews({
    authPath: "",
    hasAnyAuth: false,
    providers: [
      record("lm-studio", { label: "LM Studio", preferredModel: "lm-studio/lm-studio/qwen3-4b", configured: true }),
      record("ollama", { label: "Ollama", preferredModel: "ollama/llama3.2:latest", configured: true }),
    ],
  });

  it("offers a saved LM Studio model the back end does not list, but not a saved Ollama model", () => {
    const list = chatModelOptions([opt("openai/gpt-5.4")], views, []);
    expect(list.map((o) => [o.value, o.detail, o.thinkingLevels])).toEqual([
      ["openai/gpt-5.4", "", []],
      ["lm-studio/qwen3-4b", "LM Studio • saved local model", ["default"]],
    ]);
  });

  it("adds a selected LM Studio model once, and nothing outside the desktop", () => {
    const selection = { mode: "m", model: "lm-studio/gemma-4", thinking: "high" };
    const list = chatModelOptions([], views, [selection, selection]);
    expect(list.filter((o) => o.value === "lm-studio/gemma-4").map((o) => o.detail)).toEqual([
      "LM Studio • selected local model",
    ]);
    expect(chatModelOptions([opt("openai/gpt-5.4")], views, [selection], false)).toEqual([]);
  });

  // Every provider of the table as the back end sends it: the words that name
  // a provider's models and its preferred models come with each record.
  const table = buildProviderViews({
    authPath: "",
    hasAnyAuth: false,
    providers: [
      "anthropic",
      "openai-codex",
      "github-copilot",
      "openai",
      "lm-studio",
      "ollama",
      "google",
      "groq",
      "xai",
      "openrouter",
    ].map((id) => record(id)),
  });
  const viewOf = (id: string) => table.find((v) => v.id === id) ?? null;

  const options = [
    opt("anthropic/claude-sonnet-4"),
    opt("anthropic/claude-opus-4-7"),
    opt("openai/gpt-5.4"),
    opt("openai/gpt-5.6-sol"),
    opt("groq/llama"),
  ];

  it.each([
    ["anthropic/claude-sonnet-4", "anthropic"],
    ["groq/unknown", "groq"],
    ["Claude Opus", "anthropic"],
    ["grok-3", "openai"],
    ["something", "openai"],
  ])("resolves the provider of %s", (model, provider) => {
    expect(resolveComposerProviderId(model, options, table)).toBe(provider);
  });

  it.each([
    // A model named after two providers goes to the one whose words are tried first.
    ["openrouter grok", [opt("xai/a"), opt("openrouter/b")], "openrouter"],
    ["copilot gemini", [opt("github-copilot/a"), opt("google/b")], "google"],
    ["LM Studio qwen", [opt("ollama/a"), opt("lm-studio/b")], "lm-studio"],
  ])("resolves %s by the words of the providers in their order", (model, list, provider) => {
    expect(resolveComposerProviderId(model, list, table)).toBe(provider);
  });

  it("falls back to the first provider, else openai", () => {
    expect(resolveComposerProviderId("x", [opt("groq/a")], table)).toBe("groq");
    expect(resolveComposerProviderId("x", [], table)).toBe("openai");
  });

  it.each([
    ["openai", null, "openai/gpt-5.6-sol"],
    ["anthropic", null, "anthropic/claude-opus-4-7"],
    ["openai", { defaultProvider: "openai", defaultModel: "openai/GPT-5.4" }, "openai/gpt-5.4"],
    ["groq", null, "groq/llama"],
    ["xai", null, null],
  ])("prefers %s's model", (provider, agent, expected) => {
    expect(preferredModelValueForProvider(provider, options, viewOf(provider), agent)).toBe(expected);
  });

  it("takes a saved LM Studio model before the first option", () => {
    const lm = views.find((v) => v.id === "lm-studio")!;
    expect(preferredModelValueForProvider("lm-studio", [], lm)).toBe("lm-studio/qwen3-4b");
    expect(preferredModelValueForProvider("lm-studio", [opt("lm-studio/other")], lm)).toBe("lm-studio/qwen3-4b");
    expect(preferredModelValueForProvider("lm-studio", [opt("lm-studio/other")], null)).toBe("lm-studio/other");
  });

  it("switches to OpenAI's default when the ChatGPT credential is chosen under a Claude model", () => {
    const def = (p: string) => preferredModelValueForProvider(p, options, viewOf(normalizeModelProvider(p)));
    expect(modelAfterAuthChoice("anthropic/claude-opus-4-7", "openai-codex", options, table, def)).toBe(
      "openai/gpt-5.6-sol",
    );
    expect(modelAfterAuthChoice("anthropic/claude-opus-4-7", "anthropic", options, table, def)).toBeNull();
    expect(modelAfterAuthChoice("openai/gpt-5.6-sol", "openai-codex", options, table, def)).toBeNull();
  });

  it("clamps the level when the model changes and leaves a provider without default unchanged", () => {
    const list = [opt("openai/gpt-5.4", "gpt-5.4", ["low", "medium", "high"])];
    const current = { mode: "Send as Me", model: "GPT-5.4", thinking: "max" };
    expect(nextSelection(current, "model", "openai/gpt-5.4", list, () => null)).toEqual({
      ...current,
      model: "openai/gpt-5.4",
      thinking: "high",
    });
    expect(nextSelection(current, "provider", "ollama", list, () => null)).toBeNull();
    expect(nextSelection(current, "thinking", "low", list, () => null)).toEqual({ ...current, thinking: "low" });
  });
});

describe("which session a composer change configures", () => {
  it.each([
    [
      {
        scope: "chat",
        routedToCloudAgent: false,
        conversationId: "session:group:g1",
        canonicalSessionId: "session:group:g1",
      },
      null,
    ],
    [
      { scope: "chat", routedToCloudAgent: false, conversationId: "c", canonicalSessionId: "session:direct-person:x" },
      null,
    ],
    [{ scope: "chat", routedToCloudAgent: false, conversationId: "bridge:x" }, null],
    [{ scope: "chat", routedToCloudAgent: true, conversationId: "s1" }, null],
    [{ scope: "chat", routedToCloudAgent: false, conversationId: "draft:local-chat" }, "draft:local-chat"],
    [{ scope: "chat", routedToCloudAgent: false, conversationId: "s1" }, "s1"],
    [{ scope: "chat", routedToCloudAgent: false, activeDesktopSessionId: "s2" }, "s2"],
    [{ scope: "project", routedToCloudAgent: false, activeProjectSessionId: "draft:project:p" }, null],
    [{ scope: "project", routedToCloudAgent: false, activeProjectSessionId: "p1" }, "p1"],
    [{ scope: "chat", routedToCloudAgent: true, targetSessionId: "t1" }, "t1"],
  ] as const)("%o → %s", (context, session) => {
    expect(sessionToChange(context)).toBe(session);
  });
});

describe("composer provider options and credentials", () => {
  const views = buildProviderViews({
    authPath: "",
    hasAnyAuth: true,
    providers: [
      record("openai-codex", {
        options: [
          option("OAuth", {
            value: "profile:codex-abcdef123",
            profileId: "profile:codex-abcdef123",
            accountLabel: "user-abc-xyz-987",
            active: true,
            detail: "tamsu auth.json • ChatGPT Plus",
          }),
        ],
      }),
      record("openai", {
        options: [option("API key", { value: "env", profileId: undefined, detail: "environment • OPENAI_API_KEY" })],
      }),
      record("groq", { configured: true, label: "Groq" }),
      record("xai", { configured: true, label: "xAI", preferredModel: "xai/grok-3" }),
    ],
  });
  const models = [opt("openai/gpt-5.4"), opt("xai/grok-3")];

  it("builds credential options with their short ids and keeps only providers with models", () => {
    const list = composerProviderOptions(views, models);
    expect(list.map((o) => [o.value, o.detail, o.selectionLabel])).toEqual([
      ["openai-codex::profile:codex-abcdef123", "oauth id xyz987 • ChatGPT Plus", "ChatGPT account • oauth id xyz987"],
      ["openai::env", "OPENAI_API_KEY", "OpenAI API key • OPENAI_API_KEY"],
      ["xai", "Saved model xai/grok-3", "xAI · Saved model xai/grok-3"],
    ]);
  });

  it("offers a provider the back end lists models of without a saved credential, once, so a chat on it shows it", () => {
    const withLocal = [...models, opt("fake/fake-model"), opt("fake/fake-model-large")];
    const list = composerProviderOptions(views, withLocal);
    expect(list.filter((o) => o.providerId === "fake").map((o) => [o.value, o.selectionLabel])).toEqual([
      ["fake", "fake"],
    ]);
    expect(
      resolveSelectionForDisplay({ mode: "", model: "fake/fake-model", thinking: "" }, withLocal, list),
    ).toMatchObject({ providerSelected: true, modelLabel: "fake-model" });
  });

  it("resolves the displayed provider option: the chosen credential, else the active one", () => {
    const list = composerProviderOptions(views, models);
    expect(
      resolveSelectionForDisplay({ mode: "", model: "openai/gpt-5.4", thinking: "" }, models, list).providerOption
        ?.value,
    ).toBe("openai-codex::profile:codex-abcdef123");
    expect(
      resolveSelectionForDisplay(
        { mode: "", model: "openai/gpt-5.4", thinking: "", authProvider: "openai", authChoice: "env" },
        models,
        list,
      ).providerOption?.value,
    ).toBe("openai::env");
    const unknown = resolveSelectionForDisplay({ mode: "", model: "mistral/large", thinking: "" }, models, list);
    expect([unknown.providerSelected, unknown.modelLabel]).toEqual([false, "large"]);
  });

  it("labels the scope credential by the model's provider", () => {
    expect(scopeAuth("openai/gpt-5.4", views, models).label).toBe("OpenAI · Account");
    expect(scopeAuth("xai/grok-3", views, models).label).toBe("Select auth");
    expect(scopeAuth("xai/grok-3", [], models).label).toBe("No auth");
  });

  it("counts local model options as desktop access", () => {
    const local = buildProviderViews({ authPath: "", hasAnyAuth: false, providers: [record("ollama")] });
    expect(hasAnyDesktopAuth(false, local, [opt("ollama/llama3.2:latest")])).toBe(true);
    expect(hasAnyDesktopAuth(false, local, [opt("openai/gpt-5.4")])).toBe(false);
  });
});
