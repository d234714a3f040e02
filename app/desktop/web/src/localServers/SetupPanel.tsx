// The one setup panel of a local model server: the head with its next step,
// the notice, the runtime card, the progress tiles, the installed models with
// Run, the catalogue and the save card, laid out in that order. What the
// server shows and does in each is its description (`LocalServer`): its
// texts, its reads and actions, its own cards (LmStudioSetupPanel.tsx,
// OllamaSetupPanel.tsx). The panel never contacts a server: every probe and
// action is a desktop command the description names.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { desktopCommandErrorMessage } from "../bridge/desktop";
import { PanelButton } from "../shared/PanelButton";
import { commandSummary, setupHeadline, type CommandRun, type SetupTile } from "./rules";

export interface SetupPanelProps {
  endpoint: string;
  port: string;
  onRefreshAuth: () => void;
  onSaved?: () => void;
  onEnterChat?: (model?: string) => void | Promise<void>;
}

export const commandMessage = (e: unknown) => (e === null || e === undefined ? "" : desktopCommandErrorMessage(e));

// Whether the panel is still shown, for work that ends after it closed.
function useMountedRef() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

/** How a server's actions end: the error shown for a failure, and what is read again after one. */
export interface ActionRules {
  failure(message: string, label: string): string;
  settled?(id: string, succeeded: boolean): Promise<void> | void;
}

/**
 * The state every server's setup keeps the same way, and its steps: the one busy action with its notice and
 * error, reads into a value and an error, two-click confirmations, the save with its flag and its sentence
 * beside the button, and the folding of the installed list and the details.
 */
export function useSetupRun() {
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const [showInstalled, setShowInstalled] = useState(true);
  const [showDetails, setShowDetails] = useState(false);
  const [showCatalogue, setShowCatalogue] = useState(false);
  const alive = useMountedRef();
  // The server's rules, as its description last said them (they read its latest state).
  const rules = useRef<ActionRules>({ failure: (m, label) => m || label });
  const follow = (next: ActionRules) => {
    rules.current = next;
  };
  // Shows "{label}…", then the command's summary and the follow-up; a failure becomes the error.
  const act = async (
    id: string,
    label: string,
    command: () => Promise<CommandRun>,
    after?: () => Promise<void> | void,
  ) => {
    setBusy(id);
    setError(null);
    setNotice(`${label}…`);
    try {
      setNotice(commandSummary(await command()));
      await rules.current.settled?.(id, true);
      await after?.();
      return true;
    } catch (e) {
      setNotice(null);
      setError(rules.current.failure(commandMessage(e), label));
      await rules.current.settled?.(id, false);
      return false;
    } finally {
      if (alive.current) setBusy(null);
    }
  };
  // A command's answer into its value and the error beside it; the failure's text through `shown`.
  const read = async <T,>(
    command: () => Promise<T>,
    value: (v: T) => void,
    failed: (text: string | null) => void,
    shown: (message: string) => string,
  ): Promise<T | null> => {
    try {
      const got = await command();
      value(got);
      failed(null);
      return got;
    } catch (e) {
      failed(shown(commandMessage(e)));
      return null;
    }
  };
  // The first click only asks (the notice says how to confirm), the second acts.
  const twoClick = async (key: string, ask: string, work: () => Promise<unknown>) => {
    if (confirm !== key) {
      setConfirm(key);
      setNotice(ask);
      return;
    }
    setConfirm(null);
    await work();
  };
  // `work` saves and names what it saved; `then` enters the chat.
  const save = async (
    work: () => Promise<string>,
    then: () => Promise<void> | void,
    failure: (m: string) => string,
  ) => {
    setSaving(true);
    setError(null);
    setSaved(null);
    try {
      const done = await work();
      setNotice(done);
      setSaved(done);
      await then();
    } catch (e) {
      setError(failure(commandMessage(e)));
    } finally {
      if (alive.current) setSaving(false);
    }
  };
  // Re-reads which models run; a running one is stopped and dropped from the set, another run and then `loaded`.
  const runOrStop = async (model: RunOrStop) => {
    if (await model.runsNow()) {
      await act(`stop:${model.tag}`, `Stopping ${model.tag}`, model.stop, model.stopped);
      return;
    }
    if (model.refused?.()) return;
    await act(`load:${model.tag}`, `Running ${model.tag}`, model.load, model.loaded);
  };
  const folding = {
    showInstalled,
    toggleInstalled: () => setShowInstalled((v) => !v),
    showDetails,
    toggleDetails: () => setShowDetails((v) => !v),
    showCatalogue,
    setShowCatalogue,
  };
  return {
    busy,
    setBusy,
    notice,
    setNotice,
    error,
    setError,
    confirm,
    saving,
    saved,
    alive,
    follow,
    act,
    read,
    twoClick,
    save,
    runOrStop,
    ...folding,
  };
}
export type SetupRun = ReturnType<typeof useSetupRun>;

