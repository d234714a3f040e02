// The own local agent's configuration file: which of its identity files it
// is, reading it over the agent's current values, and saving it back with
// a new entry at the head of its edit history.

export interface ConfigEdit {
  path: string;
  action: string;
  timestamp: string;
}

export interface LocalAgentConfig {
  systemPrompt: string;
  loadedSkills: string[];
  loadedTools: string[];
  loadedPlugins: string[];
  editHistory: ConfigEdit[];
}

export interface LoadedConfig {
  config: LocalAgentConfig;
  // The file's other keys, written back unchanged.
  rest: Record<string, unknown>;
}

export const CONFIG_HISTORY_LIMIT = 12;
export const NO_WRITABLE_CONFIG = "This runtime does not expose a writable agent config file.";

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

/** The identity file that holds the agent's configuration: a relative path ending in "config.json". */
export function configFileOf(identityFiles: readonly string[] | null | undefined): string | null {
  return (
    (identityFiles ?? []).find(
      (path) => path.endsWith("config.json") && !path.startsWith("/") && !path.includes("://") && !path.includes(" • "),
    ) ?? null
  );
}

const EDITABLE_NAMES = new Set(["AGENTS.md", "CLAUDE.md", "identity.md", "config.json", "settings.json"]);

/** Identity files the back end lets the interface read and write as text. */
export function editableIdentityFile(path: string): boolean {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return EDITABLE_NAMES.has(name) && !path.startsWith("/") && !path.includes("://");
}

const texts = (value: unknown): string[] | null =>
  Array.isArray(value) && value.every((v) => typeof v === "string") ? [...value] : null;

function edits(value: unknown): ConfigEdit[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (e): e is ConfigEdit =>
      !!e &&
      typeof e === "object" &&
      typeof e.path === "string" &&
      typeof e.action === "string" &&
      typeof e.timestamp === "string",
  );
}

/** The file's text over the agent's current values: a field of the wrong type keeps the current one; unreadable JSON keeps them all, with no history. */
export function parseLocalAgentConfig(text: string, current: Omit<LocalAgentConfig, "editHistory">): LoadedConfig {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    value = null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value))
    return { config: { ...current, editHistory: [] }, rest: {} };
  const { systemPrompt, loadedSkills, loadedTools, loadedPlugins, editHistory, ...rest } = value as Record<
    string,
    unknown
  >;
  return {
    config: {
      systemPrompt: typeof systemPrompt === "string" ? systemPrompt : current.systemPrompt,
      loadedSkills: texts(loadedSkills) ?? current.loadedSkills,
      loadedTools: texts(loadedTools) ?? current.loadedTools,
      loadedPlugins: texts(loadedPlugins) ?? current.loadedPlugins,
      editHistory: edits(editHistory),
    },
    rest,
  };
}

/** The file's new text: two-space JSON with a final line break, the new edit first, at most twelve kept. */
export function configText(
  loaded: LoadedConfig,
  next: Omit<LocalAgentConfig, "editHistory">,
  edit: ConfigEdit,
): string {
  const editHistory = [edit, ...loaded.config.editHistory].slice(0, CONFIG_HISTORY_LIMIT);
  return `${JSON.stringify({ ...loaded.rest, ...next, editHistory }, null, 2)}\n`;
}

export async function readLocalAgentConfig(
  invoke: Invoke,
  path: string,
  current: Omit<LocalAgentConfig, "editHistory">,
): Promise<LoadedConfig> {
  const text = await invoke("desktop_read_workspace_text_file", { path });
  return parseLocalAgentConfig(typeof text === "string" ? text : "", current);
}

export interface SavePorts {
  invoke: Invoke;
  progress(text: string): void;
  now?(): Date;
}

const sameSet = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && new Set([...a, ...b]).size === a.length;

/** The history action and saved message of a save: what it changed, when it changed one thing only. */
export function saveAction(
  before: Omit<LocalAgentConfig, "editHistory">,
  next: Omit<LocalAgentConfig, "editHistory">,
): { action: string; what: string } {
  const changed: Array<{ action: string; what: string }> = [];
  if (before.systemPrompt !== next.systemPrompt) changed.push({ action: "Saved system prompt", what: "System prompt" });
  for (const [kind, key] of [
    ["skills", "loadedSkills"],
    ["tools", "loadedTools"],
    ["plugins", "loadedPlugins"],
  ] as const) {
    if (!sameSet(before[key], next[key])) changed.push({ action: `Saved loaded ${kind}`, what: `Loaded ${kind}` });
  }
  return changed.length === 1 ? changed[0] : { action: "Published Factory draft", what: "Factory draft" };
}

/** Saves a published Factory draft into the configuration file and answers the configuration now on disk. */
export async function saveLocalAgentConfig(
  path: string | null,
  loaded: LoadedConfig,
  next: Omit<LocalAgentConfig, "editHistory">,
  ports: SavePorts,
): Promise<{ loaded: LoadedConfig; message: string }> {
  if (!path) throw new Error(NO_WRITABLE_CONFIG);
  ports.progress(`Saving to ${path}…`);
  const { action, what } = saveAction(loaded.config, next);
  const edit = { path, action, timestamp: (ports.now?.() ?? new Date()).toLocaleString() };
  const contents = configText(loaded, next, edit);
  try {
    await ports.invoke("desktop_write_workspace_text_file", { path, contents });
  } catch (error) {
    const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
    throw new Error(message || "Unable to save agent config");
  }
  return {
    loaded: {
      config: { ...next, editHistory: [edit, ...loaded.config.editHistory].slice(0, CONFIG_HISTORY_LIMIT) },
      rest: loaded.rest,
    },
    message: `${what} saved to ${path}`,
  };
}

// Unsaved edits of an agent's configuration, per agent id, so that a build
// made again (recovered, or its session lost) starts from them.
const DRAFTS_KEY = "tamsu.agent-config-drafts.v1";
export type ConfigDraft = Partial<Omit<LocalAgentConfig, "editHistory">>;

function readDrafts(): Record<string, unknown> {
  try {
    const value = JSON.parse(localStorage.getItem(DRAFTS_KEY) ?? "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

/** The agent's unsaved edits; wrongly typed fields are dropped. */
export function readConfigDraft(agentId: string): ConfigDraft | null {
  const entry = readDrafts()[agentId];
  if (!entry || typeof entry !== "object") return null;
  const e = entry as Record<string, unknown>;
  const out: ConfigDraft = {};
  if (typeof e.systemPrompt === "string") out.systemPrompt = e.systemPrompt;
  for (const key of ["loadedSkills", "loadedTools", "loadedPlugins"] as const) {
    const list = texts(e[key]);
    if (list) out[key] = list;
  }
  return Object.keys(out).length ? out : null;
}

/** Keeps the agent's unsaved edits, or drops them (null). */
export function writeConfigDraft(agentId: string, draft: ConfigDraft | null): void {
  try {
    const all = readDrafts();
    if (draft) all[agentId] = draft;
    else delete all[agentId];
    localStorage.setItem(DRAFTS_KEY, JSON.stringify(all));
  } catch {
    // Storage failures leave the edits in the builder's draft only.
  }
}
