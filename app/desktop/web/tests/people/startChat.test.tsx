import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { groupEnvelopeFor, type GroupSendInput } from "../../src/groups/groupSend";
import { controlSender, controlSendInput } from "../../src/groups/groupControl";
import type { Contact } from "../../src/people/contactRecords";
import type { ContactsStore } from "../../src/people/contactsStore";
import { latestOwnAgentChat, popoverPlacement, startGroup } from "../../src/people/startChat";
import { StartChatPopover, type StartChatActions } from "../../src/people/StartChatPopover";
import type { ChatConversation } from "../../src/chats/conversation";

const contact = (accountId: string, displayName: string, kind: Contact["kind"] = "person"): Contact => ({
  accountId,
  displayName,
  tamsuId: null,
  avatarUrl: null,
  nodeId: null,
  createdAt: null,
  kind,
  cloudAgentId: null,
  supportTicketEnabled: false,
});
const ana = contact("acct_ana", "Ana");
const bo = contact("acct_bo", "Bo");
const support = contact("acct_support", "Tamsu Support", "system_agent");

describe("group control messages of the people views", () => {
  it("become group envelopes addressed to the other members, the creator acting as admin", () => {
    const input = controlSendInput(
      {
        kind: "group-invite",
        targetAccountIds: ["acct_ana", "acct_bo", "acct_me"],
        groupId: "session:group:1",
        groupSpaceId: "session:group:1",
        groupTitle: "Ana, Bo",
        createdByAccountId: null,
        participants: [
          { accountId: "", displayName: "", role: "admin" },
          { accountId: "acct_ana", displayName: "Ana", role: "person" },
        ],
      },
      "acct_me",
    );
    expect(input.targetAccountIds).toEqual(["acct_ana", "acct_bo"]);
    expect(input.createdByAccountId).toBe("acct_me");
    const { envelope, recipients } = groupEnvelopeFor(
      input,
      { accountId: "acct_me", displayName: "Me", index: null },
      [],
    );
    expect(recipients.sort()).toEqual(["acct_ana", "acct_bo"]);
    expect(envelope.actor).toMatchObject({ accountId: "acct_me", role: "admin" });
    expect(envelope.participants.find((p) => p.accountId === "acct_me")).toMatchObject({ role: "admin" });
  });

  it("sends nothing without a recipient and refuses when signed out", async () => {
    const send = vi.fn(async (_input: GroupSendInput) => {});
    const base = {
      kind: "group-update" as const,
      groupId: "g",
      groupSpaceId: "g",
      groupTitle: "G",
      createdByAccountId: "acct_me",
    };
    await controlSender("acct_me", send)({ ...base, targetAccountIds: ["acct_me"] });
    expect(send).not.toHaveBeenCalled();
    await controlSender("acct_me", send)({ ...base, targetAccountIds: ["acct_ana"], actorRole: "person" });
    expect(send.mock.calls[0][0].actor).toEqual({ role: "person" });
    await expect(controlSender(null, send)({ ...base, targetAccountIds: ["acct_ana"] })).rejects.toThrow(
      "Not signed in.",
    );
  });

  it("creates a group of two contacts, invites them and opens it; a failed invite keeps the group with a warning", async () => {
    const commands: Array<[string, unknown]> = [];
    const sent: GroupSendInput[] = [];
    const opened: string[] = [];
    let failInvite = false;
    const deps = {
      command: (async (name: string, args: unknown) => void commands.push([name, args])) as never,
      sendControl: controlSender("acct_me", async (input) => {
        if (failInvite) throw new Error("offline");
        sent.push(input);
      }),
      now: () => 1000,
      uuid: () => "u1",
      open: async (id: string) => void opened.push(id),
    };
    const first = await startGroup(
      { profileIdentityId: "human:acct_me", viewerAccountId: "acct_me", chosen: [ana, bo, ana], name: "" },
      deps,
    );
    expect(first).toEqual({ sessionId: "session:group:u1", warning: null });
    expect(opened).toEqual(["session:group:u1"]);
    const created = commands.find(([name]) => name === "desktop_canonical_open_or_create_session_fast")![1] as {
      request: { participantIdentityIds: string[]; metadata: { groupSpaceId: string } };
    };
    expect(created.request.participantIdentityIds).toEqual(["human:acct_ana", "human:acct_bo"]);
    // Every identity saved carries the display name the back end requires.
    for (const [name, args] of commands)
      if (name === "desktop_canonical_upsert_identity_fast")
        expect((args as { request: { displayName?: string } }).request.displayName).toBeTruthy();
    expect(sent[0]).toMatchObject({
      kind: "group-invite",
      groupId: "session:group:u1",
      groupTitle: "Ana, Bo",
      targetAccountIds: ["acct_ana", "acct_bo"],
    });
    failInvite = true;
    const second = await startGroup(
      { profileIdentityId: "human:acct_me", viewerAccountId: "acct_me", chosen: [ana, bo], name: "Climbers" },
      deps,
    );
    expect(second.warning).toBe("Group created, but Cloud invites failed: offline");
    await expect(
      startGroup(
        { profileIdentityId: "human:acct_me", viewerAccountId: "acct_me", chosen: [ana, ana], name: "" },
        deps,
      ),
    ).rejects.toThrow("Select at least 2 people to start a group.");
  });

  it("finds the own agent's latest chat and places the popover", () => {
    const c = (id: string, type: ChatConversation["type"], updatedAtMs: number, archived = false) =>
      ({ id, type, updatedAtMs, archived }) as ChatConversation;
    expect(
      latestOwnAgentChat([
        c("a", "owned-agent", 5),
        c("b", "owned-agent", 9),
        c("c", "owned-agent", 20, true),
        c("draft:local-chat", "owned-agent", 30),
        c("p", "person", 40),
      ])?.id,
    ).toBe("b");
    expect(latestOwnAgentChat([c("p", "person", 1)])).toBeNull();
    expect(popoverPlacement(null, 800)).toEqual({ left: 92, top: 74, width: 284 });
    expect(popoverPlacement({ right: 60, top: 700 }, 800)).toEqual({ left: 70, top: 580, width: 284 });
    expect(popoverPlacement({ right: 60, top: 2 }, 800)).toEqual({ left: 70, top: 10, width: 284 });
  });
});

