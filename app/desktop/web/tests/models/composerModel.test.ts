import { describe, expect, it } from "vitest";
import { ComposerModelController, type ComposerModelPorts } from "../../src/models/composerModel";
import {
  chatModelOptions,
  composerProviderOptions,
  LOCAL_PROVIDER_NEEDS_MODEL,
  type ChatModelOption,
} from "../../src/models/modelChoice";
import { buildProviderViews } from "../../src/providers/providerViews";
import { option, record } from "../providers/fixtures";
import madeUpProvider from "../providers/madeUpProvider.json";

const opt = (value: string, levels: string[] = []): ChatModelOption => ({
  value,
  label: value.split("/")[1],
  detail: "",
  provider: value.split("/")[0],
  providerLabel: "",
  thinkingLevels: levels,
});
const base = [
  opt("anthropic/claude-opus-4-7", ["low", "medium", "high", "max"]),
  opt("openai/gpt-5.4", ["low", "high", "xhigh"]),
  opt("openai/gpt-5.6-sol", ["low", "high"]),
];
const views = buildProviderViews({
  authPath: "",
  hasAnyAuth: true,
  providers: [
    record("anthropic", {
      configured: true,
      options: [option("API key", { value: "profile:ak", profileId: "profile:ak", active: true })],
    }),
    record("openai-codex", {
      supportsOauth: true,
      configured: true,
      options: [option("OAuth", { value: "profile:cx", profileId: "profile:cx" })],
    }),
    record("openai"),
    record("ollama", { configured: false }),
  ],
});

function harness(
  conversationId: string,
  canonical = conversationId,
  fail: string | null = null,
  publish?: ComposerModelPorts["publishRoute"],
  table = { base, views },
) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const lines: string[] = [];
  const errors: string[] = [];
  const applied: unknown[] = [];
  const reloaded: string[] = [];
  const ports: ComposerModelPorts = {
    inDesktopShell: true,
    invoke: async <T>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      if (fail) throw new Error(fail);
      return {
        activeSessionId: conversationId,
        activeSession: { id: conversationId, provider: "openai", model: String(args?.model ?? "") },
      } as T;
    },
    publishRoute: publish,
    context: () => ({
      routedToCloudAgent: Boolean(publish),
      conversationId,
      canonicalSessionId: canonical,
      activeDesktopSessionId: conversationId,
    }),
    chatState: () => ({ activeSessionId: conversationId }),
    applyChatState: (state) => applied.push(state),
    reloadSession: async (id) => void reloaded.push(id),
    runtimeLine: (_id, text, detail) => lines.push(`${text} | ${detail}`),
    setActiveAuthChoice: async (p, c) =>
      void calls.push(["desktop_set_active_auth_choice", { provider: p, choice: c }]),
    onError: (m) => errors.push(m),
  };
  const controller = new ComposerModelController(ports);
  const modelOptions = chatModelOptions(table.base, table.views, []);
  const providerOptions = composerProviderOptions(table.views, modelOptions);
  controller.setInputs({ modelOptions, providerOptions, views: table.views });
  controller.followSession({ id: conversationId, provider: "anthropic", model: "claude-opus-4-7", thinking: "max" });
  return { controller, providerOptions, calls, lines, errors, applied, reloaded };
}

