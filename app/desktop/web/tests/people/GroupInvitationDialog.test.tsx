import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { GroupInvitationDialog, type InvitationClient } from "../../src/people/GroupInvitationDialog";
import { createWindowState } from "../../src/app/windowComposition";
import { WindowContext } from "../../src/window/windowContext";
import { CloudAuthError } from "../../src/cloud/request";

const preview = {
  name: "Climbers",
  memberCount: 1,
  inviter: { displayName: "Ana" },
  expiresAt: new Date(2026, 5, 1, 18, 30).toISOString(),
};

describe("the group invitation dialog", () => {
  it("shows an expired invitation's text and loads again on Try again", async () => {
    const resolve = vi
      .fn()
      .mockRejectedValueOnce(new CloudAuthError("Expired.", "group_invitation_expired", 410))
      .mockResolvedValueOnce(preview);
    const client: InvitationClient = { resolveGroupInvitation: resolve, acceptGroupInvitation: vi.fn() };
    render(<GroupInvitationDialog token="t" client={client} sessionToken={async () => "s"} onDismiss={() => {}} />);
    await screen.findByText("This invitation expired. Ask a group admin for a new link.");
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByText("1 member");
    expect(
      screen.getByText("Ana invited you to join. You will not add this person or any group member as a contact."),
    ).toBeTruthy();
    expect(screen.getByText("Invitation expires Jun 1, 18:30")).toBeTruthy();
    expect(resolve).toHaveBeenCalledTimes(2);
  });

  it("joins with the session, then opens the group; without a session it asks to sign in", async () => {
    const accept = vi.fn().mockResolvedValue({ status: "already_member", title: "Climbers", groupId: "g1" });
    const client: InvitationClient = {
      resolveGroupInvitation: vi.fn().mockResolvedValue(preview),
      acceptGroupInvitation: accept,
    };
    const dismissed = vi.fn();
    let session: string | null = null;
    const windowState = createWindowState();
    render(
      <WindowContext.Provider value={windowState}>
        <GroupInvitationDialog token="tok" client={client} sessionToken={async () => session} onDismiss={dismissed} />
      </WindowContext.Provider>,
    );
    await screen.findByText("1 member");
    fireEvent.click(screen.getByRole("button", { name: "Join group" }));
    await screen.findByText("Sign in to preview and join this group.");
    session = "s";
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByText("1 member");
    fireEvent.click(screen.getByRole("button", { name: "Join group" }));
    await screen.findByText("You are already in Climbers.");
    expect(accept).toHaveBeenCalledWith("s", "tok");
    const opened: unknown[] = [];
    const stop = windowState.notices.groupJoined.subscribe((group) => opened.push(group));
    fireEvent.click(screen.getByRole("button", { name: "Open group" }));
    stop();
    expect(opened).toEqual([{ status: "already_member", title: "Climbers", groupId: "g1" }]);
    expect(dismissed).toHaveBeenCalledTimes(1);
  });

  it("is dismissed by Escape", async () => {
    const dismissed = vi.fn();
    render(
      <GroupInvitationDialog
        token="t"
        client={{ resolveGroupInvitation: vi.fn().mockResolvedValue(preview), acceptGroupInvitation: vi.fn() }}
        sessionToken={async () => null}
        onDismiss={dismissed}
      />,
    );
    await screen.findByText("1 member");
    act(() => void fireEvent.keyDown(window, { key: "Escape" }));
    expect(dismissed).toHaveBeenCalledTimes(1);
  });
});
