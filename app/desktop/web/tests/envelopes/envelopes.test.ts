import { describe, expect, it, vi } from "vitest";
import {
  AGENT_CANCEL_PREFIX,
  AGENT_RESPONSE_PREFIX,
  DIRECT_PREFIX,
  GROUP_PREFIX,
  decodeEnvelope,
  encodeEnvelope,
} from "../../src/envelopes/codec";
import {
  decodeAgentCancel,
  decodeDirectEnvelope,
  displayText,
  encodeAgentCancel,
  encodeDirectEnvelope,
  isControlMessage,
} from "../../src/envelopes/direct";
import { routeChangeBody } from "../../src/routes/agentRoutes";
import {
  DECODED_LIMIT,
  decodeGroupEnvelope,
  encodeGroupEnvelope,
  groupEnvelopeForOutbox,
  readGroupEnvelope,
  type GroupEnvelope,
} from "../../src/envelopes/group";
import { decodeAgentResponse, encodeAgentResponse } from "../../src/envelopes/agentResponse";
import { allMentions, readMention, readMentions } from "../../src/envelopes/mentions";
import { publicAccountNumber, avatarReference } from "../../src/envelopes/identity";
import { readVoiceMessage, voiceForAgent } from "../../src/envelopes/records";

const GARBAGE = ["", "!!!", "e30", "bm90IGpzb24", "W10", "AAAA", "////", "a", "eyJraW5kIjoibWVzc2FnZSJ9"];

describe("envelope codec", () => {
  it("round-trips any JSON object with URL-safe Base64 without padding", () => {
    const value = { text: "ünïcode 😀 ?>>", n: [1, 2, 3], nested: { a: null } };
    const text = encodeEnvelope(DIRECT_PREFIX, value);
    expect(text.slice(DIRECT_PREFIX.length)).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(decodeEnvelope(DIRECT_PREFIX, text)).toEqual(value);
  });

  it.each([DIRECT_PREFIX, GROUP_PREFIX, AGENT_RESPONSE_PREFIX, AGENT_CANCEL_PREFIX])(
    "reads garbage after %s as no envelope",
    (prefix) => {
      for (const g of GARBAGE) {
        expect(() => decodeEnvelope(prefix, prefix + g)).not.toThrow();
        expect(decodeDirectEnvelope(prefix + g)).toBeNull();
        expect(decodeGroupEnvelope(prefix + g)).toBeNull();
        expect(decodeAgentResponse(prefix + g)).toBeNull();
        expect(decodeAgentCancel(prefix + g)).toBeNull();
      }
      expect(decodeEnvelope(prefix, `${prefix.slice(1)}e30`)).toBeNull();
      expect(decodeEnvelope(prefix, 42)).toBeNull();
    },
  );
});

describe("direct envelopes", () => {
  it("shows garbage behind the direct prefix as undisplayable and other texts as they are", () => {
    expect(displayText(`${DIRECT_PREFIX}garbage!!`)).toBe("Unable to display this message.");
    expect(displayText(`${GROUP_PREFIX}garbage!!`)).toBe(`${GROUP_PREFIX}garbage!!`);
    expect(displayText(encodeDirectEnvelope({ text: "hello" }))).toBe("hello");
  });

  it("accepts a target agent only in the cloud agent forms, normalised against its owner", () => {
    const read = (id: string, owner = "acct_owner") =>
      decodeDirectEnvelope(
        encodeDirectEnvelope({
          text: "x",
          targetCloudAgentId: id,
          targetCloudAgentOwnerAccountId: owner,
          targetCloudAgentName: " Ada ",
        }),
      );
    expect(read("cloud_agent_7")?.targetCloudAgentId).toBe("cloud_agent_7");
    expect(read("cloud-local-agent")?.targetCloudAgentId).toBe("cloud-agent:acct_owner");
    expect(read("cloud-self:acct_owner")?.targetCloudAgentName).toBe("Ada");
    expect(read("agent-other")?.targetCloudAgentId).toBeNull();
    expect(read("agent-other")?.targetCloudAgentName).toBeNull();
  });

  it("makes title-carrying route changes control messages", () => {
    const routeChange = (withTitle: boolean) =>
      encodeEnvelope(DIRECT_PREFIX, routeChangeBody({ model: "openai/gpt", thinking: "high" }, withTitle));
    expect(isControlMessage(routeChange(true))).toBe(true);
    expect(isControlMessage(routeChange(false))).toBe(false);
    expect(isControlMessage(encodeAgentCancel("r1"))).toBe(true);
  });
});

