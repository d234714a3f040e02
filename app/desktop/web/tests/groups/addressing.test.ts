import { describe, expect, it } from "vitest";
import {
  delegationFromAnswer,
  groupMessageAddressee,
  mentionDirectory,
  textHandles,
} from "../../src/groups/addressing";
import {
  answerRecipients,
  cancelledRowText,
  contextHash,
  mentionDirectoryContext,
  personaContext,
  runtimeSessionId,
  threadContext,
} from "../../src/groups/agentContext";
import { BOB, CAROL, ME } from "./fixtures";

const members = [
  { accountId: ME, displayName: "Ada" },
  { accountId: BOB, displayName: "Bob" },
  { accountId: CAROL, displayName: "Carol Ann" },
];

const message = (over: Record<string, unknown> = {}) => ({
  text: "",
  mentions: [],
  senderAccountId: BOB,
  senderKind: "human" as const,
  messageAction: null,
  targetCloudAgentId: null,
  targetCloudAgentOwnerAccountId: null,
  agentMentionDepth: null,
  ...over,
});

const agentOf = (a: string) => ({ agentId: `cloud-agent:${a}`, ownerAccountId: a });

describe("which agent a group message addresses", () => {
  it.each([
    ["@tamsu addresses the sender's own agent", { text: "@tamsu book it" }, agentOf(BOB)],
    ["@Didizoz likewise", { text: "hey @Didizoz!" }, agentOf(BOB)],
    ["@my tamsu likewise", { text: "@my  tamsu, go" }, agentOf(BOB)],
    ["a member's name with tamsu addresses that member's agent", { text: "@AdaTamsu please" }, agentOf(ME)],
    ["tamsu followed by a name", { text: "@tamsucarolann look" }, agentOf(CAROL)],
    ["a handle glued to a word is no handle", { text: "mail@tamsu" }, null],
    ["two different agents address nobody", { text: "@tamsu and @adatamsu" }, null],
    [
      "an explicit target of a member",
      { targetCloudAgentId: `cloud-agent:${CAROL}`, targetCloudAgentOwnerAccountId: CAROL, text: "@tamsu" },
      agentOf(CAROL),
    ],
    [
      "a cloud agent of a member",
      { targetCloudAgentId: "cloud_agent_9", targetCloudAgentOwnerAccountId: CAROL },
      { agentId: "cloud_agent_9", ownerAccountId: CAROL },
    ],
    [
      "an explicit target that is no member's agent, whatever the text says",
      { targetCloudAgentId: "cloud-agent:acct_x", targetCloudAgentOwnerAccountId: "acct_x", text: "@tamsu" },
      null,
    ],
    [
      "another member's local agent alias",
      { targetCloudAgentId: "cloud-local-agent", targetCloudAgentOwnerAccountId: CAROL },
      null,
    ],
    ["a forward", { text: "@tamsu", messageAction: { kind: "forward" } }, null],
    ["a message from somebody outside the group", { text: "@tamsu", senderAccountId: "acct_x" }, null],
  ])("%s", (_, over, expected) => {
    expect(groupMessageAddressee(message(over) as never, members)).toEqual(expected);
  });

  it("lets two members whose names match one handle address nobody", () => {
    const twins = [...members, { accountId: "acct_bob2", displayName: "bob" }];
    expect(groupMessageAddressee(message({ text: "@bobtamsu" }) as never, twins)).toBeNull();
  });

  it("resolves an agent mention at its position and refuses one that does not match the text", () => {
    const mention = {
      label: "Carol's Tamsu",
      targetKind: "agent",
      targetIdentityId: `agent:cloud-agent:cloud-agent:${CAROL}`,
      startUtf16: 0,
      lengthUtf16: 6,
      displayText: "@Carol",
    };
    expect(groupMessageAddressee(message({ text: "@Carol plan", mentions: [mention] }) as never, members)).toEqual(
      agentOf(CAROL),
    );
    expect(groupMessageAddressee(message({ text: "hi @Carol", mentions: [mention] }) as never, members)).toBeNull();
    const conflicting = { targetCloudAgentId: `cloud-agent:${ME}`, targetCloudAgentOwnerAccountId: ME };
    expect(
      groupMessageAddressee(message({ text: "@Carol plan", mentions: [mention], ...conflicting }) as never, members),
    ).toBeNull();
  });

  it("reads handles only at the start or after white space", () => {
    expect(textHandles("@a x@b (@c) @d.e @my tamsu. end")).toEqual(["a", "d.e", "my tamsu"]);
  });
});

