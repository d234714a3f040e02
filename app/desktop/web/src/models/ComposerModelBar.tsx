// The chat composer's model selector, bound to the window's workspace and
// auth controller: the options come from the chat state and the saved
// providers, a change configures the shown session.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { windowAuthController } from "../providers/authController";
import { useAuthControllerState } from "../providers/ProviderAccess";
import { buildProviderViews } from "../providers/providerViews";
import type { DesktopChatState } from "../workspace/chatState";
import type { WorkspaceStore } from "../workspace/workspaceStore";
import { ComposerModelController } from "./composerModel";
import { chatModelOptions, composerProviderOptions, hasAnyDesktopAuth, scopeAuth, type ChatModelOption } from "./modelChoice";
import { ModelSelector } from "./ModelSelector";

export function baseModelOptions(state: DesktopChatState | null): ChatModelOption[] {
  const list = (state?.modelOptions ?? []) as Array<Partial<ChatModelOption>>;
  return list
    .filter((o) => typeof o?.value === "string" && o.value)
    .map((o) => ({
      value: o.value!,
      label: o.label || o.value!,
      detail: o.detail ?? "",
      provider: o.provider ?? (o.value!.includes("/") ? o.value!.slice(0, o.value!.indexOf("/")) : ""),
      providerLabel: o.providerLabel ?? "",
      thinkingLevels: Array.isArray(o.thinkingLevels) ? o.thinkingLevels : [],
    }));
}

export function useComposerModel(store: WorkspaceStore, focusComposer?: () => void) {
  const auth = windowAuthController();
  const controller = useMemo(
    () =>
      new ComposerModelController({
        invoke: invokeDesktopCommand,
        inDesktopShell: isDesktopShell(),
        context: () => {
          const snap = store.getSnapshot();
          return {
            routedToCloudAgent: false,
            conversationId: snap.shown?.id ?? null,
            canonicalSessionId: snap.shown?.canonicalSessionId ?? null,
            activeDesktopSessionId: snap.chatState?.activeSessionId ?? null,
          };
        },
        chatState: () => store.getSnapshot().chatState,
        applyChatState: (state) => store.applyChatState(state as DesktopChatState),
        reloadSession: (id) => store.reloadSession(id),
        runtimeLine: (id, text, detail) => store.addRuntimeLine(id, text, detail),
        setActiveAuthChoice: (providerId, choice) => auth.handleSelectAuthChoice(providerId, choice),
        onError: (message) => store.showError(message),
        focusComposer,
      }),
    [store, auth, focusComposer],
  );
  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const workspace = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const authState = useAuthControllerState(auth);
  const views = useMemo(() => buildProviderViews(authState.desktopAuthState), [authState.desktopAuthState]);
  const base = useMemo(() => baseModelOptions(workspace.chatState), [workspace.chatState]);
  const selections = snapshot.selections;
  const modelOptions = useMemo(() => chatModelOptions(base, views, [selections.chat, selections.project], isDesktopShell()), [base, views, selections.chat, selections.project]);
  const providerOptions = useMemo(() => composerProviderOptions(views, modelOptions), [views, modelOptions]);
  controller.setInputs({ modelOptions, providerOptions, views, localAgent: workspace.chatState?.localAgent ?? null });
  const active = workspace.chatState?.activeSession;
  const shownId = workspace.shown?.id;
  useEffect(() => {
    if (active && active.id === shownId) controller.followSession(active);
  }, [controller, active, shownId]);
  const anyAuth = authState.desktopAuthState === null || hasAnyDesktopAuth(Boolean(authState.desktopAuthState?.hasAnyAuth), views, modelOptions);
  return { controller, snapshot, modelOptions, providerOptions, views, hasAnyDesktopAuth: anyAuth };
}

export function ComposerModelBar({ model, disabled }: { model: ReturnType<typeof useComposerModel>; disabled?: boolean }) {
  const { controller, snapshot, modelOptions, providerOptions, views } = model;
  const selection = snapshot.selections.chat;
  const auth = useMemo(() => scopeAuth(selection.model, views, modelOptions), [selection.model, views, modelOptions]);
  return (
    <ModelSelector
      selection={selection}
      modelOptions={modelOptions}
      providerOptions={providerOptions}
      auth={auth}
      open={snapshot.open?.scope === "chat" ? snapshot.open.type : null}
      onToggle={(type) => controller.toggle("chat", type)}
      onClose={() => controller.close()}
      onSelectProvider={(option) => void controller.selectProviderChoice("chat", option)}
      onSelect={(type, value) => void controller.selectValue("chat", type, value)}
      onSelectAuth={(providerId, choice) => void controller.selectAuthChoice("chat", providerId, choice)}
      disabled={disabled}
    />
  );
}
