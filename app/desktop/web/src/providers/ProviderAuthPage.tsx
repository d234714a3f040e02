// The provider page: the gate's grid of provider cards or the settings list,
// and the detail pane of one provider with its methods, saved access and the
// removal of all saved access.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { portOf } from "../localServers/rules";
import { viewOnDemand } from "../shared/onDemand";
import { PanelButton } from "../shared/PanelButton";
import {
  buildProviderViews,
  gateCardSubtitle,
  providerGlyph,
  providerOptions,
  settingsRowSubtitle,
  type AuthProviderRecord,
  type DesktopAuthState,
  type MethodMode,
  type ProviderMethodView,
  type ProviderOptionView,
  type ProviderView,
} from "./providerViews";
import "./providers.css";

export interface ProviderAuthPageProps {
  variant: "gate" | "settings";
  layoutWidth?: number;
  settingsLayoutMode?: "fixed" | "fluid";
  showSettingsHeader?: boolean;
  isNativeShell: boolean;
  authState: DesktopAuthState | null;
  isLoading: boolean;
  error: string | null;
  selectedProviderId: string | null;
  onSelectProvider: (id: string | null) => void;
  onOpenLogin: (record: AuthProviderRecord, mode: MethodMode) => void;
  onRefresh: () => void;
  onSelectAuthChoice: (providerId: string, choice: string) => void;
  onRemoveAuthProfile: (providerId: string, profileId: string) => void;
  onLogoutProvider: (providerId: string) => void;
  onDismissGate?: () => void;
  onEnterChat?: (model?: string) => void | Promise<void>;
}

// The local servers' set-up panels are read when one is first opened; a hover or focus of its card reads it ahead.
const LmStudioSetupPanel = viewOnDemand(
  async () => (await import("../localServers/LmStudioSetupPanel")).LmStudioSetupPanel,
);
const OllamaSetupPanel = viewOnDemand(async () => (await import("../localServers/OllamaSetupPanel")).OllamaSetupPanel);
const localPanels: Record<string, { preload(): void }> = { "lm-studio": LmStudioSetupPanel, ollama: OllamaSetupPanel };
const readAhead = (id: string) => ({
  onPointerEnter: () => localPanels[id]?.preload(),
  onFocus: () => localPanels[id]?.preload(),
});

function Glyph({ id }: { id: string }) {
  const g = providerGlyph(id);
  return (
    <span className="provider-glyph" style={{ background: g.color }} aria-hidden="true">
      {g.glyph}
    </span>
  );
}

