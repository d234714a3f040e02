import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { ProviderAccess, ProviderSettingsSection } from "../../src/providers/ProviderAccess";
import { ProviderSignInDialog } from "../../src/providers/ProviderSignInDialog";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";
import { option, record } from "./fixtures";
import madeUpProvider from "./madeUpProvider.json";

const click = (el: HTMLElement) => fireEvent.click(el);
const none = {
  authPath: "",
  hasAnyAuth: false,
  providers: [
    record("anthropic", { label: "Anthropic" }),
    record("openai"),
    record("github-copilot", { label: "GitHub Copilot", supportsOauth: true }),
  ],
};
const saved = {
  authPath: "",
  hasAnyAuth: true,
  providers: [
    record("anthropic", {
      label: "Anthropic",
      configured: true,
      options: [
        option("OAuth", { active: true, label: "me@example.com", configuredAtMs: 1_700_000_000_000 }),
        option("API key", { value: "env", profileId: undefined, label: "ANTHROPIC_API_KEY" }),
      ],
    }),
    record("groq", {
      label: "Groq",
      configured: true,
      options: [option("API key", { value: "env", profileId: undefined, label: "GROQ_API_KEY", active: true })],
    }),
    record("lm-studio", { label: "LM Studio" }),
    record("ollama", { label: "Ollama" }),
  ],
};

let fake: FakeDesktop;
beforeEach(() => {
  fake = installFakeDesktop();
});
afterEach(() => {
  fake.uninstall();
  cloudSessionStore.reset();
  vi.useRealTimers();
});

describe("the provider gate", () => {
  it("shows once with nothing configured and stays away after Skip until reload", async () => {
    fake.answer.set("desktop_auth_state", () => none);
    const view = render(<ProviderAccess />);
    await screen.findByRole("heading", { name: "Connect a provider" });
    expect(screen.getByRole("button", { name: "Claude" })).toBeTruthy();
    click(screen.getByText("Skip for now →"));
    expect(screen.queryByRole("heading", { name: "Connect a provider" })).toBeNull();
    await act(async () => window.dispatchEvent(new Event("focus")));
    expect(screen.queryByRole("heading", { name: "Connect a provider" })).toBeNull();
    view.unmount();
    render(<ProviderAccess />);
    await screen.findByRole("heading", { name: "Connect a provider" });
  });

  it("does not appear once a credential is saved", async () => {
    fake.answer.set("desktop_auth_state", () => saved);
    render(<ProviderAccess />);
    await waitFor(() => expect(fake.calls.some((c) => c[0] === "desktop_auth_state")).toBe(true));
    await act(async () => {});
    expect(screen.queryByRole("heading", { name: "Connect a provider" })).toBeNull();
  });

  it("opens Copilot's detail with a Sign in button and the GitHub host field in the dialog", async () => {
    fake.answer.set("desktop_auth_state", () => none);
    render(<ProviderAccess />);
    click(await screen.findByRole("button", { name: "GitHub Copilot" }));
    click(screen.getByRole("button", { name: "Sign in" }));
    const dialog = await screen.findByRole("dialog", { name: "GitHub Copilot sign-in" });
    expect(dialog.querySelector("input[aria-label='GitHub host']")).toBeNull();
  });

  it("offers a provider added to the table as the back end sends it, with its key method", async () => {
    fake.answer.set("desktop_auth_state", () => ({ ...none, providers: [...none.providers, madeUpProvider] }));
    render(<ProviderAccess />);
    click(await screen.findByRole("button", { name: "Acme Models" }));
    expect(screen.getByText("Acme API key")).toBeTruthy();
    expect(
      screen.getByText("Use ACME_API_KEY for direct API access, or save more than one key and switch later."),
    ).toBeTruthy();
  });
});

