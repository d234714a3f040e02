// The provider rows the sign-in pages show, built from the back end's auth
// state: one row per supported provider (ChatGPT and the OpenAI key share one
// row) and the texts each row carries. Which providers are local servers, the
// title and detail of a provider's own row, and what the composer knows of
// its models come with the state from the runtime's provider table.

import { labelComparer } from "../text/labelOrder";

export interface AuthOption {
  value: string;
  method: string;
  label: string;
  detail: string;
  active: boolean;
  profileId?: string | null;
  accountLabel?: string | null;
  configuredAtMs?: number | null;
  updatedAtMs?: number | null;
}

export interface AuthProviderRecord {
  id: string;
  label: string;
  statusSummary: string;
  loginHint: string;
  envVar: string | null;
  helpUrl: string | null;
  supportsOauth: boolean;
  supportsApiKey: boolean;
  configured: boolean;
  authority: string | null;
  baseUrl: string | null;
  preferredModel: string | null;
  options: AuthOption[];
  local: boolean;
  methodTitle: string | null;
  methodDetail: string | null;
  modelNameHints: string[];
  modelHintRank: number;
  modelPreferences: string[];
}

export interface DesktopAuthState {
  authPath: string;
  providers: AuthProviderRecord[];
  hasAnyAuth: boolean;
}

export type MethodMode = "oauth" | "api-key";

export interface ProviderOptionView extends AuthOption {
  providerId: string;
}

export interface ProviderMethodView {
  mode: MethodMode;
  title: string;
  detail: string;
  providerId: string;
  helpUrl: string | null;
  envVar: string | null;
  options: ProviderOptionView[];
}

export interface ProviderView {
  id: string;
  label: string;
  configured: boolean;
  statusSummary: string;
  loginHint: string;
  authority: string | null;
  local: boolean;
  localBaseUrl: string | null;
  preferredModel: string | null;
  methods: ProviderMethodView[];
  // Words in a model's name that make it this provider's, tried in rank order
  // among the providers (0: none), and the models its default is picked from.
  modelNameHints: string[];
  modelHintRank: number;
  modelPreferences: string[];
}

export function normalizeProviderId(id: string | null | undefined): string {
  const v = (id ?? "").trim().toLowerCase();
  return v === "openai-codex" ? "openai" : v;
}

// Whether the state lists the provider as a local server.
export function isLocalProvider(state: DesktopAuthState | null | undefined, id: string | null | undefined): boolean {
  const v = (id ?? "").trim().toLowerCase();
  return Boolean(state?.providers?.some((p) => p?.id === v && p.local));
}

function optionsOf(record: AuthProviderRecord, mode: MethodMode): ProviderOptionView[] {
  const want = mode === "oauth" ? "OAuth" : "API key";
  return (record.options ?? []).filter((o) => o.method === want).map((o) => ({ ...o, providerId: record.id }));
}

function method(record: AuthProviderRecord, mode: MethodMode, title: string, detail: string): ProviderMethodView {
  return {
    mode,
    title,
    detail,
    providerId: record.id,
    helpUrl: record.helpUrl ?? null,
    envVar: record.envVar ?? null,
    options: optionsOf(record, mode),
  };
}

function modelFacts(record: AuthProviderRecord | undefined) {
  return {
    modelNameHints: record?.modelNameHints ?? [],
    modelHintRank: record?.modelHintRank ?? 0,
    modelPreferences: record?.modelPreferences ?? [],
  };
}

function builtSummary(methods: ProviderMethodView[]): string {
  return methods
    .map((m) => (m.options.length ? `${m.title}: ${m.options.length} configured` : `${m.title}: not configured`))
    .join(" • ");
}

// Same for every window: a collator.
let labelOrder: ((a: string, b: string) => number) | null = null;

export function buildProviderViews(state: DesktopAuthState | null | undefined): ProviderView[] {
  if (!state) return [];
  const byId = new Map<string, AuthProviderRecord>();
  for (const p of state.providers ?? []) if (p && typeof p.id === "string") byId.set(p.id, p);
  const rows: ProviderView[] = [];

  const anthropic = byId.get("anthropic");
  if (anthropic) {
    const env = anthropic.envVar || "ANTHROPIC_API_KEY";
    const methods = [
      method(
        anthropic,
        "oauth",
        "Claude subscription",
        "Use the Claude account you already pay for when you want subscription-based access instead of API billing.",
      ),
      method(anthropic, "api-key", "Anthropic API key", `Use ${env} for billed API usage, automations, and scripting.`),
    ];
    rows.push({
      id: "anthropic",
      label: "Claude",
      configured: (anthropic.options ?? []).length > 0,
      statusSummary: builtSummary(methods),
      loginHint:
        "Choose Claude subscription access for everyday chat, or an API key for billed automation and tooling.",
      authority: null,
      local: false,
      localBaseUrl: null,
      preferredModel: anthropic.preferredModel ?? null,
      methods,
      ...modelFacts(anthropic),
    });
  }

  const codex = byId.get("openai-codex");
  const openai = byId.get("openai");
  if (codex || openai) {
    const methods: ProviderMethodView[] = [];
    if (codex)
      methods.push(
        method(
          codex,
          "oauth",
          "ChatGPT account",
          "Use your ChatGPT subscription when you want ChatGPT or Codex-style access without managing an API key.",
        ),
      );
    if (openai) {
      const env = openai.envVar || "OPENAI_API_KEY";
      methods.push(
        method(
          openai,
          "api-key",
          "OpenAI API key",
          `Use ${env} for billed API usage, automation, and separate project keys.`,
        ),
      );
    }
    rows.push({
      id: "openai",
      label: "OpenAI",
      configured: methods.some((m) => m.options.length > 0),
      statusSummary: builtSummary(methods),
      loginHint:
        "Pick a ChatGPT account for subscription access, an API key for billed automation, or keep both and switch later.",
      authority: null,
      local: false,
      localBaseUrl: null,
      preferredModel: openai?.preferredModel ?? codex?.preferredModel ?? null,
      methods,
      ...modelFacts(openai ?? codex),
    });
  }

  for (const record of byId.values()) {
    if (!record.methodTitle) continue;
    const mode: MethodMode = record.supportsOauth ? "oauth" : "api-key";
    const local = Boolean(record.local);
    const detail =
      record.methodDetail ??
      `Use ${record.envVar || "API_KEY"} for direct API access, or save more than one key and switch later.`;
    rows.push({
      id: record.id,
      label: record.label,
      configured: Boolean(record.configured) || (local && Boolean(record.preferredModel?.trim())),
      statusSummary: record.statusSummary ?? "",
      loginHint: record.loginHint ?? "",
      authority: record.authority ?? null,
      local,
      localBaseUrl: local ? (record.baseUrl ?? null) : null,
      preferredModel: record.preferredModel ?? null,
      methods: [method(record, mode, record.methodTitle, detail)],
      ...modelFacts(record),
    });
  }

  return rows.sort((a, b) => {
    if (a.configured !== b.configured) return a.configured ? -1 : 1;
    if (a.local !== b.local) return a.local ? -1 : 1;
    return (labelOrder ??= labelComparer())(a.label, b.label);
  });
}

