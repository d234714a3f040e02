// The models, credentials and defaults the composer offers per provider, and
// the pure steps of a selection change.
import type { ProviderView } from "../providers/providerViews";
import { clampThinkingLevel, localModelThinkingLevels, offeredThinkingLevels } from "./thinking";

export interface ChatModelOption {
  value: string;
  label: string;
  detail: string;
  provider: string;
  providerLabel: string;
  thinkingLevels: string[];
}

export interface ComposerProviderOption {
  value: string;
  providerId: string;
  label: string;
  detail: string;
  selectionLabel: string;
  active: boolean;
}

export interface ModelRouteSelection {
  mode: string;
  model: string;
  thinking: string;
  authProvider?: string;
  authChoice?: string;
}

export type ComposerScope = "chat" | "project";

export const INITIAL_SELECTIONS: Record<ComposerScope, ModelRouteSelection> = {
  chat: { mode: "Send as Me", model: "GPT-5.4", thinking: "xhigh" },
  project: { mode: "Post update", model: "GPT-5.4", thinking: "high" },
};

export const FALLBACK_MODELS = [
  "GPT-5.6-Luna",
  "GPT-5.6-Sol",
  "GPT-5.6-Terra",
  "GPT-5.5",
  "GPT-5.4-Mini",
  "GPT-5.4",
  "GPT-5.3-Codex-Spark",
];

// The provider's name as its row of the providers page has it (from the back
// end's provider table), else the id itself.
function providerDisplayName(id: string, views: readonly ProviderView[]): string {
  const p = normalizeModelProvider(id);
  return views.find((v) => normalizeModelProvider(v.id) === p)?.label ?? id;
}

export function normalizeModelProvider(id: string | null | undefined): string {
  const v = (id ?? "").trim().toLowerCase();
  return v === "openai-codex" ? "openai" : v;
}

function stripProvider(model: string, provider: string): string {
  let m = model.trim();
  while (m.startsWith(`${provider}/`)) m = m.slice(provider.length + 1);
  return m;
}

const modelPart = (value: string) => (value.includes("/") ? value.slice(value.indexOf("/") + 1) : value);

export function chatModelOptions(
  base: readonly ChatModelOption[],
  views: readonly ProviderView[],
  selections: readonly ModelRouteSelection[],
  inDesktopShell = true,
): ChatModelOption[] {
  if (!inDesktopShell) return [];
  const out = [...base];
  const listed = new Set(out.map((o) => o.value));
  for (const v of views) {
    if (!v.configured || !v.local || v.id === "ollama" || !v.preferredModel?.trim()) continue;
    const model = stripProvider(v.preferredModel, v.id);
    const value = `${v.id}/${model}`;
    if (!model || listed.has(value)) continue;
    listed.add(value);
    out.push({
      value,
      label: model,
      detail: `${v.label} • saved local model`,
      provider: v.id,
      providerLabel: v.label,
      thinkingLevels: localModelThinkingLevels(v.id, model),
    });
  }
  for (const s of selections) {
    if (!s.model.startsWith("lm-studio/")) continue;
    const model = s.model.slice("lm-studio/".length);
    if (!model || listed.has(s.model)) continue;
    listed.add(s.model);
    out.push({
      value: s.model,
      label: model,
      detail: "LM Studio • selected local model",
      provider: "lm-studio",
      providerLabel: "LM Studio",
      thinkingLevels: localModelThinkingLevels("lm-studio", model),
    });
  }
  return out;
}

function sourcePart(detail: string): string {
  return (
    detail
      .split(" • ")
      .map((p) => p.trim())
      .find((p) => p && p !== "tamsu auth.json" && p !== "environment") ?? ""
  );
}

const last6 = (text: string) => text.slice(-6);

