import { describe, expect, it } from "vitest";
import { mentionTokenAt } from "../../src/composer/mentionToken";
import {
  agentMentionsIn,
  applyMentionChoice,
  conversationMentionTargets,
  folderEntries,
  folderRequest,
  mentionMenuEntries,
  referenceEntries,
  type MentionTarget,
} from "../../src/composer/mentionMenu";
import type { ChatConversation } from "../../src/chats/conversation";
import { mentionableAgents, type SharedAgentSummary } from "../../src/cloudAgents/store";
import type { CloudAgentDefinition } from "../../src/cloudAgents/definitions";
import { readMention } from "../../src/envelopes/mentions";

const token = (draft: string, caret = draft.length) => mentionTokenAt(draft, caret)!;
const labels = (draft: string, targets: MentionTarget[] = [], desktop = true) => {
  const t = token(draft);
  return mentionMenuEntries(t, referenceEntries(t, desktop), targets)?.map((e) => e.label) ?? null;
};
const ada: MentionTarget = { kind: "person", value: "Ada", label: "Ada Lovelace", detail: "Person", nodeId: "human:a" };
const all: MentionTarget = { kind: "all", value: "all", label: "All", detail: "All people in this group" };
const agent: MentionTarget = {
  kind: "agent",
  value: "TamsuBo",
  label: "Tamsu",
  detail: "Owner · You",
  runtime: "tamsu-local",
};

describe("the @ menu's entries", () => {
  it.each([
    ["@", [agent, ada, all], ["Attach file…", "Local path", "Web link", "All", "Ada Lovelace", "Tamsu"]],
    ["hi @lov", [agent, ada, all], ["Ada Lovelace"]],
    ["@owner", [agent, ada], ["Tamsu"]],
    ["@tamsu-local", [agent], ["Tamsu"]],
    ['@"ada lo', [ada], ["Ada Lovelace"]],
    ["@https://x.test/a", [ada], ["https://x.test/a"]],
    ["@zzz", [ada], null],
    ["@", [ada, { ...ada }], ["Attach file…", "Local path", "Web link", "Ada Lovelace"]],
  ])("%j", (draft, targets, shown) => {
    expect(labels(draft, targets)).toEqual(shown);
  });

  it("closes on white space after an unquoted name, and on a closed quote before the caret", () => {
    expect(mentionTokenAt("@Ada ", 5)).toBeNull();
    expect(mentionTokenAt('@"Ada L" x', 10)).toBeNull();
    expect(mentionTokenAt('@"Ada L"', 8)).toMatchObject({ quoted: true, query: "ada l" });
  });

  it("offers the file picker and the home folder only in the desktop web view, and a URL only when it parses", () => {
    expect(labels("@", [], false)).toEqual(["Web link"]);
    expect(referenceEntries(token("@https://"), true)).toMatchObject([
      { detail: "Continue typing a URL", keepsOpen: true },
    ]);
    expect(referenceEntries(token("@http://a.test"), true)).toMatchObject([
      { detail: "Add this web reference", keepsOpen: false },
    ]);
  });

  it.each([
    ["@~/", { path: "~", baseRoot: null, typed: "~/", rest: "" }],
    ["@/tmp/files/re", { path: "/tmp/files", baseRoot: null, typed: "/tmp/files/", rest: "re" }],
    ["@/re", { path: "/", baseRoot: null, typed: "/", rest: "re" }],
    ["@src/a", { path: "src", baseRoot: "/work", typed: "src/", rest: "a" }],
    ["@C:\\Us", { path: "C:\\", baseRoot: null, typed: "C:\\", rest: "Us" }],
    ["@readme", null],
    ["@https://a.test/x", null],
  ])("the folder %j lists", (draft, request) => {
    expect(folderRequest(token(draft), "/work")).toEqual(request);
  });

  it("lists matching entries, names starting with the text first, at most 6, folders ending in /", () => {
    const request = folderRequest(token("@~/re"), null)!;
    const names = ["Pictures", "report.md", "repos", "core.rs", "area.txt", "free", "re1", "re2", "re3", "other"];
    const entries = folderEntries(
      request,
      names.map((name) => ({ name, path: `/home/u/${name}`, isDirectory: name === "repos" })),
    );
    expect(entries.map((e) => [e.label, e.detail])).toEqual([
      ["report.md", "Document · ~/"],
      ["repos/", "Browse this folder"],
      ["re1", "File · ~/"],
      ["re2", "File · ~/"],
      ["re3", "File · ~/"],
      ["Pictures", "File · ~/"],
    ]);
    expect(entries[0]).toMatchObject({ value: "~/report.md", attachPath: "/home/u/report.md", keepsOpen: false });
    expect(
      folderEntries(folderRequest(token("@./ma"), null)!, [
        { name: "main.rs", path: "/w/main.rs", isDirectory: false },
      ])[0].detail,
    ).toBe("Code file · ./");
  });
});

