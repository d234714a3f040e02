// The composer's model choice of one window: the selection per scope, the
// open selector, and what a change does to the chat session (the back end's
// session configuration, put back when it fails).
import type { ProviderView } from "../providers/providerViews";
import {
  INITIAL_SELECTIONS,
  LOCAL_PROVIDER_NEEDS_MODEL,
  modelAfterAuthChoice,
  nextSelection,
  normalizeModelProvider,
  preferredModelValueForProvider,
  resolveComposerProviderId,
  selectionModelForSession,
  sessionToChange,
  type ChatModelOption,
  type ComposerProviderOption,
  type ComposerScope,
  type LocalAgentDefaults,
  type ModelRouteSelection,
  type SelectorType,
  type SessionChangeContext,
} from "./modelChoice";
import { thinkingLabel } from "./thinking";
import { Signal, type Readable } from "../shared/store";

type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export interface SessionModel {
  id: string;
  provider?: string;
  providerLabel?: string;
  model?: string;
  modelLabel?: string;
  thinking?: string;
  thinkingLabel?: string;
}

interface ChatStateLike {
  activeSessionId?: string;
  activeSession?: SessionModel | null;
}

export interface ConfigTarget {
  sessionId: string;
  selection: ModelRouteSelection;
  onSelectionChange: (selection: ModelRouteSelection) => void;
}

export interface ComposerModelPorts {
  invoke: Invoke;
  inDesktopShell: boolean;
  // Which conversation the chat scope addresses right now.
  context: () => Omit<SessionChangeContext, "scope" | "targetSessionId">;
  chatState: () => ChatStateLike | null;
  applyChatState: (state: unknown) => void;
  reloadSession: (sessionId: string) => Promise<void>;
  // The session's own line for a change made here.
  runtimeLine: (sessionId: string, text: string, detail: string) => void;
  setActiveAuthChoice: (providerId: string, choice: string) => Promise<unknown>;
  // A change of a conversation routed to a cloud agent goes out as its route.
  publishRoute?: (change: { sessionId: string; model: string; thinking: string }) => Promise<void>;
  onError: (message: string) => void;
  focusComposer?: () => void;
}

export interface ComposerModelInputs {
  modelOptions: readonly ChatModelOption[];
  providerOptions: readonly ComposerProviderOption[];
  views: readonly ProviderView[];
  localAgent?: LocalAgentDefaults | null;
}

export interface ComposerModelSnapshot {
  selections: Record<ComposerScope, ModelRouteSelection>;
  open: { scope: ComposerScope; type: SelectorType } | null;
}

const errorText = (error: unknown, fallback: string) => {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim() || fallback;
};

export class ComposerModelController implements Readable<ComposerModelSnapshot> {
  private snapshot: ComposerModelSnapshot = { selections: { ...INITIAL_SELECTIONS }, open: null };
  private readonly changed = new Signal();
  private inputs: ComposerModelInputs = { modelOptions: [], providerOptions: [], views: [] };
  private followedSession = "";

  constructor(private readonly ports: ComposerModelPorts) {}

  readonly subscribe = this.changed.subscribe;

  getSnapshot = () => this.snapshot;

  setInputs(inputs: ComposerModelInputs) {
    this.inputs = inputs;
  }

  private set(patch: Partial<ComposerModelSnapshot>) {
    this.snapshot = { ...this.snapshot, ...patch };
    this.changed.notify();
  }

  private setSelection(scope: ComposerScope, selection: ModelRouteSelection) {
    this.set({ selections: { ...this.snapshot.selections, [scope]: selection } });
  }

  defaultModelFor = (provider: string): string | null => {
    const p = normalizeModelProvider(provider);
    const view = this.inputs.views.find((v) => normalizeModelProvider(v.id) === p) ?? null;
    return preferredModelValueForProvider(provider, this.inputs.modelOptions, view, this.inputs.localAgent);
  };

  toggle(scope: ComposerScope, type: SelectorType) {
    const open = this.snapshot.open;
    this.set({ open: open && open.scope === scope && open.type === type ? null : { scope, type } });
  }

  close() {
    if (this.snapshot.open) this.set({ open: null });
  }

  // The chat selection follows the desktop's active session whenever that
  // session, or its model and level, changes.
  followSession(session: SessionModel | null | undefined, scope: ComposerScope = "chat") {
    if (!session?.id || !session.model) return;
    const key = `${scope}|${session.id}|${session.provider ?? ""}|${session.model}|${session.thinking ?? ""}`;
    if (key === this.followedSession) return;
    this.followedSession = key;
    const model = session.provider
      ? selectionModelForSession(session.provider, session.model, this.inputs.modelOptions)
      : session.model;
    const current = this.snapshot.selections[scope];
    const thinking = session.thinking || current.thinking;
    if (current.model === model && current.thinking === thinking) return;
    this.setSelection(scope, { ...current, model, thinking });
  }

