// The composer's three-part model selector (provider, model, thinking level,
// with the credential menu) and the compact "model route" menu.
import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  FALLBACK_MODELS,
  normalizeModelProvider,
  providerButtonLabel,
  resolveSelectionForDisplay,
  type ChatModelOption,
  type ComposerProviderOption,
  type ModelRouteSelection,
  type ScopeAuth,
  type SelectorType,
} from "./modelChoice";
import { clampThinkingLevel, offeredThinkingLevels, thinkingLabel } from "./thinking";
import "./models.css";
import { useEscapeLayer } from "../shared/escape";

const fallbackOptions = (): ChatModelOption[] =>
  FALLBACK_MODELS.map((label) => ({
    value: label,
    label,
    detail: "",
    provider: "",
    providerLabel: "",
    thinkingLevels: [],
  }));

function modelsOf(providerId: string | null, options: readonly ChatModelOption[]): ChatModelOption[] {
  const list = options.length ? options : fallbackOptions();
  const p = providerId ? normalizeModelProvider(providerId) : null;
  return list.filter((o) => !o.provider || !p || normalizeModelProvider(o.provider) === p);
}

// Closes on a press outside the element or on Escape.
function useDismiss(open: boolean, onClose: () => void) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!open) return;
    const onDown = (event: PointerEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) close.current();
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [open]);
  useEscapeLayer(() => close.current(), open);
  return ref;
}

function Menu({ heading, children }: { heading: string; children: ReactNode }) {
  return (
    <div className="model-menu" role="menu" aria-label={heading}>
      <h4>{heading}</h4>
      {children}
    </div>
  );
}

function Item({
  label,
  detail,
  selected,
  marker = "Selected",
  onPick,
}: {
  label: string;
  detail?: string;
  selected: boolean;
  marker?: string;
  onPick: () => void;
}) {
  return (
    <button type="button" role="menuitemradio" aria-checked={selected} className="model-menu-item" onClick={onPick}>
      <span>{label}</span>
      {detail ? <span className="model-muted">{detail}</span> : null}
      {selected ? <span className="model-marker">{marker}</span> : null}
    </button>
  );
}

const sameProvider = (a: string, b: string | null) =>
  b !== null && normalizeModelProvider(a) === normalizeModelProvider(b);

export interface ModelSelectorProps {
  selection: ModelRouteSelection;
  modelOptions: readonly ChatModelOption[];
  providerOptions: readonly ComposerProviderOption[];
  auth: ScopeAuth;
  open: SelectorType | null;
  onToggle: (type: SelectorType) => void;
  onClose: () => void;
  onSelectProvider: (option: ComposerProviderOption) => void;
  onSelect: (type: SelectorType, value: string) => void;
  onSelectAuth: (providerId: string, choice: string) => void;
  disabled?: boolean;
  // Saved providers offered no choice because their model list could not be had.
  unlisted?: readonly { id: string; label: string; reason?: string | null }[];
}

export function ModelSelector(props: ModelSelectorProps) {
  const { selection, modelOptions, providerOptions, auth, open } = props;
  const ref = useDismiss(open !== null, props.onClose);
  const display = resolveSelectionForDisplay(selection, modelOptions, providerOptions);
  const models = modelsOf(display.providerId, modelOptions);
  const levels = offeredThinkingLevels(display.option?.thinkingLevels ?? [], selection.thinking);
  const providerLabel = providerButtonLabel(display);
  const modelLabel = display.providerSelected ? display.modelLabel : "-";
  const levelLabel = display.providerSelected ? thinkingLabel(selection.thinking) : "-";
  const grouped = new Map<string, ScopeAuth["options"]>();
  for (const o of auth.options) grouped.set(o.providerLabel, [...(grouped.get(o.providerLabel) ?? []), o]);
  return (
    <div className="model-selector" ref={ref}>
      <button
        type="button"
        className="model-button"
        aria-haspopup="menu"
        aria-expanded={open === "provider"}
        aria-label="Provider"
        title={`Provider: ${providerLabel}`}
        disabled={props.disabled}
        onClick={() => props.onToggle("provider")}
      >
        {providerLabel}
      </button>
      <button
        type="button"
        className="model-button"
        aria-haspopup="menu"
        aria-expanded={open === "model"}
        aria-label="Model"
        title={`Model: ${modelLabel}`}
        disabled={props.disabled || !display.providerSelected}
        onClick={() => props.onToggle("model")}
      >
        {modelLabel}
      </button>
      <button
        type="button"
        className="model-button"
        aria-haspopup="menu"
        aria-expanded={open === "thinking"}
        aria-label="Thinking level"
        title={`Thinking level: ${levelLabel}`}
        disabled={props.disabled || !display.providerSelected}
        onClick={() => props.onToggle("thinking")}
      >
        {levelLabel}
      </button>
      <button
        type="button"
        className="model-button model-auth"
        aria-haspopup="menu"
        aria-expanded={open === "auth"}
        aria-label="Auth profile"
        title={`Auth profile / API: ${auth.label}`}
        disabled={props.disabled}
        onClick={() => props.onToggle("auth")}
      >
        {auth.label}
      </button>
      {open === "provider" ? (
        <Menu heading="Provider">
          {providerOptions.map((o) => (
            <Item
              key={o.value}
              label={o.label}
              detail={o.detail}
              selected={display.providerOption?.value === o.value}
              onPick={() => props.onSelectProvider(o)}
            />
          ))}
          {props.unlisted?.map((p) => (
            <div key={p.id} role="menuitem" aria-disabled="true" className="model-menu-item model-menu-unavailable">
              <span>{p.label}</span>
              <span className="model-muted">Model list unavailable</span>
              {p.reason ? <span className="model-muted model-menu-reason">{p.reason}</span> : null}
            </div>
          ))}
        </Menu>
      ) : null}
      {open === "model" ? (
        <Menu heading="Model">
          {models.map((o) => (
            <Item
              key={o.value}
              label={o.label}
              detail={o.detail}
              selected={o.value === selection.model}
              onPick={() => props.onSelect("model", o.value)}
            />
          ))}
        </Menu>
      ) : null}
      {open === "thinking" ? (
        <Menu heading="Thinking level">
          {levels.map((level) => (
            <Item
              key={level}
              label={thinkingLabel(level)}
              selected={level === selection.thinking}
              onPick={() => props.onSelect("thinking", level)}
            />
          ))}
        </Menu>
      ) : null}
      {open === "auth" ? (
        <Menu heading="Auth profile / API">
          {auth.options.length === 0 ? <p className="model-muted">No saved auth options yet.</p> : null}
          {[...grouped].map(([label, options]) => (
            <div key={label} role="group" aria-label={label}>
              <h5>{label}</h5>
              {options.map((o) => (
                // A provider's active credential is the chat's only while the chat runs on that provider.
                <Item
                  key={`${o.providerId}:${o.value}`}
                  label={o.label}
                  detail={`${o.methodLabel} • ${o.detail}`}
                  selected={o.active && sameProvider(o.providerId, display.providerId)}
                  marker="Current"
                  onPick={() => props.onSelectAuth(o.providerId, o.value)}
                />
              ))}
            </div>
          ))}
        </Menu>
      ) : null}
    </div>
  );
}