function fakeStore(contacts: Contact[]): ContactsStore {
  const snapshot = { contacts, requests: [], loading: false, error: null, initialLoadSettled: true };
  return {
    subscribe: () => () => {},
    snapshot: () => snapshot,
    getSnapshot: () => snapshot,
  } as unknown as ContactsStore;
}

describe("the Start a chat popover", () => {
  it("starts a group only from two approved people, with the default name as placeholder", async () => {
    const createGroup = vi.fn(async () => {});
    const actions: StartChatActions = { chatWithContact: vi.fn(), agents: [], chatWithAgent: vi.fn(), createGroup };
    const closed = vi.fn();
    render(
      <StartChatPopover
        store={fakeStore([ana, bo, support])}
        ownAccountId="acct_me"
        anchor={null}
        actions={actions}
        onClose={closed}
      />,
    );
    fireEvent.click(screen.getByRole("menuitem", { name: "Start group" }));
    const list = screen.getByRole("list", { name: "Approved contacts" });
    expect(list.textContent).not.toContain("Tamsu Support");
    expect(screen.getByLabelText("Group name").getAttribute("placeholder")).toBe("Group name (optional)");
    fireEvent.click(screen.getByRole("button", { name: "Ana" }));
    expect((screen.getByRole("button", { name: "Pick 2 people" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Select at least 2 contacts.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Bo" }));
    expect(screen.getByRole("button", { name: "✓ Bo" })).toBeTruthy();
    expect(screen.getByLabelText("Group name").getAttribute("placeholder")).toBe("Ana, Bo");
    fireEvent.click(screen.getByRole("button", { name: "Create group" }));
    await waitFor(() => expect(closed).toHaveBeenCalled());
    expect(createGroup).toHaveBeenCalledWith([ana, bo], "");
  });

  it("gives the focus back only when it is still in the popover once the group is made", async () => {
    for (const movedOn of [false, true]) {
      let made: () => void = () => {};
      const createGroup = vi.fn(() => new Promise<void>((resolve) => (made = resolve)));
      const actions: StartChatActions = { chatWithContact: vi.fn(), agents: [], chatWithAgent: vi.fn(), createGroup };
      const closed = vi.fn();
      const { unmount } = render(
        <>
          <input aria-label="Elsewhere" />
          <StartChatPopover
            store={fakeStore([ana, bo])}
            ownAccountId="acct_me"
            anchor={null}
            actions={actions}
            onClose={closed}
          />
        </>,
      );
      fireEvent.click(screen.getByRole("menuitem", { name: "Start group" }));
      fireEvent.click(screen.getByRole("button", { name: "Ana" }));
      fireEvent.click(screen.getByRole("button", { name: "Bo" }));
      const create = screen.getByRole("button", { name: "Create group" });
      create.focus();
      fireEvent.click(create);
      if (movedOn) screen.getByLabelText("Elsewhere").focus();
      made();
      await waitFor(() => expect(closed).toHaveBeenCalledWith(!movedOn));
      unmount();
    }
  });

  it("lists the own agent and the account's cloud agents, and chats with the one chosen", async () => {
    const scout = {
      id: "cloud-agent:cloud_agent_scout",
      name: "Scout",
      cloudAgent: { cloudAgentId: "cloud_agent_scout" } as never,
    };
    const chatWithAgent = vi.fn(async () => {});
    const actions: StartChatActions = {
      chatWithContact: vi.fn(),
      agents: [{ id: "own-agent", name: "Ana's Tamsu" }, scout],
      chatWithAgent,
      createGroup: vi.fn(),
    };
    const closed = vi.fn();
    render(
      <StartChatPopover
        store={fakeStore([])}
        ownAccountId="acct_me"
        anchor={null}
        actions={actions}
        onClose={closed}
      />,
    );
    fireEvent.click(screen.getByRole("menuitem", { name: "Chat with agent" }));
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual(["Ana's Tamsu", "Scout"]);
    fireEvent.click(screen.getByRole("button", { name: "Scout" }));
    await waitFor(() => expect(closed).toHaveBeenCalled());
    expect(chatWithAgent).toHaveBeenCalledWith(scout);
  });

  it("shows a refusal and stays open; Back returns to the menu; empty lists say so", async () => {
    const actions: StartChatActions = {
      chatWithContact: vi.fn(),
      agents: [],
      chatWithAgent: vi.fn(),
      createGroup: vi.fn(async () =>
        Promise.reject(new Error("Approve people as contacts before adding them to a group.")),
      ),
    };
    const closed = vi.fn();
    render(
      <StartChatPopover
        store={fakeStore([ana, bo])}
        ownAccountId="acct_me"
        anchor={null}
        actions={actions}
        onClose={closed}
      />,
    );
    fireEvent.click(screen.getByRole("menuitem", { name: "Start group" }));
    fireEvent.click(screen.getByRole("button", { name: "Ana" }));
    fireEvent.click(screen.getByRole("button", { name: "Bo" }));
    fireEvent.click(screen.getByRole("button", { name: "Create group" }));
    await screen.findByText("Approve people as contacts before adding them to a group.");
    expect(closed).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Chat with agent" }));
    expect(screen.getByText("No agents available.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Chat with contact" }));
    fireEvent.click(screen.getByRole("button", { name: "Bo" }));
    await waitFor(() => expect(actions.chatWithContact).toHaveBeenCalledWith(bo));
  });
});
