// The session route map of the signed-in account and the publication of a
// route change as an `agent-model-change` message in the session's own
// agent conversation; a failed publication puts the previous route back.
import { DIRECT_PREFIX, encodeEnvelope } from "../envelopes/codec";
import { randomUuid } from "../shared/stableId";
import { cloudSessionOf, routeSessionId } from "./routeFeed";
import {
  ROUTE_LOADING,
  ROUTE_NEEDS_PROVIDER,
  ROUTE_UNRESOLVED,
  rebuildRouteMap,
  resolveRouteChange,
  routeChangeBody,
  routeChangeClientMessageId,
  routeKey,
  sameRoute,
  type AgentRuntimeRoute,
  type CanonicalRouteMessage,
  type CloudRouteMessage,
  type CredentialOptionLike,
  type RouteMap,
} from "./agentRoutes";
import { Signal, type Readable } from "../shared/store";

export interface RouteSender {
  // Sends the body to the account's own agent conversation of the session.
  send(
    body: string,
    options: {
      sessionId: string;
      clientMessageId: string;
      messageKind: "agent-model-change";
      sharedTitle: string | null;
      conversationKind: "ai" | "direct" | "group";
      memberAccountIds: string[];
      peerAccountId: string | null;
    },
  ): Promise<void>;
  setTitle(sessionId: string, title: string): Promise<void>;
}

export interface RouteChangeInput {
  sessionId: string;
  model: string;
  thinking?: string;
  authProvider?: string;
  authChoice?: string;
  initialSessionTitle?: string;
  conversationKind?: "ai" | "direct" | "group";
  memberAccountIds?: string[];
  // The other person of a person chat (the account itself in its own agent chats and groups).
  peerAccountId?: string;
}

export class RouteStore implements Readable<RouteMap> {
  map: RouteMap = new Map();
  private readonly changed = new Signal();

  constructor(
    private accountId: () => string | null,
    private sender: RouteSender,
    private defaultRoute: (model?: string, thinking?: string) => AgentRuntimeRoute | null,
    private credentials: () => readonly CredentialOptionLike[],
  ) {}

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = (): RouteMap => this.map;

  private setMap(next: RouteMap) {
    if (next === this.map) return;
    this.map = next;
    this.changed.notify();
  }

  rebuild(canonical: readonly CanonicalRouteMessage[], cloud: readonly CloudRouteMessage[]) {
    const account = this.accountId();
    if (!account || (canonical.length === 0 && cloud.length === 0)) return;
    this.setMap(rebuildRouteMap(this.map, account, canonical, cloud, this.defaultRoute()));
  }

  /** The session's own route, without the default. */
  stored(sessionId: string): AgentRuntimeRoute | null {
    const account = this.accountId();
    return (account && sessionId ? this.map.get(routeKey(sessionId, account)) : undefined) ?? null;
  }

  resolve(sessionId: string): AgentRuntimeRoute | null {
    return this.stored(sessionId) ?? this.defaultRoute();
  }

  inherit(fromSessionId: string, toSessionId: string) {
    const account = this.accountId();
    const route = this.resolve(fromSessionId);
    if (!account || !route) return;
    const next = new Map(this.map);
    next.set(routeKey(toSessionId, account), route);
    this.setMap(next);
  }

  async publish(input: RouteChangeInput): Promise<void> {
    const account = this.accountId();
    if (!account || !input.sessionId.trim() || !input.model.trim()) throw new Error(ROUTE_LOADING);
    const route = resolveRouteChange(input, this.defaultRoute(input.model, input.thinking), this.credentials());
    const key = routeKey(input.sessionId, account);
    if (!route || !key) throw new Error(ROUTE_UNRESOLVED);
    if (!route.authProvider || !route.authChoice) throw new Error(ROUTE_NEEDS_PROVIDER);
    const previous = this.map.get(key);
    const title = input.initialSessionTitle?.trim() || null;
    if (!title && sameRoute(previous, route)) return;
    const next = new Map(this.map);
    next.set(key, route);
    this.setMap(next);
    if (input.sessionId === "draft:local-chat") return;
    try {
      const body = routeChangeBody(route, Boolean(title));
      const cloudSession = cloudSessionOf(input.sessionId);
      await this.sender.send(encodeEnvelope(DIRECT_PREFIX, body), {
        sessionId: cloudSession,
        clientMessageId: routeChangeClientMessageId(input.sessionId, randomUuid()),
        messageKind: "agent-model-change",
        sharedTitle: title,
        conversationKind: input.conversationKind ?? "ai",
        memberAccountIds: input.memberAccountIds ?? [],
        peerAccountId: input.conversationKind === "direct" ? (input.peerAccountId ?? null) : null,
      });
      if (title) await this.sender.setTitle(cloudSession, title);
    } catch (error) {
      if (this.map.get(key) === route) {
        const back = new Map(this.map);
        if (previous) back.set(key, previous);
        else back.delete(key);
        this.setMap(back);
      }
      throw error;
    }
  }
}

/** The route store the window's composer keeps for each signed-in account, read by the pieces that run the account's requests here. */
export class WindowRoutes {
  private readonly stores = new Map<string, RouteStore>();

  provide(accountId: string, store: RouteStore): () => void {
    this.stores.set(accountId, store);
    return () => {
      if (this.stores.get(accountId) === store) this.stores.delete(accountId);
    };
  }

  /** The route a request of the account's session runs on: the session's own, else the default; none before the composer is up. */
  sessionRoute(accountId: string, sessionId: string): AgentRuntimeRoute | null {
    return this.stores.get(accountId)?.resolve(routeSessionId(sessionId, accountId)) ?? null;
  }
}

declare module "../window/windowState" {
  interface WindowState {
    /** The composer's route stores, by account. */
    readonly routes: WindowRoutes;
  }
}
