import { describe, expect, it } from "vitest";
import { readRailWidth, SESSION_RAIL_WIDTH_KEY } from "../../src/window/railResize";
import { openingConversation } from "../../src/chats/chatState";
import {
  badgeText,
  clampDetailRail,
  clampSessionRail,
  documentTitle,
  minimumWindowWidth,
  railDestination,
  unreadBadgeLabel,
} from "../../src/window/layout";
import {
  directnessLabel,
  displayName,
  rowStatusIndicator,
  sessionPreview,
  titleFromMessage,
  totalUnread,
  type ChatConversation,
} from "../../src/chats/conversation";
import type { TurnView } from "../../src/transcript/types";
import {
  agentSessions,
  contactRows,
  contactSpaces,
  newSessionBlocked,
  tabTotals,
  type RailEntry,
} from "../../src/chats/sidebar";
import {
  ATTACHMENTS_KEY,
  DRAFTS_KEY,
  readComposerAttachments,
  readDrafts,
  setDraft,
  writeComposerAttachments,
  writeDrafts,
} from "../../src/composer/preferences";
import type { JsonObject } from "../../src/transcript/canonical";
import { durationLabel, splitStopNotice } from "../../src/transcript/turns";

function memoryStore(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

function conversation(id: string, extra: Partial<ChatConversation> = {}): ChatConversation {
  return {
    id,
    name: id,
    type: "owned-agent",
    directness: "Agent chat",
    participants: ["Me", "Tamsu"],
    messages: [],
    unread: 0,
    updatedAtMs: 0,
    updatedAtLabel: "",
    ...extra,
  };
}

describe("preferences", () => {
  it("without any stored preference drafts are empty; an unreadable value reads as none", () => {
    expect(readDrafts(memoryStore(), 0)).toEqual({ chat: {}, project: {} });
    expect(readDrafts(memoryStore({ [DRAFTS_KEY]: "{not json" }), 0)).toEqual({ chat: {}, project: {} });
  });

  it("drops drafts older than 720 hours, empty or malformed ones, and keeps the 200 newest", () => {
    const now = 1_000 * 3_600_000;
    const chat: Record<string, unknown> = {
      old: { text: "x", updatedAt: now - 721 * 3_600_000 },
      empty: { text: "", updatedAt: now },
      bad: { text: "y", updatedAt: "z" },
    };
    for (let index = 0; index < 205; index += 1) chat[`k${index}`] = { text: "t", updatedAt: now - index };
    const drafts = readDrafts(memoryStore({ [DRAFTS_KEY]: JSON.stringify({ chat }) }), now);
    expect(Object.keys(drafts.chat)).toHaveLength(200);
    expect(drafts.chat.k0).toEqual({ text: "t", updatedAt: now });
    expect(drafts.chat.old).toBeUndefined();
    const store = memoryStore();
    writeDrafts(store, setDraft(drafts, "chat", "k0", "", now), now);
    expect(store.data.has(DRAFTS_KEY)).toBe(true);
    writeDrafts(store, { chat: {}, project: {} }, now);
    expect(store.data.has(DRAFTS_KEY)).toBe(false);
  });

  // A picture left in one chat's composer must never come back in another's after a restart.
  it("keeps the composer's attachments with their conversation, and gives the window's earlier single list to its new own chat", () => {
    const photo = { id: "photo.png-/f/photo.png", name: "photo.png", path: "/f/photo.png", kind: "image" as const };
    const notes = { id: "notes.pdf-/f/notes.pdf", name: "notes.pdf", path: "/f/notes.pdf", kind: "file" as const };
    const store = memoryStore();
    writeComposerAttachments(store, {
      "session:group:trip": [photo],
      "session:direct-person:a:b": [notes],
      emptied: [],
    });
    expect(readComposerAttachments(store)).toEqual({
      "session:group:trip": [photo],
      "session:direct-person:a:b": [notes],
    });
    writeComposerAttachments(store, {});
    expect(store.data.has(ATTACHMENTS_KEY)).toBe(false);

    // The earlier key named no conversation: its list goes to the new own chat, which reaches nobody else, and the key goes.
    const earlier = memoryStore({
      "tamsu.chatComposerAttachments.v1": JSON.stringify([photo, { id: "", name: "bad", path: "/x", kind: "image" }]),
    });
    expect(readComposerAttachments(earlier)).toEqual({ "draft:local-chat": [photo] });
    expect(earlier.data.has("tamsu.chatComposerAttachments.v1")).toBe(false);
    expect(readComposerAttachments(earlier)).toEqual({ "draft:local-chat": [photo] });
    expect(readComposerAttachments(memoryStore({ [ATTACHMENTS_KEY]: "{not json" }))).toEqual({});
  });
});

describe("layout and badges", () => {
  it.each([
    [null, 248],
    ["300", 300],
    ["wide", 248],
    ["-5", 248],
  ])("a stored session rail width %j reads as %i", (stored, width) => {
    expect(readRailWidth({ getItem: (key) => (key === SESSION_RAIL_WIDTH_KEY ? stored : null) })).toBe(width);
    expect(
      readRailWidth({
        getItem: () => {
          throw new Error("denied");
        },
      }),
    ).toBe(248);
  });

  it.each([
    ["cloud:conversation:acct_b:agent", "Opening agent chat…", "Opening agent chat…"],
    ["cloud:conversation:acct_b:person", "New contact chat", "Opening chat with this contact…"],
    ["cloud:conversation:acct_b:person:session:s1", "New contact chat", "Opening chat with this contact…"],
    ["session:group:g1", "Opening group chat…", "Opening group chat…"],
    ["session:direct-person:a:b", "Opening Cloud chat…", "Opening Cloud chat…"],
    ["8f14e45f-ceea-467f-a0e1-9f3e5a1b2c3d", null, null],
  ])("a conversation %s not listed yet shows as %j", (id, name, row) => {
    const shown = openingConversation(id, 0);
    expect(shown ? [shown.name, shown.messages.map((m) => m.text)] : null).toEqual(name ? [name, [row]] : null);
  });

  it.each([
    [1400, false, 300, 300],
    [1400, false, 100, 220],
    [1000, false, 400, 328],
    [700, true, 400, 220],
  ])("window %i detail %s asks %i gets %i", (window, detail, asked, width) => {
    expect(clampSessionRail(asked, window, detail)).toBe(width);
  });

  it.each([
    // window, left of the main column, asked, shown
    [1600, 320, 344, 344],
    [1600, 320, 100, 300],
    [1300, 320, 900, 380],
    [900, 320, 500, 300],
    [3000, 72, 2000, 1040],
  ])("window %i with %i px left of the main column: the detail rail asked %i is %i", (window, left, asked, width) => {
    expect(clampDetailRail(asked, window, left)).toBe(width);
  });

  it.each<
    [
      string,
      Partial<ChatConversation>,
      Partial<TurnView> | null,
      boolean,
      "completed" | "failed" | "stopped" | null,
      string | null,
    ]
  >([
    ["a running turn of a chat not open", {}, { status: "streaming" }, false, null, "Running"],
    ["one being stopped", {}, { status: "cancelling" }, false, null, "Stopping"],
    ["the open chat's own turn", {}, { status: "streaming" }, true, null, null],
    [
      "the placeholder of a turn that cannot start",
      {},
      { id: "turn:no-provider-pending:r1", status: "starting" },
      false,
      null,
      null,
    ],
    [
      "a stored chat still answering",
      { statusIndicator: { label: "Running", tone: "running" } },
      null,
      false,
      null,
      "Running",
    ],
    ["a turn that ended unseen", { unread: 1 }, null, false, "completed", "Done"],
    ["one that failed unseen", {}, null, false, "failed", "Failed"],
    ["one stopped unseen", {}, null, false, "stopped", "Stopped"],
    ["unread messages", { unread: 2 }, null, false, null, "Unread"],
    ["a muted chat's", { unread: 2, muted: true }, null, false, null, null],
  ])("the rail row of %s reads %s", (_case, extra, live, open, outcome, label) => {
    const turn = live
      ? ({
          id: "t1",
          sessionId: "a",
          prompt: "",
          message: "",
          assistantText: "",
          thinkingText: "",
          tools: [],
          completed: false,
          succeeded: false,
          ...live,
        } as TurnView)
      : null;
    expect(rowStatusIndicator(conversation("a", extra), turn, open, outcome)?.label ?? null).toBe(label);
  });

  it("window minimums, destinations and badges", () => {
    expect(minimumWindowWidth(true, true)).toBe(1192);
    expect(minimumWindowWidth(false, false)).toBe(980);
    expect(railDestination("projects")).toBe("chats");
    expect(railDestination("digest")).toBe("digest");
    expect(badgeText(100)).toBe("99+");
    expect(unreadBadgeLabel(3, 1)).toBe("3 unread messages, 1 mention for you");
    expect(documentTitle(0)).toBe("Tamsu");
    expect(documentTitle(4)).toBe("(4) Tamsu");
  });

  it("a muted chat does not add to the title count; archived ones neither", () => {
    expect(
      totalUnread([
        conversation("a", { unread: 100 }),
        conversation("b", { unread: 5, muted: true }),
        conversation("c", { markedUnread: true }),
        conversation("d", { unread: 2, archived: true }),
      ]),
    ).toBe(101);
  });
});

describe("names and labels", () => {
  it.each([
    ["draft:local-chat", undefined, undefined, "Draft"],
    ["session:group:1", undefined, undefined, "Group chat"],
    ["session:fork-1", undefined, undefined, "Forked chat"],
    ["3f2b8c1e-1111-4222-8333-944445555666", undefined, undefined, "Agent chat"],
    ["session:bridge:humans:x", undefined, undefined, "Person chat"],
    ["other", "person", undefined, "Person chat"],
    ["other", undefined, "Direct  Human chat", "Person chat"],
    ["other", undefined, "session id: session:group:9", "Group chat"],
    ["other", undefined, "whatever", "Chat"],
  ] as const)("%s", (id, type, existing, label) => {
    expect(directnessLabel(id, type, existing)).toBe(label);
  });

  it.each([
    [conversation("x", { name: "Trip" }), "Trip"],
    [
      conversation("session:self-agent:1", {
        name: "session:self-agent:1",
        messages: [
          { role: "user", sender: "Me", text: "plan a trip to the mountains next week with friends please", time: "" },
        ],
      }),
      "plan a trip to the mountains next week",
    ],
    [
      conversation("session:x", {
        name: "",
        messages: [{ role: "user", sender: "Me", text: "Hello there. More", time: "" }],
      }),
      "Hello there.",
    ],
    [conversation("session:x", { name: "", participants: ["Me", "Ann"] }), "Ann"],
    [conversation("session:x", { name: "", participants: ["Me", "Tamsu"] }), "New session"],
  ])("%#: %s", (value, name) => {
    expect(displayName(value)).toBe(name);
  });

  it("titles from a first message", () => {
    expect(titleFromMessage("", 1)).toBe("File attachment");
    expect(titleFromMessage("", 3)).toBe("3 attachments");
    expect(titleFromMessage("")).toBe("New session");
    expect(titleFromMessage(`${"w".repeat(70)} b`)).toHaveLength(60);
  });

  it("previews the newest row with something to say", () => {
    expect(
      sessionPreview(
        conversation("x", {
          messages: [
            { role: "user", sender: "Me", text: "hi", time: "" },
            {
              role: "user",
              sender: "Me",
              text: "",
              time: "",
              attachments: [
                { kind: "image", name: "a" },
                { kind: "image", name: "b" },
              ],
            },
          ],
        }),
      ),
    ).toBe("2 photos");
  });

  it.each([
    ["## Steps\n\nHere is a short **markdown** answer.", "Steps Here is a short markdown answer."],
    ["> a _quoted_ line\n- one\n2. two", "a quoted line one two"],
    ["| Name | Value |\n| --- | :---: |\n| alpha | 1 |", "Name · Value alpha · 1"],
    ["See [the docs](https://example.test/x) and `npm ci`\n```sh\nnpm ci\n```", "See the docs and npm ci npm ci"],
    ["2 * 3 * 4 and snake_case_name stay", "2 * 3 * 4 and snake_case_name stay"],
  ])("previews %j as the words %j", (text, preview) => {
    expect(sessionPreview(conversation("x", { messages: [{ role: "user", sender: "Me", text, time: "" }] }))).toBe(
      preview,
    );
  });

  it.each([
    [400, "Worked for <1s"],
    [3_725_000, "Worked for 1h 2m 5s"],
    [3_600_000, "Worked for 1h"],
    [61_000, "Worked for 1m 1s"],
  ])("%i ms reads %s", (ms, label) => {
    expect(durationLabel(0, ms)).toBe(label);
  });

  it("a stop text becomes the notice and blanks the answer", () => {
    expect(splitStopNotice("Response stopped by agent owner.", null, true)).toEqual({
      answer: "",
      error: null,
      notice: "Response stopped by agent owner.",
    });
    expect(splitStopNotice("", "request canceled", true)).toEqual({
      answer: "",
      error: null,
      notice: "request canceled",
    });
    expect(splitStopNotice("partial", null, true)).toEqual({
      answer: "partial",
      error: null,
      notice: "Response stopped",
    });
  });
});

describe("session rail", () => {
  const people = (id: string, name: string) => ({ id, name, kind: "human" as const });

  it("forms personal, direct and group spaces with unread sums and pins first", () => {
    const entries: RailEntry[] = [
      { conversation: conversation("a", { updatedAtMs: 5, unread: 2 }), others: [] },
      { conversation: conversation("b", { updatedAtMs: 9 }), others: [people("human:ann", "Ann")] },
      {
        conversation: conversation("c", { updatedAtMs: 7, unread: 1 }),
        others: [people("human:x", "Xia"), people("human:b", "Bea"), people("human:c", "Cy")],
      },
      { conversation: conversation("d", { updatedAtMs: 1, pinned: true }), others: [people("human:ann", "Ann")] },
    ];
    const spaces = contactSpaces(entries);
    expect(spaces.map((space) => [space.key, space.title, space.unread])).toEqual([
      ["direct-human:human:ann", "Ann", 0],
      ["group:human:b+human:c+human:x", "Bea, Cy +1 more", 1],
      ["self:local", "Saved Messages", 2],
    ]);
    expect(tabTotals(spaces, [])).toEqual({ contact: 1, agent: 0 });
    expect(contactRows(spaces, new Set()).map((row) => row.key)).toEqual([
      "space:direct-human:human:ann",
      "space:group:human:b+human:c+human:x",
      "space:self:local",
    ]);
    expect(newSessionBlocked(spaces[2], [{ ...entries[0], blank: true }])).toBe(true);
    expect(newSessionBlocked(spaces[1], [{ ...entries[2], blank: true }])).toBe(false);
  });

  it("with 6 forks and the parent collapsed only the fork on the path to the shown session stays", () => {
    const parent = conversation("p", { updatedAtMs: 100 });
    const forks = Array.from({ length: 6 }, (_, index) =>
      conversation(`f${index}`, { forkedFromSessionId: "p", updatedAtMs: index }),
    );
    const deep = conversation("g", { forkedFromSessionId: "f2", updatedAtMs: 50 });
    const open = agentSessions([parent, ...forks, deep]);
    expect(open).toHaveLength(8);
    expect(open[0].forkCount).toBe(7);
    const collapsed = agentSessions([parent, ...forks, deep], new Set(["p"]), "g");
    expect(collapsed.map((session) => [session.id, session.depth])).toEqual([
      ["p", 0],
      ["f2", 1],
      ["g", 2],
    ]);
  });
});

describe("canonical conversations", () => {
  it("the second and third untitled channels of a group are Channel 2 and Channel 3; a custom title wins", async () => {
    const { canonicalConversation } = await import("../../src/workspace/canonicalConversations");
    const group = (id: string, createdAtMs: number, title = "") => ({
      id,
      kind: "group",
      title,
      status: "active",
      createdByIdentityId: "human:me",
      metadata: { groupSpaceId: "group:space1" },
      createdAtMs,
      updatedAtMs: createdAtMs,
    });
    const state = {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [],
      sessions: [
        group("c", 30),
        group("a", 10, "General"),
        group("b", 20, "New session"),
        group("d", 40, "Untitled session"),
      ],
      participants: [],
      messages: [],
    };
    const names = state.sessions.map((session) => canonicalConversation(session, state, null, 0).name);
    expect(names).toEqual(["Channel 3", "General", "Channel 2", "Channel 4"]);
    expect(canonicalConversation(state.sessions[1], state, null, 0)).toMatchObject({
      type: "group",
      directness: "Group chat",
      participantSpaceId: "space1",
    });
  });

  it("a named group's first session takes the group's name; its later untitled channels stay numbered", async () => {
    const { canonicalConversation } = await import("../../src/workspace/canonicalConversations");
    const root = {
      id: "session:group:g1",
      kind: "group",
      title: "New session",
      status: "active",
      createdByIdentityId: "human:me",
      metadata: { groupSpaceId: "session:group:g1", customName: "Weekend plans" },
      createdAtMs: 10,
      updatedAtMs: 10,
    };
    const later = {
      ...root,
      id: "session:group:g2",
      title: "",
      metadata: { groupSpaceId: "session:group:g1", customName: "Weekend plans" },
      createdAtMs: 20,
    };
    const state = {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [],
      sessions: [root, later],
      participants: [],
      messages: [],
    };
    expect(state.sessions.map((session) => canonicalConversation(session, state, null, 0).name)).toEqual([
      "Weekend plans",
      "Channel 2",
    ]);
  });

  it("a fork made on another device stands under the session it came from, as a fork made here does", async () => {
    const { canonicalConversation } = await import("../../src/workspace/canonicalConversations");
    const lineage = (from: string) => ({
      fork: {
        forkedFromSessionId: from,
        forkedFromMessageId: "e7",
        forkedFromMessageAliases: ["e7", "msg:cloud:self:response:r1", 3],
        forkMode: "private-local",
      },
    });
    const session = (id: string, kind: string, metadata: JsonObject = {}) => ({
      id,
      kind,
      title: id,
      status: "active",
      createdByIdentityId: "human:me",
      metadata,
      createdAtMs: 1,
      updatedAtMs: 1,
    });
    const state = {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [],
      sessions: [
        session("session:plan", "self-agent"),
        session("session:fork", "self-agent", lineage("session:plan")),
        session("session:self", "self-agent", lineage("session:self")),
        session("session:group:g", "group", lineage("session:plan")),
      ],
      participants: [],
      messages: [],
    };
    const conversations = state.sessions.map((s) => canonicalConversation(s, state, null, 0));
    expect(conversations.map((c) => [c.id, c.forkedFromSessionId ?? null, c.forkedFromMessageId ?? null])).toEqual([
      ["session:plan", null, null],
      ["session:fork", "session:plan", "e7"],
      ["session:self", null, null],
      ["session:group:g", null, null],
    ]);
    // The ids this device holds the parent message under come along, so the fork stands at its row here.
    expect(conversations[1].forkedFromMessageAliases).toEqual(["e7", "msg:cloud:self:response:r1"]);
    const rail = agentSessions(conversations.filter((c) => c.type !== "group"));
    expect(rail.map((r) => [r.id, r.depth, r.forkCount])).toEqual([
      ["session:plan", 0, 1],
      ["session:fork", 1, 0],
      ["session:self", 0, 0],
    ]);
  });
});
