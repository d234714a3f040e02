import { describe, expect, it, onTestFinished } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { PinBar, PinDialog } from "../../src/conversation/PinBar";
import {
  confirmedChange,
  deliveredIds,
  pinTarget,
  pinActivityRows,
  pinEntries,
  pinLabel,
  PinsController,
  withPinActivity,
  type PinEvent,
} from "../../src/chats/pins";
import type { TranscriptRow } from "../../src/transcript/types";
import { ChatSyncEngine } from "../../src/sync/engine";
import { SyncController } from "../../src/sync/controller";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";
import { installFakeDesktop } from "../support/fakeDesktop";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { pinMember } from "../support/pinMembers";

const row = (id: string, extra: Partial<TranscriptRow> = {}): TranscriptRow => ({
  id,
  role: "person",
  sender: "Bob",
  text: "",
  time: "",
  ...extra,
});

describe("what the pins show", () => {
  it("labels a pin by its message, the sender only when it is not the viewer", () => {
    expect(pinLabel(row("a", { text: "lunch  at\n noon" }))).toBe("Bob: lunch at noon");
    expect(pinLabel(row("a", { isOwnMessage: true, sender: "Me", text: "mine" }))).toBe("mine");
    expect(pinLabel(row("a", { attachments: [{ kind: "image", name: "x.png" }] }))).toBe("Bob: Photo");
    expect(pinLabel(row("a", { attachments: [{ kind: "file", name: "plan.pdf" }] }))).toBe("Bob: plan.pdf");
    expect(pinLabel(row("a", { attachments: [{ kind: "file", name: "" }] }))).toBe("Bob: Attachment");
    expect(
      pinLabel(
        row("a", {
          attachments: [
            { kind: "file", name: "a" },
            { kind: "image", name: "b" },
          ],
        }),
      ),
    ).toBe("Bob: 2 attachments");
    expect(
      pinLabel(row("a", { role: "owned-agent", sender: "Tamsu", turn: { assistantText: "the answer" } as never })),
    ).toBe("Tamsu: the answer");
    expect(pinLabel(row("a"))).toBe("Bob: Message");
    expect(pinLabel(null)).toBe("Pinned message");
    // Pinned ids are matched through the ids a row is known by.
    const entries = pinEntries({ shared: "cloud-1", private: "gone" }, [
      row("m1", { cloudMessageId: "cloud-1", text: "hi" }),
    ]);
    expect(entries.map((e) => [e.scope, e.label])).toEqual([
      ["shared", "Bob: hi"],
      ["private", "Pinned message"],
    ]);
  });

  it.each([
    [
      "a pin for everyone",
      { shared: null, private: null },
      { messageId: "m", unpin: false, scope: null },
      true,
      { messageId: "m", scope: "shared" },
    ],
    [
      "a pin only for the viewer",
      { shared: null, private: null },
      { messageId: "m", unpin: false, scope: null },
      false,
      { messageId: "m", scope: "private" },
    ],
    ["the same pin again", { shared: "m", private: null }, { messageId: "m", unpin: false, scope: null }, true, null],
    [
      "an unpin of the dialog's scope",
      { shared: "m", private: "m" },
      { messageId: "m", unpin: true, scope: "private" },
      false,
      { messageId: null, scope: "private" },
    ],
    [
      "an unpin by the matching pin",
      { shared: null, private: "m" },
      { messageId: "m", unpin: true, scope: null },
      true,
      { messageId: null, scope: "private" },
    ],
    ["an unpin of nothing", { shared: null, private: null }, { messageId: "m", unpin: true, scope: null }, true, null],
  ] as const)("confirming %s", (_name, state, dialog, everyone, change) => {
    expect(confirmedChange(state, dialog, everyone)).toEqual(change);
  });

  it("activity rows name the actor, hide others' private pins and stand among the rows by time", () => {
    const events: PinEvent[] = [
      { id: "1", messageId: "m", scope: "shared", action: "pinned", actorAccountId: "acct_bob", createdAtMs: 150 },
      { id: "2", messageId: "m", scope: "private", action: "pinned", actorAccountId: "acct_bob", createdAtMs: 160 },
      { id: "3", messageId: "m", scope: "private", action: "unpinned", actorAccountId: "acct_me", createdAtMs: 170 },
      { id: "4", messageId: "m", scope: "shared", action: "pinned", actorAccountId: "acct_zed", createdAtMs: 400 },
    ];
    const activity = pinActivityRows(events, "acct_me", (a) => (a === "acct_bob" ? "Bob" : null));
    expect(activity.map((r) => [r.id, r.text])).toEqual([
      ["pin-activity:1", "Bob pinned a message"],
      ["pin-activity:3", "You unpinned a message"],
      ["pin-activity:4", "Someone pinned a message"],
    ]);
    const merged = withPinActivity(
      [row("a", { timestampMs: 100 }), row("b", { timestampMs: 200 }), row("c", { timestampMs: 300 })],
      activity,
    );
    expect(merged.map((r) => r.id)).toEqual(["a", "pin-activity:1", "pin-activity:3", "b", "c", "pin-activity:4"]);
  });
});

