import { describe, expect, it } from "vitest";
import {
  credentialKind,
  defaultRuntimeRoute,
  mergeRoute,
  rebuildRouteMap,
  resolveRouteChange,
  routeChangeBody,
  routeFromCanonicalContent,
  routeFromCloudBody,
  routeKey,
  sameRoute,
  type AgentRuntimeRoute,
  type CloudRouteMessage,
} from "../../src/routes/agentRoutes";

const DEFAULT: AgentRuntimeRoute = {
  model: "openai/gpt-5.4",
  authProvider: "openai-codex",
  authChoice: "local-active-oauth",
  thinking: "high",
};

describe("route keys", () => {
  it.each([
    ["cloud-agent:acct_1:s1", "cloud-agent:acct_1:s1"],
    ["cloud:conversation:acct_1:agent:session:local%3As1", "cloud-agent:acct_1:local:s1"],
    ["session:bridge:cloud:conversation:acct_1:agent:session:s2", "cloud-agent:acct_1:s2"],
    ["session:direct-person:abc", "session:direct-person:abc"],
    ["cloud:conversation:acct_9:person", "acct_9"],
    ["local-session", "local-session"],
  ])("%s → %s", (id, key) => {
    expect(routeKey(id, "acct_1")).toBe(key);
  });
});

describe("reading routes", () => {
  it.each([
    [
      "a body route, defaults first",
      { agentRuntimeRoute: { defaultModel: "gpt-5.5", model: "x", authProvider: "openai", thinking: "low" } },
      null,
      { model: "openai/gpt-5.5", authProvider: "openai", thinking: "low" },
    ],
    [
      "a legacy text",
      {},
      "Switched model to anthropic/claude-opus-4-7",
      { model: "anthropic/claude-opus-4-7", authProvider: "anthropic" },
    ],
    [
      "a model line",
      {},
      "Model: openai/gpt-5.4 · Thinking effort: High",
      { model: "openai/gpt-5.4", authProvider: "openai" },
    ],
    ["garbage", { agentRuntimeRoute: "nope" }, "hello", null],
    ["a route with neither model nor level", { agentRuntimeRoute: { authChoice: "local-active-oauth" } }, "", null],
  ])("from %s", (_name, body, text, route) => {
    expect(routeFromCloudBody(body, text)).toEqual(route);
  });

  it("reads a canonical content's plain fields before its defaults", () => {
    expect(routeFromCanonicalContent({ model: "anthropic/a", defaultModel: "anthropic/b", thinking: "max" })).toEqual({
      model: "anthropic/a",
      authProvider: undefined,
      thinking: "max",
    });
  });

  it("compares routes by model tail, provider, credential and level label", () => {
    expect(
      sameRoute(
        { model: "openai/gpt-5.4", thinking: "xhigh" },
        { model: "openai-codex/gpt-5.4", thinking: "extra-high" },
      ),
    ).toBe(true);
    expect(
      sameRoute({ model: "openai/gpt-5.4", thinking: "high" }, { model: "openai/gpt-5.4", thinking: "xhigh" }),
    ).toBe(false);
  });
});

describe("merging and the map", () => {
  it("replaces a profile credential that arrives in a message by the default's", () => {
    expect(mergeRoute(undefined, { model: "openai/gpt-5.5", authChoice: "profile:abc" }, DEFAULT)).toEqual({
      model: "openai/gpt-5.5",
      authProvider: "openai",
      authChoice: "local-active-oauth",
    });
  });

  it("keeps the stored credential only while the provider is unchanged", () => {
    const stored = {
      model: "anthropic/claude",
      authProvider: "anthropic",
      authChoice: "local-active-api-key",
      thinking: "low",
    };
    expect(mergeRoute(stored, { thinking: "high" }, null)).toEqual({ ...stored, thinking: "high" });
    expect(mergeRoute(stored, { model: "groq/llama" }, null)).toEqual({
      model: "groq/llama",
      authProvider: "groq",
      thinking: "low",
    });
  });

  const cloud = (id: string, seq: number | null, model: string, created = 0): CloudRouteMessage => ({
    sessionId: "cloud-agent:acct_1:s1",
    conversationSequence: seq,
    createdAtMs: created,
    messageId: id,
    route: { model },
  });

  it("merges the canonical message first and the cloud one last, the latest of each", () => {
    const map = rebuildRouteMap(
      new Map(),
      "acct_1",
      [
        {
          sessionId: "cloud-agent:acct_1:s1",
          sequence: 4,
          updatedAtMs: 0,
          route: { model: "anthropic/old", thinking: "low" },
        },
        {
          sessionId: "cloud-agent:acct_1:s1",
          sequence: 5,
          updatedAtMs: 0,
          route: { model: "anthropic/canonical", thinking: "low" },
        },
      ],
      [
        cloud("b", 2, "openai/cloud-new"),
        cloud("a", 1, "openai/cloud-old"),
        cloud("c", null, "openai/unsequenced", -1),
      ],
      null,
    );
    expect(map.get("cloud-agent:acct_1:s1")).toEqual({
      model: "openai/unsequenced",
      authProvider: "openai",
      thinking: "low",
    });
  });

  it("gives back the same object for unchanged input", () => {
    const first = rebuildRouteMap(new Map(), "acct_1", [], [cloud("a", 1, "openai/gpt-5.4")], DEFAULT);
    const second = rebuildRouteMap(first, "acct_1", [], [cloud("a", 1, "openai/gpt-5.4")], DEFAULT);
    expect(second).toBe(first);
    expect(rebuildRouteMap(first, "acct_1", [], [cloud("b", 2, "openai/gpt-5.5")], DEFAULT)).not.toBe(first);
  });
});