  // The chat selection follows the route of a conversation routed to a cloud
  // agent: its model, and its level when it has one.
  followRoute(route: { model?: string; thinking?: string } | null | undefined) {
    if (!route?.model) return;
    const slash = route.model.indexOf("/");
    const model =
      slash > 0
        ? selectionModelForSession(route.model.slice(0, slash), route.model.slice(slash + 1), this.inputs.modelOptions)
        : route.model;
    const current = this.snapshot.selections.chat;
    const thinking = route.thinking || current.thinking;
    if (current.model === model && current.thinking === thinking) return;
    // The selection no longer shows the followed session: back in it, it is followed again.
    this.followedSession = "";
    this.setSelection("chat", { ...current, model, thinking });
  }

  /** `selectComposerValue`: a provider, model, level or mode chosen in a picker. */
  async selectValue(scope: ComposerScope, type: SelectorType, value: string, target?: ConfigTarget): Promise<void> {
    const before = target ? target.selection : this.snapshot.selections[scope];
    const next = nextSelection(before, type, value, this.inputs.modelOptions, this.defaultModelFor);
    this.set({ open: null });
    if (scope === "chat") this.ports.focusComposer?.();
    if (!next) return;
    if (target) target.onSelectionChange(next);
    else this.setSelection(scope, next);
    const modelChanged = next.model !== before.model;
    const levelChanged = next.thinking !== before.thinking;
    if (!this.ports.inDesktopShell || (!modelChanged && !levelChanged)) return;

    const context = this.ports.context();
    if (scope === "chat" && !target && context.routedToCloudAgent) {
      if (!this.ports.publishRoute) return;
      const sessionId = context.canonicalSessionId || context.conversationId || "";
      try {
        await this.ports.publishRoute({ sessionId, model: next.model, thinking: next.thinking });
      } catch (error) {
        if (this.snapshot.selections.chat === next) this.setSelection("chat", before);
        this.ports.onError(errorText(error, "Unable to synchronize the session model"));
      }
      return;
    }

    const sessionId = sessionToChange({ ...context, scope, targetSessionId: target?.sessionId });
    if (!sessionId) return;
    const state = this.ports.chatState();
    if (!target && state?.activeSessionId === sessionId) {
      this.ports.runtimeLine(
        sessionId,
        `Model: ${next.model} · Thinking effort: ${thinkingLabel(next.thinking)}`,
        "Runtime updated",
      );
    }
    try {
      const changed = await this.ports.invoke<{ activeSession?: SessionModel | null } | null>(
        "desktop_chat_update_session_config",
        {
          sessionId,
          model: modelChanged ? next.model : null,
          thinking: next.thinking,
        },
      );
      if (target) {
        const session = changed?.activeSession;
        if (session?.id === sessionId && session.model && session.provider) {
          target.onSelectionChange({
            ...next,
            model: selectionModelForSession(session.provider, session.model, this.inputs.modelOptions),
            thinking: session.thinking || next.thinking,
          });
        }
      } else if (changed) {
        this.ports.applyChatState(changed);
      }
    } catch (error) {
      if (target) target.onSelectionChange(before);
      else {
        if (this.snapshot.selections[scope] === next) this.setSelection(scope, before);
        await this.ports.reloadSession(sessionId).catch(() => undefined);
      }
      this.ports.onError(errorText(error, "Unable to update session"));
    }
  }

  /** `selectComposerAuthChoice`: a saved credential made active from the credential menu. */
  async selectAuthChoice(
    scope: ComposerScope,
    providerId: string,
    choice: string,
    target?: ConfigTarget,
  ): Promise<void> {
    try {
      await this.ports.setActiveAuthChoice(providerId, choice);
    } catch (error) {
      this.set({ open: null });
      this.ports.onError(errorText(error, "Unable to select auth option"));
      return;
    }
    const selection = target ? target.selection : this.snapshot.selections[scope];
    const model = modelAfterAuthChoice(
      selection.model,
      providerId,
      this.inputs.modelOptions,
      this.inputs.views,
      this.defaultModelFor,
    );
    if (model) await this.selectValue(scope, "model", model, target);
    else this.set({ open: null });
  }

  /** `selectComposerProviderChoice`: a provider option (a credential, or a provider without one). */
  async selectProviderChoice(
    scope: ComposerScope,
    option: ComposerProviderOption,
    target?: ConfigTarget,
  ): Promise<void> {
    const choice = option.value.includes("::") ? option.value.slice(option.value.indexOf("::") + 2) : "";
    if (choice) {
      try {
        await this.ports.setActiveAuthChoice(option.providerId, choice);
      } catch (error) {
        this.set({ open: null });
        this.ports.onError(errorText(error, "Unable to select auth option"));
        return;
      }
    }
    const model = this.defaultModelFor(option.providerId);
    if (model) {
      await this.selectValue(scope, "model", model, target);
      return;
    }
    if (option.providerId === "lm-studio" || option.providerId === "ollama") {
      this.set({ open: null });
      this.ports.onError(LOCAL_PROVIDER_NEEDS_MODEL);
      return;
    }
    await this.selectValue(scope, "provider", option.providerId, target);
  }

  providerOf(model: string): string {
    return resolveComposerProviderId(model, this.inputs.modelOptions, this.inputs.views);
  }
}
