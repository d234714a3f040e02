// Session model routes of cloud agent chats: the route record, how it is read
// from `agent-model-change` messages, the per-session map rebuilt from them,
// this desktop's default route and how a requested change is resolved.
import { thinkingLabel as levelLabel } from "../models/thinking";

export interface AgentRuntimeRoute {
  model?: string;
  authProvider?: string;
  authChoice?: string;
  thinking?: string;
}

export const CREDENTIAL_KINDS = ["local-active-oauth", "local-active-api-key", "ios-api-key"] as const;

export function normalizeRoute(
  route: Partial<Record<keyof AgentRuntimeRoute, unknown>> | null | undefined,
): AgentRuntimeRoute | null {
  if (!route || typeof route !== "object") return null;
  const out: AgentRuntimeRoute = {};
  for (const key of ["model", "authProvider", "authChoice", "thinking"] as const) {
    const v = route[key];
    if (typeof v === "string" && v.trim()) out[key] = v.trim();
  }
  return Object.keys(out).length ? out : null;
}

export function credentialKind(value: string | null | undefined, methodLabel?: string | null): string | undefined {
  const v = (value ?? "").trim();
  if ((CREDENTIAL_KINDS as readonly string[]).includes(v)) return v;
  const m = (methodLabel ?? "").toLowerCase();
  if (m.includes("oauth")) return "local-active-oauth";
  if (m.includes("api key")) return "local-active-api-key";
  return undefined;
}

export function routeProviderId(id: string | null | undefined): string {
  const v = (id ?? "").trim().toLowerCase();
  if (v === "openai-codex" || v === "codex") return "openai";
  if (v === "google-gemini") return "google";
  return v;
}

export function routeProvider(route: AgentRuntimeRoute | null | undefined): string | undefined {
  if (!route) return undefined;
  if (route.authProvider) return route.authProvider;
  const slash = route.model?.indexOf("/") ?? -1;
  return slash > 0 ? route.model!.slice(0, slash) : undefined;
}

export function fullModel(route: AgentRuntimeRoute): string | undefined {
  if (!route.model) return undefined;
  const provider = routeProvider(route);
  return provider && !route.model.includes("/") ? `${provider}/${route.model}` : route.model;
}

export function routeThinkingLabel(level: string | null | undefined): string {
  const raw = level ?? "";
  const v = raw.replace(/[\s_-]+/g, "").toLowerCase();
  if (v === "none" || v === "maximum") return v === "none" ? "Default" : "Max";
  return levelLabel(raw);
}

const modelTail = (m: string | undefined) => (m?.includes("/") ? m.slice(m.indexOf("/") + 1) : (m ?? ""));

export function sameRoute(a: AgentRuntimeRoute | null | undefined, b: AgentRuntimeRoute | null | undefined): boolean {
  if (!a || !b) return !a && !b;
  return (
    modelTail(a.model) === modelTail(b.model) &&
    routeProviderId(routeProvider(a)) === routeProviderId(routeProvider(b)) &&
    (a.authChoice ?? "") === (b.authChoice ?? "") &&
    routeThinkingLabel(a.thinking) === routeThinkingLabel(b.thinking)
  );
}

function readKeyParts(key: string): { peer: string; session: string | null } | null {
  const prefix = "cloud:conversation:";
  if (!key.startsWith(prefix)) return null;
  const rest = key.slice(prefix.length);
  const at = rest.indexOf(":session:");
  let head = at >= 0 ? rest.slice(0, at) : rest;
  const tail = at >= 0 ? rest.slice(at + ":session:".length) : null;
  if (head.endsWith(":person")) head = head.slice(0, -":person".length);
  else if (head.endsWith(":agent")) head = head.slice(0, -":agent".length);
  try {
    const peer = decodeURIComponent(head).trim();
    const session = tail === null ? null : decodeURIComponent(tail).trim() || null;
    return peer ? { peer, session } : null;
  } catch {
    return null;
  }
}

