import { describe, expect, it, vi } from "vitest";
import {
  RoutingNotice,
  mergeRouting,
  routeMenuPatch,
  routingChanged,
  routingNotice,
  updateAgentModelRouting,
  type AgentRouting,
} from "../../src/routes/routingControls";

const agent: AgentRouting = {
  model: "openai/gpt-5.4",
  thinking: "high",
  authProvider: "openai",
  authChoice: "local-active-oauth",
};
const option = (providerId: string, value: string) => ({
  value,
  providerId,
  label: providerId,
  detail: "",
  selectionLabel: providerId,
  active: false,
});

describe("the routing controls", () => {
  it("a saved menu takes its model, level, provider and the credential after '::', else keeps the agent's", () => {
    expect(
      mergeRouting(
        agent,
        routeMenuPatch(
          {
            providerOption: option("anthropic", "anthropic::profile:ak"),
            model: "anthropic/claude-opus-4-7",
            thinking: "max",
          },
          agent,
        ),
      ),
    ).toEqual({
      model: "anthropic/claude-opus-4-7",
      thinking: "max",
      authProvider: "anthropic",
      authChoice: "profile:ak",
    });
    expect(
      mergeRouting(agent, routeMenuPatch({ providerOption: null, model: "openai/gpt-5.5", thinking: "high" }, agent)),
    ).toMatchObject({ authProvider: "openai", authChoice: "local-active-oauth" });
    // a field given as empty replaces the agent's
    expect(mergeRouting(agent, { authChoice: "" }).authChoice).toBe("");
  });

  it.each([
    [{ model: "openai/gpt-5.5" }, true],
    [{ thinking: "low" }, true],
    [{ authChoice: "local-active-api-key" }, true],
    [{ fallbackAuthChoice: "local-active-api-key" }, true],
    [{ authProvider: "openai" }, false],
    [{}, false],
  ])("a patch %j is a change: %s", (patch, changed) => {
    expect(routingChanged(agent, mergeRouting(agent, patch))).toBe(changed);
  });

  it("publishes the route of the cloud host's agent, with the chat error for each failure", async () => {
    const publish = vi.fn(async () => {});
    const update = { hostId: "cloud", accountId: "acct_1", sessionId: "cloud-agent:acct_1:s1", routing: agent };
    expect(await updateAgentModelRouting(update, publish)).toBeNull();
    expect(publish).toHaveBeenCalledWith({
      sessionId: "cloud-agent:acct_1:s1",
      model: "openai/gpt-5.4",
      thinking: "high",
      authProvider: "openai",
      authChoice: "local-active-oauth",
    });
    expect(await updateAgentModelRouting({ ...update, hostId: "mac" }, publish)).toBe(
      "This connection action is unavailable.",
    );
    expect(await updateAgentModelRouting({ ...update, accountId: null }, publish)).toBe(
      "Account is still loading. Try again in a moment.",
    );
    expect(await updateAgentModelRouting(update, async () => Promise.reject(new Error("")))).toBe(
      "Unable to synchronize the session model.",
    );
    expect(await updateAgentModelRouting(update, async () => Promise.reject(new Error("offline")))).toBe("offline");
    expect(publish).toHaveBeenCalledTimes(1);
  });
});

describe("the routing notices", () => {
  const label = (model: string) => ({ "openai/gpt-5.5": "GPT-5.5" })[model] ?? model;
  it.each([
    [
      "a new model",
      { model: "openai/gpt-5.5", thinking: "low" },
      "Tamsu model changed to GPT-5.5. Only you can see this.",
    ],
    ["only the level", { thinking: "xhigh" }, "Tamsu thinking set to Extra High. Only you can see this."],
    [
      "only the credential",
      { authChoice: "local-active-api-key" },
      "Tamsu model route changed to openai/gpt-5.4. Only you can see this.",
    ],
  ])("says what changed for %s", (_name, patch, text) => {
    expect(routingNotice("Tamsu", agent, mergeRouting(agent, patch), label)).toBe(text);
  });

  it("clears a notice 2 s after it was last shown", () => {
    vi.useFakeTimers();
    try {
      const notice = new RoutingNotice();
      const seen: Array<string | null> = [];
      notice.subscribe(() => seen.push(notice.getSnapshot()));
      notice.show("first");
      vi.advanceTimersByTime(1500);
      notice.show("second");
      vi.advanceTimersByTime(1999);
      expect(notice.getSnapshot()).toBe("second");
      vi.advanceTimersByTime(1);
      expect(seen).toEqual(["first", "second", null]);
    } finally {
      vi.useRealTimers();
    }
  });
});