/** How one model is run or stopped on its server. */
export interface RunOrStop {
  tag: string;
  runsNow(): Promise<boolean>;
  stop(): Promise<CommandRun>;
  stopped(): void;
  refused?(): boolean;
  load(): Promise<CommandRun>;
  loaded(): Promise<void>;
}

/** The catalogue's card: its count, what it offers, Show/Hide, its own buttons, then its list. */
export function CatalogueCard(p: {
  run: SetupRun;
  label: string;
  count: string;
  intro: string;
  toggle: [shown: string, folded: string];
  children: ReactNode;
}) {
  return (
    <section className="setup-card" aria-label={p.label}>
      <h4>{p.label}</h4>
      <span>{p.count}</span>
      <p>{p.intro}</p>
      <PanelButton onActivate={() => p.run.setShowCatalogue((v) => !v)}>
        {p.toggle[p.run.showCatalogue ? 0 : 1]}
      </PanelButton>
      {p.children}
    </section>
  );
}

/** One installed model's row: its key for the busy ids, its details and the buttons after Run. */
export interface InstalledRow {
  id: string;
  tag: string;
  running: boolean;
  detail: string;
  runTitle?: string;
  after: ReactNode;
}

export interface InstalledCardView {
  count: string;
  intro: string;
  toggle: [shown: string, folded: string];
  buttons?: ReactNode;
  error: string | null;
  empty: ReactNode;
  rows: InstalledRow[];
  onRun(id: string): void;
}

export interface SaveCardView {
  text: string;
  button: string;
  disabled: boolean;
  onSave(): void;
}

/** What one server's setup shows, part by part, for the panel to lay out. */
export interface LocalServerView {
  label: string;
  badges: string[];
  aim: string;
  intro: string;
  step: { step: string; label: string; hint: string };
  next: { label: string; disabled: boolean; run(): void };
  tiles: SetupTile[];
  // The tiles in the head (else after the runtime card); the notice in the head (else after it).
  tilesInHead: boolean;
  noticeInHead: boolean;
  noticeExtra?: ReactNode;
  runtime: ReactNode;
  setup?: ReactNode;
  installed: InstalledCardView;
  catalogue: ReactNode;
  save: SaveCardView | null;
}

/** A server's description: the hook that reads and acts for its panel. */
export type LocalServer = (props: SetupPanelProps, run: SetupRun) => LocalServerView;