export function routeKey(sessionId: string, accountId: string): string {
  const id = sessionId.trim();
  if (!id) return "";
  if (id.startsWith("cloud-agent:")) return id;
  const bare = id.startsWith("session:bridge:") ? id.slice("session:bridge:".length) : id;
  const parts = readKeyParts(bare);
  if (parts?.session) return `cloud-agent:${accountId}:${parts.session}`;
  if (bare.startsWith("session:direct-person:") && bare.split(":").length >= 3) return bare;
  if (parts) return parts.peer;
  return bare;
}

// The route a message carries, from its body's route or its text.
export function routeFromText(text: string | null | undefined): AgentRuntimeRoute | null {
  const t = (text ?? "").trim();
  let model = "";
  if (t.startsWith("Switched model to ")) model = t.slice("Switched model to ".length).trim();
  else {
    const at = t.indexOf("Model: ");
    if (at >= 0) {
      const rest = t.slice(at + "Model: ".length);
      const end = rest.indexOf(" · Thinking effort: ");
      model = (end >= 0 ? rest.slice(0, end) : rest).trim();
    }
  }
  if (!model) return null;
  const slash = model.indexOf("/");
  return normalizeRoute({ model, authProvider: slash > 0 ? model.slice(0, slash) : undefined });
}

function pick(o: Record<string, unknown>, first: string, second: string): unknown {
  const a = o[first];
  return typeof a === "string" && a.trim() ? a : o[second];
}

function made(route: AgentRuntimeRoute | null): AgentRuntimeRoute | null {
  if (!route || (!route.model && !route.thinking)) return null;
  const model = fullModel(route);
  return model ? { ...route, model } : route;
}

export function routeFromCloudBody(body: unknown, text?: string | null): AgentRuntimeRoute | null {
  const r = body && typeof body === "object" ? (body as Record<string, unknown>).agentRuntimeRoute : null;
  if (r && typeof r === "object") {
    const o = r as Record<string, unknown>;
    const route = made(
      normalizeRoute({
        model: pick(o, "defaultModel", "model"),
        authProvider: pick(o, "defaultAuthProvider", "authProvider"),
        authChoice: pick(o, "defaultAuthChoice", "authChoice"),
        thinking: o.thinking,
      }),
    );
    if (route) return route;
  }
  const t = text ?? (body && typeof body === "object" ? ((body as Record<string, unknown>).text as string) : null);
  return routeFromText(t);
}

export function routeFromCanonicalContent(content: unknown, text?: string | null): AgentRuntimeRoute | null {
  if (content && typeof content === "object") {
    const c = content as Record<string, unknown>;
    const o = (c.agentRuntimeRoute && typeof c.agentRuntimeRoute === "object" ? c.agentRuntimeRoute : c) as Record<
      string,
      unknown
    >;
    const route = made(
      normalizeRoute({
        model: pick(o, "model", "defaultModel"),
        authProvider: pick(o, "authProvider", "defaultAuthProvider"),
        authChoice: pick(o, "authChoice", "defaultAuthChoice"),
        thinking: o.thinking,
      }),
    );
    if (route) return route;
  }
  return routeFromText(text);
}

export function mergeRoute(
  stored: AgentRuntimeRoute | undefined,
  message: AgentRuntimeRoute,
  defaultRoute: AgentRuntimeRoute | null,
): AgentRuntimeRoute {
  const combined: AgentRuntimeRoute = {
    model: message.model ?? stored?.model,
    authProvider: message.authProvider ?? stored?.authProvider,
  };
  const model = fullModel(combined);
  const provider = message.authProvider ?? routeProvider({ model }) ?? stored?.authProvider;
  const defaultProvider = routeProvider(defaultRoute);
  const sameAsDefault = provider && defaultProvider && routeProviderId(provider) === routeProviderId(defaultProvider);
  const providerUnchanged = routeProviderId(provider) === routeProviderId(routeProvider(stored));
  let choice =
    message.authChoice ??
    (providerUnchanged ? stored?.authChoice : undefined) ??
    (sameAsDefault ? defaultRoute?.authChoice : undefined);
  if (choice?.startsWith("profile:") && sameAsDefault && defaultRoute?.authChoice) choice = defaultRoute.authChoice;
  return (
    normalizeRoute({
      model,
      authProvider: provider,
      authChoice: choice,
      thinking: message.thinking ?? stored?.thinking,
    }) ?? {}
  );
}

