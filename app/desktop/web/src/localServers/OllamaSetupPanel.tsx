// The guided Ollama setup: install or open Ollama, start its server, pull a
// chat model, run it and save it as the provider's model. Model names are
// normalised and embedding models refused before any command runs.
import { useCallback, useEffect, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { PanelButton } from "../shared/PanelButton";
import {
  EMBEDDING_REFUSAL,
  activeModel,
  commandSummary,
  displayPath,
  filterOllamaLibrary,
  isEmbeddingModel,
  normalizeOllamaModel,
  ollamaNextStep,
  ollamaRunning,
  ollamaSizeSummary,
  parsePort,
  setupHeadline,
  type CommandRun,
  type OllamaFamily,
} from "./rules";
import { SetupTiles, commandMessage, useMountedRef, type SetupPanelProps } from "./SetupTiles";

interface Environment {
  appPath?: string | null;
  appVersion?: string | null;
  cliPath?: string | null;
  cliVersion?: string | null;
  cliSource?: string | null;
  notes?: string[];
}
interface Installed {
  id: string;
  size?: string;
  family?: string;
  parameterSize?: string;
  quantization?: string;
}

const LINKS = {
  library: "https://ollama.com/library",
  openai: "https://docs.ollama.com/openai",
  docs: "https://github.com/ollama/ollama/tree/main/docs",
};
const message = commandMessage;

export function OllamaSetupPanel({ endpoint, port, onRefreshAuth, onSaved, onEnterChat }: SetupPanelProps) {
  const [environment, setEnvironment] = useState<Environment | null>(null);
  const [envError, setEnvError] = useState<string | null>(null);
  const [status, setStatus] = useState<{ running: boolean; version?: string | null; detail?: string | null } | null>(
    null,
  );
  const [installed, setInstalled] = useState<Installed[]>([]);
  const [installedError, setInstalledError] = useState<string | null>(null);
  const [running, setRunning] = useState<Set<string>>(new Set());
  const [library, setLibrary] = useState<OllamaFamily[]>([]);
  const [libraryLoading, setLibraryLoading] = useState(false);
  const [loadingTags, setLoadingTags] = useState<Set<string>>(new Set());
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [filter, setFilter] = useState("");
  const [exact, setExact] = useState("llama3.2");
  const [showLibrary, setShowLibrary] = useState(false);
  const [showInstalled, setShowInstalled] = useState(true);
  const [showDetails, setShowDetails] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirmInstall, setConfirmInstall] = useState(false);
  const [pendingRemoval, setPendingRemoval] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const alive = useMountedRef();

  const loadEnvironment = useCallback(async () => {
    try {
      setEnvironment(await desktopCommand<Environment>("desktop_ollama_environment"));
      setEnvError(null);
    } catch (e) {
      setEnvError(message(e) || "Unable to inspect Ollama setup.");
    }
  }, []);
  const loadStatus = useCallback(async () => {
    try {
      setStatus(await desktopCommand("desktop_ollama_server_status", { baseUrl: endpoint }));
    } catch (e) {
      setStatus({ running: false, detail: message(e) || "Unable to reach Ollama.", version: null });
    }
  }, [endpoint]);
  const loadInstalled = useCallback(async () => {
    try {
      setInstalled((await desktopCommand<Installed[]>("desktop_ollama_installed_models", { baseUrl: endpoint })) ?? []);
      setInstalledError(null);
    } catch (e) {
      setInstalledError(message(e) || "Unable to read installed Ollama models.");
    }
  }, [endpoint]);
  const loadRunning = useCallback(async () => {
    try {
      const ids = await desktopCommand<string[]>("desktop_ollama_running_model_ids", { baseUrl: endpoint });
      const next = new Set((ids ?? []).map(normalizeOllamaModel));
      setRunning(next);
      return next;
    } catch {
      const none = new Set<string>();
      setRunning(none);
      return none;
    }
  }, [endpoint]);
  const loadLibrary = useCallback(async () => {
    setLibraryLoading(true);
    try {
      setLibrary((await desktopCommand<OllamaFamily[]>("desktop_ollama_catalog_models")) ?? []);
    } catch (e) {
      setError(message(e) || "Unable to fetch Ollama library.");
    } finally {
      if (alive.current) setLibraryLoading(false);
    }
  }, []);

  useEffect(() => {
    void Promise.all([loadEnvironment(), loadStatus(), loadInstalled(), loadRunning()]);
  }, [loadEnvironment, loadStatus, loadInstalled, loadRunning]);

  const act = async (id: string, label: string, run: () => Promise<CommandRun>, after?: () => Promise<void> | void) => {
    setBusy(id);
    setError(null);
    setNotice(`${label}…`);
    try {
      setNotice(commandSummary(await run()));
      await after?.();
      return true;
    } catch (e) {
      setNotice(null);
      setError(message(e) || label);
      return false;
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const refused = (name: string) => {
    if (isEmbeddingModel(name)) {
      setError(EMBEDDING_REFUSAL);
      return true;
    }
    return false;
  };
  const isRunning = (id: string) => ollamaRunning(id, running);
  const active = activeModel(installed, running, isRunning);
  const hasAppOrCli = Boolean(environment?.appPath || environment?.cliPath);
  const step = ollamaNextStep({
    hasAppOrCli,
    reachable: Boolean(status?.running),
    installed: installed[0]?.id ?? null,
    active,
    installConfirm: confirmInstall,
  });

  const install = async () => {
    if (!confirmInstall) {
      setConfirmInstall(true);
      setNotice("Click Confirm install/update to run the official Ollama installer helper on this computer.");
      return;
    }
    setConfirmInstall(false);
    await act(
      "install",
      hasAppOrCli ? "Updating Ollama" : "Installing Ollama",
      () => desktopCommand("desktop_ollama_install"),
      async () => {
        await Promise.all([loadEnvironment(), loadStatus(), loadInstalled(), loadRunning()]);
      },
    );
  };
  const start = () =>
    act(
      "server-start",
      "Starting Ollama",
      () => desktopCommand("desktop_ollama_start_server", { port: parsePort(port) ?? Number(port) }),
      async () => {
        await Promise.all([loadStatus(), loadInstalled(), loadRunning()]);
      },
    );
  const openApp = () =>
    act(
      "setup",
      "Opening Ollama",
      () => desktopCommand("desktop_ollama_open_app"),
      async () => {
        await Promise.all([loadEnvironment(), loadStatus()]);
      },
    );
  const pull = (name: string) => {
    const tag = normalizeOllamaModel(name);
    if (!tag || refused(tag)) return Promise.resolve(false);
    return act(
      `pull:${tag}`,
      `Pulling ${tag}`,
      () => desktopCommand("desktop_ollama_pull_model", { baseUrl: endpoint, model: tag }),
      async () => {
        await Promise.all([loadInstalled(), loadRunning()]);
        setNotice(`Pulled ${tag}. Run it to make it available in chat.`);
      },
    );
  };
  const saveModel = async (tag: string) => {
    const n = parsePort(port);
    if (n === null) throw new Error("Port must be between 1 and 65535");
    await desktopCommand("desktop_set_local_provider_port", { provider: "ollama", port: n, model: tag });
    onRefreshAuth();
  };
  const toggle = async (id: string) => {
    const tag = normalizeOllamaModel(id);
    const now = await loadRunning();
    if (ollamaRunning(id, now)) {
      await act(
        `stop:${tag}`,
        `Stopping ${tag}`,
        () => desktopCommand("desktop_ollama_stop_model", { baseUrl: endpoint, model: tag }),
        () =>
          setRunning((r) => {
            const next = new Set(r);
            next.delete(tag);
            next.delete(id);
            return next;
          }),
      );
      return;
    }
    if (refused(tag)) return;
    await act(
      `load:${tag}`,
      `Running ${tag}`,
      () => desktopCommand("desktop_ollama_load_model", { baseUrl: endpoint, model: tag }),
      async () => {
        await saveModel(tag);
        setRunning((r) => new Set(r).add(tag));
        setNotice(`Running and saved Ollama with ${tag}.`);
      },
    );
  };
  const remove = async (id: string) => {
    const tag = normalizeOllamaModel(id);
    if (pendingRemoval !== tag) {
      setPendingRemoval(tag);
      setNotice(`Click Remove again to stop ${tag} if running, then delete it from Ollama.`);
      return;
    }
    setPendingRemoval(null);
    await act(
      `delete:${tag}`,
      `Removing ${tag}`,
      () => desktopCommand("desktop_ollama_delete_model", { baseUrl: endpoint, model: tag }),
      async () => {
        await Promise.all([loadInstalled(), loadRunning()]);
      },
    );
  };
  const expand = async (family: OllamaFamily) => {
    setExpanded((s) => {
      const next = new Set(s);
      if (next.has(family.id)) next.delete(family.id);
      else next.add(family.id);
      return next;
    });
    if (family.variants.length > 0 || loadingTags.has(family.id)) return;
    setLoadingTags((s) => new Set(s).add(family.id));
    try {
      const variants = await desktopCommand<OllamaFamily["variants"]>("desktop_ollama_catalog_variants", {
        model: family.id,
      });
      setLibrary((list) => list.map((f) => (f.id === family.id ? { ...f, variants: variants ?? [] } : f)));
    } catch {
      setError(`Unable to fetch tags for ${family.id}.`);
    } finally {
      setLoadingTags((s) => {
        const next = new Set(s);
        next.delete(family.id);
        return next;
      });
    }
  };

  const save = async (enter: boolean) => {
    const tag = normalizeOllamaModel(active ?? installed[0]?.id ?? exact);
    if (!tag) {
      setError("Pull or run an Ollama chat model before saving.");
      return;
    }
    if (refused(tag)) return;
    setSaving(true);
    setError(null);
    setSaved(null);
    try {
      await saveModel(tag);
      onSaved?.();
      setNotice(`Saved Ollama with ${tag}.`);
      // Said beside the button too: the panel's notice may lie far above it.
      setSaved(`Saved Ollama with ${tag}.`);
      if (enter) await onEnterChat?.(`ollama/${tag}`);
    } catch (e) {
      setError(message(e) || "Unable to save Ollama.");
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const runNext = () => {
    switch (step.step) {
      case "install":
        return void install();
      case "start":
        return void start();
      case "library":
        setShowLibrary(true);
        if (library.length === 0) void loadLibrary();
        return;
      case "run":
        return installed[0] ? void toggle(installed[0].id) : undefined;
      default:
        return undefined;
    }
  };
  const busyLabel =
    busy === "install" ? (hasAppOrCli ? "Updating…" : "Installing…") : busy === "server-start" ? "Starting…" : null;
  const { shown, header } = filterOllamaLibrary(library, filter);
  const installedIds = new Set(installed.map((m) => normalizeOllamaModel(m.id)));
  const link = (url: string) =>
    void desktopCommand("desktop_open_external_url", { url }).catch(() =>
      console.warn("[ollama] Unable to open Ollama help URL"),
    );

  return (
    <div className="setup-panel" aria-label="Ollama setup">
      <header className="setup-head">
        <span className="provider-badge">{status?.running ? "Server running" : "Server stopped"}</span>
        <span className="provider-badge">{hasAppOrCli ? "Installed" : "Not installed"}</span>
        <span className="provider-badge">Ollama authentication</span>
        <h3>{setupHeadline("One Ollama model, pulled locally, ready for Tamsu chat.", step)}</h3>
        <p>
          Tamsu uses Ollama’s OpenAI-compatible endpoint for chat, while this panel uses Ollama’s native API for model
          pull, run, stop, and removal. Removing a model stops any running copy before deleting it from disk.
        </p>
        {step.step === "ready" ? (
          <span className="provider-badge">Ready</span>
        ) : (
          <PanelButton disabled={saving || busy === "install" || busy === "server-start"} onActivate={runNext}>
            {busyLabel ?? step.label}
          </PanelButton>
        )}
        <small>{step.hint}</small>
        <SetupTiles
          tiles={[
            {
              label: "App or CLI",
              detail: hasAppOrCli ? "Ollama resolved" : "install app",
              complete: hasAppOrCli,
              active: !hasAppOrCli && !status?.running,
            },
            {
              label: "Local server",
              detail: status?.running ? "API reachable" : "start server",
              complete: Boolean(status?.running),
              active: hasAppOrCli && !status?.running,
            },
            {
              label: "Installed model",
              detail: installed.length ? `${installed.length} chat models` : "pull a model",
              complete: installed.length > 0,
              active: Boolean(status?.running) && installed.length === 0,
            },
            {
              label: "Running model",
              detail: active ?? "load model",
              complete: Boolean(active),
              active: installed.length > 0 && !active,
            },
          ]}
        />
      </header>
      {notice || error ? (
        <div className={error ? "setup-box provider-error" : "setup-box"} role={error ? "alert" : "status"}>
          {error ?? notice}
        </div>
      ) : null}
      <section className="setup-card">
        <h4>Runtime endpoint</h4>
        <p>Ollama exposes OpenAI-compatible chat at `/v1/chat/completions`; native model controls use `/api/*`.</p>
        <PanelButton onActivate={() => void Promise.all([loadStatus(), loadInstalled(), loadRunning()])}>
          Refresh
        </PanelButton>
        <PanelButton disabled={busy === "install"} onActivate={() => void install()}>
          {busy === "install"
            ? hasAppOrCli
              ? "Updating…"
              : "Installing…"
            : confirmInstall
              ? "Confirm install/update"
              : hasAppOrCli
                ? "Update Ollama"
                : "Install Ollama"}
        </PanelButton>
        <PanelButton disabled={busy === "setup"} onActivate={() => void openApp()}>
          {busy === "setup" ? "Opening…" : "Open app"}
        </PanelButton>
        <PanelButton onActivate={() => setShowDetails((v) => !v)}>
          {showDetails ? "Hide details" : "Details"}
        </PanelButton>
        {showDetails ? (
          <dl>
            <dt>Endpoint</dt>
            <dd>{endpoint}</dd>
            <dt>Port</dt>
            <dd>{port}</dd>
            <dt>Server</dt>
            <dd>{status?.detail || "Unknown"}</dd>
            <dt>Active model</dt>
            <dd>{active ?? "None"}</dd>
            <dt>Service</dt>
            <dd>{displayPath(environment?.appPath)}</dd>
            <dt>CLI</dt>
            <dd>{displayPath(environment?.cliPath)}</dd>
            <dt>CLI source</dt>
            <dd>{environment?.cliSource || "Unknown"}</dd>
            <dt>Version</dt>
            <dd>{status?.version || environment?.cliVersion || environment?.appVersion || "Unknown"}</dd>
          </dl>
        ) : null}
        {envError ? <p className="provider-error">{envError}</p> : null}
        {(environment?.notes ?? []).map((n) => (
          <p key={n}>{n}</p>
        ))}
      </section>
      <section className="setup-card" aria-label="Installed locally">
        <h4>Installed locally</h4>
        <span>{installed.length} chat models</span>
        <p>
          Run loads the model through Ollama’s native API. Remove first stops a running copy, then deletes it from disk.
          Embedding models are filtered out because they cannot answer chat.
        </p>
        <PanelButton onActivate={() => setShowInstalled((v) => !v)}>{showInstalled ? "Hide" : "Show"}</PanelButton>
        {installedError ? <p className="provider-error">{installedError}</p> : null}
        {showInstalled && installed.length === 0 ? (
          <div>
            <p>No installed Ollama chat models yet.</p>
            <p>Pull a model from the library or enter an exact Ollama tag such as `llama3.2:latest`.</p>
            <PanelButton
              onActivate={() => {
                setShowLibrary(true);
                if (library.length === 0) void loadLibrary();
              }}
            >
              Browse library
            </PanelButton>
          </div>
        ) : null}
        {showInstalled ? (
          <ul className="setup-list">
            {installed.map((m) => {
              const tag = normalizeOllamaModel(m.id);
              const on = isRunning(m.id);
              return (
                <li key={m.id}>
                  <strong>{m.id}</strong> <span className="provider-badge">Installed</span>
                  {on ? <span className="provider-badge">Running</span> : null}
                  <span>{[m.size, m.family, m.parameterSize, m.quantization].filter(Boolean).join(" · ")}</span>
                  <PanelButton
                    disabled={busy === `load:${tag}` || busy === `stop:${tag}`}
                    onActivate={() => void toggle(m.id)}
                  >
                    {busy === `load:${tag}`
                      ? "Running…"
                      : busy === `stop:${tag}`
                        ? "Stopping…"
                        : on
                          ? "Running"
                          : "Run"}
                  </PanelButton>
                  <PanelButton disabled={busy === `delete:${tag}`} onActivate={() => void remove(m.id)}>
                    {busy === `delete:${tag}` ? "Removing…" : pendingRemoval === tag ? "Confirm remove" : "Remove"}
                  </PanelButton>
                </li>
              );
            })}
          </ul>
        ) : null}
      </section>
      <section className="setup-card" aria-label="Ollama library">
        <h4>Ollama library</h4>
        <span>{libraryLoading ? "Refreshing library…" : header}</span>
        <p>
          Pull a common family directly, expand it for exact tags, or type a model name from docs. Embeddings are
          omitted from this chat setup flow.
        </p>
        <PanelButton onActivate={() => setShowLibrary((v) => !v)}>
          {showLibrary ? "Hide library" : "Show library"}
        </PanelButton>
        <PanelButton onActivate={() => void loadLibrary()}>Refresh</PanelButton>
        <label>
          <span>Exact Ollama model</span>
          <input
            value={exact}
            onChange={(e) => setExact(e.target.value)}
            placeholder="llama3.2:latest"
            aria-label="Exact Ollama model"
          />
        </label>
        <PanelButton disabled={busy?.startsWith("pull:")} onActivate={() => void pull(exact)}>
          {busy?.startsWith("pull:") ? "Pulling…" : "Pull model"}
        </PanelButton>
        <input
          type="search"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          placeholder="Filter library"
          aria-label="Filter library"
        />
        <PanelButton onActivate={() => link(LINKS.library)}>Library</PanelButton>
        <PanelButton onActivate={() => link(LINKS.openai)}>OpenAI docs</PanelButton>
        <PanelButton onActivate={() => link(LINKS.docs)}>Docs</PanelButton>
        {showLibrary && library.length === 0 && !libraryLoading ? (
          <p>Load the Ollama library to browse popular chat models, or pull an exact tag above.</p>
        ) : null}
        {showLibrary ? (
          <ul className="setup-list">
            {shown.map(({ family, variants }) => (
              <li key={family.id}>
                <PanelButton className="setup-family" onActivate={() => void expand(family)}>
                  <strong>{family.id}</strong>
                </PanelButton>
                {installedIds.has(family.id) || installedIds.has(normalizeOllamaModel(family.id)) ? (
                  <span className="provider-badge">Installed</span>
                ) : null}
                {family.pulls ? <span>{family.pulls} pulls</span> : null}
                <p>{family.description || ollamaSizeSummary(family)}</p>
                {typeof family.tags === "number" ? <span>{family.tags} tags</span> : null}
                <PanelButton onActivate={() => void pull(family.id)}>Pull latest</PanelButton>
                <PanelButton onActivate={() => link(family.url ?? `${LINKS.library}/${encodeURIComponent(family.id)}`)}>
                  Details
                </PanelButton>
                {expanded.has(family.id) ? (
                  loadingTags.has(family.id) ? (
                    <p>Loading tags…</p>
                  ) : variants.length === 0 ? (
                    <p>No chat tags found for this family.</p>
                  ) : (
                    <ul>
                      {variants.map((v) => (
                        <li key={v.id}>
                          <strong>{v.id}</strong>{" "}
                          <span>{[v.size, v.context, v.input].filter(Boolean).join(" · ")}</span>
                          <PanelButton onActivate={() => void pull(v.id)}>Pull</PanelButton>
                          <PanelButton onActivate={() => link(v.url ?? family.url ?? LINKS.library)}>
                            Details
                          </PanelButton>
                        </li>
                      ))}
                    </ul>
                  )
                ) : null}
              </li>
            ))}
          </ul>
        ) : null}
      </section>
      <section className="setup-card setup-save">
        <h4>Ready at the end of setup</h4>
        <p>
          Save {normalizeOllamaModel(active ?? installed[0]?.id ?? exact) || "a model"} as the Ollama chat model
          {onEnterChat ? ", then enter your local agent chat" : ""}.
        </p>
        <PanelButton disabled={saving || busy !== null} onActivate={() => void save(Boolean(onEnterChat))}>
          {saving ? "Saving…" : onEnterChat ? "Save & enter chat" : "Save Ollama"}
        </PanelButton>
        {saved ? <p role="status">{saved}</p> : null}
      </section>
    </div>
  );
}
