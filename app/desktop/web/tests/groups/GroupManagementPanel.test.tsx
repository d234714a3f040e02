import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { GroupManagementPanel, type GroupPanelActions } from "../../src/groups/GroupManagementPanel";
import { groupSpaceView } from "../../src/groups/groupSpace";
import type { Contact } from "../../src/people/contactRecords";
import { createWindowState } from "../../src/app/windowComposition";
import { WindowContext } from "../../src/window/windowContext";
import type { ChatConversation, ConversationParticipant } from "../../src/chats/conversation";

const me = "human:acct_me";
const person = (id: string, name: string, role = "person"): ConversationParticipant => ({
  id,
  kind: "human",
  role,
  name,
});
const contact = (accountId: string, displayName: string): Contact => ({
  accountId,
  tamsuId: null,
  displayName,
  avatarUrl: null,
  nodeId: null,
  createdAt: null,
  kind: "person",
  cloudAgentId: null,
  supportTicketEnabled: false,
});

function group(extraPeople: ConversationParticipant[] = []): ChatConversation {
  return {
    id: "session:group:s1",
    canonicalSessionId: "session:group:s1",
    name: "General",
    type: "group",
    directness: "Group chat",
    participants: [],
    messages: [],
    unread: 0,
    updatedAtMs: 1,
    updatedAtLabel: "",
    participantSpaceId: "session:group:s1",
    customGroupName: "Crew",
    groupCreatorIdentityId: me,
    canonicalParticipants: [person(me, "Me", "admin"), person("human:acct_ann", "Ann"), ...extraPeople],
  };
}

function actions(overrides: Partial<GroupPanelActions> = {}): GroupPanelActions {
  return {
    addMembers: vi.fn(async () => null),
    removeMember: vi.fn(async () => null),
    setAdmin: vi.fn(async () => null),
    rename: vi.fn(async () => null),
    sendMessage: vi.fn(async () => undefined),
    requestContact: vi.fn(async () => undefined),
    activeInvitations: vi.fn(async () => []),
    createInvitation: vi.fn(async () => ({
      invitationId: "inv1",
      inviteUrl: "https://tamsu.app/g/tok",
      expiresAt: null,
    })),
    revokeInvitation: vi.fn(async () => undefined),
    copy: vi.fn(async () => undefined),
    ...overrides,
  };
}

function panel(
  options: {
    viewer?: string;
    people?: ConversationParticipant[];
    contacts?: Contact[];
    actions?: GroupPanelActions;
  } = {},
) {
  const view = groupSpaceView([group(options.people)], options.viewer ?? me, "session:group:s1")!;
  const onClose = vi.fn();
  const given = options.actions ?? actions();
  const state = createWindowState();
  render(
    <WindowContext.Provider value={state}>
      <GroupManagementPanel
        view={view}
        viewerId={options.viewer ?? me}
        contacts={options.contacts ?? []}
        requests={[]}
        online={(id) => id === "acct_ann"}
        actions={given}
        onClose={onClose}
      />
    </WindowContext.Provider>,
  );
  return { onClose, actions: given, notices: state.notices };
}

afterEach(() => {
  document.body.innerHTML = "";
});