export interface CanonicalRouteMessage {
  sessionId: string;
  sequence: number;
  updatedAtMs: number;
  route: AgentRuntimeRoute;
}

export interface CloudRouteMessage {
  sessionId: string;
  conversationSequence: number | null;
  createdAtMs: number;
  messageId: string;
  route: AgentRuntimeRoute;
}

export type RouteMap = ReadonlyMap<string, AgentRuntimeRoute>;

const MAX_SEQUENCE = 2 ** 53 - 1;

function sameFields(a: AgentRuntimeRoute | undefined, b: AgentRuntimeRoute): boolean {
  return (
    !!a &&
    a.model === b.model &&
    a.authProvider === b.authProvider &&
    a.authChoice === b.authChoice &&
    a.thinking === b.thinking
  );
}

// Rebuilds the map; an unchanged result is the previous object.
export function rebuildRouteMap(
  previous: RouteMap,
  accountId: string,
  canonical: readonly CanonicalRouteMessage[],
  cloud: readonly CloudRouteMessage[],
  defaultRoute: AgentRuntimeRoute | null,
): RouteMap {
  const latestCanonical = new Map<string, CanonicalRouteMessage>();
  for (const m of canonical) {
    if (!m.route.model) continue;
    const key = routeKey(m.sessionId, accountId);
    const seen = latestCanonical.get(key);
    if (!seen || m.sequence > seen.sequence || (m.sequence === seen.sequence && m.updatedAtMs > seen.updatedAtMs))
      latestCanonical.set(key, m);
  }
  const latestCloud = new Map<string, CloudRouteMessage>();
  const order = (m: CloudRouteMessage) => [m.conversationSequence ?? MAX_SEQUENCE, m.createdAtMs] as const;
  for (const m of cloud) {
    if (!m.route.model) continue;
    const key = routeKey(m.sessionId, accountId);
    const seen = latestCloud.get(key);
    if (!seen) {
      latestCloud.set(key, m);
      continue;
    }
    const [a1, a2] = order(m);
    const [b1, b2] = order(seen);
    if (a1 > b1 || (a1 === b1 && (a2 > b2 || (a2 === b2 && m.messageId > seen.messageId)))) latestCloud.set(key, m);
  }
  let next: Map<string, AgentRuntimeRoute> | null = null;
  const apply = (key: string, route: AgentRuntimeRoute) => {
    const current = (next ?? previous).get(key);
    const merged = mergeRoute(current, route, defaultRoute);
    if (sameFields(current, merged)) return;
    next ??= new Map(previous);
    next.set(key, merged);
  };
  for (const [key, m] of latestCanonical) apply(key, m.route);
  for (const [key, m] of latestCloud) apply(key, m.route);
  return next ?? previous;
}

export interface CredentialOptionLike {
  providerId: string;
  value: string;
  methodLabel: string;
  active: boolean;
}

export interface DefaultRouteInput {
  selectionModel: string;
  selectionThinking: string;
  modelValues: ReadonlySet<string>;
  providerOfModel: (model: string) => string;
  configuredProviders: readonly { id: string; hasActiveCredential: boolean }[];
  activeLoginProviderId: string | null;
  defaultModelFor: (provider: string) => string | null;
  credentialOptions: readonly CredentialOptionLike[];
}

export function defaultRuntimeRoute(input: DefaultRouteInput, inDesktopShell = true): AgentRuntimeRoute | null {
  if (!inDesktopShell) return null;
  const configured = (id: string) =>
    input.configuredProviders.some((p) => routeProviderId(p.id) === routeProviderId(id));
  let model: string | null = null;
  let provider: string | null = null;
  if (input.modelValues.has(input.selectionModel) && configured(input.providerOfModel(input.selectionModel))) {
    model = input.selectionModel;
    provider = input.providerOfModel(model);
  } else {
    const p =
      (input.activeLoginProviderId && configured(input.activeLoginProviderId) ? input.activeLoginProviderId : null) ??
      input.configuredProviders.find((c) => c.hasActiveCredential)?.id ??
      input.configuredProviders[0]?.id ??
      null;
    if (p) {
      provider = p;
      model = input.defaultModelFor(p);
    }
  }
  if (!model || !provider) return null;
  const mine = input.credentialOptions.filter((o) => routeProviderId(o.providerId) === routeProviderId(provider!));
  const option = mine.find((o) => o.active) ?? mine[0];
  return normalizeRoute({
    model,
    authProvider: option?.providerId ?? provider,
    authChoice: option ? credentialKind(option.value, option.methodLabel) : undefined,
    thinking: input.selectionThinking,
  });
}