describe("choosing from the @ menu", () => {
  it.each([
    ["hi @ad", ada, "hi @Ada ", 8],
    ["@ad there", ada, "@Ada there", 4, 3],
    [
      "see @",
      { kind: "reference", value: "~/", label: "Local path", detail: "", keepsOpen: true } as const,
      "see @~/",
      7,
    ],
    [
      '@"My Fo',
      { kind: "reference", value: "~/My Folder/", label: "My Folder/", detail: "", keepsOpen: true } as const,
      '@"~/My Folder/"',
      14,
    ],
    [
      "open @~/re",
      {
        kind: "reference",
        value: "~/report.md",
        label: "report.md",
        detail: "",
        keepsOpen: false,
        attachPath: "/h/report.md",
      } as const,
      "open ~/report.md ",
      17,
    ],
    [
      "x @",
      { kind: "reference", value: "", label: "Attach file…", detail: "", keepsOpen: false, pickFile: true } as const,
      "x ",
      2,
    ],
  ])("%j with %j", (draft, entry, written, caret, at = draft.length) => {
    expect(applyMentionChoice(draft, mentionTokenAt(draft, at)!, entry)).toEqual({ draft: written, caret });
  });
});

describe("mention targets of a conversation", () => {
  const base = {
    id: "c",
    name: "C",
    directness: "",
    participants: [],
    messages: [],
    unread: 0,
    updatedAtMs: 0,
    updatedAtLabel: "",
  };
  const participants = [
    { id: "human:me", name: "Bo Li" },
    { id: "human:ada", name: "Ada L." },
    { id: "agent:cloud-agent:x", name: "Helper" },
  ];
  it.each([
    ["owned-agent", []],
    ["person", [["agent", "TamsuBoLi", "Owner · You"]]],
    [
      "group",
      [
        ["all", "all", "All people in this group"],
        ["agent", "TamsuBoLi", "Owner · You"],
        ["person", "AdaL", "Person"],
      ],
    ],
  ] as const)("%s", (type, expected) => {
    const conversation = { ...base, type, canonicalParticipants: participants } as ChatConversation;
    expect(
      conversationMentionTargets(conversation, "human:me", "Tamsu").map((t) => [t.kind, t.value, t.detail]),
    ).toEqual(expected);
  });

  const shared = (agentId: string, ownerAccountId: string, name: string, ownerDisplayName = "") =>
    ({
      agentId,
      ownerAccountId,
      ownerDisplayName,
      accessScope: "participant_conversations",
      name,
      role: "r",
      description: "",
      avatarUrl: null,
      avatar: {} as never,
      updatedAt: "t",
    }) as SharedAgentSummary;
  const definition = (agentId: string, accessScope: string, name: string) =>
    ({
      agentId,
      ownerAccountId: "me",
      accessScope,
      status: "active",
      name,
      role: "r",
      description: "",
      avatar: {},
      updatedAt: "t",
    }) as unknown as CloudAgentDefinition;

  it("the cloud agents the conversation's people share join the agents, the viewer's own shared ones first by their own record", () => {
    const conversation = { ...base, type: "group", canonicalParticipants: participants } as ChatConversation;
    const agents = mentionableAgents(
      [
        shared("cloud_agent_tutor", "ada", "Tutor", "Ada"),
        shared("cloud_agent_stranger", "zed", "Stranger"),
        shared("cloud_agent_mine", "me", "Old name"),
      ],
      [
        definition("cloud_agent_mine", "participant_conversations", "Planner"),
        definition("cloud_agent_private", "private", "Diary"),
      ],
    );
    const targets = conversationMentionTargets(conversation, "human:me", "Tamsu", agents).filter(
      (t) => t.runtime === "tamsu-cloud-agent",
    );
    expect(targets.map((t) => [t.value, t.label, t.detail, t.nodeId, t.ownerAccountId])).toEqual([
      ["TutorAdaL", "Tutor", "Owner · Ada L.", "cloud_agent_tutor", "ada"],
      ["PlannerBoLi", "Planner", "Owner · You", "cloud_agent_mine", "me"],
    ]);
    // Typed out by the menu, each becomes a mention the group's addressing reads by its agent id and owner.
    const text = "@TutorAdaL can you help? cc @PlannerBoLi, not @TutorAdaLx";
    expect(agentMentionsIn(text, targets)).toEqual([
      {
        label: "Tutor",
        targetKind: "agent",
        targetIdentityId: "agent:cloud-agent:cloud_agent_tutor",
        agentId: "cloud_agent_tutor",
        humanId: "ada",
        sourceHostId: "cloud",
        startUtf16: 0,
        lengthUtf16: 10,
        displayText: "@TutorAdaL",
        displayLabel: "Tutor",
      },
      {
        label: "Planner",
        targetKind: "agent",
        targetIdentityId: "agent:cloud-agent:cloud_agent_mine",
        agentId: "cloud_agent_mine",
        humanId: "me",
        sourceHostId: "cloud",
        startUtf16: 28,
        lengthUtf16: 12,
        displayText: "@PlannerBoLi",
        displayLabel: "Planner",
      },
    ]);
    expect(agentMentionsIn(text, targets).every((m) => readMention(m) !== null)).toBe(true);
  });
});
