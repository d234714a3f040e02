import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { CloudApiClient } from "../../src/cloud/api";
import { ContactCard } from "../../src/people/ContactCard";
import { cardPlacement, linksIn, sharedContent, sharedContentLines } from "../../src/people/contactCard";
import { ContactsStore } from "../../src/people/contactsStore";
import type { ChatConversation } from "../../src/chats/conversation";
import type { TranscriptRow } from "../../src/transcript/types";
import { TestServer } from "../support/httpServer";

const row = (text: string, attachments: TranscriptRow["attachments"] = []): TranscriptRow => ({
  role: "person",
  sender: "Ana",
  text,
  time: "",
  attachments,
});
const conversation = (
  id: string,
  type: ChatConversation["type"],
  messages: TranscriptRow[],
  participants: string[] = [],
  extra: Partial<ChatConversation> = {},
): ChatConversation => ({
  id,
  name: id,
  type,
  directness: "",
  participants,
  messages,
  unread: 0,
  updatedAtMs: 0,
  updatedAtLabel: "",
  canonicalParticipants: participants.map((p) => ({ id: p, kind: "human" })),
  ...extra,
});

describe("shared content of a contact", () => {
  it("finds http and https links without their trailing punctuation", () => {
    expect(linksIn("see https://a.test/x, and (http://b.test/y). ftp://c.test no; https:// alone")).toEqual([
      "https://a.test/x",
      "http://b.test/y",
    ]);
  });

  it("counts photos, videos by type or extension, files, distinct links and groups in common", () => {
    const direct = conversation("cloud:conversation:acct_ana:person", "person", [
      row("https://a.test/x and https://a.test/x again", [
        { kind: "image", name: "p.png", mimeType: "image/png" },
        { kind: "file", name: "clip.MOV" },
        { kind: "file", name: "c", mimeType: "video/webm" },
        { kind: "file", name: "notes.txt" },
      ]),
      row("also http://b.test"),
    ]);
    const other = conversation("cloud:conversation:acct_bo:person", "person", [
      row("https://c.test", [{ kind: "image", name: "q.png" }]),
    ]);
    const group = conversation(
      "session:group:1",
      "group",
      [row("https://d.test")],
      ["human:acct_me", "human:acct_ana", "human:acct_bo"],
      { customGroupName: "Climbers", participantSpaceId: "session:group:1" },
    );
    const channel = conversation("session:group:1:c", "group", [], ["human:acct_ana"], {
      participantSpaceId: "session:group:1",
    });
    const notHers = conversation("session:group:2", "group", [], ["human:acct_bo"]);
    const shared = sharedContent([direct, other, group, channel, notHers], "acct_ana");
    expect(shared).toMatchObject({ photos: 1, videos: 2, files: 1, links: 2 });
    expect(shared.groups).toEqual([{ id: "session:group:1", title: "Climbers", memberCount: 3 }]);
    expect(sharedContentLines(shared)).toEqual([
      "1 photo",
      "2 videos",
      "1 file",
      "2 shared links",
      "1 group in common",
    ]);
    expect(sharedContentLines({ photos: 0, videos: 0, files: 0, links: 0, groups: [] })).toBeNull();
  });

  it.each([
    [
      "right of the anchor",
      { left: 100, top: 50, right: 200, bottom: 70 },
      1200,
      800,
      { left: 210, top: 50, width: 304, maxHeight: 640 },
    ],
    [
      "left when the right has no room",
      { left: 900, top: 500, right: 1000, bottom: 520 },
      1100,
      800,
      { left: 586, top: 148, width: 304, maxHeight: 640 },
    ],
    [
      "centred when neither side has room",
      { left: 150, top: 10, right: 250, bottom: 30 },
      500,
      400,
      { left: 98, top: 12, width: 304, maxHeight: 376 },
    ],
    ["centred without an anchor", null, 1000, 1000, { left: 348, top: 180, width: 304, maxHeight: 640 }],
    ["narrow windows shrink the card", null, 200, 300, { left: 12, top: 12, width: 176, maxHeight: 276 }],
  ])("stands %s", (_name, anchor, w, h, expected) => {
    expect(cardPlacement(anchor, w, h)).toEqual(expected);
  });
});

