// The user's own local agent's route and access as the Factory saves them: its
// default model and thinking level in the project settings file its runtime
// reads (where new chats start), and its access and fallback model, which no
// runtime file holds, remembered by this window's storage.
import type { FactoryDraft } from "./targets";
import type { Invoke } from "./localAgentConfig";

export const LOCAL_AGENT_KEY = "tamsu.local-agent.v1";
export const ROUTE_UNAVAILABLE = "Model routing updates are unavailable for this runtime.";

export interface LocalAgentPrefs {
  access: FactoryDraft["access"];
  fallbackModel: string | null;
}

export function readLocalAgentPrefs(): LocalAgentPrefs {
  try {
    const raw = JSON.parse(localStorage.getItem(LOCAL_AGENT_KEY) ?? "null") as Record<string, unknown> | null;
    return {
      access: raw?.access === "participant-conversations" ? "participant-conversations" : "only-me",
      fallbackModel: typeof raw?.fallbackModel === "string" && raw.fallbackModel.trim() ? raw.fallbackModel : null,
    };
  } catch {
    return { access: "only-me", fallbackModel: null };
  }
}

export function writeLocalAgentPrefs(prefs: LocalAgentPrefs): void {
  try {
    localStorage.setItem(LOCAL_AGENT_KEY, JSON.stringify(prefs));
  } catch {
    // storage failures are ignored
  }
}

/** The agent's settings file among its identity files: a relative "settings.json" path. */
export function settingsFileOf(identityFiles: readonly string[] | null | undefined): string | null {
  return (
    (identityFiles ?? []).find((p) => /(^|\/)settings\.json$/.test(p) && !p.startsWith("/") && !p.includes("://")) ??
    null
  );
}

/**
 * Writes the route into the settings file, keeping everything else in it: `default_provider`, `default_model`
 * (the id without "<provider>/") and `default_thinking` (removed for the model's own default). A file that is not
 * a JSON object is left alone.
 */
export async function saveAgentRoute(
  invoke: Invoke,
  path: string,
  route: Pick<FactoryDraft, "provider" | "model" | "thinking">,
): Promise<string> {
  const model = (route.model ?? "").trim();
  const provider = (route.provider || (model.includes("/") ? model.slice(0, model.indexOf("/")) : "")).trim();
  const id = model.startsWith(`${provider}/`) ? model.slice(provider.length + 1) : model;
  if (!provider || !id) throw new Error("Choose a default model before publishing the route.");
  const text = await invoke("desktop_read_workspace_text_file", { path });
  let settings: unknown = {};
  if (typeof text === "string" && text.trim()) {
    try {
      settings = JSON.parse(text);
    } catch {
      settings = null;
    }
  }
  if (!settings || typeof settings !== "object" || Array.isArray(settings))
    throw new Error(`Unable to save the model route: ${path} is not a settings object.`);
  const next: Record<string, unknown> = {
    ...(settings as Record<string, unknown>),
    default_provider: provider,
    default_model: id,
  };
  if (route.thinking) next.default_thinking = route.thinking;
  else delete next.default_thinking;
  await invoke("desktop_write_workspace_text_file", { path, contents: `${JSON.stringify(next, null, 2)}\n` });
  return `Model routing saved to ${path}`;
}