export function composerProviderOptions(
  views: readonly ProviderView[],
  modelOptions: readonly ChatModelOption[],
): ComposerProviderOption[] {
  const providersWithModels = new Set(modelOptions.map((o) => normalizeModelProvider(o.provider)));
  const out: ComposerProviderOption[] = [];
  for (const view of views) {
    if (!view.configured) continue;
    const keep = providersWithModels.has(normalizeModelProvider(view.id)) || view.id === "lm-studio";
    if (!keep) continue;
    let any = false;
    for (const m of view.methods) {
      let count = 0;
      for (const o of m.options) {
        count += 1;
        any = true;
        const source = sourcePart(o.detail ?? "");
        if (m.mode === "oauth") {
          const accountShort = o.accountLabel ? last6(o.accountLabel.replace(/-/g, "")) : "";
          const shortId = accountShort || (o.profileId ? last6(o.profileId) : String(count));
          const detail = [`oauth id ${shortId}`, source].filter(Boolean).join(" • ");
          out.push({
            value: `${o.providerId}::${o.value}`,
            providerId: o.providerId,
            label: m.title,
            detail,
            selectionLabel: `${m.title} • oauth id ${shortId}`,
            active: o.active,
          });
        } else {
          const detail = o.profileId ? `api id ${last6(o.profileId)}` : source || `api id ${count}`;
          out.push({
            value: `${o.providerId}::${o.value}`,
            providerId: o.providerId,
            label: m.title,
            detail,
            selectionLabel: `${m.title} • ${detail}`,
            active: o.active,
          });
        }
      }
    }
    if (!any) {
      const detail = view.preferredModel
        ? `Saved model ${view.preferredModel}`
        : view.localBaseUrl
          ? `Endpoint ${view.localBaseUrl}`
          : "";
      out.push({
        value: view.id,
        providerId: view.id,
        label: view.label,
        detail,
        selectionLabel: detail ? `${view.label} · ${detail}` : view.label,
        active: false,
      });
    }
  }
  // A provider the back end lists models of without a saved credential here (one of the settings, a local
  // server) answers chats too: it is offered, so a chat on it shows its provider and can be switched to it.
  const offered = new Set(out.map((o) => normalizeModelProvider(o.providerId)));
  for (const o of modelOptions) {
    const id = normalizeModelProvider(o.provider);
    if (!id || offered.has(id)) continue;
    offered.add(id);
    const label = o.providerLabel || providerDisplayName(o.provider, views);
    out.push({ value: o.provider, providerId: o.provider, label, detail: "", selectionLabel: label, active: false });
  }
  return out;
}

/** The saved providers the composer offers no choice of: their model list could not be had (no network, a refused key). */
export function providersWithoutModels(
  views: readonly ProviderView[],
  providerOptions: readonly ComposerProviderOption[],
  failures: Readonly<Record<string, string>> = {},
): { id: string; label: string; reason: string | null }[] {
  const offered = new Set(providerOptions.map((o) => normalizeModelProvider(o.providerId)));
  const why = new Map(Object.entries(failures).map(([provider, reason]) => [normalizeModelProvider(provider), reason]));
  return views
    .filter((v) => v.configured && !offered.has(normalizeModelProvider(v.id)))
    .map((v) => ({ id: v.id, label: v.label, reason: why.get(normalizeModelProvider(v.id))?.trim() || null }));
}

export function resolveComposerProviderId(
  model: string,
  modelOptions: readonly ChatModelOption[],
  views: readonly ProviderView[],
): string {
  const match = modelOptions.find((o) => o.value === model);
  if (match) return match.provider;
  const providers = [...new Set(modelOptions.map((o) => o.provider))];
  const slash = model.indexOf("/");
  if (slash > 0 && providers.includes(model.slice(0, slash))) return model.slice(0, slash);
  const lower = model.toLowerCase();
  const hinted = views.filter((v) => v.modelHintRank > 0).sort((a, b) => a.modelHintRank - b.modelHintRank);
  for (const v of hinted) {
    if (providers.includes(v.id) && v.modelNameHints.some((n) => lower.includes(n))) return v.id;
  }
  if (providers.includes("openai")) return "openai";
  return providers[0] ?? "openai";
}

export interface LocalAgentDefaults {
  defaultProvider?: string | null;
  defaultModel?: string | null;
}

export function providerModelOptions(provider: string, modelOptions: readonly ChatModelOption[]): ChatModelOption[] {
  const p = normalizeModelProvider(provider);
  return modelOptions.filter((o) => normalizeModelProvider(o.provider) === p);
}

