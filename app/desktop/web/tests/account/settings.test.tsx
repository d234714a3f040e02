import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { resetDeviceIdentityForTests } from "../../src/cloud/deviceIdentity";
import { CurrentAccount } from "../../src/window/currentAccount";
import { createWindowState } from "../../src/app/windowComposition";
import { WindowContext } from "../../src/window/windowContext";
import type { WindowState } from "../../src/window/windowState";
import { AccountSettingsHost, settingsTabFor } from "../../src/account/AccountSettingsDialog";
import { AccountMenu, menuPosition } from "../../src/account/AccountMenu";
import { activityText, readDevice } from "../../src/account/devices";
import { checkAvatarSource, encodedSize, shrinkAvatar } from "../../src/account/avatarImage";
import { randomAvatarAddress } from "../../src/account/sections";
import "../../src/account/register";
import "../../src/notifications/register";
import { createFakeCloud } from "../../fakes/fake-cloud.mjs";
import { ChatSyncEngine } from "../../src/sync/engine";
import { SyncController } from "../../src/sync/controller";
import { installFakeDesktop } from "../support/fakeDesktop";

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
  document.body.className = "";
});

type Logged = { method: string; path: string; body: Record<string, unknown> };
const log = async () => (await (await fetch(`${origin}/__fake/log`)).json()) as Logged[];
const script = (entry: Record<string, unknown>) =>
  fetch(`${origin}/__fake/script`, { method: "POST", body: JSON.stringify(entry) });

// The window the views are drawn in, anew for each test.
let windowState: WindowState = createWindowState();
afterEach(() => void (windowState = createWindowState()));
const openAccountSettings = (tab?: string) => windowState.notices.openAccountSettings.notify(tab ?? null);

async function signedIn(email = "ada@example.test") {
  const account = new CloudAccount({
    client: new CloudApiClient({ origin }),
    reload: vi.fn(),
    profileUpdates: windowState.notices.profileUpdated,
  });
  await account.start();
  await account.signUp({ email, password: "correct horse", displayName: "Ada" });
  return account;
}

function mount(account: CloudAccount) {
  const accountId = String(account.state.account?.accountId);
  return render(
    <WindowContext.Provider value={windowState}>
      <CurrentAccount.Provider value={account}>
        <AccountMenu accountId={accountId} />
        <AccountSettingsHost accountId={accountId} />
      </CurrentAccount.Provider>
    </WindowContext.Provider>,
  );
}

