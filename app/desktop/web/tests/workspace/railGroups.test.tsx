import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatConversation, ConversationParticipant } from "../../src/chats/conversation";
import { contactSpaces, railEntry, viewerMayRename } from "../../src/chats/sidebar";
import { SessionRail, type SessionRailProps } from "../../src/workspace/SessionRail";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";
import type { CloudChatPort } from "../../src/workspace/cloudChatStore";
import type { GroupSendInput } from "../../src/groups/groupSend";

const me = "human:acct_me";
const person = (id: string, name: string, role = "member"): ConversationParticipant => ({
  id,
  kind: "human",
  role,
  name,
});
const agent: ConversationParticipant = { id: "agent:local", kind: "agent", role: "member", name: "Tamsu" };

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

describe("participant spaces from canonical participants", () => {
  const members = [person(me, "Me", "admin"), person("human:acct_ann", "Ann"), person("human:acct_bo", "Bo"), agent];

  it("groups channels by space, names the group by the timed custom name, and reads its admins from the root", () => {
    const root = conversation("session:group:g1", {
      participantSpaceId: "session:group:g1",
      customGroupName: "Root name",
      canonicalParticipants: members,
      groupCreatorIdentityId: me,
      groupAdminIdentityIds: ["human:acct_bo"],
      updatedAtMs: 1,
    });
    const renamed = conversation("session:group:c2", {
      participantSpaceId: "session:group:g1",
      customGroupName: "Newer name",
      groupNameUpdatedAtMs: 50,
      canonicalParticipants: members,
      updatedAtMs: 3,
    });
    const untimed = conversation("session:group:c3", {
      participantSpaceId: "session:group:g1",
      customGroupName: "Ignored",
      canonicalParticipants: members,
      updatedAtMs: 2,
    });
    const direct = conversation("session:direct-person:x", {
      type: "person",
      canonicalParticipants: [person(me, "Me"), person("human:acct_ann", "Ann")],
      updatedAtMs: 9,
    });
    const unnamed = conversation("session:group:g2", {
      participantSpaceId: "g2",
      canonicalParticipants: [
        person(me, "Me"),
        person("human:acct_cy", "Cy"),
        person("human:acct_ann", "Ann"),
        person("human:acct_bo", "Bo"),
      ],
      updatedAtMs: 0,
    });
    const spaces = contactSpaces([root, renamed, untimed, direct, unnamed].map((c) => railEntry(c, me)));
    expect(spaces.map((s) => [s.key, s.kind, s.title, s.sessions.map((x) => x.id)])).toEqual([
      ["direct-human:human:acct_ann", "direct-human", "Ann", ["session:direct-person:x"]],
      ["group:session:group:g1", "group", "Newer name", ["session:group:c2", "session:group:c3", "session:group:g1"]],
      ["group:g2", "group", "Ann, Bo +1 more", ["session:group:g2"]],
      ["self:local", "self", "Saved Messages", []],
    ]);
    expect(spaces[1].adminIds?.sort()).toEqual([me, "human:acct_bo"].sort());
  });

  it.each([
    ["creator", { groupCreatorIdentityId: me }, true],
    ["listed admin", { groupCreatorIdentityId: "human:acct_ann", groupAdminIdentityIds: [me] }, true],
    [
      "admin role",
      { groupCreatorIdentityId: "human:acct_ann", canonicalParticipants: [person(me, "Me", "admin")] },
      true,
    ],
    ["plain member", { groupCreatorIdentityId: "human:acct_ann", canonicalParticipants: [person(me, "Me")] }, false],
    ["not a group", { type: "person" as const }, true],
  ])("rename is offered to a %s: %s", (_name, extra, expected) => {
    expect(viewerMayRename(conversation("session:group:g", extra), me)).toBe(expected);
  });
});