export function ProviderAuthPage(props: ProviderAuthPageProps) {
  const views = useMemo(() => buildProviderViews(props.authState), [props.authState]);
  const [detailId, setDetailId] = useState<string | null>(null);
  const detail = detailId ? (views.find((v) => v.id === detailId) ?? null) : null;
  useEffect(() => {
    if (detailId && props.authState && !views.some((v) => v.id === detailId)) setDetailId(null);
  }, [detailId, views, props.authState]);

  if (!props.isNativeShell) {
    return (
      <section className="provider-page" data-variant={props.variant}>
        {props.variant === "settings" ? (
          <p className="provider-note">Native provider sign-in is only available in the desktop shell.</p>
        ) : null}
      </section>
    );
  }
  const configured = views.filter((v) => v.configured).length;
  const open = (id: string) => {
    props.onSelectProvider(id);
    setDetailId(id);
  };
  const banner =
    configured > 0 ? (
      <div className="provider-banner" role="status">
        <span>Provider saved — you can start chatting.</span>
        {props.variant === "gate" && props.onEnterChat ? (
          <PanelButton onActivate={() => void props.onEnterChat?.()}>Enter chat</PanelButton>
        ) : null}
      </div>
    ) : null;

  let body: ReactNode;
  if (detail) {
    body = (
      <div className="provider-detail-wrap">
        <PanelButton className="provider-back" onActivate={() => setDetailId(null)}>
          Back to providers
        </PanelButton>
        <ProviderDetail {...props} view={detail} />
      </div>
    );
  } else if (props.variant === "gate") {
    body = (
      <>
        {banner}
        <div className="provider-grid">
          {views.map((v) => (
            <PanelButton
              key={v.id}
              className="provider-card"
              aria-label={v.label}
              onActivate={() => open(v.id)}
              {...readAhead(v.id)}
            >
              <Glyph id={v.id} />
              <span className="provider-card-text">
                <strong>{v.label}</strong>
                <span>{gateCardSubtitle(v)}</span>
              </span>
              {v.configured ? <span className="provider-badge">Ready</span> : null}
            </PanelButton>
          ))}
        </div>
      </>
    );
  } else {
    body = (
      <>
        <div className="provider-list-head">
          <h3>Choose a provider</h3>
          <span>
            {configured} saved · {views.length} total
          </span>
          <PanelButton onActivate={props.onRefresh}>Refresh</PanelButton>
        </div>
        {banner}
        {props.isLoading ? <p className="provider-note">Loading auth state…</p> : null}
        <ul className="provider-rows">
          {views.map((v) => (
            <li key={v.id}>
              <PanelButton
                className="provider-row"
                aria-current={props.selectedProviderId === v.id ? "true" : undefined}
                onActivate={() => open(v.id)}
                {...readAhead(v.id)}
              >
                <Glyph id={v.id} />
                <span className="provider-card-text">
                  <strong>{v.label}</strong>
                  <span>{settingsRowSubtitle(v)}</span>
                </span>
              </PanelButton>
            </li>
          ))}
        </ul>
      </>
    );
  }

  return (
    <section
      className="provider-page"
      data-variant={props.variant}
      data-layout={props.settingsLayoutMode ?? "fixed"}
      aria-label={props.variant === "gate" ? "Connect a provider" : "Authentication"}
    >
      {props.variant === "gate" ? (
        <header className="provider-gate-head">
          <h2>Connect a provider</h2>
          {props.onDismissGate ? (
            <PanelButton className="provider-skip" onActivate={props.onDismissGate}>
              Skip for now →
            </PanelButton>
          ) : null}
        </header>
      ) : props.showSettingsHeader !== false ? (
        <h2>Authentication</h2>
      ) : null}
      {body}
    </section>
  );
}

function recordFor(state: DesktopAuthState | null, method: ProviderMethodView): AuthProviderRecord | null {
  return state?.providers.find((p) => p.id === method.providerId) ?? null;
}

function buttonText(view: ProviderView, method: ProviderMethodView): string {
  const another = method.options.length > 0;
  if (method.mode === "oauth") return another ? "Add another account" : "Sign in";
  if (view.id === "anthropic") return another ? "Add another API key" : "Add API key";
  return another ? "Add another key" : "Add key";
}

// Made at the first date shown: a formatter reads the date-pattern tables into the page's process.
// Same for every window: a formatter.
let dateFormat: Intl.DateTimeFormat | null = null;
const when = (ms: number | null | undefined) =>
  typeof ms === "number" && ms > 0
    ? (dateFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" })).format(
        new Date(ms),
      )
    : null;

export function optionDates(o: ProviderOptionView): string {
  const added = when(o.configuredAtMs);
  const active = when(o.updatedAtMs);
  return [added ? `Added: ${added}` : null, active ? `Last active: ${active}` : null].filter(Boolean).join(" • ");
}

