// The desktop as the execution host of the account's agents, for as long as
// an account is signed in to the desktop web view: its own presence, the
// readiness it announces for its agents, the supervisor of the back end's
// running turns, the provider credentials its fallback runs need, and the
// cloud identity of the local profile and of the contacts.
import type { CloudApiClient } from "../cloud/api";
import { startOwnPresence } from "../cloud/presence";
import { normalizeProviderId, type DesktopAuthState } from "../providers/providerViews";
import type { Contact } from "../people/contactRecords";
import { publishProviderAuth, type ProviderAuthSyncIntent } from "./providerAuthSync";
import { DesktopTurnSupervisor, ReadinessAnnouncer, readinessAgentIds } from "./supervisor";
import { Signal } from "../shared/store";
import { turnViewOf, type TurnSnapshot } from "./snapshots";
import { PendingSubsessionMessages, SubsessionSync, type SubsessionViews } from "./subsessions";
import type { TurnWatchers } from "./watchers";
import { backgroundSessions } from "../activity/taskProjection";
import { desktopCommand } from "../bridge/commands";
import { cloudSessionStore } from "../cloud/sessionStore";

/** The window's readiness for the signed-in account's agents (part of its `WindowState`). */
export class DesktopReadiness {
  private announcer: ReadinessAnnouncer | null = null;
  private readonly becameReady = new Signal();

  /** Whether this desktop announced itself ready for the signed-in account's agents (requests run only then). */
  readonly ready = (): boolean => this.announcer?.ready ?? false;

  /** Told each time the desktop becomes ready (after not being so). */
  readonly onReady = this.becameReady.subscribe;

  announcing(own: ReadinessAnnouncer | null) {
    this.announcer = own;
  }

  stopped(own: ReadinessAnnouncer) {
    if (this.announcer === own) this.announcer = null;
  }

  announcedReady() {
    this.becameReady.notify();
  }
}

export interface RawIntent {
  accountId: string;
  deviceId: string | null;
  providerId: string;
  reason: string;
  revision: number;
}

/** The intent with the local credential it is about: the configured choice of its provider, else the first. */
export function intentCandidate(intent: RawIntent, auth: DesktopAuthState | null): ProviderAuthSyncIntent | null {
  const wanted = normalizeProviderId(intent.providerId);
  const same = (auth?.providers ?? []).filter((p) => normalizeProviderId(p.id) === wanted);
  const candidate = same.find((p) => p.configured) ?? same[0];
  if (!candidate) return null;
  const option = candidate.options.find((o) => o.active) ?? candidate.options[0] ?? null;
  return {
    ...intent,
    providerId: candidate.id,
    configured: candidate.configured,
    authChoice: option?.value ?? null,
    model: candidate.preferredModel ?? null,
  };
}

const REMOVALS = new Set(["profile-removed", "provider-logout"]);
export const PROVIDER_AUTH_RETRY_MS = 1500;

// One intent at a time; a completed key is not run again; anything short of
// "complete" looks at the latest intent again after 1.5 s.
export class ProviderAuthPublisher {
  private latest: RawIntent | null = null;
  private running = false;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private readonly done = new Set<string>();
  private stopped = false;

  constructor(
    private readonly client: CloudApiClient,
    private readonly auth: () => DesktopAuthState | null,
    private readonly publish: typeof publishProviderAuth = publishProviderAuth,
  ) {}

  offer(intent: RawIntent | null) {
    if (!intent || this.stopped) return;
    this.latest = intent;
    void this.run();
  }

  stop() {
    this.stopped = true;
    if (this.retry) clearTimeout(this.retry);
    this.retry = null;
  }

  private later() {
    if (this.stopped || this.retry) return;
    this.retry = setTimeout(() => {
      this.retry = null;
      void this.run();
    }, PROVIDER_AUTH_RETRY_MS);
  }

  private async run(): Promise<void> {
    if (this.running) {
      this.later();
      return;
    }
    const intent = this.latest;
    if (!intent || this.stopped) return;
    const key = JSON.stringify([intent.accountId, intent.revision, intent.reason, intent.providerId]);
    if (this.done.has(key)) return;
    this.running = true;
    let result: string;
    try {
      const candidate = intentCandidate(intent, this.auth());
      if (!candidate) result = REMOVALS.has(intent.reason) ? "complete" : "not-ready";
      else result = await this.publish(this.client, candidate, () => this.latest?.revision ?? -1);
    } catch {
      console.warn("[cloud-provider-auth-sync] publish failed");
      result = "failed";
    } finally {
      this.running = false;
    }
    if (result === "complete") this.done.add(key);
    if (result !== "complete" || this.latest !== intent) this.later();
  }
}

