// The pure rules of the LM Studio and Ollama setup panels: ports, command
// summaries, the passkey error mapping, Ollama names and the embedding
// refusal, the catalogue search and the next step of each panel.

export interface CommandRun {
  command?: string;
  stdout?: string;
  stderr?: string;
}

export function commandSummary(run: CommandRun | null | undefined): string {
  const lastLines = (text: string) =>
    text
      .split(/\r?\n/)
      .map((l) => l.trim())
      .filter(Boolean)
      .slice(-3)
      .join(" ");
  const out = (run?.stdout ?? "").trim();
  const err = (run?.stderr ?? "").trim();
  if (out) return lastLines(out);
  if (err) return lastLines(err);
  return `${run?.command ?? "Command"} finished successfully.`;
}

// A port text of exactly an integer from 1 to 65535, else null.
export function parsePort(text: string | number): number | null {
  const t = String(text).trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export function portOf(endpoint: string | null | undefined, fallback: number): string {
  try {
    const url = new URL(endpoint ?? "");
    return url.port || String(fallback);
  } catch {
    return String(fallback);
  }
}

export const LM_PORT_INVALID = "LM Studio port must be between 1 and 65535.";
export const LM_PASSKEY_TEXT =
  "LM Studio rejected the lms CLI passkey. Click Repair lms install to quit LM Studio, remove only stale lms passkey files, reinstall/update the LM Studio helper, reopen LM Studio, then refresh installed models. Your downloaded models are not deleted.";

export function isPasskeyProblem(message: string | null | undefined): boolean {
  const m = (message ?? "").toLowerCase();
  return (
    m.includes("invalid passkey") ||
    m.includes("rejected the lms cli passkey") ||
    (m.includes("failed to authenticate") && m.includes("lms cli client"))
  );
}

export function lmStudioErrorText(message: string | null | undefined, fallback: string): string {
  if (isPasskeyProblem(message)) return LM_PASSKEY_TEXT;
  return message?.trim() ? message : fallback;
}

export function normalizeOllamaModel(name: string): string {
  const t = name.trim();
  if (!t) return "";
  return t.includes(":") ? t : `${t}:latest`;
}

const EMBED_CONTAINS = ["embedding", "embed-text", "-embed"];
const EMBED_PREFIXES = [
  "text-embedding",
  "embed-",
  "nomic-embed",
  "mxbai-embed",
  "all-minilm",
  "bge-",
  "bge_",
  "paraphrase-",
  "snowflake-arctic-embed",
];
export const EMBEDDING_REFUSAL = "Embedding models cannot be used for chat. Choose a chat model instead.";

export function isEmbeddingModel(name: string): boolean {
  const last = name.trim().toLowerCase().split("/").pop() ?? "";
  return EMBED_CONTAINS.some((n) => last.includes(n)) || EMBED_PREFIXES.some((p) => last.startsWith(p));
}

export function ollamaRunning(id: string, running: ReadonlySet<string>): boolean {
  return running.has(id) || running.has(normalizeOllamaModel(id));
}

export function activeModel(
  installed: readonly { id: string }[],
  running: ReadonlySet<string>,
  isRunning: (id: string) => boolean = (id) => running.has(id),
): string | null {
  return installed.find((m) => isRunning(m.id))?.id ?? [...running][0] ?? null;
}

export interface CatalogVariant {
  id: string;
  size?: string;
  url?: string;
}

export interface CatalogFamily {
  id: string;
  name: string;
  sizes?: string[];
  updated?: string;
  url?: string;
  variants: CatalogVariant[];
}

export interface ShownFamily {
  family: CatalogFamily;
  variants: CatalogVariant[];
}

export function searchLmCatalog(
  families: readonly CatalogFamily[],
  search: string,
  expanded: ReadonlySet<string>,
): { shown: ShownFamily[]; header: string } {
  const q = search.trim().toLowerCase();
  const shown: ShownFamily[] = [];
  let shownVariants = 0;
  let totalVariants = 0;
  for (const f of families) {
    totalVariants += f.variants.length;
    const familyMatches =
      !q || [f.name, f.id, (f.sizes ?? []).join(" "), f.updated ?? ""].some((t) => t.toLowerCase().includes(q));
    const matching = q ? f.variants.filter((v) => `${v.id} ${v.size ?? ""}`.toLowerCase().includes(q)) : f.variants;
    if (!familyMatches && matching.length === 0) continue;
    const listed = expanded.has(f.id) || q ? (!q || familyMatches ? f.variants : matching) : [];
    shownVariants += familyMatches || !q ? f.variants.length : matching.length;
    shown.push({ family: f, variants: listed });
  }
  return {
    shown,
    header: `${shown.length} of ${families.length} families · ${shownVariants} of ${totalVariants} variants`,
  };
}

export function sizeBadge(sizes: readonly string[] | undefined, variantCount: number, emptyText?: string): string {
  const s = sizes ?? [];
  if (s.length === 0) return emptyText ?? `${variantCount} variants`;
  if (s.length <= 5) return s.join(" · ");
  return `${s.slice(0, 5).join(" · ")} · +${s.length - 5}`;
}

export interface OllamaFamily {
  id: string;
  name: string;
  description?: string;
  sizes?: string[];
  tags?: number;
  pulls?: string;
  url?: string;
  variants: Array<{ id: string; size?: string; context?: string; input?: string; url?: string }>;
}

export function filterOllamaLibrary(families: readonly OllamaFamily[], search: string) {
  const q = search.trim().toLowerCase();
  const has = (t: string | undefined) => (t ?? "").toLowerCase().includes(q);
  const shown = families
    .filter(
      (f) =>
        !q ||
        has(f.name) ||
        has(f.id) ||
        has(f.description) ||
        has((f.sizes ?? []).join(" ")) ||
        f.variants.some((v) => has(v.id) || has(v.size) || has(v.context) || has(v.input)),
    )
    .map((f) => ({
      family: f,
      variants: q ? f.variants.filter((v) => has(v.id) || has(v.size) || has(v.context) || has(v.input)) : f.variants,
    }));
  const loaded = families.reduce((n, f) => n + f.variants.length, 0);
  return { shown, header: `${shown.length} of ${families.length} families${loaded ? ` · ${loaded} tags loaded` : ""}` };
}

export function ollamaSizeSummary(f: OllamaFamily): string {
  return sizeBadge(f.sizes, f.variants.length, f.tags ? `${f.tags} tags` : "latest");
}

export interface LmEnvironment {
  appPath?: string | null;
  appVersion?: string | null;
  cliPath?: string | null;
  cliVersion?: string | null;
  cliSource?: string | null;
  homePath?: string | null;
  binPath?: string | null;
  cliInShellPath?: boolean;
  shellConfigPaths?: string[];
  notes?: string[];
}

export type LmStep = "check" | "install" | "path" | "start" | "catalog" | "run" | "ready";

export interface LmStepInput {
  environment: LmEnvironment | null;
  serverRunning: boolean;
  installedCount: number;
  activeModel: string | null;
  installConfirm: boolean;
  port: string;
  firstInstalled: string | null;
}

export function lmNextStep(i: LmStepInput): { step: LmStep; label: string; hint: string } {
  if (!i.environment) return { step: "check", label: "Check setup", hint: "Verify app, CLI, and local paths." };
  if (!i.environment.appPath)
    return {
      step: "install",
      label: i.installConfirm ? "Confirm install/update" : "Install LM Studio",
      hint: "Install or update LM Studio from the official helper.",
    };
  if (!i.environment.cliPath)
    return { step: "path", label: "Add lms to PATH", hint: "Make Tamsu able to run lms without Terminal." };
  if (!i.serverRunning)
    return {
      step: "start",
      label: "Start local server",
      hint: `Start the OpenAI-compatible endpoint on port ${i.port}.`,
    };
  if (i.installedCount === 0)
    return { step: "catalog", label: "Browse catalog", hint: "Open the catalog and choose an exact variant to get." };
  if (!i.activeModel)
    return {
      step: "run",
      label: "Run installed model",
      hint: "Load the first installed model with the best supported context.",
    };
  return { step: "ready", label: "Ready", hint: `Ready to chat with ${i.activeModel}.` };
}

export interface SetupTile {
  label: string;
  detail: string;
  complete: boolean;
  active: boolean;
}

export function lmTiles(i: LmStepInput): SetupTile[] {
  const cli = Boolean(i.environment?.cliPath);
  const app = Boolean(i.environment?.appPath);
  const installed = i.installedCount > 0;
  return [
    {
      label: "App + CLI",
      detail: cli ? "lms resolved" : app ? "add lms path" : "install app",
      complete: cli,
      active: !cli,
    },
    {
      label: "Local server",
      detail: i.serverRunning ? `port ${i.port}` : "start server",
      complete: i.serverRunning,
      active: cli && !i.serverRunning,
    },
    {
      label: "Installed model",
      detail: installed ? `${i.installedCount} local` : "get variant",
      complete: installed,
      active: cli && i.serverRunning && !installed,
    },
    {
      label: "Running model",
      detail: i.activeModel ?? "load best context",
      complete: Boolean(i.activeModel),
      active: cli && i.serverRunning && installed && !i.activeModel,
    },
  ];
}

/** A panel's headline: the aim once the setup has reached it, else that it has not and the next step. */
export function setupHeadline(aim: string, step: { step: string; label: string }): string {
  return step.step === "ready" ? aim : `Not ready for Tamsu chat yet. Next: ${step.label}.`;
}

export type OllamaStep = "install" | "start" | "library" | "run" | "ready";

export function ollamaNextStep(i: {
  hasAppOrCli: boolean;
  reachable: boolean;
  installed: string | null;
  active: string | null;
  installConfirm: boolean;
}): { step: OllamaStep; label: string; hint: string } {
  // A server that answers is Ollama enough, wherever its program lives (a service, a container, another PATH).
  if (!i.hasAppOrCli && !i.reachable)
    return i.installConfirm
      ? {
          step: "install",
          label: "Confirm install/update",
          hint: "Run the official installer helper after this second click.",
        }
      : {
          step: "install",
          label: "Install Ollama",
          hint: "Download and install Ollama with the official bash installer.",
        };
  if (!i.reachable)
    return {
      step: "start",
      label: "Start local server",
      hint: "Start Ollama's service (`systemctl start ollama`) or `ollama serve` in the background.",
    };
  if (!i.installed)
    return { step: "library", label: "Browse library", hint: "Pull a chat model from the Ollama library." };
  if (!i.active) return { step: "run", label: "Run installed model", hint: `Load ${i.installed} into memory.` };
  return { step: "ready", label: "Ready", hint: `Ready to chat with ${i.active}.` };
}

// Paths shown with the home folder as "~" and a missing one as "Not found".
export function displayPath(path: string | null | undefined, home?: string | null): string {
  if (!path) return "Not found";
  const h = home ?? "";
  if (h && (path === h || path.startsWith(`${h}/`))) return `~${path.slice(h.length)}`;
  const m = /^(\/home\/[^/]+|\/Users\/[^/]+)(\/.*)?$/.exec(path);
  return m ? `~${m[2] ?? ""}` : path;
}

/** The set with `id` added, or taken out where it was in. */
export function toggledIn(set: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(set);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

/** The set without `ids`. */
export function without(set: ReadonlySet<string>, ids: string[]): Set<string> {
  const next = new Set(set);
  for (const id of ids) next.delete(id);
  return next;
}