describe("composer model changes", () => {
  it("a model change configures the shown session with the clamped level, writes its line and takes the returned state", async () => {
    const h = harness("s1");
    await h.controller.selectValue("chat", "model", "openai/gpt-5.4");
    expect(h.controller.getSnapshot().selections.chat).toMatchObject({ model: "openai/gpt-5.4", thinking: "xhigh" });
    expect(h.calls).toEqual([
      ["desktop_chat_update_session_config", { sessionId: "s1", model: "openai/gpt-5.4", thinking: "xhigh" }],
    ]);
    expect(h.lines).toEqual(["Model: openai/gpt-5.4 · Thinking effort: Extra High | Runtime updated"]);
    expect(h.applied).toHaveLength(1);
  });

  it("a level change sends no model, and a failed change puts the previous choice back and reloads the session", async () => {
    const h = harness("s1", "s1", "Stop the running task before changing this session's model or thinking level.");
    await h.controller.selectValue("chat", "thinking", "low");
    expect(h.calls[0]).toEqual([
      "desktop_chat_update_session_config",
      { sessionId: "s1", model: null, thinking: "low" },
    ]);
    expect(h.controller.getSnapshot().selections.chat).toMatchObject({
      model: "anthropic/claude-opus-4-7",
      thinking: "max",
    });
    expect(h.reloaded).toEqual(["s1"]);
    expect(h.errors).toEqual(["Stop the running task before changing this session's model or thinking level."]);
  });

  it.each([
    ["a group chat", "session:group:g1"],
    ["a person chat", "session:direct-person:a:b"],
    ["a bridged chat", "bridge:x"],
  ])("changing the model of %s sends no session change", async (_name, id) => {
    const h = harness(id);
    await h.controller.selectValue("chat", "model", "openai/gpt-5.4");
    expect(h.controller.getSnapshot().selections.chat.model).toBe("openai/gpt-5.4");
    expect(h.calls).toEqual([]);
  });

  it("choosing the ChatGPT credential while a Claude model is selected switches to OpenAI's default model", async () => {
    const h = harness("s1");
    await h.controller.selectAuthChoice("chat", "openai-codex", "profile:cx");
    expect(h.calls[0]).toEqual(["desktop_set_active_auth_choice", { provider: "openai-codex", choice: "profile:cx" }]);
    expect(h.controller.getSnapshot().selections.chat.model).toBe("openai/gpt-5.6-sol");
    expect(h.calls[1]).toEqual([
      "desktop_chat_update_session_config",
      { sessionId: "s1", model: "openai/gpt-5.6-sol", thinking: "high" },
    ]);
  });

  it("Ollama without a saved model is refused and changes nothing", async () => {
    const h = harness("s1");
    await h.controller.selectProviderChoice("chat", {
      value: "ollama",
      providerId: "ollama",
      label: "Ollama",
      detail: "",
      selectionLabel: "Ollama",
      active: false,
    });
    expect(h.errors).toEqual([LOCAL_PROVIDER_NEEDS_MODEL]);
    expect(h.calls).toEqual([]);
    expect(h.controller.getSnapshot().selections.chat.model).toBe("anthropic/claude-opus-4-7");
  });

  it("a per-session target gets the change and its rollback, the scope's selection stays", async () => {
    const h = harness("s1", "s1", "Session is unavailable");
    const seen: string[] = [];
    const target = {
      sessionId: "s9",
      selection: { mode: "Send as Me", model: "openai/gpt-5.4", thinking: "high" },
      onSelectionChange: (s: { model: string }) => seen.push(s.model),
    };
    await h.controller.selectValue("chat", "model", "openai/gpt-5.6-sol", target);
    expect(h.calls[0][1]).toMatchObject({ sessionId: "s9" });
    expect(seen).toEqual(["openai/gpt-5.6-sol", "openai/gpt-5.4"]);
    expect(h.controller.getSnapshot().selections.chat.model).toBe("anthropic/claude-opus-4-7");
    expect(h.lines).toEqual([]);
  });

  it("a conversation routed to a cloud agent publishes the change as its route, and a refused one puts the model back", async () => {
    const published: unknown[] = [];
    const h = harness("cloud-agent:me:s7", "cloud-agent:me:s7", null, async (change) => void published.push(change));
    await h.controller.selectValue("chat", "thinking", "high");
    expect(published).toEqual([
      { sessionId: "cloud-agent:me:s7", model: "anthropic/claude-opus-4-7", thinking: "high" },
    ]);
    expect(h.calls).toEqual([]);
    const refused = harness("cloud-agent:me:s7", "cloud-agent:me:s7", null, async () =>
      Promise.reject(new Error("Connect this model provider on the executing computer before switching the session.")),
    );
    await refused.controller.selectValue("chat", "model", "openai/gpt-5.4");
    expect(refused.controller.getSnapshot().selections.chat.model).toBe("anthropic/claude-opus-4-7");
    expect(refused.errors).toEqual([
      "Connect this model provider on the executing computer before switching the session.",
    ]);
  });
});

describe("following a cloud agent chat's route", () => {
  it("takes the route's model as an option value and its level, keeping the level when the route has none", () => {
    const h = harness("cloud:conversation:a:agent:session:s");
    h.controller.followRoute({ model: "openai/gpt-5.4", thinking: "low" });
    expect(h.controller.getSnapshot().selections.chat).toMatchObject({ model: "openai/gpt-5.4", thinking: "low" });
    const before = h.controller.getSnapshot();
    h.controller.followRoute({ model: "openai/gpt-5.4", thinking: "low" });
    expect(h.controller.getSnapshot()).toBe(before);
    h.controller.followRoute({ model: "anthropic/claude-opus-4-7" });
    expect(h.controller.getSnapshot().selections.chat).toMatchObject({
      model: "anthropic/claude-opus-4-7",
      thinking: "low",
    });
    h.controller.followRoute({ thinking: "high" });
    expect(h.controller.getSnapshot().selections.chat.thinking).toBe("low");
  });

  it("gives the selection back to the local session when its chat is shown again after a routed one", () => {
    const h = harness("s1");
    h.controller.followRoute({ model: "openai/gpt-5.4", thinking: "low" });
    h.controller.followSession({ id: "s1", provider: "anthropic", model: "claude-opus-4-7", thinking: "max" });
    expect(h.controller.getSnapshot().selections.chat).toMatchObject({
      model: "anthropic/claude-opus-4-7",
      thinking: "max",
    });
  });
});

describe("a provider added to the back end's provider table", () => {
  // The made-up provider's record exactly as the back end sends it, with a key saved.
  const table = {
    base: [
      { ...opt("acme/acme-small"), providerLabel: "Acme Models" },
      { ...opt("acme/acme-large-2"), providerLabel: "Acme Models" },
      ...base,
    ],
    views: buildProviderViews({
      authPath: "",
      hasAnyAuth: true,
      providers: [
        ...["anthropic", "openai-codex", "openai"].map((id) => record(id)),
        {
          ...madeUpProvider,
          configured: true,
          options: [option("API key", { value: "profile:acme", profileId: "profile:acme-1", active: true })],
        },
      ],
    }),
  };

  it("is offered by the composer, owns the models named after it and defaults to its preferred model", async () => {
    const h = harness("s1", "s1", null, undefined, table);
    const offered = h.providerOptions.find((o) => o.providerId === "acme");
    expect(offered).toMatchObject({ label: "Acme API key", selectionLabel: "Acme API key • api id acme-1" });
    expect(h.controller.providerOf("Acme Small")).toBe("acme");
    await h.controller.selectProviderChoice("chat", offered!);
    expect(h.controller.getSnapshot().selections.chat.model).toBe("acme/acme-large-2");
    expect(h.calls.at(-1)).toEqual([
      "desktop_chat_update_session_config",
      { sessionId: "s1", model: "acme/acme-large-2", thinking: "max" },
    ]);
  });
});
