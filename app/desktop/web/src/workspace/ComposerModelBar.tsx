// The chat composer's model selector, bound to the window's workspace and
// auth controller: the options come from the chat state and the saved
// providers, a change configures the shown session.
import { useEffect, useMemo, useRef } from "react";
import { cloudSessionStore } from "../cloud/sessionStore";
import {
  ROUTE_NEEDS_PROVIDER,
  defaultRuntimeRoute,
  fullModel,
  routeProvider,
  routeProviderId,
  type CredentialOptionLike,
} from "../routes/agentRoutes";
import { RouteStore, type RouteSender } from "../routes/routeStore";
import { RouteFeed, conversationRouteId, routeSessionId } from "../routes/routeFeed";
import { callTargetFor } from "../calls/callTargets";
import { callConversationOf } from "../calls/conversations";
import {
  ROUTING_BUSY,
  ROUTING_UPDATE_FAILED,
  RoutingNotice,
  mergeRouting,
  routeMenuPatch,
  routingChanged,
  routingNotice,
  updateAgentModelRouting,
  CLOUD_HOST,
  type AgentRouting,
} from "../routes/routingControls";
import type { LocalMessage } from "../sync/wire";
import type { ChatSyncHub } from "../sync/workspaceSync";
import { useWindowState } from "../window/windowState";
import { DRAFT_LOCAL_CHAT, type ChatConversation } from "../chats/conversation";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { useAuthControllerState } from "../providers/ProviderAccess";
import { buildProviderViews } from "../providers/providerViews";
import { agentLabelOf, type DesktopChatState } from "../chats/chatState";
import type { DraftRoutes } from "./workspacePorts";
import type { WorkspaceStore } from "./workspaceStore";
import { ComposerModelController } from "../models/composerModel";
import {
  chatModelOptions,
  composerProviderOptions,
  hasAnyDesktopAuth,
  providersWithoutModels,
  scopeAuth,
  type ChatModelOption,
} from "../models/modelChoice";
import { ModelRouteMenu, ModelSelector, type RouteMenuChoice } from "../models/ModelSelector";
import { useStore } from "../shared/store";

const NO_FAILURES: Readonly<Record<string, string>> = {};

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

// A conversation of the own agent that no desktop session backs is the cloud agent chat: its model is its route.
export function routedToCloudAgent(conversation: ChatConversation | null | undefined): boolean {
  return Boolean(conversation && conversation.type === "owned-agent" && conversation.desktopRuntimeBacked === false);
}

/** Where the route of the account's own agent in a conversation lives, and who the change message goes to. */
export interface RoutingTarget {
  routeId: string;
  conversationKind: "ai" | "direct" | "group";
  peerAccountId: string | null;
  memberAccountIds: string[];
}

// The routing controls' conversations: the cloud agent chats, and the person chats and groups held by the
// cloud, where the own agent answers when addressed (its route there is the one chosen in that chat).
export function routingTarget(
  conversation: ChatConversation | null | undefined,
  accountId: string | null,
): RoutingTarget | null {
  if (!conversation || !accountId) return null;
  if (routedToCloudAgent(conversation))
    return {
      routeId: conversationRouteId(conversation, accountId),
      conversationKind: "ai",
      peerAccountId: null,
      memberAccountIds: [],
    };
  if (conversation.type !== "group" && conversation.type !== "person") return null;
  const shared = callTargetFor(callConversationOf(conversation), accountId);
  if (!shared) return null;
  return {
    routeId: routeSessionId(shared.sessionId, accountId),
    conversationKind: conversation.type === "group" ? "group" : "direct",
    peerAccountId: shared.peerAccountId,
    memberAccountIds: shared.memberAccountIds,
  };
}

