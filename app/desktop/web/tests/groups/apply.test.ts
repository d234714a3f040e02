import { describe, expect, it } from "vitest";
import { decodeGroupEnvelope } from "../../src/envelopes/group";
import { GroupEnvelopeApplier, mergeDelta, type ApplierPorts } from "../../src/groups/apply";
import { isPlaceholderGroupName } from "../../src/groups/groupRules";
import type {
  CanonicalMessage,
  CanonicalParticipant,
  CanonicalSession,
  CanonicalState,
  JsonObject,
} from "../../src/transcript/canonical";
import { BOB, CAROL, EVE, ME, conversation, groupText, received } from "./fixtures";

// The canonical store's group commands over an in-memory state.
function fakeStore(members = [ME, BOB, CAROL]) {
  let state: CanonicalState = { identities: [], sessions: [], participants: [], messages: [] };
  const calls: string[] = [];
  const published: number[] = [];
  const ports: ApplierPorts = {
    accountId: () => ME,
    state: () => state,
    localHumanIdentityId: () => `human:${ME}`,
    profile: async () => null,
    conversation: () => conversation("conv-g1", members),
    now: () => 5_000_000,
    publish: (d) => {
      published.push(1);
      state = mergeDelta(state, d);
    },
    invoke: async (name, { request }) => {
      calls.push(name);
      const r = request as JsonObject;
      if (name === "desktop_canonical_open_or_create_session_fast") {
        const had = state.sessions.find((s) => s.id === r.id);
        const session = { ...(had ?? { createdAtMs: 1, updatedAtMs: 1 }), ...(r as unknown as CanonicalSession) };
        const ids = [String(r.createdByIdentityId), ...((r.participantIdentityIds as string[]) ?? [])];
        const participants: CanonicalParticipant[] = ids.map((identityId) => ({
          sessionId: String(r.id),
          identityId,
          role: "person",
          state: "active",
        }));
        return { session, participants };
      }
      if (name === "desktop_canonical_upsert_message_fast") return r;
      if (name === "desktop_canonical_remove_session_participant") {
        return {
          ...state,
          participants: state.participants.map((p) =>
            p.sessionId === r.sessionId && p.identityId === r.identityId ? { ...p, state: "removed" } : p,
          ),
        };
      }
      return r;
    },
  };
  return {
    ports,
    calls,
    published,
    get state() {
      return state;
    },
  };
}

const apply = async (
  store: ReturnType<typeof fakeStore>,
  text: string,
  over: Parameters<typeof received>[1] = {},
  options = {},
) => {
  const wire = received(text, over);
  await new GroupEnvelopeApplier(store.ports).applyGroupEnvelope(wire, decodeGroupEnvelope(text)!, options);
  return wire;
};

const session = (store: ReturnType<typeof fakeStore>) => store.state.sessions.find((s) => s.id === "group:g1")!;
const notices = (store: ReturnType<typeof fakeStore>, kind: string) =>
  store.state.messages.filter((m) => (m.content as JsonObject)?.kind === kind);

const invite = (over: Record<string, unknown> = {}) =>
  groupText({
    kind: "group-invite",
    groupTitle: "Climbers",
    participants: [
      { accountId: ME, displayName: "Me", role: "admin" },
      { accountId: BOB, displayName: "Bob", role: "admin" },
      { accountId: CAROL, displayName: "Carol" },
    ] as never,
    memberJoins: [{ eventId: "join-bob", accountId: BOB, createdAtMs: 10 }],
    ...over,
  });

describe("placeholder group names", () => {
  it.each([
    ["", true],
    ["#New chat", true],
    ["# untitled session", true],
    ["session:abc", true],
    ["GROUP", true],
    ["Climbers", false],
    ["New chats", false],
  ])("reads %j as a placeholder: %s", (name, expected) => {
    expect(isPlaceholderGroupName(name)).toBe(expected);
  });
});