export function providerOptions(view: ProviderView): ProviderOptionView[] {
  return view.methods.flatMap((m) => m.options);
}

// Whether the desktop can chat without asking for a provider first.
export function passesStartupTest(
  state: DesktopAuthState | null | undefined,
  views: ProviderView[] = buildProviderViews(state),
): boolean {
  return Boolean(state?.hasAnyAuth) || views.some((v) => v.configured);
}

function withoutProviderPrefix(model: string, provider: string): string {
  return model.startsWith(`${provider}/`) ? model.slice(provider.length + 1) : model;
}

export function settingsRowSubtitle(view: ProviderView): string {
  const local = view.local;
  const options = providerOptions(view);
  if (local && view.preferredModel?.trim())
    return `Saved local model • ${withoutProviderPrefix(view.preferredModel.trim(), view.id)}`;
  if (local && options.length === 0) return `Local endpoint • ${view.localBaseUrl ?? ""}`;
  if (view.configured && view.id === "github-copilot" && view.authority) return `Saved access • ${view.authority}`;
  if (view.configured && options.length === 1) return "1 saved account or key";
  if (view.configured && options.length > 1) return `${options.length} saved accounts or keys`;
  if (view.configured) return view.statusSummary.replace(/^\[(.*)\]$/s, "$1");
  return "No saved accounts or keys yet";
}

const GATE_SUBTITLES: Record<string, string> = {
  openai: "ChatGPT subscription or API key",
  anthropic: "API key",
  "lm-studio": "Local models",
  ollama: "Local models",
  google: "API key",
  "google-gemini": "API key",
  groq: "API key",
  openrouter: "Model router API",
  "github-copilot": "Copilot subscription",
  xai: "API key",
};

export function gateCardSubtitle(view: ProviderView): string {
  if (view.configured) return "Ready to chat";
  return GATE_SUBTITLES[view.id] ?? "Cloud API";
}

const GLYPHS: Record<string, { glyph: string; color: string }> = {
  openai: { glyph: "◎", color: "#10a37f" },
  anthropic: { glyph: "✳", color: "#d97757" },
  "github-copilot": { glyph: "⌘", color: "#6e40c9" },
  "lm-studio": { glyph: "◆", color: "#4f6bed" },
  ollama: { glyph: "◉", color: "#444a55" },
  google: { glyph: "✦", color: "#4285f4" },
  groq: { glyph: "▲", color: "#f55036" },
  openrouter: { glyph: "⇄", color: "#6467f2" },
  xai: { glyph: "✕", color: "#111111" },
};

export function providerGlyph(id: string): { glyph: string; color: string } {
  return GLYPHS[id] ?? GLYPHS.openai;
}

// The OAuth steps of the sign-in dialog, each done, active or pending.
export type StepState = "done" | "active" | "pending";
export const SIGN_IN_STEP_LABELS = [
  "Open the sign-in page",
  "Finish sign-in in your browser",
  "Return here if a code or callback is needed",
  "Save this account to Tamsu",
] as const;

export interface AttemptSnapshot {
  id: string;
  provider?: string;
  status: string;
  message?: string | null;
  authUrl?: string | null;
  browserOpened?: boolean;
  verificationUrl?: string | null;
  userCode?: string | null;
  canPasteCallback?: boolean;
  completed?: boolean;
  succeeded?: boolean;
  error?: string | null;
}

export function signInSteps(attempt: AttemptSnapshot | null): StepState[] {
  const status = attempt?.status ?? "starting";
  switch (status) {
    case "starting":
      return ["active", "pending", "pending", "pending"];
    case "waiting_browser":
    case "waiting_device":
    case "waiting":
      return ["done", "active", attempt?.canPasteCallback || attempt?.userCode ? "active" : "pending", "pending"];
    case "exchanging":
      return ["done", "done", "done", "active"];
    case "succeeded":
      return ["done", "done", "done", "done"];
    default:
      return ["done", "active", "pending", "pending"];
  }
}