describe("mentions", () => {
  const person = {
    label: "Ada",
    targetKind: "person",
    targetIdentityId: "human:acct_a",
    startUtf16: 0,
    lengthUtf16: 4,
    displayText: "@Ada",
  };
  it.each([
    [person, true],
    [{ ...person, displayText: "Ada!" }, false],
    [{ ...person, lengthUtf16: 3 }, false],
    [{ ...person, targetIdentityId: "agent:x" }, false],
    [{ ...person, targetKind: "agent", targetIdentityId: "agent:cloud-agent:x" }, true],
    [{ label: "Ada", targetKind: "person" }, true],
    [{ label: "", targetKind: "person" }, false],
    [{ label: "x".repeat(256), targetKind: "person" }, true],
    [{ label: "x".repeat(257), targetKind: "person" }, false],
    [
      {
        label: "ALL",
        targetKind: "all",
        displayText: "@All",
        startUtf16: 0,
        lengthUtf16: 4,
        targetIdentityId: "group:g1",
      },
      true,
    ],
    [
      {
        label: "all",
        targetKind: "all",
        displayText: "@all",
        startUtf16: 0,
        lengthUtf16: 4,
        targetIdentityId: "group:",
      },
      false,
    ],
  ])("%j is kept: %s", (record, kept) => {
    expect(readMention(record) !== null).toBe(kept);
  });

  it("keeps 32 records and drops the 33rd", () => {
    const many = Array.from({ length: 33 }, (_, i) => ({ label: `m${i}`, targetKind: "person" }));
    expect(readMentions(many.slice(0, 32))).toHaveLength(32);
    expect(readMentions(many)).toHaveLength(32);
  });

  it("finds @all only as a word of its own", () => {
    expect(allMentions("hi @all and @ALL.", "group:g").map((m) => m.startUtf16)).toEqual([3, 12]);
    for (const text of ["x@all", "@allen", "@all_", "@all-x", "a.@all"])
      expect(allMentions(text, "group:g")).toEqual([]);
  });
});