describe("the pin bar and dialog", () => {
  it("one pin cannot be expanded; a shared and a private pin show both and collapse again", () => {
    const entries = pinEntries({ shared: "a", private: "b" }, [
      row("a", { text: "first" }),
      row("b", { text: "second", isOwnMessage: true }),
    ]);
    const opened: string[] = [];
    const { rerender } = render(
      <PinBar entries={entries.slice(0, 1)} onOpen={(e) => opened.push(e.messageId)} onUnpin={() => {}} />,
    );
    expect(screen.getByRole("region", { name: "1 pinned message" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Expand/ })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open message pinned for everyone" }));
    expect(opened).toEqual(["a"]);
    rerender(<PinBar entries={entries} onOpen={() => {}} onUnpin={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "Expand 2 pinned messages" }));
    expect(screen.getByText("second")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Unpin message pinned only for you" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Collapse 2 pinned messages" }));
    expect(screen.queryByText("second")).toBeNull();
  });

  it("asks before pinning, with Pin for everyone only where the cloud keeps the pins", () => {
    const chosen: boolean[] = [];
    const { rerender } = render(
      <PinDialog
        request={{ messageId: "m", unpin: false, scope: null }}
        cloudCapable
        onCancel={() => {}}
        onConfirm={(e) => chosen.push(e)}
      />,
    );
    expect(screen.getByRole("dialog", { name: "Pin this message?" })).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Pin for everyone" }));
    fireEvent.click(screen.getByRole("button", { name: "Pin" }));
    rerender(
      <PinDialog
        request={{ messageId: "m", unpin: false, scope: null }}
        cloudCapable={false}
        onCancel={() => {}}
        onConfirm={(e) => chosen.push(e)}
      />,
    );
    expect(screen.queryByRole("checkbox")).toBeNull();
    rerender(
      <PinDialog
        request={{ messageId: "m", unpin: true, scope: "shared" }}
        cloudCapable
        onCancel={() => {}}
        onConfirm={(e) => chosen.push(e)}
      />,
    );
    expect(screen.getByRole("dialog", { name: "Unpin this message?" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Unpin" }));
    // Unchecked, the pin is the viewer's own; an unpin is confirmed whatever the box said.
    expect(chosen).toHaveLength(2);
    expect(chosen[0]).toBe(false);
  });
});

describe("pins kept by the cloud", () => {
  const cloud = fakeCloudForBlock();
  const signedUp = (email: string) => pinMember(cloud.origin(), email);

  it("a shared pin reaches another member, a private one stays with its owner, and the history says who did what", async () => {
    const ada = await signedUp("ada@example.test");
    const bob = await signedUp("bob@example.test");
    let n = 0;
    const deps = { now: () => 1000, uuid: () => `u${(n += 1)}` };
    const adas = new PinsController("session:group:g", ada.port, deps);
    await adas.change("m1", "shared");
    await adas.change("m2", "private");
    expect(adas.getSnapshot().state).toEqual({ shared: "m1", private: "m2" });
    expect(adas.getSnapshot().events.map((e) => [e.scope, e.action, e.actorAccountId])).toEqual([
      ["shared", "pinned", ada.entry.accountId],
      ["private", "pinned", ada.entry.accountId],
    ]);
    const bobs = new PinsController("session:group:g", bob.port, deps);
    await bobs.load();
    expect(bobs.getSnapshot().state).toEqual({ shared: "m1", private: null });
    expect(pinActivityRows(bobs.getSnapshot().events, bob.entry.accountId, () => "Ada").map((r) => r.text)).toEqual([
      "Ada pinned a message",
    ]);
    await bobs.change(null, "shared");
    await adas.load();
    expect(adas.getSnapshot().state).toEqual({ shared: null, private: "m2" });
  });

  it("a pin another member changes reaches the page through the chat sync; a private pin reaches only its owner", async () => {
    // Ada's window in the desktop: its chat-sync cursor is kept by the back end.
    const desktop = installFakeDesktop();
    onTestFinished(() => desktop.uninstall());
    // Ada signs up last: hers is the session the window keeps.
    const bob = await signedUp("bob@example.test");
    const ada = await signedUp("ada@example.test");
    const session = "session:group:g";
    // Ada's window: the chat sync feeds the workspace, which tells the shown page's pins to read again.
    const adaSync = new ChatSyncEngine(ada.client);
    await adaSync.ensureConversation(ada.entry.token, {
      accountId: ada.entry.accountId,
      sessionId: session,
      kind: "group",
      memberIds: [bob.entry.accountId],
    });
    const heard: string[] = [];
    const workspace = new WorkspaceStore({
      invoke: async () => null as never,
      watchTurn: () => () => undefined,
      inDesktopShell: false,
      store: null,
    });
    const sync = new SyncController(adaSync, ada.entry.accountId, {
      onEvents: (events) => workspace.applySyncEvents(events),
    });
    await sync.request("full");
    const adas = new PinsController(session, ada.port);
    const reads: Promise<void>[] = [];
    const stop = workspace.onPinsChanged((id) => {
      heard.push(id);
      if (id === adas.sessionId) reads.push(adas.load());
    });
    const bobs = new PinsController(session, bob.port);
    await bobs.change("m1", "shared");
    await sync.request("diff");
    await Promise.all(reads);
    expect(heard).toEqual([session]);
    expect(adas.getSnapshot().state).toEqual({ shared: "m1", private: null });
    expect(pinActivityRows(adas.getSnapshot().events, ada.entry.accountId, () => "Bob").map((r) => r.text)).toEqual([
      "Bob pinned a message",
    ]);
    // Bob's own pin is his alone: Ada's stream says nothing of it.
    await bobs.change("m2", "private");
    await sync.request("diff");
    expect(heard).toEqual([session]);
    const bobSync = new ChatSyncEngine(bob.client);
    const bobPage = await bobSync.syncEvents(bob.entry.token, "1");
    expect(bobPage.events.filter((e) => e.eventType === "session.pin.updated").map((e) => e.payload)).toEqual([
      expect.objectContaining({ sessionId: session, messageId: "m1", scope: "shared" }),
      expect.objectContaining({ sessionId: session, messageId: "m2", scope: "private" }),
    ]);
    stop();
  });

  it("a pin made on a send still under way names it at once and reaches the cloud under its delivered id", async () => {
    const ada = await signedUp("ada@example.test");
    const sent: (string | null)[] = [];
    const pins = new PinsController("session:direct:d", {
      ...ada.port,
      update: (t, s, m, scope) => (sent.push(m), ada.port.update(t, s, m, scope)),
    });
    const sending = row("d:local:c1", {
      role: "user",
      sender: "Me",
      isOwnMessage: true,
      text: "Hello Bob",
      clientMessageId: "c1",
      statusChips: ["sending"],
    });
    const target = pinTarget(sending, pins.cloudCapable);
    expect(target).toEqual({ clientMessageId: "c1" });
    pins.pinWhenDelivered("c1", "shared");
    expect(pinEntries(pins.getSnapshot().state, [sending]).map((e) => e.label)).toEqual(["Hello Bob"]);
    // A read of the cloud while the send is under way keeps the waiting pin.
    await pins.load();
    expect(pins.getSnapshot().state.shared).toBe("c1");
    // Delivered: the row has the cloud's id and no longer the optimistic one; it still carries its client id.
    const delivered = row("d:m9", { ...sending, id: "d:m9", cloudMessageId: "m9", statusChips: ["delivered"] });
    expect(pinEntries(pins.getSnapshot().state, [delivered]).map((e) => e.label)).toEqual(["Hello Bob"]);
    expect(deliveredIds(pins.waitingFor(), [sending])).toEqual(new Map());
    await pins.delivered(deliveredIds(pins.waitingFor(), [delivered]));
    expect(sent).toEqual(["m9"]);
    expect(pins.waitingFor()).toEqual([]);
    expect(pins.getSnapshot().state.shared).toBe("m9");
    expect(pinEntries(pins.getSnapshot().state, [delivered]).map((e) => e.label)).toEqual(["Hello Bob"]);
    expect(pins.getSnapshot().events.map((e) => [e.scope, e.action])).toEqual([["shared", "pinned"]]);
    // Another member's device reads the pin by the id its own row of the message carries.
    const bobs = new PinsController("session:direct:d", ada.port);
    await bobs.load();
    expect(bobs.getSnapshot().state.shared).toBe("m9");
  });

  it("what pinning a row pins: its cloud id, its client id while it is being sent to the cloud, else its row id", () => {
    const own = { role: "user" as const, isOwnMessage: true, clientMessageId: "c1" };
    const cases: [string, TranscriptRow, boolean, ReturnType<typeof pinTarget>][] = [
      ["a cloud row", row("r1", { cloudMessageId: "m1" }), true, { messageId: "m1" }],
      ["an own send under way", row("r2", { ...own, statusChips: ["sending"] }), true, { clientMessageId: "c1" }],
      ["an own failed send", row("r3", { ...own, statusChips: ["failed"] }), true, { clientMessageId: "c1" }],
      [
        "an own delivered row without a cloud id",
        row("r4", { ...own, statusChips: ["delivered"] }),
        true,
        { messageId: "r4" },
      ],
      ["an own send in a local session", row("r5", { ...own, statusChips: ["sending"] }), false, { messageId: "r5" }],
      ["a row known only by its entry", { ...row(""), entryId: "e6" }, false, { messageId: "e6" }],
    ];
    for (const [name, r, cloudCapable, expected] of cases) expect(pinTarget(r, cloudCapable), name).toEqual(expected);
  });

  it("a refused pin on a delivered send goes back to the pin before it", async () => {
    const ada = await signedUp("ada@example.test");
    const pins = new PinsController("session:direct:d", {
      ...ada.port,
      update: async () => Promise.reject(new Error("Could not update pinned message.")),
    });
    pins.pinWhenDelivered("c1", "shared");
    await pins.delivered(new Map([["c1", "m9"]]));
    expect(pins.getSnapshot()).toMatchObject({
      state: { shared: null, private: null },
      error: "Could not update pinned message.",
    });
    expect(pins.waitingFor()).toEqual([]);
  });

  it("a read that began before a change does not undo it", async () => {
    const ada = await signedUp("ada@example.test");
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    let read: () => void = () => {};
    const readDone = new Promise<void>((resolve) => (read = resolve));
    // The read takes the pins as they were, then its answer comes late.
    const pins = new PinsController("session:group:g", {
      ...ada.port,
      load: async (t, s) => {
        const before = await ada.port.load(t, s);
        read();
        await held;
        return before;
      },
    });
    const reading = pins.load();
    await readDone;
    await pins.change("m1", "shared");
    release();
    await reading;
    expect(pins.getSnapshot().state.shared).toBe("m1");
  });

  it("a refused change restores the pins as they were and says why", async () => {
    const ada = await signedUp("ada@example.test");
    const pins = new PinsController("session:group:g", {
      ...ada.port,
      update: async () => Promise.reject(new Error("Could not update pinned message.")),
    });
    let during: unknown = null;
    const stop = pins.subscribe(() => (during ??= pins.getSnapshot().state.shared));
    await act(async () => pins.change("m1", "shared"));
    stop();
    expect(during).toBe("m1");
    expect(pins.getSnapshot()).toMatchObject({
      state: { shared: null, private: null },
      events: [],
      error: "Could not update pinned message.",
    });
    const signedOut = new PinsController("session:group:g", { ...ada.port, accountId: () => null });
    await signedOut.change("m1", "shared");
    expect(signedOut.getSnapshot().error).toBe("Cloud account is not signed in.");
  });

  it("a local session keeps one private pin in memory with its activity", async () => {
    const pins = new PinsController("local-1", null, { now: () => 5, uuid: () => "x" });
    await pins.change("m1", "private");
    expect(pins.getSnapshot().state).toEqual({ shared: null, private: "m1" });
    expect(pinActivityRows(pins.getSnapshot().events, null, () => null).map((r) => [r.id, r.text])).toEqual([
      ["local-pin:x", "You pinned a message"],
    ]);
  });
});
