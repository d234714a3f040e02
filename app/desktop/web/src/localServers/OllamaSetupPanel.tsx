// Ollama's part of the setup panel: install or open Ollama, start its
// server, pull a chat model, run it and save it as the provider's model.
// Model names are normalised and embedding models refused before any
// command runs.
import { useCallback, useEffect, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { PanelButton } from "../shared/PanelButton";
import {
  EMBEDDING_REFUSAL,
  activeModel,
  displayPath,
  filterOllamaLibrary,
  isEmbeddingModel,
  normalizeOllamaModel,
  ollamaNextStep,
  ollamaRunning,
  ollamaSizeSummary,
  parsePort,
  type OllamaFamily,
  toggledIn,
  without,
} from "./rules";
import { CatalogueCard, DetailList, LocalServerSetupPanel, SearchField, commandMessage as message } from "./SetupPanel";
import type { ActionRules, LocalServerView, SetupPanelProps, SetupRun } from "./SetupPanel";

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
const link = (url: string) =>
  void desktopCommand("desktop_open_external_url", { url }).catch(() =>
    console.warn("[ollama] Unable to open Ollama help URL"),
  );
// Ollama's actions show their label as the error of a failure and read nothing again on their own.
const RULES: ActionRules = { failure: (m, label) => m || label };

export function OllamaSetupPanel(props: SetupPanelProps) {
  return <LocalServerSetupPanel server={useOllama} {...props} />;
}

function useOllama({ endpoint, port, onRefreshAuth, onSaved, onEnterChat }: SetupPanelProps, run: SetupRun) {
  const { busy, setNotice, setError, alive, read } = run;
  run.follow(RULES);
  const act = run.act;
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
  const [exact, setExact] = useState("llama3.2");
  const [pendingRemoval, setPendingRemoval] = useState<string | null>(null);
  const confirmInstall = run.confirm === "install";

  const shown = (fallback: string) => (m: string) => m || fallback;
  const loadEnvironment = useCallback(
    () =>
      read(
        () => desktopCommand<Environment>("desktop_ollama_environment"),
        setEnvironment,
        setEnvError,
        shown("Unable to inspect Ollama setup."),
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  // A failed read shows the server as not running, with the failure as its detail.
  const loadStatus = useCallback(
    () =>
      read(
        () => desktopCommand<NonNullable<typeof status>>("desktop_ollama_server_status", { baseUrl: endpoint }),
        setStatus,
        (failure) => failure !== null && setStatus({ running: false, detail: failure, version: null }),
        shown("Unable to reach Ollama."),
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [endpoint],
  );
  const loadInstalled = useCallback(
    () =>
      read(
        async () => (await desktopCommand<Installed[]>("desktop_ollama_installed_models", { baseUrl: endpoint })) ?? [],
        setInstalled,
        setInstalledError,
        shown("Unable to read installed Ollama models."),
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [endpoint],
  );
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
      setError(shown("Unable to fetch Ollama library.")(message(e)));
    } finally {
      if (alive.current) setLibraryLoading(false);
    }
  }, [alive, setError]);

  useEffect(() => {
    void Promise.all([loadEnvironment(), loadStatus(), loadInstalled(), loadRunning()]);
  }, [loadEnvironment, loadStatus, loadInstalled, loadRunning]);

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

  const install = () =>
    run.twoClick(
      "install",
      "Click Confirm install/update to run the official Ollama installer helper on this computer.",
      () =>
        act(
          "install",
          hasAppOrCli ? "Updating Ollama" : "Installing Ollama",
          () => desktopCommand("desktop_ollama_install"),
          async () => {
            await Promise.all([loadEnvironment(), loadStatus(), loadInstalled(), loadRunning()]);
          },
        ),
    );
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
  const toggle = (id: string) => {
    const tag = normalizeOllamaModel(id);
    return run.runOrStop({
      tag,
      runsNow: async () => ollamaRunning(id, await loadRunning()),
      stop: () => desktopCommand("desktop_ollama_stop_model", { baseUrl: endpoint, model: tag }),
      stopped: () => setRunning((r) => without(r, [tag, id])),
      refused: () => refused(tag),
      load: () => desktopCommand("desktop_ollama_load_model", { baseUrl: endpoint, model: tag }),
      loaded: async () => {
        await saveModel(tag);
        setRunning((r) => new Set(r).add(tag));
        setNotice(`Running and saved Ollama with ${tag}.`);
      },
    });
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
    setExpanded((s) => toggledIn(s, family.id));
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
  const browse = () => {
    run.setShowCatalogue(true);
    if (library.length === 0) void loadLibrary();
  };

  const chosen = normalizeOllamaModel(active ?? installed[0]?.id ?? exact);
  const save = async (enter: boolean) => {
    const tag = chosen;
    if (!tag) {
      setError("Pull or run an Ollama chat model before saving.");
      return;
    }
    if (refused(tag)) return;
    await run.save(
      async () => {
        await saveModel(tag);
        onSaved?.();
        return `Saved Ollama with ${tag}.`;
      },
      async () => {
        if (enter) await onEnterChat?.(`ollama/${tag}`);
      },
      shown("Unable to save Ollama."),
    );
  };

  const runNext = () => {
    switch (step.step) {
      case "install":
        return void install();
      case "start":
        return void start();
      case "library":
        return browse();
      case "run":
        return installed[0] ? void toggle(installed[0].id) : undefined;
      default:
        return undefined;
    }
  };
  const installing = hasAppOrCli ? "Updating…" : "Installing…";
  const busyLabel = busy === "install" ? installing : busy === "server-start" ? "Starting…" : null;

  const view: LocalServerView = {
    label: "Ollama setup",
    badges: [
      status?.running ? "Server running" : "Server stopped",
      hasAppOrCli ? "Installed" : "Not installed",
      "Ollama authentication",
    ],
    aim: "One Ollama model, pulled locally, ready for Tamsu chat.",
    intro:
      "Tamsu uses Ollama’s OpenAI-compatible endpoint for chat, while this panel uses Ollama’s native API for model pull, run, stop, and removal. Removing a model stops any running copy before deleting it from disk.",
    step,
    next: {
      label: busyLabel ?? step.label,
      disabled: run.saving || busy === "install" || busy === "server-start",
      run: runNext,
    },
    tiles: [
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
    ],
    tilesInHead: true,
    noticeInHead: false,
    runtime: (
      <section className="setup-card">
        <h4>Runtime endpoint</h4>
        <p>Ollama exposes OpenAI-compatible chat at `/v1/chat/completions`; native model controls use `/api/*`.</p>
        <PanelButton onActivate={() => void Promise.all([loadStatus(), loadInstalled(), loadRunning()])}>
          Refresh
        </PanelButton>
        <PanelButton disabled={busy === "install"} onActivate={() => void install()}>
          {busy === "install"
            ? installing
            : confirmInstall
              ? "Confirm install/update"
              : hasAppOrCli
                ? "Update Ollama"
                : "Install Ollama"}
        </PanelButton>
        <PanelButton disabled={busy === "setup"} onActivate={() => void openApp()}>
          {busy === "setup" ? "Opening…" : "Open app"}
        </PanelButton>
        <PanelButton onActivate={run.toggleDetails}>{run.showDetails ? "Hide details" : "Details"}</PanelButton>
        {run.showDetails ? (
          <DetailList
            rows={[
              ["Endpoint", endpoint],
              ["Port", port],
              ["Server", status?.detail || "Unknown"],
              ["Active model", active ?? "None"],
              ["Service", displayPath(environment?.appPath)],
              ["CLI", displayPath(environment?.cliPath)],
              ["CLI source", environment?.cliSource || "Unknown"],
              ["Version", status?.version || environment?.cliVersion || environment?.appVersion || "Unknown"],
            ]}
          />
        ) : null}
        {envError ? <p className="provider-error">{envError}</p> : null}
        {(environment?.notes ?? []).map((n) => (
          <p key={n}>{n}</p>
        ))}
      </section>
    ),
    installed: {
      onRun: (id) => void toggle(id),
      count: `${installed.length} chat models`,
      intro:
        "Run loads the model through Ollama’s native API. Remove first stops a running copy, then deletes it from disk. Embedding models are filtered out because they cannot answer chat.",
      toggle: ["Hide", "Show"],
      error: installedError,
      empty: (
        <div>
          <p>No installed Ollama chat models yet.</p>
          <p>Pull a model from the library or enter an exact Ollama tag such as `llama3.2:latest`.</p>
          <PanelButton onActivate={browse}>Browse library</PanelButton>
        </div>
      ),
      rows: installed.map((m) => {
        const tag = normalizeOllamaModel(m.id);
        return {
          id: m.id,
          tag,
          running: isRunning(m.id),
          detail: [m.size, m.family, m.parameterSize, m.quantization].filter(Boolean).join(" · "),
          after: (
            <PanelButton disabled={busy === `delete:${tag}`} onActivate={() => void remove(m.id)}>
              {busy === `delete:${tag}` ? "Removing…" : pendingRemoval === tag ? "Confirm remove" : "Remove"}
            </PanelButton>
          ),
        };
      }),
    },
    catalogue: (
      <LibraryCard
        library={library}
        loading={libraryLoading}
        loadingTags={loadingTags}
        expanded={expanded}
        installed={new Set(installed.map((m) => normalizeOllamaModel(m.id)))}
        exact={exact}
        setExact={setExact}
        run={run}
        refresh={() => void loadLibrary()}
        pull={(name) => void pull(name)}
        expand={(family) => void expand(family)}
      />
    ),
    save: {
      text: `Save ${chosen || "a model"} as the Ollama chat model${onEnterChat ? ", then enter your local agent chat" : ""}.`,
      button: onEnterChat ? "Save & enter chat" : "Save Ollama",
      disabled: run.saving || busy !== null,
      onSave: () => void save(Boolean(onEnterChat)),
    },
  };
  return view;
}

interface LibraryCardProps {
  library: OllamaFamily[];
  loading: boolean;
  loadingTags: Set<string>;
  expanded: Set<string>;
  installed: Set<string>;
  exact: string;
  setExact(exact: string): void;
  run: SetupRun;
  refresh(): void;
  pull(name: string): void;
  expand(family: OllamaFamily): void;
}

// The filter is the card's own.
function LibraryCard(p: LibraryCardProps) {
  const [filter, setFilter] = useState("");
  const { shown, header } = filterOllamaLibrary(p.library, filter);
  const pulling = p.run.busy?.startsWith("pull:");
  return (
    <CatalogueCard
      label="Ollama library"
      count={p.loading ? "Refreshing library…" : header}
      intro="Pull a common family directly, expand it for exact tags, or type a model name from docs. Embeddings are omitted from this chat setup flow."
      run={p.run}
      toggle={["Hide library", "Show library"]}
    >
      <PanelButton onActivate={p.refresh}>Refresh</PanelButton>
      <label>
        <span>Exact Ollama model</span>
        <input
          value={p.exact}
          onChange={(e) => p.setExact(e.target.value)}
          placeholder="llama3.2:latest"
          aria-label="Exact Ollama model"
        />
      </label>
      <PanelButton disabled={pulling} onActivate={() => p.pull(p.exact)}>
        {pulling ? "Pulling…" : "Pull model"}
      </PanelButton>
      <SearchField label="Filter library" placeholder="Filter library" value={filter} onChange={setFilter} />
      <PanelButton onActivate={() => link(LINKS.library)}>Library</PanelButton>
      <PanelButton onActivate={() => link(LINKS.openai)}>OpenAI docs</PanelButton>
      <PanelButton onActivate={() => link(LINKS.docs)}>Docs</PanelButton>
      {p.run.showCatalogue && p.library.length === 0 && !p.loading ? (
        <p>Load the Ollama library to browse popular chat models, or pull an exact tag above.</p>
      ) : null}
      {p.run.showCatalogue ? (
        <ul className="setup-list">
          {shown.map(({ family, variants }) => (
            <li key={family.id}>
              <PanelButton className="setup-family" onActivate={() => p.expand(family)}>
                <strong>{family.id}</strong>
              </PanelButton>
              {p.installed.has(family.id) || p.installed.has(normalizeOllamaModel(family.id)) ? (
                <span className="provider-badge">Installed</span>
              ) : null}
              {family.pulls ? <span>{family.pulls} pulls</span> : null}
              <p>{family.description || ollamaSizeSummary(family)}</p>
              {typeof family.tags === "number" ? <span>{family.tags} tags</span> : null}
              <PanelButton onActivate={() => p.pull(family.id)}>Pull latest</PanelButton>
              <PanelButton onActivate={() => link(family.url ?? `${LINKS.library}/${encodeURIComponent(family.id)}`)}>
                Details
              </PanelButton>
              {p.expanded.has(family.id) ? (
                p.loadingTags.has(family.id) ? (
                  <p>Loading tags…</p>
                ) : variants.length === 0 ? (
                  <p>No chat tags found for this family.</p>
                ) : (
                  <ul>
                    {variants.map((v) => (
                      <li key={v.id}>
                        <strong>{v.id}</strong> <span>{[v.size, v.context, v.input].filter(Boolean).join(" · ")}</span>
                        <PanelButton onActivate={() => p.pull(v.id)}>Pull</PanelButton>
                        <PanelButton onActivate={() => link(v.url ?? family.url ?? LINKS.library)}>Details</PanelButton>
                      </li>
                    ))}
                  </ul>
                )
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
    </CatalogueCard>
  );
}
