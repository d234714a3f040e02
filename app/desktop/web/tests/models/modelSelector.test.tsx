import { render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ModelSelector } from "../../src/models/ModelSelector";
import {
  composerProviderOptions,
  providersWithoutModels,
  scopeAuth,
  type ChatModelOption,
} from "../../src/models/modelChoice";
import { buildProviderViews } from "../../src/providers/providerViews";

const model = (value: string, provider: string, providerLabel: string): ChatModelOption => ({
  value,
  label: value.split("/")[1],
  detail: "",
  provider,
  providerLabel,
  thinkingLevels: [],
});
const models = [model("ollama/llama3", "ollama", "Ollama"), model("openai/gpt-5.4", "openai", "OpenAI")];
const views = buildProviderViews({
  authPath: "",
  hasAnyAuth: true,
  providers: [
    {
      id: "openai",
      label: "OpenAI",
      statusSummary: "",
      loginHint: "",
      envVar: "OPENAI_API_KEY",
      helpUrl: null,
      supportsOauth: false,
      supportsApiKey: true,
      configured: true,
      authority: null,
      baseUrl: null,
      preferredModel: null,
      local: false,
      methodTitle: null,
      methodDetail: null,
      modelNameHints: [],
      modelHintRank: 0,
      modelPreferences: [],
      options: [
        {
          value: "profile:k1",
          method: "API key",
          label: "OpenAI key",
          detail: "tamsu auth.json",
          active: true,
          profileId: "profile:k1",
        },
      ],
    },
  ],
});

function authMenu(chatModel: string) {
  const providerOptions = composerProviderOptions(views, models);
  const { unmount } = render(
    <ModelSelector
      selection={{ mode: "", model: chatModel, thinking: "default" }}
      modelOptions={models}
      providerOptions={providerOptions}
      auth={scopeAuth(chatModel, views, models)}
      open="auth"
      onToggle={() => {}}
      onClose={() => {}}
      onSelectProvider={() => {}}
      onSelect={() => {}}
      onSelectAuth={() => {}}
    />,
  );
  const item = screen.getByRole("menuitemradio", { name: /OpenAI key/ });
  const shown = [item.getAttribute("aria-checked"), item.textContent];
  unmount();
  return shown;
}

describe("the composer's credential menu", () => {
  it("marks a provider's active credential current only for a chat on that provider", () => {
    expect(authMenu("openai/gpt-5.4")).toEqual(["true", "OpenAI keyAPI key • tamsu auth.jsonCurrent"]);
    expect(authMenu("ollama/llama3")).toEqual(["false", "OpenAI keyAPI key • tamsu auth.json"]);
  });
});

describe("the composer's provider menu", () => {
  // Claude's key is saved, but its model list could not be had: the menu names it and says so.
  it("names a saved provider without a model list and says its model list is unavailable", () => {
    const saved = buildProviderViews({
      authPath: "",
      hasAnyAuth: true,
      providers: [
        {
          id: "openai",
          label: "OpenAI",
          statusSummary: "",
          loginHint: "",
          envVar: "OPENAI_API_KEY",
          helpUrl: null,
          supportsOauth: false,
          supportsApiKey: true,
          configured: true,
          authority: null,
          baseUrl: null,
          preferredModel: null,
          local: false,
          methodTitle: null,
          methodDetail: null,
          modelNameHints: [],
          modelHintRank: 0,
          modelPreferences: [],
          options: [
            {
              value: "profile:k1",
              method: "API key",
              label: "OpenAI key",
              detail: "tamsu auth.json",
              active: true,
              profileId: "profile:k1",
            },
          ],
        },
        {
          id: "anthropic",
          label: "Anthropic",
          statusSummary: "",
          loginHint: "",
          envVar: "ANTHROPIC_API_KEY",
          helpUrl: null,
          supportsOauth: true,
          supportsApiKey: true,
          configured: true,
          authority: null,
          baseUrl: null,
          preferredModel: null,
          local: false,
          methodTitle: null,
          methodDetail: null,
          modelNameHints: [],
          modelHintRank: 0,
          modelPreferences: [],
          options: [
            {
              value: "profile:a1",
              method: "API key",
              label: "Claude key",
              detail: "tamsu auth.json",
              active: true,
              profileId: "profile:a1",
            },
          ],
        },
        {
          id: "groq",
          label: "Groq",
          statusSummary: "",
          loginHint: "",
          envVar: "GROQ_API_KEY",
          helpUrl: null,
          supportsOauth: false,
          supportsApiKey: true,
          configured: false,
          authority: null,
          baseUrl: null,
          preferredModel: null,
          local: false,
          methodTitle: null,
          methodDetail: null,
          modelNameHints: [],
          modelHintRank: 0,
          modelPreferences: [],
          options: [],
        },
      ],
    });
    const providerOptions = composerProviderOptions(saved, models);
    render(
      <ModelSelector
        selection={{ mode: "", model: "openai/gpt-5.4", thinking: "default" }}
        modelOptions={models}
        providerOptions={providerOptions}
        auth={scopeAuth("openai/gpt-5.4", saved, models)}
        open="provider"
        onToggle={() => {}}
        onClose={() => {}}
        onSelectProvider={() => {}}
        onSelect={() => {}}
        onSelectAuth={() => {}}
        unlisted={providersWithoutModels(saved, providerOptions, {
          anthropic: "The provider refused the saved key.",
          groq: "The provider could not be reached; check the network.",
        })}
      />,
    );
    const menu = screen.getByRole("menu", { name: "Provider" });
    const unavailable = within(menu).getByRole("menuitem", { name: /Claude/ });
    // It says why: the back end's reason for the provider's list.
    expect(unavailable.textContent).toBe("ClaudeModel list unavailableThe provider refused the saved key.");
    expect(unavailable.getAttribute("aria-disabled")).toBe("true");
    // A provider with no saved key is not named.
    expect(within(menu).queryByText("Groq")).toBeNull();
    expect(
      within(menu)
        .getAllByRole("menuitemradio")
        .map((b) => b.textContent),
    ).toEqual(["OpenAI API keyapi id ile:k1Selected", "Ollama"]);
  });
});