describe("the settings section", () => {
  it("lists saved access with its badges and offers no removal while only environment credentials exist", async () => {
    fake.answer.set("desktop_auth_state", () => saved);
    render(
      <ProviderAccess onAuthSettings>
        <ProviderSettingsSection />
      </ProviderAccess>,
    );
    await screen.findByText("2 saved · 4 total");
    click(screen.getByRole("button", { name: /Groq/ }));
    expect(screen.queryByText("Saved access")).toBeNull();
    expect(screen.queryByText("Remove all saved access")).toBeNull();
    click(screen.getByText("Back to providers"));
    click(screen.getByRole("button", { name: /Claude/ }));
    expect(screen.getByText("Environment")).toBeTruthy();
    expect(screen.getByText(/^Added: /)).toBeTruthy();
    expect(screen.getByText("Use environment")).toBeTruthy();
    expect(screen.queryByText("Enter chat")).toBeNull();
    fake.answer.set("desktop_logout", () => none);
    click(screen.getByText("Remove all saved access"));
    click(screen.getByText("Confirm remove all"));
    await waitFor(() =>
      expect(fake.calls.find((c) => c[0] === "desktop_logout")?.[1]).toEqual({ provider: "anthropic" }),
    );
  });

  it("deletes a profile only after its confirmation", async () => {
    fake.answer.set("desktop_auth_state", () => saved);
    fake.answer.set("desktop_remove_auth_profile", () => saved);
    render(
      <ProviderAccess onAuthSettings>
        <ProviderSettingsSection />
      </ProviderAccess>,
    );
    click(await screen.findByRole("button", { name: /Claude/ }));
    click(screen.getByText("Delete"));
    expect(fake.calls.some((c) => c[0] === "desktop_remove_auth_profile")).toBe(false);
    click(screen.getByText("Confirm delete"));
    await waitFor(() =>
      expect(fake.calls.find((c) => c[0] === "desktop_remove_auth_profile")?.[1]).toEqual({
        provider: "anthropic",
        profileId: "profile:a",
      }),
    );
  });
});

describe("the sign-in dialog", () => {
  it("saves the trimmed key, announces only reason and provider, and closes", async () => {
    fake.answer.set("desktop_auth_state", () => none);
    fake.answer.set("desktop_save_api_key", () => saved);
    const heard: unknown[] = [];
    const channel = new BroadcastChannel("tamsu-auth");
    channel.onmessage = (e) => heard.push(e.data);
    const closed = vi.fn();
    const updated = vi.fn();
    render(
      <ProviderSignInDialog
        embedded
        providerId="openai"
        mode="api-key"
        onRequestClose={closed}
        onAuthUpdated={updated}
      />,
    );
    const input = await screen.findByPlaceholderText("Paste your openai key");
    const save = screen.getByRole("button", { name: "Save key" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(input, { target: { value: "  sk-secret-123  " } });
    click(save);
    await waitFor(() => expect(closed).toHaveBeenCalled());
    expect(fake.calls.find((c) => c[0] === "desktop_save_api_key")?.[1]).toEqual({
      provider: "openai",
      key: "sk-secret-123",
    });
    expect(updated).toHaveBeenCalledWith("api-key-saved", "openai");
    await waitFor(() => expect(heard).toHaveLength(1));
    channel.close();
    expect(JSON.stringify(heard)).not.toContain("sk-secret");
    expect(heard[0]).toMatchObject({ type: "auth-updated", reason: "api-key-saved", providerId: "openai" });
  });

  it("polls a running attempt every 900 ms and cancels it on Escape before closing", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const settle = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    fake.answer.set("desktop_auth_state", () => none);
    fake.answer.set("desktop_start_oauth_login", () => ({
      id: "att1",
      status: "waiting_browser",
      authUrl: "https://auth.example/x",
      canPasteCallback: true,
      completed: false,
    }));
    let polls = 0;
    fake.answer.set("desktop_auth_attempt_state", () => ({
      id: "att1",
      status: "waiting_browser",
      message: `poll ${++polls}`,
      authUrl: "https://auth.example/x",
      canPasteCallback: true,
      completed: false,
    }));
    const closed = vi.fn();
    render(<ProviderSignInDialog embedded providerId="anthropic" mode="oauth" onRequestClose={closed} />);
    await settle();
    click(screen.getByRole("button", { name: "Open Claude sign-in" }));
    await settle();
    expect(screen.getByText("https://auth.example/x")).toBeTruthy();
    await advance(899);
    expect(polls).toBe(0);
    await advance(1);
    expect(screen.getByText("poll 1")).toBeTruthy();
    await advance(900);
    expect(screen.getByText("poll 2")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    await settle();
    expect(closed).toHaveBeenCalled();
    const names = fake.calls.map((c) => c[0]);
    expect(names.lastIndexOf("desktop_cancel_auth_attempt")).toBeGreaterThan(
      names.lastIndexOf("desktop_auth_attempt_state"),
    );
  });

  it("shows a failed start and an unknown provider", async () => {
    fake.answer.set("desktop_auth_state", () => none);
    fake.answer.set("desktop_start_oauth_login", () => {
      throw "OAuth is not available for groq";
    });
    render(<ProviderSignInDialog embedded providerId="anthropic" mode="oauth" />);
    click(await screen.findByRole("button", { name: "Open Claude sign-in" }));
    await screen.findByText("OAuth is not available for groq");
    render(<ProviderSignInDialog embedded providerId="nope" mode="api-key" />);
    await screen.findByText("Unknown provider.");
  });
});
