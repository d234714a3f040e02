import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { GroupPanels } from "../../src/groups/GroupPanels";
import type { GroupSendInput } from "../../src/groups/groupSend";
import { createWindowState } from "../../src/app/windowComposition";
import { WindowContext } from "../../src/window/windowContext";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";

const me = "human:acct_me";
const calls: Array<[string, Record<string, unknown>]> = [];

const catalog = () => ({
  profile: { id: "p", displayName: "Mia", humanIdentityId: me },
  identities: [
    { id: me, kind: "human", displayName: "Mia" },
    { id: "human:acct_ann", kind: "human", displayName: "Ann" },
    { id: "human:acct_bo", kind: "human", displayName: "Bo" },
  ],
  sessions: [
    {
      id: "session:group:s1",
      kind: "group",
      title: "New session",
      status: "active",
      createdByIdentityId: me,
      metadata: {
        groupSpaceId: "session:group:s1",
        customName: "Crew",
        cloudUnreadCount: 4,
        titleSource: "manual",
        avatarAccountIds: ["acct_ann"],
      },
      createdAtMs: 1,
      updatedAtMs: 5,
    },
    {
      id: "session:direct-person:d1",
      kind: "direct-person",
      title: "Plans",
      status: "active",
      createdByIdentityId: me,
      primaryIdentityId: "human:acct_bo",
      metadata: {},
      createdAtMs: 1,
      updatedAtMs: 4,
    },
  ],
  participants: [
    { sessionId: "session:group:s1", identityId: me, role: "admin", state: "active" },
    { sessionId: "session:group:s1", identityId: "human:acct_ann", role: "person", state: "active" },
    { sessionId: "session:direct-person:d1", identityId: me, role: "self", state: "active" },
    { sessionId: "session:direct-person:d1", identityId: "human:acct_bo", role: "person", state: "active" },
  ],
  messages: [],
});

beforeEach(() => {
  calls.length = 0;
  (window as unknown as { __TAMSU__: unknown }).__TAMSU__ = {
    listen: async () => () => undefined,
    invoke: async (name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      return null;
    },
  };
});

afterEach(() => {
  delete (window as unknown as { __TAMSU__?: unknown }).__TAMSU__;
  document.body.innerHTML = "";
});

async function setup() {
  const sent: GroupSendInput[] = [];
  const store = new WorkspaceStore({
    invoke: async <T,>(name: string): Promise<T> => {
      if (name === "desktop_canonical_session_catalog") return catalog() as T;
      if (name === "desktop_canonical_session_messages") return { messages: [] } as T;
      return { activeSessionId: "draft:local-chat", sessions: [] } as T;
    },
    watchTurn: () => () => undefined,
    inDesktopShell: true,
    humanIdentityId: me,
    store: null,
    sendGroupControl: async (input) => void sent.push(input),
  });
  await store.load();
  const state = createWindowState();
  render(
    <WindowContext.Provider value={state}>
      <GroupPanels accountId="acct_me" store={store} />
    </WindowContext.Provider>,
  );
  return { store, sent, notices: state.notices };
}

