// The routing controls of agent chats: the routable agent of the cloud host,
// how a choice becomes a patch of its routing, and the publication of an
// accepted change as the session's route.
import type { ComposerProviderOption } from "../models/modelChoice";
import type { RouteChangeInput } from "./routeStore";
import { routeThinkingLabel } from "./agentRoutes";
import { Signal, type Readable } from "../shared/store";

export interface AgentRouting {
  model: string;
  thinking: string;
  authProvider?: string;
  authChoice?: string;
  fallbackModel?: string;
  fallbackAuthProvider?: string;
  fallbackAuthChoice?: string;
}

export const CLOUD_HOST = "cloud";
export const ROUTING_BUSY = "Stop the running task before changing this session's model or thinking level.";
export const ROUTING_ACCOUNT_LOADING = "Account is still loading. Try again in a moment.";
export const ROUTING_FAILED = "Unable to synchronize the session model.";
export const ROUTING_UNAVAILABLE = "This connection action is unavailable.";

/** A field given, even as empty, replaces the agent's. */
export function mergeRouting(agent: AgentRouting, patch: Partial<AgentRouting>): AgentRouting {
  const out: AgentRouting = { ...agent };
  for (const [key, value] of Object.entries(patch) as Array<[keyof AgentRouting, string | undefined]>) {
    if (value !== undefined) (out as unknown as Record<string, string>)[key] = value;
  }
  return out;
}

export function routingChanged(before: AgentRouting, after: AgentRouting): boolean {
  return (
    before.model !== after.model ||
    before.thinking !== after.thinking ||
    (before.authChoice ?? "") !== (after.authChoice ?? "") ||
    (before.fallbackAuthChoice ?? "") !== (after.fallbackAuthChoice ?? "")
  );
}

/** The compact menu's save: its model, its provider option's provider and credential (else the agent's), its level. */
export function routeMenuPatch(
  choice: { providerOption: ComposerProviderOption | null; model: string; thinking: string },
  agent: AgentRouting,
): Partial<AgentRouting> {
  const value = choice.providerOption?.value ?? "";
  const credential = value.includes("::") ? value.slice(value.indexOf("::") + 2) : "";
  return {
    model: choice.model,
    thinking: choice.thinking,
    authProvider: choice.providerOption?.providerId ?? agent.authProvider,
    authChoice: credential || (choice.providerOption ? undefined : agent.authChoice),
  };
}

export interface RoutingUpdate {
  hostId: string;
  accountId: string | null;
  sessionId: string;
  routing: AgentRouting;
}

/** `updateAgentModelRoutingForActiveSession`: publishes the agent's routing as the session's route; the error text is returned for the chat error. */
export async function updateAgentModelRouting(
  update: RoutingUpdate,
  publish: (input: RouteChangeInput) => Promise<void>,
): Promise<string | null> {
  if (update.hostId !== CLOUD_HOST) return ROUTING_UNAVAILABLE;
  if (!update.accountId || !update.sessionId || !update.routing.model) return ROUTING_ACCOUNT_LOADING;
  try {
    await publish({
      sessionId: update.sessionId,
      model: update.routing.model,
      thinking: update.routing.thinking || undefined,
      authProvider: update.routing.authProvider,
      authChoice: update.routing.authChoice,
    });
    return null;
  } catch (error) {
    const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
    return message.trim() || ROUTING_FAILED;
  }
}

export const ROUTING_UPDATE_FAILED = "Unable to update collaboration agent model routing";
export const NOTICE_MS = 2000;

/** The short notice of an accepted change: the model, else the level, else the route (its credential) that changed. */
export function routingNotice(
  agent: string,
  before: AgentRouting,
  after: AgentRouting,
  modelLabel: (model: string) => string,
): string {
  if (before.model !== after.model)
    return `${agent} model changed to ${modelLabel(after.model)}. Only you can see this.`;
  if (before.thinking !== after.thinking)
    return `${agent} thinking set to ${routeThinkingLabel(after.thinking)}. Only you can see this.`;
  return `${agent} model route changed to ${modelLabel(after.model)}. Only you can see this.`;
}

/** The notice of the routing controls, cleared 2 s after it was last set. */
export class RoutingNotice implements Readable<string | null> {
  text: string | null = null;
  private timer: unknown = null;
  private readonly changed = new Signal();

  constructor(
    private readonly setTimer: (run: () => void, ms: number) => unknown = (run, ms) => setTimeout(run, ms),
    private readonly clearTimer: (handle: unknown) => void = (handle) =>
      clearTimeout(handle as ReturnType<typeof setTimeout>),
  ) {}

  readonly subscribe = this.changed.subscribe;

  getSnapshot = () => this.text;

  private emit() {
    this.changed.notify();
  }

  show(text: string) {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.text = text;
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.text = null;
      this.emit();
    }, NOTICE_MS);
    this.emit();
  }
}
