// LM Studio's part of the setup panel: find the app and `lms`, start the
// local server, get an exact catalogue variant, run it and save the
// connection. A passkey failure of `lms` is shown as the repair advice, with
// the repair offered wherever it applies.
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
  sizeBadge,
  type CatalogFamily,
  type CommandRun,
  type LmEnvironment,
  toggledIn,
  without,
} from "./rules";
import { CatalogueCard, DetailList, LocalServerSetupPanel, SearchField, commandMessage as message } from "./SetupPanel";
import type { ActionRules, LocalServerView, SetupPanelProps, SetupRun } from "./SetupPanel";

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

export function LmStudioSetupPanel(props: SetupPanelProps) {
  return <LocalServerSetupPanel server={useLmStudio} {...props} />;
}

function useLmStudio({ endpoint, port, onRefreshAuth, onSaved, onEnterChat }: SetupPanelProps, run: SetupRun) {
  const { busy, setBusy, setNotice, error, setError, alive, confirm, read } = run;
  const [environment, setEnvironment] = useState<LmEnvironment | null>(null);
  const [envError, setEnvError] = useState<string | null>(null);
  const [status, setStatus] = useState<{ running: boolean; detail?: string } | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [installed, setInstalled] = useState<Installed[]>([]);
  const [installedError, setInstalledError] = useState<string | null>(null);
  const [running, setRunning] = useState<Set<string>>(new Set());
  const [catalog, setCatalog] = useState<CatalogFamily[]>([]);
  const [flag, setFlag] = useState<string | null>(null);

  const shown = (fallback: string) => (m: string) => lmStudioErrorText(m, fallback);
  const loadEnvironment = () =>
    read(
      () => desktopCommand<LmEnvironment>("desktop_lm_studio_environment"),
      setEnvironment,
      setEnvError,
      shown("Unable to inspect LM Studio setup."),
    );
  const loadInstalled = () =>
    read(
      async () => (await desktopCommand<Installed[]>("desktop_lm_studio_installed_models")) ?? [],
      setInstalled,
      setInstalledError,
      shown("Unable to read installed LM Studio models."),
    );
  // A failed read clears the status.
  const loadStatus = () =>
    read(
      () => desktopCommand<{ running: boolean; detail?: string }>("desktop_lm_studio_server_status"),
      setStatus,
      (failure) => {
        setStatusError(failure);
        if (failure !== null) setStatus(null);
      },
      shown("Unable to read LM Studio server status."),
    );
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
  }, [setBusy, setError]);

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

  // A model's change shows in the installed list, the sign-in state and the running set.
  const rules: ActionRules = {
    failure: (m, label) => lmStudioErrorText(m, `Unable to run ${label.toLowerCase()}.`),
    settled: async (id, succeeded) => {
      if (succeeded && (id.startsWith("get:") || id.startsWith("remove:"))) await loadInstalled();
      if (succeeded && /^(load|stop|remove):/.test(id)) onRefreshAuth();
      if (/^(load|stop|remove):/.test(id)) await loadRunning();
    },
  };
  run.follow(rules);
  const act = run.act;

  const active = activeModel(installed, running);
  const first = installed[0]?.id ?? null;
  const passkey = [installedError, error, statusError, envError].some((m) => isPasskeyProblem(m));
  const stepInput = {
    environment,
    serverRunning: Boolean(status?.running),
    installedCount: installed.length,
    activeModel: active,
    installConfirm: confirm === "install",
    port,
    firstInstalled: first,
  };
  const step = lmNextStep(stepInput);

  const install = () =>
    run.twoClick(
      "install",
      "Click Confirm install/update to run the official LM Studio installer helper on this computer.",
      () =>
        act(
          "install",
          "Installing LM Studio",
          () => desktopCommand("desktop_lm_studio_install"),
          async () => {
            await loadEnvironment();
            await loadInstalled();
          },
        ),
    );
  const repair = () =>
    run.twoClick(
      "repair",
      "Click Confirm repair to quit LM Studio, remove only stale lms passkey files, reinstall/update the LM Studio helper, and reopen LM Studio. Downloaded models are kept.",
      () =>
        act(
          "refresh-install",
          "Repairing LM Studio lms install",
          () => desktopCommand("desktop_lm_studio_refresh_install"),
          async () => {
            await loadEnvironment();
            await loadInstalled();
            await loadStatus();
          },
        ),
    );
  const flagged = async (name: string, work: () => Promise<unknown>) => {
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
        setError(shown("Unable to open LM Studio.")(message(e)));
      }
    });
  const addPath = () =>
    flagged("path", async () => {
      try {
        setNotice(commandSummary(await desktopCommand("desktop_lm_studio_repair_cli_path")));
        await loadEnvironment();
        await loadInstalled();
      } catch (e) {
        setError(shown("Unable to add lms to PATH.")(message(e)));
      }
    });
  // The server's start and stop: busy while they run, the status read after either.
  const server = async (id: string, notice: string, command: () => Promise<CommandRun>, failure: string) => {
    setBusy(id);
    setError(null);
    setNotice(notice);
    try {
      setNotice(commandSummary(await command()));
      await loadStatus();
      if (id === "server-start") await loadRunning();
    } catch (e) {
      setNotice(null);
      setError(lmStudioErrorText(message(e), failure));
      if (id === "server-start") await loadStatus();
    } finally {
      setBusy(null);
    }
  };
  const startServer = async () => {
    const n = parsePort(port);
    if (n === null) {
      setError(LM_PORT_INVALID);
      return;
    }
    await server(
      "server-start",
      `Starting LM Studio local server on port ${n}…`,
      () => desktopCommand("desktop_lm_studio_start_server", { port: n }),
      "Unable to start LM Studio local server.",
    );
  };
  const stopServer = () =>
    server(
      "server-stop",
      "Stopping LM Studio local server…",
      () => desktopCommand("desktop_lm_studio_stop_server"),
      "Unable to stop LM Studio local server.",
    );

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

  const toggleModel = (id: string) =>
    run.runOrStop({
      tag: id,
      runsNow: async () => (await loadRunning()).has(id),
      stop: () => desktopCommand("desktop_lm_studio_stop_model", { model: id }),
      stopped: () => setRunning((r) => without(r, [id])),
      load: () => desktopCommand("desktop_lm_studio_load_model", { model: id }),
      loaded: async () => {
        setRunning((r) => new Set(r).add(id));
        await saveConnection(id);
        setNotice(`Running and saved LM Studio with ${id}.`);
      },
    });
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
  const save = (enter: boolean) =>
    run.save(
      async () => {
        await saveConnection(active);
        return enter && canEnter ? "LM Studio saved. Opening chat…" : "LM Studio connection saved.";
      },
      async () => {
        if (!enter) return;
        if (onEnterChat) await onEnterChat(active ? `lm-studio/${active}` : undefined);
        else onSaved?.();
      },
      shown("Unable to save LM Studio connection."),
    );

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
        run.setShowCatalogue(true);
        return setNotice("Catalog opened. Choose a family, then Get an exact model variant.");
      case "run":
        return first ? void toggleModel(first) : undefined;
      default:
        return undefined;
    }
  };
  const repairLabel = confirm === "repair" ? "Confirm repair" : "Repair lms install";
  const variantSize = (id: string) => catalog.flatMap((f) => f.variants).find((v) => v.id === id)?.size;
  const familyOf = (id: string) => catalog.find((f) => f.variants.some((v) => v.id === id));

  const view: LocalServerView = {
    label: "LM Studio setup",
    badges: ["LM Studio authentication"],
    aim: "One local model, loaded correctly, ready for Tamsu chat.",
    intro:
      "Tamsu treats LM Studio like a local chat provider: resolve `lms`, start the server, install an exact variant, then run it with the best supported context instead of the 4k default.",
    step,
    next: {
      label: step.label,
      disabled:
        run.saving ||
        flag !== null ||
        ["install", "refresh-install", "server-start", first ? `load:${first}` : ""].includes(busy ?? ""),
      run: runNext,
    },
    tiles: lmTiles({ ...stepInput, installConfirm: false }),
    tilesInHead: false,
    noticeInHead: true,
    noticeExtra: passkey ? <PanelButton onActivate={() => void repair()}>{repairLabel}</PanelButton> : null,
    runtime: (
      <section className="setup-card">
        <h4>Current runtime</h4>
        <p>Tamsu uses this OpenAI-compatible endpoint for chat and checks running models with lms.</p>
        <code>{endpoint}</code>
        <span className="provider-badge">{status?.running ? "Server running" : "Server stopped"}</span>
        <p>{statusError ?? status?.detail ?? "Check whether LM Studio’s local server is running before chatting."}</p>
        <DetailList
          rows={[
            ["Port", port],
            ["Discovery", "/v1/models"],
            ["Active local model", active ?? "No model running"],
          ]}
        />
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
    ),
    setup: (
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
            {busy === "refresh-install" ? "Repairing…" : repairLabel}
          </PanelButton>
        ) : null}
        <PanelButton onActivate={run.toggleDetails}>{run.showDetails ? "Hide details" : "Details"}</PanelButton>
        {run.showDetails ? (
          <DetailList
            rows={[
              [
                "LM Studio AppImage",
                <>
                  {displayPath(environment?.appPath, environment?.homePath?.replace(/\/\.lmstudio$/, ""))}
                  {environment?.appVersion ? ` Version ${environment.appVersion}` : ""}
                </>,
              ],
              [
                "lms CLI",
                <>
                  {displayPath(environment?.cliPath)}
                  {environment?.cliVersion ? ` Version ${environment.cliVersion}` : ""}
                  {environment?.cliSource ? ` Source ${environment.cliSource}` : ""}
                </>,
              ],
              [
                "LM Studio home",
                <>
                  {displayPath(environment?.homePath)}
                  {environment?.binPath ? ` bin ${displayPath(environment.binPath)}` : ""}
                </>,
              ],
              [
                "Shell path",
                <>
                  {environment?.cliInShellPath ? "lms is available from shell PATH" : "lms is not in shell PATH yet"}
                  {environment?.shellConfigPaths?.length
                    ? ` ${environment.shellConfigPaths.map((p) => displayPath(p)).join(" · ")}`
                    : ""}
                </>,
              ],
            ]}
          />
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
    ),
    installed: {
      count: `${installed.length} models`,
      intro:
        "This list comes from `lms ls --json`. Run clears stale LM Studio instances, then reloads with the best supported context length.",
      toggle: ["Hide models", `Show ${installed.length || "installed"} models`],
      buttons: (
        <PanelButton
          onActivate={() => {
            void loadInstalled();
            void loadRunning();
          }}
        >
          Refresh installed
        </PanelButton>
      ),
      error: installedError,
      empty: (
        <div>
          <p>No installed LM Studio models yet.</p>
          <p>Open the catalog, expand a family, and click Get on the exact variant you want Tamsu to run.</p>
          <PanelButton onActivate={() => run.setShowCatalogue(true)}>Browse catalog</PanelButton>
        </div>
      ),
      rows: installed.map((m) => {
        const family = familyOf(m.id);
        const on = running.has(m.id);
        return {
          id: m.id,
          tag: m.id,
          running: on,
          detail: [m.size ?? variantSize(m.id), family?.name, m.architecture].filter(Boolean).join(" · "),
          runTitle: on ? "Running — click to stop" : "Run this installed model",
          after: (
            <PanelButton onActivate={() => openPage(family?.variants.find((v) => v.id === m.id)?.url ?? family?.url)}>
              Details
            </PanelButton>
          ),
        };
      }),
      onRun: (id) => void toggleModel(id),
    },
    catalogue: (
      <CatalogCard
        catalog={catalog}
        installed={installed}
        run={run}
        refresh={() => void loadCatalog()}
        get={(v) => void getVariant(v)}
      />
    ),
    save: active
      ? {
          text: `Save ${active} as the LM Studio chat model${canEnter ? ", then enter your local agent chat" : ""}.`,
          button: canEnter ? "Save & enter chat" : "Save model",
          disabled: run.saving || busy !== null,
          onSave: () => void save(canEnter),
        }
      : null,
  };
  return view;
}

