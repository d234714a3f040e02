// The members' profile cache: one fetch per account shared by concurrent
// askers, failures asked again only after a minute, oldest entries evicted.
import { describe, expect, it } from "vitest";
import { FAILED_PROFILE_RETRY_MS, MemberProfiles } from "../../src/groups/profiles";

describe("member profiles", () => {
  it("fetch an account once for concurrent askers, keep a failure for a minute, and evict the oldest beyond the limit", async () => {
    const asked: string[] = [];
    let nowMs = 0;
    let failing = true;
    const profiles = new MemberProfiles(
      async (id) => {
        asked.push(id);
        if (id === "acct_gone" && failing) throw new Error("Account not found.");
        return { displayName: id.slice(5).toUpperCase() };
      },
      () => nowMs,
      2,
    );
    const [a, b] = await Promise.all([profiles.get("acct_bob"), profiles.get("acct_bob")]);
    expect(a).toEqual({ displayName: "BOB" });
    expect(b).toBe(a);
    expect(await profiles.get("acct_gone")).toBeNull();
    expect(await profiles.get("acct_gone")).toBeNull();
    expect(asked).toEqual(["acct_bob", "acct_gone"]);
    failing = false;
    nowMs += FAILED_PROFILE_RETRY_MS;
    expect(await profiles.get("acct_gone")).toEqual({ displayName: "GONE" });
    // Bob is the oldest of three: asked again.
    profiles.remember("acct_me", { displayName: "Me" });
    await profiles.get("acct_bob");
    expect(asked).toEqual(["acct_bob", "acct_gone", "acct_gone", "acct_bob"]);
  });
});
