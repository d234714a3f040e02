import { afterEach, describe, expect, it, vi } from "vitest";
import { decodeGroupEnvelope } from "../../src/envelopes/group";
import { groupIndex } from "../../src/groups/groupIndex";
import { compareMessages } from "../../src/sync/wire";
import { ReplayCoordinator } from "../../src/groups/replay";
import {
  GroupCreators,
  activeMemberIds,
  boundToConversation,
  cancelAuthority,
  carriedGroup,
  trustedGroupEnvelope,
} from "../../src/groups/trust";
import { BOB, CAROL, EVE, ME, conversation, groupConversations, groupText, inGroup, received } from "./fixtures";

const conversations = new Map([["conv-g1", conversation()]]);

afterEach(() => vi.useRealTimers());

describe("trusting a received group envelope", () => {
  const members = activeMemberIds(conversation("c", [ME, BOB, CAROL], [EVE]));

  it.each([
    ["an actor who is not the wire sender", groupText({ actor: BOB }), ME],
    [
      "a message whose sender is not the wire sender",
      groupText({ actor: BOB, message: { senderAccountId: CAROL } }),
      BOB,
    ],
    ["an update acted by somebody else", groupText({ kind: "group-update", actor: CAROL }), BOB],
  ])("drops %s", (_, text, wireSender) => {
    expect(trustedGroupEnvelope(decodeGroupEnvelope(text)!, wireSender, members)).toBeNull();
  });

  // Trip ("group:g1") is a group of ME, BOB and CAROL; EVE shares her own group and a direct chat with ME.
  const trip = conversation();
  const eves = conversation("conv-eve", [ME, EVE], [], "group:eve");
  const direct = conversation("conv-direct", [ME, EVE], [], "session:direct-person:acct_eve:acct_me", "direct");
  const spaces = new Map([
    ["group:g1", activeMemberIds(trip)],
    ["group:eve", activeMemberIds(eves)],
  ]);
  it.each([
    ["a group's envelope in its own conversation", trip, "group:g1", null, BOB, true],
    [
      "a channel's envelope naming its space, from a member of the space",
      conversation("conv-ch", [ME, BOB], [], "group:ch"),
      "group:ch",
      "group:g1",
      BOB,
      true,
    ],
    ["an envelope naming another group, from the sender's own group", eves, "group:g1", null, EVE, false],
    ["an envelope naming another group, from a direct chat", direct, "group:g1", null, EVE, false],
    ["an envelope naming the direct chat itself", direct, "session:direct-person:acct_eve:acct_me", null, EVE, false],
    ["a channel naming a space whose conversation the sender is not in", eves, "group:eve", "group:g1", EVE, false],
    ["a channel naming a space of nobody's conversation", eves, "group:eve", "group:unknown", EVE, false],
    [
      "a space other than the one the cloud gives",
      { ...eves, group_space_id: "group:eve-space" },
      "group:eve",
      "group:g1",
      ME,
      false,
    ],
    [
      "the space the cloud gives",
      { ...eves, group_space_id: "group:eve-space" },
      "group:eve",
      "group:eve-space",
      EVE,
      true,
    ],
  ] as const)("binds %s: %s", (_, carrier, groupId, groupSpaceId, sender, bound) => {
    expect(
      boundToConversation(
        { groupId, groupSpaceId },
        sender,
        carriedGroup(carrier),
        (space) => spaces.get(space) ?? null,
      ),
    ).toBe(bound);
  });

  it("drops an envelope when the wire conversation's members are unknown", () => {
    expect(trustedGroupEnvelope(decodeGroupEnvelope(groupText())!, ME, null)).toBeNull();
  });

  it("counts participants and joins only for active members of the conversation", () => {
    const text = groupText({
      kind: "group-invite",
      participants: [
        { accountId: ME },
        { accountId: BOB },
        { accountId: EVE },
        { accountId: "acct_stranger" },
      ] as never,
      memberJoins: [
        { eventId: "j1", accountId: BOB, createdAtMs: 1 },
        { eventId: "j2", accountId: EVE, createdAtMs: 1 },
      ],
    });
    const envelope = trustedGroupEnvelope(decodeGroupEnvelope(text)!, ME, members)!;
    expect(envelope.participants.map((p) => p.accountId)).toEqual([ME, BOB]);
    expect(envelope.memberJoins.map((j) => j.eventId)).toEqual(["j1"]);
  });

  it("checks a member list shared by envelopes again for another member set", () => {
    const envelope = decodeGroupEnvelope(groupText({ message: { id: "shared-list" } }))!;
    const all = () => activeMemberIds(conversation("c", [ME, BOB, CAROL]));
    expect(trustedGroupEnvelope(envelope, ME, all())).toBe(envelope);
    expect(
      trustedGroupEnvelope(envelope, ME, activeMemberIds(conversation("c", [ME, BOB], [CAROL])))!.participants.map(
        (p) => p.accountId,
      ),
    ).toEqual([ME, BOB]);
    expect(trustedGroupEnvelope(envelope, ME, all())).toBe(envelope);
  });

  it("checks each member list under each member set, in whatever order they come", () => {
    const full = activeMemberIds(conversation("c", [ME, BOB, CAROL]));
    const part = activeMemberIds(conversation("c", [ME, BOB], [CAROL]));
    const a = decodeGroupEnvelope(groupText({ message: { id: "list-a" } }))!;
    const b = decodeGroupEnvelope(
      groupText({ participants: [{ accountId: ME }, { accountId: BOB }] as never, message: { id: "list-b" } }),
    )!;
    const steps = [
      [a, full, [ME, BOB, CAROL]],
      [a, full, [ME, BOB, CAROL]],
      [b, full, [ME, BOB]],
      [a, part, [ME, BOB]],
      [a, part, [ME, BOB]],
      [b, part, [ME, BOB]],
      [a, full, [ME, BOB, CAROL]],
    ] as const;
    for (const [envelope, members, kept] of steps) {
      const trusted = trustedGroupEnvelope(envelope, ME, members)!;
      expect(trusted.participants.map((p) => p.accountId)).toEqual(kept);
      expect(trusted === envelope).toBe(kept.length === envelope.participants.length);
    }
  });

  it("keeps each space's first creator while the spaces alternate", () => {
    const creators = new GroupCreators();
    const inSpace = (groupId: string, createdByAccountId: string) =>
      decodeGroupEnvelope(
        groupText({ groupId, createdByAccountId, message: { id: `${groupId}-${createdByAccountId}` } }),
      )!;
    creators.seed("group:c", CAROL);
    const steps = [
      ["group:a", ME, ME],
      ["group:b", BOB, BOB],
      ["group:a", BOB, ME],
      ["group:b", BOB, BOB],
      ["group:b", ME, BOB],
      ["group:c", ME, CAROL],
      ["group:a", ME, ME],
    ] as const;
    for (const [space, claimed, creator] of steps) {
      const envelope = inSpace(space, claimed);
      const pinned = creators.pin(envelope);
      expect(pinned.createdByAccountId).toBe(creator);
      expect(pinned === envelope).toBe(claimed === creator);
    }
    expect(["group:a", "group:b", "group:c"].map((s) => creators.creatorOf(s))).toEqual([ME, BOB, CAROL]);
  });

  it("takes a space's creator from the cloud's conversation over what its first envelope claims", () => {
    const claimed = received(
      groupText({ actor: BOB, createdByAccountId: BOB, message: { id: "m1", senderAccountId: BOB } }),
      { fromAccountId: BOB, toAccountId: ME, messageId: "w1" },
    );
    const byCloud = new Map([["conv-g1", { ...conversation(), created_by_account_id: CAROL }]]);
    expect(groupIndex(ME, { [BOB]: [claimed] }, null, byCloud).groupRows[0].envelope.createdByAccountId).toBe(CAROL);
    // A channel's own creator is not its space's.
    const channel = new Map([
      ["conv-g1", { ...conversation(), group_space_id: "group:space", created_by_account_id: CAROL }],
    ]);
    const inChannel = received(
      groupText({
        actor: BOB,
        createdByAccountId: BOB,
        groupSpaceId: "group:space",
        message: { id: "m2", senderAccountId: BOB },
      }),
      { fromAccountId: BOB, toAccountId: ME, messageId: "w2" },
    );
    expect(groupIndex(ME, { [BOB]: [inChannel] }, null, channel).groupRows[0].envelope.createdByAccountId).toBe(BOB);
  });

  it("keeps the creator of the first envelope of a group", () => {
    const creators = new GroupCreators();
    const first = creators.pin(decodeGroupEnvelope(groupText({ createdByAccountId: ME }))!);
    const later = creators.pin(decodeGroupEnvelope(groupText({ actor: BOB, createdByAccountId: BOB }))!);
    expect([first.createdByAccountId, later.createdByAccountId]).toEqual([ME, ME]);
    expect(creators.creatorOf("group:g1")).toBe(ME);
  });

  it.each([
    ["the request's sender", BOB, "sender"],
    ["the addressed agent's owner", CAROL, "agent owner"],
    ["another active member", ME, "participant"],
    ["a member who left", EVE, null],
    ["a stranger", "acct_stranger", null],
    ["nobody known", null, null],
  ] as const)("lets %s cancel a request", (_, who, role) => {
    expect(cancelAuthority(who, { senderAccountId: BOB, addressedOwnerAccountId: CAROL }, members)).toBe(role);
  });
});