export function preferredModelValueForProvider(
  provider: string,
  modelOptions: readonly ChatModelOption[],
  view: ProviderView | null | undefined,
  localAgent?: LocalAgentDefaults | null,
): string | null {
  const p = normalizeModelProvider(provider);
  const options = providerModelOptions(p, modelOptions);
  let saved: string | null = null;
  if (view?.configured && view.local && view.id !== "ollama" && view.preferredModel?.trim()) {
    saved = `${view.id}/${stripProvider(view.preferredModel, view.id)}`;
    if (options.length === 0 || options.some((o) => o.value === saved)) return saved;
  }
  if (
    localAgent?.defaultProvider &&
    normalizeModelProvider(localAgent.defaultProvider) === p &&
    localAgent.defaultModel
  ) {
    const want = stripProvider(localAgent.defaultModel.toLowerCase(), localAgent.defaultProvider.toLowerCase());
    const found = options.find((o) => modelPart(o.value).toLowerCase() === want || o.label.toLowerCase() === want);
    if (found) return found.value;
  }
  for (const entry of view?.modelPreferences ?? []) {
    const found = options.find((o) => o.label.toLowerCase().includes(entry));
    if (found) return found.value;
  }
  return saved ?? options[0]?.value ?? null;
}

export interface DisplayedSelection {
  option: ChatModelOption | null;
  providerId: string | null;
  providerSelected: boolean;
  providerOption: ComposerProviderOption | null;
  modelLabel: string;
}

export function resolveSelectionForDisplay(
  selection: ModelRouteSelection,
  modelOptions: readonly ChatModelOption[],
  providerOptionsList: readonly ComposerProviderOption[],
): DisplayedSelection {
  const option = modelOptions.find((o) => o.value === selection.model) ?? null;
  let providerId: string | null = option?.provider ?? null;
  if (!providerId) {
    const slash = selection.model.indexOf("/");
    const prefix = slash > 0 ? selection.model.slice(0, slash) : "";
    if (
      prefix &&
      (providerOptionsList.some((o) => o.providerId === prefix) || modelOptions.some((o) => o.provider === prefix))
    )
      providerId = prefix;
  }
  const same = (a: string, b: string) => normalizeModelProvider(a) === normalizeModelProvider(b);
  const ofProvider = providerId ? providerOptionsList.filter((o) => same(o.providerId, providerId!)) : [];
  const providerSelected = ofProvider.length > 0;
  const choice =
    (selection.authProvider &&
      providerOptionsList.find(
        (o) => o.providerId === selection.authProvider && o.value.split("::")[1] === selection.authChoice,
      )) ||
    ofProvider.find((o) => o.active) ||
    ofProvider[0] ||
    null;
  return {
    option,
    providerId,
    providerSelected,
    providerOption: choice,
    modelLabel: option?.label ?? modelPart(selection.model),
  };
}

export function providerButtonLabel(display: DisplayedSelection): string {
  const o = display.providerOption;
  if (o?.selectionLabel) return o.selectionLabel;
  if (o) return o.detail ? `${o.label} · ${o.detail}` : o.label;
  if (display.providerId) return display.option?.providerLabel || display.providerId;
  return "No Provider";
}

export type SelectorType = "provider" | "model" | "thinking" | "auth" | "mode";

// Step 1 and 2 of a change: the new selection, or null when nothing changes
// (a provider without any default model).
export function nextSelection(
  current: ModelRouteSelection,
  type: SelectorType,
  value: string,
  modelOptions: readonly ChatModelOption[],
  defaultModelFor: (provider: string) => string | null,
): ModelRouteSelection | null {
  if (type === "thinking") return { ...current, thinking: value };
  if (type === "mode") return { ...current, mode: value };
  if (type === "auth") return null;
  const model = type === "provider" ? defaultModelFor(value) : value;
  if (!model) return null;
  const option = modelOptions.find((o) => o.value === model);
  const levels = offeredThinkingLevels(option?.thinkingLevels ?? []);
  return { ...current, model, thinking: clampThinkingLevel(current.thinking, levels) };
}

export interface SessionChangeContext {
  scope: ComposerScope;
  targetSessionId?: string | null;
  activeProjectSessionId?: string | null;
  routedToCloudAgent: boolean;
  conversationId?: string | null;
  canonicalSessionId?: string | null;
  activeDesktopSessionId?: string | null;
}