export interface RouteMenuChoice {
  providerOption: ComposerProviderOption | null;
  model: string;
  thinking: string;
}

export interface ModelRouteMenuProps {
  selection: ModelRouteSelection;
  modelOptions: readonly ChatModelOption[];
  providerOptions: readonly ComposerProviderOption[];
  onSave: (choice: RouteMenuChoice) => void;
  disabled?: boolean;
}

// Choices are staged until "save"; anything else discards them.
export function ModelRouteMenu({ selection, modelOptions, providerOptions, onSave, disabled }: ModelRouteMenuProps) {
  const [staged, setStaged] = useState<RouteMenuChoice | null>(null);
  const ref = useDismiss(staged !== null, () => setStaged(null));
  const openMenu = () => {
    const display = resolveSelectionForDisplay(selection, modelOptions, providerOptions);
    setStaged({ providerOption: display.providerOption, model: selection.model, thinking: selection.thinking });
  };
  const levelsOf = (model: string) =>
    offeredThinkingLevels(modelOptions.find((o) => o.value === model)?.thinkingLevels ?? []);
  const providerOf = (s: RouteMenuChoice) => s.providerOption?.providerId ?? null;
  return (
    <div className="model-route" ref={ref}>
      <button
        type="button"
        className="model-button"
        title="model route"
        aria-label="model route"
        aria-expanded={staged !== null}
        disabled={disabled}
        onClick={() => (staged ? setStaged(null) : openMenu())}
      >
        {resolveSelectionForDisplay(selection, modelOptions, providerOptions).modelLabel.toLowerCase()}
      </button>
      {staged ? (
        <div className="model-route-panel" role="dialog" aria-label="Agent model">
          <header>
            <h4>Agent model</h4>
            <button type="button" aria-label="close" onClick={() => setStaged(null)}>
              ×
            </button>
          </header>
          <section aria-label="provider">
            <h5>provider</h5>
            {providerOptions.map((o) => (
              <Item
                key={o.value}
                label={o.label.toLowerCase()}
                detail={o.detail.toLowerCase()}
                selected={staged.providerOption?.value === o.value}
                marker="selected"
                onPick={() => {
                  const models = modelsOf(o.providerId, modelOptions).filter((m) => m.provider);
                  const keeps = models.some((m) => m.value === staged.model);
                  const model = keeps ? staged.model : (models[0]?.value ?? staged.model);
                  setStaged({
                    providerOption: o,
                    model,
                    thinking: clampThinkingLevel(staged.thinking, levelsOf(model)),
                  });
                }}
              />
            ))}
          </section>
          <section aria-label="model">
            <h5>model</h5>
            {modelsOf(providerOf(staged), modelOptions).map((m) => (
              <Item
                key={m.value}
                label={m.label.toLowerCase()}
                selected={m.value === staged.model}
                marker="selected"
                onPick={() =>
                  setStaged({
                    ...staged,
                    model: m.value,
                    thinking: clampThinkingLevel(staged.thinking, levelsOf(m.value)),
                  })
                }
              />
            ))}
          </section>
          <section aria-label="thinking level">
            <h5>thinking level</h5>
            {offeredThinkingLevels(
              modelOptions.find((o) => o.value === staged.model)?.thinkingLevels ?? [],
              staged.thinking,
            ).map((level) => (
              <Item
                key={level}
                label={thinkingLabel(level).toLowerCase()}
                selected={level === staged.thinking}
                marker="selected"
                onPick={() => setStaged({ ...staged, thinking: level })}
              />
            ))}
          </section>
          <footer>
            <button type="button" onClick={() => setStaged(null)}>
              cancel
            </button>
            <button
              type="button"
              disabled={!staged.providerOption}
              onClick={() => {
                const choice = staged;
                setStaged(null);
                onSave(choice);
              }}
            >
              save
            </button>
          </footer>
        </div>
      ) : null}
    </div>
  );
}
