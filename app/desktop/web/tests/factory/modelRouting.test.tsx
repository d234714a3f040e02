import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { ModelRoutingPopover, routeProviderOf } from "../../src/factory/ModelRoutingPopover";
import type { ChatModelOption } from "../../src/models/modelChoice";

const option = (value: string, provider: string, thinkingLevels: string[] = []): ChatModelOption => ({
  value,
  label: value.split("/").pop()!,
  detail: "",
  provider,
  providerLabel: provider.toUpperCase(),
  thinkingLevels,
});
const options = [
  option("openai-codex/gpt-5", "openai-codex", ["low", "high"]),
  option("claude-subscription/opus", ""),
  option("lm-studio/qwen", "lm-studio"),
];

describe("routeProviderOf", () => {
  it.each([
    ["openai-codex/gpt-5", "openai"],
    ["claude-subscription/opus", "anthropic"],
    ["lm-studio/qwen", "lm-studio"],
    ["chatgpt-account/gpt-4o", "openai"],
    ["anthropic-api-key/haiku", "anthropic"],
    ["plain-model", ""],
  ])("%s → %s", (value, provider) => {
    expect(routeProviderOf(value, options)).toBe(provider);
  });
});

describe("ModelRoutingPopover", () => {
  it("offers the model's thinking levels, else the three defaults, and saves the resolved route", async () => {
    const save = vi.fn();
    const close = vi.fn();
    render(
      <ModelRoutingPopover
        options={options}
        model="openai-codex/gpt-5"
        thinking={null}
        onSave={save}
        onClose={close}
      />,
    );
    const thinking = screen.getByLabelText("Thinking level") as HTMLSelectElement;
    expect([...thinking.options].map((o) => o.textContent)).toEqual(["Model default", "low", "high"]);
    expect(
      [...(screen.getByLabelText("Default model") as HTMLSelectElement).options].map((o) => o.textContent),
    ).toEqual(["gpt-5 · OPENAI-CODEX", "opus · ", "qwen · LM-STUDIO"]);
    fireEvent.change(screen.getByLabelText("Default model"), { target: { value: "claude-subscription/opus" } });
    expect([...thinking.options].map((o) => o.textContent)).toEqual(["Model default", "off", "medium", "high"]);
    fireEvent.change(thinking, { target: { value: "high" } });
    fireEvent.click(screen.getByRole("button", { name: "Save routing" }));
    await waitFor(() => expect(close).toHaveBeenCalled());
    expect(save).toHaveBeenCalledWith({ provider: "anthropic", model: "claude-subscription/opus", thinking: "high" });
  });

  it("offers a fallback model only where the agent keeps one, and saves it with its provider", async () => {
    const save = vi.fn();
    const { unmount } = render(
      <ModelRoutingPopover
        options={options}
        model="openai-codex/gpt-5"
        thinking={null}
        onSave={save}
        onClose={() => {}}
      />,
    );
    expect(screen.queryByLabelText("Fallback model")).toBeNull();
    unmount();
    render(
      <ModelRoutingPopover
        options={options}
        model="openai-codex/gpt-5"
        thinking={null}
        fallbackModel={null}
        onSave={save}
        onClose={() => {}}
      />,
    );
    const fallback = screen.getByLabelText("Fallback model") as HTMLSelectElement;
    expect([fallback.value, fallback.options[0].textContent]).toEqual(["", "No fallback"]);
    fireEvent.change(fallback, { target: { value: "claude-subscription/opus" } });
    fireEvent.click(screen.getByRole("button", { name: "Save routing" }));
    await waitFor(() =>
      expect(save).toHaveBeenCalledWith({
        provider: "openai",
        model: "openai-codex/gpt-5",
        thinking: null,
        fallbackModel: "claude-subscription/opus",
        fallbackProvider: "anthropic",
      }),
    );
  });

  it("stays open with the failure's text", async () => {
    const close = vi.fn();
    render(
      <ModelRoutingPopover
        options={options}
        model={null}
        thinking={null}
        onSave={() => Promise.reject(new Error(""))}
        onClose={close}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Save routing" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Tamsu could not save this model route.");
    expect(close).not.toHaveBeenCalled();
  });
});