describe("group envelopes", () => {
  const envelope: GroupEnvelope = {
    kind: "group-message",
    groupId: "grp_1",
    groupSpaceId: null,
    groupTitle: "Team",
    createdByAccountId: "acct_a",
    actor: {
      accountId: "acct_a",
      tamsuId: null,
      displayName: "Ada",
      avatarUrl: "https://img.example/a.png",
      agentId: "cloud-agent:acct_a",
      agentDisplayName: "Tamsu",
      agentAvatarUrl: "https://img.example/b.png",
      agentAvatarSeed: "s",
      role: "admin",
    },
    participants: [
      {
        accountId: "acct_a",
        tamsuId: "@123456789",
        displayName: "Ada",
        avatarUrl: "https://img.example/a.png",
        role: "admin",
        joinedAt: null,
      },
      { accountId: "acct_b", tamsuId: null, displayName: "acct_b", avatarUrl: null, role: "person", joinedAt: 5 },
    ],
    sessionTitle: null,
    sessionTitleSyncOnly: false,
    channelCreated: false,
    memberJoins: [],
    memberLeaves: [],
    message: {
      id: "m1",
      senderAccountId: "acct_a",
      text: "hello @all",
      createdAtMs: 10,
      senderKind: "human",
      senderAgentId: null,
      senderDisplayName: "Ada",
      deliveryState: null,
      replyToMessageId: null,
      requestId: null,
      attachments: [],
      mentions: [
        {
          label: "all",
          targetKind: "all",
          targetIdentityId: "group:grp_1",
          startUtf16: 6,
          lengthUtf16: 4,
          displayText: "@all",
        },
        {
          label: "all",
          targetKind: "all",
          targetIdentityId: "group:other",
          startUtf16: 6,
          lengthUtf16: 4,
          displayText: "@all",
        },
      ],
      messageAction: null,
      targetCloudAgentId: null,
      targetCloudAgentName: null,
      targetCloudAgentOwnerAccountId: null,
      targetCloudAgentOwnerName: null,
      agentMentionDepth: 0,
      agentRuntimeRoute: null,
      messageKind: null,
      voiceMessage: null,
      structuredContent: null,
    },
  };

  it("loses every avatar through encoding and keeps the rest", () => {
    const read = decodeGroupEnvelope(encodeGroupEnvelope(envelope))!;
    expect(read.actor.avatarUrl).toBeNull();
    expect(read.actor.agentAvatarUrl).toBeNull();
    expect(read.participants.map((p) => p.avatarUrl)).toEqual([null, null]);
    expect(read.participants.map((p) => p.tamsuId)).toEqual(["@123456789", null]);
    expect(read.message!.text).toBe("hello @all");
    // an @all aimed at another group is dropped
    expect(read.message!.mentions.map((m) => m.targetIdentityId)).toEqual(["group:grp_1"]);
  });

  const person = {
    label: "Bea",
    targetKind: "person" as const,
    targetIdentityId: "human:acct_b",
    startUtf16: 0,
    lengthUtf16: 4,
    displayText: "@Bea",
  };
  it.each([
    ["an agent sender", { senderKind: "agent" as const }],
    ["a sender who is no participant", { senderAccountId: "acct_q" }],
  ])("drops @all of %s and keeps the other mentions", (_what, change) => {
    const message = {
      ...envelope.message!,
      ...change,
      text: "@Bea hello @all",
      mentions: [person, { ...envelope.message!.mentions[0], startUtf16: 11 }],
    };
    expect(decodeGroupEnvelope(encodeGroupEnvelope({ ...envelope, message }))!.message!.mentions).toEqual([person]);
  });

  it.each([
    ["a direct session id", { groupId: "session:direct-x" }],
    ["an actor without an account", { actor: { ...envelope.actor, accountId: "user_1" } }],
    ["only invalid participants", { participants: [{ accountId: "nope" }] }],
    ["an unknown kind", { kind: "group-dance" }],
  ])("ignores an envelope with %s", (_what, change) => {
    expect(decodeGroupEnvelope(encodeEnvelope(GROUP_PREFIX, { ...envelope, ...change }))).toBeNull();
  });

  it("reads a text once while it is among the latest read; another text, and one read too long ago, are read anew", () => {
    const text = encodeGroupEnvelope(envelope);
    const first = decodeGroupEnvelope(text)!;
    // The same text from elsewhere (another string with the same characters).
    expect(decodeGroupEnvelope(`.${text}`.slice(1))).toBe(first);
    const other = decodeGroupEnvelope(
      encodeGroupEnvelope({ ...envelope, message: { ...envelope.message!, text: "other" } }),
    )!;
    expect(other.message!.text).toBe("other");
    expect(first.message!.text).toBe(envelope.message!.text);
    for (let i = 0; i < DECODED_LIMIT; i += 1) decodeGroupEnvelope(`${GROUP_PREFIX}x${i}`);
    const again = decodeGroupEnvelope(text);
    expect(again).not.toBe(first);
    expect(again).toEqual(first);
  });

  it("needs a message payload for an outbox message", () => {
    expect(() => groupEnvelopeForOutbox({ ...envelope, message: null })).toThrow(
      "Cloud group outbox envelope has no message payload.",
    );
  });

  // The text is the JSON of the normalised envelope without pictures, whatever list the encoder has met before.
  it.each([
    ["a message", envelope],
    [
      "non-ASCII names and text",
      {
        ...envelope,
        groupTitle: "Équipe 😀",
        participants: [...envelope.participants, { accountId: "acct_c", displayName: "Zoë 𝄞", role: "person" }],
        message: { ...envelope.message!, text: "ça va? \ud800" },
      },
    ],
    [
      "a repeated member whose later record names it",
      {
        ...envelope,
        participants: [
          { accountId: "acct_b", displayName: " acct_b " },
          { accountId: "acct_b", displayName: "Bea", role: "admin", avatarUrl: "https://img.example/c.png" },
          { accountId: "x" },
        ],
      },
    ],
    [
      "an invite with joins",
      {
        ...envelope,
        kind: "group-invite",
        message: null,
        channelCreated: true,
        memberJoins: [{ eventId: "e1", accountId: "acct_b", createdAtMs: 3.7 }],
      },
    ],
  ])("encodes %s as the JSON of its normalised form", (_what, value) => {
    const input = JSON.parse(JSON.stringify(value));
    for (let round = 0; round < 2; round += 1) {
      const text = encodeGroupEnvelope(input as GroupEnvelope);
      const expected = decodeEnvelope(GROUP_PREFIX, text)!;
      expect(text).toBe(GROUP_PREFIX + Buffer.from(JSON.stringify(expected), "utf8").toString("base64url"));
      expect(expected.participants).toEqual(
        (decodeGroupEnvelope(text)!.participants as unknown[]).map((p) => ({ ...(p as object), avatarUrl: null })),
      );
    }
    expect(input).toEqual(JSON.parse(JSON.stringify(value)));
  });

  // The envelope's records are written straight to bytes: the text must be that of JSON.stringify
  // over the normalised envelope without pictures, also for values plain JSON does not have.
  const keyed = { toJSON: (key: string) => `asked for ${key}` };
  it.each([
    [
      "texts to escape",
      {
        groupTitle: 'Team "A" \\ \u2028 ‹›',
        message: {
          ...envelope.message!,
          text: 'say "hi"\\\n\t\u0000\u007f ok',
          requestId: "r\u0001",
          senderDisplayName: 'Bea "B"',
          replyToMessageId: "a\\b",
        },
      },
    ],
    [
      "numbers JSON writes its own way",
      {
        message: {
          ...envelope.message!,
          createdAtMs: 1e21,
          agentMentionDepth: 0,
          structuredContent: { z: -0, tiny: 5e-7, nan: NaN, inf: -Infinity, frac: 0.1 },
        },
      },
    ],
    [
      "values JSON leaves out or changes",
      {
        message: {
          ...envelope.message!,
          structuredContent: {
            'k"ey\n': "v",
            u: undefined,
            f: () => 1,
            s: Symbol("s"),
            list: [1, undefined, () => 1, "a"],
            nested: { u: undefined, d: new Date(0), m: new Map([[1, 2]]) },
            empty: {},
            none: [],
          },
        },
      },
    ],
    ["a date for its structured content", { message: { ...envelope.message!, structuredContent: new Date(0) } }],
    ["a record that is told its key", { message: { ...envelope.message!, structuredContent: keyed } }],
    [
      "a record nested in one that is told its key",
      { message: { ...envelope.message!, structuredContent: { inner: keyed } } },
    ],
    [
      "a record without a prototype and a boxed text",
      {
        message: {
          ...envelope.message!,
          structuredContent: Object.assign(Object.create(null), { a: 1, b: new String("boxed") }),
        },
      },
    ],
    [
      "non-ASCII texts and a lone surrogate",
      {
        actor: { ...envelope.actor, displayName: "Zoë 😀" },
        message: { ...envelope.message!, text: "\udc00 ça", structuredContent: { t: "日本" } },
      },
    ],
  ])("writes the text JSON.stringify writes for %s", (_what, change) => {
    const input = { ...envelope, ...change } as GroupEnvelope;
    const read = readGroupEnvelope(input as never)!;
    const normalised = {
      ...read,
      actor: { ...read.actor, avatarUrl: null, agentAvatarUrl: null },
      participants: read.participants.map((p) => ({ ...p, avatarUrl: null })),
    };
    expect(encodeGroupEnvelope(input)).toBe(
      GROUP_PREFIX + Buffer.from(JSON.stringify(normalised), "utf8").toString("base64url"),
    );
  });

  // A list met before is not read again: what a text gives must not depend on that.
  describe("texts whose member list was met before", () => {
    // Group ids that put the list 0, 1 and 2 bytes further on.
    const SHIFTS = ["grp_1", "grp_12", "grp_123"];
    const list = [
      { accountId: "acct_a", displayName: "Ada", role: "admin", avatarUrl: "https://img.example/a.png" },
      { accountId: "acct_b", displayName: 'Bea "B" [x]', tamsuId: "@123456789" },
    ];
    const listJson = JSON.stringify(list);
    const actor = JSON.stringify({ accountId: "acct_a", displayName: "Ada" });
    const body = (m: string) =>
      `{"kind":"group-message","groupId":"grp_1","createdByAccountId":"acct_a","actor":${actor},"participants":${listJson},"message":${m}}`;
    const message = (id: string, extra = "") =>
      `{"id":"${id}","senderAccountId":"acct_a","text":"hi","createdAtMs":1${extra}}`;
    const text = (json: string) => GROUP_PREFIX + Buffer.from(json, "utf8").toString("base64url");
    const cases: [string, string][] = [
      ["another message", body(message("m2"))],
      [
        "the list again inside a nested key placed first",
        `{"message":${message("m3", `,"structuredContent":{"participants":${listJson}}`)},"kind":"group-message","groupId":"grp_1","createdByAccountId":"acct_a","actor":${actor},"participants":[{"accountId":"acct_z"}]}`,
      ],
      ["a second participants key after it", body(message("m4")).replace(/}$/, ',"participants":[]}')],
      ["a second participants key that is 0", body(message("m4")).replace(/}$/, ',"participants":0}')],
      [
        "an escaped participants key after it",
        body(message("m5")).replace(/}$/, ',"partic\\u0069pants":[{"accountId":"acct_q"}]}'),
      ],
      ["white space around it", body(message("m6")).replace('"participants":', '\n  "participants" :\t')],
      [
        "the key inside a text",
        body(message("m7", `,"messageKind":"\\"participants\\":${listJson.replace(/"/g, '\\"')}"`)),
      ],
      ["broken JSON after it", body(message("m8")).replace(/}$/, ",}")],
      ["broken JSON before it", body(message("m9")).replace('"groupId":"grp_1"', '"groupId":"grp_1"]')],
      ["an unclosed text after it", body(message("m10")).replace(/}$/, ',"x":"}')],
      [
        "the list as a prefix of a longer one",
        body(message("m11")).replace(listJson, `${listJson.slice(0, -1)},{"accountId":"acct_c"}]`),
      ],
      // The list's text is compared by its Base64 in whole groups of three bytes and by
      // bytes at either end: at each place in a group, lists of the same length that differ.
      ...SHIFTS.flatMap((groupId, shift): [string, string][] =>
        (
          [
            ["the same list", listJson],
            ["a list differing in its second byte", listJson.replace("[{", "[[")],
            ["a list differing in the middle", listJson.replace("Bea", "Bee")],
            ["a list differing in its last byte but one", listJson.replace(/}]$/, "]]")],
            ["a list differing in its last byte", listJson.replace(/}]$/, "}}")],
          ] as const
        ).map(([what, list]) => [
          `${what}, ${shift} bytes further on`,
          body(message(`m${12 + shift}`))
            .replace('"grp_1"', `"${groupId}"`)
            .replace(listJson, list),
        ]),
      ),
    ];
    it.each(cases)("reads %s as a first reader would", async (_what, json) => {
      vi.resetModules();
      const first = (await import("../../src/envelopes/group")).decodeGroupEnvelope(text(json));
      vi.resetModules();
      const primed = await import("../../src/envelopes/group");
      primed.decodeGroupEnvelope(text(body(message("m1"))));
      expect(primed.decodeGroupEnvelope(text(json))).toEqual(first);
    });

    it.each(SHIFTS.map((groupId, shift) => [shift, groupId]))(
      "parses only the rest of a text whose list it met before, %i bytes further on",
      (_shift, groupId) => {
        decodeGroupEnvelope(text(body(message("p1"))));
        const parse = vi.spyOn(JSON, "parse");
        try {
          const read = decodeGroupEnvelope(text(body(message(`p2${groupId}`)).replace('"grp_1"', `"${groupId}"`)))!;
          expect(read.groupId).toBe(groupId);
          expect(read.participants.map((p) => p.displayName)).toEqual(["Ada", 'Bea "B" [x]']);
          expect(parse.mock.calls.map(([json]) => String(json).includes("Bea"))).toEqual([false]);
        } finally {
          parse.mockRestore();
        }
      },
    );

    it("shares one frozen list between the envelopes that carry it, and encoding leaves it as it was", () => {
      const a = decodeGroupEnvelope(text(body(message("s1"))))!;
      const b = decodeGroupEnvelope(text(body(message("s2"))))!;
      expect(b.participants).toBe(a.participants);
      expect(Object.isFrozen(a.participants) && Object.isFrozen(a.participants[0])).toBe(true);
      encodeGroupEnvelope(a);
      expect(decodeGroupEnvelope(text(body(message("s3"))))!.participants[0].avatarUrl).toBe(
        "https://img.example/a.png",
      );
    });
  });
});

