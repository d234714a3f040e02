// The sign-in dialog: saves an API key or runs one OAuth attempt, embedded
// over the page or standalone in the sign-in window. A pasted key leaves the
// dialog only in `desktop_save_api_key`.
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { windowOp, quietly } from "../bridge/window";
import { errorText, postAuthUpdate, type AuthSyncReason } from "./authController";
import { PanelButton } from "../shared/PanelButton";
import {
  SIGN_IN_STEP_LABELS,
  isLocalProvider,
  signInSteps,
  type AttemptSnapshot,
  type DesktopAuthState,
  type MethodMode,
} from "./providerViews";
import "./providers.css";
import { useEscapeLayer } from "../shared/escape";

export const ATTEMPT_POLL_MS = 900;
const PUBLIC_GITHUB = "github.com";

export interface ProviderSignInDialogProps {
  providerId: string;
  mode: MethodMode;
  authority?: string | null;
  requireAuthority?: boolean;
  embedded: boolean;
  authState?: DesktopAuthState | null;
  onRequestClose?: () => void;
  onAuthUpdated?: (reason: AuthSyncReason, providerId: string) => void;
  onChatStateRefresh?: () => Promise<unknown> | void;
  onEnterChat?: () => Promise<void> | void;
}

export function dialogTitle(providerId: string, mode: MethodMode, label: string | null): string {
  if (providerId === "anthropic") return mode === "oauth" ? "Claude subscription" : "Anthropic API key";
  if (providerId === "openai-codex" && mode === "oauth") return "ChatGPT sign-in";
  if (providerId === "openai" && mode === "api-key") return "OpenAI API key";
  if (providerId === "lm-studio" && mode === "api-key") return "LM Studio optional API key";
  if (providerId === "ollama" && mode === "api-key") return "Ollama optional API key";
  if (label) return mode === "oauth" ? `${label} sign-in` : `${label} API key`;
  return "Authentication";
}

