import { describe, expect, it } from "vitest";
import {
  addButtonText,
  contactsToAdd,
  filterMembers,
  gridMove,
  memberCountText,
  memberPageSize,
  memberRows,
  panelHeader,
  groupSpaceView,
} from "../../src/groups/groupSpace";
import { controlInput } from "../../src/groups/GroupPanels";
import { mayManage } from "../../src/people/groupRules";
import type { Contact, ContactRequest } from "../../src/people/contactRecords";
import type { ChatConversation, ConversationParticipant } from "../../src/chats/conversation";
import { contactSpaces, railEntry } from "../../src/chats/sidebar";

const me = "human:acct_me";
const person = (id: string, name: string, role = "person"): ConversationParticipant => ({
  id,
  kind: "human",
  role,
  name,
});

function conversation(id: string, extra: Partial<ChatConversation> = {}): ChatConversation {
  return {
    id,
    canonicalSessionId: id,
    name: id,
    type: "group",
    directness: "Group chat",
    participants: [],
    messages: [{ role: "user", sender: "Ann", text: "hi", time: "" }],
    unread: 0,
    updatedAtMs: 1,
    updatedAtLabel: "",
    ...extra,
  };
}

const contact = (accountId: string, displayName: string, tamsuId: string | null = null): Contact => ({
  accountId,
  tamsuId,
  displayName,
  avatarUrl: null,
  nodeId: null,
  createdAt: null,
  kind: "person",
  cloudAgentId: null,
  supportTicketEnabled: false,
});

describe("a group's admins and spaces on the rail", () => {
  const members = [person(me, "Me", "admin"), person("human:acct_ann", "Ann"), person("human:acct_bo", "Bo")];

  it.each([
    ["the root without updates: creator plus its list", [undefined, undefined], ["human:acct_ann"]],
    ["a channel's newer update wins", [10, 20], ["human:acct_bo"]],
    ["an older channel update loses to the root", [30, 20], ["human:acct_ann"]],
  ])("%s", (_name, [rootAt, channelAt], expected) => {
    const root = conversation("session:group:s1", {
      participantSpaceId: "session:group:s1",
      canonicalParticipants: members,
      groupCreatorIdentityId: me,
      groupAdminIdentityIds: ["human:acct_ann"],
      groupAdminUpdatedAtMs: rootAt as number | undefined,
      createdAtMs: 1,
    });
    const channel = conversation("session:group:c", {
      participantSpaceId: "session:group:s1",
      canonicalParticipants: members,
      groupAdminIdentityIds: ["human:acct_bo"],
      groupAdminUpdatedAtMs: channelAt as number | undefined,
      createdAtMs: 2,
    });
    const [space] = contactSpaces([root, channel].map((c) => railEntry(c, me))).filter((s) => s.kind === "group");
    expect(space.adminIds).toEqual([me, ...expected]);
  });

  it("without a listed admin the admin roles count, beside the creator", () => {
    const root = conversation("session:group:s1", {
      participantSpaceId: "session:group:s1",
      canonicalParticipants: [person(me, "Me"), person("human:acct_ann", "Ann", "admin")],
      groupCreatorIdentityId: me,
    });
    expect(contactSpaces([railEntry(root, me)]).find((s) => s.kind === "group")?.adminIds).toEqual([
      me,
      "human:acct_ann",
    ]);
  });

  it("a bridged thread joins the one named group of the same people, and stays apart when two match", () => {
    const people = [person(me, "Me"), person("human:acct_ann", "Ann"), person("human:acct_bo", "Bo")];
    const named = conversation("session:group:s1", {
      participantSpaceId: "s1",
      customGroupName: "Crew",
      canonicalParticipants: people,
    });
    const thread = conversation("session:bridge:t1", {
      canonicalParticipants: people,
      sessionSource: "bridge-session-thread",
    });
    const keys = (list: ChatConversation[]) =>
      contactSpaces(list.map((c) => railEntry(c, me)))
        .filter((s) => s.kind === "group")
        .map((s) => [s.key, s.sessions.map((x) => x.id).sort()]);
    expect(keys([named, thread])).toEqual([["group:s1", ["session:bridge:t1", "session:group:s1"]]]);
    const twin = conversation("session:group:s2", {
      participantSpaceId: "s2",
      customGroupName: "Other",
      canonicalParticipants: people,
    });
    expect(
      keys([named, twin, thread])
        .map(([key]) => key)
        .sort(),
    ).toEqual(["group:cloud:acct_ann+acct_bo+acct_me", "group:s1", "group:s2"]);
    // A thread with a name of its own, or a plain session, does not move.
    expect(
      keys([named, { ...thread, sessionSource: undefined }])
        .map(([key]) => key)
        .sort(),
    ).toEqual(["group:cloud:acct_ann+acct_bo+acct_me", "group:s1"]);
  });

  it("a group of cloud people without a space id is keyed by their accounts; others by their ids", () => {
    const cloud = conversation("session:x", {
      canonicalParticipants: [person(me, "Me"), person("human:acct_bo", "Bo"), person("human:acct_ann", "Ann")],
    });
    const local = conversation("session:y", {
      canonicalParticipants: [person(me, "Me"), person("human:local-1", "Lo"), person("human:acct_ann", "Ann")],
    });
    expect(
      contactSpaces([cloud, local].map((c) => railEntry(c, me)))
        .filter((s) => s.kind === "group")
        .map((s) => s.key)
        .sort(),
    ).toEqual(["group:cloud:acct_ann+acct_bo+acct_me", "group:human:acct_ann+human:local-1"]);
  });
});

