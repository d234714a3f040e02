// The signed-in account: sign-up, sign-in (email and password or a social
// provider through the back end's loopback listener), the stored session,
// the account's own storage in the back end, and keeping the record fresh.
import { desktopCommandOnDemand, readCommandTable } from "../bridge/commandsOnDemand";
import { isDesktopShell } from "../bridge/desktop";
import { decodeBase64UrlJson } from "../shared/base64";
import type { CloudApiClient, CloudSessionReply, Json } from "./api";
import { deviceRegistration } from "./deviceIdentity";
import { buildEnvironment, cloudApiOrigin, realtimeAllowed, signInProviders } from "./origin";
import { CloudAuthError } from "./request";
import { cloudSessionStore, type CloudSessionEntry } from "./sessionStore";
import { openAccountSocket, type AccountSocket } from "./accountSocket";
import { every } from "../shared/clock";
import { Signal, type Readable } from "../shared/store";

export type CloudStatus = "loading" | "signed-out" | "authenticated";

export interface CloudAccountState {
  status: CloudStatus;
  account: Json | null;
  error: CloudAuthError | null;
  oauthProviders: string[];
  activity: "signing-in" | "signing-out" | null;
}

const OAUTH_KEY = "tamsu_cloud_oauth";
const OAUTH_STATE_KEY = "tamsu:cloud-oauth-state";
const AVATAR_WARNING = "Account created, but the avatar could not be uploaded. Retry from Profile.";
const ACCOUNT_FIELDS = [
  "accountId",
  "handle",
  "tamsuId",
  "displayName",
  "primaryEmail",
  "avatarUrl",
  "avatar",
  "defaultAgent",
];

export function sameAccount(a: Json | null, b: Json | null): boolean {
  if (!a || !b) return a === b;
  return ACCOUNT_FIELDS.every((k) => JSON.stringify(a[k] ?? null) === JSON.stringify(b[k] ?? null));
}

function asCloudError(error: unknown, fallback: string): CloudAuthError {
  if (error instanceof CloudAuthError) return error;
  const message =
    error instanceof Error && error.message ? error.message : typeof error === "string" && error ? error : fallback;
  return new CloudAuthError(message, "unknown", 0);
}

export function readSignInResult(value: unknown): CloudSessionReply | null {
  const v = value as CloudSessionReply | null;
  if (!v || typeof v !== "object" || !v.account || !v.session) return null;
  if (typeof v.account.accountId !== "string" || !v.account.accountId) return null;
  if (
    typeof v.session.token !== "string" ||
    !v.session.token ||
    typeof v.session.expiresAt !== "string" ||
    !v.session.expiresAt
  )
    return null;
  return v;
}

