// The Blueprint's model routing: the default model among the desktop's model
// options, a fallback model where the agent keeps one, and the thinking level.
import { useState } from "react";
import type { ChatModelOption } from "../models/modelChoice";
import { useEscapeLayer } from "../shared/escape";

const OPENAI = new Set(["openai", "openai-codex", "openai-api", "openai-api-key", "chatgpt", "chatgpt-account"]);
const ANTHROPIC = new Set(["anthropic", "claude", "claude-subscription", "anthropic-api", "anthropic-api-key"]);

/** A route's provider: the model option's provider (else the text before "/" of its value), with the account and key forms of a provider as one. */
export function routeProviderOf(value: string, options: readonly ChatModelOption[]): string {
  const option = options.find((o) => o.value === value);
  const raw = (option?.provider || (value.includes("/") ? value.slice(0, value.indexOf("/")) : ""))
    .trim()
    .toLowerCase();
  if (OPENAI.has(raw)) return "openai";
  if (ANTHROPIC.has(raw)) return "anthropic";
  return raw;
}

export function thinkingChoices(option: ChatModelOption | undefined): string[] {
  return option?.thinkingLevels?.length ? option.thinkingLevels : ["off", "medium", "high"];
}

// Each model option, labelled with its label and its provider's.
function ModelChoices({ options }: { options: readonly ChatModelOption[] }) {
  return (
    <>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label} · {o.providerLabel}
        </option>
      ))}
    </>
  );
}

export interface ChosenRoute {
  provider: string | null;
  model: string;
  thinking: string | null;
  // Only where the agent keeps a fallback (the popover was given one).
  fallbackModel?: string | null;
  fallbackProvider?: string | null;
}

export function ModelRoutingPopover(props: {
  options: readonly ChatModelOption[];
  model: string | null;
  thinking: string | null;
  // The agent's fallback model (null for none); without it no fallback is offered.
  fallbackModel?: string | null;
  onSave(route: ChosenRoute): Promise<void> | void;
  onClose(): void;
}) {
  const { options } = props;
  const offersFallback = props.fallbackModel !== undefined;
  const [model, setModel] = useState(
    props.model && options.some((o) => o.value === props.model) ? props.model : (options[0]?.value ?? ""),
  );
  const [fallback, setFallback] = useState(
    props.fallbackModel && options.some((o) => o.value === props.fallbackModel) ? props.fallbackModel : "",
  );
  const [thinking, setThinking] = useState(props.thinking ?? "");
  const [saving, setSaving] = useState(false);
  useEscapeLayer(props.onClose);
  const [error, setError] = useState<string | null>(null);
  const chosen = options.find((o) => o.value === model);
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      const route: ChosenRoute = {
        provider: routeProviderOf(model, options) || null,
        model,
        thinking: thinking || null,
      };
      if (offersFallback)
        Object.assign(route, {
          fallbackModel: fallback || null,
          fallbackProvider: fallback ? routeProviderOf(fallback, options) || null : null,
        });
      await props.onSave(route);
      props.onClose();
    } catch (failure) {
      setError(
        failure instanceof Error && failure.message ? failure.message : "Tamsu could not save this model route.",
      );
    } finally {
      setSaving(false);
    }
  };
  return (
    <div role="dialog" aria-label="Model routing" className="tamsu-settings-confirm">
      <h3>Model routing</h3>
      <button type="button" aria-label="Close model routing" onClick={props.onClose}>
        ×
      </button>
      <label>
        Default model
        <select
          value={model}
          onChange={(e) => {
            setModel(e.target.value);
            setThinking("");
          }}
        >
          <ModelChoices options={options} />
        </select>
      </label>
      {offersFallback ? (
        <label>
          Fallback model
          <select value={fallback} onChange={(e) => setFallback(e.target.value)}>
            <option value="">No fallback</option>
            <ModelChoices options={options} />
          </select>
        </label>
      ) : null}
      <label>
        Thinking level
        <select value={thinking} onChange={(e) => setThinking(e.target.value)}>
          <option value="">Model default</option>
          {thinkingChoices(chosen).map((level) => (
            <option key={level} value={level}>
              {level}
            </option>
          ))}
        </select>
      </label>
      {error && <p role="alert">{error}</p>}
      <button type="button" onClick={props.onClose}>
        Cancel
      </button>
      <button type="button" disabled={saving || !model} onClick={() => void save()}>
        {saving ? "Saving" : "Save routing"}
      </button>
    </div>
  );
}