describe("what the rail's group rows open", () => {
  it("the channel dialog announces the channel to the members first, then makes its session from the root", async () => {
    const { store, sent, notices } = await setup();
    notices.createInSpace.notify({
      spaceKey: "group:session:group:s1",
      kind: "group",
      title: "Crew",
      sessionIds: ["session:group:s1"],
    });
    const dialog = await screen.findByRole("dialog", { name: "Create channel" });
    expect(dialog.textContent).toContain("Choose a name for this channel in Crew.");
    const field = screen.getByRole("textbox", { name: "Channel name" }) as HTMLInputElement;
    expect([field.placeholder, field.maxLength]).toEqual(["e.g. Announcements", 200]);
    fireEvent.change(field, { target: { value: " News " } });
    fireEvent.click(screen.getByRole("button", { name: "Create channel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(sent[0]).toMatchObject({
      kind: "group-invite",
      channelCreated: true,
      groupId: "session:group:s1",
      targetAccountIds: ["acct_ann"],
      sessionTitle: { title: "News", titleSource: "manual", titleRevision: 1 },
    });
    expect(sent[0].participants?.map((p) => [p.accountId, p.role])).toEqual([
      ["acct_me", "admin"],
      ["acct_ann", "person"],
    ]);
    const [name, args] = calls.find(([command]) => command === "desktop_canonical_open_or_create_session_fast")!;
    expect(name).toBeTruthy();
    const request = (args as { request: Record<string, unknown> }).request;
    expect(request).toMatchObject({
      kind: "group",
      title: "News",
      createdByIdentityId: me,
      participantIdentityIds: [me, "human:acct_ann"],
    });
    expect(request.metadata).toEqual(
      expect.objectContaining({
        avatarAccountIds: ["acct_ann"],
        continuedFromSessionId: "session:group:s1",
        customName: "Crew",
        sessionTitleSource: "manual",
        groupSpaceId: "session:group:s1",
      }),
    );
    expect(request.metadata).not.toHaveProperty("cloudUnreadCount");
    expect(request.metadata).not.toHaveProperty("titleSource");
    expect(store.getSnapshot().activeConvId).toBe(request.id);
  });

  it("a refused channel keeps the dialog open with the reason", async () => {
    const { sent, notices } = await setup();
    (window as unknown as { __TAMSU__: { invoke: unknown } }).__TAMSU__.invoke = async () => {
      throw new Error("disk full");
    };
    notices.createInSpace.notify({ spaceKey: "group:session:group:s1", kind: "group" });
    fireEvent.change(await screen.findByRole("textbox", { name: "Channel name" }), { target: { value: "News" } });
    fireEvent.click(screen.getByRole("button", { name: "Create channel" }));
    await screen.findByText("disk full");
    expect(sent).toHaveLength(1);
  });

  it("group management opens on the group's panel; a rename lays the name over the stored metadata", async () => {
    const { sent, notices } = await setup();
    notices.openGroupManagement.notify("session:group:s1");
    await screen.findByRole("dialog", { name: "Group management" });
    fireEvent.click(screen.getByRole("button", { name: "Manage" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Group name" }), { target: { value: "Team" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(sent.some((input) => input.kind === "group-title-update")).toBe(true));
    const update = calls.find(([command]) => command === "desktop_canonical_update_session_metadata")![1] as {
      request: { metadata: Record<string, unknown>; requestedByIdentityId: string };
    };
    expect(update.request.requestedByIdentityId).toBe(me);
    expect(update.request.metadata).toMatchObject({
      customName: "Team",
      avatarAccountIds: ["acct_ann"],
      cloudUnreadCount: 4,
      groupSpaceId: "session:group:s1",
    });
  });

  it("a person's space makes a new direct session with that person", async () => {
    const { store, notices } = await setup();
    notices.createInSpace.notify({
      spaceKey: "direct-human:human:acct_bo",
      kind: "direct-human",
      title: "Bo",
      sessionIds: ["session:direct-person:d1"],
    });
    await waitFor(() =>
      expect(calls.some(([command]) => command === "desktop_canonical_open_or_create_session_fast")).toBe(true),
    );
    const request = (
      calls.find(([command]) => command === "desktop_canonical_open_or_create_session_fast")![1] as {
        request: Record<string, unknown>;
      }
    ).request;
    expect(request).toMatchObject({
      kind: "direct-person",
      title: "New session",
      status: "active",
      createdByIdentityId: me,
      primaryIdentityId: "human:acct_bo",
      participantIdentityIds: ["human:acct_bo"],
      metadata: { sourceParticipantSpaceId: "direct-human:human:acct_bo" },
    });
    expect(String(request.id)).toMatch(/^session:direct-person:[0-9a-f-]{36}$/);
    await waitFor(() => expect(store.getSnapshot().activeConvId).toBe(request.id));
  });
});
