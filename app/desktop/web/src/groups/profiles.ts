// The group members' cloud profiles (name, public number, picture) of one
// account: fetched once per account, shared by concurrent askers, bounded
// with oldest-first eviction. A failed fetch is not asked again for a minute.
import type { MemberProfile } from "./apply";

export const PROFILE_LIMIT = 500;
export const FAILED_PROFILE_RETRY_MS = 60000;

export class MemberProfiles {
  private readonly known = new Map<string, MemberProfile>();
  private readonly inFlight = new Map<string, Promise<MemberProfile | null>>();
  private readonly failedAt = new Map<string, number>();

  constructor(
    private readonly fetchProfile: (accountId: string) => Promise<MemberProfile | null>,
    private readonly now: () => number = Date.now,
    private readonly limit = PROFILE_LIMIT,
  ) {}

  /** The profile of an account, or null when it cannot be had now; never fails. */
  get(accountId: string): Promise<MemberProfile | null> {
    const had = this.known.get(accountId);
    if (had) return Promise.resolve(had);
    const failed = this.failedAt.get(accountId);
    if (failed !== undefined && this.now() - failed < FAILED_PROFILE_RETRY_MS) return Promise.resolve(null);
    const running = this.inFlight.get(accountId);
    if (running) return running;
    const fetching = this.fetchProfile(accountId)
      .then((profile) => {
        if (profile) this.remember(accountId, profile);
        else this.failedAt.set(accountId, this.now());
        return profile;
      })
      .catch(() => {
        this.failedAt.set(accountId, this.now());
        return null;
      })
      .finally(() => this.inFlight.delete(accountId));
    this.inFlight.set(accountId, fetching);
    return fetching;
  }

  /** A profile known without asking (the user's own, from the session). */
  remember(accountId: string, profile: MemberProfile) {
    this.known.delete(accountId);
    this.known.set(accountId, profile);
    this.failedAt.delete(accountId);
    while (this.known.size > this.limit) this.known.delete(this.known.keys().next().value as string);
  }
}