interface CatalogCardProps {
  catalog: CatalogFamily[];
  installed: Installed[];
  run: SetupRun;
  refresh(): void;
  get(variant: { id: string; size?: string }): void;
}

// The search and the unfolded families are the card's own.
function CatalogCard(p: CatalogCardProps) {
  const [search, setSearch] = useState("");
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const { shown, header } = searchLmCatalog(p.catalog, search, expanded);
  return (
    <CatalogueCard
      label="Full LM Studio model catalog"
      count={p.run.busy === "catalog" ? "Refreshing catalog…" : header}
      intro="Families stay folded by default. Catalog rows install variants; runtime controls live in the Installed locally list."
      run={p.run}
      toggle={["Hide catalog", "Show catalog"]}
    >
      <PanelButton disabled={p.run.busy === "catalog"} onActivate={p.refresh}>
        {p.run.busy === "catalog" ? "Refreshing…" : "Refresh catalog"}
      </PanelButton>
      <PanelButton onActivate={() => openPage(CATALOG_URL)}>Open catalog</PanelButton>
      {p.run.showCatalogue ? (
        <>
          <SearchField
            label="Search LM Studio catalog"
            placeholder="Search families or variants, e.g. gemma-4-e4b…"
            value={search}
            onChange={setSearch}
          />
          {shown.length === 0 ? (
            <p>
              {p.run.busy === "catalog"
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
                <PanelButton onActivate={() => setExpanded((s) => toggledIn(s, family.id))}>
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
                    const have = p.installed.some((m) => m.id === v.id);
                    return (
                      <li key={v.id}>
                        <strong>{v.id}</strong> {have ? <span className="provider-badge">Installed</span> : null}{" "}
                        <span>{v.size}</span> <small>Exact model variant</small>
                        <PanelButton disabled={have || p.run.busy === `get:${v.id}`} onActivate={() => p.get(v)}>
                          {p.run.busy === `get:${v.id}` ? "Getting…" : have ? "Installed" : "Get"}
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
    </CatalogueCard>
  );
}
