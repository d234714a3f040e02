import { describe, expect, it } from "vitest";
import {
  addMembers,
  createChannel,
  createGroup,
  defaultGroupName,
  removeMember,
  renameGroup,
  setAdmin,
  type ControlMessage,
  type GroupDeps,
  type GroupSession,
} from "../../src/people/groupActions";
import type { GroupFacts } from "../../src/people/groupRules";

function deps(controlFails: string | null = null) {
  const commands: Array<[string, Record<string, unknown>]> = [];
  const controls: ControlMessage[] = [];
  let n = 0;
  const d: GroupDeps = {
    command: (async (name: string, args: Record<string, unknown>) => {
      commands.push([name, args]);
      return null;
    }) as GroupDeps["command"],
    sendControl: async (m) => {
      if (controlFails) throw new Error(controlFails);
      controls.push(m);
    },
    now: () => 1000,
    uuid: () => `u${++n}`,
  };
  return { d, commands, controls };
}

const ana = { contactId: "c-ana", identityId: "human:acct_ana", accountId: "acct_ana", name: "Ana", approved: true };
const bo = { contactId: "c-bo", identityId: "human:acct_bo", accountId: "acct_bo", name: "Bo", approved: true };
const session: GroupSession = {
  sessionId: "session:group:g",
  groupSpaceId: "session:group:g",
  title: "Team",
  creatorAccountId: "acct_me",
  memberAccountIds: ["acct_ana", "acct_bo"],
};
const facts: GroupFacts = {
  creatorId: "human:acct_me",
  members: [
    { identityId: "human:acct_me", role: "admin" },
    { identityId: "human:acct_ana", role: "person" },
  ],
};

describe("creating a group", () => {
  it("refuses one contact, an unapproved contact, and a missing profile", async () => {
    const { d, commands } = deps();
    await expect(
      createGroup({ profileIdentityId: "p", viewerAccountId: "acct_me", chosen: [ana, ana] }, d),
    ).rejects.toThrow("Select at least 2 people to start a group.");
    await expect(
      createGroup({ profileIdentityId: "p", viewerAccountId: "acct_me", chosen: [ana, { ...bo, approved: false }] }, d),
    ).rejects.toThrow("Approve people as contacts before adding them to a group.");
    await expect(
      createGroup({ profileIdentityId: null, viewerAccountId: "acct_me", chosen: [ana, bo] }, d),
    ).rejects.toThrow("Local profile identity is not ready yet.");
    expect(commands).toEqual([]);
  });

  it("saves the identities, creates the session and invites the cloud members; a failed invite keeps the group", async () => {
    const { d, commands, controls } = deps();
    const made = await createGroup({ profileIdentityId: "human:me", viewerAccountId: "acct_me", chosen: [ana, bo] }, d);
    expect(made).toEqual({ sessionId: "session:group:u1", warning: null });
    expect(commands.map(([n]) => n)).toEqual([
      "desktop_canonical_upsert_identity_fast",
      "desktop_canonical_upsert_identity_fast",
      "desktop_canonical_upsert_identity_fast",
      "desktop_canonical_open_or_create_session_fast",
    ]);
    expect(commands[3][1].request).toMatchObject({
      id: "session:group:u1",
      kind: "group",
      title: "New session",
      primaryIdentityId: null,
      participantIdentityIds: ["human:acct_ana", "human:acct_bo"],
      metadata: { groupSpaceId: "session:group:u1", customName: null },
    });
    expect(controls[0]).toMatchObject({
      kind: "group-invite",
      targetAccountIds: ["acct_ana", "acct_bo"],
      groupId: "session:group:u1",
      groupSpaceId: "session:group:u1",
      groupTitle: "Ana, Bo",
    });
    const failing = deps("offline");
    expect(
      (
        await createGroup(
          { profileIdentityId: "human:me", viewerAccountId: "acct_me", chosen: [ana, bo], name: " Crew " },
          failing.d,
        )
      ).warning,
    ).toBe("Group created, but Cloud invites failed: offline");
    expect(failing.commands.at(-1)![1].request).toMatchObject({ metadata: { customName: "Crew" } });
  });

  it("names a group from its people", () => {
    expect([
      defaultGroupName(["Ana"]),
      defaultGroupName(["Ana", "Bo"]),
      defaultGroupName(["Ana", "Bo", "Cy", "Di"]),
    ]).toEqual(["Ana", "Ana, Bo", "Ana, Bo +2 more"]);
  });
});