describe("applying group envelopes", () => {
  it("prepares a group from its invitation: members, session, admins and one join notice however often it arrives", async () => {
    const store = fakeStore();
    await apply(store, invite(), { createdAt: "2026-01-01T00:00:00.000Z" });
    await apply(store, invite(), { createdAt: "2026-01-01T00:00:01.000Z" });
    const s = session(store);
    expect(s.metadata).toMatchObject({
      customName: "Climbers",
      kind: "chat-group",
      groupCreatorIdentityId: `human:${ME}`,
      adminIdentityIds: [`human:${ME}`, `human:${BOB}`],
      createdFrom: "cloud-group-sync",
    });
    expect(store.state.identities.map((i) => i.id).sort()).toEqual([`human:${BOB}`, `human:${CAROL}`, `human:${ME}`]);
    const joins = notices(store, "group-member-joined");
    expect(joins.map((n) => [n.id, n.contentText])).toEqual([
      ["msg:group-member-join:join-bob:group:g1", "Bob joined the group, invited by Me."],
    ]);
  });

  it("names a group only when it has no name, or by a newer title update", async () => {
    const store = fakeStore();
    await apply(store, invite(), { createdAt: "2026-01-01T00:00:10.000Z" });
    await apply(store, groupText({ kind: "group-update", groupTitle: "Renamed by update" }), {
      createdAt: "2026-01-01T00:00:20.000Z",
    });
    expect(session(store).metadata?.customName).toBe("Climbers");
    await apply(store, groupText({ kind: "group-title-update", groupTitle: "Too old" }), {
      createdAt: "2026-01-01T00:00:05.000Z",
    });
    expect(session(store).metadata?.customName).toBe("Climbers");
    await apply(store, groupText({ kind: "group-title-update", groupTitle: "Boulderers" }), {
      createdAt: "2026-01-01T00:00:30.000Z",
    });
    expect(session(store).metadata?.customName).toBe("Boulderers");
    // Both renames happened, so both leave a notice even where the name stays.
    expect(notices(store, "group-title-update").map((n) => n.contentText)).toEqual([
      "Me changed the group name to Too old",
      "Me changed the group name to Boulderers",
    ]);
  });

  it("ignores an admin list sent by a member who is not the creator, and an older one", async () => {
    const store = fakeStore();
    await apply(store, invite(), { createdAt: "2026-01-01T00:00:10.000Z" });
    const everyoneAdmin = [
      { accountId: ME, role: "admin" },
      { accountId: BOB, role: "admin" },
      { accountId: CAROL, role: "admin" },
    ];
    await apply(store, groupText({ kind: "group-update", actor: BOB, participants: everyoneAdmin as never }), {
      fromAccountId: BOB,
      createdAt: "2026-01-01T00:00:20.000Z",
    });
    expect(session(store).metadata?.adminIdentityIds).toEqual([`human:${ME}`, `human:${BOB}`]);
    await apply(store, groupText({ kind: "group-update", participants: everyoneAdmin as never }), {
      createdAt: "2026-01-01T00:00:01.000Z",
    });
    expect(session(store).metadata?.adminIdentityIds).toEqual([`human:${ME}`, `human:${BOB}`]);
    await apply(
      store,
      groupText({ kind: "group-update", participants: [{ accountId: ME }, { accountId: BOB }] as never }),
      { createdAt: "2026-01-01T00:00:30.000Z" },
    );
    expect(session(store).metadata?.adminIdentityIds).toEqual([`human:${ME}`]);
  });

  it("keeps the first creator when a later envelope claims another", async () => {
    const store = fakeStore();
    await apply(store, invite());
    await apply(
      store,
      groupText({
        kind: "group-update",
        actor: BOB,
        createdByAccountId: BOB,
        participants: [{ accountId: BOB, role: "admin" }, { accountId: ME }] as never,
      }),
      { fromAccountId: BOB },
    );
    expect(session(store).metadata?.groupCreatorIdentityId).toBe(`human:${ME}`);
    expect(session(store).metadata?.adminIdentityIds).toEqual([`human:${ME}`, `human:${BOB}`]);
  });

  it("accepts a channel title only from an administrator", async () => {
    const store = fakeStore();
    await apply(store, invite());
    const title = (by: string) => ({
      title: "Route planning",
      titleSource: "manual",
      titleRevision: 2,
      titlePolicyVersion: 1,
      updatedAtMs: 100,
      updatedByAccountId: by,
    });
    await apply(store, groupText({ kind: "session-title-update", actor: CAROL, sessionTitle: title(CAROL) as never }), {
      fromAccountId: CAROL,
    });
    expect(session(store).title).not.toBe("Route planning");
    expect(notices(store, "session-title-update")).toEqual([]);
    await apply(store, groupText({ kind: "session-title-update", actor: BOB, sessionTitle: title(BOB) as never }), {
      fromAccountId: BOB,
    });
    expect(session(store).title).toBe("Route planning");
    expect(notices(store, "session-title-update").map((n) => n.contentText)).toEqual([
      "Bob changed the channel name to Route planning",
    ]);
  });

  it("removes a member who left", async () => {
    const store = fakeStore();
    await apply(store, invite());
    await apply(
      store,
      groupText({
        kind: "group-update",
        memberLeaves: [{ eventId: "leave-carol", accountId: CAROL, createdAtMs: 20 }],
      }),
    );
    expect(store.calls).toContain("desktop_canonical_remove_session_participant");
    expect(store.state.participants.find((p) => p.identityId === `human:${CAROL}`)?.state).toBe("removed");
  });

  // In the invitation ME created the group, BOB is an administrator and CAROL a member.
  it.each([
    ["a member leaving on her own", CAROL, CAROL, true],
    ["an administrator removing a member", BOB, CAROL, true],
    ["a member removing another", CAROL, BOB, false],
    ["a member removing the creator", CAROL, ME, false],
    ["an administrator removing the creator", BOB, ME, false],
    ["the creator removing an administrator", ME, BOB, false],
  ])("takes a leave by the group's own roles: %s", async (_, actor, leaving, removed) => {
    const store = fakeStore();
    await apply(store, invite());
    const roles = [{ accountId: ME, role: "admin" }, { accountId: BOB, role: "admin" }, { accountId: CAROL }] as never;
    await apply(
      store,
      groupText({
        kind: "group-update",
        actor,
        participants: roles,
        memberLeaves: [{ eventId: `leave-${leaving}`, accountId: leaving, createdAtMs: 20 }],
      }),
      { fromAccountId: actor },
    );
    expect(store.state.participants.find((p) => p.identityId === `human:${leaving}`)?.state).toBe(
      removed ? "removed" : "active",
    );
  });

  it("drops envelopes whose actor is not the wire sender, and messages from somebody outside the group", async () => {
    const store = fakeStore([ME, BOB, CAROL, EVE]);
    await apply(store, groupText({ actor: BOB }), { fromAccountId: CAROL });
    expect(store.calls).toEqual([]);
    await apply(store, invite());
    await apply(
      store,
      groupText({ actor: EVE, participants: [{ accountId: BOB }] as never, message: { id: "from-eve" } }),
      { fromAccountId: EVE },
    );
    expect(store.state.messages.some((m) => m.id === "from-eve")).toBe(true);
    const count = store.state.messages.length;
    const outsider = fakeStore([ME, BOB]);
    await apply(outsider, invite());
    await apply(outsider, groupText({ actor: CAROL, message: { id: "outsider" } }), { fromAccountId: CAROL });
    expect(outsider.state.messages.some((m) => m.id === "outsider")).toBe(false);
    expect(count).toBeGreaterThan(0);
  });

  it("applies an envelope only to the group of the conversation that carried it", async () => {
    const store = fakeStore([ME, BOB, CAROL]);
    const carriers = new Map([
      ["conv-g1", conversation()],
      ["conv-eve", conversation("conv-eve", [ME, EVE], [], "group:eve")],
      ["conv-direct", conversation("conv-direct", [ME, EVE], [], "session:direct-person:acct_eve:acct_me", "direct")],
    ]);
    store.ports.conversation = (id) =>
      carriers.get(id) ?? [...carriers.values()].find((c) => c.legacy_session_id === id) ?? null;
    await apply(store, invite());
    const calls = store.calls.length;
    for (const [conversationId, sessionId] of [
      ["conv-eve", "group:eve"],
      ["conv-direct", "session:direct-person:acct_eve:acct_me"],
    ]) {
      const from = { fromAccountId: EVE, conversationId, sessionId };
      const everyone = [{ accountId: ME }, { accountId: EVE, role: "admin" }] as never;
      await apply(
        store,
        groupText({ kind: "group-title-update", actor: EVE, groupTitle: "Eve's trip", participants: everyone }),
        from,
      );
      await apply(
        store,
        groupText({
          kind: "group-invite",
          actor: EVE,
          participants: everyone,
          memberJoins: [{ eventId: `join-${sessionId}`, accountId: EVE, createdAtMs: 1 }],
        }),
        from,
      );
      await apply(store, groupText({ actor: EVE, participants: everyone, message: { id: `from-${sessionId}` } }), from);
    }
    expect(store.calls.length).toBe(calls);
    expect(session(store).metadata).toMatchObject({
      customName: "Climbers",
      initialContactIds: [`cloud:${ME}`, `cloud:${BOB}`, `cloud:${CAROL}`],
    });
  });

  it("writes a human message once and keeps a final agent answer over a later processing one", async () => {
    const store = fakeStore();
    await apply(store, invite());
    const request = groupText({ actor: BOB, message: { id: "req1", text: "@tamsu plan the trip" } });
    await apply(store, request, { fromAccountId: BOB, messageId: "wire-req" });
    await apply(store, request, { fromAccountId: BOB, messageId: "wire-req" });
    expect(store.state.messages.filter((m) => m.id === "req1").map((m) => [m.senderRole, m.status])).toEqual([
      ["person", "received"],
    ]);
    const answer = (state: string, text: string, id: string) =>
      groupText({ actor: BOB, message: { id, text, senderKind: "agent", requestId: "req1", deliveryState: state } });
    await apply(store, answer("processing", "", "a-proc"), { fromAccountId: BOB, messageId: "w-proc" });
    await apply(store, answer("complete", "Here is the plan", "a-final"), { fromAccountId: BOB, messageId: "w-final" });
    await apply(store, answer("processing", "", "a-proc-late"), { fromAccountId: BOB, messageId: "w-proc-late" });
    const rows = store.state.messages.filter((m) => m.parentMessageId === "req1");
    expect(rows.map((r) => [r.id, r.status, r.contentText])).toEqual([["a-proc", "received", "Here is the plan"]]);
    expect(rows[0].senderRole).toBe("external-agent");
  });

  it("never lets a member's message take another sender's id, in the group or elsewhere; the sender's own edit replaces it", async () => {
    const store = fakeStore();
    await apply(store, invite());
    await apply(store, groupText({ actor: BOB, message: { id: "bob-1", text: "Lunch at noon" } }), {
      fromAccountId: BOB,
      messageId: "w-bob-1",
    });
    store.ports.publish({
      identities: [],
      sessions: [],
      participants: [],
      removedMessageIds: [],
      messages: [
        {
          id: "direct-1",
          sessionId: "session:direct",
          senderIdentityId: `human:${BOB}`,
          senderRole: "person",
          messageKind: "text",
          contentText: "In our chat",
          content: {},
          parentMessageId: null,
          status: "received",
          sequenceNum: 1,
          createdAtMs: 1,
        },
      ],
    });
    for (const [id, messageId] of [
      ["bob-1", "w-carol-1"],
      ["direct-1", "w-carol-2"],
    ]) {
      await apply(store, groupText({ actor: CAROL, message: { id, text: "Carol rewrote it" } }), {
        fromAccountId: CAROL,
        messageId,
      });
    }
    const text = (id: string) =>
      store.state.messages.filter((m) => m.id === id).map((m) => [m.senderIdentityId, m.contentText]);
    expect([text("bob-1"), text("direct-1")]).toEqual([
      [[`human:${BOB}`, "Lunch at noon"]],
      [[`human:${BOB}`, "In our chat"]],
    ]);
    await apply(store, groupText({ actor: BOB, message: { id: "bob-1", text: "Lunch at one" } }), {
      fromAccountId: BOB,
      messageId: "w-bob-1",
      version: 2,
    });
    expect(text("bob-1")).toEqual([[`human:${BOB}`, "Lunch at one"]]);
  });

  it("takes a member's message as an agent only for that member's own agents", async () => {
    const store = fakeStore();
    await apply(store, invite());
    store.ports.publish({
      identities: [
        {
          id: "agent:cloud-agent:cloud_agent_mine",
          kind: "agent",
          displayName: "Planner",
          ownerIdentityId: `human:${ME}`,
          agentId: "cloud_agent_mine",
        },
      ],
      sessions: [],
      participants: [],
      messages: [],
      removedMessageIds: [],
    });
    const asAgent = (agentId: string, id: string) =>
      groupText({
        actor: CAROL,
        message: {
          id,
          text: "I am your agent",
          senderKind: "agent",
          senderAgentId: agentId,
          senderDisplayName: "Tamsu",
        },
      });
    const foreign = [
      `cloud-agent:${ME}`,
      `cloud-agent:${BOB}`,
      "cloud_agent_tamsu_zorv",
      "cloud_agent_tamsu_support",
      "cloud_agent_mine",
    ];
    for (const [index, agentId] of foreign.entries())
      await apply(store, asAgent(agentId, `forged-${index}`), { fromAccountId: CAROL, messageId: `w-forged-${index}` });
    expect(store.state.messages.filter((m) => m.id.startsWith("forged-"))).toEqual([]);
    expect(
      store.state.identities.filter((x) => x.kind === "agent").map((x) => [x.id, x.displayName, x.ownerIdentityId]),
    ).toEqual([["agent:cloud-agent:cloud_agent_mine", "Planner", `human:${ME}`]]);
    await apply(store, asAgent(`cloud-agent:${CAROL}`, "own-default"), {
      fromAccountId: CAROL,
      messageId: "w-own-default",
    });
    await apply(store, asAgent("cloud_agent_carols", "own-published"), {
      fromAccountId: CAROL,
      messageId: "w-own-published",
    });
    expect(store.state.messages.filter((m) => m.id.startsWith("own-")).map((m) => m.senderIdentityId)).toEqual([
      `agent:cloud-agent:cloud-agent:${CAROL}`,
      "agent:cloud-agent:cloud_agent_carols",
    ]);
    // An agent the store holds under Carol's account is hers whatever identity names her.
    store.ports.publish({
      identities: [
        {
          id: "agent:cloud-agent:cloud_agent_carol2",
          kind: "agent",
          displayName: "Helper",
          ownerIdentityId: `cloud:${CAROL}`,
          agentId: "cloud_agent_carol2",
        },
      ],
      sessions: [],
      participants: [],
      messages: [],
      removedMessageIds: [],
    });
    await apply(store, asAgent("cloud_agent_carol2", "own-held"), { fromAccountId: CAROL, messageId: "w-own-held" });
    expect(store.state.messages.some((m) => m.id === "own-held")).toBe(true);
    // Taken by Carol first, her published agent is no other member's to speak as.
    await apply(
      store,
      groupText({
        actor: BOB,
        message: { id: "bob-as-carols", text: "x", senderKind: "agent", senderAgentId: "cloud_agent_carols" },
      }),
      { fromAccountId: BOB, messageId: "w-bob-as" },
    );
    expect(store.state.messages.some((m) => m.id === "bob-as-carols")).toBe(false);
  });

  it("keeps a call record that ended over a later version of it, and gives call records a versioned source", async () => {
    const store = fakeStore();
    await apply(store, invite());
    const record = (kind: string, text: string) =>
      groupText({ actor: BOB, message: { id: "call-rec", text, messageKind: kind } });
    await apply(store, record("call.started.c1", "Video chat started"), {
      fromAccountId: BOB,
      messageId: "w-call",
      version: 1,
    });
    const row = () => store.state.messages.filter((m) => m.id === "call-rec");
    expect(row().map((m) => [m.messageKind, m.sourceEventId])).toEqual([["call.started.c1", "cloud-group:w-call:1"]]);
    await apply(store, record("call.ended.c1", "Video chat ended · duration 1:05"), {
      fromAccountId: BOB,
      messageId: "w-call",
      version: 2,
    });
    await apply(store, record("call.started.c1", "Video chat started"), {
      fromAccountId: BOB,
      messageId: "w-call",
      version: 3,
    });
    expect(row().map((m) => [m.messageKind, m.contentText, m.sourceEventId])).toEqual([
      ["call.ended.c1", "Video chat ended · duration 1:05", "cloud-group:w-call:2"],
    ]);
  });

  it("writes the local paths of downloaded files into a message already applied, and nothing when none is new", async () => {
    const store = fakeStore();
    const downloaded = new Map<string, string>();
    store.ports.localPath = async (id) => downloaded.get(id) ?? null;
    const applier = new GroupEnvelopeApplier(store.ports);
    await apply(store, invite());
    const text = groupText({
      actor: BOB,
      message: {
        id: "pic-1",
        senderAccountId: BOB,
        text: "the view",
        attachments: [{ attachmentId: "att_view", name: "view.jpg", kind: "image" }],
      },
    });
    const wire = received(text, { fromAccountId: BOB, messageId: "w-pic" });
    await applier.applyGroupEnvelope(wire, decodeGroupEnvelope(text)!);
    const writes = () => store.calls.filter((c) => c === "desktop_canonical_upsert_message_fast").length;
    const before = writes();
    await applier.applyGroupEnvelope(wire, decodeGroupEnvelope(text)!);
    expect(writes()).toBe(before);
    downloaded.set("att_view", "/cache/att_view/view.jpg");
    await applier.applyGroupEnvelope(wire, decodeGroupEnvelope(text)!);
    expect(writes()).toBe(before + 1);
    const row = store.state.messages.find((m) => m.id === "pic-1")!;
    expect((row.content as { attachments: Array<{ attachmentId: string; localPath?: string }> }).attachments).toEqual([
      expect.objectContaining({ attachmentId: "att_view", localPath: "/cache/att_view/view.jpg" }),
    ]);
  });

  it("collects changes with deferred publishing until the flush", async () => {
    const store = fakeStore();
    const applier = new GroupEnvelopeApplier(store.ports);
    const text = invite();
    await applier.applyGroupEnvelope(received(text), decodeGroupEnvelope(text)!, { deferPublish: true });
    expect(store.published).toEqual([]);
    applier.flushCanonicalState();
    expect(store.published).toHaveLength(1);
    expect(session(store).metadata?.customName).toBe("Climbers");
  });

  it("moves an agent-turn message only forward in the status order when it joins the state", () => {
    const turn = (status: string, deliveryState?: string): CanonicalMessage => ({
      id: "msg:cloud-agent-processing:ask:acct_bob",
      sessionId: "group:g1",
      senderIdentityId: "agent:cloud-agent:x",
      senderRole: "external-agent",
      messageKind: "agent-turn",
      contentText: status,
      status,
      sequenceNum: 1,
      createdAtMs: 1,
      content: deliveryState ? { deliveryState } : {},
    });
    const merged = (from: CanonicalMessage, next: CanonicalMessage) =>
      mergeDelta(
        { identities: [], sessions: [], participants: [], messages: [from] },
        { identities: [], sessions: [], participants: [], messages: [next], removedMessageIds: [] },
      ).messages[0].contentText;
    // A complete answer is stored as "received" with its delivery state in the content.
    expect(merged(turn("received", "complete"), turn("processing", "processing"))).toBe("received");
    expect(merged(turn("processing"), turn("queued"))).toBe("processing");
    expect(merged(turn("processing"), turn("received", "complete"))).toBe("received");
    expect(merged(turn("failed"), turn("received", "complete"))).toBe("received");
    expect(merged(turn("cancelled"), turn("failed"))).toBe("cancelled");
    expect(merged(turn("queued"), turn("cancelled"))).toBe("cancelled");
  });
});