describe("agent answers and cancellations", () => {
  it("round-trips an answer and keeps at most four background sessions", () => {
    const text = encodeAgentResponse({
      requestId: "r1",
      text: "done",
      deliveryState: "complete",
      backgroundSessions: [{}, {}, {}, {}, {}],
    });
    const read = decodeAgentResponse(text)!;
    expect([read.requestId, read.text, read.deliveryState, read.backgroundSessions?.length]).toEqual([
      "r1",
      "done",
      "complete",
      4,
    ]);
    expect(decodeAgentCancel(encodeAgentCancel("r1"))).toEqual({ kind: "agent-cancel", requestId: "r1" });
  });
});

describe("identity values", () => {
  it.each([
    ["@123 456-789", "@123456789"],
    ["123456789", "@123456789"],
    ["12345678", null],
    ["012345678", null],
    ["1234567890", null],
    ["12345678a", null],
  ])("public number %j reads %j", (value, number) => {
    expect(publicAccountNumber(value)).toBe(number);
  });

  it("keeps avatar references within their limits", () => {
    const data = (n: number) => `data:image/png;base64,${"A".repeat(n - 22)}`;
    expect(avatarReference(data(4096))).toBe(data(4096));
    expect(avatarReference(data(4097))).toBeNull();
    expect(avatarReference(data(5000), 262144)).toBe(data(5000));
    expect(avatarReference("data:image/gif;base64,AAAA")).toBeNull();
    expect(avatarReference("tamsu-avatar://seed/1")).toBe("tamsu-avatar://seed/1");
    expect(avatarReference("javascript:alert(1)")).toBeNull();
  });
});

