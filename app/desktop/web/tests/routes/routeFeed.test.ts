import { describe, expect, it } from "vitest";
import { encodeDirectEnvelope } from "../../src/envelopes/direct";
import { rebuildRouteMap, type AgentRuntimeRoute, type RouteMap } from "../../src/routes/agentRoutes";
import { RouteFeed, conversationRouteId } from "../../src/routes/routeFeed";
import type { LocalMessage } from "../../src/sync/wire";
import type { CanonicalMessage } from "../../src/transcript/canonical";

const ME = "acct_me";
const DEFAULT: AgentRuntimeRoute = {
  model: "openai/gpt-5.4",
  authProvider: "openai",
  authChoice: "local-active-oauth",
  thinking: "high",
};

function cloud(id: string, session: string, body: string, extra: Partial<LocalMessage> = {}): LocalMessage {
  return {
    messageId: id,
    fromAccountId: ME,
    toAccountId: ME,
    body,
    createdAt: "2026-05-01T10:00:00.000Z",
    deliveredAt: null,
    readAt: null,
    direction: "outgoing",
    sessionId: session,
    attachments: [],
    voiceMessage: null,
    planCard: null,
    conversationId: "c1",
    conversationSequence: 1,
    clientMessageId: null,
    messageKind: "agent-model-change",
    canonicalHistoryLocalMessageId: null,
    version: 1,
    editedAt: null,
    deletedAt: null,
    reactions: [],
    ...extra,
  };
}

function canonical(
  id: string,
  session: string,
  content: Record<string, unknown> | undefined,
  text = "",
  sequenceNum = 1,
): CanonicalMessage {
  return {
    id,
    sessionId: session,
    senderIdentityId: `human:${ME}`,
    senderRole: "user",
    messageKind: "agent-model-change",
    contentText: text,
    content: content as never,
    status: "sent",
    sequenceNum,
    createdAtMs: 1000,
  };
}

// Another device may still send a local profile id; the reader must cope.
const route = (model: string, thinking: string, authChoice?: string) =>
  encodeDirectEnvelope({
    text: `Model: ${model} · Thinking effort: x`,
    agentRuntimeRoute: { model, authProvider: model.split("/")[0], authChoice: authChoice ?? null, thinking },
  });

function rebuilt(feed: RouteFeed, previous: RouteMap = new Map()) {
  const { canonical: c, cloud: k } = feed.lists();
  return rebuildRouteMap(previous, ME, c, k, DEFAULT);
}

describe("the route feed", () => {
  it("keys cloud messages, canonical copies and the shown conversation on one session key; the cloud message is merged last", () => {
    const feed = new RouteFeed(ME);
    expect(
      feed.addCanonical([
        canonical("m1", "session:trip", {
          agentRuntimeRoute: {
            model: "anthropic/claude-opus-4-7",
            authProvider: "anthropic",
            authChoice: "local-active-api-key",
            thinking: "low",
          },
        }),
      ]),
    ).toBe(true);
    expect(feed.addCloud([cloud("k1", "session:trip", route("openai/gpt-5.5", "xhigh", "local-active-oauth"))])).toBe(
      true,
    );
    const map = rebuilt(feed);
    const shown = { id: "cloud:conversation:acct_me:agent:session:session%3Atrip", canonicalSessionId: "session:trip" };
    const key = conversationRouteId(shown, ME);
    expect(rebuildRouteMap(new Map(), ME, [], [], DEFAULT).size).toBe(0);
    expect([...map.keys()]).toEqual(["cloud-agent:acct_me:session:trip"]);
    expect(map.get("cloud-agent:acct_me:session:trip")).toEqual({
      model: "openai/gpt-5.5",
      authProvider: "openai",
      authChoice: "local-active-oauth",
      thinking: "xhigh",
    });
    expect(key).toBe(shown.id);
  });

  it.each([
    [
      "a legacy text message",
      cloud("k", "session:a", "Switched model to anthropic/claude-opus-4-7"),
      { model: "anthropic/claude-opus-4-7", authProvider: "anthropic" },
    ],
    [
      "a local profile id, replaced by the default's credential",
      cloud("k", "session:a", route("openai/gpt-5.5", "low", "profile:abc")),
      { model: "openai/gpt-5.5", authProvider: "openai", authChoice: "local-active-oauth", thinking: "low" },
    ],
  ])("reads %s", (_name, message, expected) => {
    const feed = new RouteFeed(ME);
    feed.addCloud([message]);
    expect(rebuilt(feed).get("cloud-agent:acct_me:session:a")).toEqual(expected);
  });

  it("ignores other kinds, other senders, deleted and undecodable messages, and a repeated message changes nothing", () => {
    const feed = new RouteFeed(ME);
    const changed = feed.addCloud([
      cloud("a", "session:a", route("openai/gpt-5.5", "low"), { messageKind: "text" }),
      cloud("b", "session:a", route("openai/gpt-5.5", "low"), { fromAccountId: "acct_other" }),
      cloud("c", "session:a", route("openai/gpt-5.5", "low"), { deletedAt: "2026-05-01T10:00:00.000Z" }),
      cloud("d", "session:a", "tamsu-cloud-message:!!!"),
    ]);
    expect(changed).toBe(false);
    const once = cloud("e", "session:a", route("openai/gpt-5.5", "low"));
    expect(feed.addCloud([once])).toBe(true);
    const map = rebuilt(feed);
    const lists = feed.lists();
    expect(feed.addCloud([once])).toBe(false);
    expect(feed.lists()).toEqual(lists);
    expect(rebuilt(feed, map)).toBe(map);
  });

  it("takes the account's own changes in its groups and person chats, under the keys their controls read", () => {
    const feed = new RouteFeed(ME);
    const person = `session:direct-person:acct_bob:${ME}`;
    feed.addCloud([
      cloud("g", "group:trip", route("openai/gpt-5.5", "low"), { toAccountId: "acct_bob" }),
      cloud("p", person, route("openai/gpt-5.4", "high"), { toAccountId: "acct_bob" }),
      cloud("b", person, route("anthropic/claude-opus-4-7", "low"), {
        fromAccountId: "acct_bob",
        direction: "incoming",
      }),
    ]);
    const map = rebuilt(feed);
    expect(map.get(`cloud-agent:${ME}:group:trip`)?.model).toBe("openai/gpt-5.5");
    expect(map.get(person)?.model).toBe("openai/gpt-5.4");
    expect(map.size).toBe(2);
  });

  it("takes the latest per session by conversation sequence", () => {
    const feed = new RouteFeed(ME);
    feed.addCloud([
      cloud("late", "session:a", route("openai/gpt-5.5", "high"), { conversationSequence: 9 }),
      cloud("early", "session:a", route("openai/gpt-5.4", "low"), { conversationSequence: 3 }),
    ]);
    feed.addCanonical([
      canonical("c2", "session:a", undefined, "Model: anthropic/claude-opus-4-7 · Thinking effort: Low", 7),
      canonical("c1", "session:a", undefined, "Model: openai/gpt-5.4 · Thinking effort: Low", 2),
    ]);
    expect(rebuilt(feed).get("cloud-agent:acct_me:session:a")?.model).toBe("openai/gpt-5.5");
  });
});
