import { describe, expect, it } from "vitest";
import { draftRoutes } from "../../src/workspace/ComposerModelBar";
import { ComposerModelController, type ComposerModelPorts } from "../../src/models/composerModel";
import { chatModelOptions, composerProviderOptions, type ChatModelOption } from "../../src/models/modelChoice";
import { buildProviderViews } from "../../src/providers/providerViews";
import { RouteStore, type RouteSender } from "../../src/routes/routeStore";
import type { AgentRuntimeRoute } from "../../src/routes/agentRoutes";
import { decodeDirectEnvelope } from "../../src/envelopes/direct";
import type { ChatConversation } from "../../src/chats/conversation";
import { option, record } from "../providers/fixtures";

const opt = (value: string): ChatModelOption => ({
  value,
  label: value.split("/")[1],
  detail: "",
  provider: value.split("/")[0],
  providerLabel: "",
  thinkingLevels: ["low", "high", "xhigh"],
});
const base = [opt("anthropic/claude-opus-4-7"), opt("openai/gpt-5.4"), opt("lm-studio/qwen3-8b")];
const views = buildProviderViews({
  authPath: "",
  hasAnyAuth: true,
  providers: [
    record("anthropic", {
      configured: true,
      options: [option("API key", { value: "profile:ak", profileId: "profile:ak", active: true })],
    }),
    record("openai", {
      supportsOauth: true,
      configured: true,
      options: [option("OAuth", { value: "profile:oa", profileId: "profile:oa", active: true })],
    }),
  ],
});
const DEFAULT: AgentRuntimeRoute = {
  model: "openai/gpt-5.4",
  authProvider: "openai",
  authChoice: "local-active-oauth",
  thinking: "low",
};
const credentials = [
  { providerId: "openai", value: "profile:oa", methodLabel: "OAuth", active: true },
  { providerId: "anthropic", value: "profile:ak", methodLabel: "API key", active: true },
];

// The cloud agent chat of session "trip" and a plain local chat.
const cloudChat = {
  id: "cloud:conversation:acct_1:agent:session:trip",
  name: "Trip",
  type: "owned-agent",
  desktopRuntimeBacked: false,
} as ChatConversation;
const localChat = { id: "local-1", name: "Notes", type: "owned-agent", desktopRuntimeBacked: true } as ChatConversation;

function harness(accountId: string | null) {
  const sent: Array<{ body: ReturnType<typeof decodeDirectEnvelope>; options: Record<string, unknown> }> = [];
  const titles: Array<[string, string]> = [];
  const sender: RouteSender = {
    send: async (body, options) => void sent.push({ body: decodeDirectEnvelope(body), options }),
    setTitle: async (sessionId, title) => void titles.push([sessionId, title]),
  };
  // The default route is this desktop's: the model asked for when it is offered, on its provider's credential.
  const defaultRoute = (model?: string, thinking?: string): AgentRuntimeRoute | null => {
    const provider = model?.split("/")[0];
    if (!model || provider === "openai") return { ...DEFAULT, thinking: thinking ?? DEFAULT.thinking };
    if (provider === "anthropic")
      return { model, authProvider: "anthropic", authChoice: "local-active-api-key", thinking };
    return { model, authProvider: provider, thinking };
  };
  const routes = new RouteStore(
    () => accountId,
    sender,
    defaultRoute,
    () => credentials,
  );
  // The cloud agent chat's route, from its change message.
  routes.rebuild(
    [],
    [
      {
        sessionId: cloudChat.id,
        conversationSequence: 3,
        createdAtMs: 1,
        messageId: "m1",
        route: { model: "anthropic/claude-opus-4-7", authChoice: "local-active-api-key", thinking: "xhigh" },
      },
    ],
  );
  const ports: ComposerModelPorts = {
    inDesktopShell: true,
    invoke: async <T>() => null as T,
    context: () => ({
      routedToCloudAgent: false,
      conversationId: "draft:local-chat",
      canonicalSessionId: null,
      activeDesktopSessionId: null,
    }),
    chatState: () => null,
    applyChatState: () => {},
    reloadSession: async () => {},
    runtimeLine: () => {},
    setActiveAuthChoice: async () => {},
    onError: () => {},
  };
  const controller = new ComposerModelController(ports);
  const modelOptions = chatModelOptions(base, views, []);
  controller.setInputs({ modelOptions, providerOptions: composerProviderOptions(views, modelOptions), views });
  controller.followSession({ id: "local-1", provider: "openai", model: "gpt-5.4", thinking: "low" });
  const draft = draftRoutes(routes, controller, accountId, () => new Set(modelOptions.map((o) => o.value)));
  return { routes, controller, draft, sent, titles };
}