describe("voice messages", () => {
  const voice = {
    mediaId: "media1",
    mimeType: "audio/mp4",
    durationMs: 1500.4,
    transcript: "hello",
    transcription: { status: "ready", sourceVersion: "media1", engine: "legacy", attempts: 1 },
  };
  it("gives the agent the transcript only when it is ready for this media", () => {
    expect(voiceForAgent(readVoiceMessage(voice)!)).toBe(
      "[Voice transcript; audio was not provided. Tone, speaker identity, and background sounds are unknown.]\nhello",
    );
    expect(
      voiceForAgent(readVoiceMessage({ ...voice, transcription: { ...voice.transcription, sourceVersion: "other" } })!),
    ).toBe("[Voice message: Transcript ready. No spoken content or audio was provided to the agent.]");
    expect(voiceForAgent(readVoiceMessage({ ...voice, transcription: { ...voice.transcription, attempts: 4 } })!)).toBe(
      "[Voice message: Transcript unavailable for this recording. No spoken content or audio was provided to the agent.]",
    );
    expect(readVoiceMessage({ ...voice, durationMs: 0 })).toBeNull();
    expect(readVoiceMessage({ ...voice, waveformSamples: Array(100).fill(2) })!.waveformSamples).toEqual(
      Array(96).fill(1),
    );
  });
});