describe("account settings dialog", () => {
  it("opens on the asked tab, falls back for unknown ones, and closes on Escape", async () => {
    const account = await signedIn();
    mount(account);
    expect(screen.queryByRole("dialog", { name: "Account settings" })).toBeNull();
    act(() => openAccountSettings("notifications"));
    const dialog = screen.getByRole("dialog", { name: "Account settings" });
    expect(
      within(dialog)
        .getAllByRole("tab")
        .map((t) => t.textContent),
    ).toEqual(["Profile", "Active sessions", "Notifications", "Appearance"]);
    expect(within(dialog).getByRole("tab", { selected: true }).textContent).toBe("Notifications");
    expect(within(dialog).getByRole("heading", { level: 2 }).textContent).toBe("Notifications");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Open profile" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Open account settings" }));
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("Profile");
    const sections = [{ id: "profile" }, { id: "auth" }] as never;
    expect([
      settingsTabFor(undefined, sections),
      settingsTabFor("auth", sections),
      settingsTabFor("model", sections),
    ]).toEqual(["profile", "auth", "auth"]);
  });

  it("holds the keyboard while open, from its chosen tab, and gives focus back to the composer when it closes", async () => {
    const account = await signedIn();
    mount(account);
    const composer = document.body.appendChild(document.createElement("textarea"));
    composer.focus();
    act(() => openAccountSettings("appearance"));
    const dialog = screen.getByRole("dialog", { name: "Account settings" });
    expect(document.activeElement).toBe(within(dialog).getByRole("tab", { name: "Appearance" }));
    const controls = [...dialog.querySelectorAll<HTMLElement>("button:not([disabled]), input:not([disabled])")];
    controls[controls.length - 1].focus();
    fireEvent.keyDown(window, { key: "Tab" });
    expect(document.activeElement).toBe(controls[0]);
    fireEvent.keyDown(window, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(controls[controls.length - 1]);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(composer);
    composer.remove();
  });

  it("saves the trimmed profile with a regenerated avatar and refuses an empty name", async () => {
    const account = await signedIn();
    mount(account);
    act(() => openAccountSettings());
    const name = await screen.findByPlaceholderText("Your display name");
    fireEvent.change(name, { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", "Enter a display name.");
    fireEvent.change(name, { target: { value: "  Ada Lovelace " } });
    fireEvent.click(screen.getByRole("button", { name: "Random avatar" }));
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    await waitFor(() => expect(account.state.account?.displayName).toBe("Ada Lovelace"));
    const patch = (await log()).find((e) => e.method === "PATCH" && e.path === "/v1/cloud/auth/me")!;
    expect(patch.body).toMatchObject({
      displayName: "Ada Lovelace",
      avatarMutation: { action: "regenerate", expectedVersion: 1 },
    });
    expect(typeof (patch.body.avatarMutation as Record<string, unknown>).seed).toBe("string");
    expect(screen.getByRole("button", { name: "Upload profile avatar" })).toBeTruthy();
  });

  it("shows what the account's last action left until the user acts on the profile", async () => {
    await script({ method: "POST", path: "/v1/cloud/avatar-assets", status: 500, body: { errorCode: "server_error" } });
    const account = new CloudAccount({
      client: new CloudApiClient({ origin }),
      reload: vi.fn(),
      profileUpdates: windowState.notices.profileUpdated,
    });
    await account.start();
    await account.signUp({
      email: "avi@example.test",
      password: "long enough",
      displayName: "Avi",
      avatarUpload: { bytes: new Uint8Array([1, 2, 3]), contentType: "image/png" },
    });
    mount(account);
    act(() => openAccountSettings());
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Account created, but the avatar could not be uploaded. Retry from Profile.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Random avatar" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(account.state.error).toBeNull();
  });

  it("draws a random avatar in the account's own style and refuses one whose style cannot be drawn", async () => {
    expect(
      [{ style: "thumbs" }, { style: "lorelei" }, null, { style: "pixel-art" }].map((a) =>
        randomAvatarAddress(a, "s1", "https://cloud.test/"),
      ),
    ).toEqual([
      "https://cloud.test/v1/avatars/preview/thumbs/s1.png",
      "https://cloud.test/v1/avatars/preview/lorelei/s1.png",
      "https://cloud.test/v1/avatars/preview/lorelei/s1.png",
      null,
    ]);
    const account = await signedIn();
    mount(account);
    act(() => openAccountSettings());
    await screen.findByRole("button", { name: "Random avatar" });
    const record = account.state.account!;
    act(() =>
      windowState.notices.profileUpdated.notify({
        ...record,
        avatar: { ...(record.avatar as object), style: "pixel-art" },
      }),
    );
    fireEvent.click(screen.getByRole("button", { name: "Random avatar" }));
    expect(screen.getByRole("alert").textContent).toBe("Could not create a random avatar.");
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    await waitFor(async () =>
      expect((await log()).some((e) => e.method === "PATCH" && e.path === "/v1/cloud/auth/me")).toBe(true),
    );
    expect((await log()).find((e) => e.method === "PATCH")!.body).toEqual({ displayName: "Ada" });
  });

  it("renames this device, terminates another, and takes both back when the cloud refuses", async () => {
    // Three installations of one account; this window is the last.
    const account = await signedIn();
    await account.signOut();
    await account.signIn("ada@example.test", "correct horse");
    await cloudSessionStore.reset();
    await account.signIn("ada@example.test", "correct horse");
    const mine = (await cloudSessionStore.load())!;
    type Row = { deviceId: string; displayName: string; current: boolean };
    const devices = async () =>
      (
        (await (
          await fetch(`${origin}/v1/cloud/auth/devices`, { headers: { authorization: `Bearer ${mine.token}` } })
        ).json()) as { devices: Row[] }
      ).devices;
    expect((await devices()).length).toBe(3);

    mount(account);
    act(() => openAccountSettings("devices"));
    await screen.findByText("This device");
    const terminateButtons = () => screen.queryAllByRole("button", { name: /^Terminate (?!all)/ });
    await waitFor(() => expect(terminateButtons().length).toBe(2));
    fireEvent.click(screen.getByRole("button", { name: "Rename" }));
    const field = screen.getByLabelText("Device name");
    fireEvent.change(field, { target: { value: "  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(await screen.findByText("Enter a device name between 1 and 80 characters.")).toBeTruthy();
    fireEvent.change(field, { target: { value: "Studio desk" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await screen.findByText("Studio desk");
    expect((await devices()).find((d) => d.current)?.displayName).toBe("Studio desk");
    const renamed = (await log()).filter((e) => e.method === "PATCH" && e.path.startsWith("/v1/cloud/auth/devices/"));
    expect(renamed.at(-1)?.body).toMatchObject({
      displayName: "Studio desk",
      clientOperationId: expect.stringMatching(/^[0-9a-f-]{36}$/),
    });

    const target = (await devices()).find((d) => !d.current)!;
    await script({
      method: "DELETE",
      path: `/v1/cloud/auth/devices/${target.deviceId}`,
      status: 500,
      body: { message: "boom" },
    });
    fireEvent.click(terminateButtons()[0]);
    fireEvent.click(screen.getByRole("button", { name: "Terminate access" }));
    expect(await screen.findByText("Could not update active devices. Try again.")).toBeTruthy();
    expect(terminateButtons().length).toBe(2);
    expect((await devices()).length).toBe(3);

    fireEvent.click(terminateButtons()[0]);
    fireEvent.click(screen.getByRole("button", { name: "Terminate access" }));
    await waitFor(() => expect(terminateButtons().length).toBe(1));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect((await devices()).map((d) => d.deviceId)).not.toContain(target.deviceId);
    fireEvent.click(screen.getByRole("button", { name: "Terminate all other sessions" }));
    fireEvent.click(screen.getByRole("button", { name: "Terminate access" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(terminateButtons().length).toBe(0);
    expect((await devices()).map((d) => d.displayName)).toEqual(["Studio desk"]);
  });

  it("stores and applies the appearance at once", async () => {
    const account = await signedIn();
    mount(account);
    act(() => openAccountSettings("appearance"));
    fireEvent.click(await screen.findByRole("radio", { name: "Dark" }));
    expect(localStorage.getItem("tamsu.themeMode.v1")).toBe("dark");
    expect(document.body.classList.contains("theme-dark")).toBe(true);
    fireEvent.click(screen.getByRole("radio", { name: "Ocean Slate chat theme" }));
    expect(localStorage.getItem("tamsu.chatTheme.v1")).toBe("ocean");
    expect(document.body.getAttribute("data-tamsu-chat-theme")).toBe("ocean");
    fireEvent.click(screen.getByRole("radio", { name: "Light" }));
    expect(document.body.classList.contains("theme-light")).toBe(true);
    expect(document.body.classList.contains("theme-dark")).toBe(false);
  });

  it.each([true, false])(
    "says in the profile when the desktop keeps the account's secrets in private files (%s)",
    async (privateFiles) => {
      const desktop = installFakeDesktop();
      desktop.answer.set("cloud_secrets_storage", () => ({ privateFiles }));
      try {
        const account = await signedIn();
        mount(account);
        act(() => openAccountSettings("profile"));
        await screen.findByPlaceholderText("Your display name");
        const line =
          "This account's secrets are kept in private files on this computer that only your user can read, not in the system keyring.";
        await waitFor(() => expect(desktop.calls.some(([name]) => name === "cloud_secrets_storage")).toBe(true));
        if (privateFiles) expect((await screen.findByText(line)).tagName).toBe("P");
        else await act(async () => expect(screen.queryByText(line)).toBeNull());
      } finally {
        desktop.uninstall();
      }
    },
  );

  it("shows a new device's review badge once the chat sync hears of another device of the account, until the devices tab opens", async () => {
    const desktop = installFakeDesktop();
    try {
      const account = await signedIn();
      const accountId = String(account.state.account?.accountId);
      mount(account);
      const sync = new SyncController(new ChatSyncEngine(account.client), accountId, { notices: windowState.notices });
      await sync.request("full");
      // This device's own addition and another account's new device leave the menu alone.
      act(() => windowState.notices.newDevice.notify("acct_other", "dev_other"));
      const at = desktop.cursor!;
      const own = {
        event_id: "own-device",
        protocol_version: 2,
        type: "device.added",
        critical: true,
        stream_seq: at.lastStreamSeq,
        conversation_id: null,
        occurred_at: new Date().toISOString(),
        payload: { deviceId: (await cloudSessionStore.load())?.deviceId },
      };
      await script({
        method: "GET",
        path: "/v2/chat/sync",
        status: 200,
        body: { events: [own], next_cursor: at.cursor, has_more: false, last_stream_seq: at.lastStreamSeq },
      });
      await act(() => sync.request("diff"));
      expect(screen.queryByLabelText("A new device needs review")).toBeNull();
      const phone = { keyAlgorithm: "p256", publicKey: "phone", displayName: "Work phone", platform: "ios" };
      await fetch(`${origin}/v1/cloud/auth/login`, {
        method: "POST",
        body: JSON.stringify({ email: "ada@example.test", password: "correct horse", device: phone }),
      });
      await act(() => sync.request("diff"));
      expect(screen.getByLabelText("A new device needs review")).toBeTruthy();
    } finally {
      desktop.uninstall();
    }
    fireEvent.click(screen.getByRole("button", { name: "Open profile" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Open settings to review a new device" }));
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("Active sessions");
    expect(screen.queryByLabelText("A new device needs review")).toBeNull();
  });
});

describe("the account menu", () => {
  // A signed-in account's open menu over a clipboard that keeps what it was given.
  async function openMenu() {
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (text: string) => void copied.push(text) },
    });
    const account = await signedIn();
    mount(account);
    fireEvent.click(screen.getByRole("button", { name: "Open profile" }));
    return { copied, tamsuId: String(account.state.account?.tamsuId) };
  }
  afterEach(() => {
    vi.useRealTimers();
    Reflect.deleteProperty(navigator, "clipboard");
  });

  it("copies the Tamsu ID, and says so for 1800 ms", async () => {
    const { copied, tamsuId: digits } = await openMenu();
    const menu = screen.getByRole("menu", { name: "Account menu" });
    const tamsuId = `@${digits}`;
    expect(within(menu).getByText(tamsuId)).toBeTruthy();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => void fireEvent.click(within(menu).getByRole("button", { name: "Copy Tamsu ID" })));
    expect(copied).toEqual([tamsuId]);
    expect(within(menu).getByRole("button", { name: "Tamsu ID copied" }).textContent).toBe("Copied");
    act(() => void vi.advanceTimersByTime(1799));
    expect(within(menu).queryByRole("button", { name: "Copy Tamsu ID" })).toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(within(menu).getByRole("button", { name: "Copy Tamsu ID" }).textContent).toBe("Copy");
  });

  it("copies a personal invitation link, and says why it could not", async () => {
    const { copied, tamsuId } = await openMenu();
    const invite = () => fireEvent.click(screen.getByRole("button", { name: "Copy personal invitation link" }));
    invite();
    expect(screen.getByText("Creating invitation…")).toBeTruthy();
    expect(await screen.findByText("Invitation link copied")).toBeTruthy();
    expect(copied).toEqual([`https://tamsu.app/i/${tamsuId}`]);
    await script({ method: "POST", path: "/v1/cloud/invitations/app", status: 200, body: { inviteUrl: "" } });
    invite();
    expect(await screen.findByText("Could not copy link")).toBeTruthy();
    cloudSessionStore.reset();
    invite();
    expect(await screen.findByText("Account is not ready yet.")).toBeTruthy();
    expect(copied).toHaveLength(1);
  });

  it("is a small profile popover without a cloud account, headed by whether an account is known", () => {
    const { unmount } = render(<AccountMenu accountId="acct_1" />);
    fireEvent.click(screen.getByRole("button", { name: "Open profile" }));
    const popover = screen.getByRole("menu", { name: "Profile" });
    expect(within(popover).getByRole("heading").textContent).toBe("Account");
    expect(within(popover).getByText("Profile details are stored locally.")).toBeTruthy();
    expect(within(popover).queryByRole("button", { name: "Copy personal invitation link" })).toBeNull();
    expect(within(popover).queryByRole("menuitem")).toBeNull();
    unmount();
    render(<AccountMenu accountId={null} />);
    fireEvent.click(screen.getByRole("button", { name: "Open profile" }));
    expect(within(screen.getByRole("menu", { name: "Profile" })).getByRole("heading").textContent).toBe(
      "Local profile",
    );
  });
});

describe("account rules", () => {
  it("words a device's activity, name and details", () => {
    const now = Date.parse("2026-03-02T12:00:00Z");
    const at = (seconds: number) =>
      readDevice(
        {
          deviceId: "d",
          platform: "macos",
          osVersion: "14.2",
          appVersion: "1.4.0",
          approximateLocation: "Lisbon",
          lastActiveAt: new Date(now - seconds * 1000).toISOString(),
        },
        null,
      )!;
    expect([30, 59 * 60, 3 * 3600 + 5].map((s) => activityText(at(s), now))).toEqual([
      "Lisbon · Active just now",
      "Lisbon · Active 59 min ago",
      "Lisbon · Active 3 hr ago",
    ]);
    expect(activityText(at(2 * 86400), now)).toMatch(/^Lisbon · Last active /);
    expect(readDevice({ id: "x", status: "pending_review" }, "x")).toMatchObject({ current: true, needsReview: true });
    expect(readDevice({ displayName: "no id" }, null)).toBeNull();
  });

  it("places the menu inside the window", () => {
    expect(menuPosition({ right: 72, bottom: 700 }, { width: 1200, height: 800 })).toEqual({ left: 80, bottom: 100 });
    expect(menuPosition({ right: 1190, bottom: 800 }, { width: 1200, height: 800 })).toEqual({
      left: 1200 - 284 - 8,
      bottom: 8,
    });
  });

  it("refuses wrong avatar sources and shrinks an encoding until it fits", () => {
    expect(checkAvatarSource({ type: "image/gif", size: 10 })).toBe("Choose a PNG, JPEG, or WebP image.");
    expect(checkAvatarSource({ type: "image/png", size: 3 * 1024 * 1024 })).toBe(
      "Avatar source must be 2 MiB or smaller.",
    );
    expect(checkAvatarSource({ type: "image/webp", size: 2 * 1024 * 1024 })).toBeNull();
    const tried: string[] = [];
    // Bytes grow with side² × quality; 256 px never fits, 209 px fits at 0.82.
    const url = shrinkAvatar((side, quality) => {
      tried.push(`${side}@${quality}`);
      return `data:image/jpeg;base64,${"A".repeat(Math.floor((side * side * quality * 22) / 3))}`;
    });
    expect(tried).toEqual(["256@0.9", "256@0.82", "256@0.74", "256@0.66", "256@0.58", "209@0.9", "209@0.82"]);
    expect(encodedSize(url)).toBeLessThanOrEqual(200 * 1024);
    expect(() => shrinkAvatar(() => `data:x;base64,${"A".repeat(400_000)}`)).toThrow(
      "Could not process that avatar. Try another image.",
    );
  });
});