describe("changing a group", () => {
  it("changes nothing locally when the member invitation fails", async () => {
    const { d, commands } = deps("rejected");
    await expect(
      addMembers(
        [session],
        [{ ...ana, contactId: "c-cy", identityId: "human:acct_cy", accountId: "acct_cy", name: "" }],
        "human:acct_me",
        true,
        d,
      ),
    ).rejects.toThrow("Could not add group members because the Cloud invite failed: rejected");
    expect(commands).toEqual([]);
  });

  it("adds members with join events at now + index and a name fallback", async () => {
    const { d, commands, controls } = deps();
    await addMembers(
      [session],
      [
        { ...ana, accountId: "acct_cy", identityId: "human:acct_cy", name: "" },
        { ...bo, accountId: "acct_di", identityId: "human:acct_di" },
      ],
      "human:acct_me",
      true,
      d,
    );
    expect(controls[0].memberJoins).toEqual([
      { eventId: "u1", accountId: "acct_cy", displayName: "Someone", createdAtMs: 1000 },
      { eventId: "u2", accountId: "acct_di", displayName: "Bo", createdAtMs: 1001 },
    ]);
    expect(commands.at(-1)).toEqual([
      "desktop_canonical_add_group_members_fast",
      {
        request: expect.objectContaining({
          identityIds: ["human:acct_cy", "human:acct_di"],
          addedByIdentityId: "human:acct_me",
          joinEvents: [
            { eventId: "u1", memberIdentityId: "human:acct_cy", createdAtMs: 1000 },
            { eventId: "u2", memberIdentityId: "human:acct_di", createdAtMs: 1001 },
          ],
        }),
      },
    ]);
  });

  it("keeps a removal, an admin change and a rename made locally when the cloud message fails", async () => {
    const { d, commands } = deps("timeout");
    expect(await removeMember([session], facts, "human:acct_me", "human:acct_ana", "acct_ana", d)).toBe(
      "Group member removed locally, but Cloud sync failed: timeout",
    );
    expect(await setAdmin([session], facts, "human:acct_me", "human:acct_ana", true, ["human:acct_me"], d)).toBe(
      "Group admin changed locally, but Cloud sync failed: timeout",
    );
    expect(await renameGroup([session], " Crew ", d)).toBe("Group renamed, but hosted sync failed: timeout");
    expect(commands.map(([n]) => n)).toEqual([
      "desktop_canonical_remove_session_participant",
      "desktop_canonical_set_session_participant_role",
      "desktop_canonical_update_session_metadata",
      "desktop_canonical_update_session_metadata",
    ]);
    expect(commands[2][1].request).toMatchObject({
      metadata: { adminIdentityIds: ["human:acct_me", "human:acct_ana"], groupAdminUpdatedAtMs: 1000 },
    });
    expect(commands[3][1].request).toMatchObject({ metadata: { customName: "Crew", groupNameUpdatedAtMs: 1000 } });
  });

  it("refuses an admin change by a non-creator and an empty name before touching anything", async () => {
    const { d, commands } = deps();
    await expect(setAdmin([session], facts, "human:acct_ana", "human:acct_bo", true, [], d)).rejects.toThrow(
      "Only the group creator can change group admins.",
    );
    await expect(setAdmin([session], facts, "human:acct_me", "human:acct_me", false, [], d)).rejects.toThrow(
      "The group creator must remain an admin.",
    );
    await expect(renameGroup([session], "  ", d)).rejects.toThrow("Group name is required.");
    expect(commands).toEqual([]);
  });
});

describe("channels", () => {
  const input = {
    profileIdentityId: "human:me",
    root: session,
    name: "News",
    viewerAccountId: "acct_me",
    pendingId: "channel-1",
  };
  it.each([
    [{ profileIdentityId: null }, "Your profile is not ready yet. Try again."],
    [{ name: "x".repeat(201) }, "Enter a channel name of 1–200 characters."],
    [{ root: null }, "This group is not ready yet. Try again."],
    [{ root: { ...session, memberAccountIds: ["acct_me"] } }, "Group members are not available yet. Try again."],
    [{ viewerAccountId: null }, "Sign in before creating a channel."],
  ])("refuses %j", async (change, message) => {
    const { d } = deps();
    await expect(createChannel({ ...input, ...change }, d)).rejects.toThrow(message);
  });

  it("announces the channel first, then creates its session", async () => {
    const { d, commands, controls } = deps();
    expect(await createChannel({ ...input, name: "x".repeat(200) }, d)).toBe("channel-1");
    expect(controls[0]).toMatchObject({
      kind: "group-invite",
      channelCreated: true,
      targetAccountIds: ["acct_ana", "acct_bo"],
      sessionTitle: { title: "x".repeat(200), titleSource: "manual", titleRevision: 1, titlePolicyVersion: 1 },
    });
    expect(commands[0][1].request).toMatchObject({
      id: "channel-1",
      kind: "group",
      metadata: { continuedFromSessionId: "session:group:g", customName: "Team" },
    });
  });
});