describe("the group management panel", () => {
  it("lets the creator make an admin, shows a local change whose cloud message failed, and closes by Escape or outside", async () => {
    const given = actions({
      setAdmin: vi.fn(async () => "Group admin changed locally, but Cloud sync failed: offline"),
    });
    const { onClose, notices } = panel({ actions: given });
    const dialog = screen.getByRole("dialog", { name: "Group management" });
    expect(within(dialog).getByText("2 members · Created locally · 2 people · 1 admin")).toBeTruthy();
    expect(screen.getByText("Ann is online")).toBeTruthy();
    const cards: unknown[] = [];
    const stopCards = notices.openContactCard.subscribe((request) => {
      cards.push(request);
      stopCards();
    });
    fireEvent.click(screen.getByRole("gridcell", { name: "Ann" }));
    expect(cards).toEqual([expect.objectContaining({ accountId: "acct_ann", name: "Ann", member: true })]);
    fireEvent.click(screen.getByRole("button", { name: "Manage Ann" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Make group admin" }));
    await screen.findByText("Group admin changed locally, but Cloud sync failed: offline");
    expect(given.setAdmin).toHaveBeenCalledWith(expect.objectContaining({ name: "Ann" }), true);
    // The creator's own role is never offered.
    fireEvent.click(screen.getByRole("button", { name: "Manage Me" }));
    expect(screen.queryByRole("menuitem", { name: "Remove admin role" })).toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(screen.getByLabelText("Close group management"));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("removes after confirming, one action at a time", async () => {
    let finish: (value: string | null) => void = () => undefined;
    const given = actions({ removeMember: vi.fn(() => new Promise<string | null>((resolve) => (finish = resolve))) });
    panel({ actions: given });
    fireEvent.click(screen.getByRole("button", { name: "Manage Ann" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Remove from group" }));
    const confirm = screen.getByRole("alertdialog", { name: "Remove Ann from this group?" });
    fireEvent.click(within(confirm).getByRole("button", { name: "Remove" }));
    expect(within(confirm).getByRole("button", { name: "Removing…" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Manage Ann" }));
    expect(screen.getByRole("menuitem", { name: "Make group admin" })).toHaveProperty("disabled", true);
    await act(async () => finish(null));
    expect(given.removeMember).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("a plain member may leave, sees no group settings, and is told to ask the admin for a link", async () => {
    const given = actions();
    panel({ viewer: "human:acct_ann", actions: given });
    expect(screen.queryByRole("button", { name: "Manage" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Manage Me" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Manage Ann" }));
    expect(screen.getAllByRole("menuitem").map((item) => item.textContent)).toEqual(["Leave group"]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Leave group" }));
    expect(screen.getByRole("alertdialog", { name: "Leave this group?" })).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "Add people" })[0]);
    fireEvent.click(screen.getByRole("tab", { name: "Share link" }));
    expect(screen.getByText("Only group admins can create invitation links")).toBeTruthy();
    expect(screen.getByText("Ask Me to share a link or make you an admin.")).toBeTruthy();
    expect(given.activeInvitations).not.toHaveBeenCalled();
  });

  it("adds chosen contacts who are not members; a failure keeps the choice and shows why", async () => {
    const given = actions({
      addMembers: vi
        .fn()
        .mockRejectedValueOnce(new Error("Could not add group members because the Cloud invite failed: down"))
        .mockResolvedValue(null),
    });
    panel({
      actions: given,
      contacts: [contact("acct_ann", "Ann"), contact("acct_bo", "Bo"), contact("acct_cy", "Cy")],
    });
    fireEvent.click(screen.getAllByRole("button", { name: "Add people" })[0]);
    const list = screen.getByRole("list", { name: "Contacts available to add" });
    expect(
      within(list)
        .getAllByRole("listitem")
        .map((item) => item.textContent),
    ).toEqual(["Bo", "Cy"]);
    expect(screen.getByRole("button", { name: "Select people to add" })).toHaveProperty("disabled", true);
    fireEvent.click(within(list).getByLabelText("Bo"));
    expect(screen.getByText("1 selected")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add 1 person" }));
    await screen.findByText("Could not add group members because the Cloud invite failed: down");
    fireEvent.click(screen.getByRole("button", { name: "Add 1 person" }));
    await waitFor(() => expect(screen.getByRole("grid", { name: "Group members" })).toBeTruthy());
    expect(given.addMembers).toHaveBeenLastCalledWith([expect.objectContaining({ accountId: "acct_bo" })]);
    fireEvent.change(screen.getByRole("searchbox", { name: "Search group members" }), { target: { value: "zz" } });
    expect(screen.getByText("No members match “zz”.")).toBeTruthy();
  });

  it("an admin creates, copies and revokes a share link", async () => {
    const given = actions();
    panel({ actions: given });
    fireEvent.click(screen.getAllByRole("button", { name: "Add people" })[0]);
    fireEvent.click(screen.getByRole("tab", { name: "Share link" }));
    expect(screen.getByText("Invite people to “Crew”")).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "Create invitation link" }));
    const field = await screen.findByRole("textbox", { name: "Group invitation link" });
    expect((field as HTMLInputElement).value).toBe("https://tamsu.app/g/tok");
    expect(screen.getByText("Invitation expires soon")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Copy invitation link" }));
    await screen.findByRole("button", { name: "Invitation link copied" });
    expect(given.copy).toHaveBeenCalledWith("https://tamsu.app/g/tok");
    fireEvent.click(screen.getByRole("button", { name: "Revoke link" }));
    await screen.findByRole("button", { name: "Create invitation link" });
    expect(given.revokeInvitation).toHaveBeenCalledWith("inv1");
  });

  it("an active link that is not at hand offers a new one; a failed listing says so", async () => {
    panel({
      actions: actions({
        activeInvitations: vi.fn(async () => [{ invitationId: "old", inviteUrl: null, expiresAt: null }]),
      }),
    });
    fireEvent.click(screen.getAllByRole("button", { name: "Add people" })[0]);
    fireEvent.click(screen.getByRole("tab", { name: "Share link" }));
    await screen.findByRole("button", { name: "Create new share link" });
    document.body.innerHTML = "";
    panel({ actions: actions({ activeInvitations: vi.fn(async () => Promise.reject(new Error("x"))) }) });
    fireEvent.click(screen.getAllByRole("button", { name: "Add people" })[0]);
    fireEvent.click(screen.getByRole("tab", { name: "Share link" }));
    await screen.findByText("Could not load active invitations.");
  });

  it("shows 19 members of 25 until Show all, and renames from the group settings", async () => {
    const crowd = Array.from({ length: 23 }, (_, i) =>
      person(`human:acct_p${String(i).padStart(2, "0")}`, `P${String(i).padStart(2, "0")}`),
    );
    const given = actions();
    panel({ people: crowd, actions: given });
    const grid = screen.getByRole("grid", { name: "Group members" });
    expect(within(grid).getAllByRole("row")).toHaveLength(19);
    fireEvent.click(screen.getByRole("button", { name: "Show all (6 more people)" }));
    expect(within(grid).getAllByRole("row")).toHaveLength(25);
    expect(screen.getByRole("button", { name: "Show less" })).toBeTruthy();
    // ArrowDown from the search moves into the grid; arrows move by 5 there.
    fireEvent.keyDown(screen.getByRole("searchbox", { name: "Search group members" }), { key: "ArrowDown" });
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Me");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement?.getAttribute("aria-label")).toBe("P03");
    fireEvent.click(screen.getByRole("button", { name: "Manage" }));
    const form = screen.getByRole("form", { name: "Group name" });
    expect(within(form).getByRole("button", { name: "Save" })).toHaveProperty("disabled", true);
    fireEvent.change(within(form).getByRole("textbox"), { target: { value: "  Team  " } });
    fireEvent.click(within(form).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(given.rename).toHaveBeenCalledWith("  Team  "));
  });

  it("keeps the focus in the group name field when the host draws the panel again", () => {
    const view = groupSpaceView([group()], me, "session:group:s1")!;
    const draw = () => (
      <GroupManagementPanel
        view={view}
        viewerId={me}
        contacts={[]}
        requests={[]}
        online={() => false}
        actions={actions()}
        onClose={() => {}}
      />
    );
    const { rerender } = render(draw());
    fireEvent.click(screen.getByRole("button", { name: "Manage" }));
    const field = within(screen.getByRole("form", { name: "Group name" })).getByRole("textbox");
    field.focus();
    rerender(draw());
    expect(document.activeElement).toBe(field);
  });
});