// Route changes go to the account's own agent conversation of the session, through the window's chat sync.
export const chatSyncRouteSender = (chatSync: ChatSyncHub): RouteSender => ({
  send: async (body, options) => {
    const sync = chatSync.session();
    const stored = await cloudSessionStore.load();
    if (!sync || !stored) throw new Error("The Cloud session is still loading. Try again.");
    const { peerAccountId, ...rest } = options;
    await sync.engine.sendMessage(stored.token, peerAccountId || stored.accountId, body, {
      ...rest,
      accountId: stored.accountId,
    });
  },
  setTitle: async (sessionId, title) => {
    const sync = chatSync.session();
    const stored = await cloudSessionStore.load();
    if (!sync || !stored) throw new Error("Unable to sync session model");
    await sync.engine.updateTitle(stored.token, sessionId, title);
  },
});

// Rebuilds the route map on the next display frame after its messages or the default route changed.
function useRouteMap(routes: RouteStore, store: WorkspaceStore, accountId: string | null, defaultKey: string) {
  const { chatSync } = useWindowState();
  const feed = useMemo(() => (accountId ? new RouteFeed(accountId) : null), [accountId]);
  const frame = useRef<number | null>(null);
  const schedule = useRef(() => {});
  schedule.current = () => {
    if (!feed || frame.current !== null) return;
    const run = () => {
      frame.current = null;
      const { canonical, cloud } = feed.lists();
      routes.rebuild(canonical, cloud);
    };
    frame.current =
      typeof requestAnimationFrame === "function"
        ? requestAnimationFrame(run)
        : (setTimeout(run, 16) as unknown as number);
  };
  useEffect(() => {
    if (!feed || !accountId) return;
    const stopEvents = chatSync.onEvents(({ accountId: owner, events }) => {
      if (owner !== accountId) return;
      const messages = events
        .filter((e) => e.eventType === "message.upsert")
        .map((e) => (e.payload as { message?: LocalMessage }).message)
        .filter((m): m is LocalMessage => !!m);
      if (feed.addCloud(messages)) schedule.current();
    });
    const stopPages = store.onCanonicalPage((_session, messages) => {
      if (feed.addCanonical(messages)) schedule.current();
    });
    return () => {
      stopEvents();
      stopPages();
      if (frame.current !== null) {
        if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame.current);
        clearTimeout(frame.current);
        frame.current = null;
      }
    };
  }, [feed, accountId, store, chatSync]);
  useEffect(() => schedule.current(), [defaultKey]);
  return useStore(routes);
}

/** The route side of the chat draft for the workspace: what a new chat inherits and what its first send publishes. */
export function draftRoutes(
  routes: RouteStore,
  controller: Pick<ComposerModelController, "followRoute" | "getSnapshot" | "providerOf">,
  accountId: string | null,
  modelValues: () => ReadonlySet<string>,
): DraftRoutes {
  return {
    sessionRoute: (sessionId) => routes.resolve(accountId ? routeSessionId(sessionId, accountId) : sessionId),
    inherit: (from) => {
      if (!accountId || !from) return;
      routes.inherit(routingTarget(from, accountId)?.routeId ?? conversationRouteId(from, accountId), DRAFT_LOCAL_CHAT);
      controller.followRoute(routes.stored(DRAFT_LOCAL_CHAT));
    },
    draftSelection: () => {
      const { model, thinking } = controller.getSnapshot().selections.chat;
      return modelValues().has(model) ? { model, thinking } : null;
    },
    publishFirst: (sessionId, title) =>
      publishNewSession(routes, accountId, sessionId, title, controller.getSnapshot().selections.chat, (m) =>
        controller.providerOf(m),
      ),
  };
}

/**
 * The first send of a session made from the chat draft publishes the draft's route (its model and level as the
 * composer shows them, with the draft route's credential while it is of the same provider) with the first title.
 */
