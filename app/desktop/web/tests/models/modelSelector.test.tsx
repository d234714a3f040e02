import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ModelSelector } from "../../src/models/ModelSelector";
import { composerProviderOptions, scopeAuth, type ChatModelOption } from "../../src/models/modelChoice";
import { buildProviderViews } from "../../src/providers/providerViews";

const model = (value: string, provider: string, providerLabel: string): ChatModelOption => ({ value, label: value.split("/")[1], detail: "", provider, providerLabel, thinkingLevels: [] });
const models = [model("ollama/llama3", "ollama", "Ollama"), model("openai/gpt-5.4", "openai", "OpenAI")];
const views = buildProviderViews({
  authPath: "",
  hasAnyAuth: true,
  providers: [
    { id: "openai", label: "OpenAI", statusSummary: "", loginHint: "", envVar: "OPENAI_API_KEY", helpUrl: null, supportsOauth: false, supportsApiKey: true, configured: true, authority: null, baseUrl: null, preferredModel: null, options: [{ value: "profile:k1", method: "API key", label: "OpenAI key", detail: "tamsu auth.json", active: true, profileId: "profile:k1" }] },
  ],
});

function authMenu(chatModel: string) {
  const providerOptions = composerProviderOptions(views, models);
  const { unmount } = render(
    <ModelSelector selection={{ mode: "", model: chatModel, thinking: "default" }} modelOptions={models} providerOptions={providerOptions} auth={scopeAuth(chatModel, views, models)} open="auth" onToggle={() => {}} onClose={() => {}} onSelectProvider={() => {}} onSelect={() => {}} onSelectAuth={() => {}} />,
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
