// A session's own model settings: its model and level read from the back end,
// changed through the composer's operations with the session as their target.
import { useCallback, useEffect, useMemo, useState } from "react";
import type { ProviderView } from "../providers/providerViews";
import type { ComposerModelController, ConfigTarget } from "./composerModel";
import {
  scopeAuth,
  selectionModelForSession,
  type ChatModelOption,
  type ComposerProviderOption,
  type ModelRouteSelection,
  type SelectorType,
} from "./modelChoice";
import { ModelSelector } from "./ModelSelector";

type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export const MODEL_SETTINGS_FAILED = "Unable to load model settings";

interface SessionDetailLike {
  id?: string;
  provider?: string;
  model?: string;
  thinking?: string;
}

export interface SessionModelSettingsInput {
  enabled: boolean;
  isNativeShell: boolean;
  sessionId: string | null;
  fallbackMode: string;
  modelOptions: readonly ChatModelOption[];
  views: readonly ProviderView[];
  invoke: Invoke;
}

const errorText = (error: unknown) => {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim() || MODEL_SETTINGS_FAILED;
};

export function useSessionModelSettings({
  enabled,
  isNativeShell,
  sessionId,
  fallbackMode,
  modelOptions,
  views,
  invoke,
}: SessionModelSettingsInput) {
  const [detail, setDetail] = useState<{ sessionId: string; value: SessionDetailLike } | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [override, setOverride] = useState<{ sessionId: string; selection: ModelRouteSelection } | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!enabled || !isNativeShell || !sessionId) return;
    let live = true;
    setLoadError(null);
    invoke<SessionDetailLike | null>("desktop_chat_session_detail", { sessionId }).then(
      (value) => {
        if (!live) return;
        if (!value || value.id !== sessionId) setLoadError(MODEL_SETTINGS_FAILED);
        else setDetail({ sessionId, value });
      },
      (error) => live && setLoadError(errorText(error)),
    );
    return () => {
      live = false;
    };
  }, [enabled, isNativeShell, sessionId, invoke, attempt]);
  const loaded = detail && detail.sessionId === sessionId ? detail.value : null;
  const selection = useMemo<ModelRouteSelection | null>(() => {
    if (override && override.sessionId === sessionId) return override.selection;
    if (!loaded?.model) return null;
    return {
      mode: fallbackMode,
      model: loaded.provider ? selectionModelForSession(loaded.provider, loaded.model, modelOptions) : loaded.model,
      thinking: loaded.thinking ?? "default",
    };
  }, [override, sessionId, loaded, fallbackMode, modelOptions]);
  const configTarget = useMemo<ConfigTarget | null>(
    () =>
      selection && sessionId
        ? { sessionId, selection, onSelectionChange: (next) => setOverride({ sessionId, selection: next }) }
        : null,
    [selection, sessionId],
  );
  const auth = useMemo(
    () => scopeAuth(selection?.model ?? "", views, modelOptions),
    [selection?.model, views, modelOptions],
  );
  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  return {
    selection,
    configTarget,
    authLabel: selection ? auth.label : "Loading auth",
    authOptions: auth.options,
    isLoading: !selection && !loadError,
    loadError,
    retry,
  };
}

export interface SessionModelSettingsProps {
  sessionId: string;
  controller: ComposerModelController;
  modelOptions: readonly ChatModelOption[];
  providerOptions: readonly ComposerProviderOption[];
  views: readonly ProviderView[];
  invoke: Invoke;
  isNativeShell: boolean;
  // The side chat's composer names what its retry reads again.
  retryLabel?: string;
}

export function SessionModelSettings(props: SessionModelSettingsProps) {
  const settings = useSessionModelSettings({
    enabled: true,
    isNativeShell: props.isNativeShell,
    sessionId: props.sessionId,
    fallbackMode: "Send as Me",
    modelOptions: props.modelOptions,
    views: props.views,
    invoke: props.invoke,
  });
  const [open, setOpen] = useState<SelectorType | null>(null);
  if (settings.loadError) {
    return (
      <p className="detail-error">
        {settings.loadError}{" "}
        <button type="button" onClick={settings.retry}>
          {props.retryLabel ?? "Retry"}
        </button>
      </p>
    );
  }
  if (!settings.selection || !settings.configTarget) return <p className="detail-muted">Loading model…</p>;
  const target = settings.configTarget;
  return (
    <div role="group" aria-label="Session model">
      <ModelSelector
        selection={settings.selection}
        modelOptions={props.modelOptions}
        providerOptions={props.providerOptions}
        auth={{ options: settings.authOptions, label: settings.authLabel }}
        open={open}
        onToggle={(type) => setOpen(open === type ? null : type)}
        onClose={() => setOpen(null)}
        onSelectProvider={(option) => {
          setOpen(null);
          void props.controller.selectProviderChoice("chat", option, target);
        }}
        onSelect={(type, value) => {
          setOpen(null);
          void props.controller.selectValue("chat", type, value, target);
        }}
        onSelectAuth={(providerId, choice) => {
          setOpen(null);
          void props.controller.selectAuthChoice("chat", providerId, choice, target);
        }}
      />
    </div>
  );
}