export async function publishNewSession(
  routes: RouteStore,
  accountId: string | null,
  sessionId: string,
  title: string,
  selection: { model: string; thinking: string },
  providerOf: (model: string) => string,
): Promise<void> {
  const route = routes.resolve(DRAFT_LOCAL_CHAT);
  if (!accountId || !route) return;
  const sameProvider = routeProviderId(routeProvider(route)) === routeProviderId(providerOf(selection.model));
  const publishing = routes.publish({
    sessionId: routeSessionId(sessionId, accountId),
    model: selection.model,
    thinking: selection.thinking,
    authProvider: sameProvider ? route.authProvider : undefined,
    authChoice: sameProvider ? route.authChoice : undefined,
    initialSessionTitle: title,
  });
  // A model whose provider has no credential here (a local server) has no cloud route to publish.
  await publishing.catch((error: unknown) => {
    if (!(error instanceof Error && error.message === ROUTE_NEEDS_PROVIDER)) throw error;
  });
}

export function useComposerModel(
  store: WorkspaceStore,
  focusComposer?: () => void,
  accountId: string | null = null,
  given?: RouteSender,
) {
  const { chatSync, auth, routes: windowRoutes } = useWindowState();
  const sender = useMemo(() => given ?? chatSyncRouteSender(chatSync), [given, chatSync]);
  // The route store reads the current choice through this ref.
  const current = useRef<{
    credentials: CredentialOptionLike[];
    defaultRoute: (model?: string, thinking?: string) => ReturnType<typeof defaultRuntimeRoute>;
  }>({ credentials: [], defaultRoute: () => null });
  const routes = useMemo(
    () =>
      new RouteStore(
        () => accountId,
        sender,
        (model, thinking) => current.current.defaultRoute(model, thinking),
        () => current.current.credentials,
      ),
    [accountId, sender],
  );
  const controller = useMemo(
    () =>
      new ComposerModelController({
        invoke: invokeDesktopCommand,
        inDesktopShell: isDesktopShell(),
        context: () => {
          const snap = store.getSnapshot();
          return {
            routedToCloudAgent: routedToCloudAgent(snap.shown),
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
        publishRoute: (change) => {
          const shown = store.getSnapshot().shown;
          return routes.publish({
            ...change,
            sessionId: shown && accountId ? conversationRouteId(shown, accountId) : change.sessionId,
          });
        },
        focusComposer,
      }),
    [store, auth, focusComposer, routes, accountId],
  );
  const snapshot = useStore(controller);
  const notice = useMemo(() => new RoutingNotice(), []);
  const workspace = useStore(store);
  const authState = useAuthControllerState(auth);
  const views = useMemo(() => buildProviderViews(authState.desktopAuthState), [authState.desktopAuthState]);
  const base = useMemo(() => baseModelOptions(workspace.chatState), [workspace.chatState]);
  const selections = snapshot.selections;
  const modelOptions = useMemo(
    () => chatModelOptions(base, views, [selections.chat, selections.project], isDesktopShell()),
    [base, views, selections.chat, selections.project],
  );
  const providerOptions = useMemo(() => composerProviderOptions(views, modelOptions), [views, modelOptions]);
  controller.setInputs({ modelOptions, providerOptions, views, localAgent: workspace.chatState?.localAgent ?? null });
  const credentials = useMemo(
    () =>
      scopeAuth(selections.chat.model, views, modelOptions).options.map((o) => ({
        providerId: o.providerId,
        value: o.value,
        methodLabel: o.methodLabel,
        active: o.active,
      })),
    [selections.chat.model, views, modelOptions],
  );
  current.current = {
    credentials,
    defaultRoute: (model, thinking) =>
      defaultRuntimeRoute(
        {
          selectionModel: model ?? selections.chat.model,
          selectionThinking: thinking ?? selections.chat.thinking,
          modelValues: new Set(modelOptions.map((o) => o.value)),
          providerOfModel: (m) => controller.providerOf(m),
          configuredProviders: views
            .filter((v) => v.configured)
            .map((v) => ({ id: v.id, hasActiveCredential: v.methods.some((m) => m.options.some((o) => o.active)) })),
          activeLoginProviderId: authState.activeLoginProviderId,
          defaultModelFor: controller.defaultModelFor,
          credentialOptions: credentials,
        },
        isDesktopShell(),
      ),
  };
  const defaultRoute = current.current.defaultRoute();
  const routeMap = useRouteMap(routes, store, accountId, JSON.stringify(defaultRoute));
  useEffect(() => (accountId ? windowRoutes.provide(accountId, routes) : undefined), [accountId, routes, windowRoutes]);
  // A new chat starts on the route of the conversation it was made from, and its first send publishes its route.
  const modelValues = useRef<ReadonlySet<string>>(new Set());
  modelValues.current = new Set(modelOptions.map((o) => o.value));
  useEffect(
    () => store.bindDraftRoutes(draftRoutes(routes, controller, accountId, () => modelValues.current)),
    [store, routes, controller, accountId],
  );
  const active = workspace.chatState?.activeSession;
  const shown = workspace.shown;
  const shownId = shown?.id;
  const shownTarget = routingTarget(shown, accountId);
  const routed = Boolean(shownTarget);
  const shownRoute = shownTarget ? routes.stored(shownTarget.routeId) : null;
  // A draft made from a conversation keeps that conversation's route over the draft runtime's own model.
  const draftRoute = shownId === DRAFT_LOCAL_CHAT ? routes.stored(DRAFT_LOCAL_CHAT) : null;
  useEffect(() => {
    if (!routed && !draftRoute && active && active.id === shownId) controller.followSession(active);
  }, [controller, active, shownId, routed, draftRoute]);
  useEffect(() => {
    if (draftRoute) controller.followRoute(draftRoute);
  }, [controller, draftRoute]);
  // The composer follows the shown cloud agent chat's route.
  useEffect(() => {
    if (shownRoute) controller.followRoute(shownRoute);
  }, [controller, shownRoute, routeMap]);
  // The routing controls: the account's own agent on the cloud host, in a chat routed to it or held by the cloud.
  const routingEnabled = routed;
  const agentRouting: AgentRouting = {
    model: selections.chat.model,
    thinking: selections.chat.thinking,
    authProvider: shownRoute?.authProvider ?? defaultRoute?.authProvider,
    authChoice: shownRoute?.authChoice ?? defaultRoute?.authChoice,
  };
  const agentName = agentLabelOf(workspace.chatState);
  const labelOf = (model: string) =>
    modelOptions.find((o) => o.value === model)?.label ??
    (model.includes("/") ? model.slice(model.indexOf("/") + 1) : model);
  // A routing choice for a conversation's agent: refused while its pane is busy, published when it changes something.
  const applyRouting = async (
    target: ChatConversation,
    routing: AgentRouting,
    choice: RouteMenuChoice,
    busy: boolean,
  ) => {
    if (busy) {
      store.showError(ROUTING_BUSY);
      notice.show(ROUTING_BUSY);
      return;
    }
    const next = mergeRouting(routing, routeMenuPatch(choice, routing));
    if (!routingChanged(routing, next)) return;
    const where = routingTarget(target, accountId);
    const failure = await updateAgentModelRouting(
      { hostId: CLOUD_HOST, accountId, sessionId: where?.routeId ?? "", routing: next },
      (input) =>
        routes.publish({
          ...input,
          conversationKind: where?.conversationKind,
          memberAccountIds: where?.memberAccountIds,
          peerAccountId: where?.peerAccountId ?? undefined,
        }),
    );
    if (failure) {
      store.showError(failure);
      notice.show(ROUTING_UPDATE_FAILED);
    } else {
      store.clearError();
      notice.show(routingNotice(agentName, routing, next, labelOf));
    }
  };
  const saveRouteMenu = async (choice: RouteMenuChoice) => {
    const snap = store.getSnapshot();
    const target = snap.shown;
    if (!target) return;
    focusComposer?.();
    await applyRouting(
      target,
      agentRouting,
      choice,
      snap.sendingSessionId === target.id || Boolean(snap.liveTurns.get(target.id)),
    );
  };
  // The side chat's agent: the route stored for its chat, else the local agent's default model.
  const localAgent = workspace.chatState?.localAgent;
  const localDefault = localAgent?.defaultModel
    ? localAgent.defaultProvider && !localAgent.defaultModel.includes("/")
      ? `${localAgent.defaultProvider}/${localAgent.defaultModel}`
      : localAgent.defaultModel
    : "";
  const sideRouting = (conversation: ChatConversation): AgentRouting => {
    const route = accountId ? routes.stored(conversationRouteId(conversation, accountId)) : null;
    return {
      model: (route && fullModel(route)) || localDefault,
      thinking: route?.thinking || "default",
      authProvider: route?.authProvider ?? defaultRoute?.authProvider,
      authChoice: route?.authChoice ?? defaultRoute?.authChoice,
    };
  };
  // Side chats: the controls are there for a cloud agent chat of a signed-in account.
  const sideRoutingEnabled = (conversation: ChatConversation) => Boolean(accountId && routedToCloudAgent(conversation));
  const saveSideRoute = (conversation: ChatConversation, choice: RouteMenuChoice, busy: boolean) =>
    applyRouting(conversation, sideRouting(conversation), choice, busy);
  const anyAuth =
    authState.desktopAuthState === null ||
    hasAnyDesktopAuth(Boolean(authState.desktopAuthState?.hasAnyAuth), views, modelOptions);
  return {
    controller,
    snapshot,
    modelOptions,
    providerOptions,
    views,
    routes,
    routeMap,
    routingEnabled,
    saveRouteMenu,
    sideRouting,
    sideRoutingEnabled,
    saveSideRoute,
    notice,
    listFailures: workspace.chatState?.modelListFailures ?? NO_FAILURES,
    hasAnyDesktopAuth: anyAuth,
  };
}

// What the bar reads of the composer's model, which a workspace can keep the same from draw to draw.
export type ComposerBarModel = Pick<
  ReturnType<typeof useComposerModel>,
  | "controller"
  | "snapshot"
  | "modelOptions"
  | "providerOptions"
  | "views"
  | "routingEnabled"
  | "saveRouteMenu"
  | "notice"
  | "listFailures"
>;

export function ComposerModelBar({ model, disabled }: { model: ComposerBarModel; disabled?: boolean }) {
  const { controller, snapshot, modelOptions, providerOptions, views } = model;
  const selection = snapshot.selections.chat;
  const auth = useMemo(() => scopeAuth(selection.model, views, modelOptions), [selection.model, views, modelOptions]);
  const failures = model.listFailures;
  const unlisted = useMemo(
    () => providersWithoutModels(views, providerOptions, failures),
    [views, providerOptions, failures],
  );
  // Enabled routing controls replace the local selector with the compact route menu.
  if (model.routingEnabled) {
    return (
      <>
        <ModelRouteMenu
          selection={selection}
          modelOptions={modelOptions}
          providerOptions={providerOptions}
          onSave={(choice) => void model.saveRouteMenu(choice)}
          disabled={disabled}
        />
        <RoutingNoticeLine model={model} />
      </>
    );
  }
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
      unlisted={unlisted}
    />
  );
}

function RoutingNoticeLine({ model }: { model: Pick<ComposerBarModel, "notice"> }) {
  const text = useStore(model.notice);
  return text ? (
    <p className="routing-notice" role="status">
      {text}
    </p>
  ) : null;
}

/** The routing controls of a side chat that is a cloud agent chat: the compact route menu of its agent. */
export function SideRouteMenu({
  model,
  conversation,
  busy,
}: {
  model: ReturnType<typeof useComposerModel>;
  conversation: ChatConversation;
  busy: () => boolean;
}) {
  if (!model.sideRoutingEnabled(conversation)) return null;
  const routing = model.sideRouting(conversation);
  return (
    <>
      <ModelRouteMenu
        selection={{
          mode: "Send as Me",
          model: routing.model,
          thinking: routing.thinking,
          authProvider: routing.authProvider,
          authChoice: routing.authChoice,
        }}
        modelOptions={model.modelOptions}
        providerOptions={model.providerOptions}
        onSave={(choice) => void model.saveSideRoute(conversation, choice, busy())}
      />
      <RoutingNoticeLine model={model} />
    </>
  );
}