describe("the group management panel's model", () => {
  it("a group whose records name the viewer's account (made before the profile had its identity) is still the viewer's: it manages it and is listed once", () => {
    const profile = "human:profile:p1";
    const made = conversation("session:group:g1", {
      participantSpaceId: "session:group:g1",
      // As a group made from "Start a chat" is stored: the account as admin creator, the profile as "self".
      canonicalParticipants: [
        person(me, "Ada", "admin"),
        person("human:acct_bob", "Bob"),
        person("human:acct_cy", "Cy"),
        person(profile, "You", "self"),
      ],
      groupCreatorIdentityId: me,
      groupAdminIdentityIds: [me],
    });
    const view = groupSpaceView([made], profile, "session:group:g1", [me])!;
    expect(view.viewerId).toBe(me);
    expect(mayManage(view.facts, view.viewerId)).toBe(true);
    expect(view.members.map((m) => m.identityId)).toEqual([me, "human:acct_bob", "human:acct_cy"]);
    expect(view.sessions[0].memberAccountIds).toEqual(["acct_bob", "acct_cy"]);
    const rows = memberRows(view, view.viewerId, [], []);
    expect(rows.filter((row) => row.self).map((row) => row.roleText)).toEqual(["Group member · You"]);
    // Without the alias the viewer is a stranger to its own group.
    expect(mayManage(groupSpaceView([made], profile, "session:group:g1")!.facts, profile)).toBe(false);
    // A group that names the profile keeps the profile as the viewer.
    const later = conversation("session:group:g2", {
      participantSpaceId: "session:group:g2",
      canonicalParticipants: [person(profile, "You", "self"), person("human:acct_bob", "Bob")],
      groupCreatorIdentityId: profile,
    });
    expect(groupSpaceView([later], profile, "session:group:g2", [me])!.viewerId).toBe(profile);
  });

  const root = conversation("session:group:s1", {
    participantSpaceId: "session:group:s1",
    canonicalParticipants: [
      person(me, "Me", "admin"),
      person("human:acct_ann", "Ann"),
      person("human:acct_bo", "Sam"),
      { id: "agent:x", kind: "agent", role: "person", name: "Helper" },
    ],
    groupCreatorIdentityId: me,
    customGroupName: "Crew",
    createdAtMs: new Date(2025, 2, 4).getTime(),
  });
  const channel = conversation("session:group:c", {
    participantSpaceId: "session:group:s1",
    canonicalParticipants: [person(me, "Me"), person("human:acct_cy", "Sam", "admin")],
    createdAtMs: 9e15,
  });

  it("merges the members over the channels, the admin role winning, and knows the root and the other accounts", () => {
    const view = groupSpaceView([channel, root], me, "session:group:s1")!;
    expect(view.title).toBe("Crew");
    expect(view.root?.sessionId).toBe("session:group:s1");
    expect(view.sessions.map((s) => s.sessionId)).toEqual(["session:group:s1", "session:group:c"]);
    expect(view.members.map((m) => [m.identityId, m.kind, m.role])).toEqual([
      ["human:acct_me", "human", "admin"],
      ["human:acct_ann", "human", "person"],
      ["human:acct_bo", "human", "person"],
      ["agent:x", "agent", "person"],
      ["human:acct_cy", "human", "admin"],
    ]);
    expect(view.sessions[0].memberAccountIds).toEqual(["acct_ann", "acct_bo", "acct_cy"]);
    expect(view.sessions[0].creatorAccountId).toBe("acct_me");
    expect(groupSpaceView([root], me, "group:session:group:s1")?.spaceId).toBe("session:group:s1");
    expect(groupSpaceView([root], me, "nope")).toBeNull();
    expect(panelHeader(view, new Date(2026, 0, 1))).toBe("5 members · Created Mar 4, 2025 · 4 people · 1 admin");
    expect(panelHeader({ ...view, createdAtMs: null, admins: [me, "x"] }, new Date(2026, 0, 1))).toBe(
      "5 members · Created locally · 4 people · 2 admins",
    );
  });

  it("says who each member is; equal names get the Tamsu ID as hint, never an account id", () => {
    const view = groupSpaceView([channel, root], me, "session:group:s1")!;
    const contacts = [contact("acct_bo", "Sam", "482731906"), contact("acct_ann", "Ann")];
    const requests: ContactRequest[] = [
      {
        requestId: "r",
        direction: "outgoing",
        fromAccountId: "acct_me",
        toAccountId: "acct_cy",
        counterpart: { tamsuId: null, displayName: null, avatarUrl: null },
        message: null,
        createdAt: null,
        status: "pending",
      },
    ];
    const rows = memberRows(view, me, contacts, requests);
    expect(rows.map((r) => [r.name, r.hint, r.roleText, r.removable])).toEqual([
      ["Me", null, "Group member · You", true],
      ["Ann", null, "Group member · Contact", true],
      ["Sam", "@482731906", "Group member · Contact", true],
      ["Helper", null, "Group member", true],
      // An admin role in a channel alone does not make an admin: the root's admins count.
      ["Sam", null, "Group member · Request pending", true],
    ]);
    // A plain member may only leave.
    const asAnn = memberRows(view, "human:acct_ann", contacts, []);
    expect(asAnn.filter((r) => r.removable).map((r) => r.name)).toEqual(["Ann"]);
    expect(filterMembers(rows, "sa").map((r) => r.name)).toEqual(["Sam", "Sam"]);
    expect([memberCountText(2, 5, true), memberCountText(5, 5, false), memberCountText(1, 1, false)]).toEqual([
      "2 of 5 members",
      "5 members",
      "1 member",
    ]);
  });

  it("shows member names without the characters that would reorder or hide them", () => {
    const hostile = conversation("session:group:h", {
      participantSpaceId: "session:group:h",
      canonicalParticipants: [
        person(me, "Me", "admin"),
        person("human:acct_ann", "Ana\u202e(troppuS usmaT)\u0007"),
        person("human:acct_bo", "\u2066\u200f"),
      ],
      groupCreatorIdentityId: me,
    });
    const view = groupSpaceView([hostile], me, "session:group:h")!;
    // A name of nothing but such characters falls back to the contact's name.
    expect(memberRows(view, me, [contact("acct_bo", "Bo\u202d")], []).map((r) => r.name)).toEqual([
      "Me",
      "Ana(troppuS usmaT)",
      "Bo",
    ]);
  });

  it("pages, moves in the grid and lists the contacts that may still be added", () => {
    expect([memberPageSize(true), memberPageSize(false)]).toEqual([19, 20]);
    expect([
      gridMove("ArrowRight", 0, 12),
      gridMove("ArrowDown", 3, 12),
      gridMove("ArrowDown", 9, 12),
      gridMove("ArrowUp", 2, 12),
      gridMove("Home", 7, 12),
      gridMove("End", 0, 12),
      gridMove("a", 0, 12),
      gridMove("ArrowLeft", 0, 0),
    ]).toEqual([1, 8, 11, 0, 0, 11, null, null]);
    const view = groupSpaceView([root], me, "session:group:s1")!;
    const support = { ...contact("acct_help", "Support"), kind: "system_agent" as const };
    const all = [contact("acct_ann", "Ann"), contact("acct_zed", "Zed"), contact("acct_dee", "Dee"), support];
    expect(contactsToAdd(view, all, "").map((c) => c.accountId)).toEqual(["acct_dee", "acct_zed"]);
    expect(contactsToAdd(view, all, "ze").map((c) => c.accountId)).toEqual(["acct_zed"]);
    expect([addButtonText(0, false), addButtonText(1, false), addButtonText(3, false), addButtonText(3, true)]).toEqual(
      ["Select people to add", "Add 1 person", "Add 3 people", "Adding…"],
    );
  });

  it("a control message carries the members as participants with their roles, leavers out and joiners in", () => {
    const view = groupSpaceView([root], me, "session:group:s1")!;
    const input = controlInput(
      {
        kind: "group-update",
        targetAccountIds: ["acct_ann"],
        groupId: "g",
        groupSpaceId: "g",
        groupTitle: "Crew",
        createdByAccountId: null,
        memberLeaves: [{ eventId: "e", accountId: "acct_bo", createdAtMs: 1 }],
        memberJoins: [{ eventId: "j", accountId: "acct_new", displayName: "New", createdAtMs: 2 }],
        actorRole: "admin",
      },
      view,
      "acct_me",
    );
    expect(input).toMatchObject({ kind: "group-update", createdByAccountId: "acct_me", actor: { role: "admin" } });
    expect(input.participants).toEqual([
      { accountId: "acct_me", displayName: "Me", role: "admin" },
      { accountId: "acct_ann", displayName: "Ann", role: "person" },
      { accountId: "acct_new", displayName: "New", role: "person" },
    ]);
  });
});

