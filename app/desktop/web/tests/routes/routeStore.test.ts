import { describe, expect, it, vi } from "vitest";
import { RouteStore, type RouteSender } from "../../src/routes/routeStore";
import type { AgentRuntimeRoute } from "../../src/routes/agentRoutes";
import { decodeDirectEnvelope } from "../../src/envelopes/direct";

// The body goes out as a direct message envelope.
const envelope = (body: string) => {
  const decoded = decodeDirectEnvelope(body);
  if (!decoded) throw new Error(`not an envelope: ${body}`);
  return decoded;
};

const DEFAULT: AgentRuntimeRoute = {
  model: "openai/gpt-5.4",
  authProvider: "openai",
  authChoice: "local-active-oauth",
  thinking: "high",
};
const credentials = [{ providerId: "openai", value: "profile:o", methodLabel: "OAuth", active: true }];

function store(sender: Partial<RouteSender> = {}) {
  const sent: Array<[string, Record<string, unknown>]> = [];
  const s: RouteSender = {
    send: vi.fn(async (body, options) => void sent.push([body, options])),
    setTitle: vi.fn(async () => {}),
    ...sender,
  };
  return {
    routes: new RouteStore(
      () => "acct_1",
      s,
      (_model, thinking) => ({ ...DEFAULT, thinking: thinking ?? DEFAULT.thinking }),
      () => credentials,
    ),
    sent,
    sender: s,
  };
}

const SESSION = "cloud-agent:acct_1:s1";

describe("publishing a route change", () => {
  it("publishes a level change with the label in the text, and nothing for the same route again", async () => {
    const { routes, sent } = store();
    await routes.publish({ sessionId: SESSION, model: "openai/gpt-5.4", thinking: "high" });
    await routes.publish({ sessionId: SESSION, model: "openai/gpt-5.4", thinking: "xhigh" });
    await routes.publish({ sessionId: SESSION, model: "openai/gpt-5.4", thinking: "xhigh" });
    expect(sent).toHaveLength(2);
    const [body, options] = sent[1];
    expect(envelope(body).text).toMatch(/ · Thinking effort: Extra High$/);
    expect(envelope(body).agentRuntimeRoute).toEqual({
      model: "openai/gpt-5.4",
      authProvider: "openai",
      authChoice: "local-active-oauth",
      thinking: "xhigh",
    });
    expect(options).toMatchObject({ messageKind: "agent-model-change", conversationKind: "ai" });
    expect(String(options.clientMessageId)).toMatch(new RegExp(`^agent-model-change:${SESSION}:[0-9a-f-]{36}$`));
  });

  it("sends the same route with a first title as a synchronisation-only message and sets the title", async () => {
    const { routes, sent, sender } = store();
    await routes.publish({ sessionId: SESSION, model: "openai/gpt-5.4", thinking: "high" });
    await routes.publish({
      sessionId: SESSION,
      model: "openai/gpt-5.4",
      thinking: "high",
      initialSessionTitle: "Trip plan",
    });
    const body = envelope(sent[1][0]);
    expect([body.text, body.synchronizationOnly, sent[1][1].sharedTitle]).toEqual(["", true, "Trip plan"]);
    expect(sender.setTitle).toHaveBeenCalledWith(SESSION, "Trip plan");
  });

  it.each([
    [
      "a person chat, to the other person",
      {
        sessionId: "session:direct-person:acct_1:acct_bob",
        conversationKind: "direct" as const,
        peerAccountId: "acct_bob",
        memberAccountIds: ["acct_bob"],
      },
      {
        sessionId: "session:direct-person:acct_1:acct_bob",
        conversationKind: "direct",
        peerAccountId: "acct_bob",
        memberAccountIds: ["acct_bob"],
      },
    ],
    [
      "a group, to its members",
      {
        sessionId: "cloud:conversation:acct_1:agent:session:group%3Atrip",
        conversationKind: "group" as const,
        peerAccountId: "acct_bob",
        memberAccountIds: ["acct_bob", "acct_cy"],
      },
      {
        sessionId: "group:trip",
        conversationKind: "group",
        peerAccountId: null,
        memberAccountIds: ["acct_bob", "acct_cy"],
      },
    ],
  ])("sends the route of %s", async (_name, input, expected) => {
    const { routes, sent } = store();
    await routes.publish({ ...input, model: "openai/gpt-5.4", thinking: "low" });
    expect(sent[0][1]).toMatchObject(expected);
    expect(routes.stored(input.sessionId)?.thinking).toBe("low");
  });

  it("sends a conversation key's route to the cloud session inside it, and stores it under the session's key", async () => {
    const { routes, sent, sender } = store();
    const key = "cloud:conversation:acct_1:agent:session:session%3Atrip";
    await routes.publish({ sessionId: key, model: "openai/gpt-5.4", thinking: "low", initialSessionTitle: "Trip" });
    expect(sent[0][1].sessionId).toBe("session:trip");
    expect(String(sent[0][1].clientMessageId)).toMatch(
      /^agent-model-change:cloud:conversation:acct_1:agent:session:session%3Atrip:/,
    );
    expect(sender.setTitle).toHaveBeenCalledWith("session:trip", "Trip");
    expect(routes.stored(key)?.thinking).toBe("low");
    expect([...routes.map.keys()]).toEqual(["cloud-agent:acct_1:session:trip"]);
  });

  it("refuses a provider without saved credential and stores nothing", async () => {
    const { routes, sent } = store();
    const noDefault = new RouteStore(
      () => "acct_1",
      { send: async () => {}, setTitle: async () => {} },
      () => null,
      () => [],
    );
    await expect(noDefault.publish({ sessionId: SESSION, model: "groq/llama" })).rejects.toThrow(
      "Connect this model provider on the executing computer before switching the session.",
    );
    expect(noDefault.map.size).toBe(0);
    await expect(routes.publish({ sessionId: "", model: "x" })).rejects.toThrow(
      "The Cloud session is still loading. Try again.",
    );
    expect(sent).toHaveLength(0);
  });

  it("puts the previous route back when sending fails", async () => {
    const { routes } = store();
    await routes.publish({ sessionId: SESSION, model: "openai/gpt-5.4", thinking: "high" });
    const failing = store({ send: async () => Promise.reject(new Error("offline")) });
    failing.routes.map = routes.map;
    await expect(
      failing.routes.publish({ sessionId: SESSION, model: "openai/gpt-5.5", thinking: "low" }),
    ).rejects.toThrow("offline");
    expect(failing.routes.map.get(SESSION)?.model).toBe("openai/gpt-5.4");
  });

  it("keeps the draft's route locally only and resolves to the default without a stored route", async () => {
    const { routes, sent } = store();
    await routes.publish({ sessionId: "draft:local-chat", model: "openai/gpt-5.5" });
    expect(sent).toHaveLength(0);
    expect(routes.resolve("draft:local-chat")?.model).toBe("openai/gpt-5.5");
    expect(routes.resolve("cloud-agent:acct_1:other")).toEqual(DEFAULT);
    routes.inherit("draft:local-chat", SESSION);
    expect(routes.resolve(SESSION)?.model).toBe("openai/gpt-5.5");
  });
});