// The identity a contact has in the canonical store.
export function contactIdentity(c: Contact) {
  return {
    id: `human:${c.accountId}`,
    kind: "human",
    displayName: c.displayName || c.accountId,
    humanId: c.accountId,
    source: "cloud",
    sourceHostId: "cloud",
    profileImageUrl: c.avatarUrl,
    metadata: { accountId: c.accountId, contactKind: c.kind },
  };
}

// Writes the contacts' identities whenever the list changes; a failure leaves the signature open for the next change.
export class ContactIdentities {
  private written = "";

  constructor(private readonly upsert: (identity: ReturnType<typeof contactIdentity>) => Promise<unknown>) {}

  /** Whether it wrote anything. */
  async changed(contacts: readonly Contact[]): Promise<boolean> {
    const identities = contacts.filter((c) => c.kind === "person" && c.accountId).map(contactIdentity);
    const signature = JSON.stringify(identities);
    if (signature === this.written) return false;
    this.written = signature;
    try {
      for (const identity of identities) await this.upsert(identity);
      return identities.length > 0;
    } catch (error) {
      if (this.written === signature) this.written = "";
      console.warn(
        "[cloud-contact-identity] failed to store contact identities",
        error instanceof Error ? error.message : error,
      );
      return false;
    }
  }
}

export interface DesktopRuntimePorts {
  accountId: string;
  // The background sessions' views the window shows.
  subsessions: SubsessionViews;
  // The turns the window follows: those that finish may have started background sessions.
  turns: TurnWatchers;
  client: CloudApiClient;
  // Whether the local runtime can take requests (the workspace has its first data).
  runtimeReady: () => boolean;
  // The account's cloud agent definitions, for the agents this desktop answers for.
  agentDefinitions: () => Promise<Array<{ agentId?: string; archived?: boolean; archivedAt?: unknown }>>;
  // Shows a turn of the back end that no view follows yet.
  follow: (turn: TurnSnapshot) => void;
  // Where the window reads whether this desktop is ready.
  readiness: DesktopReadiness;
}

const DEFINITIONS_MAX_AGE_MS = 60000;

/** Starts the presence, readiness and supervision of the signed-in account; `announce` says the agents again at once. */
export function startDesktopRuntime(ports: DesktopRuntimePorts): { stop: () => void; announce: () => void } {
  const stopPresence = startOwnPresence(ports.client, ports.accountId);
  let definitions: Array<{ agentId?: string; archived?: boolean; archivedAt?: unknown }> = [];
  let definitionsAt = -Infinity;
  const refreshDefinitions = () => {
    if (Date.now() - definitionsAt < DEFINITIONS_MAX_AGE_MS) return;
    definitionsAt = Date.now();
    void ports.agentDefinitions().then(
      (list) => (definitions = list),
      () => (definitionsAt = -Infinity),
    );
  };
  const own = new ReadinessAnnouncer(
    ports.client,
    () => {
      refreshDefinitions();
      return readinessAgentIds(ports.accountId, definitions, ports.runtimeReady());
    },
    ports.accountId,
    () => ports.readiness.announcedReady(),
  );
  ports.readiness.announcing(own);
  own.start();
  // Background subsessions: their cloud copies while they run, and the messages others send them.
  const subsessionPorts = {
    views: ports.subsessions,
    client: ports.client,
    session: () => cloudSessionStore.load(),
    invoke: <T>(name: string, args: Record<string, unknown>) => desktopCommand<T>(name as never, args),
  };
  const subsessions = new SubsessionSync(subsessionPorts);
  const pending = new PendingSubsessionMessages(subsessionPorts);
  const sync = (sessionId: string) => void subsessions.sync(sessionId).catch(() => undefined);
  const stopFinished = ports.turns.finished.subscribe((turn) => {
    for (const s of backgroundSessions(turnViewOf(turn))) sync(s.sessionId);
  });
  const supervisor = new DesktopTurnSupervisor({
    follow: ports.follow,
    syncSubsession: sync,
    runPendingSubsessionMessages: () => pending.run(),
  });
  supervisor.start();
  return {
    announce: () => void own.announce(),
    stop: () => {
      stopPresence();
      own.stop();
      ports.readiness.stopped(own);
      supervisor.stop();
      stopFinished();
    },
  };
}

declare module "../window/windowState" {
  interface WindowState {
    /** Whether this desktop announced itself ready for the account's agents. */
    readonly readiness: DesktopReadiness;
  }
}