describe("delegation between agents", () => {
  const directory = mentionDirectory(members);

  it("builds unique handles for people and agents", () => {
    expect(directory.people.map((p) => p.handle)).toEqual(["Ada", "Bob", "CarolAnn"]);
    expect(directory.agents.map((a) => a.handle)).toEqual(["TamsuAda", "TamsuBob", "TamsuCarolAnn"]);
    const clash = mentionDirectory([
      { accountId: "acct_1", displayName: "Kim Lee" },
      { accountId: "acct_2", displayName: "kim-lee" },
      { accountId: "acct_3", displayName: "Jürgen" },
    ]);
    expect(clash.people.map((p) => p.handle)).toEqual(["Jürgen"]);
  });

  it("makes an answer that names another agent a delegation of depth 1, and a delegated answer never delegates", () => {
    expect(delegationFromAnswer("Asking @TamsuCarolAnn to check", directory, `cloud-agent:${BOB}`, 0)).toEqual({
      targetCloudAgentId: `cloud-agent:${CAROL}`,
      targetCloudAgentOwnerAccountId: CAROL,
      targetCloudAgentOwnerName: "Carol Ann",
      agentMentionDepth: 1,
    });
    expect(delegationFromAnswer("Asking @TamsuBob myself", directory, `cloud-agent:${BOB}`, 0)).toBeNull();
    expect(delegationFromAnswer("Asking @TamsuCarolAnn", directory, `cloud-agent:${BOB}`, 1)).toBeNull();
  });

  it("addresses the delegated agent only with depth 1 and the named owner", () => {
    const delegated = {
      senderKind: "agent",
      senderAccountId: BOB,
      text: "@TamsuCarolAnn please check",
      targetCloudAgentOwnerAccountId: CAROL,
      targetCloudAgentId: `cloud-agent:${CAROL}`,
    };
    expect(groupMessageAddressee(message({ ...delegated, agentMentionDepth: 1 }) as never, members, directory)).toEqual(
      agentOf(CAROL),
    );
    expect(
      groupMessageAddressee(message({ ...delegated, agentMentionDepth: 2 }) as never, members, directory),
    ).toBeNull();
    expect(
      groupMessageAddressee(
        message({
          ...delegated,
          agentMentionDepth: 1,
          targetCloudAgentOwnerAccountId: ME,
          targetCloudAgentId: null,
        }) as never,
        members,
        directory,
      ),
    ).toBeNull();
  });
});

describe("the context of a group answer", () => {
  const directory = mentionDirectory(members);
  const human = { accountId: BOB, kind: "human" as const, name: "Bob", defaultAgentIsResponder: false };

  it("tells the agent who asks and what it may do, under an id hashed from the text", () => {
    const persona = personaContext("group:g1", "Ada's Tamsu", human, 0, 5);
    expect(persona.text).toBe(
      [
        "You are Ada's Tamsu, the currently responding agent in this Tamsu group conversation.",
        'The current human requester does not own you. In this request, "my Tamsu" means the requester\'s default Tamsu, not you.',
        "You may delegate once only to a different agent through an exact handle supplied in the group mention directory.",
        `Current request author: {"accountId":"${BOB}","kind":"human","name":"Bob"}. Interpret I/me/my as this author; the group creator is not necessarily the requester.`,
      ].join("\n"),
    );
    expect(persona.id).toBe(`cloud-group-persona:group:g1:${contextHash(persona.text)}`);
    expect(personaContext("g", null, { ...human, kind: "agent" }, 1, 0).text).toContain(
      "This request came from another agent. Do not delegate to another agent.\nDo not delegate to another agent in this response.",
    );
  });

  it("lists the directory with the requester's own agent and forbids delegation after one hand-over", () => {
    const text = mentionDirectoryContext("group:g1", directory, `cloud-agent:${ME}`, human, 0, 0)!.text;
    expect(text.split("\n")).toEqual([
      "Group @mention permissions: use only the exact handles listed below; never invent a handle.",
      'Current requester: @Bob (Bob). In this request, "my Tamsu" means @TamsuBob.',
      "People: @Ada (Ada), @Bob (Bob), @CarolAnn (Carol Ann)",
      "Agents: @TamsuBob (Tamsu; owner: Bob), @TamsuCarolAnn (Tamsu; owner: Carol Ann)",
      "To ask another participant's Tamsu to act, include exactly one permitted agent handle followed by the request in your final response.",
    ]);
    expect(mentionDirectoryContext("g", directory, `cloud-agent:${ME}`, human, 1, 0)!.text).toContain(
      "This request already came from another agent.",
    );
    expect(mentionDirectoryContext("g", { people: [], agents: [] }, "x", human, 0, 0)).toBeNull();
  });

  it("keeps the last eight thread messages, each cut to 800 characters, and none after the request", () => {
    const m = (id: string, at: number, text: string, over = {}) => ({
      id,
      createdAtMs: at,
      text,
      senderKind: "human",
      senderDisplayName: null,
      messageAction: null,
      deliveryState: null,
      voiceMessage: null,
      ...over,
    });
    const thread = [
      ...Array.from({ length: 10 }, (_, i) => m(`t${i}`, i, i === 9 ? "x".repeat(900) : `line ${i}`)),
      m("proc", 11, "Processing…"),
      m("later", 99, "after"),
      m("req", 50, "the request"),
    ];
    const out = threadContext(m("req", 50, "the request") as never, thread as never);
    expect(out.map((c) => c.id)).toEqual(["t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"]);
    expect(out[7].text).toHaveLength(800);
    expect(out[0].author).toBe("Cloud participant");
  });

  it("names the runtime session and the recipients", () => {
    expect(runtimeSessionId(ME, "group:g1", "cloud_agent_7")).toBe(`cloud-agent:${ME}:group:g1:cloud_agent_7`);
    expect(runtimeSessionId(ME, "group:g1", `cloud-agent:${ME}`)).toBe(`cloud-agent:${ME}:group:g1`);
    const envelope = {
      createdByAccountId: CAROL,
      actor: { accountId: BOB },
      participants: [{ accountId: ME }, { accountId: "acct_zed" }],
      message: { senderAccountId: BOB },
    };
    expect(answerRecipients(ME, { fromAccountId: BOB, toAccountId: ME }, envelope as never)).toEqual([
      BOB,
      CAROL,
      "acct_zed",
    ]);
    // A creator or participant the envelope names who is no member of the group's conversation gets nothing.
    expect(
      answerRecipients(ME, { fromAccountId: BOB, toAccountId: ME }, envelope as never, new Set([ME, BOB, "acct_zed"])),
    ).toEqual([BOB, "acct_zed"]);
    expect([cancelledRowText("sender"), cancelledRowText(null)]).toEqual([
      "Request canceled by sender.",
      "Request stopped.",
    ]);
  });
});
