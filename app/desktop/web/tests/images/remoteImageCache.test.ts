import { describe, expect, it } from "vitest";
import {
  RemoteImageLoader,
  cacheNameFor,
  imageRequestKey,
  isDrawableImageSource,
  mayFetchNatively,
} from "../../src/images/remoteImageCache";

function harness() {
  let now = 1_000_000;
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const pending: Array<{ resolve: (value: string) => void; reject: (error: unknown) => void }> = [];
  const loader = new RemoteImageLoader(
    (command, args) => {
      calls.push({ command, args });
      return new Promise((resolve, reject) => pending.push({ resolve: resolve as (value: string) => void, reject }));
    },
    () => now,
  );
  return { loader, calls, pending, advance: (ms: number) => (now += ms) };
}

describe("remote image loader", () => {
  it("two views asking for one address while it loads cause one command call", async () => {
    const { loader, calls, pending } = harness();
    let told = 0;
    loader.subscribe("https://a.test/x.png", {}, () => (told += 1));
    const first = loader.load("https://a.test/x.png");
    const second = loader.load(" https://a.test/x.png ");
    expect(loader.readState("https://a.test/x.png").status).toBe("pending");
    expect(calls).toEqual([{ command: "desktop_fetch_remote_image_data_url", args: { url: "https://a.test/x.png" } }]);
    pending[0].resolve("data:image/png;base64,AA");
    await expect(first).resolves.toBe("data:image/png;base64,AA");
    await expect(second).resolves.toBe("data:image/png;base64,AA");
    const state = loader.readState("https://a.test/x.png");
    expect(state).toEqual({ status: "ready", dataUrl: "data:image/png;base64,AA", error: null });
    expect(loader.readState("https://a.test/x.png")).toBe(state);
    expect(told).toBe(2);
  });

  it("a failure rejects without a call for 30 s, then calls again; online lets views retry at once", async () => {
    const { loader, calls, pending, advance } = harness();
    const failing = loader.load("https://a.test/bad");
    pending[0].reject("Avatar image is larger than 2 MB.");
    await expect(failing).rejects.toBe("Avatar image is larger than 2 MB.");
    expect(loader.readState("https://a.test/bad")).toMatchObject({
      status: "failed",
      error: "Avatar image is larger than 2 MB.",
    });
    advance(29_999);
    await expect(loader.load("https://a.test/bad")).rejects.toThrow("Avatar image is larger than 2 MB.");
    expect(calls).toHaveLength(1);
    advance(1);
    void loader.load("https://a.test/bad").catch(() => undefined);
    expect(calls).toHaveLength(2);
    pending[1].reject(new Error("again"));
    await Promise.resolve();
    await Promise.resolve();
    expect(loader.readState("https://a.test/bad").status).toBe("failed");
    loader.forgetFailuresOnOnline();
    expect(loader.readState("https://a.test/bad").status).toBe("idle");
  });

  it("the 193rd general image evicts the least recently loaded; a load moves an entry, a read does not", async () => {
    const { loader, pending } = harness();
    for (let index = 0; index < 192; index += 1) {
      const promise = loader.load(`https://a.test/${index}`);
      pending[index].resolve(`data:image/png;base64,${index}`);
      await promise;
    }
    await loader.load("https://a.test/0");
    loader.readState("https://a.test/1");
    const promise = loader.load("https://a.test/192");
    pending[192].resolve("data:image/png;base64,new");
    await promise;
    expect(loader.caches.general.size).toBe(192);
    expect(loader.readState("https://a.test/0").status).toBe("ready");
    expect(loader.readState("https://a.test/1").status).toBe("idle");
    expect(loader.readState("https://a.test/2").status).toBe("ready");
  });

  it("a data URL too large for its cache reaches the caller but is not kept", async () => {
    const { loader, pending } = harness();
    const promise = loader.load("https://a.test/huge");
    const huge = `data:image/png;base64,${"A".repeat(8_388_609)}`;
    pending[0].resolve(huge);
    await expect(promise).resolves.toBe(huge);
    expect(loader.readState("https://a.test/huge").status).toBe("idle");
  });

  it("the same address with and without a digest are two entries, and the digest goes to the command", async () => {
    const { loader, calls } = harness();
    void loader.load("https://e.test/a.webp");
    void loader.load("https://e.test/a.webp", { command: "desktop_fetch_blob_emoji_data_url", expectedSha256: "ABC" });
    expect(calls).toHaveLength(2);
    expect(calls[1]).toEqual({
      command: "desktop_fetch_blob_emoji_data_url",
      args: { url: "https://e.test/a.webp", expectedSha256: "ABC" },
    });
    expect(imageRequestKey("https://e.test/a.webp", { expectedSha256: "ABC" })).toBe(
      "desktop_fetch_remote_image_data_url\0abc\0https://e.test/a.webp",
    );
  });

  it("an empty address rejects", async () => {
    await expect(harness().loader.load("  ")).rejects.toThrow("Avatar image URL is empty.");
  });
});

