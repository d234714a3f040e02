// The session activity of the signed-in account: the local copy at sign-in,
// refreshes, publications, sync events and forks.
import type { CloudApiClient } from "../cloud/api";
import {
  emptyActivity,
  foldActivityEvent,
  forkActivity,
  mergeActivity,
  readStoredActivity,
  storeActivity,
  type Json,
  type SessionActivityState,
} from "./records";
import { Signal, type Readable } from "../shared/store";

type ActivityClient = Pick<
  CloudApiClient,
  "sessionActivity" | "syncTaskActivity" | "syncArtifactActivity" | "createSessionFork"
>;

export class SessionActivityStore implements Readable<SessionActivityState> {
  private current: SessionActivityState = emptyActivity();
  private accountId: string | null = null;
  private readonly changed = new Signal<[SessionActivityState]>();

  constructor(
    private client: ActivityClient,
    private session: () => { accountId: string; token: string } | null,
    private clock: () => number = Date.now,
  ) {}

  get state() {
    return this.current;
  }

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = (): SessionActivityState => this.current;

  setAccount(accountId: string | null) {
    if (accountId === this.accountId) return;
    this.accountId = accountId;
    this.current = readStoredActivity(accountId);
    this.changed.notify(this.current);
  }

  private set(next: SessionActivityState) {
    if (next === this.current) return;
    this.current = next;
    if (this.accountId) storeActivity(this.accountId, next);
    this.changed.notify(next);
  }

  merge(tasks: unknown[], artifacts: unknown[]) {
    this.set(mergeActivity(this.current, tasks, artifacts));
  }

  fold(eventType: string, payload: Json) {
    this.set(foldActivityEvent(this.current, eventType, payload));
  }

  /** A session of the store's account is at hand. */
  get hasSession(): boolean {
    const s = this.session();
    return !!s?.token && s.accountId === this.accountId;
  }

  private signedIn() {
    const s = this.session();
    if (!s?.token || s.accountId !== this.accountId) throw new Error("Not signed in.");
    return s;
  }

  async refresh(sessionId: string) {
    const s = this.session();
    if (!s?.token || s.accountId !== this.accountId) return;
    const { tasks, artifacts } = await this.client.sessionActivity(s.token, sessionId);
    this.merge(tasks, artifacts);
  }

  // `token`: the one a turn's own run holds, else the store's session.
  async publishTask(task: Json, token: string = this.signedIn().token) {
    const saved = await this.client.syncTaskActivity(token, task);
    this.merge(saved ? [saved] : [], []);
  }

  async publishArtifact(artifact: Json, token: string = this.signedIn().token) {
    const saved = await this.client.syncArtifactActivity(token, artifact);
    this.merge([], saved ? [saved] : []);
  }

  async recordFork(sourceSessionId: string, forkSessionId: string, parentMessageId: string | null) {
    const s = this.signedIn();
    await this.client.createSessionFork(s.token, sourceSessionId, forkSessionId, parentMessageId);
    this.set(forkActivity(this.current, sourceSessionId, forkSessionId, new Date(this.clock()).toISOString()));
    await this.refresh(forkSessionId);
  }
}
