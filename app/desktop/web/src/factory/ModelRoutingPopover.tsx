// The Blueprint's model routing: the default model among the desktop's model
// options and its thinking level, put into the draft's route. No fallback
// model is offered: nothing the Factory publishes to runs on one.
import { useState } from "react";
import type { ChatModelOption } from "../models/modelChoice";
import { useEscapeLayer } from "../shared/escape";

const OPENAI = new Set(["openai", "openai-codex", "openai-api", "openai-api-key", "chatgpt", "chatgpt-account"]);
const ANTHROPIC = new Set(["anthropic", "claude", "claude-subscription", "anthropic-api", "anthropic-api-key"]);

/** A route's provider: the model option's provider (else the text before "/" of its value), with the account and key forms of a provider as one. */
export function routeProviderOf(value: string, options: readonly ChatModelOption[]): string {
  const option = options.find((o) => o.value === value);
  const raw = (option?.provider || (value.includes("/") ? value.slice(0, value.indexOf("/")) : "")).trim().toLowerCase();
  if (OPENAI.has(raw)) return "openai";
  if (ANTHROPIC.has(raw)) return "anthropic";
  return raw;
}

export function thinkingChoices(option: ChatModelOption | undefined): string[] {
  return option?.thinkingLevels?.length ? option.thinkingLevels : ["off", "medium", "high"];
}

interface ChosenRoute {
  provider: string | null;
  model: string;
  thinking: string | null;
}

export function ModelRoutingPopover(props: {
  options: readonly ChatModelOption[];
  model: string | null;
  thinking: string | null;
  onSave(route: ChosenRoute): Promise<void> | void;
  onClose(): void;
}) {
  const { options } = props;
  const [model, setModel] = useState(props.model && options.some((o) => o.value === props.model) ? props.model : (options[0]?.value ?? ""));
  const [thinking, setThinking] = useState(props.thinking ?? "");
  const [saving, setSaving] = useState(false);
  useEscapeLayer(props.onClose);
  const [error, setError] = useState<string | null>(null);
  const chosen = options.find((o) => o.value === model);
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await props.onSave({ provider: routeProviderOf(model, options) || null, model, thinking: thinking || null });
      props.onClose();
    } catch (failure) {
      setError(failure instanceof Error && failure.message ? failure.message : "Tamsu could not save this model route.");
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
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label} · {o.providerLabel}
            </option>
          ))}
        </select>
      </label>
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