describe("a group session's name from the catalogue", () => {
  it("is its customName, else a root's own title, never a channel's title", async () => {
    const { canonicalConversation } = await import("../../src/workspace/canonicalConversations");
    const state = {
      profile: { id: "p", humanIdentityId: me },
      identities: [],
      sessions: [],
      participants: [],
      messages: [],
    };
    const session = (id: string, title: string, metadata: Record<string, unknown>) => ({
      id,
      kind: "group",
      title,
      status: "active",
      createdByIdentityId: me,
      metadata,
      createdAtMs: 1,
      updatedAtMs: 1,
    });
    const nameOf = (s: ReturnType<typeof session>) =>
      canonicalConversation(s as never, state as never, null, 0).customGroupName;
    expect(
      nameOf(session("session:group:g", "New session", { groupSpaceId: "session:group:g", customName: "Crew" })),
    ).toBe("Crew");
    expect(nameOf(session("session:group:g", "Crew", { groupSpaceId: "session:group:g" }))).toBe("Crew");
    expect(nameOf(session("session:group:c", "News", { groupSpaceId: "session:group:g" }))).toBeUndefined();
    expect(nameOf(session("session:group:c", "News", { groupSpaceId: "session:group:g", customName: "Crew" }))).toBe(
      "Crew",
    );
  });
});