export interface RouteChangeRequest {
  model: string;
  authProvider?: string;
  authChoice?: string;
  thinking?: string;
}

export function resolveRouteChange(
  request: RouteChangeRequest,
  defaultRoute: AgentRuntimeRoute | null,
  credentialOptions: readonly CredentialOptionLike[],
): AgentRuntimeRoute | null {
  const slash = request.model.indexOf("/");
  const P = slash > 0 ? request.model.slice(0, slash) : undefined;
  const A = request.authProvider?.trim() || undefined;
  const D = routeProvider(defaultRoute);
  const eq = (x?: string, y?: string) => !!x && !!y && routeProviderId(x) === routeProviderId(y);
  if (P && D && !eq(P, D) && defaultRoute?.model && defaultRoute.authChoice) {
    return normalizeRoute({ ...defaultRoute, thinking: request.thinking ?? defaultRoute.thinking });
  }
  let provider: string | undefined;
  if (P) {
    const aOwnsChoice = !!A && credentialOptions.some((o) => eq(o.providerId, A) && o.value === request.authChoice);
    if (A && eq(A, P) && (!eq(D, P) || eq(A, D) || aOwnsChoice)) provider = A;
    else if (eq(D, P)) provider = D;
    else provider = P;
  } else provider = A;
  provider ??= D;
  if (!provider) return null;
  const model = request.model.includes("/") ? request.model : `${provider}/${request.model}`;
  let choice: string | undefined;
  if (A && eq(A, provider)) {
    const option = credentialOptions.find((o) => eq(o.providerId, A) && o.value === request.authChoice);
    choice = credentialKind(request.authChoice, option?.methodLabel);
  } else if (eq(provider, D)) choice = defaultRoute?.authChoice;
  return normalizeRoute({
    model,
    authProvider: provider,
    authChoice: choice,
    thinking: request.thinking ?? defaultRoute?.thinking,
  });
}

export const ROUTE_LOADING = "The Cloud session is still loading. Try again.";
export const ROUTE_UNRESOLVED = "Unable to resolve this session model route.";
export const ROUTE_NEEDS_PROVIDER =
  "Connect this model provider on the executing computer before switching the session.";
export const ROUTE_NEEDS_MODEL = "A session runtime route change requires a model.";
export const ROUTE_NO_PROFILE = "A synchronized session route cannot contain a local auth profile id.";

export interface RouteChangeBody {
  schemaVersion: 1;
  kind: "message";
  text: string;
  synchronizationOnly?: true;
  agentRuntimeRoute: { model: string; authProvider?: string; authChoice?: string; thinking?: string };
}

export function routeChangeBody(route: AgentRuntimeRoute, withTitle: boolean): RouteChangeBody {
  if (!route.model) throw new Error(ROUTE_NEEDS_MODEL);
  if (route.authChoice?.startsWith("profile:")) throw new Error(ROUTE_NO_PROFILE);
  const model = fullModel(route)!;
  const body: RouteChangeBody = {
    schemaVersion: 1,
    kind: "message",
    text: withTitle ? "" : `Model: ${model} · Thinking effort: ${routeThinkingLabel(route.thinking)}`,
    agentRuntimeRoute: {
      model: route.model,
      authProvider: route.authProvider,
      authChoice: route.authChoice,
      thinking: route.thinking,
    },
  };
  if (withTitle) body.synchronizationOnly = true;
  return body;
}

export function routeChangeClientMessageId(sessionId: string, uuid: string): string {
  return `agent-model-change:${sessionId}:${uuid}`;
}