describe("the group index", () => {
  it("orders by sequence within a session, then by time and id", () => {
    const a = received("x", { messageId: "a", conversationSequence: 2, createdAt: "2026-01-01T00:00:01Z" });
    const b = received("x", { messageId: "b", conversationSequence: 1, createdAt: "2026-01-01T00:00:09Z" });
    const c = received("x", { messageId: "c", conversationSequence: 0, createdAt: "2026-01-01T00:00:00Z" });
    const d = received("x", {
      messageId: "d",
      conversationSequence: 0,
      createdAt: "2026-01-01T00:00:00Z",
      sessionId: "other",
    });
    expect([a, b, c, d].sort(compareMessages).map((m) => m.messageId)).toEqual(["d", "b", "a", "c"]);
  });

  it("indexes trusted envelopes by group, space and wire id and keeps the first row per replay key", () => {
    const first = received(groupText());
    const copy = received(groupText(), { toAccountId: CAROL });
    const invite = received(groupText({ kind: "group-invite", groupSpaceId: "group:space" }));
    const forged = received(groupText({ actor: BOB }), { fromAccountId: ME });
    const plain = received("just text");
    const withSpace = new Map([...conversations, ...groupConversations("group:space")]);
    const index = groupIndex(ME, { [BOB]: [first, plain, forged], [CAROL]: [copy, invite] }, null, withSpace);
    expect(index.groupRows.map((r) => r.message.messageId)).toEqual([
      first.messageId,
      copy.messageId,
      invite.messageId,
    ]);
    expect(index.replayRows.map((r) => r.replayKey)).toEqual([
      "group-message:group:g1:gm1",
      `group-invite:group:g1:${invite.body}`,
    ]);
    expect(index.groupRowsBySpaceId.get("group:space")?.map((r) => r.message.messageId)).toEqual([invite.messageId]);
    expect(index.groupRowsBySessionId.get("group:g1")).toHaveLength(3);
    expect(index.groupRowByWireMessageId.get(first.messageId)?.canonicalMessageId).toBe("gm1");
  });

  it.each([
    [
      "a copy of one message",
      [
        ["group:x", "m1"],
        ["group:x", "m1"],
      ],
      ["group-message:group:x:m1"],
    ],
    [
      "one id in two groups",
      [
        ["group:a", "1"],
        ["group:b", "1"],
        ["group:a", "1"],
      ],
      ["group-message:group:a:1", "group-message:group:b:1"],
    ],
    [
      "an id with a colon that spells another group's key",
      [
        ["group:x", "y:z"],
        ["group:x:y", "z"],
        ["group:x", "y"],
      ],
      ["group-message:group:x:y:z", "group-message:group:x:y"],
    ],
    [
      "a group and id spelt by a later id with a colon",
      [
        ["group:x:y", "z"],
        ["group:x", "y:z"],
        ["group:x:y", "w"],
      ],
      ["group-message:group:x:y:z", "group-message:group:x:y:w"],
    ],
  ])("keeps the first row of each replay key: %s", (_, messages, keys) => {
    const rows = messages.map(([groupId, id]) => inGroup(groupId, groupText({ groupId, message: { id } })));
    const invite = groupText({ kind: "group-invite", groupId: "group:x" });
    const index = groupIndex(
      ME,
      { [BOB]: [...rows, inGroup("group:x", invite), inGroup("group:x", invite)] },
      null,
      groupConversations(...new Set(messages.map(([g]) => g)), "group:x"),
    );
    expect(index.groupRows).toHaveLength(rows.length + 2);
    expect(index.replayRows.map((r) => r.replayKey)).toEqual([...keys, `group-invite:group:x:${invite}`]);
    expect(index.replayRows.map((r) => r.message)).toEqual(
      keys
        .map((k) => index.groupRows.find((r) => r.replayKey === k)!.message)
        .concat(index.groupRows[rows.length].message),
    );
  });

  it("takes each wire id once, the first met, and sorts lists that come out of order", () => {
    const first = received(groupText({ message: { id: "first" } }), { messageId: "dup", conversationSequence: 30 });
    const later = received(groupText({ message: { id: "later" } }), { conversationSequence: 20 });
    const again = { ...first, body: groupText({ message: { id: "again" } }) };
    const plain = received("no envelope", { messageId: "plain-then-group" });
    const group = received(groupText({ message: { id: "group-after-plain" } }), {
      messageId: "plain-then-group",
      conversationSequence: 10,
    });
    const input = { [BOB]: [first, later, plain], [CAROL]: [again, group] };
    const index = groupIndex(ME, input, null, conversations);
    expect(index.groupRows.map((r) => r.canonicalMessageId)).toEqual(["group-after-plain", "later", "first"]);
    expect(index.memberKeys.get("conv-g1")).toBe([ME, BOB, CAROL].sort().join(","));
    // Built on that index, out of order again, a changed text is read anew and the others are kept.
    const edited = { ...later, body: groupText({ message: { id: "later", text: "edited" } }) };
    const next = groupIndex(ME, { [BOB]: [first, edited, plain], [CAROL]: [again, group] }, index, conversations);
    expect(next.groupRows.map((r) => r.envelope.message!.text)).toEqual(["hello", "edited", "hello"]);
    expect(next.groupRows[0]).toBe(index.groupRows[0]);
    expect(next.groupRows[2]).toBe(index.groupRows[2]);
  });

  it("lists rows by group and space when the groups alternate", () => {
    const message = (groupId: string, groupSpaceId: string | null, id: string) =>
      inGroup(groupId, groupText({ groupId, groupSpaceId, message: { id } }));
    const rows = [
      message("group:a", null, "1"),
      message("group:b", "group:a", "2"),
      message("group:a", null, "3"),
      message("group:c", null, "4"),
      message("group:b", "group:a", "5"),
    ];
    const index = groupIndex(ME, { [BOB]: rows }, null, groupConversations("group:a", "group:b", "group:c"));
    const ids = (list: { canonicalMessageId: string | null }[] | undefined) => list?.map((r) => r.canonicalMessageId);
    expect(Object.fromEntries([...index.groupRowsBySessionId].map(([k, v]) => [k, ids(v)]))).toEqual({
      "group:a": ["1", "3"],
      "group:b": ["2", "5"],
      "group:c": ["4"],
    });
    expect(Object.fromEntries([...index.groupRowsBySpaceId].map(([k, v]) => [k, ids(v)]))).toEqual({
      "group:a": ["1", "2", "3", "5"],
      "group:c": ["4"],
    });
  });

  it("takes the envelope read when its message arrived instead of reading the text again, and reads a changed text", () => {
    const body = groupText({ message: { id: "arrived" } });
    const arrived = decodeGroupEnvelope(body)!;
    const message = received(body);
    // An account without an index of its own, so that only the arrival read can be reused.
    const index = groupIndex(CAROL, { [BOB]: [message] }, null, conversations);
    expect(index.groupRows[0].envelope).toBe(arrived);
    const edited = groupIndex(
      CAROL,
      { [BOB]: [{ ...message, body: groupText({ message: { id: "arrived", text: "edited" } }) }] },
      index,
      conversations,
    );
    expect(edited.groupRows[0].envelope.message!.text).toBe("edited");
  });

  it("gives the same object back for the same input and reuses parsed envelopes", () => {
    const input = { [BOB]: [received(groupText())] };
    const index = groupIndex(ME, input, null, conversations);
    expect(groupIndex(ME, input, index, conversations)).toBe(index);
    const next = groupIndex(ME, { ...input }, index, conversations);
    expect(next).not.toBe(index);
    expect(next.parsed.get(input[BOB][0].messageId)).toBe(index.parsed.get(input[BOB][0].messageId));
    expect(groupIndex(BOB, input, index, conversations)).not.toBe(index);
  });

  it("reuses the envelopes of the account's last index when built without it, never those of a changed text or another account", () => {
    const first = received(groupText({ message: { text: "first" } }));
    const index = groupIndex(ME, { [BOB]: [first] }, null, conversations);
    const again = groupIndex(ME, { [BOB]: [{ ...first }] }, null, conversations);
    expect(again.groupRows[0].envelope).toBe(index.groupRows[0].envelope);
    const edited = groupIndex(
      ME,
      { [BOB]: [{ ...first, body: groupText({ message: { text: "edited" } }) }] },
      null,
      conversations,
    );
    expect(edited.groupRows[0].envelope.message!.text).toBe("edited");
    const other = groupIndex(BOB, { [ME]: [{ ...first }] }, null, conversations);
    expect(other.parsed.get(first.messageId)).not.toBe(index.parsed.get(first.messageId));
  });

  it("indexes a group's envelopes only from its own conversation, never from another group or a direct chat", () => {
    const carriers = new Map([
      ["conv-g1", conversation()],
      ["conv-eve", conversation("conv-eve", [ME, EVE], [], "group:eve")],
      ["conv-direct", conversation("conv-direct", [ME, EVE], [], "session:direct-person:acct_eve:acct_me", "direct")],
    ]);
    const own = received(groupText({ actor: BOB, message: { id: "from-bob" } }), { fromAccountId: BOB });
    const forged = (conversationId: string, sessionId: string, id: string) =>
      received(
        groupText({
          actor: EVE,
          participants: [{ accountId: ME }, { accountId: BOB }, { accountId: EVE }] as never,
          message: { id },
        }),
        { fromAccountId: EVE, conversationId, sessionId },
      );
    const index = groupIndex(
      ME,
      {
        [BOB]: [own],
        [EVE]: [
          forged("conv-eve", "group:eve", "from-eve-group"),
          forged("conv-direct", "session:direct-person:acct_eve:acct_me", "from-eve-direct"),
        ],
      },
      null,
      carriers,
    );
    expect(index.groupRows.map((r) => r.canonicalMessageId)).toEqual(["from-bob"]);
    expect([...index.groupRowsBySessionId.keys()]).toEqual(["group:g1"]);
  });

  it("keeps its rows while the group messages stay, and checks trust again when the members change", () => {
    const fromBob = received(groupText({ actor: BOB, message: { senderAccountId: BOB } }), {
      fromAccountId: BOB,
      toAccountId: ME,
    });
    const input = { [BOB]: [fromBob], [CAROL]: [received("hello")] };
    const index = groupIndex(ME, input, null, conversations);
    const otherPeerChanged = groupIndex(
      ME,
      { ...input, [CAROL]: [...input[CAROL], received("again")] },
      index,
      conversations,
    );
    expect(otherPeerChanged.groupRows).toBe(index.groupRows);
    // Bob leaves the wire conversation: his envelope no longer counts.
    const without = groupIndex(
      ME,
      { ...input },
      otherPeerChanged,
      new Map([["conv-g1", conversation("conv-g1", [ME, CAROL], [BOB])]]),
    );
    expect(without.groupRows).toEqual([]);
    const back = groupIndex(ME, { ...input }, without, conversations);
    expect(back.groupRows.map((r) => r.message.messageId)).toEqual([fromBob.messageId]);
  });

  it("merges the readers of every copy of the user's group message", () => {
    const toBob = received(groupText(), { readByAccountIds: [BOB, ME] });
    const toCarol = received(groupText(), { readAt: "2026-01-01T00:00:05Z", toAccountId: CAROL });
    const unread = received(groupText({ message: { id: "gm2" } }));
    const theirs = received(groupText({ actor: BOB, message: { id: "gm3" } }), {
      fromAccountId: BOB,
      direction: "incoming",
    });
    const index = groupIndex(ME, { [BOB]: [toBob, unread, theirs], [CAROL]: [toCarol] }, null, conversations);
    expect(index.deliveryByMessageId.get("gm1")).toEqual({
      state: "read",
      readers: [
        { accountId: BOB, identityId: `human:${BOB}` },
        { accountId: CAROL, identityId: `human:${CAROL}`, readAt: "2026-01-01T00:00:05Z" },
      ],
    });
    expect(index.deliveryByMessageId.get("gm2")).toEqual({ state: "delivered", readers: [] });
    expect(index.deliveryByMessageId.has("gm3")).toBe(false);
  });
});