// The sign-in result and state a social sign-in put into a fragment.
export function readOAuthFragment(fragment: string): { result: CloudSessionReply; state: string | null } | null {
  const params = new URLSearchParams(fragment.replace(/^#/, ""));
  const raw = params.get(OAUTH_KEY);
  if (!raw) return null;
  const result = readSignInResult(decodeBase64UrlJson(raw));
  return result ? { result, state: params.get("state") } : null;
}

function randomState(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export interface CloudAccountOptions {
  client?: CloudApiClient;
  reload?: () => void;
  refreshMs?: number;
  /** The window's word of the account's profile as the cloud now holds it, which this account says and follows. */
  profileUpdates?: Signal<[account: Json]>;
}

export class CloudAccount implements Readable<CloudAccountState> {
  state: CloudAccountState = { status: "loading", account: null, error: null, oauthProviders: [], activity: null };
  private loaded: CloudApiClient | null;
  private loading: Promise<CloudApiClient> | null = null;
  /** The cloud's origin, the client's once it is read. */
  private readonly origin: string;
  private readonly changed = new Signal<[CloudAccountState]>();
  private running: Promise<unknown> | null = null;
  private stopTimer: (() => void) | null = null;
  private socket: AccountSocket | null = null;
  private reload: () => void;
  private refreshMs: number;
  private onFocus = () => void this.refresh();
  private onSignedOut = () => this.set({ status: "signed-out", account: null });
  private stopSignedOut: () => void;
  private readonly profileUpdates: Signal<[account: Json]> | null;
  private stopProfile: () => void;
  private onProfile = (record: Json | null) => {
    if (
      record &&
      this.state.account &&
      record.accountId === this.state.account.accountId &&
      !sameAccount(record, this.state.account)
    ) {
      this.set({ account: record });
    }
  };

  constructor(options: CloudAccountOptions = {}) {
    this.loaded = options.client ?? null;
    this.origin = options.client?.origin ?? cloudApiOrigin();
    this.reload = options.reload ?? (() => window.location.reload());
    this.refreshMs = options.refreshMs ?? 15000;
    this.stopSignedOut = cloudSessionStore.signedOut.subscribe(this.onSignedOut);
    this.profileUpdates = options.profileUpdates ?? null;
    this.stopProfile = this.profileUpdates?.subscribe(this.onProfile) ?? (() => {});
    // What the page knows at the making is its first state, so the first render shows the right page: the
    // providers this build offers, and signed out when no session is stored and no social sign-in returns here.
    const signedOut = cloudSessionStore.known()?.entry === null && !readOAuthFragment(window.location.hash);
    this.state = {
      ...this.state,
      status: signedOut ? "signed-out" : "loading",
      oauthProviders: signInProviders(this.origin, buildEnvironment()),
    };
  }

  readonly subscribe = this.changed.subscribe;

  /** The cloud client, read with the account's first call to the cloud: the sign-in page draws without it. */
  get client(): CloudApiClient {
    if (!this.loaded) throw new Error("The cloud client is read with the account's first call to the cloud.");
    return this.loaded;
  }

  private api(): Promise<CloudApiClient> {
    if (this.loaded) return Promise.resolve(this.loaded);
    return (this.loading ??= import("./api").then(
      ({ CloudApiClient }) => (this.loaded ??= new CloudApiClient()),
      (error) => {
        this.loading = null;
        throw error;
      },
    ));
  }

  readonly getSnapshot = (): CloudAccountState => this.state;

  private set(change: Partial<CloudAccountState>) {
    const before = this.state;
    this.state = { ...this.state, ...change };
    if (before.status !== this.state.status || before.account?.accountId !== this.state.account?.accountId)
      this.followStatus();
    this.changed.notify(this.state);
  }

  dispose() {
    this.stopWatching();
    this.stopSignedOut();
    this.stopProfile();
    this.changed.clear();
  }

  // Start-up: a social sign-in returning to this page, else the stored session.
  async start(): Promise<void> {
    const env = buildEnvironment();
    // A development build offers what its cloud says it has; without an answer the default stays.
    if (env.dev) {
      void this.api()
        .then((client) => client.capabilities())
        .then(
          (c) => this.set({ oauthProviders: c.oauthProviders.filter((p) => p === "google" || p === "github") }),
          () => undefined,
        );
    }
    const fromFragment = readOAuthFragment(window.location.hash);
    if (fromFragment) {
      history.replaceState(null, "", window.location.pathname + window.location.search);
      const expected = sessionStorage.getItem(OAUTH_STATE_KEY);
      sessionStorage.removeItem(OAUTH_STATE_KEY);
      if (expected && fromFragment.state === expected) {
        try {
          await this.establishVerified(fromFragment.result);
          return;
        } catch {
          // falls through to the stored session
        }
      }
    }
    // A stored session is checked with the client: it is read meanwhile unless no session is stored.
    if (this.state.status === "loading") this.api().catch(() => undefined);
    let stored: CloudSessionEntry | null = null;
    try {
      stored = await cloudSessionStore.load();
    } catch {
      stored = null;
    }
    if (!stored) {
      if (this.state.status !== "signed-out") this.set({ status: "signed-out" });
      return;
    }
    try {
      const account = await (await this.api()).me(stored.token);
      await this.establish(
        {
          account: account as CloudSessionReply["account"],
          session: { token: stored.token, expiresAt: stored.expiresAt, deviceId: stored.deviceId },
        },
        true,
      );
    } catch (error) {
      if (error instanceof CloudAuthError && error.status === 401) await cloudSessionStore.clear().catch(() => {});
      this.set({ status: "signed-out" });
    }
  }

  // A result is saved, the back end moves to the account's storage, and the
  // window reloads when another account's storage was active.
  async establish(result: CloudSessionReply, fromStore = false): Promise<void> {
    const accountId = result.account.accountId;
    const client = await this.api();
    let changed = false;
    if (!fromStore) {
      changed = await cloudSessionStore.save(
        {
          token: result.session.token,
          accountId,
          expiresAt: result.session.expiresAt,
          deviceId: result.session.deviceId ?? null,
        },
        { announce: false },
      );
    }
    const activated = await desktopCommandOnDemand<{ requiresReload?: boolean; storageRoot?: string } | null>(
      "cloud_account_storage_activate",
      { accountId },
    );
    const hadOther = this.state.account !== null && this.state.account.accountId !== accountId;
    if (activated?.requiresReload || (activated?.storageRoot && hadOther)) {
      this.reload();
      return;
    }
    // Only now do the provider state and the other per-account readers reload:
    // announced at the save, they asked the back end before its storage moved.
    if (changed) cloudSessionStore.announce(accountId);
    client.activeAccountId = accountId;
    this.set({ status: "authenticated", account: result.account as Json, error: null });
  }

  // A social sign-in's result counts only when `me` with its token names the same account.
  private async establishVerified(result: CloudSessionReply): Promise<void> {
    const me = await (await this.api()).me(result.session.token);
    if (me.accountId !== result.account.accountId)
      throw new CloudAuthError("OAuth sign-in did not return a valid Tamsu session.", "unknown", 0);
    await this.establish({ ...result, account: me as CloudSessionReply["account"] });
  }

  private serial<T>(activity: "signing-in" | "signing-out", fallback: string, work: () => Promise<T>): Promise<T> {
    if (this.running) return this.running as Promise<T>;
    this.set({ activity });
    const run = (async () => {
      try {
        return await work();
      } catch (error) {
        const failure = asCloudError(error, fallback);
        this.set({ error: failure });
        throw failure;
      } finally {
        this.running = null;
        this.set({ activity: null });
      }
    })();
    this.running = run;
    return run;
  }

  signIn(email: string, password: string): Promise<void> {
    return this.serial("signing-in", "Sign-in failed.", async () => {
      const [device, client] = await Promise.all([deviceRegistration(), this.api()]);
      await this.establish(await client.signIn({ email, password }, device));
    });
  }

  signUp(fields: {
    email: string;
    password: string;
    displayName?: string;
    avatarSeed?: string;
    avatarUpload?: { bytes: Uint8Array; contentType: string };
  }): Promise<void> {
    return this.serial("signing-in", "Signup failed.", async () => {
      const [device, client] = await Promise.all([deviceRegistration(), this.api()]);
      const body: Json = { email: fields.email, password: fields.password, avatarSeed: fields.avatarSeed };
      const name = fields.displayName?.trim();
      if (name) body.displayName = name;
      const result = await client.signUp(body, device);
      let warning: string | null = null;
      if (fields.avatarUpload) {
        try {
          const asset = await client.uploadAvatar(
            result.session.token,
            "human",
            result.account.accountId,
            fields.avatarUpload.bytes,
            fields.avatarUpload.contentType,
          );
          result.account = (await client.updateProfile(result.session.token, {
            avatarMutation: {
              action: "upload",
              uploadedAsset: asset,
              expectedVersion: result.account.avatar?.version ?? null,
            },
          })) as CloudSessionReply["account"];
        } catch {
          warning = AVATAR_WARNING;
        }
      }
      await this.establish(result);
      if (warning) this.set({ error: new CloudAuthError(warning, "unknown", 0) });
    });
  }

  signInWithProvider(provider: "google" | "github"): Promise<void> {
    return this.serial("signing-in", "OAuth sign-in failed.", async () => {
      const [device, client] = await Promise.all([deviceRegistration(), this.api()]);
      const state = randomState();
      sessionStorage.setItem(OAUTH_STATE_KEY, state);
      const deviceFields = {
        deviceName: device.displayName,
        devicePlatform: device.platform,
        deviceOsVersion: device.osVersion,
        deviceAppVersion: device.appVersion,
        deviceApproximateLocation: device.approximateLocation,
        devicePublicKey: device.publicKey ?? "",
        deviceKeyAlgorithm: device.keyAlgorithm ?? "p256",
      };
      if (!isDesktopShell()) {
        const page = window.location.href ? window.location.origin + window.location.pathname : "http://127.0.0.1/";
        const authUrl = await client.startOAuth(provider, { redirectAfter: page, ...deviceFields, state } as never);
        window.location.assign(authUrl);
        return;
      }
      const prepared = await desktopCommandOnDemand<{ requestId: string; redirectUrl: string }>(
        "cloud_oauth_loopback_prepare",
      );
      const authUrl = await client.startOAuth(provider, {
        redirectAfter: prepared.redirectUrl,
        ...deviceFields,
        state,
      } as never);
      await desktopCommandOnDemand("desktop_open_external_url", { url: authUrl });
      const fragment = await (await readCommandTable()).oauthLoopbackWait(prepared.requestId);
      const read = readOAuthFragment(String(fragment ?? ""));
      const expected = sessionStorage.getItem(OAUTH_STATE_KEY);
      sessionStorage.removeItem(OAUTH_STATE_KEY);
      if (!read || !expected || read.state !== expected) {
        throw new CloudAuthError("OAuth sign-in did not return a valid Tamsu session.", "unknown", 0);
      }
      await this.establishVerified(read.result);
    });
  }

  signOut(): Promise<void> {
    return this.serial("signing-out", "Sign-out failed.", async () => {
      const stored = await cloudSessionStore.load().catch(() => null);
      if (stored) {
        const client = await this.api();
        await client.presence(stored.token, "offline").catch(() => {});
        await client.signOut(stored.token).catch(() => {});
      }
      await cloudSessionStore.signOut();
      this.set({ status: "signed-out", account: null });
    });
  }

  async updateProfile(changes: Json): Promise<Json> {
    try {
      const stored = await cloudSessionStore.load();
      if (!stored) throw new CloudAuthError("Not signed in.", "invalid_session", 401);
      const record = await (await this.api()).updateProfile(stored.token, changes);
      this.set({ account: record });
      this.profileUpdates?.notify(record);
      return record;
    } catch (error) {
      const failure = asCloudError(error, "Profile update failed.");
      this.set({ error: failure });
      throw failure;
    }
  }

  clearError() {
    this.set({ error: null });
  }

  // Reads `me` again; a record of the same account replaces the current one.
  async refresh(): Promise<void> {
    if (this.state.status !== "authenticated") return;
    try {
      const stored = await cloudSessionStore.load();
      if (!stored) return;
      const record = await (await this.api()).me(stored.token);
      if (
        this.state.account &&
        record.accountId === this.state.account.accountId &&
        !sameAccount(record, this.state.account)
      ) {
        this.set({ account: record });
      }
    } catch {
      // the next tick tries again
    }
  }

  private stopWatching() {
    this.stopTimer?.();
    this.stopTimer = null;
    window.removeEventListener("focus", this.onFocus);
    this.socket?.close();
    this.socket = null;
  }

  private followStatus() {
    this.stopWatching();
    if (this.state.status !== "authenticated" || !this.state.account) return;
    const accountId = String(this.state.account.accountId);
    this.stopTimer = every(this.refreshMs, () => void this.refresh());
    window.addEventListener("focus", this.onFocus);
    if (realtimeAllowed(this.origin, buildEnvironment())) {
      void cloudSessionStore.load().then((stored) => {
        if (!stored || this.state.account?.accountId !== accountId || this.socket) return;
        this.socket = openAccountSocket(this.origin, stored.token, (message) => {
          if (message.subject === `tamsu.events.account.profile.updated.${accountId}`) void this.refresh();
        });
      });
    }
  }
}
