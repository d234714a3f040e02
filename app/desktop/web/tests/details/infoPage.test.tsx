import { describe, expect, it } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { SessionDetails } from "../../src/details/SessionDetails";
import { infoParticipants, presenceSummary } from "../../src/details/sessionInfo";
import { createWindowState } from "../../src/app/windowComposition";
import { WindowContext } from "../../src/window/windowContext";
import { conversationKey } from "../../src/chats/keys";
import type { ChatConversation, ConversationParticipant } from "../../src/chats/conversation";

const chat = (patch: Partial<ChatConversation>): ChatConversation => ({
  id: "c",
  name: "Crew",
  type: "group",
  directness: "Group chat",
  participants: [],
  messages: [],
  unread: 0,
  updatedAtMs: 0,
  updatedAtLabel: "09:00",
  ...patch,
});
const me: ConversationParticipant = { id: "human:acct_me", kind: "human", name: "Mia" };
const ann: ConversationParticipant = {
  id: "human:acct_ann",
  kind: "human",
  name: "Ann",
  presence: "online",
  presenceDetail: "Online",
};
const bob: ConversationParticipant = {
  id: "human:acct_bob",
  kind: "human",
  name: "Bob",
  presence: "offline",
  presenceDetail: "Last seen today at 08:10",
};
const helper: ConversationParticipant = { id: "agent:cloud-agent:a1", kind: "agent", name: "Helper", ownerName: "Ann" };

describe("the Info page's participants", () => {
  it.each([
    [
      "a group's people with their presence, an agent with its owner, the viewer without a card",
      chat({ canonicalParticipants: [me, ann, bob, helper] }),
      [
        { name: "Mia", detail: "", accountId: null },
        { name: "Ann", detail: "Online", accountId: "acct_ann" },
        { name: "Bob", detail: "Last seen today at 08:10", accountId: "acct_bob" },
        { name: "Helper", detail: "Owner: Ann", accountId: null },
      ],
    ],
    [
      "the desktop's own agent chat",
      chat({ type: "owned-agent", desktopRuntimeBacked: true, participants: ["Me", "Tamsu"] }),
      [
        { name: "Me", detail: "", accountId: null },
        { name: "Tamsu", detail: "Owner: You", accountId: null },
      ],
    ],
    [
      "a direct cloud chat's peer from its key",
      chat({
        id: conversationKey("acct_ann", "person"),
        type: "person",
        participants: ["Me", "Ann"],
        peerPresence: { status: "online", detail: "Online" },
      }),
      [
        { name: "Me", detail: "", accountId: null },
        { name: "Ann", detail: "Online", accountId: "acct_ann" },
      ],
    ],
  ])("%s", (_, conversation, expected) => {
    expect(
      infoParticipants(conversation, ["human:acct_me"]).map(({ name, detail, accountId }) => ({
        name,
        detail,
        accountId,
      })),
    ).toEqual(expected);
  });

  it("sums up every presence but offline", () => {
    expect(presenceSummary(chat({ canonicalParticipants: [me, ann, { ...bob, presence: "online" }, helper] }))).toBe(
      "2 online",
    );
    expect(presenceSummary(chat({ canonicalParticipants: [me, bob] }))).toBe("");
    expect(presenceSummary(chat({ type: "person", peerPresence: { status: "online", detail: "Online" } }))).toBe(
      "1 online",
    );
  });
});

describe("the Info page", () => {
  it("shows the overview's counts, the project's context and opens a participant's contact card", () => {
    const facts = {
      viewerIds: ["human:acct_me"],
      contextSnapshots: 1,
      project: {
        name: "Site",
        root: "/work/site",
        sharedContext: "We ship Fridays.",
        backgroundSystem: "Be brief.",
        sharedSources: [{ label: "Docs", path: "/work/docs", detail: null }],
      },
    };
    const opened: unknown[] = [];
    const state = createWindowState();
    const stop = state.notices.openContactCard.subscribe((request) => opened.push(request));
    render(
      <WindowContext.Provider value={state}>
        <SessionDetails
          tab="Info"
          conversation={chat({ canonicalParticipants: [me, ann, helper] })}
          rows={[]}
          liveTurn={null}
          baseRoot={null}
          facts={facts}
          syncing
        />
      </WindowContext.Provider>,
    );
    const info = screen.getByRole("region", { name: "Info destination" });
    expect(within(info).getByText("3 participants • Syncing history… • 0 delegations")).toBeTruthy();
    expect(within(info).getByText("1 snapshot")).toBeTruthy();
    expect(within(info).getByText("1 online")).toBeTruthy();
    for (const text of ["We ship Fridays.", "Be brief.", "Docs", "Owner: Ann", "Site"])
      expect(within(info).getByText(text)).toBeTruthy();
    fireEvent.click(within(info).getByRole("button", { name: "Open Ann profile" }));
    stop();
    expect(opened).toMatchObject([{ accountId: "acct_ann", name: "Ann" }]);
    expect(within(info).queryByRole("button", { name: "Open Mia profile" })).toBeNull();
  });

  it("without a project says so", () => {
    render(
      <SessionDetails
        tab="Info"
        conversation={chat({ participants: ["Me"] })}
        rows={[]}
        liveTurn={null}
        baseRoot={null}
        facts={{ contextSnapshots: 0, project: null, viewerIds: [] }}
      />,
    );
    for (const text of [
      "0 snapshots",
      "No one online",
      "No related project.",
      "No shared context yet.",
      "No background system prompt.",
      "No shared project sources configured yet.",
    ])
      expect(screen.getByText(text)).toBeTruthy();
  });
});
