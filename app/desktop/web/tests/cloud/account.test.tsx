import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount, readOAuthFragment } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { resetDeviceIdentityForTests, selfCheck, generateKeyPair, browserDevice } from "../../src/cloud/deviceIdentity";
import { accountSocketUrl } from "../../src/cloud/accountSocket";
import { MainApplication } from "../../src/app/MainApplication";
import { createFakeCloud } from "../../fakes/fake-cloud.mjs";
import { DesktopAuthController } from "../../src/providers/authController";
import { installFakeDesktop } from "../support/fakeDesktop";

// A sign-in result as a social sign-in hands it back in the page address.
const encodeBase64UrlJson = (value: unknown) => Buffer.from(JSON.stringify(value), "utf8").toString("base64url");

let cloud: ReturnType<typeof createFakeCloud>;
let origin = "";
beforeAll(async () => {
  cloud = createFakeCloud();
  origin = `http://127.0.0.1:${await cloud.listen(0)}`;
});
afterAll(() => cloud.close());
afterEach(async () => {
  cloudSessionStore.reset();
  resetDeviceIdentityForTests();
  await fetch(`${origin}/__fake/reset`, { method: "POST" });
  history.replaceState(null, "", "/");
});

const accountFor = () => new CloudAccount({ client: new CloudApiClient({ origin }), reload: vi.fn() });
const log = async () =>
  (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{
    method: string;
    path: string;
    body: Record<string, unknown>;
    headers: Record<string, string>;
  }>;

describe("device identity", () => {
  it("checks a key pair by a signature and refuses a broken one", async () => {
    const pair = await generateKeyPair();
    expect(await selfCheck(pair)).toBe(true);
    const other = await generateKeyPair();
    expect(await selfCheck({ ...pair, publicKeySpki: other.publicKeySpki })).toBe(false);
    expect(await selfCheck({ ...pair, keyAlgorithm: "rsa" })).toBe(false);
    expect(await selfCheck({ ...pair, privateKeyPkcs8: "AAAA" })).toBe(false);
    expect(browserDevice("Mozilla/5.0 (X11; Linux x86_64)")).toEqual({
      displayName: "Linux computer",
      platform: "linux",
      osVersion: null,
    });
  });
});

describe("cloud account", () => {
  it("offers in a development build the social sign-ins its cloud names, and keeps the default when the cloud does not answer", async () => {
    await fetch(`${origin}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({
        method: "GET",
        path: "/v1/cloud/auth/capabilities",
        status: 200,
        body: { password: true, oauthProviders: ["github", "apple"] },
      }),
    });
    const account = accountFor();
    await account.start();
    await waitFor(() => expect(account.state.oauthProviders).toEqual(["github"]));
    await fetch(`${origin}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({
        method: "GET",
        path: "/v1/cloud/auth/capabilities",
        status: 500,
        body: { errorCode: "server_error", message: "down" },
      }),
    });
    const other = accountFor();
    await other.start();
    await new Promise((r) => setTimeout(r, 50));
    // The development default for a cloud that is not the product's: none.
    expect(other.state.oauthProviders).toEqual([]);
    expect((await log()).filter((e) => e.path === "/v1/cloud/auth/capabilities")).toHaveLength(2);
    account.dispose();
    other.dispose();
  });

  it("signs up with the device key, stores the session and signs in again after sign-out", async () => {
    const account = accountFor();
    await account.start();
    expect(account.state.status).toBe("signed-out");
    await account.signUp({
      email: "ada@example.test",
      password: "correct horse",
      displayName: " Ada ",
      avatarSeed: "s1",
    });
    expect(account.state.status).toBe("authenticated");
    const stored = await cloudSessionStore.load();
    expect(stored?.accountId).toBe(account.state.account?.accountId);
    const signup = (await log()).find((e) => e.path === "/v1/cloud/auth/signup")!;
    expect(signup.body.displayName).toBe("Ada");
    expect((signup.body.device as Record<string, unknown>).keyAlgorithm).toBe("p256");
    expect((signup.body.device as Record<string, unknown>).publicKey).toMatch(/^[A-Za-z0-9_-]+$/);

    await account.signOut();
    expect(account.state.status).toBe("signed-out");
    expect(await cloudSessionStore.load()).toBeNull();
    await expect(account.signIn("ada@example.test", "wrong password")).rejects.toMatchObject({
      code: "invalid_credentials",
    });
    await account.signIn("ada@example.test", "correct horse");
    expect(account.state.status).toBe("authenticated");
    account.dispose();
  });

  it("has the provider state read again only once the back end has moved to the new account's storage", async () => {
    const fake = installFakeDesktop();
    let activated: string | null = null;
    const seen: Array<string | null> = [];
    fake.answer.set("cloud_account_storage_activate", (args) => {
      activated = String(args?.accountId);
      return { accountId: activated, storageRoot: `/tmp/${activated}`, requiresReload: false };
    });
    fake.answer.set("desktop_auth_state", () => {
      seen.push(activated);
      return { authPath: "", hasAnyAuth: activated !== null, providers: [] };
    });
    const auth = new DesktopAuthController();
    auth.start();
    const account = accountFor();
    try {
      await account.start();
      await waitFor(() => expect(seen).toEqual([null]));
      await account.signUp({ email: "order@example.test", password: "long enough" });
      const accountId = String(account.state.account?.accountId);
      await waitFor(() => expect(auth.state.desktopAuthState?.hasAnyAuth).toBe(true));
      expect(seen).toEqual([null, accountId]);
    } finally {
      account.dispose();
      auth.stop();
      fake.uninstall();
    }
  });

  it("signs up and signs in although the avatar upload failed, saying so", async () => {
    await fetch(`${origin}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({
        method: "POST",
        path: "/v1/cloud/avatar-assets",
        status: 500,
        body: { errorCode: "server_error" },
      }),
    });
    const account = accountFor();
    await account.signUp({
      email: "avi@example.test",
      password: "long enough",
      avatarUpload: { bytes: new Uint8Array([1, 2, 3]), contentType: "image/png" },
    });
    expect(account.state.status).toBe("authenticated");
    expect(account.state.error?.message).toBe(
      "Account created, but the avatar could not be uploaded. Retry from Profile.",
    );
    expect((await log()).some((e) => e.path.startsWith("/v1/cloud/avatar-assets"))).toBe(true);
    account.dispose();
  });

  it("clears a stored session that the cloud answers 401 for, and keeps it after a network failure", async () => {
    await cloudSessionStore.save({
      token: "stale",
      accountId: "acct_x",
      expiresAt: "2099-01-01T00:00:00Z",
      deviceId: null,
    });
    const account = accountFor();
    await account.start();
    expect(account.state.status).toBe("signed-out");
    expect(await cloudSessionStore.load()).toBeNull();

    await cloudSessionStore.save({
      token: "kept",
      accountId: "acct_x",
      expiresAt: "2099-01-01T00:00:00Z",
      deviceId: null,
    });
    const offline = new CloudAccount({ client: new CloudApiClient({ origin: "http://127.0.0.1:9" }) });
    await offline.start();
    expect(offline.state.status).toBe("signed-out");
    expect((await cloudSessionStore.load())?.token).toBe("kept");
  });

  it("takes a social sign-in result only for the state this page started and a matching account", async () => {
    const account = accountFor();
    await account.signUp({ email: "bo@example.test", password: "long enough" });
    const stored = (await cloudSessionStore.load())!;
    await account.signOut();
    // a fresh session for the account, as the cloud's redirect would carry it
    await account.signIn("bo@example.test", "long enough");
    const real = (await cloudSessionStore.load())!;
    await cloudSessionStore.clear();
    const result = {
      account: { accountId: stored.accountId },
      session: { token: real.token, expiresAt: real.expiresAt },
    };

    history.replaceState(null, "", `/#tamsu_cloud_oauth=${encodeBase64UrlJson(result)}&state=forged`);
    sessionStorage.setItem("tamsu:cloud-oauth-state", "mine");
    const forged = accountFor();
    await forged.start();
    expect(forged.state.status).toBe("signed-out");
    expect(window.location.hash).toBe("");

    const wrongAccount = { ...result, account: { accountId: "acct_someone_else" } };
    history.replaceState(null, "", `/#tamsu_cloud_oauth=${encodeBase64UrlJson(wrongAccount)}&state=mine`);
    sessionStorage.setItem("tamsu:cloud-oauth-state", "mine");
    const mismatched = accountFor();
    await mismatched.start();
    expect(mismatched.state.status).toBe("signed-out");

    history.replaceState(null, "", `/#tamsu_cloud_oauth=${encodeBase64UrlJson(result)}&state=mine`);
    sessionStorage.setItem("tamsu:cloud-oauth-state", "mine");
    const good = accountFor();
    await good.start();
    expect(good.state.status).toBe("authenticated");
    expect(
      readOAuthFragment(`#tamsu_cloud_oauth=${encodeBase64UrlJson({ ...result, session: { token: "t" } })}`),
    ).toBeNull();
    [account, forged, mismatched, good].forEach((a) => a.dispose());
  });

  it("sends the account socket's bearer only over wss or to loopback", () => {
    expect(accountSocketUrl("https://api.tamsu.app", "t k")).toBe("wss://api.tamsu.app/v1/cloud/ws?token=t%20k");
    expect(accountSocketUrl("http://127.0.0.1:17081", "t")).toBe("ws://127.0.0.1:17081/v1/cloud/ws?token=t");
    expect(accountSocketUrl("http://cloud.example", "t")).toBeNull();
  });
});

describe("sign-in page", () => {
  it("sends one sign-in for two quick presses and shows the error by its code", async () => {
    const account = accountFor();
    render(<MainApplication account={account} />);
    await screen.findByText("Welcome to Tamsu");
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "nobody@example.test" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "whatever1" } });
    const submit = screen.getByRole("button", { name: "Sign in" });
    await act(async () => {
      fireEvent.click(submit);
      fireEvent.click(submit);
    });
    await screen.findByText("Email or password is incorrect.");
    expect((await log()).filter((e) => e.path === "/v1/cloud/auth/login")).toHaveLength(1);
  });

  it("takes the window's first shape at once and animates the shapes after it", async () => {
    const fake = installFakeDesktop();
    const shapes: Array<{ surface: string; animate: unknown }> = [];
    fake.answer.set("desktop_set_auth_window_surface", (args) => {
      shapes.push({ surface: String(args?.surface), animate: args?.animate });
      return Promise.resolve(null);
    });
    const account = accountFor();
    try {
      render(<MainApplication account={account} />);
      await waitFor(() => expect(shapes).toEqual([{ surface: "login", animate: false }]));
      fireEvent.click(await screen.findByRole("tab", { name: "Sign up", hidden: true }));
      await waitFor(() =>
        expect(shapes).toEqual([
          { surface: "login", animate: false },
          { surface: "signup", animate: true },
        ]),
      );
    } finally {
      account.dispose();
      fake.uninstall();
    }
  });

  it("asks nothing for the login shape a window opened in, takes input there, and animates the next shape", async () => {
    const fake = installFakeDesktop();
    const shapes: Array<{ surface: string; animate: unknown }> = [];
    fake.answer.set("desktop_set_auth_window_surface", (args) => {
      shapes.push({ surface: String(args?.surface), animate: args?.animate });
      return Promise.resolve(null);
    });
    const opened = window as { __TAMSU_WINDOW_SHAPE__?: string };
    opened.__TAMSU_WINDOW_SHAPE__ = "login";
    const account = accountFor();
    try {
      const { container } = render(<MainApplication account={account} />);
      await waitFor(() =>
        expect(container.querySelector(".app-sign-in-host")?.getAttribute("data-ready")).toBe("true"),
      );
      await act(() => new Promise((resolve) => setTimeout(resolve, 100)));
      expect(shapes).toEqual([]);
      fireEvent.click(screen.getByRole("tab", { name: "Sign up" }));
      await waitFor(() => expect(shapes).toEqual([{ surface: "signup", animate: true }]));
    } finally {
      delete opened.__TAMSU_WINDOW_SHAPE__;
      account.dispose();
      fake.uninstall();
    }
  });

  it("takes a sign-up chosen and typed at once while the window is still changing to its shape", async () => {
    const fake = installFakeDesktop();
    // Each change of the window's shape lands only when the test says so.
    const shapes: Array<{ surface: string; land: () => void }> = [];
    fake.answer.set(
      "desktop_set_auth_window_surface",
      (args) => new Promise((resolve) => shapes.push({ surface: String(args?.surface), land: () => resolve(null) })),
    );
    const account = accountFor();
    try {
      render(<MainApplication account={account} />);
      // (Until its first shape the page is hidden from assistive technology, though it shows.)
      fireEvent.click(await screen.findByRole("tab", { name: "Sign up", hidden: true }));
      fireEvent.change(screen.getByLabelText("Email"), { target: { value: "quick@example.test" } });
      fireEvent.change(screen.getByLabelText("Password"), { target: { value: "long enough" } });
      fireEvent.change(screen.getByLabelText("Confirm Password"), { target: { value: "long enough" } });
      await waitFor(() => expect(shapes.map((s) => s.surface)).toEqual(["login"]));
      act(() => shapes[0].land());
      // The first shape has landed; the sign-up shape is still on its way, and the form takes the account.
      await waitFor(() => expect(shapes.map((s) => s.surface)).toEqual(["login", "signup"]));
      await waitFor(() =>
        expect(screen.getByRole("button", { name: "Create account", hidden: true })).toHaveProperty("disabled", false),
      );
      fireEvent.click(screen.getByRole("button", { name: "Create account", hidden: true }));
      await waitFor(() => expect(account.state.status).toBe("authenticated"));
    } finally {
      for (const s of shapes) s.land();
      account.dispose();
      fake.uninstall();
    }
  });

  it("opens the workspace's place once signed up", async () => {
    const account = accountFor();
    render(<MainApplication account={account} />);
    fireEvent.click(await screen.findByRole("tab", { name: "Sign up" }));
    expect(localStorage.getItem("tamsu.cloud.loginMode")).toBe("signup");
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "cy@example.test" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "long enough" } });
    fireEvent.change(screen.getByLabelText("Confirm Password"), { target: { value: "long enough" } });
    fireEvent.click(screen.getByRole("button", { name: "Create account" }));
    await waitFor(() => expect(account.state.status).toBe("authenticated"));
    await screen.findByText(/Signed in as cy/);
  });
});
