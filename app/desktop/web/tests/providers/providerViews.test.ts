import { describe, expect, it } from "vitest";
import {
  buildProviderViews,
  gateCardSubtitle,
  passesStartupTest,
  settingsRowSubtitle,
  signInSteps,
  type AuthProviderRecord,
  type DesktopAuthState,
} from "../../src/providers/providerViews";
import { option, record } from "./fixtures";
import madeUpProvider from "./madeUpProvider.json";

const state = (providers: AuthProviderRecord[], hasAnyAuth = false): DesktopAuthState => ({
  authPath: "~/.tamsu/auth.json",
  providers,
  hasAnyAuth,
});

describe("provider views", () => {
  it("gives nothing for no state", () => {
    expect(buildProviderViews(null)).toEqual([]);
  });

  it.each([
    [
      "only openai-codex",
      [record("openai-codex", { label: "ChatGPT" })],
      [["oauth", "ChatGPT account", "openai-codex"]],
    ],
    ["only openai", [record("openai", { label: "OpenAI" })], [["api-key", "OpenAI API key", "openai"]]],
    [
      "both",
      [record("openai-codex"), record("openai")],
      [
        ["oauth", "ChatGPT account", "openai-codex"],
        ["api-key", "OpenAI API key", "openai"],
      ],
    ],
  ])("builds one OpenAI row from %s", (_name, providers, methods) => {
    const rows = buildProviderViews(state(providers)).filter((r) => r.id === "openai");
    expect(rows).toHaveLength(1);
    expect(rows[0].label).toBe("OpenAI");
    expect(rows[0].methods.map((m) => [m.mode, m.title, m.providerId])).toEqual(methods);
  });

  it("builds the Claude row with both methods, their options split by method, and its built summary", () => {
    const anthropic = record("anthropic", {
      options: [
        option("OAuth"),
        option("API key", { value: "profile:k", profileId: "profile:k" }),
        option("API key", { value: "env", profileId: undefined }),
      ],
    });
    const [claude] = buildProviderViews(state([anthropic])).filter((r) => r.id === "anthropic");
    expect(claude.label).toBe("Claude");
    expect(claude.configured).toBe(true);
    expect(claude.methods.map((m) => m.options.length)).toEqual([1, 2]);
    expect(claude.methods[1].detail).toBe("Use ANTHROPIC_API_KEY for billed API usage, automations, and scripting.");
    expect(claude.statusSummary).toBe("Claude subscription: 1 configured • Anthropic API key: 2 configured");
    expect(claude.methods[0].options[0].providerId).toBe("anthropic");
  });

  it("draws the local servers' rows and Copilot's OAuth method from the state's records", () => {
    const rows = buildProviderViews(
      state([
        record("github-copilot", { label: "GitHub Copilot", supportsOauth: true }),
        record("lm-studio"),
        record("ollama", { baseUrl: "http://127.0.0.1:11500/v1" }),
      ]),
    );
    const byId = Object.fromEntries(rows.map((r) => [r.id, r]));
    expect(byId["lm-studio"]).toMatchObject({ local: true, localBaseUrl: "http://localhost:1234/v1" });
    expect(byId.ollama.localBaseUrl).toBe("http://127.0.0.1:11500/v1");
    expect(byId.ollama.methods[0]).toMatchObject({ mode: "api-key", title: "Ollama local server" });
    expect(byId["github-copilot"]).toMatchObject({ local: false, localBaseUrl: null });
    expect(byId["github-copilot"].methods[0]).toMatchObject({
      mode: "oauth",
      title: "GitHub sign-in",
      detail: "Sign in with GitHub and keep multiple saved accounts if you need them.",
    });
  });

  it("gives a provider added to the table its own row as the back end sends it", () => {
    const rows = buildProviderViews(state([record("openai"), madeUpProvider as AuthProviderRecord]));
    const acme = rows.find((r) => r.id === "acme")!;
    expect(acme).toMatchObject({ label: "Acme Models", local: false, configured: false });
    expect(acme.methods).toEqual([
      expect.objectContaining({
        mode: "api-key",
        title: "Acme API key",
        detail: "Use ACME_API_KEY for direct API access, or save more than one key and switch later.",
        providerId: "acme",
        helpUrl: "https://acme.example/keys",
      }),
    ]);
    expect(settingsRowSubtitle(acme)).toBe("No saved accounts or keys yet");
    expect(gateCardSubtitle(acme)).toBe("Cloud API");
  });

  it("counts Ollama with a saved model as configured without any credential", () => {
    const rows = buildProviderViews(
      state([
        record("ollama", {
          label: "Ollama",
          preferredModel: "ollama/llama3.2:latest",
          baseUrl: "http://127.0.0.1:11500/v1",
        }),
      ]),
    );
    const ollama = rows.find((r) => r.id === "ollama")!;
    expect(ollama.configured).toBe(true);
    expect(ollama.localBaseUrl).toBe("http://127.0.0.1:11500/v1");
    expect(passesStartupTest(state([record("ollama", { preferredModel: "ollama/x" })]))).toBe(true);
    expect(settingsRowSubtitle(ollama)).toBe("Saved local model • llama3.2:latest");
  });

  it("drops unknown providers and sorts configured, then local, then by label", () => {
    const rows = buildProviderViews(
      state([
        record("mystery"),
        record("lm-studio", { label: "LM Studio" }),
        record("ollama", { label: "Ollama" }),
        record("xai", { label: "xAI" }),
        record("groq", { label: "Groq", configured: true }),
        record("google", { label: "Google" }),
      ]),
    );
    expect(rows.map((r) => r.id)).toEqual(["groq", "lm-studio", "ollama", "google", "xai"]);
  });

  it.each([
    [record("groq", { configured: true, options: [option("API key")] }), "1 saved account or key"],
    [record("groq", { configured: true, options: [option("API key"), option("API key")] }), "2 saved accounts or keys"],
    [record("groq", { configured: true, statusSummary: "[Environment]" }), "Environment"],
    [record("groq"), "No saved accounts or keys yet"],
    [
      record("github-copilot", { configured: true, supportsOauth: true, authority: "github.example.com" }),
      "Saved access • github.example.com",
    ],
    [record("lm-studio"), "Local endpoint • http://localhost:1234/v1"],
  ])("subtitles a settings row", (rec, subtitle) => {
    const row = buildProviderViews(state([rec])).find((r) => r.id === rec.id)!;
    expect(settingsRowSubtitle(row)).toBe(subtitle);
  });

  it("subtitles gate cards by id, and configured ones as ready", () => {
    const rows = buildProviderViews(
      state([record("openrouter"), record("anthropic"), record("ollama"), record("xai", { configured: true })]),
    );
    const sub = Object.fromEntries(rows.map((r) => [r.id, gateCardSubtitle(r)]));
    expect(sub).toMatchObject({
      openrouter: "Model router API",
      anthropic: "API key",
      xai: "Ready to chat",
      ollama: "Local models",
    });
  });

  it("fails the startup test with nothing configured", () => {
    expect(passesStartupTest(state([record("openai")]))).toBe(false);
    expect(passesStartupTest(state([], true))).toBe(true);
  });
});

describe("sign-in steps", () => {
  it.each([
    [null, ["active", "pending", "pending", "pending"]],
    [{ id: "a", status: "waiting_browser" }, ["done", "active", "pending", "pending"]],
    [{ id: "a", status: "waiting_browser", canPasteCallback: true }, ["done", "active", "active", "pending"]],
    [{ id: "a", status: "waiting_device", userCode: "ABCD-1234" }, ["done", "active", "active", "pending"]],
    [{ id: "a", status: "exchanging" }, ["done", "done", "done", "active"]],
    [{ id: "a", status: "succeeded" }, ["done", "done", "done", "done"]],
    [{ id: "a", status: "failed" }, ["done", "active", "pending", "pending"]],
  ])("%o", (attempt, steps) => {
    expect(signInSteps(attempt)).toEqual(steps);
  });
});