describe("image routing", () => {
  it.each([
    ["https://fonts.gstatic.com/s/e/notoemoji/latest/1f600/128.png", "smallEmoji"],
    ["https://fonts.gstatic.com/s/e/notoemoji/latest/1f469_200d_1f4bb/512.webp", "largeEmoji"],
    ["https://fonts.gstatic.com/s/e/notoemoji/latest/1f600/512.gif", "largeEmoji"],
    ["https://fonts.gstatic.com/s/e/notoemoji/latest/1F600/128.png", "general"],
    ["https://fonts.gstatic.com/s/e/notoemoji/latest/1f600/256.png", "general"],
    ["http://fonts.gstatic.com/s/e/notoemoji/latest/1f600/128.png", "general"],
  ])("%s → %s", (url, cache) => {
    expect(cacheNameFor(url)).toBe(cache);
  });

  it.each([
    ["https://a.test/x.png", true, true],
    ["https://a.test/x.png", false, false],
    ["http://a.test/x.png", true, false],
    ["data:image/png;base64,AA", true, false],
  ])("%s in shell %s fetches natively: %s", (url, shell, expected) => {
    expect(mayFetchNatively(url, shell)).toBe(expected);
  });

  it.each([
    ["data:image/png;base64,AA", true],
    ["blob:tamsu://localhost/1234", true],
    ["tamsu-asset://localhost/home/u/a.png", true],
    ["/emoji/atlas.webp", true],
    ["./avatar.svg", true],
    ["//evil.test/x.png", false],
    ["http://evil.test/x.png", false],
    ["https://evil.test/x.png", false],
    ["javascript:alert(1)", false],
    ["data:text/html,<b>", false],
  ])("%s is drawable: %s", (url, expected) => {
    expect(isDrawableImageSource(url)).toBe(expected);
  });
});

describe("avatars", () => {
  it("names the identity, picks the address and the state", async () => {
    const { avatarAddress, avatarIdentity, avatarLabel, avatarState, presenceLight, readAvatarOverrides } =
      await import("../../src/images/avatar");
    const agent = avatarIdentity({ kind: "agent", seed: "Agent:Helper", name: "Helper" }, null);
    expect(agent.identityKey).toBe("agent:Helper");
    const own = avatarIdentity(
      { kind: "human", name: "x", avatarKey: "k", ownProfile: true },
      { seed: "me", displayName: "Mia" },
    );
    expect(own).toMatchObject({ identityKey: "human:me", fallbackLabel: "Mia" });
    expect(avatarIdentity({ kind: "human" }, null).seed).toBe("human:unknown");
    expect(avatarAddress(agent, "agent", {}, "https://cloud.test/")).toBe(
      "https://cloud.test/v1/avatars/preview/thumbs/Agent%3AHelper.png",
    );
    expect(
      avatarAddress(
        agent,
        "agent",
        readAvatarOverrides('{"agent:Helper":"data:image/png;base64,AA","x":1}'),
        "https://c",
      ),
    ).toBe("data:image/png;base64,AA");
    expect(avatarState("data:x", false, false, false, null)).toBe("ready");
    expect(avatarState(null, true, false, false, "data:old")).toBe("stale");
    expect(avatarState(null, true, false, false, null)).toBe("pending");
    expect(avatarState(null, false, true, false, null)).toBe("failed");
    expect(avatarState(null, false, false, false, null)).toBe("fallback");
    expect(avatarLabel("", "agent")).toBe("Agent avatar");
    expect(presenceLight("Online", null, "Ann")).toEqual({ state: "online", label: "Ann is Online" });
    expect(presenceLight("away", "Away now", "Ann")).toEqual({ state: "offline", label: "Away now" });
  });
});