// Step 4: which desktop session a composer change configures, if any.
export function sessionToChange(c: SessionChangeContext): string | null {
  const pick = (id: string | null | undefined) => (id?.startsWith("draft:project:") ? null : id || null);
  if (c.targetSessionId) return pick(c.targetSessionId);
  if (c.scope === "project") return pick(c.activeProjectSessionId);
  if (c.routedToCloudAgent) return null;
  if (c.conversationId === "draft:local-chat") return c.conversationId;
  const id = c.conversationId ?? "";
  const canonical = c.canonicalSessionId ?? "";
  if (id.startsWith("bridge:")) return null;
  if (["session:bridge:", "session:direct-person:", "session:group:"].some((p) => canonical.startsWith(p))) return null;
  if (id) return pick(id);
  return pick(c.activeDesktopSessionId);
}

// After a credential change: the model to switch to, or null to just close.
export function modelAfterAuthChoice(
  currentModel: string,
  chosenProvider: string,
  modelOptions: readonly ChatModelOption[],
  views: readonly ProviderView[],
  defaultModelFor: (provider: string) => string | null,
): string | null {
  const currentProvider = resolveComposerProviderId(currentModel, modelOptions, views);
  const differs = normalizeModelProvider(currentProvider) !== normalizeModelProvider(chosenProvider);
  const wants =
    differs ||
    chosenProvider === "openai-codex" ||
    (chosenProvider === "openai" && currentModel.toLowerCase().includes("gpt-5.5"));
  if (!wants) return null;
  const target = defaultModelFor(chosenProvider);
  return target && target !== currentModel ? target : null;
}

export const LOCAL_PROVIDER_NEEDS_MODEL =
  "Run and save a local model from Authentication before selecting this provider.";

// The session's model as an option value: the option whose provider and label match, else "{provider}/{model}".
export function selectionModelForSession(
  provider: string,
  model: string,
  modelOptions: readonly ChatModelOption[],
): string {
  const p = normalizeModelProvider(provider);
  const found = modelOptions.find(
    (o) =>
      normalizeModelProvider(o.provider) === p &&
      (o.label.toLowerCase() === model.toLowerCase() || modelPart(o.value) === model),
  );
  return found ? found.value : `${provider}/${model}`;
}

export interface ScopeAuth {
  options: Array<{
    providerId: string;
    providerLabel: string;
    methodLabel: string;
    value: string;
    label: string;
    detail: string;
    active: boolean;
  }>;
  label: string;
}

export function scopeAuth(
  model: string,
  views: readonly ProviderView[],
  modelOptions: readonly ChatModelOption[],
): ScopeAuth {
  const provider = normalizeModelProvider(resolveComposerProviderId(model, modelOptions, views));
  const all = views.flatMap((v) =>
    v.methods.flatMap((m) =>
      m.options.map((o) => ({
        providerId: o.providerId,
        providerLabel: v.label,
        methodLabel: m.mode === "oauth" ? "OAuth" : "API key",
        value: o.value,
        label: o.label,
        detail: o.detail,
        active: o.active,
      })),
    ),
  );
  const mine = all.filter((o) => normalizeModelProvider(o.providerId) === provider);
  const rest = all.filter((o) => normalizeModelProvider(o.providerId) !== provider);
  const active = mine.find((o) => o.active);
  const label = active ? `${active.providerLabel} · ${active.label}` : all.length ? "Select auth" : "No auth";
  return { options: [...mine, ...rest], label };
}

// Whether any provider can answer a local send.
export function hasAnyDesktopAuth(
  hasAnyAuth: boolean,
  views: readonly ProviderView[],
  modelOptions: readonly ChatModelOption[],
): boolean {
  if (hasAnyAuth) return true;
  const providers = new Set(modelOptions.map((o) => normalizeModelProvider(o.provider)));
  if (
    views.some(
      (v) =>
        v.configured && (providers.has(normalizeModelProvider(v.id)) || (v.local && Boolean(v.preferredModel?.trim()))),
    )
  )
    return true;
  return views.some((v) => v.local && providers.has(v.id));
}