let server: TestServer;
beforeAll(async () => {
  server = await new TestServer().start();
});
afterAll(() => server.stop());
beforeEach(() => {
  server.seen.length = 0;
});

const store = () =>
  new ContactsStore({
    accountId: "acct_me",
    client: new CloudApiClient({ origin: server.origin }),
    token: async () => "tok",
  });

describe("the contact card", () => {
  it("offers Message to an approved contact and opens the direct conversation", async () => {
    server.reply("GET", "/v1/cloud/contacts", 200, {
      contacts: [{ accountId: "acct_ana", displayName: "Ana", tamsuId: "482731906" }],
    });
    server.reply("GET", "/v1/cloud/contacts/requests", 200, { requests: [] });
    const opened = vi.fn(async () => undefined);
    const closed = vi.fn();
    render(
      <ContactCard
        request={{ accountId: "acct_ana", name: "Ana" }}
        contacts={store()}
        presence={null}
        conversations={[]}
        onClose={closed}
        openChat={opened}
      />,
    );
    const card = await screen.findByRole("dialog", { name: "Ana contact info" });
    await screen.findByRole("button", { name: "Message" });
    expect(card.textContent).toContain("@482731906");
    expect(card.textContent).toContain("last seen recently");
    expect(card.textContent).toContain("Shared photos, videos, files, and links will appear here.");
    fireEvent.click(screen.getByRole("button", { name: "Message" }));
    expect(opened).toHaveBeenCalledWith({ accountId: "acct_ana", name: "Ana" });
    await waitFor(() => expect(closed).toHaveBeenCalled());
  });

  it("offers Message, not a contact request, to a person without a cloud account; a failed open says so", async () => {
    server.reply("GET", "/v1/cloud/contacts", 200, { contacts: [] });
    server.reply("GET", "/v1/cloud/contacts/requests", 200, { requests: [] });
    const opened = vi.fn(async () => {
      throw new Error("Local profile identity is not ready yet.");
    });
    const closed = vi.fn();
    render(
      <ContactCard
        request={{ accountId: "local-lee", name: "Lee" }}
        contacts={store()}
        presence={null}
        conversations={[]}
        onClose={closed}
        openChat={opened}
      />,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Message" }));
    await screen.findByText("Could not open the conversation.");
    expect(opened).toHaveBeenCalledWith({ accountId: "local-lee", name: "Lee" });
    expect(screen.queryByRole("button", { name: "Add contact" })).toBeNull();
    expect(closed).not.toHaveBeenCalled();
  });

  it("asks a stranger once: Add contact, Sending…, Requested; a failure says so; Escape closes", async () => {
    server.reply("GET", "/v1/cloud/contacts", 200, { contacts: [] });
    server.reply("GET", "/v1/cloud/contacts/requests", 200, { requests: [] });
    let fail = true;
    server.on("POST", "/v1/cloud/contacts/requests", (_req, res) => {
      if (fail)
        res.writeHead(500, { "content-type": "application/json" }).end(JSON.stringify({ error: { message: "no" } }));
      else
        res
          .writeHead(200, { "content-type": "application/json" })
          .end(JSON.stringify({ request: { requestId: "r1", status: "pending" } }));
    });
    const closed = vi.fn();
    render(
      <ContactCard
        request={{ accountId: "acct_bo", name: "Bo", member: true }}
        contacts={store()}
        presence={null}
        conversations={[]}
        onClose={closed}
      />,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Add contact" }));
    await screen.findByText("Could not send the contact request.");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Add contact" }));
    await screen.findByRole("button", { name: "Requested" });
    expect((screen.getByRole("button", { name: "Requested" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Close member profile" })).toBeTruthy();
    await act(async () => {
      fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    });
    expect(closed).toHaveBeenCalled();
  });
});
