import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AuthRefreshGuard, DesktopAuthController, windowSourceId } from "../../src/providers/authController";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";
import { option, record } from "./fixtures";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

const withProfile = {
  authPath: "",
  hasAnyAuth: true,
  providers: [record("anthropic", { options: [option("OAuth")] })],
};
const withoutProfile = { authPath: "", hasAnyAuth: false, providers: [record("anthropic")] };
const flush = () => new Promise((r) => setTimeout(r, 10));

describe("AuthRefreshGuard", () => {
  it("applies only the newest refresh with no mutation in flight or since", () => {
    const g = new AuthRefreshGuard();
    const first = g.beginRefresh();
    const second = g.beginRefresh();
    expect(g.mayApply(first)).toBe(false);
    expect(g.mayApply(second)).toBe(true);
    g.beginMutation();
    expect(g.mayApply(second)).toBe(false);
    const during = g.beginRefresh();
    expect(g.mayApply(during)).toBe(false);
    g.finishMutation();
    expect(g.mayApply(during)).toBe(false);
    g.finishMutation();
    expect(g.mayApply(g.beginRefresh())).toBe(true);
  });
});

describe("DesktopAuthController", () => {
  let fake: FakeDesktop;
  let controller: DesktopAuthController;
  beforeEach(async () => {
    fake = installFakeDesktop();
    await cloudSessionStore.save({ token: "t", accountId: "acct_1", expiresAt: "", deviceId: "dev_1" });
    controller = new DesktopAuthController();
  });
  afterEach(() => {
    controller.stop();
    fake.uninstall();
    cloudSessionStore.reset();
  });

  it("does not let a refresh that returns after a logout began bring back the removed profile", async () => {
    const slowRefresh = deferred<unknown>();
    let refreshes = 0;
    fake.answer.set("desktop_auth_state", () => (++refreshes === 1 ? withProfile : slowRefresh.promise));
    controller.start();
    await flush();
    expect(controller.state.desktopAuthState).toEqual(withProfile);
    const refresh = controller.refreshDesktopAuth();
    fake.answer.set("desktop_logout", () => withoutProfile);
    await controller.handleLogoutProvider("anthropic");
    slowRefresh.resolve(withProfile);
    expect(await refresh).toBe(false);
    expect(controller.state.desktopAuthState).toEqual(withoutProfile);
  });

  it("records a sync intent with the stored account after a mutation, and shows the fallback on failure", async () => {
    fake.answer.set("desktop_auth_state", () => withProfile);
    controller.start();
    await flush();
    fake.answer.set("desktop_set_active_auth_choice", () => withProfile);
    await controller.handleSelectAuthChoice("anthropic", "profile:a");
    expect(controller.state.providerAuthSyncIntent).toEqual({
      accountId: "acct_1",
      deviceId: "dev_1",
      providerId: "anthropic",
      reason: "active-choice-changed",
      revision: 1,
    });
    fake.answer.set("desktop_remove_auth_profile", () => {
      throw "";
    });
    await controller.handleRemoveAuthProfile("anthropic", "profile:a");
    expect(controller.state.desktopAuthError).toBe("Unable to remove saved auth");
    expect(fake.calls.find((c) => c[0] === "desktop_remove_auth_profile")?.[1]).toEqual({
      provider: "anthropic",
      profileId: "profile:a",
    });
  });

  it("drops a mutation's late result after the cloud account changed", async () => {
    fake.answer.set("desktop_auth_state", () => withoutProfile);
    controller.start();
    await flush();
    const slow = deferred<unknown>();
    fake.answer.set("desktop_logout", () => slow.promise);
    const logout = controller.handleLogoutProvider("anthropic");
    cloudSessionStore.changed.notify(null);
    slow.resolve(withProfile);
    await logout;
    await flush();
    expect(controller.state.desktopAuthState).toEqual(withoutProfile);
    expect(controller.state.providerAuthSyncIntent).toBeNull();
  });

  it("refreshes on another window's message and records an intent only for the same account and device", async () => {
    fake.answer.set("desktop_auth_state", () => withProfile);
    controller.start();
    await flush();
    const before = fake.calls.filter((c) => c[0] === "desktop_auth_state").length;
    const other = new BroadcastChannel("tamsu-auth");
    other.postMessage({
      type: "auth-updated",
      at: 1,
      sourceId: "elsewhere",
      accountId: "acct_2",
      deviceId: "dev_1",
      reason: "profile-removed",
      providerId: "anthropic",
    });
    other.postMessage({
      type: "auth-updated",
      at: 2,
      sourceId: windowSourceId,
      reason: "profile-removed",
      providerId: "anthropic",
    });
    await new Promise((r) => setTimeout(r, 30));
    expect(fake.calls.filter((c) => c[0] === "desktop_auth_state").length).toBe(before + 1);
    expect(controller.state.providerAuthSyncIntent).toBeNull();
    other.postMessage({
      type: "auth-updated",
      at: 3,
      sourceId: "elsewhere",
      accountId: "acct_1",
      deviceId: "dev_1",
      reason: "profile-removed",
      providerId: " anthropic ",
    });
    await new Promise((r) => setTimeout(r, 30));
    other.close();
    expect(controller.state.providerAuthSyncIntent).toMatchObject({
      accountId: "acct_1",
      providerId: "anthropic",
      reason: "profile-removed",
    });
  });
});
