import { describe, expect, it } from "vitest";
import { followCredentialChanges } from "../../src/providers/credentialChanges";
import type { AuthControllerState } from "../../src/providers/authController";
import type { DesktopAuthState } from "../../src/providers/providerViews";
import { Store } from "../../src/shared/store";
import { option, record } from "./fixtures";

const controllerState = (desktopAuthState: DesktopAuthState | null): AuthControllerState => ({
  desktopAuthState,
  isDesktopAuthLoading: false,
  desktopAuthError: null,
  activeLoginProviderId: null,
  providerAuthSyncIntent: null,
});
const ollama = record("ollama", { configured: true, preferredModel: "ollama/llama3.2:latest" });
const withKey = (active: boolean) => record("openai", { configured: true, options: [option("API key", { active })] });
const state = (...providers: DesktopAuthState["providers"]): DesktopAuthState => ({
  authPath: "",
  hasAnyAuth: true,
  providers,
});

describe("followCredentialChanges", () => {
  it("tells of a saved, an activated and a removed credential, never of a reload that changed nothing", () => {
    const controller = new Store(controllerState(null));
    let told = 0;
    followCredentialChanges(controller, () => (told += 1));
    const steps: Array<[string, DesktopAuthState | null, number]> = [
      ["the first load", state(ollama, record("openai")), 0],
      ["a refresh on focus, a new object with the same credentials", state(ollama, record("openai")), 0],
      ["a key saved", state(ollama, withKey(false)), 1],
      ["the key made active", state(ollama, withKey(true)), 2],
      ["an account change clears the state", null, 2],
      ["the same credentials loaded again", state(ollama, withKey(true)), 2],
      ["the key removed", state(ollama, record("openai")), 3],
      [
        "a local model saved",
        state(record("ollama", { configured: true, preferredModel: "ollama/qwen3:latest" }), record("openai")),
        4,
      ],
    ];
    for (const [what, next, expected] of steps) {
      controller.set(controllerState(next));
      expect(told, what).toBe(expected);
    }
  });
});