describe("default route and resolving a change", () => {
  const credentials = [
    { providerId: "openai-codex", value: "profile:codex", methodLabel: "OAuth", active: true },
    { providerId: "anthropic", value: "profile:ant", methodLabel: "API key", active: false },
  ];

  it("builds the default route from a selected, configured model with the active credential's kind", () => {
    const route = defaultRuntimeRoute({
      selectionModel: "openai/gpt-5.4",
      selectionThinking: "high",
      modelValues: new Set(["openai/gpt-5.4"]),
      providerOfModel: () => "openai",
      configuredProviders: [{ id: "openai", hasActiveCredential: true }],
      activeLoginProviderId: null,
      defaultModelFor: () => null,
      credentialOptions: credentials,
    });
    expect(route).toEqual(DEFAULT);
  });

  it("has no default route without a model or outside the desktop", () => {
    const input = {
      selectionModel: "GPT-5.4",
      selectionThinking: "high",
      modelValues: new Set<string>(),
      providerOfModel: () => "openai",
      configuredProviders: [{ id: "groq", hasActiveCredential: false }],
      activeLoginProviderId: null,
      defaultModelFor: () => null,
      credentialOptions: [],
    };
    expect(defaultRuntimeRoute(input)).toBeNull();
    expect(defaultRuntimeRoute({ ...input, defaultModelFor: () => "groq/x" }, false)).toBeNull();
  });

  it.each([
    [
      "another provider than the default's",
      { model: "anthropic/claude", thinking: "low" },
      { ...DEFAULT, thinking: "low" },
    ],
    [
      "the default's provider",
      { model: "openai/gpt-5.5", thinking: "xhigh" },
      { model: "openai/gpt-5.5", authProvider: "openai-codex", authChoice: "local-active-oauth", thinking: "xhigh" },
    ],
    [
      "a bare model with a provider and credential",
      { model: "claude", authProvider: "anthropic", authChoice: "profile:ant" },
      { model: "anthropic/claude", authProvider: "anthropic", authChoice: "local-active-api-key", thinking: "high" },
    ],
  ])("resolves a change to %s", (_name, request, route) => {
    expect(resolveRouteChange(request, DEFAULT, credentials)).toEqual(route);
  });

  it("resolves a provider without saved credential to a route without credential", () => {
    const route = resolveRouteChange({ model: "groq/llama", thinking: "low" }, null, credentials);
    expect(route).toEqual({ model: "groq/llama", authProvider: "groq", thinking: "low" });
  });

  it.each([
    ["local-active-oauth", "", "local-active-oauth"],
    ["profile:x", "OAuth", "local-active-oauth"],
    ["profile:x", "API key", "local-active-api-key"],
    ["profile:x", "", undefined],
  ])("gives %s (%s) the kind %s", (value, label, kind) => {
    expect(credentialKind(value, label)).toBe(kind);
  });
});

describe("the change message", () => {
  it("ends the text with the level label and refuses profile credentials", () => {
    expect(
      routeChangeBody({ model: "openai/gpt-5.4", thinking: "xhigh", authChoice: "local-active-oauth" }, false).text,
    ).toBe("Model: openai/gpt-5.4 · Thinking effort: Extra High");
    const titled = routeChangeBody({ model: "gpt-5.4", authProvider: "openai" }, true);
    expect([titled.text, titled.synchronizationOnly]).toEqual(["", true]);
    expect(() => routeChangeBody({ model: "a/b", authChoice: "profile:1" }, false)).toThrow(
      "A synchronized session route cannot contain a local auth profile id.",
    );
    expect(() => routeChangeBody({ thinking: "low" }, false)).toThrow(
      "A session runtime route change requires a model.",
    );
  });
});
