import { describe, expect, it } from "vitest";
import {
  adminChangeRefusal,
  adminIds,
  askAdminText,
  channelNameRefusal,
  groupCreationRefusal,
  invitationErrorText,
  invitationExpiryText,
  invitationGroupId,
  mayRemove,
  memberAdditionRefusal,
  PendingChannels,
  renameRefusal,
  type GroupFacts,
} from "../../src/people/groupRules";
import { CloudAuthError } from "../../src/cloud/request";

const facts: GroupFacts = {
  creatorId: "human:acct_creator",
  metadataAdminIds: ["acct_admin"],
  members: [
    { identityId: "human:acct_creator", role: "admin" },
    { identityId: "human:acct_admin", role: "admin" },
    { identityId: "human:acct_member", role: "person" },
    { identityId: "human:acct_other", role: "person" },
  ],
};

describe("group rights", () => {
  it("takes the admin set from the space, the metadata, the roles or the creator, in that order", () => {
    expect(adminIds({ ...facts, spaceAdminIds: ["acct_x"] })).toEqual(["acct_x"]);
    expect(adminIds(facts)).toEqual(["acct_admin", "human:acct_creator"]);
    expect(adminIds({ ...facts, metadataAdminIds: [] })).toEqual(["human:acct_creator", "human:acct_admin"]);
    expect(adminIds({ creatorId: "acct_c", members: [] })).toEqual(["acct_c"]);
  });

  it.each([
    ["the creator makes a member admin", "acct_creator", "acct_member", true, null],
    [
      "the creator cannot drop their own admin role",
      "human:acct_creator",
      "acct_creator",
      false,
      "The group creator must remain an admin.",
    ],
    [
      "an admin cannot change admins",
      "acct_admin",
      "acct_member",
      true,
      "Only the group creator can change group admins.",
    ],
  ])("%s", (_name, viewer, target, make, expected) => {
    expect(adminChangeRefusal(facts, viewer, target, make)).toBe(expected);
  });

  it.each([
    ["anyone can leave", "acct_member", "human:acct_member", true],
    ["the creator can leave", "acct_creator", "acct_creator", true],
    ["an admin removes a member", "acct_admin", "acct_member", true],
    ["an admin cannot remove another admin", "acct_admin", "acct_creator", false],
    ["nobody removes the creator", "acct_admin", "human:acct_creator", false],
    ["even the creator cannot remove an admin", "acct_creator", "acct_admin", false],
    ["a member cannot remove a member", "acct_member", "acct_other", false],
  ])("%s", (_name, viewer, target, expected) => {
    expect(mayRemove(facts, viewer, target)).toBe(expected);
  });
});

describe("group changes refused before they start", () => {
  const c = (id: string, approved = true, cloud = true) => ({ id, approved, cloud });
  it.each([
    [[c("a")], "Select at least 2 people to start a group."],
    [[c("a"), c("a")], "Select at least 2 people to start a group."],
    [[c("a"), c("b", false)], "Approve people as contacts before adding them to a group."],
    [[c("a"), c("b", false, false)], null],
    [[c("a"), c("b")], null],
  ])("creating with %j", (chosen, expected) => {
    expect(groupCreationRefusal(chosen)).toBe(expected);
  });

  it("adds members only when approved and, for cloud members, signed in", () => {
    expect(memberAdditionRefusal([c("a", false)], true)).toBe(
      "Approve people as contacts before adding them to a group.",
    );
    expect(memberAdditionRefusal([c("a")], false)).toBe("Could not add Cloud group members while signed out.");
    expect(memberAdditionRefusal([c("a", true, false)], false)).toBeNull();
  });

  it.each([
    ["", "Enter a channel name of 1–200 characters."],
    ["   ", "Enter a channel name of 1–200 characters."],
    ["x".repeat(200), null],
    [` ${"x".repeat(200)} `, null],
    ["x".repeat(201), "Enter a channel name of 1–200 characters."],
  ])("a channel name of %j characters", (name, expected) => {
    expect(channelNameRefusal(name)).toBe(expected);
  });

  it("requires a group name and reuses one pending channel id per space and name", () => {
    expect(renameRefusal("  ")).toBe("Group name is required.");
    expect(renameRefusal("Team")).toBeNull();
    const pending = new PendingChannels();
    let n = 0;
    const fresh = () => `id-${++n}`;
    expect(pending.idFor("space", "News", fresh)).toBe("id-1");
    expect(pending.idFor("space", " News ", fresh)).toBe("id-1");
    expect(pending.idFor("space", "Other", fresh)).toBe("id-2");
    pending.done("space", "News");
    expect(pending.idFor("space", "News", fresh)).toBe("id-3");
  });
});

describe("group invitations", () => {
  it.each([
    ["group_invitation_expired", "This invitation expired. Ask a group admin for a new link."],
    ["group_invitation_full", "This group is full. Ask a group admin to remove someone before trying again."],
    ["invalid_group_invitation", "This invitation is invalid or was revoked. Ask a group admin for a new link."],
    ["self_group_invitation", "You created this invitation. Open the group from your sidebar instead."],
    [
      "wrong_group_invitation_account",
      "This account cannot join with this invitation. Sign in with the account you want to add.",
    ],
    ["network_error", "You appear to be offline. Reconnect and try again."],
  ])("the code %s reads its sentence", (code, expected) => {
    expect(invitationErrorText(new CloudAuthError("whatever", code, 400))).toBe(expected);
  });

  it("falls back to the message, then the fixed sentence", () => {
    expect(invitationErrorText(new CloudAuthError("Gone.", "unknown", 410))).toBe("Gone.");
    expect(invitationErrorText(new Error(""))).toBe("Tamsu could not load this invitation.");
    expect(invitationErrorText("nonsense")).toBe("Tamsu could not load this invitation.");
  });

  it("reads expiry times and admin hints", () => {
    const at = new Date(2026, 2, 4, 9, 5).toISOString();
    expect(invitationExpiryText(at)).toBe("Invitation expires Mar 4, 09:05");
    expect(invitationExpiryText(at, true)).toBe("Expires Mar 4, 09:05");
    expect(invitationExpiryText(null)).toBe("Invitation expires soon");
    expect(invitationExpiryText("garbage", true)).toBe("Invitation expires soon");
    expect(askAdminText(["Ana"])).toBe("Ask Ana to share a link or make you an admin.");
    expect(askAdminText(["Ana", "Bo"])).toBe("Ask a group admin to share a link or make you an admin.");
    expect(invitationGroupId("group:abc")).toBe("abc");
  });
});