export function LocalServerSetupPanel({ server, ...props }: SetupPanelProps & { server: LocalServer }) {
  const run = useSetupRun();
  const view = server(props, run);
  const notice =
    run.notice || run.error ? (
      <div className={run.error ? "setup-box provider-error" : "setup-box"} role={run.error ? "alert" : "status"}>
        {run.error ?? run.notice}
        {view.noticeExtra}
      </div>
    ) : null;
  const tiles = <SetupTiles tiles={view.tiles} />;
  return (
    <div className="setup-panel" aria-label={view.label}>
      <header className="setup-head">
        {view.badges.map((b) => (
          <span key={b} className="provider-badge">
            {b}
          </span>
        ))}
        <h3>{setupHeadline(view.aim, view.step)}</h3>
        <p>{view.intro}</p>
        {view.step.step === "ready" ? (
          <span className="provider-badge">Ready</span>
        ) : (
          <PanelButton disabled={view.next.disabled} onActivate={view.next.run}>
            {view.next.label}
          </PanelButton>
        )}
        <small>{view.step.hint}</small>
        {view.tilesInHead ? tiles : null}
        {view.noticeInHead ? notice : null}
      </header>
      {view.noticeInHead ? null : notice}
      {view.runtime}
      {view.tilesInHead ? null : tiles}
      {view.setup}
      <InstalledCard view={view.installed} run={run} />
      {view.catalogue}
      {view.save ? <SaveCard view={view.save} saving={run.saving} saved={run.saved} /> : null}
    </div>
  );
}

function SetupTiles({ tiles }: { tiles: SetupTile[] }) {
  return (
    <ol className="setup-tiles">
      {tiles.map((t) => (
        <li key={t.label} data-complete={t.complete ? "true" : "false"} data-active={t.active ? "true" : "false"}>
          <strong>{t.label}</strong>
          <span>{t.detail}</span>
        </li>
      ))}
    </ol>
  );
}

function InstalledCard({ view, run }: { view: InstalledCardView; run: SetupRun }) {
  const busy = run.busy;
  return (
    <section className="setup-card" aria-label="Installed locally">
      <h4>Installed locally</h4>
      <span>{view.count}</span>
      <p>{view.intro}</p>
      <PanelButton onActivate={run.toggleInstalled}>{view.toggle[run.showInstalled ? 0 : 1]}</PanelButton>
      {view.buttons}
      {view.error ? <p className="provider-error">{view.error}</p> : null}
      {run.showInstalled && view.rows.length === 0 ? view.empty : null}
      {run.showInstalled ? (
        <ul className="setup-list">
          {view.rows.map((m) => (
            <li key={m.id}>
              <strong>{m.id}</strong> <span className="provider-badge">Installed</span>
              {m.running ? <span className="provider-badge">Running</span> : null}
              <span>{m.detail}</span>
              <PanelButton
                title={m.runTitle}
                disabled={busy === `load:${m.tag}` || busy === `stop:${m.tag}`}
                onActivate={() => view.onRun(m.id)}
              >
                {busy === `load:${m.tag}`
                  ? "Running…"
                  : busy === `stop:${m.tag}`
                    ? "Stopping…"
                    : m.running
                      ? "Running"
                      : "Run"}
              </PanelButton>
              {m.after}
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

function SaveCard({ view, saving, saved }: { view: SaveCardView; saving: boolean; saved: string | null }) {
  return (
    <section className="setup-card setup-save">
      <h4>Ready at the end of setup</h4>
      <p>{view.text}</p>
      <PanelButton disabled={view.disabled} onActivate={view.onSave}>
        {saving ? "Saving…" : view.button}
      </PanelButton>
      {/* Said beside the button too: the panel's notice may lie far above it. */}
      {saved ? <p role="status">{saved}</p> : null}
    </section>
  );
}

/** A catalogue's search field. */
export function SearchField(p: { label: string; placeholder: string; value: string; onChange(value: string): void }) {
  return (
    <input
      type="search"
      value={p.value}
      onChange={(e) => p.onChange(e.target.value)}
      placeholder={p.placeholder}
      aria-label={p.label}
    />
  );
}

/** The details of a setup card: each label with its value. */
export function DetailList({ rows }: { rows: Array<[string, ReactNode]> }) {
  return (
    <dl>{rows.map(([label, value]) => [<dt key={`${label}-t`}>{label}</dt>, <dd key={`${label}-d`}>{value}</dd>])}</dl>
  );
}