export function ProviderDetail(props: ProviderAuthPageProps & { view: ProviderView | null }) {
  const { view } = props;
  const [confirm, setConfirm] = useState<string | null>(null);
  useEffect(() => setConfirm(null), [view?.id]);
  if (!view) return <p className="provider-note">Pick a provider to choose how Tamsu should sign in.</p>;
  const error = props.error ? (
    <p className="provider-error" role="alert">
      {props.error}
    </p>
  ) : null;
  if (view.id === "lm-studio" || view.id === "ollama") {
    const endpoint = view.localBaseUrl ?? "";
    const Panel = view.id === "lm-studio" ? LmStudioSetupPanel : OllamaSetupPanel;
    return (
      <div className="provider-detail">
        {error}
        <Panel
          endpoint={endpoint}
          port={portOf(endpoint, view.id === "lm-studio" ? 1234 : 11434)}
          onRefreshAuth={props.onRefresh}
          onSaved={props.onDismissGate}
          onEnterChat={props.onEnterChat}
        />
      </div>
    );
  }
  const options = providerOptions(view);
  const profiles = options.filter((o) => o.profileId);
  const active = options.find((o) => o.active);
  return (
    <div className="provider-detail" aria-label={`${view.label} sign-in`}>
      {error}
      <header>
        <h3>{view.label}</h3>
        <p>{view.loginHint}</p>
      </header>
      {view.methods.map((m) => {
        const record = recordFor(props.authState, m);
        if (!record) return null;
        return (
          <div key={`${m.mode}:${m.providerId}`} className="provider-method">
            <div>
              <strong>{m.title}</strong>
              <p>{m.detail}</p>
            </div>
            <PanelButton onActivate={() => props.onOpenLogin(record, m.mode)}>{buttonText(view, m)}</PanelButton>
          </div>
        );
      })}
      {profiles.length > 0 ? (
        <section className="provider-saved" aria-label="Saved access">
          <h4>Saved access</h4>
          {view.methods
            .filter((m) => m.options.length > 0)
            .map((m) => (
              <div key={`saved:${m.mode}:${m.providerId}`}>
                <h5>{m.mode === "oauth" ? "Sign-in account" : "API key"}</h5>
                {m.options.map((o) => {
                  const key = `${o.providerId}:${o.value}`;
                  return (
                    <div key={key} className="provider-option">
                      <div>
                        <strong>{o.label}</strong>
                        {!o.profileId ? <span className="provider-badge">Environment</span> : null}
                        {optionDates(o) ? <p>{optionDates(o)}</p> : null}
                        {o.detail ? <p>{o.detail}</p> : null}
                      </div>
                      <div className="provider-option-actions">
                        {o.active ? (
                          <span className="provider-badge">Active</span>
                        ) : (
                          <PanelButton onActivate={() => props.onSelectAuthChoice(o.providerId, o.value)}>
                            {o.profileId ? "Use this profile" : "Use environment"}
                          </PanelButton>
                        )}
                        {o.profileId ? (
                          confirm === `delete:${key}` ? (
                            <>
                              <PanelButton
                                className="danger"
                                onActivate={() => {
                                  setConfirm(null);
                                  props.onRemoveAuthProfile(o.providerId, o.profileId!);
                                }}
                              >
                                Confirm delete
                              </PanelButton>
                              <PanelButton onActivate={() => setConfirm(null)}>Cancel</PanelButton>
                            </>
                          ) : (
                            <PanelButton onActivate={() => setConfirm(`delete:${key}`)}>Delete</PanelButton>
                          )
                        ) : null}
                      </div>
                    </div>
                  );
                })}
              </div>
            ))}
        </section>
      ) : null}
      {props.onEnterChat && active ? (
        <section className="provider-start">
          <h4>Open chat</h4>
          <p>Use the active {active.label} profile and jump into a new chat.</p>
          <PanelButton onActivate={() => void props.onEnterChat?.()}>Enter chat</PanelButton>
        </section>
      ) : null}
      {profiles.length > 0 ? (
        <section className="provider-advanced">
          <h4>Advanced</h4>
          <strong>Remove saved access</strong>
          <p>
            Saved access is reused after relaunch on this device, but is not copied to another device; sign in or add
            the key there. Delete it from Tamsu's shared desktop and terminal auth store here. Environment variables are
            not removed.
          </p>
          {confirm === "remove-all" ? (
            <>
              <PanelButton
                className="danger"
                onActivate={() => {
                  setConfirm(null);
                  const ids = [...new Set(view.methods.map((m) => m.providerId))];
                  for (const id of ids) props.onLogoutProvider(id);
                }}
              >
                Confirm remove all
              </PanelButton>
              <PanelButton onActivate={() => setConfirm(null)}>Cancel</PanelButton>
            </>
          ) : (
            <PanelButton onActivate={() => setConfirm("remove-all")}>Remove all saved access</PanelButton>
          )}
        </section>
      ) : null}
    </div>
  );
}
