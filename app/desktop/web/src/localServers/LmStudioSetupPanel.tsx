// The guided LM Studio setup: find the app and `lms`, start the local
// server, get an exact catalogue variant, run it and save the connection.
// Every probe and action is a desktop command; the panel only sequences them.
import { useCallback, useEffect, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { PanelButton } from "../shared/PanelButton";
import {
  LM_PORT_INVALID,
  activeModel,
  commandSummary,
  displayPath,
  isPasskeyProblem,
  lmNextStep,
  lmStudioErrorText,
  lmTiles,
  parsePort,
  searchLmCatalog,
  setupHeadline,
  sizeBadge,
  type CatalogFamily,
  type CommandRun,
  type LmEnvironment,
} from "./rules";
import { SetupTiles, commandMessage, useMountedRef, type SetupPanelProps } from "./SetupTiles";

interface Installed {
  id: string;
  name?: string;
  size?: string;
  architecture?: string;
}

const CATALOG_URL = "https://lmstudio.ai/models";

// A catalogue page in the browser; a failure is only logged.
function openPage(url: string | null | undefined) {
  void desktopCommand("desktop_open_external_url", { url: url || CATALOG_URL }).catch(() =>
    console.warn("[lm-studio] Unable to open LM Studio help URL"),
  );
}
const message = commandMessage;

export function LmStudioSetupPanel({
  endpoint,
  port: initialPort,
  onRefreshAuth,
  onSaved,
  onEnterChat,
}: SetupPanelProps) {
  const [environment, setEnvironment] = useState<LmEnvironment | null>(null);
  const [envError, setEnvError] = useState<string | null>(null);
  const [status, setStatus] = useState<{ running: boolean; detail?: string } | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [installed, setInstalled] = useState<Installed[]>([]);
  const [installedError, setInstalledError] = useState<string | null>(null);
  const [running, setRunning] = useState<Set<string>>(new Set());
  const [catalog, setCatalog] = useState<CatalogFamily[]>([]);
  const [search, setSearch] = useState("");
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [showCatalog, setShowCatalog] = useState(false);
  const [showInstalled, setShowInstalled] = useState(true);
  const [showDetails, setShowDetails] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<"install" | "repair" | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const [flag, setFlag] = useState<string | null>(null);
  const port = initialPort;
  const alive = useMountedRef();

  const loadEnvironment = useCallback(async () => {
    try {
      setEnvironment(await desktopCommand<LmEnvironment>("desktop_lm_studio_environment"));
      setEnvError(null);
    } catch (e) {
      setEnvError(lmStudioErrorText(message(e), "Unable to inspect LM Studio setup."));
    }
  }, []);
  const loadInstalled = useCallback(async () => {
    try {
      setInstalled((await desktopCommand<Installed[]>("desktop_lm_studio_installed_models")) ?? []);
      setInstalledError(null);
    } catch (e) {
      setInstalledError(lmStudioErrorText(message(e), "Unable to read installed LM Studio models."));
    }
  }, []);
  const loadStatus = useCallback(async () => {
    try {
      const s = await desktopCommand<{ running: boolean; detail?: string }>("desktop_lm_studio_server_status");
      setStatus(s);
      setStatusError(null);
      return s;
    } catch (e) {
      setStatus(null);
      setStatusError(lmStudioErrorText(message(e), "Unable to read LM Studio server status."));
      return null;
    }
  }, []);
  const loadRunning = useCallback(async () => {
    if (!endpoint.trim()) return running;
    try {
      const ids = await desktopCommand<string[]>("desktop_lm_studio_loaded_model_ids", { baseUrl: endpoint });
      const next = new Set(ids ?? []);
      setRunning(next);
      return next;
    } catch {
      console.warn("[lm-studio] Unable to refresh LM Studio loaded models");
      return running;
    }
  }, [endpoint, running]);
  const loadCatalog = useCallback(async () => {
    setBusy("catalog");
    try {
      setCatalog((await desktopCommand<CatalogFamily[]>("desktop_lm_studio_catalog_models")) ?? []);
    } catch (e) {
      setError(lmStudioErrorText(message(e), "Unable to fetch LM Studio catalog."));
    } finally {
      setBusy((b) => (b === "catalog" ? null : b));
    }
  }, []);

  useEffect(() => {
    void loadEnvironment();
    void loadCatalog();
    void loadInstalled();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    void loadRunning();
    void loadStatus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [endpoint]);

  const act = async (id: string, label: string, run: () => Promise<CommandRun>, after?: () => Promise<void> | void) => {
    setBusy(id);
    setError(null);
    setNotice(`${label}…`);
    try {
      const result = await run();
      setNotice(commandSummary(result));
      if (id.startsWith("get:") || id.startsWith("remove:")) await loadInstalled();
      if (id.startsWith("load:") || id.startsWith("stop:") || id.startsWith("remove:")) {
        onRefreshAuth();
        await loadRunning();
      }
      await after?.();
      return true;
    } catch (e) {
      setNotice(null);
      setError(lmStudioErrorText(message(e), `Unable to run ${label.toLowerCase()}.`));
      if (/^(load|stop|remove):/.test(id)) await loadRunning();
      return false;
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const active = activeModel(installed, running);
  const first = installed[0]?.id ?? null;
  const passkey = [installedError, error, statusError, envError].some((m) => isPasskeyProblem(m));
  const step = lmNextStep({
    environment,
    serverRunning: Boolean(status?.running),
    installedCount: installed.length,
    activeModel: active,
    installConfirm: confirm === "install",
    port,
    firstInstalled: first,
  });

  const install = async () => {
    if (confirm !== "install") {
      setConfirm("install");
      setNotice("Click Confirm install/update to run the official LM Studio installer helper on this computer.");
      return;
    }
    setConfirm(null);
    await act(
      "install",
      "Installing LM Studio",
      () => desktopCommand("desktop_lm_studio_install"),
      async () => {
        await loadEnvironment();
        await loadInstalled();
      },
    );
  };
  const repair = async () => {
    if (confirm !== "repair") {
      setConfirm("repair");
      setNotice(
        "Click Confirm repair to quit LM Studio, remove only stale lms passkey files, reinstall/update the LM Studio helper, and reopen LM Studio. Downloaded models are kept.",
      );
      return;
    }
    setConfirm(null);
    await act(
      "refresh-install",
      "Repairing LM Studio lms install",
      () => desktopCommand("desktop_lm_studio_refresh_install"),
      async () => {
        await loadEnvironment();
        await loadInstalled();
        await loadStatus();
      },
    );
  };
  const flagged = async (name: string, work: () => Promise<void>) => {
    setFlag(name);
    try {
      await work();
    } finally {
      if (alive.current) setFlag(null);
    }
  };
  const openApp = () =>
    flagged("open", async () => {
      try {
        setNotice(commandSummary(await desktopCommand("desktop_lm_studio_open_app")));
        setTimeout(() => {
          void loadEnvironment();
          void loadInstalled();
        }, 2000);
      } catch (e) {
        setError(lmStudioErrorText(message(e), "Unable to open LM Studio."));
      }
    });
  const addPath = () =>
    flagged("path", async () => {
      try {
        setNotice(commandSummary(await desktopCommand("desktop_lm_studio_repair_cli_path")));
        await loadEnvironment();
        await loadInstalled();
      } catch (e) {
        setError(lmStudioErrorText(message(e), "Unable to add lms to PATH."));
      }
    });
  const startServer = async () => {
    const n = parsePort(port);
    if (n === null) {
      setError(LM_PORT_INVALID);
      return;
    }
    setBusy("server-start");
    setError(null);
    setNotice(`Starting LM Studio local server on port ${n}…`);
    try {
      setNotice(commandSummary(await desktopCommand("desktop_lm_studio_start_server", { port: n })));
      await loadStatus();
      await loadRunning();
    } catch (e) {
      setNotice(null);
      setError(lmStudioErrorText(message(e), "Unable to start LM Studio local server."));
      await loadStatus();
    } finally {
      setBusy(null);
    }
  };
  const stopServer = async () => {
    setBusy("server-stop");
    setError(null);
    setNotice("Stopping LM Studio local server…");
    try {
      setNotice(commandSummary(await desktopCommand("desktop_lm_studio_stop_server")));
      await loadStatus();
    } catch (e) {
      setNotice(null);
      setError(lmStudioErrorText(message(e), "Unable to stop LM Studio local server."));
    } finally {
      setBusy(null);
    }
  };

  // Saves port and model; the server must run (started once when it does not).
  const saveConnection = async (model: string | null) => {
    const n = parsePort(port);
    if (n === null) throw new Error(LM_PORT_INVALID);
    let s = await loadStatus();
    if (!s?.running) {
      await desktopCommand("desktop_lm_studio_start_server", { port: n });
      s = await loadStatus();
    }
    if (!s?.running)
      throw new Error(
        "LM Studio has a loaded model, but its local server is not running. Start the local server, then save again.",
      );
    await desktopCommand("desktop_set_local_provider_port", { provider: "lm-studio", port: n, model: model ?? null });
    onRefreshAuth();
  };

  const toggleModel = async (id: string) => {
    const now = await loadRunning();
    if (now.has(id)) {
      await act(
        `stop:${id}`,
        `Stopping ${id}`,
        () => desktopCommand("desktop_lm_studio_stop_model", { model: id }),
        () =>
          setRunning((r) => {
            const next = new Set(r);
            next.delete(id);
            return next;
          }),
      );
      return;
    }
    await act(
      `load:${id}`,
      `Running ${id}`,
      () => desktopCommand("desktop_lm_studio_load_model", { model: id }),
      async () => {
        setRunning((r) => new Set(r).add(id));
        await saveConnection(id);
        setNotice(`Running and saved LM Studio with ${id}.`);
      },
    );
  };
  const getVariant = (variant: { id: string; size?: string }) =>
    act(
      `get:${variant.id}`,
      `Getting ${variant.id}`,
      () => desktopCommand("desktop_lm_studio_get_model", { model: variant.id }),
      () =>
        setInstalled((list) =>
          list.some((m) => m.id === variant.id)
            ? list
            : [...list, { id: variant.id, name: variant.id, size: variant.size }],
        ),
    );

  const canEnter = Boolean(onEnterChat || onSaved);
  const save = async (enter: boolean) => {
    setSaving(true);
    setError(null);
    setSaved(null);
    try {
      await saveConnection(active);
      const done = enter && canEnter ? "LM Studio saved. Opening chat…" : "LM Studio connection saved.";
      setNotice(done);
      // Said beside the button too: the panel's notice may lie far above it.
      setSaved(done);
      if (enter) {
        if (onEnterChat) await onEnterChat(active ? `lm-studio/${active}` : undefined);
        else onSaved?.();
      }
    } catch (e) {
      setError(lmStudioErrorText(message(e), "Unable to save LM Studio connection."));
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const runNext = () => {
    switch (step.step) {
      case "check":
        return void flagged("check", loadEnvironment);
      case "install":
        return void install();
      case "path":
        return void addPath();
      case "start":
        return void startServer();
      case "catalog":
        setShowCatalog(true);
        return setNotice("Catalog opened. Choose a family, then Get an exact model variant.");
      case "run":
        return first ? void toggleModel(first) : undefined;
      default:
        return undefined;
    }
  };
  const nextDisabled =
    saving ||
    flag !== null ||
    ["install", "refresh-install", "server-start", first ? `load:${first}` : ""].includes(busy ?? "");
  const { shown, header } = searchLmCatalog(catalog, search, expanded);
  const variantSize = (id: string) => catalog.flatMap((f) => f.variants).find((v) => v.id === id)?.size;
  const familyOf = (id: string) => catalog.find((f) => f.variants.some((v) => v.id === id))?.name;
  const catalogUrlOf = (id: string) => {
    const family = catalog.find((f) => f.variants.some((v) => v.id === id));
    return family?.variants.find((v) => v.id === id)?.url ?? family?.url ?? null;
  };

  return (
    <div className="setup-panel" aria-label="LM Studio setup">
      <header className="setup-head">
        <span className="provider-badge">LM Studio authentication</span>
        <h3>{setupHeadline("One local model, loaded correctly, ready for Tamsu chat.", step)}</h3>
        <p>
          Tamsu treats LM Studio like a local chat provider: resolve `lms`, start the server, install an exact variant,
          then run it with the best supported context instead of the 4k default.
        </p>
        {step.step === "ready" ? (
          <span className="provider-badge">Ready</span>
        ) : (
          <PanelButton disabled={nextDisabled} onActivate={runNext}>
            {step.label}
          </PanelButton>
        )}
        <small>{step.hint}</small>
        {notice || error ? (
          <div className={error ? "setup-box provider-error" : "setup-box"} role={error ? "alert" : "status"}>
            {error ?? notice}
            {passkey ? (
              <PanelButton onActivate={() => void repair()}>
                {confirm === "repair" ? "Confirm repair" : "Repair lms install"}
              </PanelButton>
            ) : null}
          </div>
        ) : null}
      </header>
      <section className="setup-card">
        <h4>Current runtime</h4>
        <p>Tamsu uses this OpenAI-compatible endpoint for chat and checks running models with lms.</p>
        <code>{endpoint}</code>
        <span className="provider-badge">{status?.running ? "Server running" : "Server stopped"}</span>
        <p>{statusError ?? status?.detail ?? "Check whether LM Studio’s local server is running before chatting."}</p>
        <dl>
          <dt>Port</dt>
          <dd>{port}</dd>
          <dt>Discovery</dt>
          <dd>/v1/models</dd>
          <dt>Active local model</dt>
          <dd>{active ?? "No model running"}</dd>
        </dl>
        <PanelButton
          onActivate={() => {
            onRefreshAuth();
            void loadRunning();
            void loadStatus();
          }}
        >
          Refresh status
        </PanelButton>
        {active ? (
          <PanelButton
            title="Stop this running LM Studio model without stopping the local server"
            disabled={busy === `stop:${active}`}
            onActivate={() => void toggleModel(active)}
          >
            {busy === `stop:${active}` ? "Stopping model…" : "Stop model"}
          </PanelButton>
        ) : null}
        {status?.running ? (
          <PanelButton disabled={busy === "server-stop"} onActivate={() => void stopServer()}>
            {busy === "server-stop" ? "Stopping server…" : "Stop server"}
          </PanelButton>
        ) : (
          <PanelButton disabled={busy === "server-start"} onActivate={() => void startServer()}>
            {busy === "server-start" ? "Starting server…" : "Start local server"}
          </PanelButton>
        )}
      </section>
      <SetupTiles
        tiles={lmTiles({
          environment,
          serverRunning: Boolean(status?.running),
          installedCount: installed.length,
          activeModel: active,
          installConfirm: false,
          port,
          firstInstalled: first,
        })}
      />
      <section className="setup-card">
        <h4>LM Studio setup</h4>
        <span className="provider-badge">{environment?.cliPath ? "CLI ready" : "CLI missing"}</span>
        {environment?.cliInShellPath ? <span className="provider-badge">PATH configured</span> : null}
        <PanelButton disabled={flag === "check"} onActivate={() => void flagged("check", loadEnvironment)}>
          {flag === "check" ? "Checking…" : "Check setup"}
        </PanelButton>
        <PanelButton disabled={flag === "open"} onActivate={() => void openApp()}>
          {flag === "open" ? "Opening…" : "Open LM Studio"}
        </PanelButton>
        <PanelButton disabled={flag === "path"} onActivate={() => void addPath()}>
          {flag === "path" ? "Adding…" : "Add lms to PATH"}
        </PanelButton>
        {passkey ? (
          <PanelButton disabled={busy === "refresh-install"} onActivate={() => void repair()}>
            {busy === "refresh-install" ? "Repairing…" : confirm === "repair" ? "Confirm repair" : "Repair lms install"}
          </PanelButton>
        ) : null}
        <PanelButton onActivate={() => setShowDetails((v) => !v)}>
          {showDetails ? "Hide details" : "Details"}
        </PanelButton>
        {showDetails ? (
          <dl>
            <dt>LM Studio AppImage</dt>
            <dd>
              {displayPath(environment?.appPath, environment?.homePath?.replace(/\/\.lmstudio$/, ""))}
              {environment?.appVersion ? ` Version ${environment.appVersion}` : ""}
            </dd>
            <dt>lms CLI</dt>
            <dd>
              {displayPath(environment?.cliPath)}
              {environment?.cliVersion ? ` Version ${environment.cliVersion}` : ""}
              {environment?.cliSource ? ` Source ${environment.cliSource}` : ""}
            </dd>
            <dt>LM Studio home</dt>
            <dd>
              {displayPath(environment?.homePath)}
              {environment?.binPath ? ` bin ${displayPath(environment.binPath)}` : ""}
            </dd>
            <dt>Shell path</dt>
            <dd>
              {environment?.cliInShellPath ? "lms is available from shell PATH" : "lms is not in shell PATH yet"}
              {environment?.shellConfigPaths?.length
                ? ` ${environment.shellConfigPaths.map((p) => displayPath(p)).join(" · ")}`
                : ""}
            </dd>
          </dl>
        ) : null}
        {passkey ? (
          <p className="provider-error">
            Invalid lms passkey detected. Use Repair lms install to quit LM Studio, clean only stale CLI passkey files,
            reinstall/update the official helper, and reopen LM Studio. Downloaded models are preserved.
          </p>
        ) : null}
        {envError ? (
          <p className="provider-error">{envError}</p>
        ) : (
          (environment?.notes ?? []).map((n) => <p key={n}>{n}</p>)
        )}
      </section>
      <section className="setup-card" aria-label="Installed locally">
        <h4>Installed locally</h4>
        <span>{installed.length} models</span>
        <p>
          This list comes from `lms ls --json`. Run clears stale LM Studio instances, then reloads with the best
          supported context length.
        </p>
        <PanelButton onActivate={() => setShowInstalled((v) => !v)}>
          {showInstalled ? "Hide models" : `Show ${installed.length || "installed"} models`}
        </PanelButton>
        <PanelButton
          onActivate={() => {
            void loadInstalled();
            void loadRunning();
          }}
        >
          Refresh installed
        </PanelButton>
        {installedError ? <p className="provider-error">{installedError}</p> : null}
        {showInstalled && installed.length === 0 ? (
          <div>
            <p>No installed LM Studio models yet.</p>
            <p>Open the catalog, expand a family, and click Get on the exact variant you want Tamsu to run.</p>
            <PanelButton onActivate={() => setShowCatalog(true)}>Browse catalog</PanelButton>
          </div>
        ) : null}
        {showInstalled ? (
          <ul className="setup-list">
            {installed.map((m) => {
              const isRunning = running.has(m.id);
              return (
                <li key={m.id}>
                  <strong>{m.id}</strong> <span className="provider-badge">Installed</span>
                  {isRunning ? <span className="provider-badge">Running</span> : null}
                  <span>
                    {[m.size ?? variantSize(m.id), familyOf(m.id), m.architecture].filter(Boolean).join(" · ")}
                  </span>
                  <PanelButton
                    title={isRunning ? "Running — click to stop" : "Run this installed model"}
                    disabled={busy === `load:${m.id}` || busy === `stop:${m.id}`}
                    onActivate={() => void toggleModel(m.id)}
                  >
                    {busy === `load:${m.id}`
                      ? "Running…"
                      : busy === `stop:${m.id}`
                        ? "Stopping…"
                        : isRunning
                          ? "Running"
                          : "Run"}
                  </PanelButton>
                  <PanelButton onActivate={() => openPage(catalogUrlOf(m.id))}>Details</PanelButton>
                </li>
              );
            })}
          </ul>
        ) : null}
      </section>
      <section className="setup-card" aria-label="Full LM Studio model catalog">
        <h4>Full LM Studio model catalog</h4>
        <span>{busy === "catalog" ? "Refreshing catalog…" : header}</span>
        <p>
          Families stay folded by default. Catalog rows install variants; runtime controls live in the Installed locally
          list.
        </p>
        <PanelButton onActivate={() => setShowCatalog((v) => !v)}>
          {showCatalog ? "Hide catalog" : "Show catalog"}
        </PanelButton>
        <PanelButton disabled={busy === "catalog"} onActivate={() => void loadCatalog()}>
          {busy === "catalog" ? "Refreshing…" : "Refresh catalog"}
        </PanelButton>
        <PanelButton onActivate={() => openPage(CATALOG_URL)}>Open catalog</PanelButton>
        {showCatalog ? (
          <>
            <input
              type="search"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              placeholder="Search families or variants, e.g. gemma-4-e4b…"
              aria-label="Search LM Studio catalog"
            />
            {shown.length === 0 ? (
              <p>
                {busy === "catalog"
                  ? "Loading LM Studio catalog…"
                  : `No LM Studio catalog models match “${search.trim()}”.`}
              </p>
            ) : null}
            <ul className="setup-list">
              {shown.map(({ family, variants }, index) => (
                <li key={family.id} data-colour={index % 4}>
                  <strong>{family.name}</strong>{" "}
                  <span className="provider-badge">{sizeBadge(family.sizes, family.variants.length)}</span>{" "}
                  <span>{family.updated}</span>
                  <p>Family id {family.id}. Expand to choose the exact model variant.</p>
                  <PanelButton
                    onActivate={() =>
                      setExpanded((s) => {
                        const next = new Set(s);
                        if (next.has(family.id)) next.delete(family.id);
                        else next.add(family.id);
                        return next;
                      })
                    }
                  >
                    {expanded.has(family.id)
                      ? "Hide variants"
                      : family.variants.length === 1
                        ? "Show variant"
                        : `Show ${family.variants.length} variants`}
                  </PanelButton>
                  <PanelButton onActivate={() => openPage(family.url)}>Family details</PanelButton>
                  {(expanded.has(family.id) || search.trim()) && variants.length === 0 ? (
                    <p>No variants matched this search.</p>
                  ) : null}
                  <ul>
                    {variants.map((v) => {
                      const have = installed.some((m) => m.id === v.id);
                      return (
                        <li key={v.id}>
                          <strong>{v.id}</strong> {have ? <span className="provider-badge">Installed</span> : null}{" "}
                          <span>{v.size}</span> <small>Exact model variant</small>
                          <PanelButton disabled={have || busy === `get:${v.id}`} onActivate={() => void getVariant(v)}>
                            {busy === `get:${v.id}` ? "Getting…" : have ? "Installed" : "Get"}
                          </PanelButton>
                          <PanelButton onActivate={() => openPage(v.url ?? family.url)}>Details</PanelButton>
                        </li>
                      );
                    })}
                  </ul>
                </li>
              ))}
            </ul>
          </>
        ) : null}
      </section>
      {active ? (
        <section className="setup-card setup-save">
          <h4>Ready at the end of setup</h4>
          <p>
            Save {active} as the LM Studio chat model{canEnter ? ", then enter your local agent chat" : ""}.
          </p>
          <PanelButton disabled={saving || busy !== null} onActivate={() => void save(canEnter)}>
            {saving ? "Saving…" : canEnter ? "Save & enter chat" : "Save model"}
          </PanelButton>
          {saved ? <p role="status">{saved}</p> : null}
        </section>
      ) : null}
    </div>
  );
}