export function dialogSubtitle(providerId: string, mode: MethodMode): string {
  if (providerId === "anthropic" && mode === "oauth")
    return "Sign in with the Claude subscription account you already use. Tamsu will save it on this device for future desktop and terminal sessions.";
  if (providerId === "anthropic") return "Paste an Anthropic API key for billed API usage, scripting, and automation.";
  if (providerId === "openai-codex" && mode === "oauth")
    return "Sign in with your ChatGPT account here. Tamsu will save it on this device and refresh Settings automatically.";
  if (providerId === "openai" && mode === "api-key")
    return "Paste your OpenAI API key and Tamsu will reuse it on this device for future desktop and terminal sessions.";
  if (providerId === "lm-studio" && mode === "api-key")
    return "The default LM Studio local server does not need a key. Paste one only if you enabled API-key protection in LM Studio.";
  if (providerId === "ollama" && mode === "api-key")
    return "The default Ollama local server does not need a key. Paste one only if your Ollama-compatible endpoint requires authorization.";
  if (mode === "oauth")
    return "Finish browser sign-in here. Tamsu will save the result on this device and refresh Settings automatically.";
  return "Paste the API key here and Tamsu will reuse it on this device for future desktop and terminal sessions.";
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export function ProviderSignInDialog(props: ProviderSignInDialogProps) {
  const { providerId, mode, embedded } = props;
  const [state, setState] = useState<DesktopAuthState | null>(props.authState ?? null);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState<AttemptSnapshot | null>(null);
  const [pasted, setPasted] = useState("");
  const [copied, setCopied] = useState<{ what: string; ok: boolean } | null>(null);
  const record = state?.providers.find((p) => p.id === providerId) ?? null;
  const [host, setHost] = useState(props.authority || "");
  const announced = useRef<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    let current = true;
    setLoading(true);
    setLoadError(null);
    desktopCommand<DesktopAuthState | null>("desktop_auth_state").then(
      (value) => {
        if (!current) return;
        setState(value ?? null);
        setLoading(false);
      },
      () => {
        if (!current) return;
        setLoadError("Unable to load auth state");
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [providerId]);

  useEffect(() => {
    if (!host && record?.authority) setHost(record.authority);
  }, [record?.authority, host]);

  // Polls a running attempt every 900 ms; a failed poll shows and goes on.
  const attemptId = attempt && !attempt.completed ? attempt.id : null;
  useEffect(() => {
    if (!attemptId) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout>;
    const poll = async () => {
      try {
        const next = await desktopCommand<AttemptSnapshot>("desktop_auth_attempt_state", { attemptId });
        if (!stopped) {
          setAttempt(next);
          setError(null);
        }
      } catch (e) {
        if (!stopped) setError(errorText(e, "Unable to refresh auth flow"));
      }
      if (!stopped) timer = setTimeout(poll, ATTEMPT_POLL_MS);
    };
    timer = setTimeout(poll, ATTEMPT_POLL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [attemptId]);

  const closeWindow = useCallback(() => {
    if (embedded) props.onRequestClose?.();
    else void quietly(() => windowOp("close"));
  }, [embedded, props]);

  const succeeded = Boolean(attempt?.completed && attempt.succeeded);
  useEffect(() => {
    if (!attempt || !succeeded || announced.current === attempt.id) return;
    announced.current = attempt.id;
    void postAuthUpdate("oauth-completed", providerId);
    props.onAuthUpdated?.("oauth-completed", providerId);
    void Promise.resolve(props.onChatStateRefresh?.()).catch(() => {});
    if (!embedded) {
      const t = setTimeout(closeWindow, 1000);
      return () => clearTimeout(t);
    }
  }, [attempt, succeeded, providerId, embedded, closeWindow, props]);

  const close = useCallback(async () => {
    if (attempt && !attempt.completed)
      await desktopCommand("desktop_cancel_auth_attempt", { attemptId: attempt.id }).catch(() => {});
    closeWindow();
  }, [attempt, closeWindow]);

  useEscapeLayer(() => void close());

  const local = isLocalProvider(state, providerId);
  const canEnterChat = Boolean(props.onEnterChat);

  const save = async (enter: boolean) => {
    const trimmed = key.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    setError(null);
    try {
      const next = await desktopCommand<DesktopAuthState>("desktop_save_api_key", {
        provider: providerId,
        key: trimmed,
      });
      setKey("");
      setState(next);
      void postAuthUpdate("api-key-saved", providerId);
      await Promise.resolve(props.onChatStateRefresh?.()).catch(() => {});
      props.onAuthUpdated?.("api-key-saved", providerId);
      if (enter) await props.onEnterChat?.();
      closeWindow();
    } catch (e) {
      // the message is the back end's sentence; the key is never part of it
      if (mounted.current) setError(errorText(e, "Unable to save API key"));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const needsHost = providerId === "github-copilot" && (props.requireAuthority || Boolean(record?.authority));
  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      const authority = providerId === "github-copilot" ? host.trim() || PUBLIC_GITHUB : undefined;
      const snapshot = await desktopCommand<AttemptSnapshot>("desktop_start_oauth_login", {
        provider: providerId,
        authority: authority ?? null,
      });
      setAttempt(snapshot);
    } catch (e) {
      setError(errorText(e, "Unable to start OAuth login"));
    } finally {
      setBusy(false);
    }
  };

  const submitPasted = async () => {
    if (!attempt) return;
    setBusy(true);
    try {
      const next = await desktopCommand<AttemptSnapshot>("desktop_submit_auth_manual_input", {
        attemptId: attempt.id,
        value: pasted.trim(),
      });
      setAttempt(next);
      setPasted("");
      setError(null);
    } catch (e) {
      setError(errorText(e, "Unable to submit callback"));
    } finally {
      setBusy(false);
    }
  };

  const copy = async (what: string, text: string) => {
    const ok = await copyText(text);
    setCopied({ what, ok });
    setTimeout(() => mounted.current && setCopied((c) => (c?.what === what ? null : c)), 1200);
  };

  const enterAfterSignIn = async () => {
    try {
      await props.onEnterChat?.();
      closeWindow();
    } catch (e) {
      setError(errorText(e, "Unable to enter chat"));
    }
  };

  const shownError = error ?? attempt?.error ?? null;
  const running = Boolean(attempt && !attempt.completed);
  const closeLabel = succeeded
    ? "Done"
    : attempt?.completed
      ? embedded
        ? "Close"
        : "Close flow"
      : running
        ? "Cancel"
        : "Close";
  const title = dialogTitle(providerId, mode, record?.label ?? null);

  let content: ReactNode;
  if (loading && !state) content = <p className="provider-note">Loading auth state…</p>;
  else if (loadError && !state) content = <p className="provider-error">{loadError}</p>;
  else if (!record) content = <p className="provider-error">Unknown provider.</p>;
  else if (mode === "api-key") {
    const label = record.envVar || "API key";
    content = (
      <form
        className="sign-in-form"
        onSubmit={(event) => {
          event.preventDefault();
          void save(false);
        }}
      >
        <p className="provider-note">
          {providerId === "anthropic"
            ? "Existing Anthropic keys stay available in Settings. Use this panel when you want to add another billed API key."
            : "Saved keys stay available in Settings. Use this panel when you want to add another key without leaving the current flow."}
        </p>
        <label>
          <span>{label}</span>
          <input
            type="password"
            autoComplete="off"
            spellCheck={false}
            placeholder={`Paste your ${record.label} key`}
            value={key}
            onChange={(e) => setKey(e.target.value)}
            aria-label={label}
          />
        </label>
        <div className="sign-in-actions">
          <PanelButton onActivate={() => void close()}>Cancel</PanelButton>
          <PanelButton disabled={busy || !key.trim()} onActivate={() => void save(false)}>
            {providerId === "anthropic" ? "Save Anthropic key" : local ? "Save optional key" : "Save key"}
          </PanelButton>
          {canEnterChat && !local ? (
            <PanelButton disabled={busy || !key.trim()} onActivate={() => void save(true)}>
              Save &amp; enter chat
            </PanelButton>
          ) : null}
        </div>
      </form>
    );
  } else {
    const steps = signInSteps(attempt);
    content = (
      <div className="sign-in-oauth">
        <ol className="sign-in-steps">
          {SIGN_IN_STEP_LABELS.map((label, i) => (
            <li key={label} data-state={steps[i]}>
              {label}
            </li>
          ))}
        </ol>
        {needsHost ? (
          <label>
            <span>GitHub host</span>
            <input
              value={host}
              placeholder="github.com or your GitHub Enterprise domain"
              onChange={(e) => setHost(e.target.value)}
              aria-label="GitHub host"
            />
            <small>Enter the public GitHub host or the GitHub Enterprise domain your users sign in through.</small>
          </label>
        ) : null}
        <div className="sign-in-info" role="status">
          {attempt?.message ||
            (providerId === "anthropic"
              ? "Open Claude sign-in and Tamsu will keep this panel updated while you finish the subscription login."
              : "Open the provider sign-in page and Tamsu will keep this panel updated while you authenticate.")}
        </div>
        {succeeded ? (
          <div className="provider-banner" role="status">
            <strong>Signed in.</strong> <span>This account is connected and ready to use.</span>
            {canEnterChat ? <PanelButton onActivate={() => void enterAfterSignIn()}>Enter chat</PanelButton> : null}
          </div>
        ) : null}
        {running && attempt?.authUrl ? (
          <div className="sign-in-field">
            <span>Sign-in URL</span>
            <code>{attempt.authUrl}</code>
            <PanelButton onActivate={() => void copy("url", attempt.authUrl!)}>
              {copied?.what === "url" ? (copied.ok ? "Copied" : "Copy failed") : "Copy URL"}
            </PanelButton>
          </div>
        ) : null}
        {running && attempt?.userCode ? (
          <div className="sign-in-field">
            <span>Device code</span>
            <strong className="sign-in-code">{attempt.userCode}</strong>
            {attempt.verificationUrl ? (
              <a href={attempt.verificationUrl} target="_blank" rel="noreferrer">
                Open page
              </a>
            ) : null}
            <PanelButton onActivate={() => void copy("code", attempt.userCode!)}>
              {copied?.what === "code" ? (copied.ok ? "Copied" : "Copy failed") : "Copy code"}
            </PanelButton>
          </div>
        ) : null}
        {running && attempt?.canPasteCallback ? (
          <div className="sign-in-field">
            <span>Paste a callback manually</span>
            <textarea
              value={pasted}
              onChange={(e) => setPasted(e.target.value)}
              placeholder="Paste the redirect URL or authorization code if the browser does not return to Tamsu automatically."
              aria-label="Paste a callback manually"
            />
            <PanelButton disabled={busy || !pasted.trim()} onActivate={() => void submitPasted()}>
              Save pasted callback
            </PanelButton>
          </div>
        ) : null}
        {!succeeded ? (
          <p className="provider-note">
            This uses the same shared sign-in flow as the terminal app, including a manual callback fallback if the
            browser does not return automatically.
          </p>
        ) : null}
        {!attempt ? (
          <PanelButton
            disabled={busy || (needsHost && props.requireAuthority === true && !host.trim())}
            onActivate={() => void start()}
          >
            {providerId === "anthropic" ? "Open Claude sign-in" : "Open sign-in"}
          </PanelButton>
        ) : null}
      </div>
    );
  }

  const panel = (
    <div className="sign-in-dialog" role="dialog" aria-modal={embedded ? "true" : undefined} aria-label={title}>
      <header>
        <h2>{title}</h2>
        <p>{dialogSubtitle(providerId, mode)}</p>
        <PanelButton className="sign-in-close" aria-label="Close" onActivate={() => void close()}>
          ×
        </PanelButton>
      </header>
      {shownError ? (
        <p className="provider-error" role="alert">
          {shownError}
        </p>
      ) : null}
      {content}
      <footer>
        {embedded ? <span className="provider-note">Esc to close</span> : null}
        <PanelButton onActivate={() => void close()}>{closeLabel}</PanelButton>
      </footer>
    </div>
  );
  if (!embedded) return <div className="sign-in-window">{panel}</div>;
  return (
    <div
      className="sign-in-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) void close();
      }}
    >
      {panel}
    </div>
  );
}

export function popupDialogProps(
  search: string,
): Pick<ProviderSignInDialogProps, "providerId" | "mode" | "authority" | "requireAuthority"> {
  const q = new URLSearchParams(search);
  return {
    providerId: (q.get("provider") ?? "").trim(),
    mode: q.get("mode") === "api-key" ? "api-key" : "oauth",
    authority: q.get("authority"),
    requireAuthority: q.get("requireAuthority") === "1",
  };
}