describe("the replay coordinator", () => {
  it("retries a failing entry after 1 s, 2 s, 4 s while successful ones are not applied again", async () => {
    vi.useFakeTimers({ now: 0 });
    const coordinator = new ReplayCoordinator<string>(() => Date.now());
    const applied: string[] = [];
    let failures = 3;
    const delays: number[] = [];
    const onApplied = vi.fn();
    const request = {
      entries: [
        { key: "a", row: "a" },
        { key: "b", row: "b" },
      ],
      apply: async (e: { key: string }) => {
        applied.push(e.key);
        if (e.key === "b" && failures-- > 0) throw new Error("store busy");
      },
      onApplied,
      onFailure: (_key: string, _attempt: number, delay: number) => delays.push(delay),
    };
    await coordinator.request(request);
    for (const step of [999, 1, 2000, 4000]) await vi.advanceTimersByTimeAsync(step);
    expect(applied).toEqual(["a", "b", "b", "b", "b"]);
    expect(delays).toEqual([1000, 2000, 4000]);
    await coordinator.request(request);
    expect(applied).toHaveLength(5);
    expect(onApplied).toHaveBeenCalledTimes(2);
    coordinator.dispose();
  });

  it("caps the back-off at 30 s and starts over once disposed", async () => {
    const coordinator = new ReplayCoordinator<string>(() => 0);
    const delays: number[] = [];
    const failing = {
      entries: [{ key: "x", row: "x" }],
      apply: async () => Promise.reject(new Error("no")),
      onFailure: (_k: string, _a: number, d: number) => delays.push(d),
    };
    const ok = vi.fn(async () => {});
    await coordinator.request({ entries: [{ key: "y", row: "y" }], apply: ok });
    // The groups of another account start with a coordinator of their own; a disposed one starts over.
    coordinator.dispose();
    await coordinator.request({ entries: [{ key: "y", row: "y" }], apply: ok });
    expect(ok).toHaveBeenCalledTimes(2);
    await coordinator.request(failing);
    expect(delays).toEqual([1000]);
    const { replayRetryDelayMs } = await import("../../src/groups/replay");
    expect([1, 5, 6, 20].map(replayRetryDelayMs)).toEqual([1000, 16000, 30000, 30000]);
    coordinator.dispose();
  });
});