describe("the rail's group rows and menus", () => {
  // jsdom lays nothing out; the list measures a viewport of this size.
  const sizes = ["offsetHeight", "offsetWidth"].map(
    (key) => [key, Object.getOwnPropertyDescriptor(HTMLElement.prototype, key)] as const,
  );
  beforeEach(() => {
    for (const [key] of sizes)
      Object.defineProperty(HTMLElement.prototype, key, { configurable: true, get: () => 800 });
  });
  afterEach(() => {
    for (const [key, descriptor] of sizes)
      if (descriptor) Object.defineProperty(HTMLElement.prototype, key, descriptor);
  });
  let redraw: (changed: Partial<SessionRailProps>) => void = () => {};
  function rail(overrides: Partial<SessionRailProps> = {}) {
    const props: SessionRailProps = {
      conversations: [],
      activeId: "",
      channel: "contact",
      search: "",
      error: null,
      onChannel: vi.fn(),
      onSearch: vi.fn(),
      onSelect: vi.fn(),
      onCreate: vi.fn(),
      onRename: vi.fn(),
      onArchive: vi.fn(),
      onRestore: vi.fn(),
      onPin: vi.fn(),
      onMute: vi.fn(),
      onMarkUnread: vi.fn(),
      onDelete: vi.fn(async () => null),
      showArchived: false,
      onToggleArchived: vi.fn(),
      viewerId: me,
      onGroupAction: vi.fn(),
      onGroupManagement: vi.fn(),
      onCreateInSpace: vi.fn(),
      ...overrides,
    };
    const view = render(<SessionRail {...props} />);
    redraw = (changed) => view.rerender(<SessionRail {...props} {...changed} />);
    return props;
  }
  const members = [person(me, "Me"), person("human:acct_ann", "Ann"), person("human:acct_bo", "Bo")];

  it("a group offers management, a new channel and its menu; the actions carry the space's sessions", async () => {
    const channels = [
      conversation("session:group:a", {
        participantSpaceId: "s1",
        customGroupName: "Crew",
        canonicalParticipants: members,
        muted: true,
        groupCreatorIdentityId: "human:acct_ann",
      }),
      conversation("session:group:b", { participantSpaceId: "s1", canonicalParticipants: members, muted: true }),
    ];
    const props = rail({ conversations: channels, pinnedGroups: new Set(["group:s1"]) });
    fireEvent.click(await screen.findByRole("button", { name: "Group management" }));
    expect(props.onGroupManagement).toHaveBeenCalledWith("group:s1");
    fireEvent.click(screen.getByRole("button", { name: "Create session in Crew" }));
    expect(props.onCreateInSpace).toHaveBeenCalledWith(expect.objectContaining({ key: "group:s1", kind: "group" }));
    fireEvent.contextMenu(screen.getByText("Crew").closest("[role=listitem]")!);
    const menu = screen.getByRole("menu", { name: "Actions for Crew" });
    expect([...menu.querySelectorAll("[role=menuitem]")].map((item) => item.textContent)).toEqual([
      "Unpin group",
      "Mark group as read",
      "Unmute group",
      "Archive group",
    ]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Archive group" }));
    expect(props.onGroupAction).toHaveBeenCalledWith("group:s1", ["session:group:a", "session:group:b"], "archive");
    expect(screen.queryByRole("menu")).toBeNull();
    // A plain member is not offered the channel's rename.
    fireEvent.click(screen.getByRole("button", { name: /Crew/, expanded: false }));
    fireEvent.contextMenu(screen.getAllByRole("button").find((b) => b.classList.contains("tamsu-rail-row"))!);
    expect(screen.queryByRole("menuitem", { name: "Rename…" })).toBeNull();
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("a person's space with a blank chat cannot make another; the shown chat's space opens by itself", async () => {
    const blank = conversation("session:direct-person:2", {
      type: "person",
      name: "New chat",
      messages: [],
      canonicalParticipants: [person(me, "Me"), person("human:acct_ann", "Ann")],
    });
    const used = conversation("session:direct-person:1", {
      type: "person",
      name: "Plans",
      canonicalParticipants: [person(me, "Me"), person("human:acct_ann", "Ann")],
    });
    rail({ conversations: [blank, used], activeId: "session:direct-person:1" });
    const create = await screen.findByRole("button", {
      name: "New session unavailable in Ann: a blank chat already exists",
    });
    expect(create).toHaveProperty("disabled", true);
    expect(create.getAttribute("title")).toBe("Send a message in the blank chat before creating another session");
    expect(screen.getByRole("button", { name: /Ann/, expanded: true })).toBeTruthy();
    expect(screen.getByText("Plans")).toBeTruthy();
  });

  it("rows follow each chat drawn anew: what it shows, the order, the channel whose chats did not change", async () => {
    const direct = (id: string, name: string, text: string, updatedAtMs: number) =>
      conversation(`session:direct-person:${id}`, {
        type: "person",
        name,
        messages: [{ role: "user", sender: name, text, time: "" }],
        canonicalParticipants: [person(me, "Me"), person(`human:acct_${id}`, name)],
        updatedAtMs,
      });
    const own = { ...conversation("own"), type: "owned-agent" as const, name: "Own plans", updatedAtMs: 1 };
    const rows = () =>
      [...document.querySelectorAll(".tamsu-rail-row")].map((row) => [
        row.querySelector(".tamsu-rail-title")?.textContent,
        row.querySelector(".tamsu-rail-preview")?.textContent,
      ]);
    const ann = direct("ann", "Ann", "hi", 2);
    const bo = direct("bo", "Bo", "hello", 1);
    rail({ conversations: [ann, bo, own] });
    await screen.findByText("Ann");
    expect(rows()).toEqual([
      ["Ann", "hi"],
      ["Bo", "hello"],
    ]);
    // A message in Ann's chat: her row says it, in the same place.
    redraw({ conversations: [direct("ann", "Ann", "lunch at noon?", 3), bo, own] });
    expect(rows()).toEqual([
      ["Ann", "lunch at noon?"],
      ["Bo", "hello"],
    ]);
    // Then one in Bo's: his row goes first; then one in a group, whose taller row goes first, each row at its height.
    const later = [direct("ann", "Ann", "lunch at noon?", 3), direct("bo", "Bo", "yes", 4), own];
    redraw({ conversations: later });
    expect(rows()).toEqual([
      ["Bo", "yes"],
      ["Ann", "lunch at noon?"],
    ]);
    const crew = conversation("session:group:crew", {
      participantSpaceId: "crew",
      customGroupName: "Crew",
      canonicalParticipants: [person(me, "Me"), person("human:acct_ann", "Ann"), person("human:acct_bo", "Bo")],
      updatedAtMs: 0,
    });
    const layout = () =>
      [...document.querySelectorAll<HTMLElement>("[role=list] > [role=listitem]")].map((row) => [
        row.querySelector(".tamsu-rail-title, .tamsu-space-title span")?.textContent,
        row.style.height,
        row.style.transform,
      ]);
    redraw({ conversations: [...later, crew] });
    expect(layout()).toEqual([
      ["Bo", "46px", "translateY(0px)"],
      ["Ann", "46px", "translateY(46px)"],
      ["Crew", "64px", "translateY(92px)"],
      ["Saved Messages", "64px", "translateY(156px)"],
    ]);
    redraw({ conversations: [...later, { ...crew, updatedAtMs: 9 }] });
    expect(layout()).toEqual([
      ["Crew", "64px", "translateY(0px)"],
      ["Bo", "46px", "translateY(64px)"],
      ["Ann", "46px", "translateY(110px)"],
      ["Saved Messages", "64px", "translateY(156px)"],
    ]);
    redraw({ conversations: later, channel: "agent" });
    expect(rows()).toEqual([["Own plans", "hi"]]);
    // The same record seen by another viewer: the other participant is the one named.
    const seenByAnn = railEntry(later[0], "human:acct_ann");
    expect([railEntry(later[0], me).others.map((p) => p.id), seenByAnn.others.map((p) => p.id)]).toEqual([
      ["human:acct_ann"],
      [me],
    ]);
  });

  it("forks can be hidden under their parent but the one on the way to the shown chat stays", async () => {
    const agentChat = (id: string, parent?: string): ChatConversation => ({
      ...conversation(id),
      type: "owned-agent",
      name: id,
      forkedFromSessionId: parent,
      updatedAtMs: 10 - id.length,
    });
    const forks = [agentChat("root"), ...Array.from({ length: 6 }, (_, index) => agentChat(`fork${index}`, "root"))];
    rail({ conversations: forks, channel: "agent", activeId: "fork3" });
    const toggle = await screen.findByRole("button", { name: "Hide forks" });
    expect(toggle.getAttribute("title")).toBe("6 forks of this session");
    fireEvent.click(toggle);
    const titles = () => [...document.querySelectorAll(".tamsu-rail-title")].map((node) => node.textContent);
    expect(titles()).toEqual(["root", "fork3"]);
    fireEvent.click(screen.getByRole("button", { name: "Show forks" }));
    expect(titles()).toHaveLength(7);
  });
});

describe("group and rename actions of the store", () => {
  const canonical = (id: string, extra: Record<string, unknown> = {}) => ({
    id,
    kind: "group",
    title: "Crew",
    status: "active",
    createdByIdentityId: me,
    metadata: { groupSpaceId: "s1", adminIdentityIds: [me] },
    createdAtMs: 1,
    updatedAtMs: 5,
    ...extra,
  });
  function setup(options: { refuse?: string[]; control?: (input: GroupSendInput) => Promise<void> } = {}) {
    const calls: Array<[string, unknown]> = [];
    const catalog = {
      profile: { id: "p", displayName: "Mia", humanIdentityId: me },
      identities: [
        { id: me, kind: "human", displayName: "Mia" },
        { id: "human:acct_ann", kind: "human", displayName: "Ann" },
      ],
      sessions: [canonical("session:group:a"), canonical("session:group:b")],
      participants: ["session:group:a", "session:group:b"].flatMap((sessionId) => [
        { sessionId, identityId: me, role: "admin", state: "active" },
        { sessionId, identityId: "human:acct_ann", role: "member", state: "active" },
      ]),
      messages: [],
    };
    const invoke = async <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([name, args]);
      if (options.refuse?.includes(name)) throw new Error(`${name} failed`);
      if (name === "desktop_canonical_session_catalog" || name === "desktop_canonical_rename_session")
        return structuredClone(catalog) as T;
      if (name === "desktop_canonical_session_messages") return { messages: [] } as T;
      if (name === "desktop_chat_sync_unread_counts") return [{ sessionId: "session:group:b", unreadCount: 2 }] as T;
      return { activeSessionId: "draft:local-chat", sessions: [] } as T;
    };
    const flags: string[] = [];
    const port: CloudChatPort = {
      visibility: async () => ({
        hiddenSessionIds: [],
        deletedSessionIds: [],
        unreadSessionIds: ["session:group:a"],
        pinnedSessionIds: [],
        mutedSessionIds: [],
        pinnedGroupSpaceIds: [],
      }),
      setFlag: async (id, flag, on) => {
        flags.push(`${flag} ${on} ${id}`);
        if (options.refuse?.includes(flag)) throw new Error("cloud refused");
      },
      removeSession: async () => undefined,
      groupFlag: async (id, flag, on) => void flags.push(`group ${flag} ${on} ${id}`),
      markRead: async (id) => void flags.push(`read ${id}`),
    };
    const sent: GroupSendInput[] = [];
    const store = new WorkspaceStore({
      invoke,
      watchTurn: () => () => undefined,
      inDesktopShell: true,
      humanIdentityId: me,
      store: null,
      cloud: port,
      now: () => 1000,
      uuid: () => "u1",
      sendGroupControl: options.control ?? (async (input) => void sent.push(input)),
    });
    return { store, calls, flags, sent };
  }
  const ids = ["session:group:a", "session:group:b"];

  it.each([
    ["pin", ["group pinned true s1"]],
    ["mute", ["muted true session:group:a", "muted true session:group:b"]],
    ["archive", ["group hidden true s1", "hidden true session:group:a", "hidden true session:group:b"]],
    ["read", ["unread false session:group:a", "read session:group:a", "read session:group:b"]],
  ] as const)("%s of a group reaches the cloud for the space or each session", async (action, expected) => {
    const { store, flags } = setup();
    await store.load();
    await store.groupAction("group:s1", [...ids], action);
    expect(flags).toEqual(expected);
    expect(store.getSnapshot().error).toBeNull();
    if (action === "pin") expect(store.getSnapshot().pinnedGroups.has("group:s1")).toBe(true);
    if (action === "archive")
      expect(
        store
          .getSnapshot()
          .conversations.filter((c) => c.archived)
          .map((c) => c.id),
      ).toEqual(ids);
  });

  it.each([
    ["mute", "muted", "Unable to mute group"],
    ["restore", "hidden", "Unable to restore group"],
  ] as const)("a refused %s shows the cloud's message", async (action, refused, _fallback) => {
    const { store } = setup({ refuse: [refused] });
    await store.load();
    await store.groupAction("group:s1", [...ids], action);
    expect(store.getSnapshot().error).toBe("cloud refused");
  });

  it("renaming a channel goes through the canonical store, writes its status row and sends the title to the members", async () => {
    const { store, calls, sent } = setup();
    await store.load();
    calls.length = 0;
    await store.renameSession("session:group:a", "  Plans  ");
    expect(calls.map(([name]) => name)).toEqual([
      "desktop_canonical_rename_session",
      "desktop_canonical_append_message",
      "desktop_chat_state",
    ]);
    expect(calls[0][1]).toEqual({
      request: { sessionId: "session:group:a", title: "Plans", requestedByIdentityId: me },
    });
    expect((calls[1][1] as { request: Record<string, unknown> }).request).toMatchObject({
      senderRole: "system",
      messageKind: "status",
      contentText: "Mia changed the channel name to Plans",
      content: { kind: "session-title-update", scope: "session", title: "Plans", actorDisplayName: "Mia" },
      status: "complete",
      sourceTransport: "desktop-local-session-update",
      sourceEventId: "desktop-local-session-update:session:group:a:session:1000",
    });
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({
      kind: "session-title-update",
      groupId: "session:group:a",
      groupSpaceId: "s1",
      targetAccountIds: ["acct_ann"],
      sessionTitle: { title: "Plans", updatedByAccountId: "acct_me" },
    });
    // Spaces only: nothing happens.
    calls.length = 0;
    await store.renameSession("session:group:a", "   ");
    expect(calls).toEqual([]);
  });

  it("a title that cannot reach the members keeps the rename; a refused rename reloads the catalogue", async () => {
    const failing = setup({ control: async () => Promise.reject(new Error("offline")) });
    await failing.store.load();
    await failing.store.renameSession("session:group:a", "Plans");
    expect(failing.store.getSnapshot().error).toBe("Session renamed, but hosted sync failed: offline");
    const refused = setup({ refuse: ["desktop_canonical_rename_session"] });
    await refused.store.load();
    refused.calls.length = 0;
    await refused.store.renameSession("session:group:a", "Plans");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(refused.store.getSnapshot().error).toBe("desktop_canonical_rename_session failed");
    expect(refused.calls.map(([name]) => name)).toContain("desktop_canonical_session_catalog");
    expect(refused.sent).toEqual([]);
  });

  it("the shown chat is read only on Chats; opening a chat marked unread reads it", async () => {
    const { store, flags } = setup();
    await store.load();
    await store.refreshUnreadHeads("acct_me");
    expect(store.getSnapshot().totalUnread).toBe(3);
    await store.select("session:group:a");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(flags).toEqual(["unread false session:group:a", "read session:group:a"]);
    await store.select("session:group:b");
    store.setNav("contacts");
    await store.readShown("session:group:b");
    expect(flags).toHaveLength(2);
    store.setNav("chats");
    await store.readShown("session:group:b");
    expect(flags.slice(2)).toEqual(["read session:group:b"]);
    expect(store.getSnapshot().totalUnread).toBe(0);
  });
});
