// The account's own presence while it is signed in: online at once, a
// heartbeat every 10 s, offline when the page goes away for good.
import type { CloudApiClient } from "./api";
import { every } from "../shared/clock";
import { cloudSessionStore } from "./sessionStore";

export function startOwnPresence(client: CloudApiClient, accountId: string, periodMs = 10000): () => void {
  let token: string | null = null;
  const send = async (state: "online" | "heartbeat" | "offline") => {
    const stored = await cloudSessionStore.load().catch(() => null);
    if (!stored || stored.accountId !== accountId) return;
    token ??= stored.token;
    await client.presence(stored.token, state).catch(() => {});
  };
  void send("online");
  const stopTimer = every(periodMs, () => void send("heartbeat"));
  const offline = () => {
    if (token) void client.presence(token, "offline").catch(() => {});
    else void send("offline");
  };
  window.addEventListener("pagehide", offline);
  window.addEventListener("beforeunload", offline);
  return () => {
    stopTimer();
    window.removeEventListener("pagehide", offline);
    window.removeEventListener("beforeunload", offline);
  };
}

// The local profile takes the cloud identity once per signature, one
// adoption at a time; a failure opens the signature again, and a change of
// account discards what an older adoption returns.
export class ProfileAdoption {
  private adopted = new Set<string>();
  private pending = new Map<string, Promise<unknown>>();
  private generation = 0;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(private adopt: (request: Record<string, unknown>) => Promise<unknown>) {}

  accountChanged() {
    this.generation += 1;
    this.pending.clear();
  }

  request(account: {
    accountId: string;
    displayName?: string | null;
    primaryEmail?: string | null;
    avatar?: { seed?: string | null } | null;
    avatarUrl?: string | null;
  }): Promise<unknown> | null {
    const request = {
      accountId: account.accountId,
      displayName: account.displayName || account.primaryEmail || account.accountId,
      avatarKey: account.avatar?.seed ?? null,
      profileImageUrl: account.avatarUrl ?? null,
    };
    const signature = JSON.stringify(request);
    if (this.adopted.has(signature)) return null;
    const running = this.pending.get(signature);
    if (running) return running;
    const generation = this.generation;
    const work = this.queue
      .then(() => this.adopt(request))
      .then(
        (delta) => {
          this.pending.delete(signature);
          if (generation !== this.generation) return null;
          this.adopted.add(signature);
          return delta;
        },
        (error) => {
          this.pending.delete(signature);
          console.warn("[cloud-profile-identity] failed to adopt stable cloud profile identity");
          throw error;
        },
      );
    this.pending.set(signature, work);
    this.queue = work.catch(() => undefined);
    return work;
  }
}