describe("the route a new chat starts on", () => {
  it.each([
    [
      "a cloud agent chat's own route",
      cloudChat,
      {
        model: "anthropic/claude-opus-4-7",
        authProvider: "anthropic",
        authChoice: "local-active-api-key",
        thinking: "xhigh",
      },
      "anthropic/claude-opus-4-7",
      "xhigh",
    ],
    ["a chat without one: the default route", localChat, DEFAULT, "openai/gpt-5.4", "low"],
  ])("inherits %s, which the composer then shows", (_name, from, route, model, thinking) => {
    const h = harness("acct_1");
    h.draft.inherit(from);
    expect(h.routes.stored("draft:local-chat")).toEqual(route);
    expect(h.controller.getSnapshot().selections.chat).toMatchObject({ model, thinking });
    expect(h.draft.draftSelection()).toEqual({ model, thinking });
    expect(h.sent).toEqual([]);
  });
});

describe("the first send of a new local session", () => {
  it("publishes the inherited route once, with the first title, to the new session", async () => {
    const h = harness("acct_1");
    h.draft.inherit(cloudChat);
    await h.draft.publishFirst("s9", "Plan the trip");
    expect(h.sent).toHaveLength(1);
    expect(h.sent[0].body).toMatchObject({
      text: "",
      synchronizationOnly: true,
      agentRuntimeRoute: {
        model: "anthropic/claude-opus-4-7",
        authProvider: "anthropic",
        authChoice: "local-active-api-key",
        thinking: "xhigh",
      },
    });
    expect(h.sent[0].options).toMatchObject({
      sessionId: "s9",
      sharedTitle: "Plan the trip",
      messageKind: "agent-model-change",
      conversationKind: "ai",
    });
    expect(h.titles).toEqual([["s9", "Plan the trip"]]);
    expect(h.routes.stored("cloud:conversation:acct_1:agent:session:s9")?.model).toBe("anthropic/claude-opus-4-7");
  });

  it.each([
    [
      "a model chosen on another provider takes that provider's credential",
      "openai/gpt-5.4",
      "acct_1",
      { model: "openai/gpt-5.4", authProvider: "openai", authChoice: "local-active-oauth", thinking: "xhigh" },
    ],
    ["a local server's model has no cloud route", "lm-studio/qwen3-8b", "acct_1", null],
    ["without a cloud account nothing goes up", "openai/gpt-5.4", null, null],
  ])("%s", async (_name, model, account, published) => {
    const h = harness(account);
    h.draft.inherit(cloudChat);
    await h.controller.selectValue("chat", "model", model);
    await h.draft.publishFirst("s9", "Plan the trip");
    expect(h.sent.map((s) => s.body?.agentRuntimeRoute ?? null)).toEqual(published ? [published] : []);
  });
});

describe("the route a message of a session runs on", () => {
  it("is the session's own route, kept under its own agent conversation, else this desktop's default", async () => {
    const h = harness("acct_1");
    expect(h.draft.sessionRoute("trip")).toEqual({
      model: "anthropic/claude-opus-4-7",
      authProvider: "anthropic",
      authChoice: "local-active-api-key",
      thinking: "xhigh",
    });
    expect(h.draft.sessionRoute("local-1")).toEqual(DEFAULT);
    await h.controller.selectValue("chat", "model", "anthropic/claude-opus-4-7");
    await h.draft.publishFirst("s9", "Plan the trip");
    expect(h.draft.sessionRoute("s9")).toMatchObject({ model: "anthropic/claude-opus-4-7", authProvider: "anthropic" });
  });

  it("is the default without a cloud account", () => {
    const h = harness(null);
    expect(h.draft.sessionRoute("trip")).toEqual(DEFAULT);
  });
});
