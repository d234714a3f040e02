// The sign-in page: log in or sign up with email and password, or continue
// with a social provider.
import { useMemo, useRef, useState, type FormEvent } from "react";
import type { CloudAccount } from "../cloud/account";
import { EMAIL, signInErrorText } from "./signInErrors";
import { useStore } from "../shared/store";

export type LoginMode = "login" | "signup";
const MODE_KEY = "tamsu.cloud.loginMode";
const TAGLINE = "your personal agent, everywhere you work";
const PROVIDER_NAMES: Record<string, string> = { google: "Google", github: "GitHub" };

export function storedLoginMode(): LoginMode {
  try {
    const value = localStorage.getItem(MODE_KEY);
    if (value === "login" || value === "signup") return value;
    if (value !== null) localStorage.removeItem(MODE_KEY);
  } catch {
    // storage is unavailable
  }
  return "login";
}

function storeLoginMode(mode: LoginMode) {
  try {
    localStorage.setItem(MODE_KEY, mode);
  } catch {
    // ignored
  }
}

function randomSeed(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
}

export interface SignInPageProps {
  account: CloudAccount;
  mode: LoginMode;
  onModeChange: (mode: LoginMode) => void;
  disabled?: boolean;
}

export function SignInPage({ account, mode, onModeChange, disabled = false }: SignInPageProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [displayName, setDisplayName] = useState("");
  const [seed, setSeed] = useState(randomSeed);
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const providers = useStore(account, (s) => s.oauthProviders);
  const submitting = useRef(false);

  const emailValid = EMAIL.test(email);
  const signup = mode === "signup";
  const valid = useMemo(() => {
    if (!emailValid || !password) return false;
    if (!signup) return true;
    return password.length >= 8 && confirm === password;
  }, [emailValid, password, confirm, signup]);
  const busy = running !== null || disabled;

  const changeMode = (next: LoginMode) => {
    storeLoginMode(next);
    setError(null);
    onModeChange(next);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!valid || busy || submitting.current) return;
    submitting.current = true;
    setRunning("email");
    setError(null);
    try {
      if (signup) await account.signUp({ email, password, displayName, avatarSeed: seed });
      else await account.signIn(email, password);
    } catch (failure) {
      setError(signInErrorText(failure));
    } finally {
      submitting.current = false;
      setRunning(null);
    }
  };

  const social = async (provider: "google" | "github") => {
    if (busy) return;
    setRunning(provider);
    setError(null);
    try {
      await account.signInWithProvider(provider);
    } catch (failure) {
      setError(signInErrorText(failure, false, true));
    } finally {
      setRunning(null);
    }
  };

  return (
    <div className="app-sign-in-page" data-mode={mode}>
      <div className="app-sign-in-brand">tamsu</div>
      <h1>{signup ? "Create your account" : "Welcome to Tamsu"}</h1>
      <p className="app-sign-in-tagline">{signup ? `Sign up for ${TAGLINE}` : `Building ${TAGLINE}`}</p>
      <div className="app-sign-in-social">
        {(["google", "github"] as const).map((p) => {
          const offered = providers.includes(p);
          const label = offered
            ? `Continue with ${PROVIDER_NAMES[p]}`
            : `${PROVIDER_NAMES[p]} sign-in unavailable; use email and password`;
          return (
            <button
              key={p}
              type="button"
              aria-label={label}
              title={label}
              disabled={!offered || busy}
              onClick={() => void social(p)}
            >
              {offered ? `Continue with ${PROVIDER_NAMES[p]}` : PROVIDER_NAMES[p]}
              {running === p ? (
                <span className="sr-only" aria-live="polite">
                  Starting…
                </span>
              ) : null}
            </button>
          );
        })}
      </div>
      <div className="app-sign-in-divider">{providers.length ? "or" : "Email and password"}</div>
      <div className="app-sign-in-tabs" role="tablist">
        <button
          type="button"
          role="tab"
          aria-pressed={!signup}
          aria-selected={!signup}
          onClick={() => changeMode("login")}
        >
          Log in
        </button>
        <button
          type="button"
          role="tab"
          aria-pressed={signup}
          aria-selected={signup}
          onClick={() => changeMode("signup")}
        >
          Sign up
        </button>
      </div>
      <form onSubmit={(e) => void submit(e)} noValidate>
        <fieldset className="app-sign-in-signup-fields" disabled={!signup} aria-hidden={!signup} hidden={!signup}>
          {/* The round button's arrow alone did not say what it changes: a caption names it as a label names a field. */}
          <div className="app-avatar-field">
            <span aria-hidden="true">Avatar</span>
            <button
              type="button"
              className="app-avatar-roll"
              aria-label="Another avatar"
              title="Another avatar"
              onClick={() => setSeed(randomSeed())}
              data-seed={seed}
            >
              <span aria-hidden="true">↻</span>
            </button>
          </div>
          <label>
            Display name
            <input value={displayName} onChange={(e) => setDisplayName(e.target.value)} autoComplete="name" />
          </label>
        </fieldset>
        <label>
          Email
          <input type="email" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" />
        </label>
        {email && !emailValid ? <p className="app-field-hint">Use a full email like name@example.com.</p> : null}
        <label>
          Password
          <input
            type="password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            autoComplete={signup ? "new-password" : "current-password"}
          />
        </label>
        {signup && password && password.length < 8 ? <p className="app-field-hint">At least 8 characters.</p> : null}
        {signup ? (
          <label>
            Confirm Password
            <input
              type="password"
              value={confirm}
              onChange={(e) => setConfirm(e.target.value)}
              autoComplete="new-password"
            />
          </label>
        ) : null}
        {signup && confirm && confirm !== password ? <p className="app-field-hint">Passwords do not match.</p> : null}
        {error ? (
          <p className="app-sign-in-error" role="alert">
            {error}
          </p>
        ) : null}
        <button
          type="submit"
          className="app-sign-in-submit"
          disabled={!valid || busy}
          aria-label={signup ? "Create account" : "Sign in"}
        >
          {signup
            ? running === "email"
              ? "Creating account…"
              : "Create account"
            : running === "email"
              ? "Signing in…"
              : "Continue"}
        </button>
      </form>
    </div>
  );
}
